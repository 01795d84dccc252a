// Services of a domain: Lua modules started by name, each on a CLuaThread of its own, and the
// domain's shutdown that asks them to end and reaps them.
#include "common/StringUtil.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Event.h"
#include "platform/HandleRegistry.h"
#include "threadMgr/LuaThread.h"
#include <wx/thread.h>
#include <atomic>
#include <memory>
#include <algorithm>

namespace VykCore {

namespace {

// Runs each service on its own thread, held in the body's service map from ServiceStart until
// ServiceStop or ReapServices removes it. Ending a service takes three steps: it is asked to exit,
// its end is awaited against a deadline, and only then is it joined and deleted. Domain shutdown
// splits these steps: InitiateShutdownW sets the flag and asks, and Shutdown waits and collects.
// Look-ups and changes of the map happen under the services lock.
const char* const kDomMask = "Dom";
// ServiceStop waits this long for the service's end; the shutdown up to its passes times
// the pass length. Both wait on the threads' ends, not a sleep.
const uint32_t kStopWaitMs = 90;
const uint32_t kShutdownPassMs = 100;
// ReapServices reads this once at its start, so a later change does not move a deadline already
// set; 150 passes of 100 ms allow 15000 ms.
std::atomic<int> s_shutdownPasses{150};

// The milliseconds left until a deadline of the monotonic clock (one more, so that a wait for
// them reaches it), 0 once it has passed.
uint32_t MsUntil(uint64_t deadline)
{
    const uint64_t now = VykPlatform::MonotonicMillis();
    if (now >= deadline) return 0;
    // With the deadline at 1090 and the clock at 1000 this gives 91.
    return uint32_t(deadline - now) + 1;
}

// A null entry counts as not running, so a caller that got true may use the pointer without a test
// of its own.
bool IsRunning(CLuaThread* thread)
{
    return thread && thread->isRunning();
}

// The thread must not be null. Nothing is awaited here: the caller learns of the end through
// IsRunning and the runnables' end count.
void AskToExit(CLuaThread* thread)
{
    thread->requestExit();
    thread->interrupt();
}

// Joins a thread that has ended and deletes it (services lock held).
void Reap(CLuaThread* thread)
{
    profiler_blockexternal();
    thread->join();
    profiler_running();
    delete thread;
}

} // namespace

// The accepted name goes unescaped into the Lua chunk of ServiceStart, so this check must stay at
// least as strict as that chunk needs. "app.sync" passes; "", "a b", "a]]b" and "a/b" are refused.
bool CDom::IsValidServiceName(const wxString& name)
{
    if (name.empty()) return false;
    // The chunk quotes the name in a long bracket; a module name needs none of these either.
    static const wxString kRefused = "[=]'\" \\\n\r\t;/";
    for (wxUniChar c : name) {
        const wxUint32 v = c.GetValue();
        if (v < 0x20 || v == 0x7F || kRefused.Find(c) != wxNOT_FOUND) return false;
    }
    // Dots separate the parts of a Lua module name, so no part may be empty: "a.b" passes, while
    // ".a", "a." and "a..b" do not.
    return !name.Contains("..") && !name.StartsWith(".") && !name.EndsWith(".");
}

bool CDom::ServiceStart(const wxString& name)
{
    VYK_TRACE(kDomMask, "ServiceStart('%s')", EscapeControlChars(name));
    if (!IsValidServiceName(name)) {
        VYK_LOG(wxLOG_Error, "CDom::ServiceStart() - invalid service name '%s'", EscapeControlChars(name));
        return false;
    }
    DomPrivateData* body = Body();
    // Held over look-up, start and insertion, so that two starts of one name cannot both make a
    // thread.
    std::lock_guard<std::recursive_mutex> lock(body->ServicesLock());
    DomPrivateData::ServiceMap& services = body->Services();
    // The entry alone decides, not whether its thread still runs.
    if (services.find(name) != services.end()) return true;
    // The module must return something callable whose result has a method main; "app.sync" becomes
    // require [[app.sync]].
    const wxString script = wxString::Format("local svc = require [[%s]];\nsvc():main();", name);
    std::unique_ptr<CLuaThread> thread(new CLuaThread(script, std::string(name.utf8_str()), this));
    thread->start(50, true, 0);
    services[name] = thread.release();
    return true;
}

// True only when the service has ended and was reaped here. False means an unknown name or a
// service still running after the wait; that one stays in the map, already asked to exit, and a
// later call can collect it.
bool CDom::ServiceStop(const wxString& name)
{
    VYK_TRACE(kDomMask, "ServiceStop('%s')", EscapeControlChars(name));
    DomPrivateData* body = Body();
    {
        std::lock_guard<std::recursive_mutex> lock(body->ServicesLock());
        auto it = body->Services().find(name);
        if (it == body->Services().end()) return false;
        if (IsRunning(it->second)) {
            VYK_TRACE(kDomMask, "ServiceStop('%s') - service is running. Asking it to terminate.", EscapeControlChars(name));
            AskToExit(it->second);
        }
    }
    // The services lock taken above is released by now, so other threads can use the map during
    // the wait.
    const uint64_t deadline = VykPlatform::MonotonicMillis() + kStopWaitMs;
    for (;;) {
        // Read before the look, so that an end between the look and the wait ends the wait.
        const uint64_t seen = CRunnable::EndCount();
        {
            std::lock_guard<std::recursive_mutex> lock(body->ServicesLock());
            // Looked up afresh, since another thread may have removed the entry while the lock was
            // free.
            auto it = body->Services().find(name);
            if (it == body->Services().end()) return false;
            if (!IsRunning(it->second)) {
                VYK_TRACE(kDomMask, "ServiceStop('%s') - service is stopped.", EscapeControlChars(name));
                CLuaThread* thread = it->second;
                // The entry goes before the thread is deleted, so that the map never leads to a
                // deleted thread.
                body->Services().erase(it);
                Reap(thread);
                return true;
            }
        }
        const uint32_t left = MsUntil(deadline);
        if (left == 0) return false;
        CRunnable::WaitForEndAfter(seen, left);
    }
}

bool CDom::ServiceAwaken(const wxString& name) const
{
    VYK_TRACE(kDomMask, "ServiceAwaken('%s')", EscapeControlChars(name));
    DomPrivateData* body = Body();
    // The lock also covers Awaken: without it another thread could reap and delete the service
    // between the test and the call.
    std::lock_guard<std::recursive_mutex> lock(body->ServicesLock());
    auto it = body->Services().find(name);
    if (it == body->Services().end() || !IsRunning(it->second)) return false;
    it->second->Awaken();
    return true;
}

bool CDom::ServiceIsRunning(const wxString& name) const
{
    DomPrivateData* body = Body();
    std::lock_guard<std::recursive_mutex> lock(body->ServicesLock());
    auto it = body->Services().find(name);
    return it != body->Services().end() && IsRunning(it->second);
}

// Also true for a service that has ended but was not yet reaped, where ServiceIsRunning gives
// false.
bool CDom::ServiceExists(const wxString& name) const
{
    DomPrivateData* body = Body();
    std::lock_guard<std::recursive_mutex> lock(body->ServicesLock());
    return body->Services().count(name) != 0;
}

void CDom::InitiateShutdownW()
{
    DomPrivateData* body = Body();
    // The flag comes first, so that a service which reacts to the exit request already finds
    // shutdown requested.
    body->SetShutdownRequested(true);
    body->RequestServicesExit();
    body->SetHostStopEvent();
}

void CDom::RequestShutdown()
{
    // Services are not asked to exit here; that is left to InitiateShutdownW or to the first pass
    // of ReapServices.
    Body()->SetShutdownRequested(true);
}

bool CDom::ShutdownRequested() const
{
    return Body()->ShutdownRequested();
}

CZipLoader* CDom::ZipLoader() const
{
    return Body()->ZipLoader();
}

void CDom::Shutdown()
{
    Body()->ReapServices();
}

// ---- body -----------------------------------------------------------------

void DomPrivateData::RequestServicesExit()
{
    std::lock_guard<std::recursive_mutex> lock(m_servicesLock);
    for (auto& entry : m_services)
        if (IsRunning(entry.second)) AskToExit(entry.second);
}

void DomPrivateData::SetHostStopEvent()
{
    int64_t id = 0;
    if (!Get("app.windows.service.stopEvent", KindInt64, &id)) return;
    // The variable holds the event's number in the event registry, never an address.
    VykPlatform::VykEventPtr event;
    // The range is tested before the cast, which would otherwise turn 4294967297 into event 1. A
    // number out of range ends in the error line below, like one that is not registered.
    if (id > 0 && id <= int64_t(UINT32_MAX)) event = VykPlatform::Events().Find(uint32_t(id));
    if (event) {
        event->Set();
        return;
    }
    const uint32_t code = VykPlatform::kErrorInvalidHandle;
    VYK_LOG(wxLOG_Error, "SetEvent() failed: error %u (%s)", unsigned(code),
            wxString::FromUTF8(VykPlatform::WinErrorText(code)));
}

void DomPrivateData::SetShutdownPolls(int polls)
{
    s_shutdownPasses = polls < 1 ? 1 : polls;
}

void DomPrivateData::ReapServices()
{
    std::string uuid;
    const wxString domName = Get("uuid", KindString, &uuid) ? wxString::FromUTF8(uuid) : wxString("<zero>");
    std::lock_guard<std::recursive_mutex> lock(m_servicesLock);
    const int passes = s_shutdownPasses.load();
    const uint64_t deadline = VykPlatform::MonotonicMillis() + uint64_t(passes) * kShutdownPassMs;
    // The deadline ends the loop, not the pass number, which only makes sure that each service is
    // asked once. The end of an unrelated thread may add passes.
    for (int pass = 0;; ++pass) {
        const uint64_t seen = CRunnable::EndCount();
        for (auto it = m_services.begin(); it != m_services.end();) {
            CLuaThread* thread = it->second;
            if (IsRunning(thread)) {
                if (pass == 0) {
                    VYK_TRACE(kDomMask, "Shutdown() - service '%s' in dom %s is still running. Asking it to terminate.",
                              EscapeControlChars(it->first), domName);
                    AskToExit(thread);
                }
                ++it;
                continue;
            }
            // Copied because the erase destroys the key, which the trace line still needs.
            const wxString name = it->first;
            it = m_services.erase(it);
            if (thread) Reap(thread);
            VYK_TRACE(kDomMask, "Shutdown() - service '%s' in dom %s terminated gracefully.", EscapeControlChars(name), domName);
        }
        if (m_services.empty()) break;
        const uint32_t left = MsUntil(deadline);
        if (left == 0) break;
        CRunnable::WaitForEndAfter(seen, std::min(left, kShutdownPassMs));
    }
    // A last look: a service that ended since the previous one is still joined. One that runs on
    // keeps its thread object, since deleting it would pull the object from under the running
    // thread.
    for (auto& entry : m_services) {
        CLuaThread* thread = entry.second;
        if (!IsRunning(thread)) {
            if (thread) Reap(thread);
        } else {
            VYK_LOG(wxLOG_Error, "Service '%s' in dom %s did not terminate cleanly. Memory leaks are likely.",
                    EscapeControlChars(entry.first), domName);
        }
    }
    // Drops the pointers to threads reaped just above together with the abandoned ones.
    m_services.clear();
}

} // namespace VykCore
