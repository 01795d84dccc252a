/*
 * Finds the values that follow the password and token keys in a text, then replaces them in a
 * copy. HideSensitiveDetails gathers the values for both keys from the untouched input before it
 * changes anything, so one key's masking cannot hide the other key from the search.
 */
#include "logging/LogSensitive.h"

namespace VykCore {

namespace {

const wxString kPasswordKey("password");
const wxString kTokenKey("token");
const wxString kMask("*****");

// Folds ASCII letters only, so matching does not depend on the locale.
wchar_t AsciiLower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c;
}

// Position of the first case-insensitive occurrence of the (lower-case) key at or after
// from, or npos.
size_t FindKey(const std::wstring& text, const std::wstring& key, size_t from)
{
    const size_t n = text.size(), k = key.size();
    for (size_t i = from; i + k <= n; ++i) {
        if (AsciiLower(text[i]) != key[0]) continue;
        size_t j = 1;
        while (j < k && AsciiLower(text[i + j]) == key[j]) ++j;
        if (j == k) return i;
    }
    return std::wstring::npos;
}

} // namespace

CLogSensitive::CLogSensitive(bool hide) : m_hide(hide) {}

CLogSensitive::~CLogSensitive() = default;

void CLogSensitive::FindAllSensitiveDetails(const wxString& text, const wxString& key, std::vector<wxString>& values)
{
    const std::wstring& s = text.ToStdWstring();
    const std::wstring k = key.ToStdWstring();
    const size_t n = s.size();
    size_t pos = 0;
    for (size_t at; (at = FindKey(s, k, pos)) != std::wstring::npos;) {
        size_t i = at + k.size();
        // A key without a separator directly after it is no match; the search resumes one
        // character further on.
        if (i >= n || (s[i] != L':' && s[i] != L'=')) {
            pos = at + 1;
            continue;
        }
        ++i;
        while (i < n && s[i] == L' ') ++i;
        const size_t start = i;
        while (i < n && s[i] != L'\n' && s[i] != L'\r' && s[i] != L'\t') ++i;
        values.emplace_back(s.substr(start, i - start));
        // Resumes after the value, so the same key inside it yields no second entry.
        pos = i;
    }
}

bool CLogSensitive::HideSensitiveDetails(const wxString& input, wxString& output) const
{
    if (!m_hide) return false;
    std::vector<wxString> values;
    FindAllSensitiveDetails(input, kPasswordKey, values);
    FindAllSensitiveDetails(input, kTokenKey, values);
    if (values.empty()) return false;
    output = input;
    // For "password: abc token=xyz" the values are "abc token=xyz" and "xyz"; the first
    // replacement already leaves "password: *****".
    for (const wxString& value : values)
        if (!value.empty()) output.Replace(value, kMask, true);
    return true;
}

} // namespace VykCore
