// The namespace "SLB.wx": the file functions and seek modes, and the framework's classes for
// scripts (streams, the log, threads and processes), defined in their fixed order.
#include "lua/WxLua.h"
#include "common/FileUtil.h"
#include "logging/Log.h"
#include "lua/RunnableLua.h"
#include "lua/WxConfigLua.h"
#include "lua/WxDateLua.h"
#include "lua/WxRegExLua.h"
#include "lua/WxRegKeyLua.h"
#include "lua/WxUtilsLua.h"
#include "lua/WxStreamClassesLua.h"
#include "lua/WxStreamLua.h"
#include "slb/Slb.h"
#include <wx/arrstr.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/thread.h>
#include <wx/process.h>
#include <wx/utils.h>
#include <algorithm>
#include <mutex>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// ---- file functions ----------------------------------------------------------------

// "CopyFile": a regular file only (never a FIFO, a device, a folder); a failure is logged with
// its reason, which also stays the thread's system error.
bool CopyWxFile(const wxString& from, const wxString& to, bool overwrite)
{
    if (CopyRegularFile(from, to, overwrite)) return true;
    const int error = errno;
    VYK_LOG(wxLOG_Error, "Failed to copy the file '%s' to '%s' (error %d: %s)", from, to, error,
            wxSysErrorMsgStr(error));
    errno = error;
    return false;
}

int GetDiskSpaceLua(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "Expected path for which to check disk space");
    return slb::Guard(L, [](lua_State* L) -> int {
        wxLongLong total = 0, free = 0;
        if (!wxGetDiskSpace(LuaToWxString(L, 1), &total, &free)) return slb::Fail("Error checking disk space");
        lua_pushnumber(L, lua_Number(total.GetValue()));
        lua_pushnumber(L, lua_Number(free.GetValue()));
        return 2;
    });
}

void PushPaths(lua_State* L, void* ctx)
{
    const wxArrayString& files = *static_cast<const wxArrayString*>(ctx);
    lua_createtable(L, int(files.size()), 0);
    for (size_t i = 0; i < files.size(); ++i) {
        const wxScopedCharBuffer utf8 = files[i].utf8_str();
        lua_pushlstring(L, utf8.data(), utf8.length());
        lua_rawseti(L, -2, int(i + 1));
    }
}

// Every file below the folder, hidden ones too; symbolic links are listed, never followed,
// so that a link to a parent folder does not make the walk endless.
int GetAllDirFilesLua(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "Expected path for which to get files");
    return slb::Guard(L, [](lua_State* L) -> int {
        const wxString folder = LuaToWxString(L, 1);
        wxArrayString files;
        if (!folder.empty() && wxDirExists(folder)) {
            wxLogNull quiet;
            wxDir::GetAllFiles(folder, &files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN | wxDIR_NO_FOLLOW);
        }
        if (files.empty()) {
            lua_pushnil(L);
            return 1;
        }
        return slb::Protect(L, &PushPaths, &files) ? 1 : -1;
    });
}

// ---- SLB.wx.Log ----------------------------------------------------------------------

// Targets that a script took out of service: kept alive for the process, so that a script
// can set them back and no object a script still holds is ever freed under it.
std::mutex& DetachedLock()
{
    static std::mutex m;
    return m;
}
std::vector<wxLog*>& Detached()
{
    static std::vector<wxLog*>* v = new std::vector<wxLog*>;
    return *v;
}

// A target that a script may use: the calling thread's active one or one detached by a script.
// Any other pointer may be gone (a thread's own target dies with its thread).
bool KnownTarget(wxLog* target)
{
    if (!target) return false;
    {
        std::lock_guard<std::mutex> g(DetachedLock());
        const std::vector<wxLog*>& d = Detached();
        if (std::find(d.begin(), d.end(), target) != d.end()) return true;
    }
    // (Asked last: with no target set, the framework makes one on demand.)
    return target == wxLog::GetActiveTarget();
}

// Suspensions that scripts asked for: "Resume" undoes only these, so that the framework's
// count never goes below what the rest of the program holds.
std::mutex& SuspendLock()
{
    static std::mutex m;
    return m;
}
unsigned g_scriptSuspensions = 0;

bool PushLogTarget(lua_State* L, wxLog* target)
{
    if (!target) {
        lua_pushnil(L);
        return true;
    }
    return slb::Protect(L, [](lua_State* S, void*) {
        DefineWxLogClass(S);
        lua_pop(S, 1);
    }, nullptr) && slb::PushPointer(L, target);
}

int LogGetActiveTarget(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int { return PushLogTarget(L, wxLog::GetActiveTarget()) ? 1 : -1; });
}

int LogSetActiveTarget(lua_State* L)
{
    const int idx = 1;
    if (!lua_isnoneornil(L, idx) && !slb::Get<wxLog>(L, idx)) return luaL_error(L, "Expected Object SLB.wx.Log");
    lua_settop(L, idx);
    return slb::Guard(L, [](lua_State* L) -> int {
        wxLog* target = lua_isnoneornil(L, -1) ? nullptr : slb::Get<wxLog>(L, -1);
        if (target && !KnownTarget(target)) return slb::Fail("The log target is no longer available");
        if (target && !wxThread::IsMain()) {
            // A worker's own target dies with its thread: it never becomes the process's.
            wxLog* own = wxLog::SetThreadActiveTarget(nullptr);
            wxLog::SetThreadActiveTarget(own);
            if (target == own) return slb::Fail("A thread's own log target cannot be the active target");
        }
        wxLog* former = wxLog::SetActiveTarget(target);
        {
            std::lock_guard<std::mutex> g(DetachedLock());
            std::vector<wxLog*>& d = Detached();
            d.erase(std::remove(d.begin(), d.end(), target), d.end());
            if (former && former != target && std::find(d.begin(), d.end(), former) == d.end()) d.push_back(former);
        }
        return PushLogTarget(L, former) ? 1 : -1;
    });
}

int LogFlush(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        wxLog* self = slb::Get<wxLog>(L, 1);
        if (!self) return slb::FailFormat("Expected non-null object(%s) as first argument to method call", "SLB.wx.Log");
        if (KnownTarget(self)) self->Flush();
        return 0;
    });
}

// The mask argument of a class function (also reachable with method syntax).
int MaskIndex(lua_State* L)
{
    return lua_type(L, 1) == LUA_TTABLE || lua_type(L, 1) == LUA_TUSERDATA ? 2 : 1;
}

int LogIsAllowedTraceMask(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        const int idx = MaskIndex(L);
        if (lua_type(L, idx) != LUA_TSTRING || lua_rawlen(L, idx) == 0) return 0;
        lua_pushboolean(L, wxLog::IsAllowedTraceMask(LuaToWxString(L, idx)));
        return 1;
    });
}

int LogSetTimestamp(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        const int idx = MaskIndex(L);
        if (lua_type(L, idx) != LUA_TSTRING || lua_rawlen(L, idx) == 0)
            wxLog::DisableTimestamp();
        else
            wxLog::SetTimestamp(LuaToWxString(L, idx));
        return 0;
    });
}

void LogSuspend()
{
    std::lock_guard<std::mutex> g(SuspendLock());
    ++g_scriptSuspensions;
    wxLog::Suspend();
}

void LogResume()
{
    std::lock_guard<std::mutex> g(SuspendLock());
    if (g_scriptSuspensions == 0) return;
    --g_scriptSuspensions;
    wxLog::Resume();
}

// ---- SLB.wx.Process ------------------------------------------------------------------

// Only a real process id: 0 and negative numbers would ask about process groups.
bool ProcessExists(int pid)
{
    return pid > 0 && wxProcess::Exists(pid);
}

} // namespace

void DefineWxLogClass(lua_State* L)
{
    slb::Class<wxLog> c(L, "SLB.wx.Log", DefineWxLogClass);
    if (!c.IsNew()) return;
    c.Static("AddTraceMask", [](const wxString& mask) { wxLog::AddTraceMask(mask); })
        .Static("ClearTraceMasks", &wxLog::ClearTraceMasks)
        .Static("DoCreateOnDemand", &wxLog::DoCreateOnDemand)
        .Static("EnableLogging", [](bool enable) { return wxLog::EnableLogging(enable); })
        .CFunction("GetActiveTarget", LogGetActiveTarget)
        .Static("GetRepetitionCounting", &wxLog::GetRepetitionCounting)
        .Static("GetVerbose", &wxLog::GetVerbose)
        .CFunction("Flush", LogFlush)
        .Static("FlushActive", &wxLog::FlushActive)
        .CFunction("IsAllowedTraceMask", LogIsAllowedTraceMask)
        .Static("IsEnabled", &wxLog::IsEnabled)
        .Static("RemoveTraceMask", [](const wxString& mask) { wxLog::RemoveTraceMask(mask); })
        .Static("Resume", &LogResume)
        .CFunction("SetActiveTarget", LogSetActiveTarget)
        .Static("SetRepetitionCounting", [](bool on) { wxLog::SetRepetitionCounting(on); })
        .CFunction("SetTimestamp", LogSetTimestamp)
        .Static("SetVerbose", [](bool on) { wxLog::SetVerbose(on); })
        .Static("Suspend", &LogSuspend)
        .Constant("FatalError", wxLOG_FatalError)
        .Constant("Error", wxLOG_Error)
        .Constant("Warning", wxLOG_Warning)
        .Constant("Message", wxLOG_Message)
        .Constant("Status", wxLOG_Status)
        .Constant("Info", wxLOG_Info)
        .Constant("Debug", wxLOG_Debug)
        .Constant("Trace", wxLOG_Trace);
}

void DefineWxProcessClass(lua_State* L)
{
    slb::Class<wxProcess> c(L, "SLB.wx.Process", DefineWxProcessClass);
    if (!c.IsNew()) return;
    c.Static("Exists", &ProcessExists);
}

namespace {

void SetSeekMode(lua_State* L, int ns, const char* name, wxSeekMode mode)
{
    if (!slb::PushEnum(L, "wxSeekMode", mode)) slb::RaisePending(L);
    lua_setfield(L, ns, name);
}

} // namespace

void WxLua_Init(lua_State* L)
{
    slb::Namespace wx(L, "SLB.wx");
    SetSeekMode(L, wx.Index(), "FromCurrent", wxFromCurrent);
    SetSeekMode(L, wx.Index(), "FromEnd", wxFromEnd);
    SetSeekMode(L, wx.Index(), "FromStart", wxFromStart);
    wx.Constant("InvalidOffset", wxInvalidOffset);
    wx.Function("CopyFile", &CopyWxFile);
    wx.Function("DirExists", [](const wxString& path) { return wxDirExists(path); });
    wx.Function("FileExists", [](const wxString& path) { return wxFileExists(path); });
    wx.CFunction("GetDiskSpace", GetDiskSpaceLua);
    WxSetGetFullHostName(L, wx.Index());
    WxSetGetProcessId(L, wx.Index());
    wx.Function("RemoveFile", [](const wxString& path) { return wxRemoveFile(path); });
    wx.Function("RenameFile", [](const wxString& from, const wxString& to, bool overwrite) { return wxRenameFile(from, to, overwrite); });
    lua_getfield(L, wx.Index(), "CopyFile"); // set a second time: the same function
    lua_setfield(L, wx.Index(), "CopyFile");
    WxSetSetEnv(L, wx.Index());
    WxSetSysErrorCode(L, wx.Index());
    WxSetSysErrorMsg(L, wx.Index());
    wx.CFunction("GetAllDirFiles", GetAllDirFilesLua);
    WxSetOsTable(L, wx.Index());
    wx.Close();

    // The classes, each once per state, in their fixed order.
    static const slb::Definer kClasses[] = {
        DefineArchiveOutputStreamClass,
        DefineFilterInputStreamClass,
        DefineFilterOutputStreamClass,
        DefineZipOutputStreamBaseClass,
        DefineConfigBaseClass, DefineFileConfigClass,
        DefineWxLogClass,
        DefineLongLongClass, DefineDateSpanClass, DefineDateTimeClass, DefineTimeZoneClass, DefineTimeSpanClass,
        DefineStreamBaseClass,
        DefineInputStreamClass,
        DefineMemoryInputStreamClass,
        DefineOutputStreamClass,
        DefineMemoryOutputStreamBaseClass,
        DefineFileInputStreamClass,
        DefineFileOutputStreamClass,
        DefineMemoryOutputStreamClass,
        DefineCountingOutputStreamClass,
        DefineZipOutputStreamClass,
        DefineRegExClass, DefineRegKeyClass,
        DefineWxThreadClass,
        DefineWxProcessClass,
        DefineZlibOutputStreamClass,
        DefineZlibInputStreamClass,
    };
    for (slb::Definer define : kClasses) {
        define(L);
        lua_pop(L, 1);
    }
}

} // namespace VykCore
