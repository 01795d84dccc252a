#include "msw/HostStartup.h"
#include <cstdio>
#include "common/domain/Domain.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/StringUtil.h"
#include "db/SqliteDatabase.h"
#include "http/KeyFile.h"
#include "msw/CrashHandler.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/HandleRegistry.h"
#include "platform/Root.h"
#include "threadMgr/Runnable.h"
extern "C" {
}

namespace VykCore {

namespace {

// Lua's built-in search path without the entries relative to the current folder: a service
// never loads code from wherever it was started.
std::string SystemSearchPath(const char* builtIn)
{
    std::string out;
    for (const std::string& entry : SplitString(builtIn, ";")) {
        if (entry.rfind("./", 0) == 0) continue;
        if (!out.empty()) out += ";";
        out += entry;
    }
    return out;
}

// The given patterns followed by the system's module folders (where lfs and pl live).
std::string WithSystemPath(const std::string& given, const std::string& builtIn)
{
    const std::string system = SystemSearchPath(builtIn.c_str());
    return given.empty() ? system : given + ";" + system;
}

std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

void Warn(const HostOptions& o, const char* text)
{
    std::fprintf(stderr, "%s: %s\n", o.program.c_str(), text);
}

// Sets the "app." variables of dom0 from the options.
void SetAppVariables(CDom& dom0, const HostOptions& o)
{
    dom0.Set("app.path.bin", o.binFolder);
    if (!o.work.empty()) dom0.Set("app.path.work", o.work);
    dom0.Set("app.lua.path", WithSystemPath(o.luaPath, o.systemLuaPath));
    dom0.Set("app.lua.cpath", WithSystemPath(o.luaCPath, o.systemLuaCPath));
    if (o.haveZipPath) dom0.Set("app.lua.zippath", o.zipPath);
    if (o.haveLogName) dom0.Set("app.log.name", o.logName);
    if (o.haveName) dom0.Set("app.name.effective", o.name);
    if (o.haveTrace) dom0.Set("app.trace", o.trace);
}

// Start-up of the databases: SQLite's process-wide set-up, the settings database (plain)
// when missing, the database key (kept wrapped in the settings database, made on the first
// start), then the encrypted event store when missing.
void SetUpDatabases(CDom& dom0, const HostOptions& o)
{
    try {
        CSqliteDatabase::InitializeSQLite(dom0);
    } catch (...) {
        // SQLite refused the page cache or the lookaside configuration: it runs with its own.
        Warn(o, "SQLite refused the process-wide configuration");
    }
    if (o.work.empty()) return;
    if (!o.haveName) dom0.Set("app.name.effective", "vy_agent");
    if (!dom0.CreateSettingsDbIfMissing()) Warn(o, "cannot create the settings database");
    if (!dom0.InitDbEncryptionKey()) {
        Warn(o, "no database key; the event store stays closed");
        return;
    }
    if (!dom0.CreateEventStoreIfMissing()) Warn(o, "cannot create the event store");
}

} // namespace

HostStartup::HostStartup() = default;

HostStartup::~HostStartup()
{
    if (m_dom0) Stop(false);
}

bool HostStartup::Start(const HostOptions& options, std::string* error)
{
    std::string ignored;
    if (!error) error = &ignored;
    if (m_dom0 || CDom::Dom0()) {
        *error = "dom0 exists already: the host has started";
        return false;
    }
    HostOptions o = options;
    if (!o.haveLuaCPath) o.luaCPath = o.binFolder + "/?.so";
    o.work = StripTrailingSlashes(o.work);
    if (o.platformRoot.empty() && !o.work.empty()) o.platformRoot = o.work + ".platform";
    int folderError = 0;
    if (!o.work.empty() && !VykPlatform::MakeFolders(o.work, &folderError)) {
        *error = "cannot create the work folder " + o.work + ": " + VykPlatform::FileErrorText(folderError);
        return false;
    }
    if (!o.platformRoot.empty() && !VykPlatform::SetRoot(o.platformRoot)) {
        *error = "cannot create the platform root " + o.platformRoot;
        return false;
    }
    if (o.secrets.empty() && !o.platformRoot.empty()) o.secrets = o.platformRoot + "/secrets";
    if (!o.secrets.empty()) {
        wxString why;
        // A new file gets fresh bootstrap credentials as well, so that the bootstrap path works
        // on a fresh machine.
        if (!ProvisionedSecrets::Provision(wxString::FromUTF8(o.secrets.c_str()), GenerateBootstrapSecrets, &why)) {
            *error = o.secrets + ": " + std::string(why.utf8_str());
            return false;
        }
    }

    CDom* dom0 = CDom::New(nullptr);
    SetAppVariables(*dom0, o);
    SetUpDatabases(*dom0, o);
    // The crash handler, before any worker thread runs.
    if (!o.haveCrashDump && !o.platformRoot.empty()) o.crashDump = o.platformRoot + "/crash/vy_agent.dmp";
    if (!o.crashDump.empty())
        InitCrashHandler(wxString::FromUTF8(o.crashDump.c_str()), wxString::FromUTF8(o.program.c_str()), false);

    // The service-stop event, known to the library by its number in the event registry.
    m_stopEvent = std::make_shared<VykPlatform::VykEvent>(true);
    m_stopEventId = VykPlatform::Events().Add(m_stopEvent);
    dom0->Set("app.windows.service.stopEvent", int64_t(m_stopEventId));
    m_options = o;
    m_dom0 = dom0;
    return true;
}

// Handles of every domain: dom0 first, then the named ones, each copied under the registry's
// lock by FromID.
std::vector<CDom> HostStartup::AllDomains() const
{
    std::vector<CDom> domains{*m_dom0};
    for (const std::string& id : CDom::Enum()) {
        domains.push_back(*m_dom0);
        if (!CDom::FromID(id.c_str(), &domains.back())) domains.pop_back();
    }
    return domains;
}

void HostStartup::RequestShutdown()
{
    if (!m_dom0) return;
    // Every domain: a script may be waiting on a named domain's bus.
    for (CDom& d : AllDomains()) d.RequestShutdown();
}

bool HostStartup::Stop(bool endSqlite)
{
    if (!m_dom0) return true;
    {
        std::vector<CDom> domains = AllDomains();
        for (CDom& d : domains) d.InitiateShutdownW();
        for (CDom& d : domains) d.Shutdown();
    }
    size_t left = 0;
    CRunnable::ThreadForeach([](CRunnable*, void* n) { ++*static_cast<size_t*>(n); }, &left);
    if (left != 0) return false;
    for (const std::string& id : CDom::Enum()) CDom::Delete(id.c_str());
    m_dom0->SetNil("app.windows.service.stopEvent");
    VykPlatform::Events().Remove(m_stopEventId);
    m_stopEvent.reset();
    delete m_dom0;
    m_dom0 = nullptr;
    // Every connection is closed with the domains.
    if (endSqlite) CSqliteDatabase::ShutdownSQLite();
    return true;
}

} // namespace VykCore
