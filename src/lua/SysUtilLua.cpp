// The table "SLB.sys": program execution and process lookups, crash dumps, notifications, pid
// files, a process's image path, boot and install times, uname and the processor count.
#include "lua/SysUtilLua.h"
#include "lua/SysCloudLua.h"
#include "common/SysUtil.h"
#include "msw/CrashHandler.h"
#include "lua/SysProcessLua.h"
#include "msw/Notification.h"
#include "msw/SysUtilWindows.h"
#include "platform/Process.h"
#include "platform/SysFacts.h"
#include "slb/Slb.h"
#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Anything that is not a number reads as 0, and NaN fails both comparisons, so these end as 0 like
// values out of range. Fractions are cut off: 12.7 gives 12 and 0.5 gives 0.
unsigned long PidArg(lua_State* L, int idx)
{
    const lua_Number n = lua_tonumber(L, idx);
    return n > 0 && n < 4294967296.0 ? (unsigned long)n : 0;
}

// "GetCommandLine": the image path as bytes; no result at all on failure.
int GetCommandLineLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        const wxString path = GetCommandLineW(PidArg(S, 1));
        // With zero results an assignment in Lua sees nil, but a call used as the last argument of
        // another call passes nothing at all.
        if (path.IsNull() || path.empty()) return 0;
        return slb::PushText(S, path) ? 1 : -1;
    });
}

// "GetProcessPath": the full image path, or nil.
int GetProcessPathLua(lua_State* L)
{
    // Raises for a bad argument, so it stays outside the guard. The checked value is then put back
    // as the only stack slot for the lambda to read.
    const lua_Integer pid = luaL_checkinteger(L, 1);
    lua_settop(L, 0);
    lua_pushnumber(L, lua_Number(pid));
    return slb::Guard(L, [](lua_State* S) -> int {
        const lua_Number n = lua_tonumber(S, 1);
        std::string path;
        // The range test stands first so that the cast to uint32_t is reached only by values that
        // fit. ProcessImagePath reports success as 0.
        if (n <= 0 || n >= 4294967296.0 || VykPlatform::ProcessImagePath(uint32_t(n), path) != 0) {
            lua_pushnil(S);
            return 1;
        }
        return slb::PushString(S, path) ? 1 : -1;
    });
}

// slb::Protect hands its callback one pointer; this carries the borrowed record, which stays on
// the frame of UnameLua.
struct UnameCtx {
    const VykPlatform::UnameInfo* info;
};

void PushUname(lua_State* L, void* p)
{
    const VykPlatform::UnameInfo& u = *static_cast<UnameCtx*>(p)->info;
    lua_createtable(L, 0, 4);
    lua_pushlstring(L, u.name.data(), u.name.size());
    lua_setfield(L, -2, "name");
    lua_pushlstring(L, u.release.data(), u.release.size());
    lua_setfield(L, -2, "release");
    lua_pushlstring(L, u.version.data(), u.version.size());
    lua_setfield(L, -2, "version");
    lua_pushlstring(L, u.machine.data(), u.machine.size());
    lua_setfield(L, -2, "machine");
}

// "uname": what the running system says of itself ("Linux", release, version, machine).
int UnameLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        VykPlatform::UnameInfo info;
        // A failed query still gives the script a table: the name is set here and the other three
        // fields keep what info holds.
        if (!VykPlatform::GetUname(info)) info.name = "Linux";
        UnameCtx ctx{&info};
        return slb::Protect(S, PushUname, &ctx) ? 1 : -1;
    });
}

// "GetLastBootTime" / "GetSystemInstallTime": true and the time in ms since 1970 UTC, or false.
int PushHostTime(lua_State* L, bool (*read)(wxDateTime&))
{
    // Shared by both host times, which differ only in the reader passed in. It must run inside a
    // guard, as its two callers do.
    wxDateTime when;
    // A reader that reports success but leaves an invalid date counts as a failure too.
    if (!read(when) || !when.IsValid()) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    // Pushed as a floating-point number: present-day times are above 10^12 ms, too large for 32
    // bits but exact in a double.
    lua_pushnumber(L, when.GetValue().ToDouble());
    return 2;
}

int GetLastBootTimeLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int { return PushHostTime(S, &GetLastBootTime); });
}

int GetSystemInstallTimeLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int { return PushHostTime(S, &GetSystemInstallTime); });
}

void ShowRebootNotificationLua(int reason)
{
    // The number is passed on as the script gave it; the named values are in
    // "SLB.sys.RebootReason".
    ShowRebootNotification(RebootReason(reason));
}

bool ShowUserNotificationLua(int severity, const wxString& message, const wxString& caption)
{
    return ShowUserNotification(NotificationSeverity(severity), message, caption);
}

bool WriteThisPidToFileLua(long long pid, const wxString& path)
{
    // Checked before the cast, because where unsigned long has 32 bits 4294967296 would turn into
    // 0 and a wrong pid would be written.
    if (pid < 0 || pid > 0xFFFFFFFFll) return false;
    return WriteThisPidToFile((unsigned long)pid, path);
}

long long ReadPidFileLua(const wxString& path)
{
    // Widened so that a pid above 2147483647 stays positive in Lua.
    return (long long)ReadPidFile(path);
}

} // namespace

void SysUtilLua_Init(lua_State* L)
{
    // In this function CFunction binds functions that work on the Lua stack themselves, and
    // Function binds those with ordinary C++ parameters. Each namespace is closed before the next
    // one is opened.
    slb::Namespace ns(L, "SLB.sys");
    ns.CFunction("AsyncExecute", &AsyncExecuteLua);
    // The cloud environment comes with its own native part: CollectEnvInfo, HandleAzureProp,
    // DetectConnectorType, DetectAzureAgent, DetectEC2Agent, DetectAWSWSAgent,
    // DetectAWSASAgent, SetConnectorMetadata, SetAzureProp.
    SysCloudLua_Init(ns);
    ns.Function("CoreDump", &CoreDump);
    ns.CFunction("Execute", &ExecuteLua);
    // A second name for the same function: both behave alike.
    ns.CFunction("LWExecute", &ExecuteLua);
    ns.Function("InitCrashHandler", &InitCrashHandler);
    ns.CFunction("KillProcess", &KillProcessLua);
    ns.CFunction("GetCommandLine", &GetCommandLineLua);
    ns.CFunction("GetLastBootTime", &GetLastBootTimeLua);
    ns.CFunction("GetProcess", &GetProcessLua);
    ns.CFunction("GetProcesses", &GetProcessesLua);
    ns.CFunction("GetProcessPath", &GetProcessPathLua);
    ns.CFunction("GetSystemInstallTime", &GetSystemInstallTimeLua);
    ns.CFunction("uname", &UnameLua);
    ns.Function("GetNumberOfCores", &GetNumberOfCores);
    ns.Function("ShowRebootNotification", &ShowRebootNotificationLua);
    ns.Function("ShowUserNotification", &ShowUserNotificationLua);
    ns.Function("WritePidFile", &WritePidFile);
    ns.Function("WriteThisPidToFile", &WriteThisPidToFileLua);
    ns.Function("ReadPidFile", &ReadPidFileLua);
    ns.Close();

    // The values scripts pass to ShowRebootNotification; the severities below serve
    // ShowUserNotification in the same way.
    slb::Namespace reasons(L, "SLB.sys.RebootReason");
    reasons.Constant("DRIVER_UPDATE", REBOOT_DRIVER_UPDATE)
        .Constant("AM_CLEANUP", REBOOT_AM_CLEANUP)
        .Constant("AM_MISC", REBOOT_AM_MISC)
        .Constant("AM_CLEANBOOT", REBOOT_AM_CLEANBOOT);
    reasons.Close();
    slb::Namespace severities(L, "SLB.sys.NotificationSeverity");
    severities.Constant("INFO", NOTIFICATION_INFO)
        .Constant("WARNING", NOTIFICATION_WARNING)
        .Constant("ERROR", NOTIFICATION_ERROR);
    severities.Close();

    SysUtilWindowsLua_Init(L);
}

} // namespace VykCore
