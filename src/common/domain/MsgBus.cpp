// The domain's message bus. The queues are kept by the object of the agent's module
// "vyk.DomInternal.msgBus" in the domain state; the waiting is done here, never while the
// domain's Lua lock is held.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/domain/DomInterpreter.h"
#include "logging/Log.h"
#include "platform/Clock.h"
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
    return m_domInterp->LoadObject(kBusObject, m_msgBusRef);
}

namespace {

// One call of the bus object, object:field(args...) with nresults results. A wake-up that the
// object asks for while it runs is given to the waiters of the queue once the Lua lock is
// released.
bool BusCall(DomPrivateData& body, int& ref, const std::string& queue, const char* op, const char* field,
             DomCallMode mode, const DomBridgeArg* args, int nargs, DomValue* results, int nresults)
{
    bool wake = false;
    bool ran = false;
    {
        std::lock_guard<std::recursive_mutex> lock(body.LuaLock());
        body.BeginBusCall();
        ran = body.DomInterpreter().CallObject(kBusObject, ref, op, field, mode, args, nargs, results, nresults);
        wake = body.EndBusCall();
    }
    if (wake) body.WakeQueue(queue);
    return ran;
}

} // namespace

unsigned DomPrivateData::MsgBusEnqueue(const std::string& queue, const std::string& message, bool flag)
{
    const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Str(message), DomBridgeArg::Bool(flag)};
    DomValue r;
    return BusCall(*this, m_msgBusRef, queue, "MsgBusEnqueue", "enqueue", DomCallMode::Method, args, 3, &r, 1)
               ? DomValueToUnsigned(r)
               : 0;
}

bool DomPrivateData::MsgBusReply(const std::string& queue, unsigned id, const std::string& reply)
{
    const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Num(id), DomBridgeArg::Str(reply)};
    DomValue r;
    return BusCall(*this, m_msgBusRef, queue, "MsgBusReply", "reply", DomCallMode::Method, args, 3, &r, 1) &&
           DomValueToBoolean(r);
}

unsigned DomPrivateData::MsgBusQueueLen(const std::string& queue, unsigned* first, unsigned* second)
{
    const DomBridgeArg arg = DomBridgeArg::Str(queue);
    DomValue r[3];
    if (!BusCall(*this, m_msgBusRef, queue, "MsgBusQueueLen", "queueLen", DomCallMode::Method, &arg, 1, r, 3))
        return 0;
    if (first) *first = DomValueToUnsigned(r[1]);
    if (second) *second = DomValueToUnsigned(r[2]);
    return DomValueToUnsigned(r[0]);
}

void DomPrivateData::MsgBusTerminate(const std::string& queue)
{
    const DomBridgeArg arg = DomBridgeArg::Str(queue);
    BusCall(*this, m_msgBusRef, queue, "MsgBusTerminate", "terminate", DomCallMode::Method, &arg, 1, nullptr, 0);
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
        const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Bool(attempt == 0 && timeoutMs != 0),
                                     DomBridgeArg::Bool(flag)};
        DomValue r[2];
        int found = -1;
        if (BusCall(*this, m_msgBusRef, queue, "MsgBusDequeue", "dequeue", DomCallMode::Method, args, 3, r, 2)) {
            if (r[0].type == DomValue::String) {
                message = std::move(r[0].text);
                id = DomValueToUnsigned(r[1]);
                found = 1;
            } else if (r[0].type == DomValue::Nil) {
                found = 0;
            }
        }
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
    const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Num(id)};
    DomValue r;
    if (!BusCall(body, ref, queue, "MsgBusGetReply", "abandon", DomCallMode::MethodIfPresent, args, 2, &r, 1) ||
        r.type != DomValue::String)
        return false;
    reply = std::move(r.text);
    return true;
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
        const DomBridgeArg args[] = {DomBridgeArg::Str(queue), DomBridgeArg::Num(id)};
        DomValue r;
        int state = -1;
        if (BusCall(*this, m_msgBusRef, queue, "MsgBusGetReply", "getReply", DomCallMode::Method, args, 2, &r, 1)) {
            if (r.type == DomValue::String) {
                reply = std::move(r.text);
                state = 1;
            } else if (r.type != DomValue::Boolean) {
                gone = true;
            } else {
                state = 0;
            }
        }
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

} // namespace VykCore
