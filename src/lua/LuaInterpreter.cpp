/*
 * Wraps one Lua state: builds it with a counting allocator, runs scripts in it and sends their
 * print and errors to a stream or the log. Both script forms end in RunBuffer, which compiles the
 * text, makes the protected call, then restores print and the stack. Tracing, state dumps and
 * interrupts share the state's single hook, so a one-shot request saves the hook it displaces.
 * Interrupt finds the running coroutines in m_active, kept up to date under m_activeLock by the
 * replaced coroutine functions. os.exit ends the process at once or records its code, starts
 * dom0's shutdown and stops the script through hooks.
 */
#include "lua/LuaInterpreter.h"
#include "lua/ChunkCache.h"
#include "common/StringUtil.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "logging/LogSensitive.h"
#include "slb/LuaString.h"
#include "slb/Slb.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "platform/Random.h"
#include "threadMgr/Runnable.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}
#include <wx/dynlib.h>
#include <wx/stream.h>
#include <wx/thread.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace VykCore {

namespace {

const char* const kThisKey = "VykCore::CLuaInterpreter::This";
const char* const kTraceMaskKey = "VykCore::CLuaInterpreter::TraceMask";

// The calling thread's worker name, or null when it is not a worker thread.
const char* CurrentWorkerName()
{
    return CRunnable::CurrentWorkerName();
}

// The output of one run's print(); the run clears it at its end, so that a print
// function a script kept beyond its run falls back to the log.
struct PrintTarget {
    // Null sends the text to the log. The struct lives in a Lua userdata that is the print
    // closure's upvalue.
    wxOutputStream* stream;
};

// Log text from Lua bytes: UTF-8, with bytes that are not UTF-8 kept as escapes.
wxString TextFromLua(const char* s, size_t len)
{
    return BytesToWxStringKeepingBytes(s, len);
}

bool LevelEnabled(wxLogLevel level)
{
    return wxLog::IsEnabled() && wxLog::IsLevelEnabled(level, wxString());
}

// Runs fn(L) protected: Lua errors (memory, errors of __gc and __tostring
// metamethods) come back as a status with the message on top.
int CallProtected(lua_State* L, lua_CFunction fn, void* arg, int nresults)
{
    // The caller must have two free stack slots, one for fn and one for arg; fn finds arg as a
    // light userdata at index 1.
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, arg);
    return lua_pcall(L, 1, nresults, 0);
}

int CollectStep(lua_State* L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

} // namespace

// A full collection; an error raised by a finalizer is logged, never left to
// escape into the caller unprotected.
void CLuaInterpreter::CollectGarbage(lua_State* L)
{
    // Two slots are what CallProtected pushes. When the stack cannot grow, the collection is
    // skipped, since there would be no room to run it protected.
    if (!lua_checkstack(L, 2)) return;
    if (CallProtected(L, CollectStep, nullptr, 0) != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        LogString(wxLOG_Error, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                  wxString("CLuaInterpreter: error during garbage collection: ") +
                      TextFromLua(msg, msg ? std::strlen(msg) : 0));
        lua_pop(L, 1);
    }
}

namespace {

// Sets a field of the globals table without metamethods (a script may have given
// the table a __newindex that raises).
void SetGlobalRaw(lua_State* L, const char* name)
{
    // Expects the value on top and pops it. With the table and the name pushed the value is at -3;
    // rawset consumes the name and the copy, and the last pop takes the table and the original
    // value.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    lua_pushvalue(L, -3);
    lua_rawset(L, -3);
    lua_pop(L, 2);
}

void GetGlobalRaw(lua_State* L, const char* name)
{
    // Leaves one value on the stack, nil when the name is absent; the globals table under it is
    // removed.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

// --- dump of a state --------------------------------------------------------------

struct DumpJob {
    // Filled by DumpState in its own frame and handed to DumpStep as a light userdata, so that the
    // growing string stays outside the protected call and survives an error there.
    std::string* out;
    const char* name;
    bool globals, traceback, locals;
};

void DumpAppend(DumpJob* job, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void DumpAppend(DumpJob* job, const char* fmt, ...) noexcept
{
    // vsnprintf returns the length the full text would need, so a longer piece is cut to what the
    // buffer holds: a value of 10000 characters leaves at most 8191. The function is noexcept
    // because its callers sit between Lua frames.
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    if (size_t(n) >= sizeof buf) n = int(sizeof buf - 1);
    try {
        job->out->append(buf, size_t(n));
    } catch (...) {
        // Out of memory: the dump ends short.
    }
}

const char* ValueText(lua_State* L, int idx)
{
    // May run a __tostring metamethod and so may raise: call it in protected code. It leaves its
    // string on the stack, which keeps the returned pointer valid and which the caller must pop.
    const char* s = luaL_tolstring(L, idx, nullptr);
    return s ? s : "";
}

// Runs protected with the dump's own frame at level 0: the caller's levels are one up.
int DumpStep(lua_State* L)
{
    // The job pointer is popped at once so that the negative indices below count from an empty
    // frame.
    DumpJob* job = static_cast<DumpJob*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    DumpAppend(job, "Lua interpreter for %s is using %d Kb.", job->name, lua_gc(L, LUA_GCCOUNT, 0));
    if (job->traceback) {
        luaL_traceback(L, L, "", 2);
        DumpAppend(job, "%s", lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    if (job->locals) {
        lua_Debug ar;
        // Level 0 is this function, so i = 0 prints level 1 as "Frame 0". The "f" option pushes
        // the frame's function, which the upvalue loop reads at -1 and the pop at the end of the
        // pass removes.
        for (int i = 0; lua_getstack(L, i + 1, &ar) && lua_getinfo(L, "Suf", &ar); ++i) {
            DumpAppend(job, "\n Frame %d (%s:%d)", i, ar.short_src, ar.linedefined);
            for (int j = 1; j <= int(ar.nups); ++j) {
                const char* name = lua_getupvalue(L, -1, j);
                if (!name) break;
                DumpAppend(job, "\n  upval %02d: %s = %s", j, name, ValueText(L, -1));
                // Two slots go: the upvalue and the text ValueText made of it. The frame's
                // function is then back at -1 for the next upvalue.
                lua_pop(L, 2);
            }
            for (int k = 1;; ++k) {
                const char* name = lua_getlocal(L, &ar, k);
                if (!name) break;
                DumpAppend(job, "\n  local %02d: %s = %s", k, name, ValueText(L, -1));
                lua_pop(L, 2);
            }
            lua_pop(L, 1);
        }
    }
    if (job->globals) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            // ValueText pushes a converted copy and leaves the key as it is; a key turned into a
            // string in place would confuse lua_next. With the key's text pushed, the value has
            // moved to -2, which is why both calls use the same index.
            const char* key = ValueText(L, -2);
            const char* value = ValueText(L, -2);
            DumpAppend(job, "\n Global %s = %s", key, value);
            // Drops both texts and the value but keeps the key, from which lua_next continues.
            lua_pop(L, 3);
        }
        lua_pop(L, 1);
    }
    return 0;
}

// Pushes the dump of the calling state as a Lua string; false when memory ran out.
bool PushDump(lua_State* L, const char* name, bool globals, bool traceback, bool locals) noexcept
{
    // The C++ string is destroyed before this returns, so a caller can raise a Lua error on false
    // without jumping over its destructor.
    try {
        const std::string dump = CLuaInterpreter::DumpState(L, name, globals, traceback, locals);
        return VykPlatform::slb::PushBytes(L, dump.data(), dump.size());
    } catch (...) {
        return false;
    }
}

// --- print ---------------------------------------------------------------------

void PrintToStream(wxOutputStream* stream, const char* s, size_t len) noexcept
{
    // The newline is written for empty text too, so print() gives an empty line. A stream that
    // throws loses the text, but the exception stays out of the Lua frames above.
    try {
        if (len) stream->Write(s, len);
        stream->PutC('\n');
    } catch (...) {
    }
}

void PrintToLog(const char* file, int line, const char* func, const char* s, size_t len) noexcept
{
    try {
        DoLogString(wxLOG_Message, nullptr, file, line, func, TextFromLua(s, len));
    } catch (...) {
    }
}

// --- hooks ---------------------------------------------------------------------

bool SourceIsFine(const char* src)
{
    // Matched as a substring of the short source name, so a path in front of the file name does
    // not matter.
    static const char* const kFine[] = {"pretty.lua", "xml.lua", "xpath.lua", "json.lua"};
    for (const char* f : kFine)
        if (std::strstr(src, f)) return true;
    return false;
}

void TraceHookEvent(const lua_Debug* ar) noexcept
{
    // Picks a trace mask from the event, then builds the text. Expects ar to be filled with the
    // source, line and name, as LuaHook does. Exceptions end here because Lua is the caller.
    try {
        static const wxString kCall("Lua.TraceCall"), kCallFine("Lua.TraceCallFine"),
            kReturn("Lua.TraceReturn"), kReturnFine("Lua.TraceReturnFine"), kLine("Lua.TraceLine");
        const bool callFine = wxLog::IsAllowedTraceMask(kCallFine);
        const bool returnFine = wxLog::IsAllowedTraceMask(kReturnFine);
        const bool hasName = ar->name != nullptr;
        const int line = ar->currentline;
        const wxString* mask = nullptr;
        const char* kind = nullptr; // "Call", "Rtrn" or "Line"
        switch (ar->event) {
        // A function without a current line, such as a C function, is recorded just under the fine
        // mask and if it has a name. Lua code from the sources in kFine is likewise left out
        // unless the fine mask is on.
        case LUA_HOOKCALL:
            kind = "Call";
            if (line > 0)
                mask = SourceIsFine(ar->short_src) ? (callFine ? &kCallFine : nullptr) : (callFine ? &kCallFine : &kCall);
            else if (hasName && callFine)
                mask = &kCallFine;
            break;
        case LUA_HOOKRET:
            kind = "Rtrn";
            if (line > 0)
                mask = returnFine ? &kReturnFine : &kReturn;
            else if (hasName && returnFine)
                mask = &kReturnFine;
            break;
        case LUA_HOOKLINE:
            kind = "Line";
            if (line > 0) mask = &kLine;
            break;
        default:
            break;
        }
        // The mask picked above may itself be off: with the fine masks off, a return in Lua code
        // picks Lua.TraceReturn without asking. The test comes before the text is built, as a hook
        // runs very often.
        if (!mask || !LogTraceIsEnabled(*mask)) return;
        const wxString src = wxString::FromUTF8(ar->short_src);
        wxString text;
        if (ar->event == LUA_HOOKLINE)
            text = wxString::Format("Line:%s:%d", src, line);
        else {
            const wxString name = hasName ? TextFromLua(ar->name, std::strlen(ar->name)) : wxString("null");
            // Gives, for instance, "Call:a.lua:12:f" where a line is known and "Call:[C]:print"
            // where it is not.
            text = line > 0 ? wxString::Format("%s:%s:%d:%s", kind, src, line, name)
                            : wxString::Format("%s:%s:%s", kind, src, name);
        }
        LogTrace(*mask, __FILE__, __LINE__, __PRETTY_FUNCTION__, text);
    } catch (...) {
    }
}

// Allocated by LogState and carried through the one-shot hook as an integer. LogStateHook deletes
// it after use; a request that was refused, or did not fire before the interrupt was cleared or
// the interpreter ended, is deleted there.
struct LogStateRequest {
    wxString mask;
    bool globals, traceback, locals;
};

void LogExitTrace(const char* traceback) noexcept
{
    try {
        if (LevelEnabled(wxLOG_Trace))
            LogString(wxLOG_Trace, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                      TextFromLua(traceback, traceback ? std::strlen(traceback) : 0));
    } catch (...) {
    }
}

} // namespace

// --- state callbacks ---------------------------------------------------------------

void* pl_alloc(void*, void* ptr, size_t osize, size_t nsize)
{
    // For a new block Lua passes the object's type in osize, not a size.
    if (!ptr) osize = 0;
    // A size of zero is Lua's request to free. ptr may be null here, which std::free accepts, and
    // osize is then zero, so nothing is counted.
    if (nsize == 0) {
        std::free(ptr);
        if (osize) profiler_memfree(osize);
        return nullptr;
    }
    // If realloc fails, the old block stays valid and its count unchanged; the null returned tells
    // Lua that memory ran out.
    void* block = std::realloc(ptr, nsize);
    if (block) {
        // Just the difference is reported: growing from 40 to 100 bytes counts 60 as allocated,
        // shrinking back counts 60 as freed. A new block has osize 0 and so counts in full.
        if (osize > nsize)
            profiler_memfree(osize - nsize);
        else
            profiler_memalloc(nsize - osize);
    }
    return block;
}

int pl_panic(lua_State* L)
{
    // Reached when an error is raised outside any protected call. Lua aborts the process once this
    // function returns, so the log line is the last trace of the cause.
    const char* msg = lua_tostring(L, -1);
    if (!msg) msg = "error object is not a string";
    VYK_LOG(wxLOG_Error, "Unprotected error in call to Lua API (%s)", TextFromLua(msg, std::strlen(msg)));
    return 0;
}

// --- CLuaInterpreter ---------------------------------------------------------------

CLuaInterpreter::CLuaInterpreter(bool restricted, const wchar_t* name, bool)
    : m_restricted(restricted), m_tracebackRef(LUA_NOREF), m_printRef(LUA_NOREF), m_name(name ? name : L"")
{
    // The interpreter's name doubles as its trace mask. The answer is kept in m_traceActive, which
    // TraceMemory tests first; RunBuffer refreshes it at the start of a run.
    m_traceActive = AnyTraceMaskActive() && wxLog::IsAllowedTraceMask(m_name);
    VYK_TRACE(m_name, "initial LuaInterperter");

    // The allocator's user value (pl_alloc ignores it) names the interpreter to hooks, which
    // must find it without a raising call.
    m_L = lua_newstate(pl_alloc, this);
    if (!m_L) throw std::bad_alloc();
    lua_atpanic(m_L, pl_panic);
    TraceMemory("Bare Lua is using %d Kb");

    // The collector stays stopped while the libraries and the registry entries are set up; it is
    // restarted below and followed by one full collection.
    lua_gc(m_L, LUA_GCSTOP, 0);
    luaL_openlibs(m_L);
    // Modules from package.path compile once per process while their files stay unchanged.
    InstallCachedFileSearcher(m_L);

    // Kept by reference in the registry, so that runs get the handler from there and no script
    // global is involved.
    lua_pushcfunction(m_L, LuaTraceback);
    m_tracebackRef = luaL_ref(m_L, LUA_REGISTRYINDEX);

    // The kernel's generator: a new thread's first draw from OpenSSL would set up its own
    // generator just for these eight bytes.
    int64_t seed = 0;
    VykPlatform::RandomBytes(&seed, sizeof seed);
    GetGlobalRaw(m_L, "math");
    lua_getfield(m_L, -1, "randomseed");
    lua_pushnumber(m_L, lua_Number(seed));
    lua_call(m_L, 1, 0);
    lua_pop(m_L, 1);

    // A restricted interpreter loses these three global names, which leaves no global os table to
    // patch; in the other case Lua's own os.exit gives way to OsExit, which decides how the
    // process may end.
    if (m_restricted) {
        for (const char* lib : {"debug", "io", "os"}) {
            lua_pushnil(m_L);
            SetGlobalRaw(m_L, lib);
        }
    } else {
        GetGlobalRaw(m_L, "os");
        lua_pushcfunction(m_L, OsExit);
        lua_setfield(m_L, -2, "exit");
        lua_pop(m_L, 1);
    }

    // FromLua reads this entry. Coroutines share the registry of their main state, so the lookup
    // works from them as well.
    lua_pushlightuserdata(m_L, this);
    lua_setfield(m_L, LUA_REGISTRYINDEX, kThisKey);

    lua_gc(m_L, LUA_GCRESTART, 0);
    CollectGarbage(m_L);
    TraceMemory("After initialization, Lua is using %d Kb");

    PushPrint(nullptr);
    // The print that goes to the log is needed twice: luaL_ref takes the copy, from which
    // RunBuffer restores print after a run, and SetGlobalRaw takes the original.
    lua_pushvalue(m_L, -1);
    m_printRef = luaL_ref(m_L, LUA_REGISTRYINDEX);
    SetGlobalRaw(m_L, "print");
    TraceMemory("After print redefinition, Lua is using %d Kb");

    lua_pushcfunction(m_L, DumpStateLua);
    SetGlobalRaw(m_L, "DumpState");
    // The main state keeps slot 0 for the interpreter's life; Resume stacks the running coroutines
    // above it.
    m_active[0] = m_L;
    m_activeCount = 1;
    InstallCoroutineTracking();
}

CLuaInterpreter::~CLuaInterpreter()
{
    if (m_L) {
        // A dump request that never fired is freed here.
        int pending = HookPending;
        // The exchange takes the request away from the hook, so that one side frees it. The
        // callback is compared because the user value is a LogStateRequest pointer just for
        // LogStateHook; for another callback it must be left alone.
        if (m_hookState.compare_exchange_strong(pending, HookIdle) && m_hookCallback == &LogStateHook)
            delete reinterpret_cast<LogStateRequest*>(uintptr_t(m_hookUser));
        luaL_unref(m_L, LUA_REGISTRYINDEX, m_printRef);
        // Values on the stack would keep their objects alive. Emptying it first lets the
        // collection run their finalizers while errors can still be logged.
        lua_settop(m_L, 0);
        CollectGarbage(m_L);
        TraceMemory("Just before close, Lua is using %d Kb");
        lua_close(m_L);
        m_L = nullptr;
    }
}

CLuaInterpreter* CLuaInterpreter::FromLua(lua_State* L)
{
    // Gives null for a null state and for one that has no entry under the key. It needs a free
    // stack slot and leaves the stack as it was.
    if (!L) return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, kThisKey);
    void* p = lua_islightuserdata(L, -1) ? lua_touserdata(L, -1) : nullptr;
    lua_pop(L, 1);
    return static_cast<CLuaInterpreter*>(p);
}

bool CLuaInterpreter::NameTraced() const
{
    return LogTraceIsEnabled(m_name);
}

void CLuaInterpreter::TraceMemory(const char* fmt)
{
    // fmt must hold exactly one %d, which receives the state's memory in kilobytes.
    if (m_traceActive && NameTraced())
        LogTrace(m_name, __FILE__, __LINE__, __PRETTY_FUNCTION__, wxString::Format(fmt, lua_gc(m_L, LUA_GCCOUNT, 0)));
}

int CLuaInterpreter::PushTracebackFunction()
{
    lua_rawgeti(m_L, LUA_REGISTRYINDEX, m_tracebackRef);
    return lua_gettop(m_L);
}

int CLuaInterpreter::InsertTracebackFunction(int index)
{
    // The height is taken before the push because a negative index is meant relative to the stack
    // the caller sees. With 6 values and index -3 the position is -3 + 6 + 1 = 4: the handler
    // lands at 4 and the old values 4 to 6 move up by one. Index 0 leaves the handler on top.
    const int oldTop = lua_gettop(m_L);
    const int top = PushTracebackFunction();
    if (index == 0) return top;
    const int pos = index < 0 ? index + oldTop + 1 : index;
    lua_insert(m_L, pos);
    return pos;
}

void* CLuaInterpreter::PushPrint(wxOutputStream* printTo)
{
    // Lua owns the block. As the closure's upvalue it lives as long as the closure, and the
    // returned pointer is valid no longer than that.
    PrintTarget* target = static_cast<PrintTarget*>(lua_newuserdata(m_L, sizeof(PrintTarget)));
    target->stream = printTo;
    lua_pushcclosure(m_L, LuaPrint, 1);
    return target;
}

int CLuaInterpreter::RunScript(wxInputStream& script, int nargs, int nresults, const wxString& chunkName,
                               wxOutputStream* printTo)
{
    std::vector<char> buf;
    char chunk[65536];
    // A last read that hits the end still delivers its bytes, so they are appended before the
    // stream's state is tested again.
    while (script.IsOk()) {
        script.Read(chunk, sizeof chunk);
        const size_t n = script.LastRead();
        if (n == 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
    }
    if (script.GetLastError() == wxSTREAM_READ_ERROR) {
        m_errorInfo.clear();
        VYK_LOG(wxLOG_Error, "CLuaInterpreter: cannot read the script %s", chunkName);
        // Drops the arguments as a failed run would, so the caller finds the same height on either
        // path: with 5 values and 2 arguments, 3 remain. The inner max ignores a negative nargs.
        lua_settop(m_L, std::max(0, lua_gettop(m_L) - std::max(0, nargs)));
        return LUA_ERRFILE;
    }
    return RunBuffer(buf.data(), buf.size(), nargs, nresults, chunkName, printTo);
}

int CLuaInterpreter::RunScript(const wxString& script, int nargs, int nresults, const wxString& chunkName,
                               wxOutputStream* printTo)
{
    // The buffer must outlive the call, as RunBuffer takes a bare pointer into it.
    const wxScopedCharBuffer utf8 = script.utf8_str();
    return RunBuffer(utf8.data(), utf8.length(), nargs, nresults, chunkName, printTo);
}

void CLuaInterpreter::InstallTraceHook()
{
    if (!AnyTraceMaskActive()) return; // none of the five can be active
    const bool call = wxLog::IsAllowedTraceMask("Lua.TraceCall");
    const bool callFine = wxLog::IsAllowedTraceMask("Lua.TraceCallFine");
    const bool ret = wxLog::IsAllowedTraceMask("Lua.TraceReturn");
    const bool retFine = wxLog::IsAllowedTraceMask("Lua.TraceReturnFine");
    const bool line = wxLog::IsAllowedTraceMask("Lua.TraceLine");
    if (!(call || callFine || ret || retFine || line)) return;

    // LuaHook stays silent until this registry entry exists.
    lua_pushlightuserdata(m_L, &m_name);
    lua_setfield(m_L, LUA_REGISTRYINDEX, kTraceMaskKey);
    // Both variants of a call or return trace need the same Lua event; TraceHookEvent tells them
    // apart later. With just Lua.TraceLine on, the mask is LUA_MASKLINE alone.
    const int mask = ((call || callFine) ? LUA_MASKCALL : 0) | ((ret || retFine) ? LUA_MASKRET : 0) |
                     (line ? LUA_MASKLINE : 0);
    if (LevelEnabled(wxLOG_Info) && wxLog::GetVerbose())
        VYK_LOG(wxLOG_Info, "setting trace hook with mask maskcall=%04x maskret=%04x maskline=%04x traceMask=%04x",
                LUA_MASKCALL, LUA_MASKRET, LUA_MASKLINE, mask);
    if (m_hookState.load(std::memory_order_acquire) == HookPending) {
        // A one-shot hook is pending: it puts this hook in place when it has fired.
        m_savedHook = LuaHook;
        m_savedHookMask = mask;
        m_savedHookCount = 0;
    } else {
        lua_sethook(m_L, LuaHook, mask, 0);
    }
    // Kept so that ClearInterrupt and InterruptHook can put the trace hook back after an interrupt
    // has displaced it.
    m_traceMask = mask;
    if (NameTraced())
        LogTrace(m_name, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                 wxString::Format("After sethook, Lua is using %d Kb", lua_gc(m_L, LUA_GCCOUNT, 0)));
}

int CLuaInterpreter::RunBuffer(const char* data, size_t size, int nargs, int nresults, const wxString& chunkName,
                               wxOutputStream* printTo)
{
    // Takes nargs arguments from the top of the stack. On success the results stand in their
    // place; after a failure in loading or running, the stack is cut to base and the status
    // returned. m_errorInfo gets the text of a run-time error, while a load error is just logged.
    lua_State* L = m_L;
    const int h = lua_gettop(L);
    m_traceActive = AnyTraceMaskActive() && wxLog::IsAllowedTraceMask(m_name);
    if (m_traceActive) VYK_TRACE(m_name, "RunScript()");
    m_errorInfo.clear();
    // With a wrong count it is unknown which values are arguments, so the stack is left as it was.
    if (nargs < 0 || nargs > h) {
        m_errorInfo = wxString::Format("CLuaInterpreter: %d arguments expected on the stack, %d found", nargs, h);
        VYK_LOG(wxLOG_Error, "%s", m_errorInfo);
        return LUA_ERRRUN;
    }
    const int base = h - nargs; // the stack height once the arguments are consumed
    if (!lua_checkstack(L, 4)) {
        lua_settop(L, base);
        return LUA_ERRMEM;
    }

    const wxScopedCharBuffer name = chunkName.utf8_str();
    // data may be null for an empty script, as the data of an empty vector may be; an empty chunk
    // is valid Lua and runs without effect.
    int status = luaL_loadbufferx(L, data ? data : "", size, name.data(), nullptr);
    TraceMemory("After loadbuffer, Lua is using %d Kb");
    if (status != LUA_OK) {
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char* msg = lua_tolstring(L, -1, &len);
            VYK_LOG(wxLOG_Error, "CLuaInterpreter: luaL_loadbuffer() returned %d (%s)", status, TextFromLua(msg, len));
        } else {
            VYK_LOG(wxLOG_Error, "CLuaInterpreter: luaL_loadbuffer() returned %d", status);
        }
        lua_settop(L, base);
        return status;
    }
    // The compiled function lies above its arguments, but the call wants it below them: a, b, f
    // becomes f, a, b.
    if (nargs > 0) lua_insert(L, -(nargs + 1));

    // Must come after loading, so that a script that does not compile leaves the global print
    // untouched. The push and SetGlobalRaw balance, so the function and arguments stay on top.
    PrintTarget* target = static_cast<PrintTarget*>(PushPrint(printTo));
    SetGlobalRaw(L, "print");
    TraceMemory("After print redefinition, Lua is using %d Kb");

    InstallTraceHook();

    // The handler goes right below the function. With base 3 and 2 arguments the function is at 4,
    // so the handler takes 4 and the function moves to 5. It is an absolute index, still right
    // after the call, when the results start at 5 and removing the handler shifts them down to 4.
    const int handler = InsertTracebackFunction(-(nargs + 1));
    bool thrown = false;
    // Just the outermost run resets the flag. Runs can nest, when a function called by a script
    // runs another script here.
    if (m_runDepth == 0) m_endedByExit = false;
    ++m_runDepth;
    try {
        // With a null continuation this acts as lua_pcall. An int exception that comes out of it
        // is taken as the status; the stack above base is then not relied on but cut off.
        status = lua_pcallk(L, nargs, nresults, handler, 0, nullptr);
    } catch (int code) {
        status = code;
        thrown = true;
    }
    --m_runDepth;
    // A script that called os.exit has ended: no failure to report.
    const bool exited = m_exitRaised;
    // An inner run leaves the flag and the interrupt in force, so that the outer scripts stop too.
    // The outermost one clears them, and the interpreter can run the next script.
    if (exited && m_runDepth == 0) {
        m_exitRaised = false;
        m_endedByExit = true;
        ClearInterrupt();
    }
    TraceMemory("After pcall, Lua is using %d Kb");
    if (thrown)
        lua_settop(L, base);
    else
        lua_remove(L, handler);

    if (status != LUA_OK) {
        // After an int exception there is no message to read, and the error of os.exit is not a
        // failure to report. With an output stream the text is just kept in m_errorInfo; without
        // one it is logged as well.
        if (!thrown && !exited && status != -1 && !lua_isnil(L, -1) && lua_isstring(L, -1)) {
            size_t len = 0;
            const char* msg = lua_tolstring(L, -1, &len);
            m_errorInfo = TextFromLua(msg, len);
            if (!printTo) VYK_LOG(wxLOG_Error, "%s", m_errorInfo);
        }
        lua_settop(L, base);
    }

    // The run's print outlives the run only as a print to the log.
    target->stream = nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_printRef);
    SetGlobalRaw(L, "print");
    // The results are on the stack and so survive, while what the run left behind is freed before
    // the caller goes on.
    CollectGarbage(L);
    return status;
}

void CLuaInterpreter::SetPackagePaths(const std::string& binPath, const std::string& luaPath,
                                      const std::string& luaCPath)
{
    // The same for every interpreter of the process.
    static const std::string pattern = std::string("?") + wxDynamicLibrary::GetDllExt(wxDL_MODULE).utf8_str().data();
    VYK_TRACE(m_name, "ServiceMain() app.path.bin %s app.lua.path %s app.lua.cpath %s", wxString::FromUTF8(binPath),
              wxString::FromUTF8(luaPath), wxString::FromUTF8(luaCPath));
    // File names are UTF-8 on this platform: the Lua runtime opens the paths as given.
    const std::string path = luaPath.empty() ? std::string() : luaPath + ";";
    // The given entries come first and so win over the two added ones. With an empty luaCPath,
    // binPath "/b" and the extension ".so", the result is "/b/lib/?.so;/b/?.so".
    std::string cpath = luaCPath.empty() ? std::string() : luaCPath + ";";
    cpath += binPath + "/lib/" + pattern + ";" + binPath + "/" + pattern;

    GetGlobalRaw(m_L, "package");
    // A script may have replaced the global; if it is not a table, the paths are not set.
    if (lua_istable(m_L, -1)) {
        lua_pushlstring(m_L, path.data(), path.size());
        lua_setfield(m_L, -2, "path");
        lua_pushlstring(m_L, cpath.data(), cpath.size());
        lua_setfield(m_L, -2, "cpath");
    }
    lua_pop(m_L, 1);
}

bool CLuaInterpreter::OneShotHook(LuaOneShotCallback callback, int mask, int count, unsigned long long user)
{
    int idle = HookIdle;
    // The state goes from idle over arming to pending. Arming keeps a second request out while the
    // fields are written. False means that another request holds the slot and that nothing was
    // stored, so the caller still owns what user refers to.
    if (!m_L || !m_hookState.compare_exchange_strong(idle, HookArming, std::memory_order_acq_rel)) return false;
    m_savedHook = lua_gethook(m_L);
    m_savedHookMask = lua_gethookmask(m_L);
    m_savedHookCount = lua_gethookcount(m_L);
    m_hookCallback = callback;
    m_hookUser = user;
    // Published before the hook is installed: the hook ignores an event unless it sees the pending
    // state, and it must then find the fields complete.
    m_hookState.store(HookPending, std::memory_order_release);
    lua_sethook(m_L, &CLuaInterpreter::OneShotHook, mask, count);
    return true;
}

void CLuaInterpreter::OneShotHook(lua_State* L, lua_Debug*)
{
    CLuaInterpreter* self = FromLua(L);
    if (!self || self->m_hookState.load(std::memory_order_acquire) != HookPending) return;
    // Copied out first, because the fields are reset before the callback runs and a new request
    // may fill them from then on.
    const LuaOneShotCallback callback = self->m_hookCallback;
    const unsigned long long user = self->m_hookUser;
    // The previous hook is back before the callback runs, so that the callback
    // may arm the next one.
    lua_sethook(L, self->m_savedHook, self->m_savedHookMask, self->m_savedHookCount);
    self->m_savedHook = nullptr;
    self->m_savedHookMask = self->m_savedHookCount = 0;
    self->m_hookCallback = nullptr;
    self->m_hookUser = 0;
    self->m_hookState.store(HookIdle, std::memory_order_release);
    // An interrupt that came meanwhile stays in force.
    if (self->Interrupted()) lua_sethook(L, &CLuaInterpreter::InterruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT, 1);
    // Comes last, when the slot is idle again and the object is no longer used here.
    if (callback) callback(L, user);
}

// ---- interrupt ----------------------------------------------------------------

namespace {
// With a count of 1 the hook fires at each instruction as well as at calls, returns and lines, so
// a loop without calls is reached too.
const int kInterruptMask = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT;
} // namespace

void CLuaInterpreter::Interrupt(const char* message)
{
    // The lock keeps m_active still while the hooks are set, as Resume adds and removes coroutines
    // under it.
    std::lock_guard<std::mutex> lock(m_activeLock);
    // The pointer is stored, not the text, so message must stay valid until the interrupt is
    // cleared; a literal does. It goes in before the flag, whose release store publishes it.
    m_interruptText.store(message ? message : "script interrupted", std::memory_order_relaxed);
    m_interrupt.store(true, std::memory_order_release);
    // Lua allows setting a hook from another thread: the running state takes it at its next step.
    for (int i = 0; i < m_activeCount; ++i) lua_sethook(m_active[i], &CLuaInterpreter::InterruptHook, kInterruptMask, 1);
}

void CLuaInterpreter::ClearInterrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_activeLock);
        // Without an interrupt in force nothing changes, so a pending one-shot hook is not
        // disturbed.
        if (!m_interrupt.exchange(false, std::memory_order_acq_rel)) return;
    }
    // A one-shot request overwritten by the interrupt will not fire any more: free it.
    int pending = HookPending;
    if (m_hookState.compare_exchange_strong(pending, HookIdle) && m_hookCallback == &LogStateHook)
        delete reinterpret_cast<LogStateRequest*>(uintptr_t(m_hookUser));
    m_hookCallback = nullptr;
    m_hookUser = 0;
    // Resets the main state. Coroutines that still carry the interrupt hook find the flag cleared
    // at their next step and fix themselves in InterruptHook.
    lua_sethook(m_L, m_traceMask ? &CLuaInterpreter::LuaHook : nullptr, m_traceMask, 0);
}

// Raises at every step, so that a script that catches the error is stopped too: after each
// catch, the catching level raises at its next step. A suspended coroutine that still has
// the hook from an earlier interrupt drops it.
void CLuaInterpreter::InterruptHook(lua_State* L, lua_Debug*)
{
    // The allocator's user value is the interpreter, set at lua_newstate, and reading it touches
    // neither the stack nor the registry.
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    CLuaInterpreter* self = static_cast<CLuaInterpreter*>(ud);
    if (!self || !self->Interrupted()) {
        const int mask = self ? self->m_traceMask : 0;
        lua_sethook(L, mask ? &CLuaInterpreter::LuaHook : nullptr, mask, 0);
        return;
    }
    luaL_error(L, "%s", self->m_interruptText.load(std::memory_order_relaxed));
}

int CLuaInterpreter::Resume(lua_State* L, lua_State* co, int narg)
{
    // Moves narg arguments from L to co and runs it. Returns the number of results left on L, or
    // -1 with the error value on top of L; CoResume and CoWrapped differ just in how they pass
    // that on.
    if (!lua_checkstack(co, narg)) {
        lua_pushliteral(L, "too many arguments to resume");
        return -1;
    }
    // A coroutine yet to start has its function on the stack. A normal status with an empty stack
    // therefore means that it has finished.
    if (lua_status(co) == LUA_OK && lua_gettop(co) == 0) {
        lua_pushliteral(L, "cannot resume dead coroutine");
        return -1;
    }
    lua_xmove(L, co, narg);
    bool tracked = false;
    m_activeLock.lock();
    // When the array is full the coroutine still runs, unrecorded; tracked remembers this so that
    // the count is not lowered for it afterwards.
    if (m_activeCount < kMaxActive) {
        m_active[m_activeCount++] = co;
        tracked = true;
    }
    // Covers an interrupt set before co was in the list. Flag and list are handled under the same
    // lock, so either Interrupt sees co or this test sees the flag.
    if (Interrupted()) lua_sethook(co, &CLuaInterpreter::InterruptHook, kInterruptMask, 1);
    // Must be released before the coroutine runs: its script may call os.exit, which takes this
    // mutex in Interrupt, or resume a further coroutine.
    m_activeLock.unlock();
    const int status = lua_resume(co, L, narg);
    if (tracked) {
        m_activeLock.lock();
        // Resumes nest, so those started inside co have already left the list and the last entry
        // is co itself.
        --m_activeCount;
        m_activeLock.unlock();
    }
    if (status == LUA_OK || status == LUA_YIELD) {
        const int nres = lua_gettop(co);
        // One slot more than the results, for the boolean that CoResume adds.
        if (!lua_checkstack(L, nres + 1)) {
            lua_pop(co, nres);
            lua_pushliteral(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, nres);
        return nres;
    }
    lua_xmove(co, L, 1);
    return -1;
}

int CLuaInterpreter::CoResume(lua_State* L)
{
    CLuaInterpreter* self = static_cast<CLuaInterpreter*>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_State* co = lua_tothread(L, 1);
    luaL_argcheck(L, co, 1, "coroutine expected");
    // Index 1 is the coroutine itself and is not passed on.
    const int r = self->Resume(L, co, lua_gettop(L) - 1);
    if (r < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    // Puts true below the results: with r = 2, x, y, true becomes true, x, y, and 3 values are
    // returned.
    lua_insert(L, -(r + 1));
    return r + 1;
}

int CLuaInterpreter::CoWrapped(lua_State* L)
{
    CLuaInterpreter* self = static_cast<CLuaInterpreter*>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_State* co = lua_tothread(L, lua_upvalueindex(2));
    const int r = self->Resume(L, co, lua_gettop(L));
    if (r < 0) {
        // A text message gets the caller's position in front, while an error object of another
        // type is raised unchanged.
        if (lua_isstring(L, -1)) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        return lua_error(L);
    }
    return r;
}

int CLuaInterpreter::CoWrap(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    // The order on the stack makes the interpreter upvalue 1 and the coroutine upvalue 2, as
    // CoWrapped expects. Being an upvalue also keeps the coroutine from being collected while the
    // wrapper lives.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_State* co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    lua_pushcclosure(L, &CLuaInterpreter::CoWrapped, 2);
    return 1;
}

// coroutine.resume and coroutine.wrap behave as Lua's own and also record the running
// coroutines, so that an interrupt reaches the one that runs.
void CLuaInterpreter::InstallCoroutineTracking()
{
    GetGlobalRaw(m_L, "coroutine");
    if (lua_istable(m_L, -1)) {
        lua_pushlightuserdata(m_L, this);
        lua_pushcclosure(m_L, &CLuaInterpreter::CoResume, 1);
        lua_setfield(m_L, -2, "resume");
        lua_pushlightuserdata(m_L, this);
        lua_pushcclosure(m_L, &CLuaInterpreter::CoWrap, 1);
        lua_setfield(m_L, -2, "wrap");
    }
    lua_pop(m_L, 1);
}

void CLuaInterpreter::LogState(const wchar_t* mask, bool globals, bool traceback, bool locals)
{
    // Once the hook is armed it owns the request, and the dump is written at the state's next
    // step, not in this call. If another one-shot request is pending this one is dropped.
    LogStateRequest* request = new LogStateRequest{mask ? wxString(mask) : wxString(), globals, traceback, locals};
    if (!OneShotHook(&LogStateHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT, 1,
                     reinterpret_cast<uintptr_t>(request)))
        delete request;
}

void CLuaInterpreter::LogStateHook(lua_State* L, unsigned long long user)
{
    LogStateRequest* request = reinterpret_cast<LogStateRequest*>(uintptr_t(user));
    // The caller is a Lua hook, so an exception ends here; the request is deleted on either path.
    try {
        const char* name = CurrentWorkerName();
        const std::string dump =
            DumpState(L, name ? name : "Main Thread", request->globals, request->traceback, request->locals);
        LogDump(request->mask, dump);
    } catch (...) {
    }
    delete request;
}

namespace {

// "name = value" lines of a dump (locals, upvalues, globals) whose name reads as a password
// or a token get their value masked; then the text is masked as a log line is.
wxString MaskDump(const wxString& text)
{
    static const CLogSensitive masker;
    static const wxString kAssign(" = ");
    wxString out;
    out.reserve(text.size());
    size_t start = 0;
    // The bound includes text.size(), so an empty last line is handled too; start then becomes
    // size + 1 and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == wxString::npos) end = text.size();
        wxString line = text.substr(start, end - start);
        const size_t at = line.find(kAssign);
        if (at != wxString::npos) {
            // The name is what stands between the last blank or colon and the " = ". In "  local
            // 01: password = abc" that is "password".
            const size_t nameStart = line.find_last_of(wxS(" :"), at == 0 ? 0 : at - 1);
            const wxString name = line.substr(nameStart == wxString::npos ? 0 : nameStart + 1,
                                              at - (nameStart == wxString::npos ? 0 : nameStart + 1));
            wxString probe, masked;
            // The masker is asked about "password=x", with a dummy value. If it would hide that,
            // the real value is replaced whatever it looks like: "  local 01: password = *****".
            probe << name << "=x";
            if (!name.empty() && masker.HideSensitiveDetails(probe, masked))
                line = line.substr(0, at + kAssign.size()) + "*****";
        }
        out << line;
        if (end < text.size()) out << '\n';
        start = end + 1;
    }
    wxString hidden;
    if (masker.HideSensitiveDetails(out, hidden)) out = hidden;
    // The database key never shows, under whatever name a script keeps it.
    std::string keys[2];
    // The key is looked up in the calling domain and in dom0, as the two may hold different
    // values; dom0 is read under its lock.
    if (CDom* self = CDom::This()) self->Get("app.db.key", keys[0]);
    {
        std::lock_guard<std::recursive_mutex> g(Dom0Lock());
        if (CDom* dom0 = CDom::Dom0()) dom0->Get("app.db.key", keys[1]);
    }
    for (const std::string& key : keys) {
        // Replacing a very short text would hit unrelated words throughout the dump: "ab" occurs
        // in "table".
        if (key.size() < 4) continue;
        const wxString secret = wxString::FromUTF8(key.data(), key.size());
        if (!secret.empty()) out.Replace(secret, "*****");
    }
    return out;
}

} // namespace

void CLuaInterpreter::LogDump(const wxString& mask, const std::string& dump)
{
    // An empty mask selects the verbose info log instead of a trace. Masking happens here, on the
    // way to the log, and just when the record will be written.
    if (!mask.empty()) {
        if (LogTraceIsEnabled(mask))
            LogTrace(mask, __FILE__, __LINE__, __PRETTY_FUNCTION__, MaskDump(TextFromLua(dump.data(), dump.size())));
    } else if (LevelEnabled(wxLOG_Info) && wxLog::GetVerbose()) {
        LogString(wxLOG_Info, __FILE__, __LINE__, __PRETTY_FUNCTION__, MaskDump(TextFromLua(dump.data(), dump.size())));
    }
}

std::string CLuaInterpreter::DumpState(lua_State* L, const char* name, bool globals, bool traceback, bool locals)
{
    std::string out;
    if (!L) return out;
    DumpJob job{&out, name ? name : "", globals, traceback, locals};
    const int top = lua_gettop(L);
    // Room for the function, its argument and the error message; without it the result is an empty
    // string.
    if (!lua_checkstack(L, 3)) return out;
    // Names and values can run metamethods that raise. What was collected up to then stays in out,
    // and a note with the message is added.
    if (CallProtected(L, DumpStep, &job, 0) != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        DumpAppend(&job, "\n(dump ended early: %s)", msg ? msg : "error");
    }
    lua_settop(L, top);
    return out;
}

int CLuaInterpreter::DumpStateLua(lua_State* L)
{
    // The flags are positional and a missing one counts as false, so DumpState(true) lists the
    // globals alone.
    const bool globals = lua_toboolean(L, 1), traceback = lua_toboolean(L, 2), locals = lua_toboolean(L, 3);
    const char* name = CurrentWorkerName();
    if (!PushDump(L, name ? name : "", globals, traceback, locals)) return luaL_error(L, "not enough memory");
    return 1;
}

int CLuaInterpreter::DumpStateNamed(lua_State* L)
{
    // The name comes first here, so the flags are arguments 2 to 4. A first argument that is
    // neither string nor number gives an empty name.
    const char* name = lua_isstring(L, 1) ? lua_tostring(L, 1) : "";
    const bool globals = lua_toboolean(L, 2), traceback = lua_toboolean(L, 3), locals = lua_toboolean(L, 4);
    if (!PushDump(L, name, globals, traceback, locals)) return luaL_error(L, "not enough memory");
    return 1;
}

int CLuaInterpreter::LuaTraceback(lua_State* L)
{
    // Runs as the message handler while the failed frames still exist. An error value that is
    // neither text nor number is replaced by the bare traceback, so a run's error arrives as a
    // string.
    const int type = lua_type(L, 1);
    const char* msg = (type == LUA_TSTRING || type == LUA_TNUMBER) ? lua_tostring(L, 1) : nullptr;
    luaL_traceback(L, L, msg, 2);
    return 1;
}

int CLuaInterpreter::LuaPrint(lua_State* L)
{
    const int n = lua_gettop(L);
    GetGlobalRaw(L, "tostring");
    if (!lua_isfunction(L, -1))
        return luaL_error(L, "ERROR: Unable to print() without the tostring() function. Did you remove it?");
    const int tostring = n + 1;
    // n arguments give n texts and n - 1 tabs, 2n - 1 slots for lua_concat; the rest is room for
    // calling tostring.
    luaL_checkstack(L, 2 * n + 2, "too many arguments to print");
    for (int i = 1; i <= n; ++i) {
        if (i > 1) lua_pushliteral(L, "\t");
        lua_pushvalue(L, tostring);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        if (!lua_isstring(L, -1)) return luaL_error(L, "'tostring' must return a string to 'print'");
    }
    if (n == 0)
        lua_pushliteral(L, "");
    else
        lua_concat(L, 2 * n - 1);
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);

    // The string stays on the stack while text is in use. The stream is looked up at each call, so
    // a print kept beyond its run notices that the stream is gone.
    const PrintTarget* target = static_cast<const PrintTarget*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (target && target->stream) {
        PrintToStream(target->stream, text, len);
    } else if (!CurrentThreadHasLogger()) {
        // The record may be queued for later: its origin must be static text.
        PrintToLog(__FILE__, __LINE__, "VykCore::CLuaInterpreter::LuaPrint", text, len);
    } else {
        // The record takes the script's own file and line. They point into ar, which is gone when
        // this function returns.
        lua_Debug ar;
        if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "Snl", &ar))
            PrintToLog(ar.short_src, ar.currentline, ar.name ? ar.name : "", text, len);
    }
    return 0;
}

void CLuaInterpreter::LuaHook(lua_State* L, lua_Debug* ar)
{
    // The hook can be in place on a state where the entry is missing; nothing is traced then.
    lua_getfield(L, LUA_REGISTRYINDEX, kTraceMaskKey);
    const bool armed = lua_islightuserdata(L, -1);
    lua_pop(L, 1);
    if (!armed || !lua_getinfo(L, "Sln", ar)) return;
    TraceHookEvent(ar);
}

namespace {

const char* const kExitText = "os.exit";
const int kExitHookMask = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT;

// Shared by the whole process, whichever interpreter or host state called os.exit; ExitRequested
// lets the host read them.
std::atomic<bool> s_exitRequested{false};
std::atomic<int> s_exitCode{0};

// Whether the exit must go through the host: on any thread but the main one (teardown of the
// process there would run under the other threads), and on the main thread when dom0 names a
// service-stop event (a host waits for it and reaps the services).
bool ExitMustBeOrdered() noexcept
{
    try {
        if (!wxThread::IsMain()) return true;
        std::lock_guard<std::recursive_mutex> g(Dom0Lock());
        int64_t stopEvent = 0;
        CDom* dom0 = CDom::Dom0();
        // Just the presence of the entry counts, not its value. On an exception the ordered way is
        // chosen.
        return dom0 && dom0->Get("app.windows.service.stopEvent", stopEvent);
    } catch (...) {
        return true;
    }
}

// Records the code (the first request wins) and initiates dom0's shutdown.
void RequestOrderedExit(int code) noexcept
{
    bool expected = false;
    const bool first = s_exitRequested.compare_exchange_strong(expected, true);
    if (first) s_exitCode.store(code);
    try {
        if (first) VYK_LOG(wxLOG_Info, "os.exit(%d): the process ends once its services are reaped", code);
        // dom0 is copied under the lock and shut down after its release, so that the lock is not
        // held during the shutdown. Later requests keep the first code but start the shutdown
        // again.
        std::unique_ptr<CDom> dom0;
        {
            std::lock_guard<std::recursive_mutex> g(Dom0Lock());
            if (CDom* d = CDom::Dom0()) dom0.reset(new CDom(*d));
        }
        if (dom0) dom0->InitiateShutdownW();
    } catch (...) {
    }
}

int OsExitOfHost(lua_State* L)
{
    return CLuaInterpreter::OsExitEntry(L, true);
}

} // namespace

bool CLuaInterpreter::ExitRequested(int* code)
{
    // Leaves *code untouched when no exit was requested; code may be null.
    if (!s_exitRequested.load()) return false;
    if (code) *code = s_exitCode.load();
    return true;
}

void CLuaInterpreter::InstallOsExit(lua_State* L)
{
    GetGlobalRaw(L, "os");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, OsExitOfHost);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
}

// Raises at every step of a host's state whose script called os.exit, so that no pcall
// keeps it running.
void CLuaInterpreter::ExitHook(lua_State* L, lua_Debug*)
{
    luaL_error(L, "%s", kExitText);
}

int CLuaInterpreter::OsExit(lua_State* L)
{
    return OsExitEntry(L, false);
}

int CLuaInterpreter::OsExitEntry(lua_State* L, bool ofHost)
{
    // os.exit() gives -1 and os.exit(3) gives 3. An argument that is no integer raises here,
    // before anything has been recorded.
    const int code = int(luaL_optinteger(L, 1, -1));
    luaL_traceback(L, L, "os.exit", 2);
    LogExitTrace(lua_tostring(L, -1));
    lua_pop(L, 1);
    // Ends the process on the spot, for an interpreter of this class on the main thread when dom0
    // names no stop event. A host's state takes the ordered way.
    if (!ofHost && !ExitMustBeOrdered()) std::exit(code);
    RequestOrderedExit(code);
    // The allocator's user value names a library-made interpreter; a host's state has its own.
    CLuaInterpreter* self = ofHost ? nullptr : FromLua(L);
    if (self) {
        // Within a run every level of it stops (the run clears this at its end); outside one
        // the error alone ends the caller.
        if (self->m_runDepth > 0) {
            // Set before the interrupt, so that RunBuffer can tell this end from a failure when
            // the error arrives there.
            self->m_exitRaised = true;
            self->Interrupt(kExitText);
        }
    } else {
        // The call may come from a coroutine, and its resumer could go on after catching the
        // error, so the main thread gets the hook too.
        lua_sethook(L, ExitHook, kExitHookMask, 1);
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
        if (lua_State* main = lua_tothread(L, -1)) lua_sethook(main, ExitHook, kExitHookMask, 1);
        lua_pop(L, 1);
    }
    // Stops the running call at once; the hooks above deal with code that catches this error.
    return luaL_error(L, "%s", kExitText);
}

} // namespace VykCore
