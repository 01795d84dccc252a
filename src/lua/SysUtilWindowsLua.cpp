// The table "SLB.sys.windows".
#include "lua/SysUtilLua.h"
#include "lua/SysProcessLua.h"
#include "lua/LuaFields.h"
#include "common/StringUtil.h"
#include "logging/Log.h"
#include "msw/PdhQuery.h"
#include "msw/SysUtilWindows.h"
#include "platform/Errors.h"
#include "platform/HandleRegistry.h"
#include "platform/HostNames.h"
#include "platform/ServiceControl.h"
#include "platform/fksec/Privilege.h"
#include "slb/Slb.h"
#include <memory>
#include <string>
#include <vector>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Context for PushCounters. The vector is borrowed and has to live until slb::Protect returns.
struct CounterResult {
    const std::vector<CPdhCounter>* counters;
};

// Builds one table per counter, keyed by instance name, and stores it under the counter's path. If
// two counters have the same path, the later table replaces the earlier one.
void PushCounters(lua_State* L, void* p)
{
    const std::vector<CPdhCounter>& counters = *static_cast<CounterResult*>(p)->counters;
    lua_newtable(L);
    for (const CPdhCounter& c : counters) {
        lua_newtable(L);
        for (const auto& v : c.values) {
            // The converted text is kept in a named buffer because lua_pushlstring reads from it;
            // Lua then holds its own copy.
            const wxScopedCharBuffer name = v.first.utf8_str();
            lua_pushlstring(L, name.data(), name.length());
            // A rate is read from the floating-point member, any other counter from the integer
            // one. As a Lua number the integer is exact up to 2^53.
            lua_pushnumber(L, c.rate ? lua_Number(v.second.doubleValue) : lua_Number(v.second.largeValue));
            lua_rawset(L, -3);
        }
        const wxScopedCharBuffer path = c.path.utf8_str();
        lua_pushlstring(L, path.data(), path.length());
        // The stack holds result, values, path; moving the path below the values gives the key and
        // value order that lua_rawset expects.
        lua_insert(L, -2);
        lua_rawset(L, -3);
    }
}

// "GetPerformanceCounter" (table of counter paths) -> {path = {instance = value}}.
int GetPerformanceCounterLua(lua_State* L)
{
    // An empty stack needs its own test, since the next line would otherwise ask for index 0,
    // which is no stack slot. With several arguments the last one is the table used.
    if (lua_gettop(L) == 0) return luaL_argerror(L, 1, "table expected, got no value");
    luaL_checktype(L, lua_gettop(L), LUA_TTABLE);
    return slb::Guard(L, [](lua_State* S) -> int {
        const int table = lua_gettop(S);
        std::vector<wxString> paths;
        lua_pushnil(S);
        while (lua_next(S, table) != 0) {   // keys are never converted: lua_next stays valid
            size_t len = 0;
            const int type = lua_type(S, -1);
            if (type == LUA_TSTRING) {
                const char* s = lua_tolstring(S, -1, &len);
                paths.push_back(wxString::FromUTF8(s, len));
            } else if (type == LUA_TNUMBER) {
                // Formatted into a local buffer with 14 significant digits, so 5 becomes "5".
                char buf[64];
                snprintf(buf, sizeof buf, "%.14g", double(lua_tonumber(S, -1)));
                paths.push_back(wxString::FromUTF8(buf));
            } else {
                // A value of another type still adds an entry, an empty path, so the list has as
                // many entries as the table.
                paths.push_back(wxString());
            }
            // Removes the value but leaves the key, from which lua_next finds the next pair.
            lua_pop(S, 1);
        }
        CPdhQuery query;
        query.OpenQueryAndAddCounters(paths);
        std::vector<CPdhCounter> counters;
        query.CollectQueryData(counters);
        for (const CPdhCounter& c : counters)
            if (c.values.empty()) VYK_TRACE(L"SysUtilWindows", "Counter %s, data size = %d", c.path, 0);
        CounterResult r{&counters};
        return slb::Protect(S, PushCounters, &r) ? 1 : -1;
    });
}


// ---- error results ----

const char* ServiceErrorText(uint32_t code)
{
    // Codes with a text of their own; nullptr tells PushSysError to ask WinErrorText instead.
    switch (code) {
    case 1051: return "A stop control has been sent to a service that other running services are dependent on.";
    case 1052: return "The requested control is not valid for this service.";
    case 1056: return "An instance of the service is already running.";
    case 1058: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1062: return "The service has not been started.";
    case 1065: return "The database specified does not exist.";
    case 1075: return "The dependency service does not exist or has been marked for deletion.";
    case 1722: return "The RPC server is unavailable.";
    default: return nullptr;
    }
}

// nil, the code and its text: three results (inside a guard).
int PushSysError(lua_State* L, uint32_t code, const std::string& text)
{
    // nil comes first so that a script can test the first result alone. If the text cannot be
    // pushed, -1 is returned in place of the count.
    lua_pushnil(L);
    lua_pushinteger(L, lua_Integer(code));
    return slb::PushString(L, text) ? 3 : -1;
}

// Finds the text for the code: 1060 gets the one from ServiceErrorText, while 5 is not listed
// there and gets that of WinErrorText.
int PushSysError(lua_State* L, uint32_t code)
{
    const char* own = ServiceErrorText(code);
    return PushSysError(L, code, own ? std::string(own) : VykPlatform::WinErrorText(code));
}

// ---- service handles ----

const char kScmMeta[] = "vyk.sys.windows.SC_HANDLE_SCM";
// Each kind of handle has its own metatable name, so luaL_checkudata refuses a manager where a
// service is expected, and the other way round.
const char kServiceMeta[] = "vyk.sys.windows.SC_HANDLE_Service";

// What a handle number stands for. Nothing native is held open: a service is known by its name,
// and access keeps the rights asked for at opening, which ServiceWithAccess compares with what a
// call needs. A manager has an empty name.
struct ScHandle {
    bool manager = false;
    std::string name;
    uint32_t access = 0;
};

VykPlatform::HandleRegistry<std::shared_ptr<ScHandle>>& Handles()
{
    // Allocated once and never deleted, so that a Lua state closed late in process exit can still
    // run CloseLua on its objects.
    static auto* handles = new VykPlatform::HandleRegistry<std::shared_ptr<ScHandle>>();
    return *handles;
}

// The userdata: the handle's number, 0 once closed.
struct HandleBox {
    uint32_t id;
};

// Declared ahead because PushHandle puts these functions into the metatables, while some of them
// in turn create handles through it.
int CloseLua(lua_State* L);
int OpenServiceLua(lua_State* L);
int StartLua(lua_State* L);
int ControlLua(lua_State* L);
int QueryStatusLua(lua_State* L);
int EnumDependentServicesLua(lua_State* L);

struct NewHandle {
    bool manager;
    uint32_t id;
};

// Runs under slb::Protect, since creating the userdata and the metatable can raise a Lua error. It
// leaves one value on the stack, the finished handle object.
void PushHandle(lua_State* L, void* p)
{
    const NewHandle& h = *static_cast<NewHandle*>(p);
    HandleBox* box = static_cast<HandleBox*>(lua_newuserdata(L, sizeof(HandleBox)));
    // Zero marks a closed handle, so if the object is collected before it is complete, CloseLua
    // has nothing to remove.
    box->id = 0;
    // Pushes the metatable in either case and returns non-zero only when it is new, so the methods
    // are filled in once for each kind in a Lua state.
    if (luaL_newmetatable(L, h.manager ? kScmMeta : kServiceMeta)) {
        lua_pushvalue(L, -1);
        // The metatable is its own __index, which lets h:Close() and the other methods be found on
        // the object.
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, &CloseLua);
        // The collector runs the same function as an explicit Close, so a forgotten handle also
        // leaves the registry.
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, &CloseLua);
        lua_setfield(L, -2, "Close");
        if (h.manager) {
            lua_pushcfunction(L, &OpenServiceLua);
            lua_setfield(L, -2, "OpenService");
        } else {
            lua_pushcfunction(L, &ControlLua);
            lua_setfield(L, -2, "Control");
            lua_pushcfunction(L, &EnumDependentServicesLua);
            lua_setfield(L, -2, "EnumDependentServices");
            lua_pushcfunction(L, &QueryStatusLua);
            lua_setfield(L, -2, "QueryStatus");
            lua_pushcfunction(L, &StartLua);
            lua_setfield(L, -2, "Start");
        }
    }
    lua_setmetatable(L, -2);
    box->id = h.id;   // set last: nothing above may leave a registered number without its box
}

// Pushes a new handle object; the number is dropped again when the object cannot be made.
int PushNewHandle(lua_State* L, std::shared_ptr<ScHandle> handle)
{
    // The registry entry is made before the Lua object, so the protected callback handles only a
    // flag and a number.
    NewHandle h{handle->manager, Handles().Add(handle)};
    if (!slb::Protect(L, PushHandle, &h)) {
        Handles().Remove(h.id);
        return -1;
    }
    return 1;
}

// Works on any userdata, so callers check the type first with luaL_checkudata. The shared pointer
// keeps the record alive for the whole call, even if its number is removed meanwhile.
std::shared_ptr<ScHandle> HandleOf(lua_State* L, int idx)
{
    const HandleBox* box = static_cast<const HandleBox*>(lua_touserdata(L, idx));
    return box ? Handles().Find(box->id) : nullptr;
}

int OpenSCManagerLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t mlen = 0, dlen = 0;
        // Only real strings count for machine and database; nil, a number or an empty string
        // selects the local machine and the default database.
        const char* machine = lua_type(S, 1) == LUA_TSTRING ? lua_tolstring(S, 1, &mlen) : nullptr;
        const char* db = lua_type(S, 2) == LUA_TSTRING ? lua_tolstring(S, 2, &dlen) : nullptr;
        const uint32_t access = uint32_t(lua_tointeger(S, 3));
        if (machine && mlen) {
            std::string host;
            int hostError = 0;
            VykPlatform::HostName(host, hostError);
            const std::string m(machine, mlen);
            // Strips a leading double backslash, so "\\HOST" is compared as "HOST". The local host
            // name and "localhost" match in any case, "." matches as it is, and other machines end
            // with error 1722.
            const std::string bare = m.compare(0, 2, "\\\\") == 0 ? m.substr(2) : m;
            if (!AsciiEqualNoCase(bare.c_str(), host.c_str()) && !AsciiEqualNoCase(bare.c_str(), "localhost") &&
                bare != ".")
                return PushSysError(S, 1722);
        }
        // Compared exactly, including case: "servicesactive" gives error 1065.
        if (db && dlen && std::string(db, dlen) != "ServicesActive") return PushSysError(S, 1065);
        auto h = std::make_shared<ScHandle>();
        h->manager = true;
        // Sets the bit of SC_MANAGER_CONNECT: a requested 4 is stored as 5, and a missing argument
        // as 1.
        h->access = access | 1;   // connecting is always granted
        return PushNewHandle(S, h);
    });
}

int CloseLua(lua_State* L)
{
    // luaL_testudata returns null for another type without raising, so a service gets its turn;
    // only the second check raises, for a value that is neither.
    HandleBox* box = static_cast<HandleBox*>(luaL_testudata(L, 1, kScmMeta));
    if (!box) box = static_cast<HandleBox*>(luaL_checkudata(L, 1, kServiceMeta));
    if (box->id) {
        Handles().Remove(box->id);
        // Makes a second Close, or the collector running after Close, do nothing. It also keeps a
        // closed object from reaching an entry through its old number.
        box->id = 0;
    }
    return 0;
}

int OpenServiceLua(lua_State* L)
{
    luaL_checkudata(L, 1, kScmMeta);
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        // The type check above passes for a closed manager too; that case shows up here, as an
        // invalid handle.
        const auto scm = HandleOf(S, 1);
        if (!scm) return PushSysError(S, VykPlatform::kErrorInvalidHandle);
        size_t len = 0;
        const char* name = lua_tolstring(S, 2, &len);
        auto h = std::make_shared<ScHandle>();
        h->name.assign(name, len);
        // Kept as asked for, with nothing added. Without the third argument it is 0, and later
        // calls that need a right end with access denied.
        h->access = uint32_t(lua_tointeger(S, 3));
        VykPlatform::ServiceStatusRecord st;
        // The status itself is not used: the query makes an unknown service fail at opening and
        // not at the first call on the handle.
        if (const uint32_t e = VykPlatform::QueryServiceStatus(h->name, st)) return PushSysError(S, e);
        return PushNewHandle(S, h);
    });
}

// Context for PushStatus; extended adds the process id and the service flags.
struct StatusCtx {
    const VykPlatform::ServiceStatusRecord* st;
    bool extended;
};

void StatusFields(lua_State* L, const VykPlatform::ServiceStatusRecord& st, bool extended)
{
    // Sized for the seven common fields, or nine with the two extended ones. The table stays on
    // top of the stack for the caller.
    lua_createtable(L, 0, extended ? 9 : 7);
    SetIntegerField(L, -1, "checkPoint", lua_Integer(st.checkPoint));
    SetIntegerField(L, -1, "controlsAccepted", lua_Integer(st.controlsAccepted));
    SetIntegerField(L, -1, "currentState", lua_Integer(st.currentState));
    SetIntegerField(L, -1, "serviceSpecificExitCode", lua_Integer(st.serviceSpecificExitCode));
    SetIntegerField(L, -1, "serviceType", lua_Integer(st.serviceType));
    SetIntegerField(L, -1, "waitHint", lua_Integer(st.waitHint));
    SetIntegerField(L, -1, "win32ExitCode", lua_Integer(st.win32ExitCode));
    if (extended) {
        SetIntegerField(L, -1, "processId", lua_Integer(st.processId));
        SetIntegerField(L, -1, "serviceFlags", lua_Integer(st.serviceFlags));
    }
}

void PushStatus(lua_State* L, void* p)
{
    const StatusCtx& c = *static_cast<StatusCtx*>(p);
    StatusFields(L, *c.st, c.extended);
}

// The service object's handle when it holds the access; otherwise pushes the error results.
std::shared_ptr<ScHandle> ServiceWithAccess(lua_State* S, uint32_t access, int& pushed)
{
    // On a null return the results are already on the stack and pushed is what the caller must
    // return: 3, or -1 when the text could not be pushed. On success nothing is pushed.
    auto h = HandleOf(S, 1);
    pushed = 0;
    if (!h) {
        pushed = PushSysError(S, VykPlatform::kErrorInvalidHandle);
        return nullptr;
    }
    // Every requested bit must be present. A handle opened with 4 cannot start its service,
    // because 4 & 16 is 0; one opened with 0xF01FF can.
    if ((h->access & access) != access) {
        pushed = PushSysError(S, VykPlatform::kErrorAccessDenied);
        return nullptr;
    }
    return h;
}

int StartLua(lua_State* L)
{
    luaL_checkudata(L, 1, kServiceMeta);
    // Slot 1 is the service itself, so the arguments number one less than the stack. Above 128 the
    // rest is dropped: with 200 arguments n is 128 and lua_settop keeps 129 slots.
    const int n = lua_gettop(L) - 1 > 128 ? 128 : lua_gettop(L) - 1;
    // Raises for a value that is neither string nor number, and converts numbers in place, so the
    // guarded loop reads strings only.
    for (int i = 0; i < n; ++i) luaL_checkstring(L, i + 2);
    lua_settop(L, n + 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        int pushed = 0;
        // 16 is the right registered below as SERVICE_START.
        const auto h = ServiceWithAccess(S, 16, pushed);
        if (!h) return pushed;
        std::vector<std::string> args;
        for (int i = 2; i <= lua_gettop(S); ++i) {
            size_t len = 0;
            const char* a = lua_tolstring(S, i, &len);
            args.emplace_back(a, len);
        }
        if (const uint32_t e = VykPlatform::StartService(h->name, args)) return PushSysError(S, e);
        lua_pushboolean(S, 1);
        return 1;
    });
}

int ControlLua(lua_State* L)
{
    luaL_checkudata(L, 1, kServiceMeta);
    luaL_checkinteger(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        const uint32_t code = uint32_t(lua_tointeger(S, 2));
        // Picks the right each control needs: stop 32, pause and continue 64, interrogate 128,
        // codes from 128 up 256, and the remaining ones 64. So 130 needs
        // SERVICE_USER_DEFINED_CONTROL and 6 needs SERVICE_PAUSE_CONTINUE.
        const uint32_t access = code == 1 ? 32 : code == 2 || code == 3 ? 64 : code == 4 ? 128 : code >= 128 ? 256 : 64;
        int pushed = 0;
        const auto h = ServiceWithAccess(S, access, pushed);
        if (!h) return pushed;
        VykPlatform::ServiceStatusRecord st;
        if (const uint32_t e = VykPlatform::ControlService(h->name, code, st)) return PushSysError(S, e);
        // The status filled in by the control call is returned in the short form, without process
        // id and flags.
        StatusCtx ctx{&st, false};
        return slb::Protect(S, PushStatus, &ctx) ? 1 : -1;
    });
}

int QueryStatusLua(lua_State* L)
{
    luaL_checkudata(L, 1, kServiceMeta);
    return slb::Guard(L, [](lua_State* S) -> int {
        int pushed = 0;
        // 4 is SERVICE_QUERY_STATUS. This is the only method that returns the extended form.
        const auto h = ServiceWithAccess(S, 4, pushed);
        if (!h) return pushed;
        VykPlatform::ServiceStatusRecord st;
        if (const uint32_t e = VykPlatform::QueryServiceStatus(h->name, st)) return PushSysError(S, e);
        StatusCtx ctx{&st, true};
        return slb::Protect(S, PushStatus, &ctx) ? 1 : -1;
    });
}

struct DependentsCtx {
    const std::vector<VykPlatform::DependentService>* list;
};

// Makes an array, in list order, of records that each hold two names and a nested status table.
void PushDependents(lua_State* L, void* p)
{
    const auto& list = *static_cast<DependentsCtx*>(p)->list;
    lua_createtable(L, int(list.size()), 0);
    int i = 0;
    for (const auto& d : list) {
        lua_createtable(L, 0, 3);
        lua_pushlstring(L, d.serviceName.data(), d.serviceName.size());
        lua_setfield(L, -2, "serviceName");
        lua_pushlstring(L, d.displayName.data(), d.displayName.size());
        lua_setfield(L, -2, "displayName");
        // Leaves the status table above the record, which is why the next line stores it into
        // index -2.
        StatusFields(L, d.status, false);
        lua_setfield(L, -2, "status");
        lua_rawseti(L, -2, ++i);
    }
}

int EnumDependentServicesLua(lua_State* L)
{
    luaL_checkudata(L, 1, kServiceMeta);
    return slb::Guard(L, [](lua_State* S) -> int {
        int pushed = 0;
        const auto h = ServiceWithAccess(S, 8, pushed);
        if (!h) return pushed;
        std::vector<VykPlatform::DependentService> list;
        // The state filter is optional and reads as 0 when missing; scripts have SERVICE_ACTIVE,
        // SERVICE_INACTIVE and SERVICE_STATE_ALL for it.
        const uint32_t filter = uint32_t(lua_tointeger(S, 2));
        if (const uint32_t e = VykPlatform::EnumDependentServices(h->name, filter, list)) return PushSysError(S, e);
        DependentsCtx ctx{&list};
        return slb::Protect(S, PushDependents, &ctx) ? 1 : -1;
    });
}

// ---- events, privileges, files, the process ----

int SetEventLua(lua_State* L)
{
    // The only check that can raise, so it comes before the guard; the number is then left alone
    // in slot 1.
    const lua_Integer id = luaL_checkinteger(L, 1);
    lua_settop(L, 0);
    lua_pushnumber(L, lua_Number(id));
    return slb::Guard(L, [](lua_State* S) -> int {
        const lua_Number n = lua_tonumber(S, 1);
        // The range is tested before the cast, so -1 or 4294967296 is reported as an invalid
        // handle and does not wrap to the number of some other event.
        const auto event = n > 0 && n <= 4294967295.0 ? VykPlatform::Events().Find(uint32_t(n)) : nullptr;
        if (!event) return PushSysError(S, VykPlatform::kErrorInvalidHandle);
        event->Set();
        lua_pushboolean(S, 1);
        return 1;
    });
}

int Privilege(lua_State* L, bool enable)
{
    luaL_checkstring(L, 1);
    // Drops further arguments so that the flag pushed next lands in slot 2, where the lambda,
    // which captures nothing, reads it.
    lua_settop(L, 1);
    lua_pushboolean(L, enable);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t len = 0;
        const char* name = lua_tolstring(S, 1, &len);
        const bool on = lua_toboolean(S, 2) != 0;
        // A failure to open or change the privilege arrives as an exception. It is turned into the
        // usual three error results here, with the exception's own text in place of one looked up
        // by code.
        try {
            VykPlatform::fksec::priv p(std::string(name, len));
            p.set(on);
        } catch (const VykPlatform::fksec::ex& e) {
            return PushSysError(S, e.GetErrWin32(), e.what());
        }
        lua_pushboolean(S, 1);
        return 1;
    });
}

int PrivilegeEnableLua(lua_State* L)
{
    return Privilege(L, true);
}

int PrivilegeDisableLua(lua_State* L)
{
    return Privilege(L, false);
}

int DeleteOnRebootLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    // Pads a missing second argument with nil, which reads as false, and removes extra ones.
    lua_settop(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t len = 0;
        const char* path = lua_tolstring(S, 1, &len);
        // Zero means success; another value is the error code given to the script.
        const uint32_t e = DeleteOnReboot(wxString::FromUTF8(path, len), lua_toboolean(S, 2) != 0);
        if (e) return PushSysError(S, e);
        lua_pushboolean(S, 1);
        return 1;
    });
}

int IsCurrentProcessElevatedLua(lua_State* L)
{
    lua_pushboolean(L, IsCurrentProcessElevated());
    return 1;
}

} // namespace

void SysUtilWindowsLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.sys.windows");
    ns.CFunction("OpenSCManager", &OpenSCManagerLua)
        .CFunction("SetEvent", &SetEventLua)
        .CFunction("PrivilegeDisable", &PrivilegeDisableLua)
        .CFunction("PrivilegeEnable", &PrivilegeEnableLua)
        .CFunction("DeleteOnReboot", &DeleteOnRebootLua);
    // The low six bits of 0xF003F are 63, the sum of the six single rights that follow.
    ns.Constant("SC_MANAGER_ALL_ACCESS", 0xF003F)
        .Constant("SC_MANAGER_CONNECT", 1)
        .Constant("SC_MANAGER_CREATE_SERVICE", 2)
        .Constant("SC_MANAGER_ENUMERATE_SERVICE", 4)
        .Constant("SC_MANAGER_LOCK", 8)
        .Constant("SC_MANAGER_QUERY_LOCK_STATUS", 16)
        .Constant("SC_MANAGER_MODIFY_BOOT_CONFIG", 32);
    // Strings are set directly in the namespace table, which ns.Index() locates while the
    // namespace is open. Of these two names OpenSCManager accepts only the first; the second gives
    // error 1065.
    lua_pushstring(L, "ServicesActive");
    lua_setfield(L, ns.Index(), "SERVICES_ACTIVE_DATABASE");
    lua_pushstring(L, "ServicesFailed");
    lua_setfield(L, ns.Index(), "SERVICES_FAILED_DATABASE");
    // The handlers above test these rights as plain numbers, so a changed value has to be changed
    // there too. The low nine bits of 0xF01FF are 511, which covers each single right from 1 to
    // 256.
    ns.Constant("SERVICE_ALL_ACCESS", 0xF01FF)
        .Constant("SERVICE_CHANGE_CONFIG", 2)
        .Constant("SERVICE_ENUMERATE_DEPENDENTS", 8)
        .Constant("SERVICE_INTERROGATE", 128)
        .Constant("SERVICE_PAUSE_CONTINUE", 64)
        .Constant("SERVICE_QUERY_CONFIG", 1)
        .Constant("SERVICE_QUERY_STATUS", 4)
        .Constant("SERVICE_START", 16)
        .Constant("SERVICE_STOP", 32)
        .Constant("SERVICE_USER_DEFINED_CONTROL", 256)
        .Constant("SERVICE_CONTROL_CONTINUE", 3)
        .Constant("SERVICE_CONTROL_INTERROGATE", 4)
        .Constant("SERVICE_CONTROL_NETBINDADD", 7)
        .Constant("SERVICE_CONTROL_NETBINDDISABLE", 10)
        .Constant("SERVICE_CONTROL_NETBINDENABLE", 9)
        .Constant("SERVICE_CONTROL_NETBINDREMOVE", 8)
        .Constant("SERVICE_CONTROL_PARAMCHANGE", 6)
        .Constant("SERVICE_CONTROL_PAUSE", 2)
        .Constant("SERVICE_CONTROL_STOP", 1)
        .Constant("SERVICE_CONTINUE_PENDING", 5)
        .Constant("SERVICE_PAUSED", 7)
        .Constant("SERVICE_PAUSE_PENDING", 6)
        .Constant("SERVICE_RUNNING", 4)
        .Constant("SERVICE_START_PENDING", 2)
        .Constant("SERVICE_STOPPED", 1)
        .Constant("SERVICE_STOP_PENDING", 3)
        .Constant("SERVICE_ACTIVE", 1)
        .Constant("SERVICE_INACTIVE", 2)
        .Constant("SERVICE_STATE_ALL", 3);
    // The process functions taken from SysProcessLua.h bring their own argument checks and guards,
    // so they are bound without wrappers.
    ns.CFunction("IsCurrentProcessElevated", &IsCurrentProcessElevatedLua)
        .CFunction("GetCurrentProcessId", &GetCurrentProcessIdLua)
        .CFunction("GetPerformanceCounter", &GetPerformanceCounterLua)
        .CFunction("IsProcessRunning", &l_IsProcessRunning)
        .CFunction("GetProcessCount", &l_GetProcessCount);
    lua_pushstring(L, "HKLM\\SOFTWARE\\Kestrova\\Caldrin Agent");
    lua_setfield(L, ns.Index(), "VYK_REGISTRY_KEY");
    lua_pushstring(L, "Self Protect");
    lua_setfield(L, ns.Index(), "SELF_PROTECT_REGISTRY_VALUE");
    // Comes last because the lua_setfield calls above need the table's index while the namespace
    // is still open.
    ns.Close();
}

} // namespace VykCore
