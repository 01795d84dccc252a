#pragma once
// The host's start-up and its orderly end: what the agent's host does before it starts a
// service or runs a script (the work folder, the platform root, the provisioned secrets, dom0
// with its "app." variables, SQLite, the settings database, the database key, the event store,
// the crash handler and the service-stop event), and the shutdown of every domain at its end.
// vy_agent runs it from its options; a script of the stock interpreter runs the same through
// SLB.HostStart.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {
class VykEvent;
}

namespace VykCore {

class CDom;

// The host's options; a "have" flag tells an option given as empty from one not given.
struct HostOptions {
    std::string work;         // "app.path.work", created when missing; empty: none
    std::string luaPath;      // "app.lua.path", followed by the system's Lua folders
    std::string luaCPath;     // "app.lua.cpath", followed by the system's Lua folders
    std::string zipPath;      // "app.lua.zippath"
    std::string logName;      // "app.log.name"
    std::string name;         // "app.name.effective" (default "vy_agent" with a work folder)
    std::string platformRoot; // default: WORK.platform
    std::string secrets;      // default: PLATFORM-ROOT/secrets; made with fresh values when missing
    std::string crashDump;    // default: PLATFORM-ROOT/crash/vy_agent.dmp; given as "": none
    std::string trace;        // "app.trace"
    bool haveLuaPath = false, haveLuaCPath = false, haveZipPath = false, haveLogName = false, haveName = false,
         haveCrashDump = false, haveTrace = false;
    // "app.path.bin": the folder of the program's files; the default native search path is
    // BIN/?.so.
    std::string binFolder;
    // The interpreter's own search paths (its LUA_PATH_DEFAULT and LUA_CPATH_DEFAULT), which
    // follow the given paths; the caller, who links the interpreter, names them.
    std::string systemLuaPath, systemLuaCPath;
    // The program's name: the prefix of the warnings written to the standard error and the
    // crash handler's event source.
    std::string program = "vy_agent";
};

class VYK_EXPORT HostStartup {
public:
    HostStartup();
    // Stops what Start made unless Stop did.
    ~HostStartup();
    HostStartup(const HostStartup&) = delete;
    HostStartup& operator=(const HostStartup&) = delete;

    // Runs the start-up in the host's order. False when the work folder, the platform root or
    // the secrets file cannot be made or used (*error: the message, e.g. "cannot create the
    // platform root R"), or when dom0 exists already; nothing of the domains is made then.
    // Database troubles are warnings on the standard error ("PROGRAM: cannot create the
    // event store"); the host runs on without the store.
    bool Start(const HostOptions& options, std::string* error);
    bool Started() const { return m_dom0 != nullptr; }

    // dom0, null before Start and after Stop.
    CDom* Dom0() const { return m_dom0; }
    // The options as the start-up completed them (defaults filled in).
    const HostOptions& Options() const { return m_options; }
    // The service-stop event ("app.windows.service.stopEvent" holds its number).
    VykPlatform::VykEvent* StopEvent() const { return m_stopEvent.get(); }

    // Asks every domain to shut down and wakes its waiters (callable from any thread).
    void RequestShutdown();
    // Every domain's shutdown: initiated everywhere first, then the services reaped; then the
    // named domains, dom0 and (with endSqlite) SQLite's process-wide state go: endSqlite only
    // when no other handle of a domain is left, since the last handle of a domain closes its
    // databases. False when a thread of the library is still running: then nothing is deleted
    // (the caller should leave the process without running its destructors).
    bool Stop(bool endSqlite = true);

private:
    std::vector<CDom> AllDomains() const;

    HostOptions m_options;
    CDom* m_dom0 = nullptr;
    std::shared_ptr<VykPlatform::VykEvent> m_stopEvent;
    uint32_t m_stopEventId = 0;
};

} // namespace VykCore
