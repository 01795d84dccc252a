#pragma once
// A worker thread with a Lua interpreter of its own. Constructed with a script it runs that
// script once and ends (a service); constructed with an empty script it is a worker that runs
// one handed-over script at a time and sleeps in between.
#include <wx/string.h>
#include <cstdint>
#include <mutex>
#include <string>
#include "platform/Export.h"
#include "threadMgr/Runnable.h"

struct lua_State;

namespace VykCore {

class CDom;

class VYK_EXPORT CLuaThread : public CRunnable {
public:
    static constexpr size_t kMaxNameBytes = 64;

    // Throws std::invalid_argument for an empty name; the name keeps its first 64 bytes.
    // With a domain the thread takes a handle of its own on it.
    CLuaThread(const wxString& script, const std::string& name, CDom* dom);
    ~CLuaThread() override;

    const char* GetThreadName() override { return m_name; }

    // Hands a script to an idle worker that holds none; awakenHandle (0: none) names a thread
    // to awaken when the script has ended. False, changing nothing, otherwise.
    bool RunScript(const wxString& script, unsigned awakenHandle);
    bool isIdle();
    // Milliseconds since the thread became idle; 0 while busy.
    unsigned IdleTime();
    void SetIdle(bool idle);
    // Pushes {run, fail, pass, last}; returns 1 (defined with the Lua face).
    int Stats(lua_State* L);
    // The calling thread as a CLuaThread, or null.
    static CLuaThread* This();

    // Lua functions (self is a thread object).
    static int SetAwakenEvents(lua_State* L);
    static int RemoveAwakenEvent(lua_State* L);

    struct Counters {
        uint32_t runs, failures, passes;
        int32_t last;
    };
    Counters GetCounters();

protected:
    void OnRun() override;
    void OnRelease() override;

private:
    // Stops a script that keeps running while the object goes away: from its next Lua
    // steps on, in every coroutine, every step raises until the script has ended.
    void InterruptScript();

    // The interpreter while a script runs in it, and whether the interrupt is armed.
    std::mutex m_runLock;
    IThreadInterpreter* m_running = nullptr;
    bool m_interrupted = false;
    bool m_idle = false;
    uint32_t m_awakenOnEnd = 0;
    std::recursive_mutex m_scriptLock;
    // The queued script as UTF-8 bytes: never shared between threads behind a lock's back.
    std::string m_script;
    char m_name[kMaxNameBytes + 1];
    uint32_t m_idleSince = 0;
    uint32_t m_runs = 0;
    uint32_t m_failures = 0;
    uint32_t m_passes = 0;
    int32_t m_last = 0;
};

} // namespace VykCore
