#pragma once
// One Lua 5.2 state, prepared the same way for every owner: the domain's own state
// and the interpreter of every worker thread that runs Lua.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <wx/string.h>
extern "C" {
#include <lua.h>
}
#include "platform/Export.h"
#include "threadMgr/ThreadInterpreter.h"

class wxInputStream;
class wxOutputStream;

namespace VykCore {

// Callback of a one-shot hook: runs once on the thread that runs the state.
using LuaOneShotCallback = void (*)(lua_State* L, unsigned long long user);

// Allocator and panic handler of every interpreter's state.
VYK_EXPORT void* pl_alloc(void* ud, void* ptr, size_t osize, size_t nsize);
VYK_EXPORT int pl_panic(lua_State* L);

class VYK_EXPORT CLuaInterpreter : public IThreadInterpreter {
public:
    // The name is the interpreter's trace mask; the third argument is not used.
    // Throws std::bad_alloc when the Lua state cannot be created.
    CLuaInterpreter(bool restricted, const wchar_t* name, bool unused = false);
    ~CLuaInterpreter() override;
    CLuaInterpreter(const CLuaInterpreter&) = delete;
    CLuaInterpreter& operator=(const CLuaInterpreter&) = delete;

    lua_State* L() const override { return m_L; }
    const wxString& GetErrorInfo() const { return m_errorInfo; }
    const wxString& GetName() const { return m_name; }
    // The interpreter that owns a state, or null.
    static CLuaInterpreter* FromLua(lua_State* L);

    // Pushes the traceback message handler; returns its index (the new top).
    int PushTracebackFunction();
    // Pushes the handler and, unless index is 0, moves it to the position that index
    // named before the push; returns the handler's absolute index.
    int InsertTracebackFunction(int index);

    // Loads the whole script as one chunk and runs it protected with nargs arguments
    // that the caller pushed. Returns 0 (the nresults results are on the stack in place
    // of the arguments) or the load/run status; on failure the arguments are consumed
    // and the stack is back below them. print() writes to printTo, or to the log.
    int RunScript(wxInputStream& script, int nargs, int nresults, const wxString& chunkName,
                  wxOutputStream* printTo = nullptr);
    int RunScript(const wxString& script, int nargs, int nresults, const wxString& chunkName,
                  wxOutputStream* printTo = nullptr);
    // The same with the script's bytes as they are.
    int RunScript(const char* script, size_t size, int nargs, int nresults, const wxString& chunkName,
                  wxOutputStream* printTo = nullptr) override
    {
        return RunBuffer(script, size, nargs, nresults, chunkName, printTo);
    }

    // Module search paths from "app.path.bin", "app.lua.path", "app.lua.cpath" (UTF-8).
    void SetPackagePaths(const std::string& binPath, const std::string& luaPath, const std::string& luaCPath);

    // Asks for a dump of the state to be logged by the thread that runs it, at its next
    // Lua step; dropped when a one-shot hook is already pending. Safe from any thread.
    void LogState(const wchar_t* mask, bool globals, bool traceback, bool locals) override;
    // Arms a hook that fires once, runs the callback and puts the previous hook back.
    // False (nothing armed) when one is already pending. Safe from any thread.
    bool OneShotHook(LuaOneShotCallback callback, int mask, int count, unsigned long long user);

    // Stops the script that runs in the state; safe from any thread. From its next Lua step on,
    // in the main state and in every coroutine (running, suspended or created later), each step
    // raises `message` (a literal) until ClearInterrupt. Code that Lua runs with hooks off
    // (finalisers, the message handler of an error raised by a hook) is not reached.
    void Interrupt(const char* message) override;
    // By the thread that runs the state, after the run: the interrupt is over.
    void ClearInterrupt() override;
    bool Interrupted() const { return m_interrupt.load(std::memory_order_acquire); }

    // Records the thread's handle in the registry ("VykCore::CRunnable" and the key of the
    // thread registry), where CRunnable::FromLua finds it.
    bool RecordThread(uint32_t handle) override;

    // Text dump of a state: memory, and on request traceback, frames with their
    // upvalues and locals, globals. Leaves the stack as it found it; never raises.
    static std::string DumpState(lua_State* L, const char* name, bool globals, bool traceback, bool locals);
    // Logs a dump as one record: under the trace mask when there is one, otherwise at info
    // level when verbose. Values of names that read as passwords or tokens are masked, as
    // are such values anywhere in the text (CLogSensitive).
    static void LogDump(const wxString& mask, const std::string& dump);
    // A full collection, protected: an error raised by a finaliser is logged.
    static void CollectGarbage(lua_State* L);
    // Message handler of protected runs: the error text followed by a traceback.
    static int LuaTraceback(lua_State* L);

    // Lua function: (name, globals, traceback, locals) -> dump text of the calling state.
    static int DumpStateNamed(lua_State* L);

    // os.exit of the library's interpreters ends the process in order: the first call records
    // its code for the whole process, initiates dom0's shutdown (which sets the host's stop
    // event) and ends the calling script; the host exits with the code once its services are
    // reaped. Only on the main thread of a process whose dom0 has no service-stop event (no
    // host waits for one) does it end the process at once, as the stock os.exit does.
    // Whether an ordered exit was asked for, and its code.
    static bool ExitRequested(int* code = nullptr);
    // Gives a state that the host made itself (its own script's) the same os.exit.
    static void InstallOsExit(lua_State* L);
    // Body of both forms of os.exit (the host's state: ofHost).
    static int OsExitEntry(lua_State* L, bool ofHost);
    // Whether the last run ended through os.exit (not a failure of the script).
    bool EndedByExit() const override { return m_endedByExit; }

private:
    static int DumpStateLua(lua_State* L);
    static void LogStateHook(lua_State* L, unsigned long long user);
    static void LuaHook(lua_State* L, lua_Debug* ar);
    static int LuaPrint(lua_State* L);
    static void OneShotHook(lua_State* L, lua_Debug* ar);
    static int OsExit(lua_State* L);
    static void ExitHook(lua_State* L, lua_Debug* ar);
    static void InterruptHook(lua_State* L, lua_Debug* ar);
    static int CoResume(lua_State* L);
    static int CoWrap(lua_State* L);
    static int CoWrapped(lua_State* L);
    // Resumes co with narg values from L: the results (>= 0) or -1 with the error on L.
    int Resume(lua_State* L, lua_State* co, int narg);
    void InstallCoroutineTracking();

    int RunBuffer(const char* data, size_t size, int nargs, int nresults, const wxString& chunkName,
                  wxOutputStream* printTo);
    // Pushes a print closure writing to printTo; returns its target record.
    void* PushPrint(wxOutputStream* printTo);
    void InstallTraceHook();
    void TraceMemory(const char* what);
    bool NameTraced() const;

    bool m_restricted;
    bool m_traceActive = false;
    int m_tracebackRef;
    wxString m_errorInfo;
    lua_State* m_L = nullptr;
    int m_printRef;

    // The pending one-shot hook: idle, being armed by some thread, or pending.
    enum { HookIdle, HookArming, HookPending };
    std::atomic<int> m_hookState{HookIdle};
    int m_savedHookCount = 0;
    lua_Hook m_savedHook = nullptr;
    int m_savedHookMask = 0;
    LuaOneShotCallback m_hookCallback = nullptr;
    unsigned long long m_hookUser = 0;

    wxString m_name;

    // The interrupt, and the states that run right now on the owner's thread: the main state
    // and the coroutines resumed within it, innermost last.
    std::atomic<bool> m_interrupt{false};
    std::atomic<const char*> m_interruptText{""};
    std::mutex m_activeLock;
    static constexpr int kMaxActive = 256;
    lua_State* m_active[kMaxActive];
    int m_activeCount = 0;
    int m_traceMask = 0;
    // Runs of RunScript in progress; an exit raised in one stops every level of it.
    int m_runDepth = 0;
    bool m_exitRaised = false;
    bool m_endedByExit = false;
};

} // namespace VykCore
