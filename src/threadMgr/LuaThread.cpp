#include "threadMgr/LuaThread.h"
#include "logging/Log.h"
#include "platform/Thread.h"
#include <cstring>
#include <stdexcept>

namespace VykCore {

namespace {

// A tick that is never 0, so that 0 keeps meaning "busy".
uint32_t IdleTick()
{
    const uint32_t now = VykPlatform::TickCount();
    return now ? now : 1;
}

} // namespace

// ---- CLuaThread -------------------------------------------------------------

CLuaThread::CLuaThread(const wxString& script, const std::string& name, CDom* dom)
    : CRunnable(false, -1, false)
{
    // A name that begins with a NUL byte would read as empty.
    if (name.empty() || name[0] == '\0') throw std::invalid_argument("CLuaThread: a thread needs a name");
    const size_t n = name.size() < kMaxNameBytes ? name.size() : kMaxNameBytes;
    std::memcpy(m_name, name.data(), n);
    m_name[n] = '\0';
    const wxScopedCharBuffer utf8 = script.utf8_str();
    m_script.assign(utf8.data(), utf8.length());
    if (dom) SetDom(dom);
}

CLuaThread::~CLuaThread()
{
    if (!isRunning()) return;
    requestExit();
    InterruptScript();
    // Bounded: a thread that still does not end is logged and left.
    EndBeforeDestroy();
}

void CLuaThread::InterruptScript()
{
    std::lock_guard<std::mutex> lock(m_runLock);
    m_interrupted = true;
    if (m_running) m_running->Interrupt("script interrupted: its thread is being stopped");
}

void CLuaThread::OnRelease()
{
    InterruptScript();
}

CLuaThread* CLuaThread::This()
{
    return dynamic_cast<CLuaThread*>(CRunnable::This());
}

void CLuaThread::OnRun()
{
    // A set-up that failed runs no script: each run fails with its error.
    std::string setupError;
    try {
        InitLua((wxString::FromUTF8(m_name) + L".lua").wc_str(), true);
    } catch (const std::exception& e) {
        setupError = e.what();
        VYK_LOG(wxLOG_Error, "Thread '%s': %s; its scripts are not run", wxString::FromUTF8(m_name),
                wxString::FromUTF8(setupError.c_str()));
    }
    bool worker;
    {
        std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
        worker = m_script.empty();
    }
    for (;;) {
        std::string script;
        {
            std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
            script = m_script;
            m_idle = false;
            m_idleSince = 0;
            ++m_runs;
        }
        int status = kScriptRunFailed;
        IThreadInterpreter* interp = Lua();
        if (!setupError.empty()) interp = nullptr;
        if (interp) {
            {
                std::lock_guard<std::mutex> lock(m_runLock);
                m_running = interp;
                // Asked to stop before the run began: the run stops at its first step.
                if (m_interrupted) interp->Interrupt("script interrupted: its thread is being stopped");
            }
            status = interp->RunScript(script.data(), script.size(), 0, 0, wxString("vyk"), nullptr);
            // A script that called os.exit ended as it asked.
            if (interp->EndedByExit()) status = 0;
            std::lock_guard<std::mutex> lock(m_runLock);
            m_running = nullptr;
            // An armed interrupt must not outlive the script into the interpreter's clean-up.
            interp->ClearInterrupt();
        }
        uint32_t awaken = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
            m_script.clear();
            m_idle = true;
            m_last = status;
            m_idleSince = IdleTick();
            if (status != 0)
                ++m_failures;
            else
                ++m_passes;
            awaken = m_awakenOnEnd;
            m_awakenOnEnd = 0;
        }
        // Looked up and awakened under the registry's lock: the thread cannot go meanwhile.
        if (awaken) CRunnable::AwakenByHandle(awaken);
        if (!worker) break;
        if (TestDestroy(VykPlatform::kInfinite, nullptr)) break;
    }
}

bool CLuaThread::RunScript(const wxString& script, unsigned awakenHandle)
{
    const wxScopedCharBuffer utf8 = script.utf8_str();
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    if (!m_idle || !m_script.empty()) return false;
    m_script.assign(utf8.data(), utf8.length());
    m_idle = false;
    if (awakenHandle != 0) m_awakenOnEnd = awakenHandle;
    Awaken();
    return true;
}

bool CLuaThread::isIdle()
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    return m_idle;
}

unsigned CLuaThread::IdleTime()
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    return m_idleSince == 0 ? 0u : unsigned(VykPlatform::TickCount() - m_idleSince);
}

// Under the script lock like every other change of the idle state: the flag is read and
// written by the worker and by the threads that hand scripts over.
void CLuaThread::SetIdle(bool idle)
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    const bool changed = m_idle != idle;
    m_idle = idle;
    m_idleSince = idle ? IdleTick() : 0;
    if (changed && m_awakenOnEnd != 0) CRunnable::AwakenByHandle(m_awakenOnEnd);
}

CLuaThread::Counters CLuaThread::GetCounters()
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    return Counters{m_runs, m_failures, m_passes, m_last};
}

} // namespace VykCore
