// Lua modules from zip archives: the index, the chunk reader and the two searchers.
//
// Lua raises with longjmp, which skips C++ destructors. Every function that raises here
// keeps no C++ object alive in its own frame: the work with streams and texts is done in
// helpers that leave either their result or an error message on the Lua stack and report
// which, and only their callers raise.
#include "lua/ZipLoader.h"

#include <memory>
#include <string>
#include <wx/file.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include "platform/slb/LuaString.h"
#include "logging/Log.h"
#include "lua/LuaPatch.h"

namespace VykCore {

namespace {

const size_t kChunkBlock = 16 * 1024;

// Hands Lua the data of the zip entry the stream is positioned at, one block per call.
struct ZipChunkReaderState {
    wxZipInputStream* zip;
    bool failed;
    char buffer[kChunkBlock];
};

const char* ZipChunkReader(lua_State*, void* data, size_t* size)
{
    ZipChunkReaderState* state = static_cast<ZipChunkReaderState*>(data);
    *size = 0;
    if (state->failed || state->zip->Eof()) return nullptr;
    state->zip->Read(state->buffer, sizeof(state->buffer));
    *size = state->zip->LastRead();
    const wxStreamError error = state->zip->GetLastError();
    if (error != wxSTREAM_NO_ERROR && error != wxSTREAM_EOF) {
        // A damaged entry (bad compressed data or checksum): the chunk must not be used,
        // even when what came so far happens to compile.
        state->failed = true;
        *size = 0;
        return nullptr;
    }
    return *size ? state->buffer : nullptr;
}

// Pushes "where" + text, as luaL_error builds its message.
void PushError(lua_State* L, const wxString& text)
{
    luaL_where(L, 1);
    LuaPushWxString(L, text);
    lua_concat(L, 2);
}

void PushReadError(lua_State* L, const ZipModuleLocation& location, const wxString& module)
{
    PushError(L, wxString::Format("error reading entry #%d ('%s') from file '%s'", location.entry, module,
                                  location.archive));
}

// The chunk of one copy of a module (true), or an error message (false), on the stack.
bool PushChunk(lua_State* L, const ZipModuleLocation& location, const wxString& module)
{
    if (!wxFile::Exists(location.archive)) {
        PushError(L, wxString::Format("file no longer exists '%s'", location.archive));
        return false;
    }
    wxFFileInputStream file(location.archive, "rb");
    if (!file.IsOk()) {
        PushError(L, wxString::Format("error opening file '%s'", location.archive));
        return false;
    }
    wxZipInputStream zip(file, wxConvUTF8);
    for (int32_t i = 0; i <= location.entry; ++i) {
        std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
        if (!entry) {
            PushReadError(L, location, module);
            return false;
        }
    }
    std::unique_ptr<ZipChunkReaderState> reader(new ZipChunkReaderState);
    reader->zip = &zip;
    reader->failed = false;
    const wxString chunkText = location.archive + ":" + module;
    const wxScopedCharBuffer chunkName = chunkText.utf8_str(); // borrows from chunkText
    if (lua_load(L, ZipChunkReader, reader.get(), chunkName.data(), nullptr) != LUA_OK) return false;
    if (reader->failed) {
        lua_pop(L, 1);
        PushReadError(L, location, module);
        return false;
    }
    return true;
}

bool PushChunkLogged(lua_State* L, const ZipModuleLocation& location, const wxString& module)
{
    if (PushChunk(L, location, module)) return true;
    VYK_LOG(wxLOG_Error, "Cannot load Lua module %s from %s: %s", module, location.archive,
            wxString::FromUTF8(lua_tostring(L, -1)));
    return false;
}

// LoadFunction without raising: 1 (chunk or not-found text on the stack) or -1 (error).
int LoadFunctionCore(const CZipLoader& loader, lua_State* L, const wxString& module)
{
    VYK_TRACE("Zip", "LoadFunction %s", module);
    const ZipModuleLocations* found = loader.Find(module);
    if (!found || found->empty()) {
        lua_pushliteral(L, "\n\tnot in '");
        LuaPushWxString(L, loader.GetArchiveList());
        lua_pushliteral(L, "'");
        lua_concat(L, 3);
        return 1;
    }
    return PushChunkLogged(L, found->front(), module) ? 1 : -1;
}

// LoadCallbackTable without raising: 0, or -1 with the error on the stack.
int LoadCallbackCore(const CZipLoader& loader, lua_State* L, const wxString& module, int tableIdx)
{
    VYK_TRACE("Zip", "LoadCallback %s", module);
    tableIdx = lua_absindex(L, tableIdx);
    const ZipModuleLocations* found = loader.Find(module);
    if (!found) return 0;
    const int n = int(lua_rawlen(L, tableIdx));
    int i = 0;
    for (const ZipModuleLocation& location : *found) {
        lua_newtable(L);
        LuaPushWxString(L, location.archive);
        lua_setfield(L, -2, "name");
        if (!PushChunkLogged(L, location, module)) {
            lua_remove(L, -2);
            return -1;
        }
        lua_setfield(L, -2, "fn");
        lua_rawseti(L, tableIdx, n + ++i);
    }
    return 0;
}

int SearchModule(lua_State* L, const CZipLoader* loader, const char* name, size_t len)
{
    return LoadFunctionCore(*loader, L, wxString::FromUTF8(name, len));
}

int SearchCallbacks(lua_State* L, const CZipLoader* loader, const char* name, size_t len, int tableIdx)
{
    return LoadCallbackCore(*loader, L, wxString::FromUTF8(name, len), tableIdx);
}

const CZipLoader* UpvalueLoader(lua_State* L)
{
    return static_cast<const CZipLoader*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int ZipModuleSearcher(lua_State* L)
{
    const CZipLoader* loader = UpvalueLoader(L);
    if (!loader) return luaL_error(L, "Ziploader not set");
    size_t len = 0;
    const char* name = luaL_checklstring(L, 1, &len);
    const int n = SearchModule(L, loader, name, len);
    if (n < 0) return lua_error(L);
    return n;
}

int ZipCallbackSearcher(lua_State* L)
{
    const CZipLoader* loader = UpvalueLoader(L);
    if (!loader) return luaL_error(L, "Ziploader not set");
    luaL_checktype(L, 2, LUA_TTABLE);
    size_t len = 0;
    const char* name = luaL_checklstring(L, 3, &len);
    if (SearchCallbacks(L, loader, name, len, 2) < 0) return lua_error(L);
    return 0;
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

// Runs fn(argument) protected; logs the error under the step's name.
bool RunProtected(lua_State* L, lua_CFunction fn, void* argument, const char* step)
{
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, argument);
    if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
    const char* text = lua_tostring(L, -1);
    VYK_LOG(wxLOG_Error, "%s failed: %s", step, wxString::FromUTF8(text ? text : "(error object is not a string)"));
    lua_pop(L, 1);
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
    VYK_TRACE("Zip", "Indexing %s", archive);
    if (m_index.find(archive) != m_index.end()) return true;
    m_index[archive];
    if (!wxFile::Exists(archive)) return true;
    wxFFileInputStream file(archive, "rb");
    if (!file.IsOk()) return true;
    wxZipInputStream zip(file, wxConvUTF8);
    int32_t number = 0;
    for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry()), ++number) {
        if (entry->IsDir()) continue;
        const wxString module = ModuleName(entry->GetName());
        if (module.empty()) continue;
        ZipModuleLocations& locations = m_index[module];
        VYK_TRACE("Zip", "Indexing %s#%u", module, unsigned(locations.size()));
        locations.push_back(ZipModuleLocation{archive, number});
    }
    if (zip.GetLastError() == wxSTREAM_READ_ERROR)
        VYK_LOG(wxLOG_Error, "Zip archive %s is damaged; indexed %d entries of it", archive, int(number));
    return true;
}

const ZipModuleLocations* CZipLoader::Find(const wxString& key) const
{
    const ZipModuleIndex::const_iterator it = m_index.find(key);
    return it == m_index.end() ? nullptr : &it->second;
}

int CZipLoader::LoadFunction(lua_State* L, const wxString& module) const
{
    if (LoadFunctionCore(*this, L, module) < 0) lua_error(L);
    return 1;
}

int CZipLoader::LoadCallbackTable(lua_State* L, const wxString& module, int tableIdx) const
{
    if (LoadCallbackCore(*this, L, module, tableIdx) < 0) lua_error(L);
    return 0;
}

void CZipLoader::LoadChunk(lua_State* L, const ZipModuleLocation& location, const wxString& module) const
{
    if (!PushChunkLogged(L, location, module)) lua_error(L);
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
    const char* name = lua_tolstring(L, nameIdx, &len);
    if (!name || len == 0) return luaL_argerror(L, nameIdx, "Invalid symbol name");
    lua_newtable(L);
    if (loader && SearchCallbacks(L, loader, name, len, -1) < 0) return lua_error(L);
    return 1;
}

bool InstallZipLoader(lua_State* L, CZipLoader* loader)
{
    return RunProtected(L, &RegisterWithLoaderArg, loader, "Installing the Lua module loader") &&
           RunProtected(L, &LuaPatchForWin::LuaPatch, nullptr, "Patching Lua path functions");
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
    // The box exists before the loader, so that no step after the allocation can raise.
    CZipLoader** box = static_cast<CZipLoader**>(lua_newuserdata(owner, sizeof(CZipLoader*)));
    *box = nullptr;
    lua_newtable(owner);
    lua_pushcfunction(owner, &DeleteOwnedLoader);
    lua_setfield(owner, -2, "__gc");
    lua_setmetatable(owner, -2);
    lua_rawsetp(owner, LUA_REGISTRYINDEX, &s_ownedLoaderKey);
    *box = new CZipLoader(archiveList);
    return *box;
}

} // namespace VykCore
