// "SLB.Dom" members of the settings database, the agent events and the event store.
//
// Argument errors that Lua formats (string.format of event data) are handled in the outer
// frame, which holds no C++ object; every other check and all C++ work run in the kit's guard.
#include "lua/DomEventsLua.h"
#include "platform/Clock.h"
#include "common/domain/DomainPrivate.h"
#include "common/Utf8Text.h"
#include "lua/DomLua.h"
#include "logging/Log.h"
#include "xml/AgentEvent.h"
#include <wx/time.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// A setting name or text value: a string without NUL bytes in UTF-8 (inside the guard).
bool TextArg(lua_State* L, int idx, wxString& out)
{
    // The comma expression records the error and yields false. Callers then return -1, which makes
    // the guard raise the pending error after their C++ objects are destroyed.
    if (lua_type(L, idx) != LUA_TSTRING) return slb::FailArg(idx, "string expected"), false;
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    if (std::memchr(s, 0, len)) return slb::FailArg(idx, "text without NUL bytes expected"), false;
    // Checked first because wxString::FromUTF8 turns malformed input into an empty string, which
    // would pass for a real empty value.
    if (!IsValidUtf8(s, len)) return slb::FailArg(idx, "UTF-8 text expected"), false;
    out = wxString::FromUTF8(s, len);
    return true;
}

// Integral number argument.
bool IsInteger(lua_State* L, int idx)
{
    if (lua_type(L, idx) != LUA_TNUMBER) return false;
    const lua_Number n = lua_tonumber(L, idx);
    // The range joins signed and unsigned 32-bit values, so an id may be written either way: -1
    // and 4294967295 both pass, while 3.5, NaN and 4294967296 do not.
    return std::isfinite(n) && std::floor(n) == n && n >= -2147483648.0 && n <= 4294967295.0;
}

// Lua number to an unsigned 32-bit value (0 when absent or not a number).
uint32_t ToU32(lua_State* L, int idx)
{
    // Out-of-range values are clamped, since converting them directly is undefined in C++: -5
    // gives 0, 2.9 gives 2 and 5000000000 gives 4294967295.
    if (lua_type(L, idx) != LUA_TNUMBER) return 0;
    const lua_Number n = lua_tonumber(L, idx);
    if (!std::isfinite(n) || n <= 0) return 0;
    return n >= 4294967295.0 ? UINT32_MAX : uint32_t(n);
}

// Converts a Lua number to a row id, dropping a fraction. Finite values beyond the 64-bit range
// are clamped; NaN and the infinities give 0.
int64_t ToRowid(lua_State* L, int idx)
{
    const lua_Number n = lua_tonumber(L, idx);
    if (!std::isfinite(n)) return 0;
    // As a double this constant rounds up to 2^63, one more than INT64_MAX, so the comparison must
    // include equality.
    if (n >= 9223372036854775807.0) return INT64_MAX;
    if (n <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(n);
}

// Outer frame: the event data at idx, formatted with string.format when further values
// follow it; leaves the text at idx (replacing the arguments after it).
void FormatData(lua_State* L, int idx)
{
    const int top = lua_gettop(L);
    // A text without further values is not formatted, so a "%" in it needs no escaping.
    if (top <= idx) return;
    // Both lookups and the call may raise, which is why this runs outside the guard. The global is
    // read at each call, so a script that replaces string.format changes the result.
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "format");
    lua_remove(L, -2);
    // With idx 3 and the arguments "%s=%d", "a", 5 at 3 to 5, the function moves to 3 and they
    // shift to 4 to 6. The call takes 5 - 3 + 1 = 3 arguments and leaves "a=5" at 3.
    lua_insert(L, idx);
    lua_call(L, top - idx + 1, 1);
}

// Must run before FormatData, which would otherwise hand a wrong type to string.format. The
// argument may be left out, but an explicit nil is refused.
void CheckEventData(lua_State* L, int idx)
{
    if (lua_gettop(L) >= idx && lua_type(L, idx) != LUA_TSTRING)
        luaL_argerror(L, idx, "string event data expected");
}

// Bytes that are not UTF-8 still give a text: FromUTF8 returns an empty string for them, so an
// empty result with a nonzero length selects Latin-1. The single byte 0xE9 becomes "é" that way.
wxString DataText(lua_State* L, int idx)
{
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    if (!s) return wxString();
    wxString text = wxString::FromUTF8(s, len);
    if (text.empty() && len) text = wxString(s, wxConvISO8859_1, len);  // not UTF-8: bytes as Latin-1
    return text;
}

// Creates the result table for EventStats. It runs through slb::Protect because creating tables
// and strings can raise, and the caller holds a C++ object with a string in it.
void PushStats(lua_State* L, void* ctx)
{
    const CDom::EventStoreStats& s = *static_cast<const CDom::EventStoreStats*>(ctx);
    lua_createtable(L, 0, 11);
    lua_pushnumber(L, lua_Number(s.lastId));
    lua_setfield(L, -2, "lastid");
    lua_pushnumber(L, lua_Number(s.write));
    lua_setfield(L, -2, "write");
    lua_pushnumber(L, lua_Number(s.read));
    lua_setfield(L, -2, "read");
    lua_pushnumber(L, lua_Number(s.remove));
    lua_setfield(L, -2, "remove");
    lua_pushnumber(L, lua_Number(s.trim));
    lua_setfield(L, -2, "trim");
    lua_pushnumber(L, lua_Number(s.batchBegin));
    lua_setfield(L, -2, "batchini");
    lua_pushnumber(L, lua_Number(s.batchCommit));
    lua_setfield(L, -2, "batchfin");
    lua_pushnumber(L, lua_Number(s.limit));
    lua_setfield(L, -2, "limit");
    // Scripts see the mask as "check", and the two batch counters as "batchini" and "batchfin";
    // these keys are part of the script interface.
    lua_pushnumber(L, lua_Number(s.mask));
    lua_setfield(L, -2, "check");
    lua_pushnumber(L, lua_Number(s.lost));
    lua_setfield(L, -2, "lost");
    lua_pushlstring(L, s.guid.data(), s.guid.size());
    lua_setfield(L, -2, "guid");
}

// ---- the reader of GetEvents ----

struct ReaderRow {
    // Lives on ReadOne's stack for one call of the reader. The text is borrowed, and pushing it
    // makes Lua's own copy.
    int64_t rowid;
    const char* text;
    size_t size;
};

// Runs under lua_pcall: argument 1 the reader, 2 the row.
int CallReader(lua_State* L)
{
    const ReaderRow* row = static_cast<const ReaderRow*>(lua_touserdata(L, 2));
    // Drops the row pointer, already saved above, so that the reader is directly below the two
    // arguments of the call.
    lua_settop(L, 1);
    lua_pushnumber(L, lua_Number(row->rowid));
    lua_pushlstring(L, row->text, row->size);
    lua_call(L, 2, 1);
    return 1;
}

// The failed flag marks an error already pending in the kit, as opposed to an error raised by the
// script's reader.
struct ReaderCtx {
    lua_State* L;
    bool failed;
};

// Called by EventRead for a row: 0 asks for the next one, 1 stops the reading and -1 fails it.
int ReadOne(void* p, int64_t rowid, const char* text, size_t size)
{
    ReaderCtx& ctx = *static_cast<ReaderCtx*>(p);
    lua_State* L = ctx.L;
    if (!lua_checkstack(L, 4)) {
        ctx.failed = true;
        return slb::Fail("stack overflow");
    }
    ReaderRow row{rowid, text, size};
    lua_pushcfunction(L, CallReader);
    // Index 2 is the reader function as ReadEvents left it. This works because EventRead calls
    // back within the same Lua frame that ReadBody runs in.
    lua_pushvalue(L, 2);
    lua_pushlightuserdata(L, &row);
    // An error of the reader is caught here, so it cannot jump across the C++ frames of EventRead.
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
        VYK_LOG(wxLOG_Error, "vyk_read_events(%lld, %u): %s", (long long)rowid, unsigned(size),
                wxString::FromUTF8(message));
        return -1;  // the message stays on the stack
    }
    // Lua truth applies: nil and false continue, while any other value, even 0, stops.
    const bool stop = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return stop ? 1 : 0;
}

// Inside the guard: the reading and its results.
int ReadBody(lua_State* L, bool iot)
{
    ReaderCtx ctx{L, false};
    // The height before reading shows afterwards whether a reader's error object was left on the
    // stack.
    const int base = lua_gettop(L);
    const CDom::EventReadResult r = DomSelf(L)->EventRead(iot, ToU32(L, 3), ToU32(L, 4), ReadOne, &ctx);
    if (ctx.failed) return -1;
    if (r == CDom::EventReadFailed) {
        lua_pushnil(L);
        // From a base of 4, a reader error leaves its object at 5 and the nil lands at 6; swapping
        // them returns nil and the message. A failure without a reader error has the nil at 5 and
        // returns it alone.
        if (lua_gettop(L) > base + 1) {  // the reader's message under the nil
            lua_insert(L, -2);
            return 2;
        }
        return 1;
    }
    // True means that the reading completed; another result that is not a failure gives false.
    lua_pushboolean(L, r == CDom::EventReadComplete);
    return 1;
}

int ReadEvents(lua_State* L, bool iot)
{
    CheckDom(L);
    if (lua_type(L, 2) != LUA_TFUNCTION) luaL_argerror(L, 2, "Expected event reader");
    // Missing limits become nil, which ToU32 reads as 0, and surplus arguments are dropped.
    lua_settop(L, 4);
    if (iot) return slb::Guard(L, [](lua_State* L) -> int { return ReadBody(L, true); });
    return slb::Guard(L, [](lua_State* L) -> int { return ReadBody(L, false); });
}

// Numbers are turned into text before the guard because the conversion can raise. It can also run
// a finaliser, so the domain is looked up again inside instead of keeping the pointer from
// CheckDom.
int SettingStoreLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 2);
    NumberArgToText(L, 3);
    return slb::Guard(L, [](lua_State* L) -> int {
        wxString name, value;
        // The name is tested first, so with two bad arguments the error is about argument 2.
        if (!TextArg(L, 2, name) || !TextArg(L, 3, value)) return -1;
        lua_pushboolean(L, DomSelf(L)->SettingStore(name, value));
        return 1;
    });
}

// The value may hold any bytes, including NUL, and is passed with its length. It must be a real
// string: a number is refused, since its text form would be ambiguous as binary data.
int SettingStoreBinaryLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        wxString name;
        if (!TextArg(L, 2, name)) return -1;
        if (lua_type(L, 3) != LUA_TSTRING) return slb::FailArg(3, "string expected");
        size_t len = 0;
        const char* bytes = lua_tolstring(L, 3, &len);
        lua_pushboolean(L, DomSelf(L)->SettingStore(name, bytes, len));
        return 1;
    });
}

int SettingRetrieveLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        wxString name, value;
        if (!TextArg(L, 2, name)) return -1;
        // A setting that cannot be retrieved yields no result at all, which reads as nil in an
        // assignment.
        if (!DomSelf(L)->SettingRetrieve(name, value)) return 0;
        return slb::PushText(L, value) ? 1 : -1;
    });
}

int SettingRetrieveBinaryLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        wxString name;
        // The std::string selects the overload of SettingRetrieve for bytes, so the value is
        // returned without a text conversion.
        std::string bytes;
        if (!TextArg(L, 2, name)) return -1;
        if (!DomSelf(L)->SettingRetrieve(name, bytes)) return 0;
        return slb::PushString(L, bytes) ? 1 : -1;
    });
}

int SettingClearLua(lua_State* L)
{
    CheckDom(L);
    // Done in a loop of its own, before the vector exists, because a Lua error here would skip its
    // destructor.
    for (int i = 2; i <= lua_gettop(L); ++i) NumberArgToText(L, i);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::vector<wxString> names;
        for (int i = 2; i <= lua_gettop(L); ++i) {
            wxString name;
            // Every name is checked before SettingClear is called, so one bad name means that
            // nothing is cleared.
            if (!TextArg(L, i, name)) return -1;
            names.push_back(name);
        }
        lua_pushboolean(L, DomSelf(L)->SettingClear(names));
        return 1;
    });
}

// The checks come before the formatting, so a bad id is reported without running string.format.
int AgentEventWriteLua(lua_State* L)
{
    CheckDom(L);
    if (!IsInteger(L, 2)) luaL_argerror(L, 2, "integer Agent Event Id expected");
    CheckEventData(L, 3);
    FormatData(L, 3);
    return slb::Guard(L, [](lua_State* L) -> int {
        CAgentEvent event;
        // One clock reading serves both times, so they agree: 1700000000123 is stored as
        // 1700000000 seconds and as the full milliseconds.
        const int64_t now = VykPlatform::WallClockMillis();
        // The detour through int64_t keeps the conversion from double defined for ids above
        // INT_MAX; 4294967295 arrives as -1.
        event.SetEventCode(int(int64_t(lua_tonumber(L, 2))));
        if (lua_type(L, 3) == LUA_TSTRING) event.SetData(DataText(L, 3));
        event.SetTime(int(now / 1000));
        event.SetJTime(now);
        DomSelf(L)->AgentEventWrite(event);
        return 0;
    });
}

// Takes two ids, so the event data and its format values start at argument 4. Both ids are passed
// unsigned, and -1 arrives as 4294967295.
int AgentEventWriteAndLogLua(lua_State* L)
{
    CheckDom(L);
    if (!IsInteger(L, 2)) luaL_argerror(L, 2, "integer Windows Event Id expected");
    if (!IsInteger(L, 3)) luaL_argerror(L, 3, "integer Agent Event Id expected");
    CheckEventData(L, 4);
    FormatData(L, 4);
    return slb::Guard(L, [](lua_State* L) -> int {
        const unsigned logId = unsigned(int64_t(lua_tonumber(L, 2)));
        const unsigned agentId = unsigned(int64_t(lua_tonumber(L, 3)));
        const wxString data = lua_type(L, 4) == LUA_TSTRING ? DataText(L, 4) : wxString();
        DomSelf(L)->AgentEventWriteAndLogText(logId, agentId, data, errno);
        return 0;
    });
}

int GetAgentEventsLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        int code = 0;
        wxString message;
        // The list is owned here and freed on every way out, after toLua has produced the result.
        std::unique_ptr<CAgentEvents> list(DomSelf(L)->GetAgentEvents(code, message));
        if (list) return list->toLua(L) ? 1 : -1;
        // Without a list the script gets three results: false, the code and the message. A failed
        // push of the message raises an error instead.
        lua_pushboolean(L, 0);
        lua_pushinteger(L, code);
        return slb::PushText(L, message) ? 3 : -1;
    });
}

// Event text: any bytes.
int EventWriteLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        // A number is refused rather than converted, so the stored bytes are exactly those of the
        // script's string.
        if (lua_type(L, 2) != LUA_TSTRING) return slb::FailArg(2, "string expected");
        size_t len = 0;
        const char* text = lua_tolstring(L, 2, &len);
        lua_pushboolean(L, DomSelf(L)->EventWrite(text, len));
        return 1;
    });
}

int IoTEventWriteLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        if (lua_type(L, 2) != LUA_TSTRING) return slb::FailArg(2, "string expected");
        size_t len = 0;
        const char* text = lua_tolstring(L, 2, &len);
        lua_pushboolean(L, DomSelf(L)->IoTEventWrite(text, len));
        return 1;
    });
}

int EventDeleteLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        // The type test is strict, so the string "12" is refused; ToRowid then brings the number
        // into the 64-bit range.
        if (lua_type(L, 2) != LUA_TNUMBER) return slb::FailArg(2, "number expected");
        lua_pushboolean(L, DomSelf(L)->EventDelete(ToRowid(L, 2)));
        return 1;
    });
}

int IoTEventDeleteLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        if (lua_type(L, 2) != LUA_TNUMBER) return slb::FailArg(2, "number expected");
        lua_pushboolean(L, DomSelf(L)->IoTEventDelete(ToRowid(L, 2)));
        return 1;
    });
}

int EventFlushLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        lua_pushboolean(L, DomSelf(L)->EventFlush());
        return 1;
    });
}

int EventStatsLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        // The statistics are copied first, and the table is then built from the copy under
        // protection.
        CDom::EventStoreStats stats = DomSelf(L)->EventStats();
        return slb::Protect(L, PushStats, &stats) ? 1 : -1;
    });
}

int SetIoTEventEnableLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        // Follows Lua truth: a missing argument or nil disables, while 0 enables.
        DomSelf(L)->SetIoTEventEnable(lua_toboolean(L, 2) != 0);
        return 0;
    });
}

int SetIoTEventModulesLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        if (lua_type(L, 2) != LUA_TSTRING) return slb::FailArg(2, "string expected");
        const char* s = lua_tostring(L, 2);
        DomSelf(L)->SetIoTEventModules(std::string(s));  // up to the first zero byte
        return 0;
    });
}

int IoTEventEnabledLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        lua_pushboolean(L, DomSelf(L)->IoTEventEnabled());
        return 1;
    });
}

int IsEventOverIoTLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        if (lua_type(L, 2) != LUA_TSTRING) return slb::FailArg(2, "string expected");
        lua_pushboolean(L, DomSelf(L)->IsEventOverIoT(lua_tostring(L, 2)));
        return 1;
    });
}

int IsEventOverHeartbeatLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        if (lua_type(L, 2) != LUA_TSTRING) return slb::FailArg(2, "string expected");
        lua_pushboolean(L, DomSelf(L)->IsEventOverHeartbeat(lua_tostring(L, 2)));
        return 1;
    });
}

} // namespace

// The reader is called as reader(rowid, text); both entry points share ReadEvents and differ in
// the flag that selects the store's IoT table.
int DomGetEventsLua(lua_State* L) { return ReadEvents(L, false); }
int DomGetIoTEventsLua(lua_State* L) { return ReadEvents(L, true); }

// DefineDomClass calls this while the class is new. The functions receive the raw Lua stack with
// the domain at index 1, which is why they begin with CheckDom. The strings are the names that
// scripts call.
void RegisterDomEventsMembers(slb::Class<CDom>& c)
{
    c.CFunction("AgentEventWrite", &AgentEventWriteLua)
        .CFunction("AgentEventWriteAndLog", &AgentEventWriteAndLogLua)
        .CFunction("GetAgentEvents", &GetAgentEventsLua)
        .CFunction("SettingClear", &SettingClearLua)
        .CFunction("SettingRetrieve", &SettingRetrieveLua)
        .CFunction("SettingRetrieveBinary", &SettingRetrieveBinaryLua)
        .CFunction("SettingStore", &SettingStoreLua)
        .CFunction("SettingStoreBinary", &SettingStoreBinaryLua)
        .CFunction("EventWrite", &EventWriteLua)
        .CFunction("EventDelete", &EventDeleteLua)
        .CFunction("EventFlush", &EventFlushLua)
        .CFunction("EventStats", &EventStatsLua)
        .CFunction("GetEvents", &DomGetEventsLua)
        .CFunction("GetIoTEvents", &DomGetIoTEventsLua)
        .CFunction("IoTEventEnabled", &IoTEventEnabledLua)
        .CFunction("IsEventOverIoT", &IsEventOverIoTLua)
        .CFunction("IsEventOverHeartbeat", &IsEventOverHeartbeatLua)
        .CFunction("IoTEventWrite", &IoTEventWriteLua)
        .CFunction("IoTEventDelete", &IoTEventDeleteLua)
        .CFunction("SetIoTEventEnable", &SetIoTEventEnableLua)
        .CFunction("SetIoTEventModules", &SetIoTEventModulesLua);
}

} // namespace VykCore
