#pragma once
// The host's package database (dpkg's status file): the packages that are installed, with the
// facts an uninstall entry carries.
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

struct InstalledPackage {
    std::string name;          // Package
    std::string architecture;  // Architecture
    bool multiArchSame = false;
    std::string version;       // Version
    std::string maintainer;    // Maintainer
    uint64_t installedSizeKb = 0;
    bool hasInstalledSize = false;
    int64_t installedTime = 0;  // seconds since 1970 of the package's file list, 0 when unknown
};

// The administrative folder of the database ("/var/lib/dpkg" unless a test set another).
VYK_EXPORT std::string PackageDatabaseFolder();
VYK_EXPORT void SetPackageDatabaseFolder(const std::string& folder);

// The installed packages (status "installed") in the database's order. False with the
// Windows code when the status file cannot be read.
VYK_EXPORT bool ReadInstalledPackages(std::vector<InstalledPackage>& out, uint32_t* error = nullptr);

} // namespace VykPlatform
