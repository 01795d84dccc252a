// "SLB.unzip" and "SLB.zip": extraction of an archive into a folder, with an optional script
// function asked before the archive and before every entry, and archiving of a file or a tree.
#include "lua/ArchiveLua.h"

#include <cstring>
#include <string>
#include <wx/filename.h>
#include <wx/zipstrm.h>
#include "lua/LuaFields.h"
#include "lua/LuaInterpreter.h"
#include "platform/FileSystem.h"
#include "slb/Slb.h"
#include "zip/Zip.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Stack slots of Unzip's arguments once the stack holds exactly four values.
constexpr int kCallbackSlot = 3;
constexpr int kUserSlot = 4;

// The path argument at idx as text: false when it is not UTF-8, empty or holds a NUL (which
// would name another file).
bool PathArg(lua_State* L, int idx, wxString& path)
{
    size_t len = 0;
    const char* bytes = slb::ToBytes(L, idx, &len);
    if (!bytes || len == 0 || std::memchr(bytes, 0, len)) return false;
    return LuaToWxStringChecked(L, idx, path);
}

// What the entry table holds, converted before any Lua call.
struct EntryFields {
    std::string comment, internalName, name, target, extra, localExtra;
    double compressedSize, size, lastModified;
    lua_Integer crc, externalAttributes, flags, method, mode, systemMadeBy;
    bool isText;
};

// Pushes the entry table (run protected).
void PushEntryTable(lua_State* L, void* p)
{
    const EntryFields& f = *static_cast<const EntryFields*>(p);
    lua_createtable(L, 0, 16);
    SetBytesField(L, -1, "comment", f.comment);
    SetNumberField(L, -1, "compressedSize", lua_Number(f.compressedSize));
    SetIntegerField(L, -1, "crc", f.crc);
    SetIntegerField(L, -1, "externalAttributes", f.externalAttributes);
    SetIntegerField(L, -1, "flags", f.flags);
    SetBytesField(L, -1, "internalName", f.internalName);
    SetBooleanField(L, -1, "isText", f.isText);
    SetNumberField(L, -1, "lastModified", lua_Number(f.lastModified));
    SetIntegerField(L, -1, "method", f.method);
    SetIntegerField(L, -1, "mode", f.mode);
    SetBytesField(L, -1, "name", f.name);
    SetNumberField(L, -1, "size", lua_Number(f.size));
    SetIntegerField(L, -1, "systemMadeBy", f.systemMadeBy);
    SetBytesField(L, -1, "target", f.target);
    if (!f.extra.empty()) SetBytesField(L, -1, "extra", f.extra);
    if (!f.localExtra.empty()) SetBytesField(L, -1, "localExtra", f.localExtra);
}

// Fills the fields of one entry; false when the conversion fails (no memory).
bool Describe(const wxZipEntry& entry, const wxString& destination, EntryFields& f)
{
    try {
        f.comment = entry.GetComment().utf8_string();
        f.internalName = entry.GetInternalName().utf8_string();
        f.name = entry.GetName(wxPATH_NATIVE).utf8_string();
        f.target = destination.utf8_string();
        if (entry.GetExtraLen() > 0) f.extra.assign(entry.GetExtra(), entry.GetExtraLen());
        if (entry.GetLocalExtraLen() > 0) f.localExtra.assign(entry.GetLocalExtra(), entry.GetLocalExtraLen());
    } catch (...) {
        return false;
    }
    f.compressedSize = double(entry.GetCompressedSize());
    f.size = double(entry.GetSize());
    const wxDateTime when = entry.GetDateTime();
    f.lastModified = when.IsValid() ? double(when.GetTicks()) * 1000.0 + when.GetMillisecond() : 0.0;
    f.crc = lua_Integer(uint32_t(entry.GetCrc()));
    f.externalAttributes = lua_Integer(uint32_t(entry.GetExternalAttributes()));
    f.flags = entry.GetFlags();
    f.method = entry.GetMethod();
    f.mode = entry.GetMode();
    f.systemMadeBy = entry.GetSystemMadeBy();
    f.isText = entry.IsText();
    return true;
}

// Asks the script's function about the archive (no entry) or one entry: its answer is the truth
// of its one result; an error counts as no. The stack is left as it was.
bool AskScript(void* user, const wxZipEntry* entry, const wxString* destination)
{
    lua_State* L = static_cast<lua_State*>(user);
    const int top = lua_gettop(L);
    if (!lua_checkstack(L, 8)) return false;
    EntryFields fields{};
    if (entry && !Describe(*entry, destination ? *destination : wxString(), fields)) return false;
    lua_pushcfunction(L, &CLuaInterpreter::LuaTraceback);
    lua_pushvalue(L, kCallbackSlot);
    if (entry) {
        if (!slb::Protect(L, &PushEntryTable, &fields)) {
            lua_settop(L, top);
            return false;
        }
    } else {
        lua_pushnil(L);
    }
    lua_pushvalue(L, kUserSlot);
    const bool answer = lua_pcall(L, 2, 1, top + 1) == LUA_OK && lua_toboolean(L, -1);
    lua_settop(L, top);
    return answer;
}

} // namespace

int UnzipLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    const bool asking = !lua_isnoneornil(L, kCallbackSlot);
    if (asking) luaL_checktype(L, kCallbackSlot, LUA_TFUNCTION);
    lua_settop(L, kUserSlot);
    return slb::Guard(L, [](lua_State* S) -> int {
        wxString zip, folder;
        bool ok = PathArg(S, 1, zip) && PathArg(S, 2, folder);
        if (ok) {
            const bool asking = lua_type(S, kCallbackSlot) == LUA_TFUNCTION;
            ok = Unzip(wxFileName(zip), wxFileName::DirName(folder), asking ? &AskScript : nullptr, S);
        }
        lua_pushboolean(S, ok);
        return 1;
    });
}

int ZipLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        wxString zip, source;
        bool ok = PathArg(S, 1, zip) && PathArg(S, 2, source);
        if (ok) {
            VykPlatform::FileStatus status;
            const bool folder = VykPlatform::GetFileStatus(source.utf8_string(), VykPlatform::Links::Follow, status) &&
                                status.IsFolder();
            ok = Zip(wxFileName(zip), folder ? wxFileName::DirName(source) : wxFileName(source));
        }
        lua_pushboolean(S, ok);
        return 1;
    });
}

void UnzipTable_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.unzip");
    ns.CFunction("Unzip", &UnzipLua);
    ns.Close();
}

void ZipTable_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.zip");
    ns.CFunction("Zip", &ZipLua);
    ns.Close();
}

} // namespace VykCore
