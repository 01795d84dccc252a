#pragma once
// Lua modules shipped inside zip archives: one index over the archives of a domain, a
// searcher for `require` and a searcher for the shared module "callback". The index is read
// from each archive's central directory once; a load opens the archive, checks the entry's
// local header at its recorded place and compiles that entry alone, straight from the
// archive, so a load costs the same for any entry of any archive.
#include <cstdint>
#include <string>
#include <vector>
#include <wx/hashmap.h>
#include <wx/string.h>
#include "platform/Export.h"
#include "zip/ZipDirectory.h"
struct lua_State;

namespace VykCore {

// Where one copy of a module lives: the archive (as written in the list), the entry's number
// in it, counting every entry from 0 in archive order, and the entry's place as the archive's
// central directory gave it (local header, sizes, method, CRC-32): a load reads that entry
// alone.
struct ZipModuleLocation {
    wxString archive;
    int32_t entry = 0;
    ZipEntryPlace place;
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

    // Indexes the archive's modules from its central directory. An archive whose entries
    // overlap is refused as a whole (logged; none of its modules is indexed). Always true.
    bool IndexZipFile(const wxString& archive);

    // The three loads raise no Lua error: they are called inside the binding kit's guard
    // (slb::Guard) and report a failure with the error pending (slb::Fail), for the guard to
    // raise once the caller's C++ objects are gone.
    // Searcher result for `require`: the compiled chunk of the first copy, or the not-found
    // text; 1, or -1 when the chunk cannot be loaded.
    int LoadFunction(lua_State* L, const wxString& module) const;
    // Appends {name = archive, fn = chunk} per copy of the module to the table at tableIdx;
    // 0, or -1 when a copy cannot be loaded (the table is then left as it was).
    int LoadCallbackTable(lua_State* L, const wxString& module, int tableIdx) const;
    // Leaves the chunk of one copy on the stack (true), or nothing (false).
    bool LoadChunk(lua_State* L, const ZipModuleLocation& location, const wxString& module) const;
    // Pushes a new list of {name = archive, fn = chunk}, one per copy of the module; false
    // (nothing pushed) when a copy cannot be loaded.
    bool PushCallbackList(lua_State* L, const wxString& module) const;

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

// Whether the function at idx is the module searcher of a zip loader; when it is, *finds tells
// whether it would give the module (a searcher without a loader counts as giving it, since it
// raises). Raises nothing.
VYK_EXPORT bool IsZipModuleSearcher(lua_State* L, int idx, const char* module, bool* finds);

// Set-up of an interpreter in one call: RegisterZipLoader, then the UTF-8 path patch, each as
// a protected call; the patch is applied also when the loader failed. A failure is logged (and
// its text appended to error when given); returns whether both succeeded.
VYK_EXPORT bool InstallZipLoader(lua_State* L, CZipLoader* loader, std::string* error = nullptr);

// A loader owned by the Lua state `owner` (for a domain: its own interpreter, which outlives
// every other interpreter of the domain): deleted when that state is closed. At most one per
// state; a second call returns the first loader unchanged. Raises no Lua error: null (logged)
// when the state cannot hold it.
VYK_EXPORT CZipLoader* AttachZipLoader(lua_State* owner, const wxString& archiveList);
// The loader attached to the state, or null.
VYK_EXPORT CZipLoader* AttachedZipLoader(lua_State* owner);

} // namespace VykCore
