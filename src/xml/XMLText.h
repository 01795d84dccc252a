#pragma once
// Text helpers of the XML object model (internal to the library).
#include <cstring>
#include <string>
#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/string.h>

namespace VykCore {

// A copy of document text fit for an error log: TAB shown as ".", CR and LF as
// spaces, and the value of every attribute whose local name is one of `secrets`
// (compared ignoring case) replaced by "*" characters of the same count. With
// `dropLead`, whatever precedes the first "<" is shown as "." (it may be the tail of
// a value). Column positions are kept.
std::string MaskForLog(const char* text, size_t len, const wxArrayString& secrets, bool dropLead);

// UTF-8 from the parser (validated by it) as text; a fast path for the short names
// and values of records. Bytes that are not UTF-8 give an empty text.
// AssignParserUtf8 reuses the capacity of `out` (which must hold nothing secret
// beyond it: scrub it first).
void AssignParserUtf8(wxString& out, const char* utf8, size_t len);
// The same for NUL-terminated UTF-8.
void AssignParserUtf8(wxString& out, const char* utf8);
// The same for an element or attribute name, which is never a secret: no copy of it is
// wiped.
void AssignParserName(wxString& out, const char* utf8);
inline wxString FromParserUtf8(const char* utf8, size_t len)
{
    wxString s;
    AssignParserUtf8(s, utf8, len);
    return s;
}

// Document bytes as text; bytes that are not UTF-8 are shown as octal escapes
// (BytesToWxStringKeepingBytes).
wxString LogSafeText(const std::string& bytes);

} // namespace VykCore
