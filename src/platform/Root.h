#pragma once
// The platform root: the one folder under which every file-backed stand-in keeps its
// files. The host sets it at start-up; tests point it at a temporary folder.
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

// Sets the root (created with mode 0700 when missing); false when it cannot be made.
VYK_EXPORT bool SetRoot(const std::string& path);
// The root, or empty when nobody set one.
VYK_EXPORT std::string Root();
// Path of a file below the root ("" when no root is set or name leaves the root).
VYK_EXPORT std::string RootPath(const std::string& name);

} // namespace VykPlatform
