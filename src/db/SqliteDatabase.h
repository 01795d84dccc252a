#pragma once
// The agent's SQLite connection: keyed opens through SQLCipher with a choice of cipher, a
// process-wide registry of open files through which connections to one file wake each other,
// a bounded busy handler, attach/detach/schema cloning, statistics, and the process-wide
// SQLite set-up. Also the SQL aggregate "hash" and the description of a database.
#include <wx/wxsqlite3.h>
#include <cstdint>
#include <memory>
#include <string>
#include "common/IDomain.h"
#include "platform/Export.h"
#include "xml/IdObject.h"
#include "xml/RecordCopies.h"

struct lua_State;

namespace VykCore {

class CDatabaseInfo;

// The synchronous modes, as the value of SQLite's synchronous pragma.
enum SyncMode { SyncModeOff = 0, SyncModeNormal = 1, SyncModeFull = 2, SyncModeNumModes = 3 };

// The cipher an encrypted open uses, and the key text handed to SQLCipher.
enum class DbCipher { None, Aes128, Aes256 };
struct DbKeyChoice {
    DbCipher cipher = DbCipher::None;
    std::string key;
    // Set when the key cannot be used (a marker with nothing after it); the open is refused.
    std::string error;
};
// The one key-marker rule: a key that begins with "aes256:" or "aes128:" (all lower or all
// upper case) chooses that cipher and loses the marker; any other key is used whole with
// AES-128. An empty key means no encryption.
VYK_EXPORT DbKeyChoice ParseDbKey(const std::string& key);
// SQLCipher's name of a cipher ("aes-128-cbc", "aes-256-cbc"); empty for None.
VYK_EXPORT const char* DbCipherName(DbCipher cipher);

// Whether the SQLite engine answering wxSQLite3's calls is SQLCipher (PRAGMA cipher_version
// gives a value); tested once per process. Encrypted opens are refused when it is not.
VYK_EXPORT bool SqlCipherAvailable(std::string* version = nullptr);

// Keys an open connection (sqlite3_key, then the cipher pragma) before its first statement.
// Throws wxSQLite3Exception when SQLCipher refuses.
VYK_EXPORT void KeyConnection(void* sqliteHandle, const std::string& key, DbCipher cipher);

class VYK_EXPORT CSqliteDatabase : public wxSQLite3Database {
public:
    struct Waiter;

    CSqliteDatabase(IDomain& dom, const wchar_t* traceMask);
    ~CSqliteDatabase() override;

    // Opens and sets up the connection; never throws wxSQLite3Exception: a failure is
    // reported and cleaned up, and false is returned.
    bool Open(const wxString& path, SyncMode syncMode, wxSQLite3JournalMode journalMode, bool encrypted,
              bool readOnly);
    bool OpenReadonly(const wxString& path, bool encrypted);
    void Close();

    void Commit();
    void Rollback();
    void Vacuum();

    // Schema and table names are quoted as identifiers and the path is bound, so any text
    // is taken as a name and never as SQL.
    void AttachDatabase(const wxString& path, const wxString& schema, bool plain);
    void DetachDatabase(const wxString& schema);
    void CloneTableSchema(const wxString& sourceSchema, const wxString& targetSchema, const wxString& table,
                          bool copySequence);

    int GetFreePageCount();
    void SetSynchronousMode(SyncMode mode);
    int SetTraceHandler(unsigned mask, int (*callback)(unsigned, void*, void*, void*), void* context);
    // Bounds the statements of this open connection, for databases that come from outside: a
    // statement still running msec after this call (monotonic clock), or while the domain shuts
    // down, is interrupted (SQLITE_INTERRUPT). 0 removes the bound.
    void BoundQueries(uint32_t msec);

    static void InitializeSQLite(IDomain& dom);
    static void ShutdownSQLite();
    static void Status(int op, int* current, int* highest, bool reset);
    void StatusConnection(int op, int* current, int* highest, bool reset);
    void DumpMemoryStats(const wchar_t* traceMask, bool reset);

    static CDatabaseInfo* GetDbInfo(IDomain& dom, const wxString& path, bool encrypted, int& code, wxString& message);
    static int GetDbInfo(lua_State* L);

    const wxString& GetFileName() const { return m_fileName; }
    // The registry's count of connections open on a file (0 when it has no entry); for tests.
    static unsigned ActiveCount(const wxString& path);
    static size_t ActiveFiles();

    static uint32_t s_DbSleepMsec;
    static uint32_t s_DbMaxWaitMsec;
    // Longest time GetDbInfo's queries may take, in milliseconds.
    static uint32_t s_DbInfoMaxMsec;
    static uint32_t s_LookasideSlotSize;
    static uint32_t s_LookasideNumSlots;
    static uint32_t s_HeapSoftLimit;
    static void* s_pSQLitePageCache;
    static void* s_pSQLiteScratchBuffer;
    static const wchar_t* s_TraceMemoryStats;

protected:
    void WakeWaitingThread();
    void SetBusyHandler(int (*handler)(void*, int), void* context);
    int BusyHandler(int count);
    static int BusyHandler(void* context, int count);

private:
    void Register();
    void OpenKeyed(const wxString& path, int flags, const DbKeyChoice& key);
    void EncryptPlainFile(const wxString& path, int flags, const DbKeyChoice& key);
    void Report(const wxString& message);
    static int ProgressHandler(void* context);

    wxString m_fileName;
    std::unique_ptr<IDomain> m_dom;
    Waiter* m_waiter = nullptr;
    const wchar_t* m_traceMask = nullptr;
    uint32_t m_busyStart = 0;
    uint64_t m_queryDeadline = 0;  // MonotonicMillis; 0: no bound
};

// The SQL aggregate hash(value, digestName): the digest of the group's values as UTF-8.
class VYK_EXPORT CSqlHashAggregate : public wxSQLite3AggregateFunction {
public:
    ~CSqlHashAggregate() override;
    void Aggregate(wxSQLite3FunctionContext& ctx) override;
    void Finalize(wxSQLite3FunctionContext& ctx) override;
};
// The process-wide aggregate made by the database module (null before its initialisation).
VYK_EXPORT CSqlHashAggregate* SqlHashAggregate();

class VYK_EXPORT CDatabaseInfo : public CIdNameObject {
public:
    CDatabaseInfo();
    ~CDatabaseInfo() override;
    VYK_RECORD_COPY_ASSIGNMENT(CDatabaseInfo)

    static const wchar_t* ElementName() { return L"Database"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(GUID, m_guid)
    VYK_XML_VALUE_ACCESSORS(int, SchemaVersion, m_schemaVersion)
    VYK_XML_VALUE_ACCESSORS(long long, Created, m_created)
    VYK_XML_VALUE_ACCESSORS(long long, TableSeqSum, m_tableSeqSum)

protected:
    void CopyValues(const CDatabaseInfo& other)
    {
        CIdNameObject::CopyValues(other);
        m_guid = other.m_guid;
        m_schemaVersion = other.m_schemaVersion;
        m_created = other.m_created;
        m_tableSeqSum = other.m_tableSeqSum;
    }

private:
    wxString m_guid;
    int m_schemaVersion = 0;
    long long m_created = 0;
    long long m_tableSeqSum = 0;
};

class VYK_EXPORT CDatabaseInfos : public XMLObjectList {
public:
    CDatabaseInfos();
    ~CDatabaseInfos() override;
    VYK_RECORD_LIST_COPIES(CDatabaseInfos)

    VYK_RECORD_LIST_ELEMENTS(L"Databases", CDatabaseInfo)
};

} // namespace VykCore
