// The domain's message bus, its shutdown test and wake-up, and the dump of every
// interpreter. The queues are kept by the object of the agent's module
// "vyk.DomInternal.msgBus" in the domain state; the waiting is done here, never while the
// domain's Lua lock is held.
#include "common/domain/DomBridge.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "logging/Log.h"
#include "lua/LuaInterpreter.h"
#include "platform/Clock.h"
#include "platform/Heap.h"
#include "threadMgr/Runnable.h"
#include <wx/log.h>
#include <cstdio>
#include <mutex>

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

namespace {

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

} // namespace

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
    void Used()
    {
        if (m_enlisted)
            m_body.ClearHandedOn(m_waiter);
        else
            m_waiter.handedOn = 0;
    }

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

namespace {

// The asker stops waiting for the reply to id: the bus forgets the exchange, so that a reply
// given later is dropped. A reply that came since the last look is handed over instead.
bool GiveUpReply(DomPrivateData& body, int& ref, const std::string& queue, unsigned id, std::string& reply)
{
    return BusCall(body, ref, queue, "MsgBusGetReply", [&](DomBridgeCall& call) {
        const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Num(id)};
        if (!call.CallIfPresent("abandon", args, 2, 1) || !call.IsString(1)) return false;
        reply = call.ToBytes(1);
        return true;
    });
}

} // namespace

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
        bool giveUp = false;
        if (timeoutMs == 0) {
            // The poll of the shutdown test between the two looks.
            giveUp = attempt > 0 || ShouldExitFrom(0, &timedOut, 0);
        } else {
            giveUp = timedOut || ShutdownRequested() ||
                     BusWait(*this, worker, waiter, deadline, &timedOut) == WaitEnd::Exit;
        }
        if (giveUp) {
            if (!GiveUpReply(*this, m_msgBusRef, queue, id, reply)) return false;
            waiter.Used();
            timedOut = false;
            return true;
        }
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

struct DumpRequest {
    const wxString* mask;
    bool globals, traceback, locals;
};

// Every thread is asked, whatever its domain; a thread's interpreter is reached under the
// thread's own lock, so that it cannot be replaced or deleted meanwhile.
void AskThreadForDump(CRunnable* thread, void* user)
{
    const DumpRequest* r = static_cast<const DumpRequest*>(user);
    if (!thread) return;
    if (thread->RequestLogState(*r->mask, r->globals, r->traceback, r->locals)) thread->Awaken();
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
        CLuaInterpreter::CollectGarbage(m_L);
        dump = CLuaInterpreter::DumpState(m_L, name, globals, traceback, locals);
    }
    // What the collection freed (a drained burst of messages, say) goes back to the system.
    VykPlatform::ReleaseFreeHeap();
    CLuaInterpreter::LogDump(mask, dump);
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

} // namespace VykCore
