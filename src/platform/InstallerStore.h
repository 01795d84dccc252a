#pragma once
// The installer's database of products and their patches: a file ("installer.json", mode
// 0600) under the platform root, replaced atomically when written. No file: no products.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

// Installation contexts of a product.
enum InstallContext : uint32_t {
    kInstallContextUserManaged = 1,
    kInstallContextUserUnmanaged = 2,
    kInstallContextMachine = 4,
};

typedef std::vector<std::pair<std::string, std::string>> InstallerProperties;

struct InstallerPatch {
    std::string code;               // the patch code, a GUID in braces
    InstallerProperties properties; // "DisplayName", "InstallDate", "LocalPackage", "State", ...
};

struct InstallerProduct {
    std::string code;               // the product code, a GUID in braces
    uint32_t context = kInstallContextMachine;
    InstallerProperties properties; // "ProductName", "VersionString", "InstallDate", ...
    std::vector<InstallerPatch> patches;
};

// The products in the store's order. False with the Windows code (13 for a damaged store,
// others when it cannot be read).
VYK_EXPORT bool LoadInstallerProducts(std::vector<InstallerProduct>& out, uint32_t* error = nullptr);
VYK_EXPORT bool SaveInstallerProducts(const std::vector<InstallerProduct>& products, uint32_t* error = nullptr);

// The value of a property, or null.
VYK_EXPORT const std::string* FindInstallerProperty(const InstallerProperties& props, const char* name);

} // namespace VykPlatform
