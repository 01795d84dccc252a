// vy_agent: the host program of the agent core. It initialises the framework, runs the host's
// start-up (HostStartup: dom0 and its "app." variables from the options, the platform root,
// the secrets, the databases), starts the named services and runs a script (or waits for a
// stop signal), handing records that other threads log to the console as they come. SIGTERM
// and SIGINT end it in order: the domains' shutdown is initiated, then their services are
// reaped.
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "logging/ConsoleHandOver.h"
#include "lua/LuaInterpreter.h"
#include "lua/ZipLoader.h"
#include "msw/HostStartup.h"
#include "platform/Event.h"
#include "platform/File.h"
#include <wx/init.h>
#include <wx/log.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <unistd.h>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

using VykCore::CDom;

namespace {

const char* const kUsage =
    "usage: vy_agent [options] [--service NAME]... [--script FILE [-- ARG...]]\n"
    "  --work FOLDER          work folder (app.path.work; created when missing)\n"
    "  --lua-path PATTERNS    Lua module search path (app.lua.path, followed by the system's Lua folders)\n"
    "  --lua-cpath PATTERNS   native module search path (app.lua.cpath, followed by the system's Lua\n"
    "                         folders; default: the program's folder ?.so)\n"
    "  --zip-path ARCHIVES    ';'-separated module archives (app.lua.zippath)\n"
    "  --log-name NAME        log file name (app.log.name)\n"
    "  --name NAME            effective application name (app.name.effective)\n"
    "  --platform-root FOLDER folder of the platform's file-backed stores (default: WORK.platform)\n"
    "  --secrets FILE         provisioned-secrets file, created with fresh values and bootstrap\n"
    "                         credentials when missing (default: PLATFORM-ROOT/secrets)\n"
    "  --crash-dump FILE      crash dump record written when the program crashes\n"
    "                         (default: PLATFORM-ROOT/crash/vy_agent.dmp; \"\" for none)\n"
    "  --trace MASKS          active trace masks, separated by ',', ';' or space (app.trace)\n"
    "  --service NAME         starts the service NAME (a Lua module) in dom0; repeatable\n"
    "  --script FILE          runs the Lua script; arguments after -- go to the global arg\n"
    "  --help                 shows this text\n"
    "Without --script the program runs until SIGTERM or SIGINT, or until dom0's shutdown is initiated.\n";

// The start-up's options and the program's own.
struct Options : VykCore::HostOptions {
    std::string script;
    std::vector<std::string> scriptArgs;
    std::vector<std::string> services;
};

// Signal state: written by the handler (on whichever thread takes the signal), read by the
// main thread, the hook and the watcher. Lock-free atomics, safe in a handler.
std::atomic<int> g_stopSignal{0};
std::atomic<VykPlatform::VykEvent*> g_stopSignalEvent{nullptr};
std::atomic<lua_State*> g_scriptState{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<lua_State*>::is_always_lock_free &&
                  std::atomic<VykPlatform::VykEvent*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

void StopHook(lua_State* L, lua_Debug* ar);

void OnStopSignal(int sig)
{
    const int saved = errno;
    g_stopSignal = sig;
    // Set is one write to the event's descriptor.
    if (VykPlatform::VykEvent* event = g_stopSignalEvent) event->Set();
    // lua_sethook may be called from a signal handler.
    if (lua_State* L = g_scriptState) lua_sethook(L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    errno = saved;
}

constexpr int kHookCount = 10000;

// Installed for the script's life: hands over the records of other threads that wait and
// stops the script once a stop signal arrived. A record queued meanwhile makes it run at the
// script's next step (ConsoleWake). No C++ object lives in this frame.
void StopHook(lua_State* L, lua_Debug*)
{
    if (g_stopSignal) luaL_error(L, "interrupted by signal %d", g_stopSignal.load());
    if (VykCore::CLuaInterpreter::ExitRequested()) luaL_error(L, "ended by os.exit");
    if (lua_gethookcount(L) != kHookCount) lua_sethook(L, StopHook, LUA_MASKCOUNT, kHookCount);
    VykCore::FlushConsoleRecords();
}

// Wake handler of the console hand-over, on the logging thread: the running script's hook
// runs at its next step. lua_sethook may be called from another thread, as from a handler.
void ConsoleWake()
{
    if (lua_State* L = g_scriptState) lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
}

bool TakeValue(int argc, char** argv, int& i, std::string& out)
{
    if (i + 1 >= argc) return false;
    out = argv[++i];
    return true;
}

// 0: parsed; 1: help shown; 2: bad options.
int ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool ok = true;
        if (a == "--") {
            for (++i; i < argc; ++i) o.scriptArgs.push_back(argv[i]);
            break;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        } else if (a == "--work") {
            ok = TakeValue(argc, argv, i, o.work);
        } else if (a == "--lua-path") {
            ok = o.haveLuaPath = TakeValue(argc, argv, i, o.luaPath);
        } else if (a == "--lua-cpath") {
            ok = o.haveLuaCPath = TakeValue(argc, argv, i, o.luaCPath);
        } else if (a == "--zip-path") {
            ok = o.haveZipPath = TakeValue(argc, argv, i, o.zipPath);
        } else if (a == "--log-name") {
            ok = o.haveLogName = TakeValue(argc, argv, i, o.logName);
        } else if (a == "--name") {
            ok = o.haveName = TakeValue(argc, argv, i, o.name);
        } else if (a == "--platform-root") {
            ok = TakeValue(argc, argv, i, o.platformRoot);
        } else if (a == "--secrets") {
            ok = TakeValue(argc, argv, i, o.secrets) && !o.secrets.empty();
        } else if (a == "--crash-dump") {
            ok = o.haveCrashDump = TakeValue(argc, argv, i, o.crashDump);
        } else if (a == "--trace") {
            ok = o.haveTrace = TakeValue(argc, argv, i, o.trace);
        } else if (a == "--service") {
            std::string name;
            ok = TakeValue(argc, argv, i, name);
            if (ok && !CDom::IsValidServiceName(wxString::FromUTF8(name))) {
                std::fprintf(stderr, "vy_agent: invalid service name '%s'\n", name.c_str());
                return 2;
            }
            if (ok) o.services.push_back(name);
        } else if (a == "--script") {
            ok = TakeValue(argc, argv, i, o.script) && !o.script.empty();
        } else {
            std::fprintf(stderr, "vy_agent: unknown option %s\n", a.c_str());
            std::fputs(kUsage, stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "vy_agent: option %s needs a value\n", a.c_str());
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    return 0;
}

std::string ProgramFolder(const char* argv0)
{
    std::string self = VykPlatform::ExecutablePath();
    if (self.empty()) self = argv0;
    const size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// Message handler of the script: the error with Lua's traceback.
int Traceback(lua_State* L)
{
    const char* msg = lua_tostring(L, 1);
    if (!msg) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    luaL_traceback(L, L, msg, 1);
    return 1;
}

void SetPackageField(lua_State* L, const char* field, const std::string& value)
{
    lua_getglobal(L, "package");
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, field);
    lua_pop(L, 1);
}

// Runs the script; 0 on success, 1 on a load or run error (printed with its traceback).
int RunScript(const Options& o, CDom* dom0)
{
    lua_State* L = luaL_newstate();
    if (!L) {
        std::fprintf(stderr, "vy_agent: cannot create a Lua state\n");
        return 1;
    }
    luaL_openlibs(L);
    // os.exit ends the process in order, as in the library's own interpreters.
    VykCore::CLuaInterpreter::InstallOsExit(L);
    SetPackageField(L, "path", dom0->Get("app.lua.path"));
    SetPackageField(L, "cpath", dom0->Get("app.lua.cpath"));
    // Like a service's interpreter: modules from dom0's archives, callback and the path patch.
    if (o.haveZipPath) VykCore::InstallZipLoader(L, dom0->ZipLoader());
    VykCore::PushDomReference(L, dom0);
    lua_setglobal(L, "dom0");
    VykCore::PushDomValue(L, dom0);
    lua_setglobal(L, "dom");

    lua_createtable(L, int(o.scriptArgs.size()), 1);
    lua_pushstring(L, o.script.c_str());
    lua_rawseti(L, -2, 0);
    for (size_t i = 0; i < o.scriptArgs.size(); ++i) {
        lua_pushstring(L, o.scriptArgs[i].c_str());
        lua_rawseti(L, -2, int(i + 1));
    }
    lua_setglobal(L, "arg");

    g_scriptState = L;
    lua_sethook(L, StopHook, LUA_MASKCOUNT, kHookCount);
    VykCore::SetConsoleWakeHandler(ConsoleWake);
    if (g_stopSignal) lua_sethook(L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);

    lua_pushcfunction(L, Traceback);
    int rc = luaL_loadfile(L, o.script.c_str());
    if (rc == LUA_OK) {
        for (const std::string& a : o.scriptArgs) lua_pushstring(L, a.c_str());
        rc = lua_pcall(L, int(o.scriptArgs.size()), 0, 1);
    }
    int status = 0;
    if (rc != LUA_OK && !g_stopSignal && !VykCore::CLuaInterpreter::ExitRequested()) {
        const char* msg = lua_tostring(L, -1);
        std::fprintf(stderr, "vy_agent: %s\n", msg ? msg : "(error object is not a string)");
        status = 1;
    }
    // No wake handler uses the state once this returns.
    VykCore::SetConsoleWakeHandler(nullptr);
    g_scriptState = nullptr;
    lua_sethook(L, nullptr, 0, 0);
    wxLog::FlushActive();
    lua_close(L);
    return status;
}

// Waits until a stop signal arrives or the service-stop event is set (dom0's shutdown was
// initiated), handing the records of other threads to the console as they are queued.
void WaitForStop(const VykPlatform::VykEvent& signalEvent, const VykPlatform::VykEvent& stopEvent)
{
    const VykPlatform::VykEvent& records = VykCore::ConsoleRecordsEvent();
    while (!g_stopSignal && !stopEvent.IsSet()) {
        pollfd p[3] = {{signalEvent.Fd(), POLLIN, 0}, {stopEvent.Fd(), POLLIN, 0}, {records.Fd(), POLLIN, 0}};
        poll(p, 3, -1);
        VykCore::FlushConsoleRecords();
    }
}

// Installs the stop-signal handlers, then lets the stop signals through (a parent may have
// blocked them): a stop signal at any point of the start-up ends the program in order.
void InstallStopHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    // First of all: the event that a stop signal sets, and the handlers that set it. The event
    // lives to the process's end, since a handler may run until then.
    VykPlatform::VykEvent& signalEvent = *new VykPlatform::VykEvent(true);
    g_stopSignalEvent = &signalEvent;
    InstallStopHandlers();

    Options o;
    const int parsed = ParseOptions(argc, argv, o);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;

    // The application object hands the records of other threads to the console as they come.
    wxApp::SetInstance(new VykCore::CConsoleApp);
    wxInitializer init;
    if (!init.IsOk()) {
        std::fprintf(stderr, "vy_agent: cannot initialise the framework\n");
        return 2;
    }

    // The main target exists before any worker logs: the framework drops records of other
    // threads while there is none.
    wxLog::GetActiveTarget();

    o.binFolder = ProgramFolder(argv[0]);
    o.systemLuaPath = LUA_PATH_DEFAULT;
    o.systemLuaCPath = LUA_CPATH_DEFAULT;
    o.program = "vy_agent";
    VykCore::HostStartup host;
    std::string error;
    if (!host.Start(o, &error)) {
        std::fprintf(stderr, "vy_agent: %s\n", error.c_str());
        return 2;
    }
    CDom* dom0 = host.Dom0();
    VykPlatform::VykEvent& stopEvent = *host.StopEvent();

    // The watcher turns a stop signal into the service-stop event and the domain's shutdown
    // request, and wakes the domain's waiters.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (signalEvent.Wait(100) && g_stopSignal) {
                stopEvent.Set();
                host.RequestShutdown();
                return;
            }
        }
    });

    int status = 0;
    // After a stop signal during the start-up nothing is started.
    for (size_t i = 0; i < o.services.size() && !g_stopSignal; ++i) {
        if (!dom0->ServiceStart(wxString::FromUTF8(o.services[i]))) {
            std::fprintf(stderr, "vy_agent: cannot start the service %s\n", o.services[i].c_str());
            status = 1;
        }
    }
    if (status == 0 && !g_stopSignal) {
        if (!o.script.empty())
            status = RunScript(o, dom0);
        else
            WaitForStop(signalEvent, stopEvent);
    }
    if (g_stopSignal) {
        std::fprintf(stderr, "vy_agent: stopped by signal %d\n", g_stopSignal.load());
        status = 0;
    }

    done.store(true);
    watcher.join();
    const bool reaped = host.Stop();
    // A script's os.exit: its code, now that the services are reaped.
    int exitCode = 0;
    if (VykCore::CLuaInterpreter::ExitRequested(&exitCode)) status = exitCode;
    if (!reaped) {
        // A thread that did not end still uses the library: leave without running the
        // process's destructors under it.
        wxLog::FlushActive();
        std::fflush(nullptr);
        _exit(status);
    }
    wxLog::FlushActive();
    return status;
}
