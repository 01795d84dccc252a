#pragma once
// Message boxes: there is no desktop to show them on, so every box is recorded (and
// logged) and counts as closed at once. Tests read the record.
#include <string>
#include <vector>
#include "common/VykExport.h"

namespace VykPlatform {

struct MessageBoxRecord {
    std::string caption;   // UTF-8
    std::string text;      // UTF-8
};

VYK_EXPORT void ShowMessageBox(const std::string& caption, const std::string& text);
// Returns the boxes shown so far and forgets them.
VYK_EXPORT std::vector<MessageBoxRecord> TakeMessageBoxes();

} // namespace VykPlatform
