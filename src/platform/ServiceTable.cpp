/*
 * Builds a read-only table of services and answers queries from memory. Without systemd, Open
 * reads a JSON file through OpenFile, Load and ParseEntry. With systemd it runs systemctl once to
 * list the service units and once to show their properties, and FromSystemdShow turns the output
 * into the same kind of Entry. Both ways end in a FileTable, so the queries work alike for either
 * source. The table is a snapshot: a later change shows only after opening it again.
 */
#include "platform/ServiceTable.h"
#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/Root.h"
#include <cJSON.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <sys/stat.h>
#include <cerrno>
#include <cmath>
#include <map>

extern "C" char** environ;

namespace VykPlatform {

ServiceTable::~ServiceTable() = default;

namespace {

const size_t kMaxTableFile = 64u << 20;

// Everything known about one service. The has... flags keep an absent part apart from an empty
// one. The openError and configError codes let a table entry make queries fail on purpose, while
// List still shows the service.
struct Entry {
    ServiceStatus status;
    ServiceConfig config;
    bool hasDescription = false;
    std::string description;
    bool hasFailureActions = false;
    ServiceFailureActions failure;
    bool hasSecurity = false;
    // Kept as text and turned into sids by QuerySecurity, so a malformed one fails that query and
    // not the load.
    std::string owner, group;
    uint32_t mode = 0;
    uint32_t openError = 0;
    uint32_t configError = 0;
};

// Leaves out untouched when the field is missing or not a string, so the caller's default stays. A
// wrong type is not an error here, unlike in Number: "displayName": 5 falls back to the service
// name.
bool Text(const cJSON* obj, const char* key, std::string& out)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsString(item) || !item->valuestring) return false;
    out = item->valuestring;
    return true;
}

// A whole number in [lo, hi]; a value of another kind or out of range is bad data.
bool Number(const cJSON* obj, const char* key, double lo, double hi, double& out, bool& bad)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // A missing field is not bad data; the caller keeps its default.
    if (!item) return false;
    if (!cJSON_IsNumber(item) || std::floor(item->valuedouble) != item->valuedouble || item->valuedouble < lo ||
        item->valuedouble > hi) {
        // The flag is set but never cleared, so ParseEntry can pass one flag through all its
        // fields and test it once at the end. Both -1 and 1.5 for an unsigned field end up here.
        bad = true;
        return false;
    }
    out = item->valuedouble;
    return true;
}

template <class T> void U32(const cJSON* obj, const char* key, T& out, bool& bad)
{
    double v = 0;
    // The upper bound is the largest uint32_t, so the conversion from double cannot overflow.
    if (Number(obj, key, 0, 4294967295.0, v, bad)) out = static_cast<T>(static_cast<uint32_t>(v));
}

bool ParseEntry(const cJSON* s, Entry& e)
{
    // The name is the only field an entry must have.
    if (!cJSON_IsObject(s) || !Text(s, "name", e.status.name) || e.status.name.empty()) return false;
    bool bad = false;
    if (!Text(s, "displayName", e.status.displayName)) e.status.displayName = e.status.name;
    U32(s, "serviceType", e.status.serviceType, bad);
    U32(s, "state", e.status.currentState, bad);
    U32(s, "processId", e.status.processId, bad);
    // Has to follow the reading of serviceType above, or the configuration would get the default
    // instead of the file's value.
    e.config.serviceType = e.status.serviceType;
    Text(s, "binaryPathName", e.config.binaryPathName);
    U32(s, "startType", e.config.startType, bad);
    Text(s, "startName", e.config.serviceStartName);
    Text(s, "loadOrderGroup", e.config.loadOrderGroup);
    if (const cJSON* deps = cJSON_GetObjectItemCaseSensitive(s, "dependencies")) {
        // The list may be absent, but a wrong type or a single element that is not a string
        // rejects the entry, and with it the whole file in Load.
        if (!cJSON_IsArray(deps)) return false;
        const cJSON* d = nullptr;
        cJSON_ArrayForEach(d, deps)
        {
            if (!cJSON_IsString(d) || !d->valuestring) return false;
            e.config.dependencies.push_back(d->valuestring);
        }
    }
    e.hasDescription = Text(s, "description", e.description);
    if (const cJSON* fa = cJSON_GetObjectItemCaseSensitive(s, "failureActions")) {
        if (!cJSON_IsObject(fa)) return false;
        // An empty object is enough to set this; its fields then keep their defaults.
        e.hasFailureActions = true;
        U32(fa, "resetPeriod", e.failure.resetPeriod, bad);
        e.failure.hasRebootMessage = Text(fa, "rebootMessage", e.failure.rebootMessage);
        e.failure.hasCommand = Text(fa, "command", e.failure.command);
        if (const cJSON* actions = cJSON_GetObjectItemCaseSensitive(fa, "actions")) {
            if (!cJSON_IsArray(actions)) return false;
            const cJSON* a = nullptr;
            cJSON_ArrayForEach(a, actions)
            {
                if (!cJSON_IsObject(a)) return false;
                ServiceFailureAction act;
                double type = 0;
                // The type is signed, so its range is that of int32_t. After a bad number the
                // action is still appended, but the flag rejects the entry at the end.
                if (Number(a, "type", -2147483648.0, 2147483647.0, type, bad)) act.type = static_cast<int32_t>(type);
                U32(a, "delay", act.delay, bad);
                e.failure.actions.push_back(act);
            }
        }
    }
    if (const cJSON* sec = cJSON_GetObjectItemCaseSensitive(s, "security")) {
        if (!cJSON_IsObject(sec)) return false;
        e.hasSecurity = true;
        Text(sec, "owner", e.owner);
        Text(sec, "group", e.group);
        U32(sec, "mode", e.mode, bad);
    }
    U32(s, "openError", e.openError, bad);
    U32(s, "configError", e.configError, bad);
    return !bad;
}

// Entries stay in the order they were added, and m_index maps each name to its position. Positions
// stay valid when the vector grows, where pointers would not, and they hold because entries are
// never removed or reordered.
class FileTable : public ServiceTable {
public:
    bool Add(Entry e)
    {
        // On a duplicate name the first entry stays and the new one is refused.
        if (e.status.name.empty() || m_index.count(e.status.name)) return false;
        // The index is filled before the move below, which may leave the name in e empty.
        m_index[e.status.name] = m_entries.size();
        m_entries.push_back(std::move(e));
        return true;
    }

    // One bad or duplicate entry fails the whole load. The entries added before it remain in this
    // object, so the caller has to drop the table, as OpenFile does. An object without "services"
    // loads as an empty table.
    bool Load(const std::string& text)
    {
        cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
        if (!doc) return false;
        bool ok = cJSON_IsObject(doc);
        const cJSON* list = ok ? cJSON_GetObjectItemCaseSensitive(doc, "services") : nullptr;
        if (list && !cJSON_IsArray(list)) ok = false;
        if (ok && list) {
            const cJSON* s = nullptr;
            cJSON_ArrayForEach(s, list)
            {
                Entry e;
                if (!ParseEntry(s, e) || !Add(std::move(e))) {
                    ok = false;
                    // Leaves the loop instead of returning, so that the document is freed below on
                    // failure as well.
                    break;
                }
            }
        }
        cJSON_Delete(doc);
        return ok;
    }

    uint32_t List(std::vector<ServiceStatus>& out) const override
    {
        // Appends to out without clearing it, and includes services whose openError makes the
        // other queries fail.
        for (const Entry& e : m_entries) out.push_back(e.status);
        return kErrorSuccess;
    }
    uint32_t Check(const std::string& name) const override
    {
        const Entry* e = Find(name);
        if (!e) return kErrorServiceDoesNotExist;
        return e->openError;
    }
    uint32_t QueryConfig(const std::string& name, ServiceConfig& out) const override
    {
        const Entry* e = nullptr;
        if (const uint32_t rc = Opened(name, e)) return rc;
        // The open error was tested first by Opened, so it hides a configError. The output is
        // written only on success.
        if (e->configError) return e->configError;
        out = e->config;
        return kErrorSuccess;
    }
    uint32_t QueryDescription(const std::string& name, bool& has, std::string& out) const override
    {
        const Entry* e = nullptr;
        if (const uint32_t rc = Opened(name, e)) return rc;
        has = e->hasDescription;
        out = e->description;
        return kErrorSuccess;
    }
    uint32_t QueryFailureActions(const std::string& name, ServiceFailureActions& out) const override
    {
        const Entry* e = nullptr;
        if (const uint32_t rc = Opened(name, e)) return rc;
        // A service without failure actions is not an error; it gets an empty record.
        out = e->hasFailureActions ? e->failure : ServiceFailureActions();
        return kErrorSuccess;
    }
    uint32_t QuerySecurity(const std::string& name, fksec::sd& out) const override
    {
        const Entry* e = nullptr;
        if (const uint32_t rc = Opened(name, e)) return rc;
        // Built in a local, so that an exception from a malformed owner or group leaves out as it
        // was. The exception is turned into its Windows code and does not escape the query.
        fksec::sd made;
        try {
            if (e->hasSecurity) {
                if (!e->owner.empty()) made.SetOwner(fksec::sid(e->owner));
                if (!e->group.empty()) made.SetGroup(fksec::sid(e->group));
                made.SetMode(e->mode);
            } else {
                // Services belong to the system unless the table says otherwise.
                made = fksec::sd(fksec::sid::LocalSystem(), fksec::sid::LocalSystem(), 0644);
            }
        } catch (const fksec::ex& x) {
            return x.GetErrWin32();
        }
        out = made;
        return kErrorSuccess;
    }

private:
    const Entry* Find(const std::string& name) const
    {
        const auto it = m_index.find(name);
        return it == m_index.end() ? nullptr : &m_entries[it->second];
    }
    // Every detail query goes through here. Only a result of 0 promises that e is not null;
    // callers return at once on any other code.
    uint32_t Opened(const std::string& name, const Entry*& e) const
    {
        e = Find(name);
        if (!e) return kErrorServiceDoesNotExist;
        return e->openError;
    }

    std::vector<Entry> m_entries;
    std::map<std::string, size_t> m_index;
};

} // namespace

std::string ServiceTable::DefaultFilePath()
{
    return RootPath("services.json");
}

bool ServiceTable::SystemdRuns()
{
    struct stat st;
    // This folder exists only where systemd is the running init system, not where it is merely
    // installed. With lstat a symbolic link there does not count.
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<ServiceTable> ServiceTable::OpenFile(const std::string& path, uint32_t& error)
{
    std::unique_ptr<FileTable> table(new FileTable);
    std::string text;
    int err = 0;
    if (path.empty() || !ReadWholeFile(path.c_str(), text, kMaxTableFile, Links::Follow, &err)) {
        // No root or no file yet means a table without services, which is a success. Other read
        // failures return null with error set.
        if (path.empty() || err == ENOENT) {
            error = kErrorSuccess;
            return table;
        }
        error = err == kNotRegularFile ? uint32_t(kErrorInvalidData) : WinErrorFromErrno(err);
        return nullptr;
    }
    if (!table->Load(text)) {
        error = kErrorInvalidData;
        return nullptr;
    }
    error = kErrorSuccess;
    return table;
}

// ---- systemd ----

namespace {

// AddSystemdUnit looks its values up by these names; a property not requested here would read as
// empty.
const char kSystemdProperties[] = "Id,Description,ActiveState,MainPID,ExecStart,UnitFileState,User,Requires,"
                                  "Restart,RestartUSec,StartLimitIntervalUSec,Type";

// Splits at spaces only, and runs of spaces give no empty words.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// "1min 30s", "100ms", "infinity", "0" -> milliseconds (UINT32_MAX for infinity).
uint32_t SystemdSpanMs(const std::string& text)
{
    if (text == "infinity") return 0xFFFFFFFFu;
    static const struct {
        const char* unit;
        double ms;
    } kUnits[] = {{"us", 0.001}, {"ms", 1}, {"s", 1000}, {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
    double total = 0;
    for (const std::string& w : Words(text)) {
        // Each word is split into a number and a unit, and the parts are added up: "1min 30s"
        // gives 1 * 60000 + 30 * 1000 = 90000.
        size_t n = 0;
        while (n < w.size() && ((w[n] >= '0' && w[n] <= '9') || w[n] == '.')) ++n;
        const double v = n ? std::atof(w.substr(0, n).c_str()) : 0;
        const std::string unit = w.substr(n);
        // A bare "500000" gives 500, while an unknown unit keeps scale 0 and adds nothing.
        double scale = unit.empty() ? 0.001 : 0; // a bare number is microseconds
        for (const auto& u : kUnits)
            if (unit == u.unit) scale = u.ms;
        total += v * scale;
    }
    // The top value is reserved for infinity, so a very long finite span is capped one below it.
    return total >= 4294967295.0 ? 0xFFFFFFFEu : static_cast<uint32_t>(total);
}

// Any state not named here counts as stopped.
uint32_t SystemdState(const std::string& active)
{
    if (active == "active" || active == "reloading") return kServiceRunning;
    if (active == "activating") return kServiceStartPending;
    if (active == "deactivating") return kServiceStopPending;
    return kServiceStopped; // inactive, failed, maintenance
}

uint32_t SystemdStartType(const std::string& state)
{
    // Comparing just the prefix also catches "enabled-runtime", and below it "masked-runtime".
    if (state.compare(0, 7, "enabled") == 0 || state == "alias") return 2;
    if (state.compare(0, 6, "masked") == 0) return 4;
    return 3; // disabled, static, indirect, generated, transient: started on demand
}

// The command line of the first ExecStart entry ("{ path=... ; argv[]=... ; ... }").
std::string SystemdCommand(const std::string& exec)
{
    const size_t at = exec.find("argv[]=");
    if (at == std::string::npos) return std::string();
    // The marker is 7 characters long. From "{ path=/bin/x ; argv[]=/bin/x -d ; ... }" this takes
    // "/bin/x -d".
    const size_t start = at + 7;
    const size_t end = exec.find(" ;", start);
    return exec.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The map is not const because operator[] adds an empty string for a property that systemctl did
// not print, so a missing one reads as empty.
bool AddSystemdUnit(FileTable& table, std::map<std::string, std::string>& p)
{
    std::string id = p["Id"];
    // The size test leaves a bare ".service" alone, so the suffix is cut only when a name remains.
    if (id.size() > 8 && id.compare(id.size() - 8, 8, ".service") == 0) id.resize(id.size() - 8);
    // A block without an Id is skipped and does not fail the table.
    if (id.empty()) return true;
    Entry e;
    e.status.name = id;
    e.status.displayName = p["Description"].empty() ? id : p["Description"];
    e.status.currentState = SystemdState(p["ActiveState"]);
    // An empty text gives 0, which is also what systemd reports for a unit without a main process.
    e.status.processId = static_cast<uint32_t>(std::strtoul(p["MainPID"].c_str(), nullptr, 10));
    e.config.binaryPathName = SystemdCommand(p["ExecStart"]);
    e.config.startType = SystemdStartType(p["UnitFileState"]);
    e.config.serviceStartName = p["User"];
    // Each word is copied because it may be shortened. "dbus.service" becomes "dbus" to match the
    // names in this table, while other units such as "sysinit.target" keep their suffix.
    for (std::string dep : Words(p["Requires"])) {
        if (dep.size() > 8 && dep.compare(dep.size() - 8, 8, ".service") == 0) dep.resize(dep.size() - 8);
        e.config.dependencies.push_back(dep);
    }
    e.hasDescription = !p["Description"].empty();
    e.description = p["Description"];
    e.hasFailureActions = true;
    const uint32_t interval = SystemdSpanMs(p["StartLimitIntervalUSec"]);
    // Converted from milliseconds to seconds, so "10s" gives 10000 and then 10. Infinity has to
    // bypass the division to keep its special value.
    e.failure.resetPeriod = interval == 0xFFFFFFFFu ? interval : interval / 1000;
    const std::string restart = p["Restart"];
    // Any restart policy but "no" becomes a single action of type 1, delayed by RestartUSec in
    // milliseconds.
    if (!restart.empty() && restart != "no")
        e.failure.actions.push_back(ServiceFailureAction{1, SystemdSpanMs(p["RestartUSec"])});
    e.hasSecurity = true;
    e.owner = e.group = fksec::sid::LocalSystem().ToString();
    e.mode = 0644;
    // If two listed names are aliases of one unit, both blocks carry the same Id; Add refuses the
    // second and the first is kept.
    table.Add(std::move(e));
    return true;
}

// Runs systemctl with the arguments (no shell) and collects its standard output.
bool RunSystemctl(const std::vector<std::string>& args, std::string& out, uint32_t& error)
{
    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copy that dup2 makes as its
    // standard output stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = WinErrorFromErrno(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("systemctl"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to close its write end, or the read loop below would never see the end of the
    // output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        // posix_spawnp returns the error number itself, so errno is not consulted.
        error = WinErrorFromErrno(rc);
        return false;
    }
    char buf[65536];
    for (;;) {
        // The output is drained before waitpid: a child that writes more than the pipe holds would
        // block and never exit.
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The output gathered so far stays in out even when this fails, so callers must go by the
    // result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = kErrorGenFailure;
        return false;
    }
    error = kErrorSuccess;
    return true;
}

} // namespace

const char* ServiceTable::SystemdProperties()
{
    return kSystemdProperties;
}

std::unique_ptr<ServiceTable> ServiceTable::FromSystemdShow(const std::string& text)
{
    std::unique_ptr<FileTable> table(new FileTable);
    std::map<std::string, std::string> props;
    size_t i = 0;
    while (i <= text.size()) {
        size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(i, end - i);
        // A blank line ends one unit's block; further blank lines find props empty and add
        // nothing.
        if (line.empty()) {
            if (!props.empty()) AddSystemdUnit(*table, props);
            props.clear();
        } else {
            const size_t eq = line.find('=');
            // Split at the first '=' only, since values such as ExecStart contain more of them.
            if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
        }
        i = end + 1;
    }
    // Adds the last unit when the text does not end with a newline; otherwise the loop has met an
    // empty last line and done it already.
    if (!props.empty()) AddSystemdUnit(*table, props);
    return table;
}

std::unique_ptr<ServiceTable> ServiceTable::Open(uint32_t& error)
{
    if (!SystemdRuns()) return OpenFile(DefaultFilePath(), error);
    std::string units;
    if (!RunSystemctl({"list-units", "--all", "--type=service", "--plain", "--no-legend", "--no-pager"}, units, error))
        return nullptr;
    // All units go into one show call, so the number of processes does not grow with the number of
    // services.
    std::vector<std::string> args = {"show", "--no-pager", std::string("-p") + kSystemdProperties};
    size_t i = 0;
    while (i < units.size()) {
        size_t end = units.find('\n', i);
        if (end == std::string::npos) end = units.size();
        const std::vector<std::string> cols = Words(units.substr(i, end - i));
        // With --plain the first column is the unit name, without a status mark before it.
        if (!cols.empty() && cols[0].size() > 8 && cols[0].compare(cols[0].size() - 8, 8, ".service") == 0)
            args.push_back(cols[0]);
        i = end + 1;
    }
    // Only the three fixed arguments are there, so no unit was found. Without unit names,
    // systemctl show would print the properties of the manager itself.
    if (args.size() == 3) {
        error = kErrorSuccess;
        return std::unique_ptr<ServiceTable>(new FileTable);
    }
    std::string shown;
    if (!RunSystemctl(args, shown, error)) return nullptr;
    return FromSystemdShow(shown);
}

} // namespace VykPlatform
