/*
 * Formats printf-style messages and appends a system error number with its text. The variadic
 * functions pass their arguments to the va_list ones, which format the message and then add the
 * suffix. The wide path first rewrites the format for the C runtime and retries with growing
 * buffers, while the narrow path measures the length and formats once.
 */
#include "common/SysErrString.h"
#include "platform/Errors.h"
#include <wx/log.h>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace VykCore {

namespace {

// Called first in each public function, because later calls may change errno. A non-zero code
// passes through unchanged, so resolving it again in the va_list functions does no harm.
unsigned long ResolveCode(unsigned long code)
{
    return code ? code : static_cast<unsigned long>(wxSysErrorCode());
}

// The system's text of the code; a Windows code without an errno behind it (1332, 1337...)
// has the platform's text of its own.
wxString SystemText(unsigned long code)
{
    const wxString text = wxSysErrorMsgStr(code);
    // The platform lookup takes 32 bits, so a larger code keeps the system's text instead of being
    // cut to another code.
    if (code > 0xFFFFFFFFul || !text.StartsWith("Unknown error")) return text;
    const std::string own = VykPlatform::WinErrorText(uint32_t(code));
    // When neither source knows the code, the system's wording stays. 13 is the length of the
    // compared prefix.
    if (own.compare(0, 13, "Unknown error") == 0) return text;
    return wxString::FromUTF8(own.c_str());
}

wxString WithSuffix(unsigned long code, const wxString& text)
{
    // The text is joined on, not used as a format, so a percent sign in it stays literal. Code 2
    // yields "(error 0x2: ...)".
    return text + wxString::Format(" (error %#lx: %s)", code, SystemText(code));
}

const size_t kMaxFormatted = 1 << 20;

// The wide format with the host's conventions (%s and %c take wide text, %hs and %hc
// narrow text, %S and %C narrow text, I64 for 64-bit sizes) rewritten for the C
// runtime, whose wide printf reads %s as narrow text.
std::wstring ToPosixWideFormat(const wchar_t* f)
{
    std::wstring out;
    const wchar_t* p = f;
    while (*p) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == L'%') {
            out += *p++;
            continue;
        }
        while (*p && wcschr(L"-+ #0123456789.*", *p)) out += *p++;
        // Collected apart from the output because text conversions replace it: %s becomes %ls,
        // while %hs and %S become %s.
        std::wstring length;
        while (*p) {
            if (*p == L'I') {
                if (p[1] == L'6' && p[2] == L'4') {
                    length += L"ll";
                    p += 3;
                } else if (p[1] == L'3' && p[2] == L'2') {
                    p += 3;
                } else {
                    length += L'z';
                    ++p;
                }
            } else if (wcschr(L"hlLqjzt", *p)) {
                length += *p++;
            } else {
                break;
            }
        }
        if (!*p) break;
        const wchar_t conv = *p++;
        if (conv == L's' || conv == L'c' || conv == L'S' || conv == L'C') {
            const bool narrow = length == L"h" || conv == L'S' || conv == L'C';
            if (!narrow) out += L'l';
            out += static_cast<wchar_t>(towlower(conv));
        } else {
            out += length;
            out += conv;
        }
    }
    return out;
}

} // namespace

wxString SysErrStringV(unsigned long code, const wchar_t* format, va_list args)
{
    code = ResolveCode(code);
    if (!format) return wxString();
    const std::wstring posix = ToPosixWideFormat(format);
    std::vector<wchar_t> buf(256);
    // Each try needs its own copy of args, since formatting consumes it. The buffer grows from 256
    // to 1048576 characters in seven tries; after that the result is empty, without a suffix.
    for (;;) {
        va_list again;
        va_copy(again, args);
        const int n = vswprintf(buf.data(), buf.size(), posix.c_str(), again);
        va_end(again);
        if (n >= 0) return WithSuffix(code, wxString(buf.data(), size_t(n)));
        // -1 means either "too small" or a conversion that cannot be done.
        if (buf.size() >= kMaxFormatted) return wxString();
        buf.resize(buf.size() * 4);
    }
}

wxString SysErrStringVUtf8(unsigned long code, const char* format, va_list args)
{
    code = ResolveCode(code);
    if (!format) return wxString();
    va_list again;
    // The measuring call consumes args, so the copy is kept for the real formatting.
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    wxString text;
    if (n >= 0) {
        std::vector<char> buf(size_t(n) + 1);
        vsnprintf(buf.data(), buf.size(), format, again);
        text = wxString::FromUTF8(buf.data(), size_t(n));
        // FromUTF8 gives an empty string for invalid UTF-8. Latin-1 maps each byte to a character,
        // so the message survives.
        if (text.empty() && n) text = wxString(buf.data(), wxConvISO8859_1, size_t(n));
    }
    va_end(again);
    if (n < 0) return text;
    return WithSuffix(code, text);
}

wxString DoSysErrString(unsigned long code, const wchar_t* format, ...)
{
    code = ResolveCode(code);
    va_list args;
    va_start(args, format);
    wxString text = SysErrStringV(code, format, args);
    va_end(args);
    return text;
}

wxString DoSysErrStringUtf8(unsigned long code, const char* format, ...)
{
    code = ResolveCode(code);
    va_list args;
    va_start(args, format);
    wxString text = SysErrStringVUtf8(code, format, args);
    va_end(args);
    return text;
}

} // namespace VykCore
