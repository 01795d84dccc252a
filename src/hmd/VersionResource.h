#pragma once
// The version resource of a Windows executable (PE) file: its fixed part and its strings per
// translation, read straight from the file's resource section.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {

struct VYK_EXPORT VersionResource {
    bool hasFixed = false;
    uint32_t fileVersionMS = 0, fileVersionLS = 0;
    uint32_t productVersionMS = 0, productVersionLS = 0;
    // The translations (language, code page) in the resource's order.
    std::vector<std::pair<uint16_t, uint16_t>> translations;
    // "\StringFileInfo\LLLLCCCC\Name" (hex in lower case) -> the string.
    std::vector<std::pair<wxString, wxString>> strings;

    // The string of a name for one translation; false when there is none.
    bool Find(uint16_t language, uint16_t codePage, const wxString& name, wxString& out) const;
};

// Reads the version resource of the file's bytes. False when the bytes are no PE file or it
// has no (readable) version resource; damaged files never read outside the bytes.
VYK_EXPORT bool ParseVersionResource(const unsigned char* data, size_t size, VersionResource& out);

// The same for a file (mapped read-only).
VYK_EXPORT bool ReadVersionResource(const std::string& path, VersionResource& out);

} // namespace VykCore
