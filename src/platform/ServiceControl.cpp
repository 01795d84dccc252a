/*
 * Queries, starts, stops and pauses services through one of two back ends, chosen on each call by
 * ServiceTable::SystemdRuns. Under systemd the state is read through ServiceTable and changes are
 * made by running systemctl. Otherwise a call loads the JSON table into a FileDoc, edits the tree
 * in memory and writes the whole tree back. One mutex is held from load to save, so two threads of
 * this process cannot overwrite each other's change; it does not cover other processes. Errors
 * return before SaveDoc, so a refused request leaves the file as it was.
 */
#include "platform/ServiceControl.h"
#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/ServiceTable.h"
#include <cJSON.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace VykPlatform {

namespace {

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

// A stopped service accepts no controls, whatever mask the table configures for it.
uint32_t Accepts(uint32_t state, uint32_t configured)
{
    return state == kServiceStopped ? 0 : configured;
}

// The file-backed table, parsed; null with error set.
struct FileDoc {
    cJSON* doc = nullptr;
    // cJSON_Delete takes null, so a FileDoc whose load failed can be destroyed too. The pointers
    // from FindService and DependentsInDoc lead into this tree and must not outlive it.
    ~FileDoc() { cJSON_Delete(doc); }
};

uint32_t LoadDoc(FileDoc& d)
{
    const std::string path = ServiceTable::DefaultFilePath();
    if (path.empty()) return kErrorPathNotFound;
    std::string text;
    int err = 0;
    // A missing file means an empty table, so ENOENT is reported as an unknown service and not as
    // a file error.
    if (!ReadWholeFile(path.c_str(), text, 16u << 20, Links::Refuse, &err))
        return err == ENOENT ? uint32_t(kErrorServiceDoesNotExist) : WinErrorFromErrno(err);
    d.doc = cJSON_ParseWithLength(text.data(), text.size());
    // The tree already belongs to d here, so this early return does not leak it.
    if (!d.doc || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(d.doc, "services"))) return kErrorInvalidData;
    return 0;
}

uint32_t SaveDoc(const FileDoc& d)
{
    char* json = cJSON_Print(d.doc);
    if (!json) return kErrorNotEnoughMemory;
    // The text is copied so that cJSON's buffer can be freed before the write, which may fail.
    std::string text(json);
    cJSON_free(json);
    text += '\n';
    int err = 0;
    if (!WriteFileAtomic(ServiceTable::DefaultFilePath().c_str(), text.data(), text.size(), 0600, Existing::Replace,
                         &err))
        return WinErrorFromErrno(err);
    return 0;
}

cJSON* FindService(const FileDoc& d, const std::string& name)
{
    cJSON* s;
    cJSON_ArrayForEach(s, cJSON_GetObjectItemCaseSensitive(d.doc, "services"))
    {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(s, "name");
        // Names are compared exactly, case included, and the first match wins.
        if (cJSON_IsString(n) && name == n->valuestring) return s;
    }
    return nullptr;
}

uint32_t Number(const cJSON* s, const char* field, uint32_t def)
{
    const cJSON* f = cJSON_GetObjectItemCaseSensitive(s, field);
    // A missing, non-numeric or negative field gives def, and a fraction is cut off: 2.7 reads as
    // 2.
    return cJSON_IsNumber(f) && f->valuedouble >= 0 ? uint32_t(f->valuedouble) : def;
}

void SetNumber(cJSON* s, const char* field, uint32_t v)
{
    cJSON* f = cJSON_GetObjectItemCaseSensitive(s, field);
    // An entry may omit a field and live on Number's default; the field is added then, so that the
    // new value is stored.
    if (f)
        cJSON_SetNumberValue(f, v);
    else
        cJSON_AddNumberToObject(s, field, v);
}

// An entry with nothing but a name reads as a stopped own-process service with controlsAccepted 0.
// Once its state is running, the default mask applies and it accepts a stop.
ServiceStatusRecord StatusOf(const cJSON* s)
{
    ServiceStatusRecord r;
    r.serviceType = Number(s, "serviceType", kServiceWin32OwnProcess);
    r.currentState = Number(s, "state", kServiceStopped);
    r.controlsAccepted = Accepts(r.currentState, Number(s, "controlsAccepted", kServiceAcceptStop));
    r.processId = Number(s, "processId", 0);
    return r;
}

// A missing list gives an empty result, and elements that are not strings are skipped.
std::vector<std::string> Dependencies(const cJSON* s)
{
    std::vector<std::string> out;
    const cJSON* d;
    cJSON_ArrayForEach(d, cJSON_GetObjectItemCaseSensitive(s, "dependencies"))
    {
        if (cJSON_IsString(d)) out.push_back(d->valuestring);
    }
    return out;
}

// Takes FindService's result directly, null included. The table can give an entry an "openError"
// to make a service exist but fail to open. After a result of 0 the caller may use s without a
// null check.
uint32_t Openable(const cJSON* s)
{
    return s ? Number(s, "openError", 0) : uint32_t(kErrorServiceDoesNotExist);
}

// Works depth first: if A needs B and B needs C, then C is set running, then B, then A. Only the
// tree in memory changes. The caller saves it when the whole chain succeeded, so a failure halfway
// leaves no dependency started in the file.
uint32_t StartInDoc(FileDoc& d, const std::string& name, int depth)
{
    cJSON* s = FindService(d, name);
    // At depth 0 the caller named an unknown service; deeper down a dependency is missing, which
    // has its own code.
    if (!s) return depth ? uint32_t(kErrorServiceDependencyDeleted) : uint32_t(kErrorServiceDoesNotExist);
    if (const uint32_t e = Openable(s)) return e;
    if (Number(s, "startType", 3) == 4) return kErrorServiceDisabled;
    const uint32_t state = Number(s, "state", kServiceStopped);
    // A dependency in any state but stopped, paused and pending included, counts as satisfied.
    // Only the service the caller asked for is reported as already running.
    if (state != kServiceStopped) return depth ? 0 : uint32_t(kErrorServiceAlreadyRunning);
    // This ends cycles. A service is marked running only after its dependencies, so if A needs B
    // and B needs A, both still look stopped and the recursion goes on until depth 33, where it
    // fails.
    if (depth > 32) return kErrorServiceDependencyDeleted;
    for (const std::string& dep : Dependencies(s))
        if (const uint32_t e = StartInDoc(d, dep, depth + 1)) return e;
    SetNumber(s, "state", kServiceRunning);
    return 0;
}

// The services in the table that depend on name, breadth first, each once.
void DependentsInDoc(const FileDoc& d, const std::string& name, std::vector<const cJSON*>& out)
{
    // The queue grows while it is walked, hence the index instead of an iterator. If B needs A and
    // C needs B, a call for A finds B in the first round, queues it, and finds C in the second.
    std::vector<std::string> queue = {name};
    for (size_t i = 0; i < queue.size(); ++i) {
        const cJSON* s;
        cJSON_ArrayForEach(s, cJSON_GetObjectItemCaseSensitive(d.doc, "services"))
        {
            const cJSON* n = cJSON_GetObjectItemCaseSensitive(s, "name");
            if (!cJSON_IsString(n)) continue;
            bool depends = false;
            for (const std::string& dep : Dependencies(s)) depends = depends || dep == queue[i];
            // The service itself counts as seen, so a cycle does not make it its own dependent and
            // the walk comes to an end.
            bool seen = std::string(n->valuestring) == name;
            for (const cJSON* o : out) seen = seen || o == s;
            if (depends && !seen) {
                out.push_back(s);
                queue.push_back(n->valuestring);
            }
        }
    }
}

// systemctl with the arguments, no shell; its exit status, or -1.
int Systemctl(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("systemctl"));
    // The pointers lead into the strings of args, which stay alive until the spawn has returned.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Without the retry, a signal during the wait would leave status at 0, which reads as a
    // successful exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole table and picks one entry. The table drops the ".service" suffix, so the name
// has to come without it: "cron", not "cron.service".
uint32_t SystemdStatus(const std::string& name, ServiceStatusRecord& out)
{
    uint32_t error = 0;
    auto table = ServiceTable::Open(error);
    if (!table) return error;
    std::vector<ServiceStatus> all;
    if ((error = table->List(all)) != 0) return error;
    for (const ServiceStatus& s : all) {
        if (s.name != name) continue;
        out = ServiceStatusRecord();
        out.serviceType = s.serviceType;
        out.currentState = s.currentState;
        out.controlsAccepted = Accepts(s.currentState, kServiceAcceptStop);
        out.processId = s.processId;
        return 0;
    }
    return kErrorServiceDoesNotExist;
}

} // namespace

uint32_t QueryServiceStatus(const std::string& name, ServiceStatusRecord& out)
{
    // The lock guards the JSON file only, so the systemd branch does without it.
    if (ServiceTable::SystemdRuns()) return SystemdStatus(name, out);
    std::lock_guard<std::mutex> lock(Lock());
    FileDoc d;
    if (const uint32_t e = LoadDoc(d)) return e;
    const cJSON* s = FindService(d, name);
    if (const uint32_t e = Openable(s)) return e;
    out = StatusOf(s);
    return 0;
}

uint32_t StartService(const std::string& name, const std::vector<std::string>&)
{
    if (ServiceTable::SystemdRuns()) {
        ServiceStatusRecord st;
        // Looking first gives an unknown or already running service its own code; a failed
        // systemctl run yields just kErrorGenFailure.
        if (const uint32_t e = SystemdStatus(name, st)) return e;
        if (st.currentState != kServiceStopped) return kErrorServiceAlreadyRunning;
        // The "--" keeps a name that begins with a dash from being read as an option.
        return Systemctl({"start", "--", name}) == 0 ? 0u : uint32_t(kErrorGenFailure);
    }
    std::lock_guard<std::mutex> lock(Lock());
    FileDoc d;
    if (const uint32_t e = LoadDoc(d)) return e;
    if (const uint32_t e = StartInDoc(d, name, 0)) return e;
    return SaveDoc(d);
}

uint32_t ControlService(const std::string& name, uint32_t control, ServiceStatusRecord& out)
{
    const bool systemd = ServiceTable::SystemdRuns();
    // The code is checked before the service is looked up, so a bad one is reported even for an
    // unknown name. Codes 6 to 10 and 128 to 255 are valid controls that cannot be passed on;
    // others, such as 5 or 11, are invalid parameters.
    if (control != kServiceControlStop && control != kServiceControlPause && control != kServiceControlContinue &&
        control != kServiceControlInterrogate)
        return (control >= 6 && control <= 10) || (control >= 128 && control <= 255) ? uint32_t(kErrorInvalidServiceControl)
                                                                                   : uint32_t(kErrorInvalidParameter);
    if (systemd) {
        if (const uint32_t e = SystemdStatus(name, out)) return e;
        if (out.currentState == kServiceStopped) return kErrorServiceNotActive;
        if (control == kServiceControlInterrogate) return 0;
        if (control != kServiceControlStop) return kErrorInvalidServiceControl;   // systemd has no pause
        if (Systemctl({"stop", "--", name}) != 0) return kErrorGenFailure;
        // By default systemctl waits for the stop job to finish, so a second reading gives the
        // state after it.
        return SystemdStatus(name, out);
    }
    std::lock_guard<std::mutex> lock(Lock());
    FileDoc d;
    if (const uint32_t e = LoadDoc(d)) return e;
    cJSON* s = FindService(d, name);
    if (const uint32_t e = Openable(s)) return e;
    const ServiceStatusRecord now = StatusOf(s);
    // This comes before the switch, so even an interrogate of a stopped service fails.
    if (now.currentState == kServiceStopped) return kErrorServiceNotActive;
    uint32_t next = now.currentState;
    switch (control) {
    case kServiceControlInterrogate:
        out = now;
        return 0;
    case kServiceControlStop: {
        if (!(now.controlsAccepted & kServiceAcceptStop)) return kErrorInvalidServiceControl;
        std::vector<const cJSON*> deps;
        DependentsInDoc(d, name, deps);
        // A stop does not cascade the way a start does: the caller has to stop direct and indirect
        // dependents first.
        for (const cJSON* dep : deps)
            if (StatusOf(dep).currentState != kServiceStopped) return kErrorDependentServicesRunning;
        next = kServiceStopped;
        // The process id is cleared in the same save as the state, so the file does not show a
        // stopped service with a process.
        SetNumber(s, "processId", 0);
        break;
    }
    case kServiceControlPause:
        // The default mask of 1 lacks bit 2, so pausing needs an entry that configures it, for
        // example with 3.
        if (!(now.controlsAccepted & kServiceAcceptPauseContinue)) return kErrorInvalidServiceControl;
        next = kServicePaused;
        break;
    case kServiceControlContinue:
        if (!(now.controlsAccepted & kServiceAcceptPauseContinue)) return kErrorInvalidServiceControl;
        next = kServiceRunning;
        break;
    }
    SetNumber(s, "state", next);
    if (const uint32_t e = SaveDoc(d)) return e;
    // Filled only after the save, so out does not report a change that failed to reach the file.
    // The mask is worked out anew and is 0 after a stop.
    out = StatusOf(s);
    return 0;
}

uint32_t EnumDependentServices(const std::string& name, uint32_t stateFilter, std::vector<DependentService>& out)
{
    // Cleared first, so every error return leaves the list empty.
    out.clear();
    if (stateFilter < kServiceActive || stateFilter > kServiceStateAll) return kErrorInvalidParameter;
    // The filter is a bit mask from 1 to 3, and paused and pending services count as active. With
    // 3, both halves can match and every state passes.
    auto wanted = [stateFilter](uint32_t state) {
        const bool active = state != kServiceStopped;
        return (active && (stateFilter & kServiceActive)) || (!active && (stateFilter & kServiceInactive));
    };
    if (ServiceTable::SystemdRuns()) {
        uint32_t error = 0;
        auto table = ServiceTable::Open(error);
        if (!table) return error;
        if (const uint32_t e = table->Check(name)) return e;
        std::vector<ServiceStatus> all;
        if ((error = table->List(all)) != 0) return error;
        for (const ServiceStatus& s : all) {
            ServiceConfig cfg;
            // A service whose configuration cannot be read is left out instead of failing the
            // whole listing.
            if (table->QueryConfig(s.name, cfg) != 0) continue;
            bool depends = false;
            for (const std::string& dep : cfg.dependencies) depends = depends || dep == name;
            if (!depends || !wanted(s.currentState)) continue;
            DependentService ds;
            ds.serviceName = s.name;
            ds.displayName = s.displayName;
            ds.status.serviceType = s.serviceType;
            ds.status.currentState = s.currentState;
            ds.status.controlsAccepted = Accepts(s.currentState, kServiceAcceptStop);
            out.push_back(ds);
        }
        return 0;
    }
    std::lock_guard<std::mutex> lock(Lock());
    FileDoc d;
    if (const uint32_t e = LoadDoc(d)) return e;
    if (const uint32_t e = Openable(FindService(d, name))) return e;
    std::vector<const cJSON*> deps;
    DependentsInDoc(d, name, deps);
    for (const cJSON* s : deps) {
        const ServiceStatusRecord st = StatusOf(s);
        if (!wanted(st.currentState)) continue;
        DependentService ds;
        // DependentsInDoc takes only entries whose name is a string, so this lookup cannot give
        // null.
        ds.serviceName = cJSON_GetObjectItemCaseSensitive(s, "name")->valuestring;
        const cJSON* dn = cJSON_GetObjectItemCaseSensitive(s, "displayName");
        ds.displayName = cJSON_IsString(dn) ? dn->valuestring : ds.serviceName;
        ds.status = st;
        out.push_back(ds);
    }
    return 0;
}

} // namespace VykPlatform
