#pragma once
// Lua modules shipped inside zip archives: one index over the archives of a domain, a
// searcher for `require` and a searcher for the shared module "callback".
#include <cstdint>
#include <vector>
#include <wx/hashmap.h>
#include <wx/string.h>
#include "common/VykExport.h"
struct lua_State;

namespace VykCore {

// Where one copy of a module lives: the archive (as written in the list) and the entry's
// number in it, counting every entry from 0 in archive order.
struct ZipModuleLocation {
    wxString archive;
    int32_t entry = 0;
};
using ZipModuleLocations = std::vector<ZipModuleLocation>;
WX_DECLARE_STRING_HASH_MAP(ZipModuleLocations, ZipModuleIndex);

// Module index over a ';'-separated list of archives; read-only after construction, so
// searchers on several threads share one loader without a lock.
class VYK_EXPORT CZipLoader {
public:
    explicit CZipLoader(const wxString& archiveList);
    CZipLoader(const CZipLoader&) = delete;
    CZipLoader& operator=(const CZipLoader&) = delete;

    bool IndexZipFile(const wxString& archive);

    // Searcher result for `require`: the compiled chunk of the first copy, or the not-found
    // text. Raises a Lua error when the chunk cannot be loaded. Returns 1.
    int LoadFunction(lua_State* L, const wxString& module) const;
    // Appends {name = archive, fn = chunk} per copy of the module to the table at tableIdx.
    int LoadCallbackTable(lua_State* L, const wxString& module, int tableIdx) const;
    // Leaves the chunk of one copy on the stack, or raises a Lua error.
    void LoadChunk(lua_State* L, const ZipModuleLocation& location, const wxString& module) const;

    // Installs the module searcher into `package.searchers`, loads "callback" into the global
    // `callback` and installs the callback searcher there. Raises Lua errors unprotected.
    void Register(lua_State* L);

    const wxString& GetArchiveList() const { return m_archives; }
    // The locations of a key (a module name or an indexed archive path); null when unknown.
    const ZipModuleLocations* Find(const wxString& key) const;

    // The module an entry name stands for, or empty when the entry is no module.
    static wxString ModuleName(const wxString& entryName);

private:
    wxString m_archives;
    ZipModuleIndex m_index;
};

// The domain's side of module loading, for an interpreter of a domain whose loader may be
// null: Register of the loader, or only `callback = require "callback"`. Raises Lua errors
// unprotected; returns 0.
VYK_EXPORT int RegisterZipLoader(lua_State* L, CZipLoader* loader);
// Body of the "LoadCallback" method with the domain's loader (may be null) and the name at
// nameIdx: pushes a new table, filled when there is a loader. Raises "Invalid symbol name"
// for an empty or missing name (argument nameIdx).
VYK_EXPORT int LoadCallbackLua(lua_State* L, const CZipLoader* loader, int nameIdx);

// Set-up of an interpreter in one call: RegisterZipLoader, then the UTF-8 path patch, each as
// a protected call. A failure is logged and ends the set-up; returns whether both succeeded.
VYK_EXPORT bool InstallZipLoader(lua_State* L, CZipLoader* loader);

// A loader owned by the Lua state `owner` (for a domain: its own interpreter, which outlives
// every other interpreter of the domain): deleted when that state is closed. At most one per
// state; a second call returns the first loader unchanged.
VYK_EXPORT CZipLoader* AttachZipLoader(lua_State* owner, const wxString& archiveList);
// The loader attached to the state, or null.
VYK_EXPORT CZipLoader* AttachedZipLoader(lua_State* owner);

} // namespace VykCore
