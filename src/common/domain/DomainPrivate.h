#pragma once
// The shared body of a domain: its locks, its interpreter "Dom.Lua" and the store of its
// variables (the table "settings" of that interpreter).
#include <wx/object.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "common/HashContainers.h"
#include "common/HostCred.h"
#include "common/HostCredCache.h"
#include "common/domain/DomInterpreter.h"
#include "platform/Export.h"
struct lua_State;
class MapStringToString;
class wxString;

namespace VykCore {

class CDom;
class CLuaThread;
class CZipLoader;
class XMLObject;
struct DomStores;

// A variable's value outside the interpreter.
struct DomValue {
    enum Type { Nil = 0, Boolean = 1, Handle = 2, Number = 3, String = 4, Int64 = 9, Other = 100 };
    // Other: a stored value of another Lua type (a table, a function, ...).
    int type = Nil;
    bool boolean = false;
    void* handle = nullptr;  // opaque; never dereferenced
    double number = 0;
    std::string text;
    bool numeric = false;  // results of an object call: a number, or a string that reads as one
};

class VYK_EXPORT DomPrivateData : public wxRefCounter {
public:
    // Kinds of the typed read/write primitives.
    enum Kind { KindLuaState = -1, KindNil = 0, KindBool = 1, KindHandle = 2, KindNumber = 3,
                KindString = 4, KindInt64 = 9 };

    DomPrivateData();
    ~DomPrivateData() override;
    DomPrivateData(const DomPrivateData&) = delete;
    DomPrivateData& operator=(const DomPrivateData&) = delete;

    // The domain interpreter "Dom.Lua" (unrestricted); use only under LuaLock().
    lua_State* L() const { return m_domInterp->State(); }
    IDomInterpreter& DomInterpreter() const { return *m_domInterp; }
    std::recursive_mutex& LuaLock() { return m_luaLock; }

    // Read primitive. out by kind: bool*, int64_t*, std::string*, lua_State* (pushes the
    // value onto that state: boolean, light userdata, number or string; nil otherwise).
    // Returns whether the variable exists (false for a null name/out or an unknown kind).
    bool Get(const char* name, int kind, void* out);
    // Write primitive. value by kind: const bool*, void* const* (handle), const double*,
    // string bytes (length bytes), const int64_t*; kind 0 removes the variable.
    bool Set(const char* name, int kind, const void* value, size_t length);
    // Whole values (used by the Lua bindings: no Lua call into a foreign state under the lock).
    bool GetValue(const char* name, DomValue& out);
    bool SetValue(const char* name, const DomValue& value);
    // The same with the name's length known (the name holds no NUL).
    bool GetValue(const char* name, size_t length, DomValue& out);
    bool SetValue(const char* name, size_t length, const DomValue& value);
    bool TestAndSet(const char* name, bool value);
    std::string GetSettings();
    // Compares the variable with the value at expectedIdx of from (copied into the domain
    // interpreter) and, when equal, stores a copy of the value at newIdx. None and nil are nil.
    bool CompareAndSwap(const char* name, lua_State* from, int expectedIdx, int newIdx);
    // Registry references of the interpreter's table of variables, environment and shared tables.
    int SettingsRef() const { return m_domInterp->Ref(DomRef::Settings); }
    int EnvironmentRef() const { return m_domInterp->Ref(DomRef::Environment); }
    int SharedTablesRef() const { return m_domInterp->Ref(DomRef::SharedTables); }

    // Event-store limits, changed by "app.event.magnitude".
    std::recursive_mutex& EventStoreLock() { return m_eventLock; }
    uint32_t EventRowLimit() const { return m_eventRowLimit; }
    uint32_t EventCommitMask() const { return m_eventCommitMask; }
    DomStores& Stores() { return *m_stores; }
    bool SetPersistent(const char* name, const std::string& value);
    bool GetPersistent(const char* name, std::string& out);

    // Zip module loader: made once, from the first "app.lua.zippath"; null before. It is
    // read-only once made, so other interpreters of the domain may search it without a lock.
    CZipLoader* ZipLoader() const { return m_domInterp->ZipLoader(); }

    // Shutdown flag and wake-ups. Setting the flag wakes every waiter.
    bool ShutdownRequested() const { return m_shutdown.load(); }
    void SetShutdownRequested(bool on);
    // Wakes one waiting thread (the longest waiting); nothing is remembered when none waits.
    // A bus reader that is woken so and finds its queue empty hands the wake-up on.
    void WakeMainThread();
    // Waits up to ms for a wake-up; false on time-out. Shutdown ends the wait.
    bool WaitForWake(uint32_t ms);
    // The same, counting the wake-ups given since WakeTicket() returned ticket, so that
    // a wake-up between a look at shared state and the wait is not lost.
    uint64_t WakeTicket();
    bool WaitForWake(uint32_t ms, uint64_t ticket);

    // A thread waiting on the domain; enlisted for the whole of a wait with several looks, so
    // that no wake-up given between a look and the wait is lost. queue: what the waiter waits
    // for on the bus (null: any wake-up).
    struct Waiter {
        explicit Waiter(const std::string* q) : queue(q) {}
        const std::string* queue;
        // Changed under the wake lock by every wake-up; the waiter sleeps on it. A waker that
        // signals after the lock needs only its address, so the waiter may go at any time.
        std::atomic<uint32_t> wakeWord{0};
        bool asleep = false;    // sleeping on the word or about to (under the wake lock)
        bool woken = false;
        uint64_t handedOn = 0;  // sequence of the plain wake-up that woke it, 0 otherwise
        uint64_t since = 0;     // wake sequence when enlisted
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };
    void Enlist(Waiter& w);
    void Unlist(Waiter& w);
    // Waits until woken, shutdown, or the deadline (monotonic ms; UINT64_MAX: none). The
    // woken flag is consumed. False on time-out.
    bool WaitAs(Waiter& w, uint64_t deadline);
    // After a look that found nothing: hands a plain wake-up that woke w on to the next waiter.
    void HandOn(Waiter& w);
    // The wait used what woke it: a plain wake-up that woke w is not handed on. Under the wake
    // lock, since a waker may mark w meanwhile.
    void ClearHandedOn(Waiter& w);
    // Wakes the waiters of the queue; when there is none, one waiter as WakeMainThread does.
    void WakeQueue(const std::string& queue);
    // Test seam: the threads that wait on the domain now.
    size_t WaiterCount();
    // The domain state's WakeMainThread (Lua lock held).
    void WakeFromDomState();
    // Brackets a bus object call (Lua lock held); EndBusCall tells whether the object asked
    // for a wake-up meanwhile.
    void BeginBusCall()
    {
        if (m_busCallDepth++ == 0) m_busWakeAsked = false;
    }
    bool EndBusCall() { return --m_busCallDepth == 0 && m_busWakeAsked; }

    // Conditions, kept by the module "vyk.DomInternal.condition" of the domain state.
    // Each takes the Lua lock; ...HaveLock expects it held (also ConditionInit).
    bool ConditionInit();
    bool ConditionRegister(const std::string& name);
    bool ConditionUnregister(const std::string& name);
    unsigned ConditionRaiseHaveLock(const std::string& name);
    bool ConditionQuery(const std::string& name, unsigned long long& count, unsigned* second, unsigned* third);

    // Security configuration, kept by the object of "vyk.Config.Base" in the domain state
    // (made by the first ConfigSet). Each takes the Lua lock.
    bool ConfigSet(const std::string& xml);
    std::string ConfigGet(const std::string& path);
    bool ConfigGetAttribute(const std::string& path, const std::string& attribute, std::string& value);
    bool ConfigGetAttributes(const std::string& path, MapStringToString& attributes);
    bool ConfigGetXml(const std::string& path, XMLObject& object);
    wxString ConfigGetXmlWx(const std::string& path);
    bool ConfigIsEmpty();

    // The domain environment. EnvSet replaces it whole with the given texts (key, value;
    // the last of equal keys wins); false (the old one kept) when the new one cannot be made.
    bool EnvGet(const wxString& name, wxString* value);
    // The same over bytes (the Lua form: values that are not UTF-8 keep every byte).
    bool EnvGetBytes(const std::string& name, std::string& value);
    bool EnvSet(const std::vector<std::pair<std::string, std::string>>& entries);

    // Shared tables, between the caller's state `from` (arguments at the given indices) and
    // the domain state. Each returns a status: results are pushed onto `from` only on
    // TableOk (TableIndex: the value; TableKeys: the key list; TableLen: the length or nil).
    // TableNoRoom: no stack room in the domain state (warning logged; nothing changed,
    // nothing pushed). TableBusy: a write while this thread copies a shared value out (from a
    // finaliser that the copy ran); refused, since it would change a table under traversal.
    // TableFailed: a Lua error of either state; *error holds its text.
    enum TableStatus { TableOk = 0, TableNoRoom, TableBusy, TableFailed };
    TableStatus TableInit(lua_State* from, int nameIdx, int tableIdx, std::string* error);
    TableStatus TableNewindex(lua_State* from, int nameIdx, int keyIdx, int valueIdx, std::string* error);
    TableStatus TableIndex(lua_State* from, int nameIdx, int keyIdx, std::string* error);
    TableStatus TableKeys(lua_State* from, int nameIdx, std::string* error);
    TableStatus TableLen(lua_State* from, int nameIdx, std::string* error);

    // Message bus, kept by the object of "vyk.DomInternal.msgBus" of the domain state.
    bool MsgBusInit();
    unsigned MsgBusEnqueue(const std::string& queue, const std::string& message, bool flag);
    bool MsgBusDequeue(const std::string& queue, uint32_t timeoutMs, std::string& message, unsigned& id, bool flag);
    bool MsgBusGetReply(const std::string& queue, unsigned id, uint32_t timeoutMs, std::string& reply, bool& gone,
                        bool& timedOut);
    bool MsgBusReply(const std::string& queue, unsigned id, const std::string& reply);
    unsigned MsgBusQueueLen(const std::string& queue, unsigned* first, unsigned* second);
    void MsgBusTerminate(const std::string& queue);
    // The shutdown test: true once shutdown was requested; otherwise a worker sleeps in its
    // own TestDestroy, any other thread waits up to ms on the wake condition.
    bool ShouldExit(uint32_t ms, bool* timedOut);
    // Dump of every thread's interpreter (asked for; each logs its own) and of this state.
    void DumpAllLua(const wxString& mask, bool globals, bool traceback, bool locals);

    // Services: name -> the thread that runs it, owned by the map; only under ServicesLock(),
    // which is taken before a thread's own locks, the thread registry and the Lua lock.
    using ServiceMap = std::map<wxString, CLuaThread*>;
    std::recursive_mutex& ServicesLock() { return m_servicesLock; }
    ServiceMap& Services() { return m_services; }
    // Asks every running service to exit and sets the host's stop event named by
    // "app.windows.service.stopEvent", when there is one.
    void RequestServicesExit();
    void SetHostStopEvent();
    // Joins and deletes the services that end within 150 polls 100 ms apart; logs and
    // abandons the others. Holds the services lock throughout.
    void ReapServices();
    // Test seam: the number of polls of ReapServices (150; at least 1).
    static void SetShutdownPolls(int polls);

    // Handle count (see CDom); the framework's own count is not used for domains,
    // since handles are copied and released on many threads.
    void AddHandle() { m_handles.fetch_add(1, std::memory_order_relaxed); }
    bool DropHandle() { return m_handles.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    // Statistics (under StatsLock) and the account-name caches (each with its own lock).
    std::recursive_mutex& StatsLock() { return m_statsLock; }
    MapStringToUint64& Stats() { return m_stats; }
    CHostCredCache& UserCache() { return m_userCache; }
    CHostCredCache& GroupCache() { return m_groupCache; }

private:
    std::atomic<int> m_handles{1};
    std::atomic<bool> m_shutdown{false};
    std::recursive_mutex m_luaLock;
    IDomInterpreter* m_domInterp = nullptr;
    std::recursive_mutex m_eventLock;
    uint32_t m_eventRowLimit = 10000;
    uint32_t m_eventCommitMask = 1023;
    DomStores* m_stores = nullptr;
    std::mutex m_wakeMutex;
    uint64_t m_wakeCount = 0;  // plain wake-ups given
    Waiter* m_waitHead = nullptr;
    Waiter* m_waitTail = nullptr;
    // Marks the waiter woken (wake lock held) and returns it for Signal, or null.
    Waiter* WakeOneLocked(uint64_t before);
    // The parts of Enlist, Unlist and WaitAs done under the wake lock; what UnlistLocked
    // returns is signalled after the lock.
    void EnlistLocked(Waiter& w);
    Waiter* UnlistLocked(Waiter& w);
    bool WaitAsLocked(Waiter& w, uint64_t deadline, std::unique_lock<std::mutex>& g);
    // Marks w woken; returns it when it has to be signalled (it sleeps), else null.
    static Waiter* Mark(Waiter* w, uint64_t handedOn);
    static void Signal(Waiter* w);
    // Set while a bus operation calls the bus object (Lua lock held): the domain state's
    // WakeMainThread then notes the wake-up, given to the queue's waiters after the call.
    int m_busCallDepth = 0;
    bool m_busWakeAsked = false;
    int m_conditionRef = -2;
    int m_msgBusRef = -2;
    int m_configRef = -2;
    bool ShouldExitFrom(uint32_t ms, bool* timedOut, uint64_t ticket);
    std::recursive_mutex m_servicesLock;
    ServiceMap m_services;
    std::recursive_mutex m_statsLock;
    MapStringToUint64 m_stats;
    CHostCredCache m_userCache{LookupUID, 256};
    CHostCredCache m_groupCache{LookupGID, 64};
    std::atomic<bool> m_zipLoaderMade{false};
};

// Holds a body's Lua lock and checks that the interpreter's stack is back at its height
// when released.
class VYK_EXPORT DomLuaLock {
public:
    explicit DomLuaLock(DomPrivateData& body);
    ~DomLuaLock();
    DomLuaLock(const DomLuaLock&) = delete;
    DomLuaLock& operator=(const DomLuaLock&) = delete;
    lua_State* L() const { return m_body.L(); }

private:
    DomPrivateData& m_body;
    int m_top;
};

// Fills the thread layer's domain hooks (done once at library start-up; fields that other
// parts fill are kept).
VYK_EXPORT bool InstallRunnableHooks();

// The domain of the calling worker thread, null on other threads or without a domain.
CDom* RunnableDom();

// The lock of the process-wide domain registry (recursive).
VYK_EXPORT std::recursive_mutex& DomRegistryLock();
// The lock of the dom0 pointer (recursive); taken after the registry lock.
VYK_EXPORT std::recursive_mutex& Dom0Lock();

} // namespace VykCore
