// Lua modules from zip archives: the index, the chunk reader and the two searchers.
//
// Lua raises with longjmp, which skips C++ destructors. The searchers and "LoadCallback" keep
// no C++ object in their own frames: the work with archives and texts runs inside the binding
// kit's guard, which calls only Lua functions that cannot raise (lua_load, the kit's protected
// pushes) and leaves a failure pending, and the guard raises it once that work is over.
// Reading the archive itself is native code (zip/ZipDirectory.h) that knows nothing of Lua.
#include "lua/ZipLoader.h"

#include <memory>
#include <string>
#include <wx/file.h>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include "logging/Log.h"
#include "lua/ChunkCache.h"
#include "lua/LuaPatch.h"
#include "platform/FileStamp.h"
#include "slb/LuaString.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

const size_t kChunkBlock = 16 * 1024;

// Hands Lua the data of one zip entry, one block per call.
struct ZipChunkReaderState {
    CZipEntryReader* entry;
    char buffer[kChunkBlock];
};

const char* ZipChunkReader(lua_State*, void* data, size_t* size)
{
    ZipChunkReaderState* state = static_cast<ZipChunkReaderState*>(data);
    // A damaged entry (bad compressed data, size or checksum) yields nothing more; the caller
    // then refuses the chunk even when what came so far happens to compile.
    *size = state->entry->Read(state->buffer, sizeof(state->buffer));
    return *size ? state->buffer : nullptr;
}

// What luaL_where(L, 1) would push, made without any Lua call that can raise.
std::string Where(lua_State* L)
{
    lua_Debug ar;
    if (lua_getstack(L, 1, &ar)) {
        lua_getinfo(L, "Sl", &ar);
        if (ar.currentline > 0) return std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
    }
    return std::string();
}

// Logs the failed load and leaves its message pending.
bool FailLoad(const ZipModuleLocation& location, const wxString& module, const std::string& message,
              const wxString& reason = wxString())
{
    VYK_LOG(wxLOG_Error, "Cannot load Lua module %s from %s: %s%s", module, location.archive, wxString::FromUTF8(message),
            reason.empty() ? wxString() : "; " + reason);
    slb::Fail(message.c_str());
    return false;
}

std::string Utf8(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The chunk of one copy of a module on the stack (true), or the error pending (false); where
// goes in front of the messages of the loader's own, as luaL_error puts it.
bool LoadChunkAt(lua_State* L, const ZipModuleLocation& location, const wxString& module, const std::string& where)
{
    if (!wxFile::Exists(location.archive))
        return FailLoad(location, module, where + "file no longer exists '" + Utf8(location.archive) + "'");
    const std::string chunkName = Utf8(location.archive) + ":" + Utf8(module);
    // The process's compiled copy while the archive is unchanged.
    const std::string archivePath = Utf8(location.archive);
    const std::string cacheKey = "zip:" + archivePath + "#" + std::to_string(location.entry) + "#" +
                                 std::to_string(location.place.headerOffset) + "#" + std::to_string(location.place.crc) + ":" + Utf8(module);
    VykPlatform::FileStamp stamp;
    const bool stamped = VykPlatform::StampFile(archivePath.c_str(), stamp);
    if (stamped && LoadCachedChunk(L, cacheKey, stamp, chunkName.c_str())) return true;
    const std::string readError = where + Utf8(wxString::Format("error reading entry #%d ('%s') from file '%s'",
                                                                int(location.entry), module, location.archive));
    CZipEntryReader entry;
    if (!entry.Open(location.archive, location.place)) {
        if (entry.OpenFailed())
            return FailLoad(location, module, where + "error opening file '" + Utf8(location.archive) + "'", entry.Error());
        return FailLoad(location, module, readError, entry.Error());
    }
    std::unique_ptr<ZipChunkReaderState> state(new ZipChunkReaderState);
    ZipChunkReaderState* reader = state.get();
    reader->entry = &entry;
    // lua_load runs the compiler protected: it reports, it does not raise.
    if (lua_load(L, ZipChunkReader, reader, chunkName.c_str(), nullptr) != LUA_OK) {
        size_t len = 0;
        const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
        const std::string message = text ? std::string(text, len) : std::string("error loading chunk");
        lua_pop(L, 1);
        if (entry.Failed()) return FailLoad(location, module, readError, entry.Error());
        return FailLoad(location, module, message);
    }
    // A precompiled chunk may end before the entry does: the rest is read too, so that the
    // entry's size and CRC-32 are checked whole.
    while (entry.Read(reader->buffer, sizeof(reader->buffer)) > 0) {
    }
    if (entry.Failed() || !entry.AtEnd()) {
        lua_pop(L, 1);
        return FailLoad(location, module, readError, entry.Error());
    }
    VykPlatform::FileStamp after;
    if (stamped && VykPlatform::StampFile(archivePath.c_str(), after) && after == stamp)
        StoreCachedChunk(L, cacheKey, stamp);
    return true;
}

// Builds the list of {name = archive, fn = chunk} of PushCallbackList, run protected.
struct CallbackListJob {
    const ZipModuleLocations* found;
    const wxString* module;
    const std::string* where;
};

void BuildCallbackList(lua_State* L, void* ctx)
{
    const CallbackListJob* job = static_cast<const CallbackListJob*>(ctx);
    lua_createtable(L, int(job->found->size()), 0);
    int i = 0;
    for (const ZipModuleLocation& location : *job->found) {
        lua_createtable(L, 0, 2);
        if (!slb::PushText(L, location.archive)) slb::RaisePending(L);
        lua_setfield(L, -2, "name");
        if (!LoadChunkAt(L, location, *job->module, *job->where)) slb::RaisePending(L);
        lua_setfield(L, -2, "fn");
        lua_rawseti(L, -2, ++i);
    }
}

// table[#table + i] = list[i] for the table at tableIdx and the list on top, run protected
// (arguments: the table, the list).
int AppendStep(lua_State* L)
{
    const int n = int(lua_rawlen(L, 1));
    const int count = int(lua_rawlen(L, 2));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, 2, i);
        lua_rawseti(L, 1, n + i);
    }
    return 0;
}

bool AppendList(lua_State* L, int tableIdx)
{
    if (!lua_checkstack(L, 3)) return slb::Fail("stack overflow") == 0;
    const int list = lua_gettop(L);
    lua_pushcfunction(L, &AppendStep);
    lua_pushvalue(L, tableIdx);
    lua_pushvalue(L, list);
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) return true;
    slb::Fail(lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error appending to the callback table");
    lua_pop(L, 1);
    return false;
}

const CZipLoader* UpvalueLoader(lua_State* L)
{
    return static_cast<const CZipLoader*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int ZipModuleSearcher(lua_State* L)
{
    const CZipLoader* loader = UpvalueLoader(L);
    if (!loader) return luaL_error(L, "Ziploader not set");
    luaL_checklstring(L, 1, nullptr); // a number becomes its text in place
    return slb::Guard(L, [loader](lua_State* L) -> int {
        size_t len = 0;
        const char* name = lua_tolstring(L, 1, &len);
        return loader->LoadFunction(L, wxString::FromUTF8(name, len));
    });
}

int ZipCallbackSearcher(lua_State* L)
{
    const CZipLoader* loader = UpvalueLoader(L);
    if (!loader) return luaL_error(L, "Ziploader not set");
    luaL_checktype(L, 2, LUA_TTABLE);
    luaL_checklstring(L, 3, nullptr);
    return slb::Guard(L, [loader](lua_State* L) -> int {
        size_t len = 0;
        const char* name = lua_tolstring(L, 3, &len);
        return loader->LoadCallbackTable(L, wxString::FromUTF8(name, len), 2);
    });
}

// table.insert(<global>.searchers, min(n + 1, 2), searcher with the loader as upvalue).
void InsertSearcher(lua_State* L, const char* globalTable, lua_CFunction searcher, CZipLoader* loader)
{
    lua_getglobal(L, "table");
    lua_getfield(L, -1, "insert");
    lua_remove(L, -2);
    lua_getglobal(L, globalTable);
    lua_getfield(L, -1, "searchers");
    lua_remove(L, -2);
    const size_t n = lua_istable(L, -1) ? lua_rawlen(L, -1) : 0;
    lua_pushinteger(L, lua_Integer(n + 1 < 2 ? n + 1 : 2));
    lua_pushlightuserdata(L, loader);
    lua_pushcclosure(L, searcher, 1);
    lua_call(L, 3, 0);
}

// callback = require "callback"
void RequireCallback(lua_State* L)
{
    lua_getglobal(L, "require");
    lua_pushstring(L, "callback");
    lua_call(L, 1, 1);
    lua_setglobal(L, "callback");
}

int RegisterWithLoaderArg(lua_State* L)
{
    return RegisterZipLoader(L, static_cast<CZipLoader*>(lua_touserdata(L, 1)));
}

// Runs fn(argument) protected; logs the error under the step's name and, when asked, keeps
// its text.
bool RunProtected(lua_State* L, lua_CFunction fn, void* argument, const char* step, std::string* error)
{
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, argument);
    if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    const std::string what = std::string(step) + " failed: " + (text ? text : "(error object is not a string)");
    lua_pop(L, 1);
    VYK_LOG(wxLOG_Error, "%s", wxString::FromUTF8(what.c_str()));
    if (error) {
        if (!error->empty()) *error += "; ";
        *error += what;
    }
    return false;
}

// Registry key of the loader a state owns.
char s_ownedLoaderKey;

int DeleteOwnedLoader(lua_State* L)
{
    CZipLoader** box = static_cast<CZipLoader**>(lua_touserdata(L, 1));
    if (box && *box) {
        delete *box;
        *box = nullptr;
    }
    return 0;
}

// The loader's box in a new userdata that deletes the loader when collected, kept in the
// registry; run protected, ctx receives the box.
void MakeLoaderBox(lua_State* L, void* ctx)
{
    CZipLoader** box = static_cast<CZipLoader**>(lua_newuserdata(L, sizeof(CZipLoader*)));
    *box = nullptr;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &DeleteOwnedLoader);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &s_ownedLoaderKey);
    *static_cast<CZipLoader***>(ctx) = box;
}

} // namespace

CZipLoader::CZipLoader(const wxString& archiveList) : m_archives(archiveList), m_index(5)
{
    size_t start = 0;
    for (;;) {
        const size_t end = m_archives.find(';', start);
        IndexZipFile(m_archives.substr(start, end == wxString::npos ? wxString::npos : end - start));
        if (end == wxString::npos) break;
        start = end + 1;
    }
}

wxString CZipLoader::ModuleName(const wxString& entryName)
{
    static const wxString suffix = ".lua";
    if (entryName.length() < suffix.length() || !entryName.EndsWith(suffix)) return wxString();
    wxString name = entryName.substr(0, entryName.length() - suffix.length());
    name.Replace("/", ".");
    name.Replace("\\", ".");
    if (!name.empty() && name.Last() == '.') name.RemoveLast();
    return name;
}

bool CZipLoader::IndexZipFile(const wxString& archive)
{
    VYK_TRACE(L"Zip", "Indexing %s", archive);
    if (m_index.find(archive) != m_index.end()) return true;
    m_index[archive];
    if (!wxFile::Exists(archive)) return true;
    ZipDirectory directory;
    const bool whole = ReadZipDirectory(archive, directory);
    if (directory.refused) {
        VYK_LOG(wxLOG_Error, "Zip archive %s is refused: %s; none of its modules is loaded", archive, directory.error);
        return true;
    }
    for (const ZipEntryPlace& place : directory.entries) {
        if (place.isDir) continue;
        const wxString module = ModuleName(ZipEntryName(place.name));
        if (module.empty()) continue;
        ZipModuleLocations& locations = m_index[module];
        VYK_TRACE(L"Zip", "Indexing %s#%u", module, unsigned(locations.size()));
        locations.push_back(ZipModuleLocation{archive, place.number, place});
    }
    if (!whole)
        VYK_LOG(wxLOG_Error, "Zip archive %s cannot be indexed: %s", archive, directory.error);
    else if (!directory.error.empty())
        VYK_LOG(wxLOG_Error, "Zip archive %s is damaged (%s); indexed %d entries of it", archive, directory.error,
                int(directory.entries.size()));
    return true;
}

const ZipModuleLocations* CZipLoader::Find(const wxString& key) const
{
    const ZipModuleIndex::const_iterator it = m_index.find(key);
    return it == m_index.end() ? nullptr : &it->second;
}

int CZipLoader::LoadFunction(lua_State* L, const wxString& module) const
{
    VYK_TRACE(L"Zip", "LoadFunction %s", module);
    const ZipModuleLocations* found = Find(module);
    if (!found || found->empty()) return slb::PushText(L, "\n\tnot in '" + m_archives + "'") ? 1 : -1;
    return LoadChunkAt(L, found->front(), module, Where(L)) ? 1 : -1;
}

bool CZipLoader::PushCallbackList(lua_State* L, const wxString& module) const
{
    VYK_TRACE(L"Zip", "LoadCallback %s", module);
    static const ZipModuleLocations none;
    const ZipModuleLocations* found = Find(module);
    const std::string where = Where(L);
    CallbackListJob job{found ? found : &none, &module, &where};
    return slb::Protect(L, &BuildCallbackList, &job);
}

int CZipLoader::LoadCallbackTable(lua_State* L, const wxString& module, int tableIdx) const
{
    tableIdx = lua_absindex(L, tableIdx);
    if (!PushCallbackList(L, module)) return -1;
    const bool appended = AppendList(L, tableIdx);
    lua_pop(L, 1);
    return appended ? 0 : -1;
}

bool CZipLoader::LoadChunk(lua_State* L, const ZipModuleLocation& location, const wxString& module) const
{
    return LoadChunkAt(L, location, module, Where(L));
}

void CZipLoader::Register(lua_State* L)
{
    InsertSearcher(L, "package", ZipModuleSearcher, this);
    RequireCallback(L);
    InsertSearcher(L, "callback", ZipCallbackSearcher, this);
}

int RegisterZipLoader(lua_State* L, CZipLoader* loader)
{
    if (loader)
        loader->Register(L);
    else
        RequireCallback(L);
    return 0;
}

int LoadCallbackLua(lua_State* L, const CZipLoader* loader, int nameIdx)
{
    size_t len = 0;
    const char* name = lua_tolstring(L, nameIdx, &len); // a number becomes its text in place
    if (!name || len == 0) return luaL_argerror(L, nameIdx, "Invalid symbol name");
    if (!loader) {
        lua_newtable(L);
        return 1;
    }
    nameIdx = lua_absindex(L, nameIdx);
    return slb::Guard(L, [loader, nameIdx](lua_State* L) -> int {
        size_t len = 0;
        const char* name = lua_tolstring(L, nameIdx, &len);
        return loader->PushCallbackList(L, wxString::FromUTF8(name, len)) ? 1 : -1;
    });
}

bool IsZipModuleSearcher(lua_State* L, int idx, const char* module, bool* finds)
{
    if (lua_tocfunction(L, idx) != &ZipModuleSearcher) return false;
    idx = lua_absindex(L, idx);
    const char* up = lua_getupvalue(L, idx, 1);
    const CZipLoader* loader = up && lua_islightuserdata(L, -1) ? static_cast<const CZipLoader*>(lua_touserdata(L, -1)) : nullptr;
    if (up) lua_pop(L, 1);
    try {
        const ZipModuleLocations* found = loader ? loader->Find(wxString::FromUTF8(module)) : nullptr;
        *finds = !loader || (found && !found->empty());
    } catch (...) {
        *finds = true;
    }
    return true;
}

bool InstallZipLoader(lua_State* L, CZipLoader* loader, std::string* error)
{
    // The path patch does not depend on the loader: a failed loader never leaves the path
    // functions unpatched.
    const bool registered = RunProtected(L, &RegisterWithLoaderArg, loader, "Installing the Lua module loader", error);
    const bool patched = RunProtected(L, &LuaPatchForWin::LuaPatch, nullptr, "Patching Lua path functions", error);
    return registered && patched;
}

CZipLoader* AttachedZipLoader(lua_State* owner)
{
    lua_rawgetp(owner, LUA_REGISTRYINDEX, &s_ownedLoaderKey);
    CZipLoader* const* box = static_cast<CZipLoader* const*>(lua_touserdata(owner, -1));
    CZipLoader* loader = box ? *box : nullptr;
    lua_pop(owner, 1);
    return loader;
}

CZipLoader* AttachZipLoader(lua_State* owner, const wxString& archiveList)
{
    if (CZipLoader* existing = AttachedZipLoader(owner)) return existing;
    // The box is made (protected) before the loader, so that no step after the allocation can
    // fail.
    CZipLoader** box = nullptr;
    if (!slb::Protect(owner, &MakeLoaderBox, &box)) {
        VYK_LOG(wxLOG_Error, "Cannot keep a module loader in the Lua state");
        return nullptr;
    }
    *box = new CZipLoader(archiveList);
    return *box;
}

} // namespace VykCore
