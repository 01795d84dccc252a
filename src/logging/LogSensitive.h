#pragma once
// Masks passwords and tokens in log lines.
#include <wx/string.h>
#include <vector>
#include "platform/Export.h"

namespace VykCore {

// A value is what follows "password" or "token" (any case), exactly one ":" or "="
// and any spaces, up to the next line feed, carriage return or tab. Every occurrence
// of every value found in a line becomes "*****".
class VYK_EXPORT CLogSensitive {
public:
    explicit CLogSensitive(bool hide = true);
    ~CLogSensitive();

    void SetHideSensitiveDetails(bool hide) { m_hide = hide; }
    // True when output holds the masked copy to use instead of input (also when a key
    // had an empty value); false when nothing is to be masked or masking is off.
    bool HideSensitiveDetails(const wxString& input, wxString& output) const;

private:
    // Appends the value of every match of the key to values.
    static void FindAllSensitiveDetails(const wxString& text, const wxString& key, std::vector<wxString>& values);

    bool m_hide;
};

} // namespace VykCore
