#include "common/SysErrString.h"
#include <wx/log.h>
#include <cstdio>
#include <vector>

namespace VykCore {

namespace {

unsigned long ResolveCode(unsigned long code)
{
    return code ? code : static_cast<unsigned long>(wxSysErrorCode());
}

wxString WithSuffix(unsigned long code, const wxString& text)
{
    return text + wxString::Format(" (error %#lx: %s)", code, wxSysErrorMsgStr(code));
}

} // namespace

wxString SysErrStringV(unsigned long code, const wchar_t* format, va_list args)
{
    code = ResolveCode(code);
    if (!format) return wxString();
    const wxString text = wxString::FormatV(format, args);
    if (text.empty() && *format) return text; // formatting failed
    return WithSuffix(code, text);
}

wxString SysErrStringVUtf8(unsigned long code, const char* format, va_list args)
{
    code = ResolveCode(code);
    if (!format) return wxString();
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    wxString text;
    if (n >= 0) {
        std::vector<char> buf(size_t(n) + 1);
        vsnprintf(buf.data(), buf.size(), format, again);
        text = wxString::FromUTF8(buf.data(), size_t(n));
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
