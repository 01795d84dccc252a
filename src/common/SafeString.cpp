/*
 * Prints, appends, copies, measures and duplicates NUL-terminated text within a limit given by the
 * caller. The formatting calls all end in vsnprintfcat: the variadic ones pack their arguments,
 * and the _safe ones first empty the buffer, so that appending becomes overwriting. Lengths are
 * taken with strnlen or wcsnlen, so measuring stops at the limit even where no terminator is
 * found.
 */
#include "common/SafeString.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

int vsnprintfcat(char* buffer, size_t size, const char* format, va_list args)
{
    if (!buffer || !size) return -1;
    const size_t used = strnlen(buffer, size);
    if (used >= size - 1) {
        buffer[size - 1] = '\0';
        return -1;
    }
    const size_t room = size - used;
    // With size 8 and "abc" in the buffer, room is 5. Appending "hello" gives n = 5, which is not
    // below room, so the buffer ends as "abchell" and the result is -1.
    const int n = format ? vsnprintf(buffer + used, room, format, args) : -1;
    buffer[size - 1] = '\0';
    // A null format or a conversion error takes back whatever was appended; the earlier text
    // stays.
    if (n < 0) {
        buffer[used] = '\0';
        return -1;
    }
    return size_t(n) < room ? n : -1;
}

int snprintfcat(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintfcat(buffer, size, format, args);
    va_end(args);
    return n;
}

int vsnprintf_safe(char* buffer, size_t size, const char* format, va_list args)
{
    if (!buffer || !size) return -1;
    buffer[0] = '\0';
    return vsnprintfcat(buffer, size, format, args);
}

int snprintf_safe(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf_safe(buffer, size, format, args);
    va_end(args);
    return n;
}

char* strcat_safe(char* dest, size_t count, const char* src)
{
    if (!dest || !src || !count) return dest;
    const size_t used = strnlen(dest, count);
    // With count 5 and "abc" in dest, two more characters fit and the terminator lands at index 5.
    const size_t n = strnlen(src, count - used);
    memmove(dest + used, src, n);
    dest[used + n] = '\0';
    return dest;
}

char* strcpy_safe(char* dest, size_t count, const char* src)
{
    if (!dest || !src || !count) return dest;
    const size_t n = strnlen(src, count);
    memmove(dest, src, n);
    dest[n] = '\0';
    return dest;
}

wchar_t* wcscpy_safe(wchar_t* dest, size_t count, const wchar_t* src)
{
    if (!dest || !src || !count) return dest;
    const size_t n = wcsnlen(src, count);
    memmove(dest, src, n * sizeof(wchar_t));
    dest[n] = L'\0';
    return dest;
}

size_t strlen_safe(const char* s, size_t maximum) { return s ? strnlen(s, maximum) : 0; }

size_t wcslen_safe(const wchar_t* s, size_t maximum) { return s ? wcsnlen(s, maximum) : 0; }

// Text longer than maximum is cut there; the block is sized for what is kept, not for maximum.
char* strdup_safe(const char* s, size_t maximum)
{
    if (!s) return nullptr;
    const size_t n = strnlen(s, maximum);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

wchar_t* wcsdup_safe(const wchar_t* s, size_t maximum)
{
    if (!s) return nullptr;
    const size_t n = wcsnlen(s, maximum);
    wchar_t* copy = static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
    if (!copy) return nullptr;
    memcpy(copy, s, n * sizeof(wchar_t));
    copy[n] = L'\0';
    return copy;
}
