#pragma once
// Bounded functions on NUL-terminated strings, exported under plain C names for the host.
//
// For strcat_safe, strcpy_safe and wcscpy_safe the count is the largest number of
// characters kept, not the buffer size: the terminator may be written at index count,
// so the destination must hold count + 1 characters. They return the destination
// unchanged when the count is 0 or a pointer is null. For the formatting functions the
// size is the buffer size in bytes, terminator included; they return the number of
// characters appended, or -1 when the buffer is null, the size 0, the buffer already
// full, or the text had to be cut (the buffer then holds what fits, terminated).
// Wide strings are the platform's wchar_t.
//
// The time conversion localtime_r(const time_t*, struct tm*) with the same meaning is
// glibc's own and is used from there.
#include <cstdarg>
#include <cstddef>
#include <cwchar>
#include "platform/Export.h"

VYK_EXPORT_C int snprintf_safe(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
VYK_EXPORT_C int vsnprintf_safe(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
VYK_EXPORT_C int snprintfcat(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
VYK_EXPORT_C int vsnprintfcat(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
VYK_EXPORT_C char* strcat_safe(char* dest, size_t count, const char* src);
VYK_EXPORT_C char* strcpy_safe(char* dest, size_t count, const char* src);
VYK_EXPORT_C wchar_t* wcscpy_safe(wchar_t* dest, size_t count, const wchar_t* src);
VYK_EXPORT_C size_t strlen_safe(const char* s, size_t maximum);
VYK_EXPORT_C size_t wcslen_safe(const wchar_t* s, size_t maximum);
// New blocks from malloc (the caller frees them with free); null for a null string or
// when malloc fails.
VYK_EXPORT_C char* strdup_safe(const char* s, size_t maximum);
VYK_EXPORT_C wchar_t* wcsdup_safe(const wchar_t* s, size_t maximum);
