#pragma once
// Message boxes. A service has no desktop: a box is recorded to a sink (readable by tests and
// diagnostics) and returns at once, as if its OK button had been pressed.
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

// Caption and text in UTF-8.
struct MessageBoxRecord {
    std::string caption;
    std::string text;
};

// Shows (records) a box with one OK button.
VYK_EXPORT void MessageBox(const std::string& text, const std::string& caption);
// The boxes shown so far in this process, oldest first (at most the last 256).
VYK_EXPORT std::vector<MessageBoxRecord> MessageBoxRecords();
VYK_EXPORT void ClearMessageBoxRecords();

} // namespace VykPlatform
