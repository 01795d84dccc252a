// The table "SLB.file": the file utilities for scripts, with folder listings, file status,
// links, the inherit flag of a descriptor and the constants of modes and paths.
#include "lua/FileUtilLua.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>
#include "common/FileUtil.h"
#include "common/StringUtil.h"
#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;
namespace fs = VykPlatform;

namespace {

// The bytes of a path argument when it is a string of valid UTF-8; otherwise empty (which no
// file operation accepts). NUL bytes stay, for the file layer to refuse.
std::string PathArg(lua_State* L, int idx)
{
    // The wxString serves only as the UTF-8 check; the result is built from the original bytes, so
    // a valid name reaches the file layer without a round trip through wxString.
    size_t len = 0;
    const char* s = slb::ToBytes(L, idx, &len);
    wxString text;
    if (!s || !LuaToWxStringChecked(L, idx, text)) return std::string();
    return std::string(s, len);
}

// nil, the code and the text of an errno value: three results.
int PushFailure(lua_State* L, lua_Integer code, int error)
{
    // The code and the text can come from different numberings: GetVersionInfoLua passes a Windows
    // code with the errno, LstatLua passes the errno twice. A result of -1 tells slb::Guard that
    // the text could not be pushed.
    lua_pushnil(L);
    lua_pushinteger(L, code);
    return slb::PushText(L, ErrnoToString(error)) ? 3 : -1;
}

// Carries DirLua's results through the void pointer of slb::Protect. It only points at the vector,
// which stays in DirLua's frame, so a Lua error raised while the tables are built does not jump
// over the vector's destructor.
struct DirResult {
    const std::vector<fs::FolderEntry>* entries;
    char first[32]; // "error:%d:" or empty
};

// Runs under slb::Protect because each push may raise. Leaves three values: the error text or nil,
// the array of names and the array of entry types.
void PushDirResult(lua_State* L, void* p)
{
    const DirResult* r = static_cast<const DirResult*>(p);
    if (r->first[0])
        lua_pushstring(L, r->first);
    else
        lua_pushnil(L);
    // The count is only a size hint for the two tables; entries with an empty name are skipped
    // below, so fewer may be stored.
    const int n = int(r->entries->size());
    lua_createtable(L, n, 0);
    lua_createtable(L, n, 0);
    int i = 0;
    for (const fs::FolderEntry& e : *r->entries) {
        if (e.name.empty()) continue;
        // The index advances only for entries that are kept, so both arrays stay free of holes and
        // names[i] belongs to types[i]. For the names "a", "", "b" the script gets "a" at 1 and
        // "b" at 2.
        ++i;
        // With the name on top, the names table is at -3 and the types table at -2. Storing the
        // name pops it, and the pushed type then finds its own table at -2.
        lua_pushlstring(L, e.name.data(), e.name.size());
        lua_rawseti(L, -3, i);
        lua_pushinteger(L, lua_Integer(e.type));
        lua_rawseti(L, -2, i);
    }
}

int DirLua(lua_State* L)
{
    // The check raises a Lua error itself, so it runs before Guard and before any C++ object
    // exists. It also turns a number argument into a string in place.
    luaL_checklstring(L, 1, nullptr);
    return slb::Guard(L, [](lua_State* S) -> int {
        const std::string path = PathArg(S, 1);
        std::vector<fs::FolderEntry> entries;
        int error = 0;
        DirResult r{&entries, ""};
        if (!fs::ListFolder(path, entries, &error)) {
            // A folder that is not there is a path that is not found.
            const unsigned code = error == ENOENT ? unsigned(fs::kErrorPathNotFound) : fs::WinErrorFromErrno(error);
            // The longest text, "error:" with ten digits, a colon and the terminator, takes 18 of
            // the 32 bytes. Both tables are still pushed after a failure, so the script gets three
            // results either way.
            std::snprintf(r.first, sizeof r.first, "error:%u:", code);
        }
        return slb::Protect(S, &PushDirResult, &r) ? 3 : -1;
    });
}

int DirectoryStyleLua(lua_State* L)
{
    luaL_checklstring(L, 1, nullptr);
    return slb::Guard(L, [](lua_State* S) -> int {
        // A negative style removes a trailing separator, a positive one adds a missing one, and 0
        // toggles: with '/' as separator, "a/b" becomes "a/b/" and "a/b/" becomes "a/b". A missing
        // or non-numeric style reads as 0. An empty path is returned unchanged.
        const lua_Integer style = lua_tointegerx(S, 2, nullptr);
        std::string path = PathArg(S, 1);
        if (!path.empty()) {
            if (path.back() == fs::kPathSeparator) {
                if (style <= 0) path.pop_back();
            } else if (style >= 0) {
                path += fs::kPathSeparator;
            }
        }
        return slb::PushString(S, path) ? 1 : -1;
    });
}

// This system's program files carry no version resource: an existing file gives the empty
// table, as a file without one does.
int GetVersionInfoLua(lua_State* L)
{
    luaL_checklstring(L, 1, nullptr);
    return slb::Guard(L, [](lua_State* S) -> int {
        const std::string path = PathArg(S, 1);
        fs::FileStatus st;
        int error = 0;
        bool ok = fs::GetFileStatus(path, fs::Links::Follow, st, &error);
        // A regular file must also open for the call to succeed; a folder or other kind passes on
        // its status alone. The open error is kept in the local variable, so closing cannot
        // replace it.
        if (ok && st.IsRegular()) {
            const int fd = fs::OpenRegularFile(path.c_str(), fs::Links::Follow, &error);
            ok = fd >= 0;
            fs::CloseFile(fd);
        }
        if (!ok) return PushFailure(S, fs::WinErrorFromErrno(error), error);
        return slb::Protect(S, [](lua_State* T, void*) { lua_newtable(T); }, nullptr) ? 1 : -1;
    });
}

struct StatResult {
    fs::FileStatus status;
    bool isLink;
};

// The size hint of 12 covers the eleven fixed fields and the optional "bIsSymlink". Note that
// "ctime" is filled from the birth time, not from the inode change time.
void PushStatTable(lua_State* L, void* p)
{
    const StatResult* r = static_cast<const StatResult*>(p);
    const fs::FileStatus& st = r->status;
    lua_createtable(L, 0, 12);
    lua_pushnumber(L, lua_Number(st.accessed.seconds));
    lua_setfield(L, -2, "atime");
    lua_pushnumber(L, lua_Number(st.born.seconds));
    lua_setfield(L, -2, "ctime");
    lua_pushnumber(L, lua_Number(st.modified.seconds));
    lua_setfield(L, -2, "mtime");
    lua_pushnumber(L, lua_Number(st.size));
    lua_setfield(L, -2, "size");
    lua_pushinteger(L, lua_Integer(st.device));
    lua_setfield(L, -2, "dev");
    lua_pushinteger(L, lua_Integer(st.gid));
    lua_setfield(L, -2, "gid");
    lua_pushinteger(L, lua_Integer(st.inode));
    lua_setfield(L, -2, "ino");
    lua_pushinteger(L, lua_Integer(st.mode));
    lua_setfield(L, -2, "mode");
    lua_pushinteger(L, lua_Integer(st.links));
    lua_setfield(L, -2, "nlink");
    lua_pushinteger(L, lua_Integer(st.specialDevice));
    lua_setfield(L, -2, "rdev");
    lua_pushinteger(L, lua_Integer(st.uid));
    lua_setfield(L, -2, "uid");
    // The field is set only for links, so for anything else a script reads nil, not false.
    if (r->isLink) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "bIsSymlink");
    }
}

// The status of what the path leads to; "bIsSymlink" tells that the path itself is a link.
int LstatLua(lua_State* L)
{
    luaL_checklstring(L, 1, nullptr);
    return slb::Guard(L, [](lua_State* S) -> int {
        const std::string path = PathArg(S, 1);
        StatResult r;
        int error = 0;
        if (!fs::GetFileStatus(path, fs::Links::Follow, r.status, &error)) return PushFailure(S, error, error);
        fs::FileStatus own;
        // This second query looks at the name itself. If it fails, the path is reported as no link
        // and the status already read is still returned.
        r.isLink = fs::GetFileStatus(path, fs::Links::Refuse, own) && own.IsLink();
        return slb::Protect(S, &PushStatTable, &r) ? 1 : -1;
    });
}

int SetInheritableLua(lua_State* L)
{
    if (lua_gettop(L) == 0) return luaL_error(L, "a file descriptor plus optional boolean expected");
    const lua_Integer handle = luaL_checkinteger(L, 1);
    // Leaving out the second argument means true, but an explicit nil counts as an argument and
    // means false.
    const bool inherit = lua_gettop(L) < 2 || lua_toboolean(L, 2);
    // The stack is rebuilt as exactly two values because the lambda captures nothing and reads its
    // input from slots 1 and 2.
    lua_settop(L, 0);
    lua_pushinteger(L, handle);
    lua_pushboolean(L, inherit);
    return slb::Guard(L, [](lua_State* S) -> int {
        const lua_Integer fd = lua_tointeger(S, 1);
        // EBADF is preset for descriptors that never reach SetInheritable: -1 gives false and the
        // text of EBADF. The range test must come before the cast to int, which could otherwise
        // turn a large number into another valid descriptor.
        int error = EBADF;
        if (fd >= 0 && fd <= INT_MAX && fs::SetInheritable(int(fd), lua_toboolean(S, 2) != 0, &error)) {
            lua_pushboolean(S, 1);
            return 1;
        }
        lua_pushboolean(S, 0);
        return slb::PushText(S, ErrnoToString(error)) ? 2 : -1;
    });
}

// The target of a symbolic link, or nil, the error number and its text.
int ReadLinkLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        // The type test is strict: a number is not converted, and a wrong argument gives the
        // EINVAL results instead of a raised error.
        if (lua_type(S, 1) != LUA_TSTRING) return PushFailure(S, EINVAL, EINVAL);
        const std::string path = PathArg(S, 1);
        std::string target;
        int error = 0;
        if (!fs::ReadSymlink(path, target, &error)) return PushFailure(S, error, error);
        return slb::PushString(S, target) ? 1 : -1;
    });
}

std::string Bytes(const wxString& path)
{
    // The buffer must outlive the copy, and its explicit length keeps NUL bytes inside the path.
    const wxScopedCharBuffer utf8 = path.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// An existing name that is not a folder (links followed).
bool Exists(const wxString& path)
{
    fs::FileStatus st;
    return fs::GetFileStatus(Bytes(path), fs::Links::Follow, st) && !st.IsFolder();
}

bool Remove(const wxString& path)
{
    return fs::UnlinkPath(Bytes(path));
}

bool Rename(const wxString& from, const wxString& to, bool overwrite)
{
    return fs::RenamePath(Bytes(from), Bytes(to), overwrite);
}

int MakeDirectoryLua(lua_State* L)
{
    // Both optional numbers are read before Guard, since a wrong type raises. They are then pushed
    // back above slot 1, so the lambda finds path, permissions and flags at 1, 2 and 3 however
    // many arguments came in.
    const lua_Integer permissions = luaL_optinteger(L, 2, 0777);
    const lua_Integer flags = luaL_optinteger(L, 3, 0);
    lua_settop(L, 1);
    lua_pushinteger(L, permissions);
    lua_pushinteger(L, flags);
    return slb::Guard(L, [](lua_State* S) -> int {
        const wxString folder = LuaToWxString(S, 1);
        // The mask drops file type bits, so 0100755 becomes 0755. Below, only the lowest flag bit
        // counts: flags 1 and 3 ask for parent folders, 2 does not.
        const unsigned mode = unsigned(lua_tointeger(S, 2)) & 07777;
        const bool parents = (lua_tointeger(S, 3) & 1) != 0;
        lua_pushboolean(S, fs::MakeFolder(Bytes(folder), mode, parents));
        return 1;
    });
}

} // namespace

// CFunction entries work on the Lua stack themselves and return their result count; Function
// entries are plain C++ functions whose arguments slb converts. The direct lua_setfield calls use
// ns.Index(), so they belong before Close.
void FileUtilLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.file");
    ns.Function("CopyDirectory", &CopyDirectory);
    ns.CFunction("Dir", &DirLua);
    ns.CFunction("DirectoryStyle", &DirectoryStyleLua);
    ns.Function("FileTimestampToJTime", &FileTimestampToJTime);
    ns.Function("FileTimestampToJTimeUnix", &FileTimestampToJTimeUnix);
    ns.Function("FileTimestampToJTimeWindows", &FileTimestampToJTimeWindows);
    ns.CFunction("GetVersionInfo", &GetVersionInfoLua);
    ns.Function("IsExecutable", &IsExecutable);
    ns.CFunction("Lstat", &LstatLua);
    ns.Function("RemoveDirectory", &RemoveDirectoryW);
    ns.Function("ReplaceFile", &ReplaceFileW);
    ns.Function("SecureFileOrDirectory", &SecureFileOrDirectory);
    ns.CFunction("SetInheritable", &SetInheritableLua);
    ns.CFunction("ReadLink", &ReadLinkLua);
    ns.Function("Copy", &CopyRegularFile);
    ns.Function("Exists", &Exists);
    ns.Function("Remove", &Remove);
    ns.Function("Rename", &Rename);
    ns.CFunction("MakeDirectory", &MakeDirectoryLua);
    // These match the "mode" field of Lstat: a folder with mode 0x41ED masked with S_IFMT gives
    // 0x4000, which is S_IFDIR.
    ns.Constant("S_IEXEC", 64);
    ns.Constant("S_IFMT", 0xF000);
    ns.Constant("S_IFCHR", 0x2000);
    ns.Constant("S_IFDIR", 0x4000);
    ns.Constant("S_IFREG", 0x8000);
    ns.Constant("S_IREAD", 256);
    ns.Constant("S_IWRITE", 128);
    const char separator[2] = {fs::kPathSeparator, 0};
    lua_pushstring(L, separator);
    lua_setfield(L, ns.Index(), "Separator");
    lua_createtable(L, 0, 5);
    static const struct {
        const char* name;
        fs::EntryType type;
    } types[] = {{"UNKNOWN", fs::EntryType::Unknown},
                 {"FILE", fs::EntryType::File},
                 {"DIR", fs::EntryType::Folder},
                 {"LINK", fs::EntryType::Link},
                 {"OTHER", fs::EntryType::Other}};
    // The numbers are the same EntryType values that Dir stores in its third result, so scripts
    // can compare them by name. A new EntryType needs a row here to be visible to scripts.
    for (const auto& t : types) {
        lua_pushinteger(L, lua_Integer(t.type));
        lua_setfield(L, -2, t.name);
    }
    lua_setfield(L, ns.Index(), "type");
    ns.Constant("PATH_MAX", fs::PathMax());
    ns.Close();
}

} // namespace VykCore
