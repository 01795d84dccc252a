#pragma once
// Domains: named compartments of the agent's shared state. A CDom is a handle; copies
// share one reference-counted body (DomPrivateData) that dies with its last handle.
#include <wx/object.h>
#include <wx/string.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>
#include "common/IDomain.h"
#include "platform/Export.h"
class MapStringToUint64;
class MapStringToString;
namespace VykPlatform {
namespace fksec {
class sid;
class sd;
} // namespace fksec
} // namespace VykPlatform

namespace VykCore {

class DomPrivateData;
class CZipLoader;
class XMLObject;
class CAgentEvent;
class CAgentEvents;

class VYK_EXPORT CDom final : public wxObject, public IDomain {
public:
    // Handles are only obtained by copying; a copy shares the body of its source.
    CDom(const CDom& other);
    CDom& operator=(const CDom& other);
    ~CDom() override;
    // A new handle sharing this one's body.
    IDomain* NewHandle() const override;

    // Null id: dom0, created first when missing (no variable set, no condition raised,
    // out untouched). Otherwise the registered handle of the id, created and registered
    // when missing; *created is true only when a named domain was created now. With
    // lookupOnly the registry is consulted and null is returned, nothing else happens.
    static CDom* New(const char* id, CDom* out = nullptr, bool* created = nullptr, bool lookupOnly = false);
    // Null id or "nil": the dom0 pointer (out untouched). Otherwise the registered handle or null;
    // a found handle is assigned to out.
    static CDom* FromID(const char* id, CDom* out = nullptr);
    // New with a choice: mayBecomeDom0 false gives a handle that never becomes dom0 (the
    // registered handle of a domain that a script creates while there is no dom0).
    static CDom* NewEntry(const char* id, CDom* out, bool* created, bool lookupOnly, bool mayBecomeDom0);
    // Unregisters and deletes the handle of the id; nothing for a null or unknown id.
    static void Delete(const char* id);
    // The registered ids in ascending byte order.
    static std::vector<std::string> Enum();
    // The calling thread's domain: the worker thread's own domain when it has one,
    // otherwise dom0 (null when no dom0 exists).
    static CDom* This();
    // Hook of the thread layer: makes dom the calling thread's domain (null clears it) and
    // returns the previous one. The pointer is borrowed and must outlive its use as current.
    static CDom* SetThreadDom(CDom* dom);
    static CDom* ThreadDom();
    // The dom0 pointer, read without a lock.
    static CDom* Dom0();

    // Operating-system tests: the running system's family bits against a mask.
    bool IsProtectingOS(int mask) const;
    bool IsProtectingWindows() const;
    bool IsProtectingLinux() const;
    bool IsProtectingUnix() const;

    DomPrivateData* Body() const;
    bool SharesBodyWith(const CDom& other) const { return Body() == other.Body(); }
    // The domain's id ("uuid" variable); empty for dom0.
    std::string GetId() const override;

    // Variables (names are byte strings; values as the store converts them).
    bool Get(const std::string& name, bool& out) const override;
    bool Get(const std::string& name, int64_t& out) const override;
    bool Get(const std::string& name, std::string& out) const override;
    std::string Get(const std::string& name) const;
    wxString GetWxString(const wxString& name) const;
    bool Set(const std::string& name, bool value);
    bool Set(const std::string& name, const char* value);
    bool Set(const std::string& name, const std::string& value);
    bool Set(const std::string& name, int64_t value);
    bool Set(const std::string& name, int value) { return Set(name, int64_t(value)); }
    bool SetWx(const wxString& name, int64_t value);
    bool SetWx(const wxString& name, const wxString& value);
    bool SetNil(const std::string& name);
    bool TestAndSet(const std::string& name, bool value);
    std::string GetSettings() const;

    // Services: Lua modules started by name, each on a thread of its own that runs
    // "local svc = require [[NAME]]; svc():main()". A name that is not a plain module name
    // is refused (false, logged).
    bool ServiceStart(const wxString& name);
    // True when the service was found stopped and was reaped (asked to exit first).
    bool ServiceStop(const wxString& name);
    bool ServiceAwaken(const wxString& name) const;
    bool ServiceIsRunning(const wxString& name) const;
    bool ServiceExists(const wxString& name) const;
    // Whether the service name can stand in the service chunk.
    static bool IsValidServiceName(const wxString& name);
    // Sets the shutdown flag, asks the services to exit and sets the host's stop event.
    void InitiateShutdownW();
    // Reaps the services (up to 150 polls, 100 ms apart); logs those that do not end.
    void Shutdown();
    // Sets the shutdown flag only (no service is asked, no host event set) and wakes every
    // thread that waits on the domain: what a stop signal of the host does to each domain.
    void RequestShutdown();
    // Whether the shutdown flag is set.
    bool ShutdownRequested() const;
    // The domain's zip module loader (made from the first "app.lua.zippath"); null before.
    CZipLoader* ZipLoader() const;

    // Conditions "app.dom.created" / "app.dom.deleted" go through this hook until the
    // condition subsystem installs its own raise function. The hook runs with dom0's lock
    // and dom0's Lua lock held.
    using ConditionRaiseFn = void (*)(CDom& dom, const char* name);
    static ConditionRaiseFn SetConditionRaiseHook(ConditionRaiseFn fn);
    // Raises a condition of this domain through the installed hook (nothing without one).
    void RaiseCondition(const char* name);

    // Named conditions of this domain: registered, raised (the raise count changes with
    // every raise) and queried by native code and scripts.
    bool ConditionRegister(const std::string& name);
    bool ConditionUnregister(const std::string& name);
    unsigned int ConditionRaise(const std::string& name);
    bool ConditionQuery(const std::string& name, unsigned long long& count, unsigned int* second = nullptr,
                        unsigned int* third = nullptr) override;

    // Security configuration: one XML document (UTF-8, root element SecurityConfiguration)
    // kept by the configuration object of the domain state and queried by paths in XPath
    // form (the empty path: the whole document). A successful store or clear (the empty
    // text) raises "app.configUpdated". The readers never create the object: before the
    // first store they give the answers of an empty configuration.
    bool ConfigSet(const std::string& xml);
    std::string ConfigGet(const std::string& path) const;
    bool ConfigGetAttribute(const std::string& path, const std::string& attribute, std::string& value) const;
    // The same, decoded from UTF-8; value is emptied first.
    bool ConfigGetAttribute(const std::string& path, const std::string& attribute, wxString& value) const;
    // All attributes of the element; the map is emptied first.
    bool ConfigGetAttributes(const std::string& path, MapStringToString& attributes) const override;
    // The element's XML parsed into the record.
    bool ConfigGetXml(const std::string& path, XMLObject& object) const;
    wxString ConfigGetXmlWx(const std::string& path) const;
    bool ConfigIsEmpty() const;

    // The domain environment: text variables that scripts replace as a whole (EnvSet), with
    // the process environment as fallback. value may be null.
    bool EnvGet(const wxString& name, wxString* value = nullptr) const;

    // Message bus: named queues of text messages with an optional reply per message.
    // Timeouts in ms: 0 no wait, 0xFFFFFFFF no limit.
    unsigned int MsgBusEnqueue(const std::string& queue, const std::string& message, bool flag);
    bool MsgBusDequeue(const std::string& queue, unsigned int timeoutMs, std::string& message, unsigned int& id,
                       bool flag);
    bool MsgBusGetReply(const std::string& queue, unsigned int id, unsigned int timeoutMs, std::string& reply,
                        bool& gone, bool& timedOut);
    bool MsgBusReply(const std::string& queue, unsigned int id, const std::string& reply);
    unsigned int MsgBusQueueLen(const std::string& queue, unsigned int* first = nullptr, unsigned int* second = nullptr);
    void MsgBusTerminate(const std::string& queue);

    // The shutdown test, as a poll (0) or an interruptible sleep of up to ms.
    bool ShouldExit(unsigned int ms, bool* timedOut = nullptr) const override;
    // Signals the domain's wake condition (one waiting thread; nothing when none waits).
    void WakeMainThread();
    // Logs the state of every thread's interpreter (each when it next runs Lua) and of the
    // domain's own state; mask empty: at info level when verbose.
    void DumpAllLua(const wxString& mask, bool globals, bool traceback, bool locals);

    // Statistics: named unsigned 64-bit counters (arithmetic modulo 2^64). A counter exists
    // from its first StatAdd or StatSet until StatClear. StatGet is false for an unknown name;
    // the others always succeed. Names are UTF-8.
    bool StatAdd(const std::string& name, uint64_t delta);
    bool StatSet(const std::string& name, uint64_t value);
    bool StatGet(const std::string& name, uint64_t& value) const;
    bool StatClear(const std::string& name);
    bool StatGetAll(MapStringToUint64& out) const;

    // A plug-in's work folder: "app.path.work", the path separator and the name; a file in it:
    // that folder, the separator and the file name. Nothing is created or checked on disk.
    // Empty (nothing logged) when "app.path.work" is not set or a name is not a plain name of
    // one path element (see IsPlainPathName): never a path outside the work folder. The Lua
    // forms raise an error for each of these.
    std::string GetPluginWorkdir(const std::string& name) const;
    wxString GetPluginWorkdirWx(const wxString& name) const override;
    std::string GetPluginFile(const std::string& name, const std::string& file) const;
    wxString GetPluginFileWx(const wxString& name, const wxString& file) const;
    // Not empty, not "." or "..", no separator ("/" or "\\"), no NUL byte, valid UTF-8.
    static bool IsPlainPathName(const std::string& name);

    // Account names of ids (SID texts) from the domain's user- and group-name caches; object
    // names what the id belongs to (a file path...). True when a name was found.
    bool LookupUserId(const wxString& object, const wxString& id, wxString& name);
    bool LookupGroupId(const wxString& object, const wxString& id, wxString& name);
    // The same for an identifier, whose text comes back in idText; false when it has none.
    bool LookupUserId(const wxString& object, const VykPlatform::fksec::sid& id, wxString& idText, wxString& name);
    bool LookupGroupId(const wxString& object, const VykPlatform::fksec::sid& id, wxString& idText, wxString& name);

    // Owner id and name, group id and name and the descriptor text (access list, system list
    // and label) of a file, or of a descriptor the caller has. The names stay empty when
    // unknown; the result is that of the descriptor text. A file whose descriptor cannot be
    // read gives false. spare is never written.
    bool FileGetSecurityInfo(const wxString& path, wxString& ownerId, wxString& ownerName, wxString& groupId,
                             wxString& groupName, wxString& descriptor, wxString& spare);
    bool GetSecurityInfo(const wxString& object, const VykPlatform::fksec::sd& sd, wxString& ownerId,
                         wxString& ownerName, wxString& groupId, wxString& groupName, wxString& descriptor,
                         wxString& spare);


    // ---- settings database and agent events (DomainSettings.cpp) ----
    // Each returns false when the database is not available (no "app.path.work" or
    // "app.name.effective", or a database failure, which is reported as event 3010).
    bool SettingStore(const wxString& name, const wxString& value);
    bool SettingStore(const wxString& name, const void* bytes, size_t size);
    bool SettingStore(const wxString& name, int64_t value);
    bool SettingRetrieve(const wxString& name, wxString& out);
    bool SettingRetrieve(const wxString& name, std::string& bytes);
    bool SettingRetrieve(const wxString& name, int64_t& out);
    wxString SettingRetrieve(const wxString& name);
    bool SettingClear(const wxString& name);
    // Clears every name in one transaction.
    bool SettingClear(const std::vector<wxString>& names);
    // Creates the settings database with its tables when the file is missing (host start-up).
    bool CreateSettingsDbIfMissing();

    // Routes one event (IoT and/or the settings database); a stored event gets code 0.
    void AgentEventWrite(CAgentEvent& event);
    void AgentEventWrite(CAgentEvents& events);
    // The central writer: event-log entry and error line (eventLogId != 0), agent event
    // (agentEventId != 0). A message starting with "!" gets the last system error appended.
    void AgentEventWriteAndLogText(unsigned eventLogId, unsigned agentEventId, const wxString& message,
                                   int sysError) override;
    void AgentEventWriteAndLogV(unsigned eventLogId, unsigned agentEventId, const wchar_t* format, va_list args);
    void DoAgentEventWriteAndLog(unsigned eventLogId, unsigned agentEventId, const wchar_t* format, ...);
    void DoAgentEventWriteAndLogUtf8(unsigned eventLogId, unsigned agentEventId, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void DoAgentEventWrite(unsigned agentEventId, const wchar_t* format, ...);
    void DoAgentEventWriteUtf8(unsigned agentEventId, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static void DoLogAgentEvent(unsigned eventLogId, unsigned agentEventId, const wchar_t* format, ...);
    static void DoLogAgentEventUtf8(unsigned eventLogId, unsigned agentEventId, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogAgentEvent(unsigned eventLogId, unsigned agentEventId);
    // The same with the framework's type-safe format and its arguments.
    template <typename... Args>
    void AgentEventWriteAndLog(unsigned eventLogId, unsigned agentEventId, const wxFormatString& format, Args... args)
    {
        const int sysError = errno;
        AgentEventWriteAndLogText(eventLogId, agentEventId, wxString::Format(format, args...), sysError);
    }
    template <typename... Args>
    void AgentEventWrite(unsigned agentEventId, const wxFormatString& format, Args... args)
    {
        const int sysError = errno;
        AgentEventWriteAndLogText(0, agentEventId, wxString::Format(format, args...), sysError);
    }
    template <typename... Args>
    static void LogAgentEvent(unsigned eventLogId, unsigned agentEventId, const wxFormatString& format, Args... args)
    {
        const int sysError = errno;
        if (CDom* dom = This())
            dom->AgentEventWriteAndLogText(eventLogId, agentEventId, wxString::Format(format, args...), sysError);
    }
    // Drains the stored and waiting agent events: a new list owned by the caller, or null with
    // code 200 (no database configured) or 550 and the database's message.
    CAgentEvents* GetAgentEvents(int& code, wxString& message);
    // Agent events that could not be stored and were dropped (more than 1024 waiting).
    uint64_t DroppedAgentEvents() const;
    size_t PendingAgentEvents() const;

    // ---- the database key "app.db.key" (DomainDbKey.cpp) ----
    // Puts the stored key (setting "mvInfo", wrapped) into "app.db.key"; makes, stores and
    // sets a new key only when no key is stored. False when the stored key cannot be read or
    // unwrapped (it is kept and "app.db.key" is left alone) or a new key cannot be made, wrapped
    // or stored (then "app.db.key" is not set either).
    bool InitDbEncryptionKey();
    // Stores the current "app.db.key" as "mvInfo"; false for an unset key, one shorter than 32
    // bytes, or a failed wrap or store.
    bool StoreDbEncryptionKey();

    // ---- event store "events.db" (DomainEventStore.cpp) ----
    bool EventWrite(const char* text, uint64_t length);
    bool EventDelete(int64_t rowid);
    bool EventFlush();
    bool IoTEventWrite(const char* text, uint64_t length);
    bool IoTEventDelete(int64_t rowid);
    void SetIoTEventEnable(bool on);
    void SetIoTEventModules(const std::string& modules);
    bool IoTEventEnabled();
    bool IsEventOverIoT(const char* name);
    bool IsEventOverHeartbeat(const char* name);
    struct EventStoreStats {
        int64_t lastId = 0;
        uint64_t write = 0, read = 0, remove = 0, trim = 0, batchBegin = 0, batchCommit = 0;
        int64_t limit = 0;
        uint64_t mask = 0;
        std::string guid;
        // Events written into batches that a failed commit (a full disk, ...) rolled back.
        uint64_t lost = 0;
    };
    EventStoreStats EventStats();
    // Reader of GetEvents: 0 goes on, 1 stops the reading, -1 fails it.
    using EventReader = int (*)(void* ctx, int64_t rowid, const char* text, size_t size);
    enum EventReadResult { EventReadComplete = 0, EventReadStopped = 1, EventReadFailed = -1 };
    // Rows after start in rowid order, at most limit (0: the row limit). The reader runs with
    // no lock held and no statement open.
    EventReadResult EventRead(bool iot, uint64_t start, uint32_t limit, EventReader reader, void* ctx);
    // Creates "<app.path.work>/vyk_core/events.db" with its tables, keyed with "app.db.key",
    // when the file is missing or holds nothing (an empty database) (host start-up). The file is
    // made whole in a file beside it and is owner-only; a store with tables is never replaced.
    bool CreateEventStoreIfMissing();

protected:
    wxObjectRefData* CreateRefData() const override;

private:
    CDom();
    // mayBecomeDom0 false: a handle that never becomes dom0 (the registered handle of a
    // domain that a script creates while there is no dom0).
    explicit CDom(bool mayBecomeDom0);
    void Release();
    // The body's count is its own (atomic); the framework's sharing calls would bypass it.
    using wxObject::Ref;
    using wxObject::UnRef;
    using wxObject::UnShare;
};

} // namespace VykCore
