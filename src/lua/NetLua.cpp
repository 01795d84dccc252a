// "SLB.net": raw socket calls for scripts, the agent's listening sockets and address tests,
// the wakeable select, and the adapter, connection, domain-controller, ping, route and
// bypass-list queries. Sockets and events travel as numbers holding the unsigned 64-bit
// handle values; all bits set (-1 in Lua) is none. Failures are returned, never raised.
#include "lua/NetLua.h"

#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>
#include <wx/string.h>

#include "common/ConnectionTable.h"
#include "common/SocketUtil.h"
#include "common/ProxyBypass.h"
#include "msw/OSProxy.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "msw/ConnectionTables.h"
#include "msw/NetworkInfo.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/SocketIo.h"
#include "slb/Slb.h"
#include "xml/Interface.h"

namespace VykCore {

namespace {

namespace slb = VykPlatform::slb;
namespace P = VykPlatform;

constexpr size_t kMaxReceive = 102400;     // receive sizes from here on are refused
constexpr unsigned long kRecvTimedOut = 10060; // a receive time-out, as Winsock reports it

// A socket or event number as its 64-bit value: integral numbers from -1 (none) upwards;
// anything else is none.
uint64_t HandleAt(lua_State* L, int idx)
{
    const lua_Number n = lua_tonumber(L, idx);
    // The negated test catches NaN as well as negative numbers. The upper bound is 2 to the 64th,
    // since converting a double that large to uint64_t is undefined. A fraction such as 3.5
    // becomes none and is not cut to 3.
    if (!(n >= 0) || n >= 18446744073709551616.0 || std::floor(n) != n) return kInvalidSocket;
    return uint64_t(n);
}

// The descriptor of a socket number; -1 for none or values no descriptor can have.
int FdAt(lua_State* L, int idx)
{
    const uint64_t s = HandleAt(L, idx);
    // Without this test a wide value would be cut to a valid-looking descriptor: 4294967299 would
    // become 3. None has all bits set, so it ends as -1 here too.
    return s > uint64_t(INT_MAX) ? -1 : int(s);
}

void PushHandle(lua_State* L, uint64_t handle)
{
    // A double can't hold the all-bits-set value exactly; it would round to 2 to the 64th. None
    // therefore travels as -1, which HandleAt turns back into none. Other handles are exact up to
    // 2 to the 53rd.
    lua_pushnumber(L, handle == kInvalidSocket ? -1.0 : lua_Number(handle));
}

// Passes on whether the push worked; callers turn false into the -1 that Guard expects.
bool PushErrno(lua_State* L, int err) { return slb::PushString(L, P::SystemErrorFromErrno(err).text); }

// Host text and port of an address; nil and the message when it has no numeric form.
bool PushAddress(lua_State* L, const P::SocketAddress& address)
{
    std::string host, service, text;
    int code = 0;
    // A true result means exactly two values were pushed, either host and port or nil and the
    // message, so callers can return a fixed count. After false the stack may hold fewer.
    if (!P::NumericHost(address, host, &service, code, text)) {
        lua_pushnil(L);
        return slb::PushString(L, text);
    }
    if (!slb::PushString(L, host)) return false;
    lua_pushinteger(L, lua_Integer(std::atoi(service.c_str())));
    return true;
}

// "accept": new socket, host, port, nil; on failure nil, nil, nil, message.
int AcceptLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        P::SocketAddress peer;
        int err = 0;
        // FdAt gives -1 for a number that can't be a descriptor, so a bad argument takes the same
        // failure path as a failed accept.
        const int s = P::SocketAcceptFrom(FdAt(S, 1), peer, err);
        if (s < 0) {
            lua_pushnil(S);
            lua_pushnil(S);
            lua_pushnil(S);
            return PushErrno(S, err) ? 4 : -1;
        }
        // The order of pushes is the order of results. A peer without a numeric address still
        // counts as accepted: the script then gets the socket, nil, the message and nil.
        PushHandle(S, uint64_t(s));
        if (!PushAddress(S, peer)) {
            // The script never receives the number when this push fails, so nobody else could
            // close the new socket.
            P::SocketClose(s);
            return -1;
        }
        lua_pushnil(S);
        return 4;
    });
}

// "bind": 0; on failure the error code and its text for "bind() to port %d".
int BindLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    luaL_checknumber(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        const int fd = FdAt(S, 1);
        const lua_Number n = lua_tonumber(S, 2);
        // Ports 0 to 65535 pass, with a fraction cut off. 65536, -5 and NaN all become -1 and end
        // as EINVAL below without a bind being tried.
        const int port = n >= 0 && n < 65536 ? int(n) : -1;
        const bool all = lua_toboolean(S, 3) != 0;
        int err = 0;
        if (port < 0) {
            err = EINVAL;
        } else {
            // The family comes from the socket itself, because the local address must match it.
            // Everything that isn't IPv6 is bound as IPv4.
            const int family = P::SocketFamily(fd) == P::kAfInet6 ? P::kAfInet6 : P::kAfInet;
            if (P::SocketBindLocal(fd, family, all, port, err)) {
                lua_pushinteger(S, 0);
                return 1;
            }
        }
        // A failure that left err at 0 is reported as EINVAL, so the code is never derived from
        // "no error".
        const unsigned long code = P::WinErrorFromErrno(err ? err : EINVAL);
        // The message shows the number the script passed even if it is no port: 70000 appears as
        // 70000. Values too large for an int, and NaN, appear as -1, since converting them would
        // be undefined.
        const int shown = port >= 0 ? port : (n > -1e9 && n < 1e9 ? int(n) : -1);
        const wxString text = DoSysErrString(code, L"bind() to port %d", shown);
        lua_pushnumber(S, lua_Number(code));
        return slb::PushText(S, text) ? 2 : -1;
    });
}

// "closeevent": releases a wakeable event.
int CloseEventLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        const uint64_t event = HandleAt(S, 1);
        // None is accepted and ignored, so a script may close an event variable that was never
        // filled.
        if (event != kInvalidEvent) CloseEvent(event);
        return 0;
    });
}

// "closesocket": nil; on failure the message. Descriptors that are not sockets stay open.
int CloseSocketLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        int err = 0;
        // The result is the error, so nil means success here, the reverse of the functions that
        // return a socket.
        if (P::SocketCloseChecked(FdAt(S, 1), err)) {
            lua_pushnil(S);
            return 1;
        }
        return PushErrno(S, err) ? 1 : -1;
    });
}

// "CreateDualStackSocket": the socket, or -1.
int CreateDualStackSocketLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        const lua_Number type = lua_tonumber(S, 1), protocol = lua_tonumber(S, 2);
        // A double outside the int range must not be converted, so it becomes -1 and is left for
        // the socket call to judge. A missing argument reads as 0.
        const int t = type > INT_MIN && type < INT_MAX ? int(type) : -1;
        const int p = protocol > INT_MIN && protocol < INT_MAX ? int(protocol) : -1;
        PushHandle(S, CreateDualStackSocket(t, p));
        return 1;
    });
}

int IntOrZero(lua_State* L, int idx)
{
    // Tests the real type, so the string "80" gives 0 although lua_tonumber would convert it.
    // Numbers outside the int range, and NaN, give 0 too.
    if (lua_type(L, idx) != LUA_TNUMBER) return 0;
    const lua_Number n = lua_tonumber(L, idx);
    return n > INT_MIN && n < INT_MAX ? int(n) : 0;
}

int ListenCommon(lua_State* L, bool ipv4Only)
{
    // All arguments are read before the stack is cleared. They go back in cleaned form at slots 1
    // to 4, with ipv4Only as the fourth, because the lambda below captures nothing and can only
    // get its input from the stack.
    const bool all = lua_toboolean(L, 1) != 0;
    const int port = IntOrZero(L, 2), backlog = IntOrZero(L, 3);
    lua_settop(L, 0);
    lua_pushboolean(L, all);
    lua_pushinteger(L, port);
    lua_pushinteger(L, backlog);
    lua_pushboolean(L, ipv4Only);
    return slb::Guard(L, [](lua_State* S) -> int {
        unsigned long error = 0;
        wxString text;
        const bool v4 = lua_toboolean(S, 4) != 0;
        // These casts lose nothing: both slots were pushed from ints just above.
        const int port = int(lua_tointeger(S, 2)), backlog = int(lua_tointeger(S, 3));
        const uint64_t s = v4 ? CreateListenIpv4Socket(lua_toboolean(S, 1) != 0, port, backlog, error, text)
                              : CreateListenSocket(lua_toboolean(S, 1) != 0, port, backlog, error, text);
        // Success gives one result and failure three, so a script tests the first for nil before
        // it looks at code and text.
        if (s != kInvalidSocket) {
            PushHandle(S, s);
            return 1;
        }
        lua_pushnil(S);
        lua_pushnumber(S, lua_Number(error));
        return slb::PushText(S, text) ? 3 : -1;
    });
}

// "CreateListenSocket", "CreateListenIpv4Socket": socket; on failure nil, code, text.
int CreateListenSocketLua(lua_State* L) { return ListenCommon(L, false); }
// Shares its whole path with the function above; only the flag in slot 4 differs.
int CreateListenIpv4SocketLua(lua_State* L) { return ListenCommon(L, true); }

bool HasHardwareAddress(const CInterface& i)
{
    // An empty address and one made only of zero bytes both count as no hardware address. One
    // non-zero byte is enough: 00 00 00 00 00 01 passes.
    const std::string& mac = i.GetMACBinary();
    for (char c : mac)
        if (c != 0) return true;
    return false;
}

// "GetPlatformInterfaces": the interfaces that have a hardware address, as a table; on
// failure nil, code, text.
int GetPlatformInterfacesLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        CInterfaces list;
        int error = 0;
        wxString text;
        // The first argument is handed on as a boolean, so leaving it out means false.
        if (!GetPlatformInterfaces(list, lua_toboolean(S, 1) != 0, error, text)) {
            lua_pushnil(S);
            lua_pushinteger(S, error);
            return slb::PushText(S, text) ? 3 : -1;
        }
        // Unwanted entries are gathered first and removed afterwards. Removing one inside the loop
        // would take away the node whose GetNext is still needed.
        std::vector<XMLObject*> drop;
        for (wxXMLObjectPtrListNode* n = list.Children().GetFirst(); n; n = n->GetNext()) {
            const CInterface* i = dynamic_cast<const CInterface*>(n->GetData());
            // A child that is no CInterface is dropped as well, so the resulting table holds
            // interfaces only.
            if (!i || !HasHardwareAddress(*i)) drop.push_back(n->GetData());
        }
        for (XMLObject* o : drop) list.Children().DeleteObject(o);
        return list.toLua(S) ? 1 : -1;
    });
}

// "IpVersionsSupported": IPv4, IPv6 (booleans); nothing when no socket can be made.
int IpVersionsSupportedLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        bool v4 = false, v6 = false;
        // With no results at all the script reads nil for both versions, which it can tell from
        // false, meaning "not supported".
        if (!IpVersionsSupported(v4, v6)) return 0;
        lua_pushboolean(S, v4);
        lua_pushboolean(S, v6);
        return 2;
    });
}

int NameCommon(lua_State* L, bool peer)
{
    luaL_checknumber(L, 1);
    // Extra arguments are cut off so that the flag always lands in slot 2, where the lambda looks
    // for it.
    lua_settop(L, 1);
    lua_pushboolean(L, peer);
    return slb::Guard(L, [](lua_State* S) -> int {
        P::SocketAddress address;
        int err = 0;
        const int fd = FdAt(S, 1);
        // Both calls fill the same address and err, so everything after this line is common to the
        // local and the peer name.
        const bool ok = lua_toboolean(S, 2) ? P::SocketPeerAddress(fd, address, err)
                                            : P::SocketLocalAddress(fd, address, err);
        if (!ok) {
            lua_pushnil(S);
            return PushErrno(S, err) ? 2 : -1;
        }
        return PushAddress(S, address) ? 2 : -1;
    });
}

// "getsockname", "getpeername": host, port; on failure nil, message.
int GetSockNameLua(lua_State* L) { return NameCommon(L, false); }
int GetPeerNameLua(lua_State* L) { return NameCommon(L, true); }

// Carries borrowed pointers into StoreEventsStep. The keys and events belong to MakeWakeableLua
// and must outlive its lua_pcall. events may be null only while eventCount is 0.
struct WakeableCtx {
    const std::vector<lua_Number>* keys;
    const uint64_t* events;
    size_t eventCount;
};

// Runs under lua_pcall with the script's table at 1 and the context at 2; returns the array.
int StoreEventsStep(lua_State* L)
{
    // A reference to plain pointers: this step owns no C++ object with a destructor, so a Lua
    // error may leave it at any point.
    const WakeableCtx& c = *static_cast<const WakeableCtx*>(lua_touserdata(L, 2));
    lua_createtable(L, int(c.eventCount), 0);
    const int result = lua_gettop(L);
    for (size_t i = 0; i < c.eventCount; ++i) {
        PushHandle(L, c.events[i]);
        // Lua arrays start at 1, so event 0 goes to slot 1.
        lua_rawseti(L, result, int(i + 1));
        // Events and keys are paired by position. If there are more events than keys, the extra
        // ones appear only in the returned array.
        if (i >= c.keys->size()) continue;
        lua_pushnumber(L, (*c.keys)[i]);
        // Unlike a raw read this honours metamethods, so script code can run and raise here. That
        // is one reason for the protected call around this step.
        lua_gettable(L, 1);
        // A key whose value isn't a table, such as true, still has its event in the returned array
        // but gets no "events" field.
        if (lua_istable(L, -1)) {
            // Each key gets a new one-element array of its own, so t[s].events[1] equals the entry
            // of the same position in the result. An older "events" value is replaced.
            lua_createtable(L, 1, 0);
            PushHandle(L, c.events[i]);
            lua_rawseti(L, -2, 1);
            lua_setfield(L, -2, "events");
        }
        lua_pop(L, 1);
    }
    return 1;
}

// "MakeWakeable": one event per socket key of the table, stored as { event } in the key's
// table under "events"; the array of the events in the order of the keys.
int MakeWakeableLua(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        std::vector<lua_Number> keys;
        std::vector<uint64_t> sockets;
        lua_pushnil(S);
        while (lua_next(S, 1) != 0) {
            // Only the value is popped. lua_next needs the key on top to find the next pair, and
            // the code below reads it from there.
            lua_pop(S, 1);
            // The exact type is tested, so a string key such as "12" is refused although it could
            // be converted.
            if (lua_type(S, -1) != LUA_TNUMBER) {
                // The walk ends early, so the key that lua_next would have consumed must be popped
                // by hand.
                lua_pop(S, 1);
                return slb::FailArg(1, "the keys must be sockets (numbers)");
            }
            keys.push_back(lua_tonumber(S, -1));
            sockets.push_back(HandleAt(S, -1));
        }
        uint64_t* events = nullptr;
        size_t eventCount = 0;
        bool flag = false;
        // An empty table skips the call. It and a failed call both go on with no events, so the
        // script gets an empty array and no error.
        if (!sockets.empty() && !MakeWakeable(sockets.data(), sockets.size(), events, eventCount, flag)) {
            events = nullptr;
            eventCount = 0;
        }
        WakeableCtx ctx{&keys, events, eventCount};
        // Room for the three values pushed next: the function, the script's table and the context.
        if (!lua_checkstack(S, 3)) {
            free(events);
            return slb::Fail("stack overflow");
        }
        lua_pushcfunction(S, &StoreEventsStep);
        lua_pushvalue(S, 1);
        lua_pushlightuserdata(S, &ctx);
        // Creating tables and storing into the script's table can raise. Called directly, such an
        // error could jump past the free below and the destructors of the vectors.
        const int rc = lua_pcall(S, 2, 1, 0);
        if (rc != LUA_OK)   // the script never sees them: released here
            for (size_t i = 0; i < eventCount; ++i)
                if (events[i] != kInvalidEvent) CloseEvent(events[i]);
        // Frees only the array that held the numbers. After success the events themselves stay
        // open and now belong to the script, which releases each with "closeevent".
        free(events);
        if (rc == LUA_OK) return 1;
        // The text is copied before the pop, because Lua may collect a string that is no longer on
        // the stack. Error values that aren't strings get a fixed text.
        const std::string message = lua_type(S, -1) == LUA_TSTRING ? lua_tostring(S, -1) : "error in MakeWakeable";
        lua_pop(S, 1);
        return slb::Fail(message.c_str());
    });
}

// "PeerConnection": the local process at the other end, or nil.
struct PeerCtx {
    // Borrowed from the caller. The strings are converted to UTF-8 before PushPeer runs, so that
    // function creates no C++ objects that a Lua error could leave behind.
    const CConnectionInfo* info;
    std::string process, path, group, user;
};

void SetIdField(lua_State* L, const wxString& id, const char* idName, const std::string& name,
                const char* nameName)
{
    // Expects the result table on top of the stack. Without an id the name is left out too, so a
    // name never appears for an unknown owner.
    if (id.empty()) return;
    long long value = 0;
    // An id that isn't a decimal number sets no id field, but its name is still stored. "1000"
    // gives the number 1000, while "S-1-5-18" gives only the name.
    if (id.ToLongLong(&value)) {
        lua_pushnumber(L, lua_Number(value));
        lua_setfield(L, -2, idName);
    }
    if (!name.empty()) {
        lua_pushlstring(L, name.data(), name.size());
        lua_setfield(L, -2, nameName);
    }
}

void PushPeer(lua_State* L, void* p)
{
    const PeerCtx& c = *static_cast<PeerCtx*>(p);
    // Room for the eight possible fields. Only "created" is always set; the others are left out
    // when unknown, so a script reads nil and never an empty string.
    lua_createtable(L, 0, 8);
    lua_pushnumber(L, lua_Number(c.info->created));
    lua_setfield(L, -2, "created");
    // Process id 0 stands for unknown here and is left out.
    if (c.info->processId != 0) {
        lua_pushnumber(L, lua_Number(c.info->processId));
        lua_setfield(L, -2, "processId");
    }
    if (!c.process.empty()) {
        lua_pushlstring(L, c.process.data(), c.process.size());
        lua_setfield(L, -2, "process");
    }
    if (!c.path.empty()) {
        lua_pushlstring(L, c.path.data(), c.path.size());
        lua_setfield(L, -2, "path");
    }
    SetIdField(L, c.info->groupId, "groupId", c.group, "group");
    SetIdField(L, c.info->userId, "userId", c.user, "user");
}

int PeerConnectionLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        CConnectionInfo info;
        if (!PeerConnection(FdAt(S, 1), info)) {
            lua_pushnil(S);
            return 1;
        }
        // The conversions happen here, outside the protected call, and ctx lives until Protect has
        // returned.
        PeerCtx ctx{&info, info.process.utf8_string(), info.path.utf8_string(), info.group.utf8_string(),
                    info.user.utf8_string()};
        return slb::Protect(S, PushPeer, &ctx) ? 1 : -1;
    });
}

void ReadHandles(lua_State* L, int idx, std::vector<uint64_t>& out)
{
    // Anything but a table, such as a nil list in "select", leaves the vector empty.
    if (!lua_istable(L, idx)) return;
    // Raw length and raw reads skip metamethods, so no script code runs while the caller's vectors
    // are alive. Only slots 1 to n are read, in order.
    const size_t n = lua_rawlen(L, idx);
    out.reserve(n);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, int(i));
        out.push_back(HandleAt(L, -1));
        lua_pop(L, 1);
    }
}

// Borrowed views of the three result lists for PushSelect. The read and write arrays are the
// caller's vectors; the error array is released by the caller after the push.
struct SelectCtx {
    const uint64_t* read;
    size_t readCount;
    const uint64_t* write;
    size_t writeCount;
    const uint64_t* errors;
    size_t errorCount;
};

void PushArray(lua_State* L, const uint64_t* values, size_t count)
{
    // A count of 0 gives an empty table and never nil, and then values isn't read, so it may be
    // null.
    lua_createtable(L, int(count), 0);
    for (size_t i = 0; i < count; ++i) {
        PushHandle(L, values[i]);
        lua_rawseti(L, -2, int(i + 1));
    }
}

void PushSelect(lua_State* L, void* p)
{
    const SelectCtx& c = *static_cast<SelectCtx*>(p);
    // Pushes three tables in result order, whatever their counts, so a script can loop over all of
    // them without a nil test.
    PushArray(L, c.read, c.readCount);
    PushArray(L, c.write, c.writeCount);
    PushArray(L, c.errors, c.errorCount);
}

// "select": read results, write results, error sockets, then the error text or nil.
int SelectLua(lua_State* L)
{
    // Each list may be nil or missing, but another type raises here, before any vector exists.
    for (int i = 1; i <= 3; ++i)
        if (!lua_isnoneornil(L, i)) luaL_checktype(L, i, LUA_TTABLE);
    // Makes slot 4 exist even when no time-out was passed, and drops extra arguments, so the
    // results start right above it.
    lua_settop(L, 4);
    return slb::Guard(L, [](lua_State* S) -> int {
        std::vector<uint64_t> events, read, write;
        ReadHandles(S, 1, events);
        ReadHandles(S, 2, read);
        ReadHandles(S, 3, write);
        uint32_t timeout = 0xFFFFFFFFu;
        if (lua_type(S, 4) == LUA_TNUMBER) {
            const lua_Number t = lua_tonumber(S, 4);
            // A missing, negative or NaN time-out keeps 0xFFFFFFFF. A real number never reaches
            // that value: 5000000000 is held at 4294967294, one below it, and 1500.7 becomes 1500.
            if (t >= 0) timeout = t < 4294967295.0 ? uint32_t(t) : 0xFFFFFFFEu;
        }
        // The counts go in as the list sizes and are used afterwards as the number of results,
        // with the vectors serving as both input and output.
        size_t readCount = read.size(), writeCount = write.size(), errorCount = 0;
        uint64_t* errorSockets = nullptr;
        wxString text;
        profiler_event(7);
        const int rc = WakeableSelect(events.data(), events.size(), read.empty() ? nullptr : read.data(), readCount,
                                      write.empty() ? nullptr : write.data(), writeCount, timeout, errorSockets,
                                      errorCount, text);
        profiler_event(10);
        // Without a positive result the vectors may still hold the sockets passed in. Zero counts
        // keep those from being reported as ready.
        if (rc <= 0) readCount = writeCount = 0;
        SelectCtx ctx{read.data(), read.empty() ? 0 : readCount, write.data(), write.empty() ? 0 : writeCount,
                      errorSockets, errorSockets ? errorCount : 0};
        const bool ok = slb::Protect(S, PushSelect, &ctx);
        // Comes after the push, which still reads the array, and before the test of ok, so that
        // the array is released on both paths.
        free(errorSockets);
        if (!ok) return -1;
        // A text is reported only when nothing was ready. A wait that ends without one gives nil
        // as the fourth result, so an expired time-out doesn't look like an error.
        if (rc <= 0 && !text.empty()) return slb::PushText(S, text) ? 4 : -1;
        lua_pushnil(S);
        return 4;
    });
}

// "recv": data, nil, sender address; or nil, message, code; or nil, nil.
int RecvLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    luaL_checknumber(L, 2);
    luaL_checknumber(L, 3);
    return slb::Guard(L, [](lua_State* S) -> int {
        const int fd = FdAt(S, 1);
        const lua_Number size = lua_tonumber(S, 2), timeout = lua_tonumber(S, 3);
        int err = 0;
        if (!P::IsSocket(fd)) {
            // Nothing is set on or read from a descriptor that is no socket.
            err = ENOTSOCK;
            lua_pushnil(S);
            if (!PushErrno(S, err)) return -1;
            lua_pushnumber(S, lua_Number(P::WinErrorFromErrno(err)));
            return 3;
        }
        // A negative, NaN or too large time-out becomes 0; a fraction is cut off.
        const int ms = timeout >= 0 && timeout < INT_MAX ? int(timeout) : 0;
        // A failure here is only logged. The receive still goes ahead, with whatever time-out the
        // socket already had.
        if (!P::SocketSetReceiveTimeout(fd, ms, err))
            VYK_LOG(1, wxS("setsockopt(SO_RCVTIMEO): %s"), wxString::FromUTF8(P::SystemErrorFromErrno(err).text.c_str()));
        // The negated test also refuses NaN. The largest size served is 102399; 102400 returns nil
        // and nil with nothing read, though the time-out has been set by then.
        if (!(size >= 0) || size >= lua_Number(kMaxReceive)) {
            lua_pushnil(S);
            lua_pushnil(S);
            return 2;
        }
        std::string buffer;
        // A size of 0 still gets one byte of storage, so the pointer passed below refers to a real
        // element. The receive itself is told 0.
        buffer.resize(size_t(size) ? size_t(size) : 1);
        P::SocketAddress from;
        const long n = P::SocketReceiveFrom(fd, &buffer[0], size_t(size), from, err);
        // Zero bytes count as success and give an empty string, not nil. On a stream socket that
        // is how the end of the data shows when the size asked for was above 0.
        if (n >= 0) {
            if (!slb::PushBytes(S, buffer.data(), size_t(n))) return -1;
            lua_pushnil(S);
            // The sender is given as the raw bytes of its address structure, not as text. "sendto"
            // takes this same form as its third argument, so a script can answer without decoding
            // it.
            return slb::PushBytes(S, reinterpret_cast<const char*>(from.addr), from.length) ? 3 : -1;
        }
        // The receive time-out ends as Winsock's WSAETIMEDOUT.
        const bool timedOut = err == EAGAIN || err == EWOULDBLOCK;
        // Code and text are switched together: EAGAIN gives 10060 with the text of ETIMEDOUT. A
        // non-blocking socket with no data waiting reports the same error and so looks like a
        // time-out too.
        const unsigned long code = timedOut ? kRecvTimedOut : P::WinErrorFromErrno(err);
        lua_pushnil(S);
        if (!PushErrno(S, timedOut ? ETIMEDOUT : err)) return -1;
        lua_pushnumber(S, lua_Number(code));
        return 3;
    });
}

// "ResolveAddr": every numeric address as its own result; nil on failure.
int ResolveAddrLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t length = 0;
        const char* host = lua_tolstring(S, 1, &length);
        std::list<wxString> addresses;
        // Zero is success. The second argument is passed on as a flag, and leaving it out means
        // false.
        if (NetResolveAddr(wxString::FromUTF8(host, length), lua_toboolean(S, 2), addresses) != 0) {
            lua_pushnil(S);
            return 1;
        }
        // A C function starts with only 20 free stack slots, and each address takes one, so a long
        // list needs more room first. The extra slot is for work during a push.
        if (!lua_checkstack(S, int(addresses.size()) + 1)) return slb::Fail("too many addresses");
        int n = 0;
        for (const wxString& a : addresses) {
            if (!slb::PushText(S, a)) return -1;
            ++n;
        }
        // The number of results varies with the list. An empty list gives no results at all, while
        // a failure gives one nil.
        return n;
    });
}

// "sendto": bytes sent; on failure nil, message. The address is checked for family and length.
int SendToLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    luaL_checkstring(L, 2);
    luaL_checkstring(L, 3);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t size = 0, length = 0;
        // Data and address are taken with their lengths, so zero bytes inside them are kept. The
        // address is the binary form that "recv" returns.
        const char* data = lua_tolstring(S, 2, &size);
        const char* address = lua_tolstring(S, 3, &length);
        int err = 0;
        const long n = P::SocketSendToRaw(FdAt(S, 1), data, size, address, length, err);
        if (n >= 0) {
            // The count may be smaller than the data on a stream socket; sending the rest is up to
            // the script.
            lua_pushnumber(S, lua_Number(n));
            return 1;
        }
        lua_pushnil(S);
        return PushErrno(S, err) ? 2 : -1;
    });
}

// The texts are converted to UTF-8 ahead of the push, while the plain values are read through
// info. That pointer leads into the adapter list, which must stay unchanged until the push is
// over.
struct AdapterRow {
    std::string friendlyName, adapterName, mac;
    const NetAdapterInfo* info;
};

// Borrowed by PushAdapters for the length of one Protect call; both vectors belong to
// GetAdaptersLua.
struct AdaptersCtx {
    const std::vector<AdapterRow>* rows;
    const std::vector<std::string>* virtualNames;
};

void PushAdapters(lua_State* L, void* p)
{
    // Leaves two tables on the stack, the array below the name table. It only reads prepared data,
    // so a Lua error part way leaves no C++ object undestroyed.
    const AdaptersCtx& c = *static_cast<AdaptersCtx*>(p);
    lua_createtable(L, int(c.rows->size()), 0);
    int i = 0;
    for (const AdapterRow& r : *c.rows) {
        lua_createtable(L, 0, 8);
        lua_pushlstring(L, r.friendlyName.data(), r.friendlyName.size());
        lua_setfield(L, -2, "friendly_name");
        lua_pushlstring(L, r.adapterName.data(), r.adapterName.size());
        lua_setfield(L, -2, "adapter_name");
        lua_pushlstring(L, r.mac.data(), r.mac.size());
        lua_setfield(L, -2, "mac");
        lua_pushboolean(L, r.info->up);
        lua_setfield(L, -2, "isup");
        lua_pushboolean(L, r.info->isVirtual);
        lua_setfield(L, -2, "is_virtual");
        lua_pushinteger(L, r.info->ifType);
        lua_setfield(L, -2, "if_type");
        lua_pushinteger(L, r.info->ipv4IfIndex);
        lua_setfield(L, -2, "if_index");
        lua_pushinteger(L, r.info->ipv6IfIndex);
        lua_setfield(L, -2, "if_index_ipv6");
        // The counter is raised before use, so the first row goes to slot 1.
        lua_rawseti(L, -2, ++i);
    }
    lua_createtable(L, 0, int(c.virtualNames->size()));
    for (const std::string& name : *c.virtualNames) {
        lua_pushlstring(L, name.data(), name.size());
        // The names are keys with the value true, so a script tests one by lookup without a
        // search. A name that occurs twice ends as one entry.
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
}

// "GetAdapters": the adapter array and the table of virtual adapters' bind names.
int GetAdaptersLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        std::list<NetAdapterInfo> adapters;
        std::list<wxString> virtualBindNames;
        NetGetAdapters(adapters, virtualBindNames);
        std::vector<AdapterRow> rows;
        // The address of each element is kept in its row. This holds because a is a reference and
        // std::list doesn't move its elements.
        for (const NetAdapterInfo& a : adapters)
            rows.push_back(
                AdapterRow{a.friendlyName.utf8_string(), a.adapterName.utf8_string(), a.mac.utf8_string(), &a});
        std::vector<std::string> names;
        for (const wxString& n : virtualBindNames) names.push_back(n.utf8_string());
        AdaptersCtx ctx{&rows, &names};
        return slb::Protect(S, PushAdapters, &ctx) ? 2 : -1;
    });
}

// "BestRouteAddr": true, interface index, IPv6; or false.
int BestRouteAddrLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t length = 0;
        const char* address = lua_tolstring(S, 1, &length);
        unsigned long index = 0;
        bool v6 = false;
        // Zero is success. A failure returns false alone, so the index is never shown as 0 for a
        // route that wasn't found.
        if (NetBestRouteAddr(wxString::FromUTF8(address, length), index, v6) != 0) {
            lua_pushboolean(S, 0);
            return 1;
        }
        lua_pushboolean(S, 1);
        lua_pushnumber(S, lua_Number(index));
        lua_pushboolean(S, v6);
        return 3;
    });
}

// "ResolveOSProxyByUrl": the proxy for the URL from the saved settings. The proxy, nil, the
// access type, "http" and the source; on failure nil, the error text, the access type, nil and
// the source.
int ResolveOSProxyByUrlLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        const wxString url = wxString::FromUTF8(lua_tostring(S, 1));
        // The source starts at -1, and that is what the script sees if the call sets none.
        int accessType = 0, source = -1;
        wxString proxy, error;
        const unsigned code = ResolveOSProxyByUrl(url, accessType, proxy, error, source);
        // Both branches push two values, proxy and nil or nil and the error text, so the access
        // type is always the third of five results.
        if (code == 0) {
            if (!slb::PushText(S, proxy)) return -1;
            lua_pushnil(S);
        } else {
            lua_pushnil(S);
            if (!slb::PushText(S, error)) return -1;
        }
        lua_pushinteger(S, accessType);
        // The code is tested again because the access type has to be pushed between the two pairs.
        // "http" is a fixed text that goes with every success, even one with an empty proxy.
        if (code == 0) {
            if (!slb::PushCString(S, "http")) return -1;
        } else {
            lua_pushnil(S);
        }
        lua_pushinteger(S, source);
        return 5;
    });
}

// "QueryOSProxyMetrics": which of the saved settings are there: auto-detection on, a PAC script
// URL, a static proxy, an exception list.
int QueryOSProxyMetricsLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        const OSProxySettings settings = QueryOSProxy();
        // Only presence is reported, as four booleans in a fixed order. The URLs and lists
        // themselves aren't handed to the script.
        lua_pushboolean(S, settings.useAutoDetect);
        lua_pushboolean(S, !settings.pacScriptUrl.empty());
        lua_pushboolean(S, !settings.staticProxy.empty());
        lua_pushboolean(S, !settings.exceptions.empty());
        return 4;
    });
}

// "GetProxyByUrl": the proxy that one PAC script gives for the URL, and 0; nil and the code.
int GetProxyByUrlLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        wxString proxy;
        const unsigned code = GetProxyByUrl(wxString::FromUTF8(lua_tostring(S, 1)),
                                            wxString::FromUTF8(lua_tostring(S, 2)), proxy);
        // The code is the second result on both paths, 0 or the error, so a script can test it
        // without looking at the first. An empty proxy with 0 is still a success.
        if (code != 0) {
            lua_pushnil(S);
            lua_pushnumber(S, lua_Number(code));
            return 2;
        }
        if (!slb::PushText(S, proxy)) return -1;
        lua_pushinteger(S, 0);
        return 2;
    });
}

// "MatchProxyExclusionList": whether the URL is one the exception list names.
int MatchProxyExclusionListLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        // Both strings are passed as C strings, so each ends at its first zero byte.
        lua_pushboolean(S, net::MatchProxyBypassList(lua_tostring(S, 1), lua_tostring(S, 2)));
        return 1;
    });
}

bool PeerIsLoopbackLua(double socket)
{
    // Gets its number already converted and has no Lua stack for HandleAt, so the range test is
    // repeated. Negative numbers and NaN become none; a fraction is cut off here.
    const uint64_t s = socket >= 0 && socket < 18446744073709551616.0 ? uint64_t(socket) : kInvalidSocket;
    return PeerIsLoopback(s);
}

// This and the next two take and return plain values, so they can be registered with Function,
// which does the stack work that the CFunction forms do themselves.
wxString GetDcNameLua() { return GetDcName(); }
wxString GetMultiDcNameLua() { return GetMultiDcName(); }
int PingAddrLua(const wxString& address) { return NetPingAddr(address); }

} // namespace

void NetLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.net");
    // The same -1 that PushHandle gives for none, so scripts can compare a returned socket with
    // this constant.
    ns.Constant("INVALID_SOCKET", -1);
    ns.Constant("IPPROTO_TCP", 6);
    ns.Constant("IPPROTO_UDP", 17);
    ns.Constant("SOCKET_ERROR", -1);
    // The socket types and protocol numbers are meant for "CreateDualStackSocket", which passes
    // them on as they are.
    ns.Constant("SOCK_STREAM", 1);
    ns.Constant("SOCK_DGRAM", 2);
    ns.CFunction("accept", &AcceptLua);
    ns.CFunction("bind", &BindLua);
    ns.CFunction("closeevent", &CloseEventLua);
    ns.CFunction("closesocket", &CloseSocketLua);
    ns.CFunction("CreateDualStackSocket", &CreateDualStackSocketLua);
    ns.CFunction("CreateListenSocket", &CreateListenSocketLua);
    ns.CFunction("CreateListenIpv4Socket", &CreateListenIpv4SocketLua);
    ns.CFunction("GetPlatformInterfaces", &GetPlatformInterfacesLua);
    ns.CFunction("IpVersionsSupported", &IpVersionsSupportedLua);
    ns.CFunction("getsockname", &GetSockNameLua);
    ns.CFunction("getpeername", &GetPeerNameLua);
    ns.CFunction("MakeWakeable", &MakeWakeableLua);
    // Function entries are ordinary C++ functions with typed arguments; CFunction entries read the
    // Lua stack and return their own result count. A new entry must use the call that fits its
    // signature.
    ns.Function("PeerIsLoopback", &PeerIsLoopbackLua);
    ns.CFunction("PeerConnection", &PeerConnectionLua);
    ns.CFunction("select", &SelectLua);
    ns.CFunction("recv", &RecvLua);
    ns.CFunction("ResolveAddr", &ResolveAddrLua);
    ns.CFunction("sendto", &SendToLua);
    ns.CFunction("GetAdapters", &GetAdaptersLua);
    ns.Function("GetDcName", &GetDcNameLua);
    ns.Function("GetMultiDcName", &GetMultiDcNameLua);
    ns.CFunction("BestRouteAddr", &BestRouteAddrLua);
    ns.Function("PingAddr", &PingAddrLua);
    ns.CFunction("ResolveOSProxyByUrl", &ResolveOSProxyByUrlLua);
    ns.CFunction("QueryOSProxyMetrics", &QueryOSProxyMetricsLua);
    ns.CFunction("GetProxyByUrl", &GetProxyByUrlLua);
    ns.CFunction("MatchProxyExclusionList", &MatchProxyExclusionListLua);
    // Ends the registration, so new entries belong above this line.
    ns.Close();
}

} // namespace VykCore
