// The domain's message bus, its shutdown test and wake-up, and the dump of every
// interpreter. The queues are kept by the object of the agent's module
// "vyk.DomInternal.msgBus" in the domain state; the waiting is done here, never while the
// domain's Lua lock is held.
#include "common/DomBridge.h"
#include "common/Domain.h"
#include "common/DomainPrivate.h"
#include "logging/Log.h"
#include "lua/LuaInterpreter.h"
#include "platform/Clock.h"
#include "platform/slb/Slb.h"
#include "threadMgr/Runnable.h"
#include <wx/log.h>
#include <cstdio>
#include <exception>
#include <mutex>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

const DomObjectSpec kBusObject = {"return require('vyk.DomInternal.msgBus')();", "DomPrivateData::MsgBusInit",
                                  "msgBus", "MsgBusInit"};

const uint32_t kNoLimit = 0xFFFFFFFFu;

// A worker thread waits in its own TestDestroy; null on every other thread.
CRunnable* CallingWorker()
{
    return CRunnable::This();
}

} // namespace

// ---- domain body ------------------------------------------------------------

bool DomPrivateData::MsgBusInit()
{
    std::lock_guard<std::recursive_mutex> lock(m_luaLock);
    return DomLoadObject(*this, m_msgBusRef, kBusObject);
}

// One call of the bus object. A wake-up that the object asks for while it runs is given to
// the waiters of the queue once the Lua lock is released.
template <class Fn>
auto BusCall(DomPrivateData& body, int& ref, const std::string& queue, const char* op, Fn fn)
{
    bool wake = false;
    decltype(fn(std::declval<DomBridgeCall&>())) result{};
    {
        DomBridgeCall call(body, ref, kBusObject, op);
        body.BeginBusCall();
        result = fn(call);
        wake = body.EndBusCall();
    }
    if (wake) body.WakeQueue(queue);
    return result;
}

unsigned DomPrivateData::MsgBusEnqueue(const std::string& queue, const std::string& message, bool flag)
{
    return BusCall(*this, m_msgBusRef, queue, "MsgBusEnqueue", [&](DomBridgeCall& call) -> unsigned {
        const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Str(message), DomBridgeArg::Bool(flag)};
        return call.Call("enqueue", true, args, 3, 1) ? call.ToUnsigned(1) : 0;
    });
}

bool DomPrivateData::MsgBusReply(const std::string& queue, unsigned id, const std::string& reply)
{
    return BusCall(*this, m_msgBusRef, queue, "MsgBusReply", [&](DomBridgeCall& call) {
        const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Num(id), DomBridgeArg::Str(reply)};
        return call.Call("reply", true, args, 3, 1) && call.ToBoolean(1);
    });
}

unsigned DomPrivateData::MsgBusQueueLen(const std::string& queue, unsigned* first, unsigned* second)
{
    return BusCall(*this, m_msgBusRef, queue, "MsgBusQueueLen", [&](DomBridgeCall& call) -> unsigned {
        const DomBridgeArg arg = DomBridgeArg::Str(queue);
        if (!call.Call("queueLen", true, &arg, 1, 3)) return 0;
        if (first) *first = call.ToUnsigned(2);
        if (second) *second = call.ToUnsigned(3);
        return call.ToUnsigned(1);
    });
}

void DomPrivateData::MsgBusTerminate(const std::string& queue)
{
    BusCall(*this, m_msgBusRef, queue, "MsgBusTerminate", [&](DomBridgeCall& call) {
        const DomBridgeArg arg = DomBridgeArg::Str(queue);
        return call.Call("terminate", true, &arg, 1, 0);
    });
}

namespace {

// The end of a wait of ms from now on the monotonic clock; UINT64_MAX for no limit.
uint64_t DeadlineIn(uint32_t ms)
{
    return ms == kNoLimit ? UINT64_MAX : VykPlatform::MonotonicMillis() + ms;
}

// What is left of the wait until deadline, as a time-out for a worker's sleep.
uint32_t LeftUntil(uint64_t deadline)
{
    if (deadline == UINT64_MAX) return kNoLimit;
    const uint64_t now = VykPlatform::MonotonicMillis();
    return deadline > now ? uint32_t(deadline - now) : 0;
}

// Enlists a waiter of the domain for the whole of a bus wait (not on a worker, which sleeps
// in its own TestDestroy).
class BusWaiter {
public:
    BusWaiter(DomPrivateData& body, const std::string& queue, bool enlist)
        : m_body(body), m_waiter(&queue), m_enlisted(enlist)
    {
        if (m_enlisted) m_body.Enlist(m_waiter);
    }
    ~BusWaiter()
    {
        if (m_enlisted) m_body.Unlist(m_waiter);
    }
    BusWaiter(const BusWaiter&) = delete;
    BusWaiter& operator=(const BusWaiter&) = delete;
    DomPrivateData::Waiter& Get() { return m_waiter; }
    // The last look found nothing: a plain wake-up that ended the wait belongs to another.
    void LookFoundNothing()
    {
        if (m_enlisted) m_body.HandOn(m_waiter);
    }
    void Used() { m_waiter.handedOn = 0; }

private:
    DomPrivateData& m_body;
    DomPrivateData::Waiter m_waiter;
    bool m_enlisted;
};

enum class WaitEnd { Again, TimeUp, Exit };

// One wait of a bus reader: on a worker its TestDestroy for what is left, on any other thread
// the domain's wake-up. Exit when the wait is to end the call.
WaitEnd BusWait(DomPrivateData& body, CRunnable* worker, BusWaiter& waiter, uint64_t deadline, bool* timedOut)
{
    if (body.ShutdownRequested()) return WaitEnd::Exit;
    if (worker) {
        bool workerTimedOut = false;
        if (worker->TestDestroy(LeftUntil(deadline), &workerTimedOut)) return WaitEnd::Exit;
        if (body.ShutdownRequested()) return WaitEnd::Exit;
        if (workerTimedOut || LeftUntil(deadline) == 0) {
            if (timedOut && deadline != UINT64_MAX) *timedOut = true;
            return WaitEnd::TimeUp;
        }
        return WaitEnd::Again;
    }
    const bool woken = body.WaitAs(waiter.Get(), deadline);
    if (body.ShutdownRequested()) return WaitEnd::Exit;
    if (!woken) {
        if (timedOut && deadline != UINT64_MAX) *timedOut = true;
        return WaitEnd::TimeUp;
    }
    return WaitEnd::Again;
}

} // namespace

// The first look tells the bus that the caller will wait (when it may); every later look
// does not. A time-out of 0 makes two looks without a wait. Otherwise the reader waits
// until its own queue has a message, its time is up or the domain (or worker) is to exit.
bool DomPrivateData::MsgBusDequeue(const std::string& queue, uint32_t timeoutMs, std::string& message, unsigned& id,
                                   bool flag)
{
    if (!MsgBusInit()) return false;
    CRunnable* worker = CallingWorker();
    const uint64_t deadline = DeadlineIn(timeoutMs);
    BusWaiter waiter(*this, queue, !worker && timeoutMs != 0);
    bool timeUp = false;
    for (int attempt = 0;; ++attempt) {
        const int found = BusCall(*this, m_msgBusRef, queue, "MsgBusDequeue", [&](DomBridgeCall& call) {
            const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Bool(attempt == 0 && timeoutMs != 0),
                                         DomBridgeArg::Bool(flag)};
            if (!call.Call("dequeue", true, args, 3, 2)) return -1;
            if (call.IsString(1)) {
                message = call.ToBytes(1);
                id = call.ToUnsigned(2);
                return 1;
            }
            return call.IsNil(1) ? 0 : -1;
        });
        if (found != 0) {
            if (found > 0) waiter.Used();
            return found > 0;
        }
        waiter.LookFoundNothing();
        if (timeoutMs == 0) {
            if (attempt > 0) return false;
            continue;
        }
        if (timeUp || ShutdownRequested()) return false;
        const WaitEnd end = BusWait(*this, worker, waiter, deadline, nullptr);
        if (end == WaitEnd::Exit) return false;
        timeUp = end == WaitEnd::TimeUp;  // one more look, then the call ends
    }
}

bool DomPrivateData::MsgBusGetReply(const std::string& queue, unsigned id, uint32_t timeoutMs, std::string& reply,
                                    bool& gone, bool& timedOut)
{
    if (!MsgBusInit()) return false;
    gone = false;
    timedOut = false;
    CRunnable* worker = CallingWorker();
    const uint64_t deadline = DeadlineIn(timeoutMs);
    BusWaiter waiter(*this, queue, !worker && timeoutMs != 0);
    for (int attempt = 0;; ++attempt) {
        const int state = BusCall(*this, m_msgBusRef, queue, "MsgBusGetReply", [&](DomBridgeCall& call) {
            const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Num(id)};
            if (!call.Call("getReply", true, args, 2, 1)) return -1;
            if (call.IsString(1)) {
                reply = call.ToBytes(1);
                return 1;
            }
            if (!call.IsBoolean(1)) {
                gone = true;
                return -1;
            }
            return 0;
        });
        if (state != 0) {
            if (state > 0) waiter.Used();
            return state > 0;
        }
        waiter.LookFoundNothing();
        if (timeoutMs == 0) {
            if (attempt > 0 || ShutdownRequested()) return false;
            continue;
        }
        if (timedOut || ShutdownRequested()) return false;
        if (BusWait(*this, worker, waiter, deadline, &timedOut) == WaitEnd::Exit) return false;
    }
}

bool DomPrivateData::ShouldExit(uint32_t ms, bool* timedOut)
{
    return ShouldExitFrom(ms, timedOut, WakeTicket());
}

bool DomPrivateData::ShouldExitFrom(uint32_t ms, bool* timedOut, uint64_t ticket)
{
    if (timedOut) *timedOut = false;
    if (ShutdownRequested()) return true;
    if (CRunnable* worker = CallingWorker()) return worker->TestDestroy(ms, timedOut);
    if (ms == 0) return ShutdownRequested();
    if (!WaitForWake(ms, ticket) && timedOut && ms != kNoLimit) *timedOut = true;
    return ShutdownRequested();
}

namespace {

// Logs one dump: under the trace mask when there is one, otherwise at info level when
// verbose.
void LogDump(const wxString& mask, const std::string& dump)
{
    wxString text = wxString::FromUTF8(dump.data(), dump.size());
    if (text.empty() && !dump.empty()) text = wxString(dump.data(), wxConvISO8859_1, dump.size());
    if (!mask.empty()) {
        if (LogTraceIsEnabled(mask)) LogTrace(mask, __FILE__, __LINE__, __PRETTY_FUNCTION__, text);
    } else if (wxLog::IsEnabled() && wxLog::IsLevelEnabled(wxLOG_Info, wxString()) && wxLog::GetVerbose()) {
        LogString(wxLOG_Info, __FILE__, __LINE__, __PRETTY_FUNCTION__, text);
    }
}

// A full collection runs finalisers, whose errors Lua raises: run it protected.
int CollectStep(lua_State* L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

struct DumpRequest {
    const wxString* mask;
    bool globals, traceback, locals;
};

void AskThreadForDump(CRunnable* thread, void* user)
{
    const DumpRequest* r = static_cast<const DumpRequest*>(user);
    if (!thread || !thread->Lua()) return;
    thread->Lua()->LogState(r->mask->wc_str(), r->globals, r->traceback, r->locals);
    thread->Awaken();
}

} // namespace

void DomPrivateData::DumpAllLua(const wxString& mask, bool globals, bool traceback, bool locals)
{
    std::string id;
    if (!Get("uuid", KindString, &id)) id = "<zero>";
    const DumpRequest request{&mask, globals, traceback, locals};
    CRunnable::ThreadForeach(AskThreadForDump, const_cast<DumpRequest*>(&request));
    char name[128];
    std::snprintf(name, sizeof name, "Dom Object %s", id.c_str());
    std::string dump;
    {
        DomLuaLock lock(*this);
        lua_pushcfunction(m_L, CollectStep);
        if (lua_pcall(m_L, 0, 0, 0) != LUA_OK) {
            const char* text = lua_tostring(m_L, -1);
            VYK_LOG(wxLOG_Error, "DomPrivateData::DumpAllLua() - %s", wxString::FromUTF8(text ? text : "?"));
            lua_pop(m_L, 1);
        }
        dump = CLuaInterpreter::DumpState(m_L, name, globals, traceback, locals);
    }
    LogDump(mask, dump);
}

// ---- handle -----------------------------------------------------------------

unsigned int CDom::MsgBusEnqueue(const std::string& queue, const std::string& message, bool flag)
{
    return Body()->MsgBusEnqueue(queue, message, flag);
}

bool CDom::MsgBusDequeue(const std::string& queue, unsigned int timeoutMs, std::string& message, unsigned int& id,
                         bool flag)
{
    return Body()->MsgBusDequeue(queue, timeoutMs, message, id, flag);
}

bool CDom::MsgBusGetReply(const std::string& queue, unsigned int id, unsigned int timeoutMs, std::string& reply,
                          bool& gone, bool& timedOut)
{
    return Body()->MsgBusGetReply(queue, id, timeoutMs, reply, gone, timedOut);
}

bool CDom::MsgBusReply(const std::string& queue, unsigned int id, const std::string& reply)
{
    return Body()->MsgBusReply(queue, id, reply);
}

unsigned int CDom::MsgBusQueueLen(const std::string& queue, unsigned int* first, unsigned int* second)
{
    return Body()->MsgBusQueueLen(queue, first, second);
}

void CDom::MsgBusTerminate(const std::string& queue)
{
    Body()->MsgBusTerminate(queue);
}

bool CDom::ShouldExit(unsigned int ms, bool* timedOut) const
{
    return Body()->ShouldExit(ms, timedOut);
}

void CDom::WakeMainThread()
{
    Body()->WakeMainThread();
}

void CDom::DumpAllLua(const wxString& mask, bool globals, bool traceback, bool locals)
{
    Body()->DumpAllLua(mask, globals, traceback, locals);
}

// ---- Lua faces ----------------------------------------------------------------
//
// Arguments are checked first (Lua errors raised while no C++ object is alive); the work
// runs in an inner function that catches everything; results are pushed afterwards.

namespace {

CDom* CheckDomArg(lua_State* L)
{
    bool isConst = false;
    CDom* dom = LuaToDom(L, 1, &isConst);
    if (!dom || isConst) luaL_argerror(L, 1, "Dom object expected");
    return dom;
}

struct Bytes {
    const char* data;
    size_t size;
};

Bytes CheckBytes(lua_State* L, int idx)
{
    Bytes b{nullptr, 0};
    b.data = luaL_checklstring(L, idx, &b.size);
    return b;
}

#define VYK_INNER_TRY try {
#define VYK_INNER_CATCH \
    }                   \
    catch (...) { return slb::FailException(std::current_exception()); }

int EnqueueInner(CDom* dom, Bytes queue, Bytes message, bool flag, unsigned* id) noexcept
{
    VYK_INNER_TRY
    *id = dom->MsgBusEnqueue(std::string(queue.data, queue.size), std::string(message.data, message.size), flag);
    return 0;
    VYK_INNER_CATCH
}

// The message is pushed from inside, before its string dies, by a protected push.
int DequeueInner(lua_State* L, CDom* dom, Bytes queue, uint32_t timeout, bool flag, bool* taken, unsigned* id) noexcept
{
    VYK_INNER_TRY
    std::string message;
    *taken = dom->MsgBusDequeue(std::string(queue.data, queue.size), timeout, message, *id, flag);
    if (!*taken) *id = 0;
    if (!lua_checkstack(L, 4)) return slb::Fail("stack overflow");
    lua_pushboolean(L, *taken);
    if (!slb::PushBytes(L, message.data(), message.size())) return -1;
    return 0;
    VYK_INNER_CATCH
}

int GetReplyInner(lua_State* L, CDom* dom, Bytes queue, unsigned id, uint32_t timeout) noexcept
{
    VYK_INNER_TRY
    std::string reply;
    bool gone = false, timedOut = false;
    const bool received = dom->MsgBusGetReply(std::string(queue.data, queue.size), id, timeout, reply, gone, timedOut);
    if (!lua_checkstack(L, 4)) return slb::Fail("stack overflow");
    if (gone)
        lua_pushnil(L);
    else
        lua_pushboolean(L, received);
    if (received) {
        if (!slb::PushBytes(L, reply.data(), reply.size())) return -1;
    } else if (timedOut)
        lua_pushliteral(L, "timeout");
    else
        lua_pushnil(L);
    return 0;
    VYK_INNER_CATCH
}

int QueueLenInner(CDom* dom, Bytes queue, unsigned* len, unsigned* first, unsigned* second) noexcept
{
    VYK_INNER_TRY
    *len = dom->MsgBusQueueLen(std::string(queue.data, queue.size), first, second);
    return 0;
    VYK_INNER_CATCH
}

int ShouldExitInner(CDom* dom, uint32_t ms, bool* exit, bool* timedOut) noexcept
{
    VYK_INNER_TRY
    *exit = dom->ShouldExit(ms, timedOut);
    return 0;
    VYK_INNER_CATCH
}

int DumpInner(lua_State* L, CDom* dom, Bytes mask, bool maskGiven, bool globals, bool traceback, bool locals) noexcept
{
    VYK_INNER_TRY
    const wxString maskText = mask.data ? wxString::FromUTF8(mask.data, mask.size) : wxString();
    if (!CRunnable::FromLua(L)) {
        // Not a worker's state: the calling state is dumped here, as the main thread.
        const std::string dump = CLuaInterpreter::DumpState(L, "Main Thread", globals, traceback, locals);
        LogDump(maskGiven ? maskText : wxString(), dump);
    }
    dom->DumpAllLua(maskText, globals, traceback, locals);
    return 0;
    VYK_INNER_CATCH
}

void PushCountOrNil(lua_State* L, unsigned n)
{
    if (n)
        lua_pushinteger(L, lua_Integer(n));
    else
        lua_pushnil(L);
}

} // namespace

int CDom::MsgBusEnqueue(lua_State* L)
{
    CDom* dom = CheckDomArg(L);
    const Bytes queue = CheckBytes(L, 2);
    const Bytes message = CheckBytes(L, 3);
    const bool flag = lua_toboolean(L, 4) != 0;
    unsigned id = 0;
    if (EnqueueInner(dom, queue, message, flag, &id) != 0) return slb::RaisePending(L);
    lua_pushnumber(L, id);
    return 1;
}

int CDom::MsgBusDequeue(lua_State* L)
{
    CDom* dom = CheckDomArg(L);
    const Bytes queue = CheckBytes(L, 2);
    const uint32_t timeout = LuaArgUnsigned(L, 3);
    const bool flag = lua_toboolean(L, 4) != 0;
    bool taken = false;
    unsigned id = 0;
    if (DequeueInner(L, dom, queue, timeout, flag, &taken, &id) != 0) return slb::RaisePending(L);
    lua_pushnumber(L, id);
    return 3;
}

int CDom::MsgBusGetReply(lua_State* L)
{
    CDom* dom = CheckDomArg(L);
    const Bytes queue = CheckBytes(L, 2);
    const unsigned id = LuaArgUnsigned(L, 3);
    const uint32_t timeout = LuaArgUnsigned(L, 4);
    if (GetReplyInner(L, dom, queue, id, timeout) != 0) return slb::RaisePending(L);
    return 2;
}

int CDom::MsgBusQueueLen(lua_State* L)
{
    CDom* dom = CheckDomArg(L);
    const Bytes queue = CheckBytes(L, 2);
    unsigned len = 0, first = 0, second = 0;
    if (QueueLenInner(dom, queue, &len, &first, &second) != 0) return slb::RaisePending(L);
    lua_pushinteger(L, lua_Integer(len));
    PushCountOrNil(L, first);
    PushCountOrNil(L, second);
    return 3;
}

int CDom::ShouldExitLua(lua_State* L)
{
    CDom* dom = CheckDomArg(L);
    uint32_t ms = 0;
    if (!lua_isnoneornil(L, 2)) {
        luaL_checkinteger(L, 2);
        ms = LuaArgUnsigned(L, 2);
    }
    bool exit = false, timedOut = false;
    if (ShouldExitInner(dom, ms, &exit, &timedOut) != 0) return slb::RaisePending(L);
    if (exit)
        lua_pushboolean(L, 1);
    else if (ms != 0 && timedOut)
        lua_pushboolean(L, 0);
    else
        lua_pushnil(L);
    return 1;
}

int CDom::DumpAllLua(lua_State* L)
{
    CDom* dom = CheckDomArg(L);
    Bytes mask{nullptr, 0};
    const bool maskGiven = lua_type(L, 2) == LUA_TSTRING;
    if (maskGiven) mask.data = lua_tolstring(L, 2, &mask.size);
    const bool globals = lua_toboolean(L, 3) != 0;
    const bool traceback = lua_toboolean(L, 4) != 0;
    const bool locals = lua_toboolean(L, 5) != 0;
    if (DumpInner(L, dom, mask, maskGiven, globals, traceback, locals) != 0) return slb::RaisePending(L);
    return 0;
}

} // namespace VykCore
