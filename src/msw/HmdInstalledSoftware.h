#pragma once
// The installed-software query: the uninstall entries of the registry (both views; the host's
// installed packages are entries of the native view) or the installer's per-machine products
// with their patches.
#include <list>
#include <wx/string.h>
#include "hmd/HostMetaData.h"
#include "hmd/InstalledPatch.h"

namespace VykCore {

// One product or patch of the installer.
struct InstalledItem {
    wxString name, version, installDate, installLocation, manufacturer, code, patchState;
    std::list<InstalledItem> patches;
};

// Records of type "installedSoftware". Argument "source=registry" (the default) or
// "source=msi"; the last one wins, any other source fails. Version 2.
VYK_EXPORT bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int argc, const wxString* argv);

// The per-machine products of the installer with their patches, in enumeration order; false
// (logged) when the enumeration fails.
VYK_EXPORT bool GetInstalledItemFromMsi(std::list<InstalledItem>& out);

// The uninstall keys of the two registry views.
VYK_EXPORT extern const char* const kUninstallKey;
VYK_EXPORT extern const char* const kUninstallKeyWow64;

} // namespace VykCore
