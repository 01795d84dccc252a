#include "threadMgr/Runnable.h"
#include "common/WallClockDate.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "platform/Clock.h"
#include "platform/CrashDump.h"
#include "platform/EventLog.h"
#include "platform/Thread.h"
#include <wx/wxsqlite3.h>
#include <openssl/rand.h>
#include <cxxabi.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>

namespace VykCore {

namespace {

RunnableHooks& Hooks()
{
    static RunnableHooks hooks;
    return hooks;
}

std::atomic<uint32_t> s_destroyWaitMs{30000};

// The running worker's name, for the state dumps of its interpreters.
thread_local const char* t_workerName = nullptr;

// Log target of a worker thread until the log files provide their own: every record
// goes to the main thread's target, one record at a time.
class CThreadLogForwarder : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        // Without a target of its own a worker's record is queued by the framework
        // for the main target, which the host flushes.
        wxLog* self = wxLog::SetThreadActiveTarget(nullptr);
        wxLog::OnLog(level, msg, info);
        wxLog::SetThreadActiveTarget(self);
    }
};

// The log target of every worker without one of its own: it keeps no state.
wxLog& SharedLogForwarder()
{
    static wxLog* const forwarder = new CThreadLogForwarder;   // never destroyed: workers may outlive exit
    return *forwarder;
}

// The active log target of a worker whose own target is made at its first record: a thread
// that never logs never makes one. At the first record it makes the thread's target, hands
// it over (the thread's target from then on) and passes the record on. It keeps no state.
class CFirstRecordLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};

wxLog& FirstRecordLog()
{
    static wxLog* const starter = new CFirstRecordLog;   // never destroyed: workers may outlive exit
    return *starter;
}

// Set while this thread makes its own target: what making it logs goes to the main target.
thread_local bool t_makingLogTarget = false;
// The object whose Entry runs on this thread (its memory may be gone once it was abandoned).
thread_local CRunnable* t_runnable = nullptr;

// Makes target the thread's own, or only its active target when the object was destroyed
// while the thread ran.
void AdoptLogTarget(CRunnable* self, wxLog* target);
// An object made where an abandoned one was is not that one.
void ForgetAbandoned(const CRunnable* thread);

void CFirstRecordLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    CRunnable* self = t_runnable;
    wxLog* own = nullptr;
    if (self && !t_makingLogTarget && Hooks().newLogTarget) {
        t_makingLogTarget = true;
        wxLog::SetThreadActiveTarget(nullptr);
        try {
            own = Hooks().newLogTarget(self);
        } catch (...) {
            own = nullptr;
        }
        t_makingLogTarget = false;
        if (own)
            AdoptLogTarget(self, own);
        else
            wxLog::SetThreadActiveTarget(&SharedLogForwarder());
    }
    if (own) {
        own->LogRecord(level, msg, info);
        return;
    }
    wxLog* active = wxLog::SetThreadActiveTarget(nullptr);
    wxLog::OnLog(level, msg, info);
    wxLog::SetThreadActiveTarget(active);
}

// One record of the thread-times table.
struct ThreadTimeRecord {
    std::string name;   // the thread's name as given (bytes), made text only when listed
    uint32_t startTick = 0;
    uint32_t lastQueryTick = 0;
    uint64_t runningTicks = 0;
    uint64_t tid = 0;
    uint64_t cpuClock = 0;   // the platform's CPU clock of the thread
};
using ThreadTimePtr = std::shared_ptr<ThreadTimeRecord>;

VykPlatform::HandleRegistry<ThreadTimePtr>& ThreadTimes()
{
    static VykPlatform::HandleRegistry<ThreadTimePtr> table;
    return table;
}

wxString TextFromBytes(const char* text)
{
    if (!text) return wxString();
    wxString out = wxString::FromUTF8(text);
    if (out.empty() && *text) out = wxString(text, wxConvISO8859_1);
    return out;
}

// The agent-event path when no domain runtime is connected: the event-log entry and
// the error line.
void ReportWithoutDomain(CDom* dom, uint32_t eventLogId, uint32_t, const wxString& text)
{
    if (eventLogId == 0) return;
    wxString source("vyk");
    const RunnableHooks& hooks = Hooks();
    wxString configured;
    if (dom && hooks.domReadText && hooks.domReadText(dom, "app.name.long", &configured) && !configured.empty())
        source = configured;
    std::vector<std::string> strings;
    if (!text.empty()) strings.push_back(std::string(text.utf8_str()));
    VykPlatform::ReportEvent(std::string(source.utf8_str()), VykPlatform::kEventLogError,
                             uint16_t(eventLogId / 1000), eventLogId | 0xC0000000u, strings);
    if (!text.empty()) VYK_LOG(wxLOG_Error, "Error event %d: %s", int(eventLogId), text);
}

wxString MsText(int64_t ms)
{
    return wxTimeSpan::Milliseconds(wxLongLong(ms)).Format("%H:%M:%S.%l");
}

} // namespace

void CRunnableSignal::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_set = true;
    }
    m_cond.notify_all();
}

void CRunnableSignal::Reset()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_set = false;
}

bool CRunnableSignal::IsSet()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_set;
}

bool CRunnableSignal::Wait(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (ms == VykPlatform::kInfinite) {
        m_cond.wait(lock, [&] { return m_set; });
        return true;
    }
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_set; });
}

const unsigned CRunnable::s_DefaultStack = 0;
VykPlatform::HandleRegistry<CRunnable*> CRunnable::s_Threads(100);

void SetRunnableHooks(const RunnableHooks& hooks)
{
    Hooks() = hooks;
}

const RunnableHooks& GetRunnableHooks()
{
    return Hooks();
}

int64_t GetCurrentThreadTime()
{
    return int64_t(VykPlatform::CurrentThreadCpuMs());
}

// ---- construction and registry ----

CRunnable::CRunnable(bool needsDeleteSignal, int idealProcessor, bool detached)
    : wxThread(detached ? wxTHREAD_DETACHED : wxTHREAD_JOINABLE),
      m_needsDeleteSignal(needsDeleteSignal),
      m_idealProcessor(idealProcessor)
{
    ForgetAbandoned(this);
    m_handle = ThreadRegister();
}

bool CRunnable::EndBeforeDestroy()
{
    return EndWithin(s_destroyWaitMs.load());
}

bool CRunnable::EndWithin(uint32_t bound)
{
    if (m_abandoned.load()) return false;
    if (!m_created.load() || m_joined.load() || IsDetached() || wxThread::This() == this) return true;
    if (isRunning()) {
        requestExit();
        interrupt();
        OnRelease();
    }
    if (m_ended.Wait(bound)) {
        Wait(wxTHREAD_WAIT_BLOCK);
        m_joined = true;
        return true;
    }
    m_abandoned = true;
    VYK_LOG(wxLOG_Error, "Thread '%s' did not end within %u ms of its release; it is left running.",
            TextFromBytes(m_startName.c_str()), unsigned(bound));
    return false;
}

namespace {
std::mutex s_releasedLock;
std::vector<CRunnable*>& Released()
{
    static std::vector<CRunnable*> list;
    return list;
}

std::mutex s_keptLock;
// Log targets of threads whose objects were destroyed while they still ran.
std::vector<wxLog*>& Kept()
{
    static std::vector<wxLog*>* kept = new std::vector<wxLog*>;
    return *kept;
}
// Those objects (compared, never used); an object made at the same place leaves the list.
std::set<const CRunnable*>& Abandoned()
{
    static std::set<const CRunnable*>* abandoned = new std::set<const CRunnable*>;
    return *abandoned;
}
std::atomic<bool> s_anyAbandoned{false};

// The thread's log target (read under the lock: the thread may make it at any time) is kept
// in a process-wide list, so that it stays reachable; so is the target it makes later.
void KeepForAbandonedThread(const CRunnable* thread, wxLog* const* target)
{
    std::lock_guard<std::mutex> lock(s_keptLock);
    Abandoned().insert(thread);
    s_anyAbandoned = true;
    if (*target) Kept().push_back(*target);
}

void ForgetAbandoned(const CRunnable* thread)
{
    if (!s_anyAbandoned.load()) return;
    std::lock_guard<std::mutex> lock(s_keptLock);
    Abandoned().erase(thread);
}

void AdoptLogTarget(CRunnable* self, wxLog* target)
{
    std::lock_guard<std::mutex> lock(s_keptLock);
    if (s_anyAbandoned.load() && Abandoned().count(self)) {
        Kept().push_back(target);
        wxLog::SetThreadActiveTarget(target);
        return;
    }
    self->SetLogger(target);
}

std::mutex s_endLock;
std::condition_variable s_endCond;
uint64_t s_endCount = 0;
} // namespace

void CRunnable::Release(CRunnable* thread, uint32_t waitMs)
{
    if (!thread) return;
    ReapReleased(0);
    const uint32_t bound = std::min(waitMs, s_destroyWaitMs.load());
    if (thread->EndWithin(bound)) {
        delete thread;
        return;
    }
    std::lock_guard<std::mutex> lock(s_releasedLock);
    Released().push_back(thread);
}

wxThreadError CRunnable::StopRunning(uint32_t waitMs)
{
    if (!isRunning()) return wxTHREAD_NOT_RUNNING;
    requestExit();
    interrupt();
    OnRelease();
    if (!m_ended.Wait(std::min(waitMs, s_destroyWaitMs.load()))) return wxTHREAD_MISC_ERROR;
    return wxTHREAD_NO_ERROR;
}

size_t CRunnable::ReapReleased(uint32_t waitMs)
{
    const uint64_t deadline = VykPlatform::MonotonicMillis() + waitMs;
    for (;;) {
        std::vector<CRunnable*> ended;
        size_t running = 0;
        const uint64_t seen = EndCount();
        {
            std::lock_guard<std::mutex> lock(s_releasedLock);
            auto& list = Released();
            for (auto it = list.begin(); it != list.end();) {
                if ((*it)->m_ended.IsSet()) {
                    ended.push_back(*it);
                    it = list.erase(it);
                } else {
                    ++it;
                    ++running;
                }
            }
        }
        for (CRunnable* thread : ended) {
            thread->Wait(wxTHREAD_WAIT_BLOCK);
            thread->m_joined = true;
            thread->m_abandoned = false;
            delete thread;
        }
        const uint64_t now = VykPlatform::MonotonicMillis();
        if (running == 0 || now >= deadline) return running;
        WaitForEndAfter(seen, uint32_t(deadline - now) + 1);
    }
}

uint64_t CRunnable::EndCount()
{
    std::lock_guard<std::mutex> lock(s_endLock);
    return s_endCount;
}

bool CRunnable::WaitForEndAfter(uint64_t seen, uint32_t ms)
{
    std::unique_lock<std::mutex> lock(s_endLock);
    return s_endCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s_endCount != seen; });
}

CRunnable::~CRunnable()
{
    const bool ended = EndBeforeDestroy();
    if (m_handle) ThreadTimes().Remove(m_handle);   // a thread given up on leaves no record
    ThreadUnRegister(m_handle);
    m_handle = 0;
    if (!ended) {
        // The thread still runs and may use all of these: they are left to it. Its log target
        // is kept in a process-wide list, so that it stays reachable (a deliberate leak, never
        // freed under the thread).
        KeepForAbandonedThread(this, &m_logTarget);
        return;
    }
    ReleaseInterpreter();
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        m_awakenEvents.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_domLock);
        if (CDom* dom = m_dom.exchange(nullptr))
            if (Hooks().domDelete) Hooks().domDelete(dom);
        for (CDom* retired : m_retiredDoms)
            if (Hooks().domDelete) Hooks().domDelete(retired);
        m_retiredDoms.clear();
    }
    delete m_logTarget;
    m_logTarget = nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_exitEventLock);
    if (m_exitEventId) VykPlatform::Events().Remove(m_exitEventId);
    m_exitEvent.reset();
}

uint32_t CRunnable::ThreadRegister()
{
    uint32_t candidate = uint32_t(reinterpret_cast<uintptr_t>(this));
    // The random step is drawn when the first candidate is taken: most threads never need it.
    uint16_t step = 0;
    for (;;) {
        if (candidate != 0 && s_Threads.Claim(candidate, this)) return candidate;
        if (step == 0) {
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&step), sizeof step) != 1) step = 1;
            if (step == 0) step = 1;
        }
        candidate -= step;
    }
}

CRunnable* CRunnable::ThreadUnRegister(uint32_t handle)
{
    if (handle == 0) return nullptr;
    return s_Threads.Remove(handle);
}

CRunnable* CRunnable::ThreadGet(uint32_t handle)
{
    return s_Threads.Find(handle);
}

bool CRunnable::IsLive(const CRunnable* thread)
{
    if (!thread) return false;
    bool found = false;
    s_Threads.ForEach([&](uint32_t, CRunnable* entry) { found = found || entry == thread; });
    return found;
}

void CRunnable::ThreadForeach(ThreadFunc func, void* user)
{
    if (!func) return;
    s_Threads.ForEach([&](uint32_t, CRunnable* thread) { func(thread, user); });
}

CRunnable* CRunnable::This()
{
    return dynamic_cast<CRunnable*>(wxThread::This());
}

uint32_t CRunnable::hThis()
{
    CRunnable* self = This();
    return self ? self->m_handle : 0;
}

void CRunnable::ReleaseInterpreter()
{
    IThreadInterpreter* interp = nullptr;
    {
        std::lock_guard<std::mutex> g(m_interpLock);
        interp = m_interp;
        m_interp = nullptr;
    }
    m_L = nullptr;
    delete interp;
}

IThreadInterpreter::~IThreadInterpreter() = default;

const char* CRunnable::CurrentWorkerName()
{
    return t_workerName;
}

void CRunnable::InitLua(const wchar_t* name, bool full)
{
    SetInterpreter(nullptr);
    const RunnableHooks& hooks = Hooks();
    if (!hooks.newInterpreter) throw std::runtime_error("cannot set up its Lua interpreter: none is available");
    SetInterpreter(hooks.newInterpreter(this, name));
    if (full && m_interp && hooks.setUpInterpreter) hooks.setUpInterpreter(this, m_interp);
}

void CRunnable::SetInterpreter(IThreadInterpreter* interp)
{
    if (interp == m_interp) return;
    ReleaseInterpreter();
    {
        std::lock_guard<std::mutex> g(m_interpLock);
        m_interp = interp;
    }
    m_L = interp ? interp->L() : nullptr;
    // Without the record FromLua finds no thread for this state; CRunnable::This() still does.
    if (m_L && !interp->RecordThread(m_handle))
        VYK_LOG(wxLOG_Error, "Thread '%s': cannot record the thread in its interpreter",
                wxString::FromUTF8(GetThreadName() ? GetThreadName() : ""));
}

bool CRunnable::RequestLogState(const wxString& mask, bool globals, bool traceback, bool locals)
{
    std::lock_guard<std::mutex> g(m_interpLock);
    if (!m_interp) return false;
    m_interp->LogState(mask.wc_str(), globals, traceback, locals);
    return true;
}

CDom* CRunnable::SetDom(CDom* dom)
{
    if (!dom) return GetDom();
    const RunnableHooks& hooks = Hooks();
    CDom* fresh = hooks.domCopy ? hooks.domCopy(dom) : nullptr;
    std::lock_guard<std::mutex> lock(m_domLock);
    CDom* previous = m_dom.exchange(fresh, std::memory_order_acq_rel);
    if (!previous) return nullptr;
    // The thread may hold the previous handle in a wait right now: it is retired, not
    // deleted, and the caller gets a copy of its own.
    CDom* copy = hooks.domCopy ? hooks.domCopy(previous) : nullptr;
    try {
        m_retiredDoms.push_back(previous);
    } catch (...) {
        m_dom.store(previous, std::memory_order_release);
        if (hooks.domDelete) {
            hooks.domDelete(fresh);
            hooks.domDelete(copy);
        }
        throw;
    }
    return copy;
}

void CRunnable::SetLogger(wxLog* target)
{
    wxLog* previous = m_logTarget;
    m_logTarget = target;
    wxLog::SetThreadActiveTarget(target);
    if (previous && previous != target) delete previous;
}

void CRunnable::SetDestroyWaitMs(uint32_t ms)
{
    s_destroyWaitMs = ms;
}

unsigned CRunnable::StackBytesFromKB(int64_t kb)
{
    return kb >= 1 && kb <= 8191 ? unsigned(kb) * 1024u : 0u;
}

// ---- life ----

void CRunnable::start(int priority, bool create, unsigned stackSize)
{
    // A thread runs once: a second start, also after the first run ended, must not
    // tear down the state of that run (the framework cannot run a thread twice).
    if (m_started.load() || IsAlive() || m_created.load()) return;
    try {
        if (stackSize == 0 && GetDom() && Hooks().domReadInt64) {
            int64_t kb = 0;
            if (Hooks().domReadInt64(GetDom(), "app.stackKB", &kb)) stackSize = StackBytesFromKB(kb);
        }
        m_exitRequested = false;
        m_deleteRequested = false;
        if (const char* name = GetThreadName()) m_startName = name;
        if (create) Create(stackSize);
        if (priority != 50) SetPriority(unsigned(priority < 0 ? 0 : priority > 100 ? 100 : priority));
        // Ideal processor: nothing to apply on this platform.
        m_started = true;
        m_joined = false;
        m_ended.Reset();
        if (Run() == wxTHREAD_NO_ERROR) {
            m_created = true;
        } else {
            // The thread function will never run to clear the state it would clear.
            m_created = false;
            OnExit();
        }
    } catch (...) {
        OnExit();
    }
}

intptr_t CRunnable::join()
{
    profiler_blockexternal();
    if (m_created.load() && !m_joined.load() && !IsDetached() && wxThread::This() != this) {
        Wait(wxTHREAD_WAIT_BLOCK);
        m_joined = true;
    }
    profiler_running();
    return m_exitCode.load();
}

bool CRunnable::isRunning()
{
    return IsAlive() || m_started.load();
}

wxThreadError CRunnable::Delete(ExitCode* rc)
{
    m_deleteRequested = true;
    interrupt();
    // The framework's request is seen by TestDestroy; wake a thread sleeping there.
    Awaken();
    if (!m_created.load() || m_joined.load()) {
        if (rc) *rc = reinterpret_cast<ExitCode>(m_exitCode.load());
        return m_created.load() ? wxTHREAD_NO_ERROR : wxTHREAD_NOT_RUNNING;
    }
    const bool detached = IsDetached();
    const wxThreadError err = wxThread::Delete(rc, wxTHREAD_WAIT_BLOCK);
    if (detached) return err;   // the framework may have deleted it already
    // The framework's Delete does not join a thread that had already ended, whose stack
    // would then stay allocated: join it here (nothing to do once joined).
    if (wxThread::This() != this) {
        Wait(wxTHREAD_WAIT_BLOCK);
        m_joined = true;
    }
    return err;
}

void CRunnable::StopThread(const char* traceMask)
{
    profiler_blockexternal();
    // The texts of the trace are made only when there is one to write.
    wxString mask, name;
    const bool trace = traceMask && LogTraceIsEnabled(mask = TextFromBytes(traceMask));
    if (trace) name = TextFromBytes(GetThreadName());
    if (trace) LogTrace(mask, __FILE__, __LINE__, __func__, wxString::Format("Shutting down %.64s...", name));
    // A thread that stops itself is only asked to exit: it cannot wait for its own end.
    const bool self = wxThread::This() == this;
    if (isRunning()) {
        requestExit();
        interrupt();
        while (!self && isRunning()) m_ended.Wait(10);
    }
    profiler_blockexternal();
    if (m_created.load() && !m_joined.load() && !IsDetached() && wxThread::This() != this) {
        Wait(wxTHREAD_WAIT_BLOCK);
        m_joined = true;
    }
    profiler_running();
    if (trace && !self) LogTrace(mask, __FILE__, __LINE__, __func__, wxString::Format("%.64s terminated", name));
    profiler_running();
}

// ---- the thread function ----

uint32_t CRunnable::TickNow()
{
    return VykPlatform::TickCount();
}

void CRunnable::ReportException(const wxString& detail, uint32_t id)
{
    const wxString name = TextFromBytes(GetThreadName());
    const wxString text = wxString::Format("Thread '%.128s': %.2048s", name, detail);
    const RunnableHooks& hooks = Hooks();
    if (hooks.agentEvent)
        hooks.agentEvent(GetDom(), id, id, text);
    else
        ReportWithoutDomain(GetDom(), id, id, text);
}

wxThread::ExitCode CRunnable::Entry()
{
    profiler_threadcreate();
    VykPlatform::PrepareThreadForCrashes();   // its own stack for the crash handler
    t_runnable = this;
    // A thread without a target of its own gets one at its first record.
    wxLog::SetThreadActiveTarget(m_logTarget                ? m_logTarget
                                 : Hooks().newLogTarget ? &FirstRecordLog()
                                                        : &SharedLogForwarder());

    m_cpuAtStart = m_cpuAtLastCheck = CpuTimeNow();
    m_cpuLimitSleepTotal = 0;
    m_waitTotal = 0;
    m_startMs = VykPlatform::WallClockMillis();
    m_lastCheckTick = TickNow();

    const uint32_t handle = m_handle;
    if (!ThreadTimes().Find(handle)) {
        auto rec = std::make_shared<ThreadTimeRecord>();
        if (const char* name = GetThreadName()) rec->name = name;
        rec->startTick = VykPlatform::TickCount();
        rec->tid = VykPlatform::CurrentThreadId();
        rec->cpuClock = VykPlatform::CurrentThreadCpuClock();
        ThreadTimes().Claim(handle, rec);
    }

    intptr_t rc = -1;
    // COM initialisation and self-impersonation have nothing to do on this platform.
    try {
        try {
            SetThreadName(GetThreadName());
            profiler_running();
            OnRun();
            profiler_idle();
            rc = 0;
        } catch (abi::__forced_unwind&) {
            throw;   // thread cancellation must go on unwinding
        } catch (const wxSQLite3Exception& e) {
            ReportException(e.GetMessage(), 3010);
        } catch (const std::exception& e) {
            ReportException(TextFromBytes(e.what()), 5001);
        } catch (const char* text) {
            ReportException(TextFromBytes(text), 5001);
        } catch (unsigned value) {
            const wxString name = TextFromBytes(GetThreadName());
            const wxString text = wxString::Format("Thread '%.128s': %#x", name, value);
            if (Hooks().agentEvent)
                Hooks().agentEvent(GetDom(), 5001, 5001, text);
            else
                ReportWithoutDomain(GetDom(), 5001, 5001, text);
        } catch (...) {
            ReportException("unknown exception", 5001);
        }
    } catch (abi::__forced_unwind&) {
        // Cancelled (the framework's Kill), after which the framework does not call
        // OnExit: the run's end is recorded here, else the thread would count as
        // running for ever and its stop would never return.
        ThreadTimes().Remove(handle);
        OnExit();
        throw;
    } catch (...) {
        // The report itself failed; the exit code already says -1.
    }

    ThreadTimes().Remove(handle);
    ThreadUnRegister(m_handle);
    m_handle = 0;
    t_workerName = nullptr;
    // The thread's OpenSSL state (its error queue) is released by OpenSSL itself when the
    // thread exits: OpenSSL registers that clean-up with the thread on first use, so a
    // thread that never used it pays nothing.
    profiler_threaddestroy();
    m_exitCode = rc;
    return reinterpret_cast<ExitCode>(rc);
}

void CRunnable::OnExit()
{
    ThreadUnRegister(m_handle);
    m_handle = 0;
    m_started = false;
    ReleaseInterpreter();
    if (wxThread::This() == this) wxLog::SetThreadActiveTarget(nullptr);
    delete m_logTarget;
    m_logTarget = nullptr;
    m_ended.Set();
    {
        std::lock_guard<std::mutex> lock(s_endLock);
        ++s_endCount;
    }
    s_endCond.notify_all();
}

void CRunnable::SetThreadName(const char* name)
{
    // The state dumps of the thread's interpreters name the worker.
    t_workerName = name;
    if (!name) return;
    profiler_threadname(name);
    VykPlatform::SetCurrentThreadName(name);
}

// ---- waking and sleeping ----

void CRunnable::Awaken()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_awakened = true;
    }
    m_wakeCond.notify_all();
    std::lock_guard<std::mutex> lock(m_eventsLock);
    for (const auto& event : m_awakenEvents)
        if (event) event->Set();
}

bool CRunnable::AwakenByHandle(uint32_t handle)
{
    std::lock_guard<std::recursive_mutex> lock(s_Threads.Lock());
    CRunnable* thread = s_Threads.Find(handle);
    if (!thread) return false;
    thread->Awaken();
    return true;
}

void CRunnable::requestExit()
{
    m_exitRequested = true;
    Awaken();
}

void CRunnable::interrupt()
{
    std::lock_guard<std::recursive_mutex> lock(m_exitEventLock);
    if (m_exitEvent) m_exitEvent->Set();
}

VykPlatform::VykEventPtr CRunnable::ShouldExitChannel()
{
    std::lock_guard<std::recursive_mutex> lock(m_exitEventLock);
    if (!m_exitEvent) {
        m_exitEvent = std::make_shared<VykPlatform::VykEvent>(true, false);
        m_exitEventId = VykPlatform::Events().Add(m_exitEvent);
    }
    return m_exitEvent;
}

uint32_t CRunnable::ShouldExitChannelId()
{
    std::lock_guard<std::recursive_mutex> lock(m_exitEventLock);
    ShouldExitChannel();
    return m_exitEventId;
}

void CRunnable::SetAwakenEvents(std::vector<VykPlatform::VykEventPtr> events)
{
    std::lock_guard<std::mutex> lock(m_eventsLock);
    m_awakenEvents.swap(events);
}

void CRunnable::RemoveAwakenEvent(const VykPlatform::VykEventPtr& event)
{
    std::lock_guard<std::mutex> lock(m_eventsLock);
    for (auto& entry : m_awakenEvents)
        if (entry == event) entry.reset();
}

bool CRunnable::TestDestroy(uint32_t ms, bool* timedOut)
{
    if (timedOut) *timedOut = false;
    const bool self = wxThread::This() == this;
    auto exitWanted = [&] {
        return m_exitRequested.load() || m_deleteRequested.load() || (self && wxThread::TestDestroy());
    };
    if (exitWanted()) return true;

    const int64_t cpuSleep = self ? CheckCPULimit() : 0;
    uint32_t wait = ms;
    if (ms != VykPlatform::kInfinite && cpuSleep > int64_t(ms)) wait = uint32_t(cpuSleep);
    m_waitTotal += wait == VykPlatform::kInfinite ? 0 : wait;

    if (wait != 0) {
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        if (!m_awakened) {
            profiler_idle();
            if (wait == VykPlatform::kInfinite) {
                m_wakeCond.wait(lock, [&] { return m_awakened; });
            } else if (!m_wakeCond.wait_for(lock, std::chrono::milliseconds(wait), [&] { return m_awakened; })) {
                if (timedOut) *timedOut = true;
            }
            profiler_running();
        }
        m_awakened = false;
    }
    return exitWanted();
}

bool CRunnable::SleepUnlessExit(uint32_t ms)
{
    auto exitWanted = [&] { return m_exitRequested.load() || m_deleteRequested.load(); };
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    if (ms == VykPlatform::kInfinite)
        m_wakeCond.wait(lock, exitWanted);
    else
        m_wakeCond.wait_for(lock, std::chrono::milliseconds(ms), exitWanted);
    return exitWanted();
}

int64_t CRunnable::CheckCPULimit()
{
    if (m_cpuLimit == 0 || m_cpuLimit >= 100) return 0;
    const uint32_t now = TickNow();
    if (uint32_t(now - m_lastCheckTick) <= 100) return 0;
    const int64_t t = CpuTimeNow();
    if (t <= 0) return 0;
    int64_t sleep = (t - m_cpuAtLastCheck) * int64_t(100 - m_cpuLimit) / int64_t(m_cpuLimit);
    if (sleep > 1000) sleep = 1000;
    if (sleep <= 0) return 0;
    m_lastCheckTick = now;
    m_cpuLimitSleepTotal += sleep;
    m_cpuAtLastCheck = t;
    return sleep;
}

wxString CRunnable::GetCPUTimeStr()
{
    const wxDateTime now = WallClockDateTime();
    const wxDateTime start = m_startMs ? wxDateTime(wxLongLong(m_startMs)) : now;
    const int64_t runMs = (now - start).GetMilliseconds().GetValue();
    return wxString::Format("'%.128s' CPU:%d Start: %s_%s Now: %s_%s Run: %s RealCPU: %s/%s/%s Sleep: %lld/%lld",
                            TextFromBytes(GetThreadName()), int(m_cpuLimit), start.FormatISODate(),
                            start.FormatISOTime(), now.FormatISODate(), now.FormatISOTime(), MsText(runMs),
                            MsText(m_cpuAtStart), MsText(m_cpuAtLastCheck), MsText(GetCurrentThreadTime()),
                            (long long)m_cpuLimitSleepTotal, (long long)m_waitTotal);
}

// ---- thread times ----

std::vector<ThreadTimeRow> ThreadTimesQuery()
{
    std::vector<ThreadTimeRow> rows;
    ThreadTimes().ForEach([&](uint32_t, const ThreadTimePtr& rec) {
        const uint32_t now = VykPlatform::TickCount();
        rec->runningTicks += uint32_t(now - rec->lastQueryTick);
        rec->lastQueryTick = now;
        ThreadTimeRow row;
        row.name = std::string(TextFromBytes(rec->name.c_str()).utf8_str());
        row.lifetimeMs = rec->runningTicks - rec->startTick;
        row.cpuMs = VykPlatform::ThreadCpuMs(rec->cpuClock);
        row.tid = rec->tid;
        rows.push_back(std::move(row));
    });
    return rows;
}

} // namespace VykCore
