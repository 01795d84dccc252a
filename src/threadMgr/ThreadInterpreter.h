#pragma once
// A worker thread's interpreter as the thread sees it: the thread runs scripts in it, stops
// them, asks it for a dump of its state and records itself in it. The Lua floor implements it
// and installs the functions that make one (RunnableHooks).
#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include "platform/Export.h"

struct lua_State;
class wxOutputStream;

namespace VykCore {

// The status of a run that did not happen or failed while running (a run error).
constexpr int kScriptRunFailed = 2;

class VYK_EXPORT IThreadInterpreter {
public:
    // Closes the state.
    virtual ~IThreadInterpreter();
    virtual lua_State* L() const = 0;
    // Runs the script's bytes as one chunk; 0 or the load/run status. print() writes to
    // printTo, or to the log.
    virtual int RunScript(const char* script, size_t size, int nargs, int nresults, const wxString& chunkName,
                          wxOutputStream* printTo = nullptr) = 0;
    // Whether the last run ended through os.exit (not a failure of the script).
    virtual bool EndedByExit() const = 0;
    // From any thread: every further Lua step of the running script raises `message` (a
    // literal) until ClearInterrupt, which the running thread calls after the run.
    virtual void Interrupt(const char* message) = 0;
    virtual void ClearInterrupt() = 0;
    // From any thread: a dump of the state, logged by the running thread at its next Lua step.
    virtual void LogState(const wchar_t* mask, bool globals, bool traceback, bool locals) = 0;
    // Records the thread's handle in the state, for finding the thread from the state; false
    // when the state could not take it.
    virtual bool RecordThread(uint32_t handle) = 0;

protected:
    IThreadInterpreter() = default;
};

} // namespace VykCore
