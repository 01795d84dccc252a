// Module entry of the Lua module "vyk_core": the root namespace SLB, the global Profiler,
// every subsystem's Lua tables in their fixed order, vyp and the module table.
#include "lua/VykApis.h"
#include <climits>
#include "common/PlatformString.h"
#include "lua/ArchiveLua.h"
#include "lua/CredLua.h"
#include "lua/CryptLua.h"
#include "lua/DiagLua.h"
#include "lua/FileUtilLua.h"
#include "lua/HmdLua.h"
#include "lua/HostLua.h"
#include "lua/HttpLua.h"
#include "lua/LuaFields.h"
#include "lua/LuaInterpreter.h"
#include "lua/LuaStream.h"
#include "lua/NetLua.h"
#include "lua/PackageVerificationLua.h"
#include "lua/RootLua.h"
#include "lua/SqlLua.h"
#include "lua/SslLua.h"
#include "lua/SysUtilLua.h"
#include "lua/SysloggerLua.h"
#include "lua/WxLua.h"
#include "lua/TextLua.h"
#include "lua/UpgradeLua.h"
#include "slb/Slb.h"
#include "lua/ProfilerLua.h"
#include "threadMgr/Runnable.h"
#include "threadMgr/LuaThread.h"
#include "lua/LuaThreadLua.h"
#include "lua/RunnableLua.h"
#include "common/domain/Domain.h"
#include "lua/DomLua.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Pushes the platform text ("Linux" when it cannot be made); raises only from this frame.
int PushPlatformString(lua_State* L)
{
    // The wxString lives only inside the guarded lambda, so it is destroyed before the outer frame
    // can raise a Lua error.
    return slb::Guard(L, [](lua_State* L) -> int {
        wxString text;
        // A failure to build the platform text is absorbed here, so it costs only the detail and
        // does not stop the module from loading.
        try {
            text = GetPlatformString();
        } catch (...) {
            text = "Linux";
        }
        return slb::PushText(L, text) ? 1 : -1;
    });
}

// Pushes a table that is its own metatable with "__index" = SLB.
void PushSlbView(lua_State* L)
{
    // Reads of a missing key fall through to SLB, while writes stay in the view. SLB must already
    // exist: otherwise lua_getglobal gives nil, "__index" stays unset and the view finds nothing.
    // Each call makes a new table, so two views share SLB but not their own fields.
    lua_newtable(L);
    lua_getglobal(L, "SLB");
    lua_setfield(L, -2, "__index");
    // lua_setmetatable pops the copy, which leaves the view itself on top for the caller.
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
}

// The text and the four numbers are separate constants, so changing one does not update the
// others.
const char kVersion[] = "1.2347.d41fb1c";
constexpr lua_Integer kVersionMajor = 12;
constexpr lua_Integer kVersionMinor = 5;
constexpr lua_Integer kVersionSP = 0;
constexpr lua_Integer kVersionBuild = 1525;

// idx must be absolute. With -1, the pushed version string would itself be at -1 when lua_setfield
// runs, and the table would be missed.
void SetVersionFields(lua_State* L, int idx)
{
    lua_pushstring(L, kVersion);
    lua_setfield(L, idx, "version");
    SetIntegerField(L, idx, "versionMajor", kVersionMajor);
    SetIntegerField(L, idx, "versionMinor", kVersionMinor);
    SetIntegerField(L, idx, "versionSP", kVersionSP);
    SetIntegerField(L, idx, "versionBuild", kVersionBuild);
}

} // namespace

namespace {

// One step of the module's set-up; a class definer leaves its metatable on the stack.
struct InitStep {
    void (*run)(lua_State*);
    // Must match what run really does: a wrong true pops a value belonging to someone else, a
    // wrong false leaves a metatable behind.
    bool leavesMetatable;
};

// The order matters to whoever moves a row: CDom is defined before the syslogger, whose SetDom
// takes one, and the stream base class comes before the two string streams.
const InitStep kInitSteps[] = {
    {&DefineDomClass, true},                   // step 3
    {&DefineRunnableClass, true},              // step 4
    {&DefineLuaThreadClass, true},             // step 5
    {&DefineSysloggerClass, true},             // step 6
    {&CredLua_Init, false},                    // step 7
    {&CryptLua_Init, false},                   // step 8
    {&DiagLua_Init, false},                    // step 9
    {&FileUtilLua_Init, false},                // step 10
    {&HostMetaDataLua_Init, false},            // step 11
    {&HttpLua_Init, false},                    // step 12
    {&DefineLuaStreamBaseClass, true},         // step 13
    {&DefineLuaStringInputStreamClass, true},  // step 14
    {&DefineLuaStringOutputStreamClass, true}, // step 15
    {&NetLua_Init, false},                     // step 16
    {&SslLua_Init, false},                     // step 17
    {&PackageVerificationLua_Init, false},     // step 18
    {&SqlLua_Init, false},                     // step 19
    {&SysUtilLua_Init, false},                 // step 20
    {&UnzipTable_Init, false},                 // step 21
    {&UpgradeLua_Init, false},                 // step 22
    {&WxLua_Init, false},                      // step 23
    {&ZipTable_Init, false},                   // step 24
};

} // namespace

// All the functions are one C function, wxLogLua, in closures that differ only in their first
// upvalue, the level.
void SetWxLogFunctions(lua_State* L, int idx)
{
    // The position in this list is the level: wxLogFatalError gets 0, wxLogError 1 and wxLogTrace
    // 7. Inserting or moving a name changes the level of those after it.
    static const char* const names[] = {"wxLogFatalError", "wxLogError", "wxLogWarning", "wxLogMessage",
                                        "wxLogStatus",     "wxLogInfo",  "wxLogDebug",   "wxLogTrace", ""};
    // Each closure is pushed above the table before it is stored, so a relative index such as -1
    // would then name the closure.
    idx = lua_absindex(L, idx);
    for (int level = 0; names[level][0]; ++level) {
        lua_pushinteger(L, level);
        lua_pushcclosure(L, &wxLogLua, 1);
        lua_setfield(L, idx, names[level]);
    }
}

// Failures leave as Lua errors and not as false, so the caller needs no check of the result.
bool VykLua_Init(lua_State* L)
{
    // 1. Root functions of SLB, in their fixed order.
    slb::Namespace root(L, "SLB");
    root.CFunction("Crash", &CrashLua);
    root.CFunction("ErrnoToString", &ErrnoToStringLua);
    root.CFunction("FromBase64", &FromBase64Lua);
    root.CFunction("FromHex", &FromHexLua);
    root.CFunction("GetHostInfo", &GetHostInfoLua);
    root.CFunction("LogFlush", &LogFlushLua);
    root.CFunction("LogTraceIsEnabled", &LogTraceIsEnabledLua);
    root.CFunction("NewGUID", &NewGUIDLua);
    root.CFunction("Pause", &PauseLua);
    root.CFunction("ReplaceBars", &ReplaceBarsLua);
    root.CFunction("ShouldExit", &ShouldExitLua);
    root.CFunction("ShouldExitChannel", &ShouldExitChannelLua);
    root.CFunction("Sleep", &SleepLua);
    root.CFunction("SystemTickCount", &SystemTickCountLua);
    root.CFunction("SystemTickDiff", &SystemTickDiffLua);
    root.CFunction("TimeNowMillis", &TimeNowMillisLua);
    root.CFunction("TimeNowUSec", &TimeNowUSecLua);
    root.CFunction("GetTimezone", &GetTimezoneLua);
    root.CFunction("ToBase64", &ToBase64Lua);
    root.CFunction("ToHex", &ToHexLua);
    root.CFunction("ToLower", &ToLowerLua);
    root.CFunction("ToUpper", &ToUpperLua);
    root.CFunction("XMLSanitize", &XMLSanitizeLua);
    root.CFunction("getpassword", &GetPasswordLua);
    root.CFunction("ThreadTimes", &ThreadTimesLua);
    // The host's start-up for scripts of an interpreter that no host started.
    root.CFunction("HostStart", &HostStartLua);
    root.CFunction("HostStop", &HostStopLua);
    // The root namespace is closed before the later steps open their own, such as "SLB.upgrade".
    root.Close();

    // 2. The global Profiler.
    ProfilerLua_Init(L);

    // 3.-24. Every subsystem's tables and classes, in their fixed order.
    for (const InitStep& step : kInitSteps) {
        step.run(L);
        // Popping here keeps the stack level from step to step; without it the seven class
        // definers would leave seven metatables behind.
        if (step.leavesMetatable) lua_pop(L, 1);
    }
    return true;
}

bool VykLua_Term()
{
    return true;
}

} // namespace VykCore

// Lua's require("vyk_core") finds this function by its name and keeps the table it returns. The
// registration comes first, then the global vyp, then the module table, which gets its own fields
// on top of what it reads from SLB.
VYK_EXPORT_C int luaopen_vyk_core(lua_State* L)
{
    using namespace VykCore;
    EnsureFramework();
    // Must run before PushSlbView, which reads the global SLB that is built here.
    VykLua_Init(L);

    PushSlbView(L);
    lua_setglobal(L, "vyp");

    // A second view, separate from vyp: the fields set below belong to the module table and are
    // not added to vyp or SLB.
    PushSlbView(L);
    // An absolute index stays valid while values are pushed above the table; each lua_setfield
    // below pops its value again.
    const int m = lua_gettop(L);
    SetWxLogFunctions(L, m);
    lua_pushcfunction(L, &CLuaInterpreter::DumpStateNamed);
    lua_setfield(L, m, "GetLuaInfo");
    lua_pushcfunction(L, &LogTraceLua);
    lua_setfield(L, m, "LogTrace");
    PushPlatformString(L);
    lua_setfield(L, m, "platform_template");
    // Lua counts the number 0 as true, so a script has to compare this field with 0 and not just
    // test it.
    SetIntegerField(L, m, "windows", 0); // not Windows
    lua_pushliteral(L, "Linux");
    lua_setfield(L, m, "OS");
    // Sizes are given in bits: a 4-byte int with 8-bit bytes gives 32.
    SetIntegerField(L, m, "int_bits", lua_Integer(sizeof(int) * CHAR_BIT));
    SetIntegerField(L, m, "long_bits", lua_Integer(sizeof(long) * CHAR_BIT));
    SetIntegerField(L, m, "ptr_bits", lua_Integer(sizeof(void*) * CHAR_BIT));
    SetIntegerField(L, m, "wxChar_bits", lua_Integer(sizeof(wxChar) * CHAR_BIT));
    SetIntegerField(L, m, "wxStringCharType_bits", lua_Integer(sizeof(wxStringCharType) * CHAR_BIT));
    lua_pushboolean(L, wxUSE_UNICODE);
    lua_setfield(L, m, "unicode");
    SetVersionFields(L, m);
    lua_newtable(L);
    // The new table is on top, so lua_gettop gives its absolute index, m + 1; the next
    // lua_setfield moves it into the module table.
    SetVersionFields(L, lua_gettop(L));
    lua_setfield(L, m, "core");
    lua_pushboolean(L, 1);
    lua_setfield(L, m, "releaseBuild");
    AttachConsole(L);
    FlushLogIfOurs();
    // Returns whatever is on top, so every step above must leave the module table there.
    return 1;
}
