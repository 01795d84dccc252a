#pragma once
// Worker threads. Every thread that the library starts is a CRunnable: a framework
// thread with a process-wide 32-bit handle, a domain, a wake-up, an exit request and
// exit event, a timed sleep that enforces an optional CPU limit, an optional Lua
// interpreter and its own log target.
#include <wx/thread.h>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/string.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include "platform/Export.h"
#include "platform/Event.h"
#include "platform/HandleRegistry.h"
#include "threadMgr/ThreadInterpreter.h"

struct lua_State;

namespace VykCore {

class CDom;
class CRunnable;

// A manual-reset signal that threads wait on, without a kernel object of its own.
class VYK_EXPORT CRunnableSignal {
public:
    void Set();
    void Reset();
    bool IsSet();
    // True when set (now or within ms).
    bool Wait(uint32_t ms);

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_set = false;
};

// Connections to the domain runtime, the reporting path and the log files, filled in
// by those parts at start-up. A field left null keeps the built-in behaviour noted.
struct RunnableHooks {
    // A new handle of its own on dom's domain (null: the thread keeps no domain).
    CDom* (*domCopy)(CDom* dom) = nullptr;
    void (*domDelete)(CDom* dom) = nullptr;
    // Reads a 64-bit integer / text variable of the domain; false when unset.
    bool (*domReadInt64)(CDom* dom, const char* name, int64_t* value) = nullptr;
    bool (*domReadText)(CDom* dom, const char* name, wxString* value) = nullptr;
    // The calling thread's domain when it is not a worker (null: none).
    CDom* (*domThis)() = nullptr;
    // Signals the domain's wake condition (null: nothing to wake).
    void (*domWake)(CDom* dom) = nullptr;
    // The domain's shutdown test with a wait (null: never shutting down).
    bool (*domShouldExit)(CDom* dom, uint32_t ms) = nullptr;
    // Reports an error through the agent-event path (null: an event-log entry of the
    // platform's event log under "app.name.long" or "vyk", and an error log line).
    void (*agentEvent)(CDom* dom, uint32_t eventLogId, uint32_t agentEventId, const wxString& text) = nullptr;
    // Creates the log target of a thread that has none (null: a target that forwards
    // to the main thread's target).
    wxLog* (*newLogTarget)(CRunnable* thread) = nullptr;
    // Makes a new interpreter of that name for the thread (null: InitLua throws
    // std::runtime_error, the thread gets none).
    IThreadInterpreter* (*newInterpreter)(CRunnable* thread, const wchar_t* name) = nullptr;
    // The full set-up of InitLua on the thread's interpreter, already in place; throws
    // std::runtime_error with its text (null: nothing beyond the bare interpreter).
    void (*setUpInterpreter)(CRunnable* thread, IThreadInterpreter* interp) = nullptr;
};

VYK_EXPORT void SetRunnableHooks(const RunnableHooks& hooks);
VYK_EXPORT const RunnableHooks& GetRunnableHooks();

// Kernel plus user CPU time of the calling thread in milliseconds, 0 when unknown.
VYK_EXPORT int64_t GetCurrentThreadTime();

// One row of the thread-times table: a live worker's name (UTF-8), lifetime and CPU
// time in ms and kernel thread id. Taken under the table's lock; advances each
// record's running count like every query.
struct ThreadTimeRow {
    std::string name;
    uint64_t lifetimeMs;
    uint64_t cpuMs;
    uint64_t tid;
};
VYK_EXPORT std::vector<ThreadTimeRow> ThreadTimesQuery();

// A subclass stops its thread in its own destructor (StopThread or join): the thread
// calls the subclass's members until it ends. The base destructor waits a bounded time
// for a thread still running and logs when it gives up.
class VYK_EXPORT CRunnable : public wxThread {
public:
    using ThreadFunc = void (*)(CRunnable* thread, void* user);

    static const unsigned s_DefaultStack;   // 0: the framework's default
    static VykPlatform::HandleRegistry<CRunnable*> s_Threads;

    // The framework's own test is still reachable.
    using wxThread::TestDestroy;

    ~CRunnable() override;

    // Life.
    void start(int priority, bool create, unsigned stackSize);
    void startWithDefaults() { start(50, true, 0); }
    intptr_t join();
    bool isRunning();
    virtual wxThreadError Delete(ExitCode* rc = nullptr);
    void StopThread(const char* traceMask);

    // Naming and work of the subclass.
    virtual const char* GetThreadName() = 0;

    // Waking and exiting (callable from any thread).
    virtual void Awaken();
    static bool AwakenByHandle(uint32_t handle);
    virtual void interrupt();
    virtual void requestExit();
    bool ExitRequested() const { return m_exitRequested.load(); }
    // The exit event, created on first use (manual reset, not signalled), and its
    // number in the platform's event registry.
    VykPlatform::VykEventPtr ShouldExitChannel();
    uint32_t ShouldExitChannelId();
    // Sleeps up to ms (and what the CPU limit asks), ending early on a wake-up;
    // true when the thread is asked to exit. Called by the thread itself.
    virtual bool TestDestroy(uint32_t ms, bool* timedOut);
    // Sleeps up to ms, ending early when the thread is asked to exit (wake-ups do not end
    // it); true when the exit was asked. Called by the thread itself.
    bool SleepUnlessExit(uint32_t ms);
    void SetAwakenEvents(std::vector<VykPlatform::VykEventPtr> events);
    void RemoveAwakenEvent(const VykPlatform::VykEventPtr& event);

    // Registry and accessors.
    static CRunnable* ThreadGet(uint32_t handle);
    // Whether the object is a registered thread, compared by address only.
    static bool IsLive(const CRunnable* thread);
    static void ThreadForeach(ThreadFunc func, void* user);
    static CRunnable* This();
    static uint32_t hThis();
    static CRunnable* FromLua(lua_State* L);
    // Lua functions "StopThread" and "TestDestroy" of "SLB.Runnable" (self at 1).
    static int StopThreadLua(lua_State* L);
    static int TestDestroyLua(lua_State* L);
    uint32_t GetHandle() const { return m_handle; }
    CDom* GetDom() const { return m_dom.load(std::memory_order_acquire); }
    // Gives the thread a handle of its own on dom's domain and returns a handle on the
    // previous domain that the caller owns (null when there was none); null changes
    // nothing and returns the current handle. The thread's previous handle stays alive
    // until the object goes, since the thread may still be using it.
    CDom* SetDom(CDom* dom);
    void SetLogger(wxLog* target);
    void SetNeedsDeleteSignal(bool value) { m_needsDeleteSignal = value; }
    bool GetNeedsDeleteSignal() const { return m_needsDeleteSignal; }
    IThreadInterpreter* Lua() const { return m_interp; }
    // From any thread: asks the thread's interpreter, if it has one, for a dump at its next
    // Lua step (IThreadInterpreter::LogState), under the lock that guards its replacement.
    bool RequestLogState(const wxString& mask, bool globals, bool traceback, bool locals);
    lua_State* L() const { return m_L; }
    unsigned SetCPULimit(unsigned percent) { return m_cpuLimit = percent; }
    unsigned GetCPULimit() const { return m_cpuLimit; }
    int64_t CheckCPULimit();
    wxString GetCPUTimeStr();
    intptr_t GetExitCodeValue() const { return m_exitCode; }

    // Stack size that the domain's "app.stackKB" asks for (0: the framework's default).
    static unsigned StackBytesFromKB(int64_t kb);
    // Upper bound of the destructor's wait for a thread that is still running.
    static void SetDestroyWaitMs(uint32_t ms);

    // The owner's way to let go of a thread object it made with new: asks a running thread to
    // exit (and OnRelease), waits for its end at most waitMs (capped by the bound of
    // SetDestroyWaitMs) and deletes it. A thread that does not end by then is logged once and
    // left running with its object, interpreter and domain, never freed under it; it is
    // deleted by a later ReapReleased once it has ended.
    static void Release(CRunnable* thread, uint32_t waitMs);
    // Ends a running thread without cancelling it: the exit request, interrupt and OnRelease,
    // then a wait for the end of at most waitMs. No error once it has ended (its locks are
    // released by its own unwinding), a misc error when it has not ended by then.
    wxThreadError StopRunning(uint32_t waitMs);
    static constexpr uint32_t kCollectWaitMs = 1000;   // the wait of a collected Lua object
    // Deletes the released threads that have ended, waiting for the others up to waitMs;
    // returns how many are still running.
    static size_t ReapReleased(uint32_t waitMs);

    // A count that grows whenever a thread of the library ends, and the wait for it to pass
    // `seen` (at most ms; false on time-out): for owners waiting on several threads.
    static uint64_t EndCount();
    static bool WaitForEndAfter(uint64_t seen, uint32_t ms);
    // The worker name that the calling thread's state dumps show: the name of the worker
    // thread while it runs (null on other threads, and before and after the run).
    static const char* CurrentWorkerName();

protected:
    explicit CRunnable(bool needsDeleteSignal = false, int idealProcessor = -1, bool detached = false);

    virtual void OnRun() = 0;
    ExitCode Entry() override;
    void OnExit() override;

    void SetIdealProcessor(int processor) { m_idealProcessor = processor; }
    // Called by Release for a running thread after the exit request: a subclass stops work
    // that the request does not reach.
    virtual void OnRelease() {}
    // For the destructor of a subclass, whose members the thread uses until it ends: asks
    // a running thread to exit and waits for its end at most the bound of SetDestroyWaitMs;
    // logs and returns false when it gives up (the thread is then left running).
    bool EndBeforeDestroy();
    bool EndWithin(uint32_t bound);
    // Gives the thread a new interpreter of that name (a previous one is closed). With full,
    // also the globals dom0 and dom, the domain's package paths, module loader and path patch;
    // a failure of the loader (a missing "callback" module) or of the patch throws
    // std::runtime_error with its text, the interpreter being set up as far as it could be.
    void InitLua(const wchar_t* name, bool full);
    // Takes over an interpreter (deleted when the thread ends or another replaces it)
    // and records this thread in its registry under "VykCore::CRunnable".
    void SetInterpreter(IThreadInterpreter* interp);

    // Test seams for the CPU limit: the clocks it reads.
    virtual int64_t CpuTimeNow() { return GetCurrentThreadTime(); }
    virtual uint32_t TickNow();

private:
    void SetThreadName(const char* name);
    uint32_t ThreadRegister();
    static CRunnable* ThreadUnRegister(uint32_t handle);
    void ReportException(const wxString& detail, uint32_t id);
    void ReleaseInterpreter();

    bool m_needsDeleteSignal;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_exitRequested{false};
    // Set by Delete before it wakes the thread, so that the wake-up cannot be taken
    // before the framework's own request is visible.
    std::atomic<bool> m_deleteRequested{false};
    int m_idealProcessor;
    std::mutex m_eventsLock;
    std::vector<VykPlatform::VykEventPtr> m_awakenEvents;
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCond;
    bool m_awakened = false;
    uint32_t m_lastCheckTick = 0;
    int64_t m_cpuAtStart = 0;
    int64_t m_cpuAtLastCheck = 0;
    int64_t m_cpuLimitSleepTotal = 0;
    int64_t m_waitTotal = 0;
    unsigned m_cpuLimit = 0;
    int64_t m_startMs = 0;   // wall time of the run's start, ms since 1970 UTC; 0 before
    uint32_t m_handle = 0;
    std::atomic<CDom*> m_dom{nullptr};
    std::mutex m_domLock;            // serialises SetDom; guards m_retiredDoms
    std::vector<CDom*> m_retiredDoms;
    wxLog* m_logTarget = nullptr;
    IThreadInterpreter* m_interp = nullptr;
    std::mutex m_interpLock;  // guards m_interp against readers on other threads
    lua_State* m_L = nullptr;
    std::recursive_mutex m_exitEventLock;
    VykPlatform::VykEventPtr m_exitEvent;
    uint32_t m_exitEventId = 0;
    // Set when the thread function has ended (after OnExit).
    CRunnableSignal m_ended;
    std::atomic<bool> m_created{false};
    std::atomic<bool> m_joined{false};
    std::atomic<bool> m_abandoned{false};   // given up on by EndBeforeDestroy
    std::atomic<intptr_t> m_exitCode{-1};
    std::string m_startName;   // for reports after the subclass is gone
};

} // namespace VykCore
