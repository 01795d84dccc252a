/*
 * Opens, keys, shares and closes SQLite connections, and holds the engine's process-wide set-up, a
 * hash aggregate for SQL and a reader that describes a database file. Open() parses the key, opens
 * and keys the file, then runs a first statement; if that says the file is not a database, a
 * writable open tries to encrypt it in place. Connections opened under the same path text share
 * one counted Waiter: the busy handler sleeps on it, and commit, rollback, vacuum and close signal
 * it. InitializeSQLite() must come before the first connection, since SQLite takes its
 * configuration only while uninitialised, and ShutdownSQLite() after the last one closes.
 */
#include "db/SqliteDatabase.h"
#include <sqlite3.h>
#include <openssl/evp.h>
#include <wx/module.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Random.h"
#include "platform/Sleep.h"
#include "threadMgr/Runnable.h"

namespace VykCore {

// One per path in the registry. The count is guarded by s_ActiveDbsCS, not by the mutex here,
// which exists only because the condition variable needs one to wait with.
struct CSqliteDatabase::Waiter {
    std::mutex mutex;
    std::condition_variable cond;
    uint32_t count = 0;
};

// Longest single sleep between two retries on a locked database. With the 120000 ms limit below, a
// wait that is never signalled gets about 40 sleeps before it fails.
uint32_t CSqliteDatabase::s_DbSleepMsec = 3000;
uint32_t CSqliteDatabase::s_DbMaxWaitMsec = 120000;
// Time limit for GetDbInfo(): one budget of 10 seconds shared by its statements, not 10 seconds
// for each.
uint32_t CSqliteDatabase::s_DbInfoMaxMsec = 10000;
uint32_t CSqliteDatabase::s_LookasideSlotSize = 128;
uint32_t CSqliteDatabase::s_LookasideNumSlots = 256;
// One MiB per hardware thread: 8 threads give 8 << 20 = 8388608 bytes. hardware_concurrency() may
// return 0, and a soft limit of 0 would mean no limit to SQLite, hence the floor of 1.
uint32_t CSqliteDatabase::s_HeapSoftLimit = uint32_t(std::max(1u, std::thread::hardware_concurrency())) << 20;
void* CSqliteDatabase::s_pSQLitePageCache = nullptr;
void* CSqliteDatabase::s_pSQLiteScratchBuffer = nullptr;
const wchar_t* CSqliteDatabase::s_TraceMemoryStats = L"SQL-Mem";

namespace {

// The registry of open files; the map exists while at least one file has a connection.
std::mutex s_ActiveDbsCS;
// Keyed by the path text exactly as it was passed to Open(), so two spellings of one file get
// separate entries and do not wake each other.
std::map<wxString, CSqliteDatabase::Waiter*>* s_pActiveDbs = nullptr;

// Owned by the module below and null outside its lifetime; Open() then leaves the SQL function
// "hash" unregistered.
CSqlHashAggregate* g_hashAggregate = nullptr;
// Part of the temporary file name in EncryptPlainFile(), so two conversions in this process differ
// even with equal random bytes.
std::atomic<int> g_tempCounter{0};

const char* ThreadName()
{
    CRunnable* self = CRunnable::This();
    const char* name = self ? self->GetThreadName() : nullptr;
    return name ? name : "<Unknown>";
}

// Accepts a marker wholly in lower or wholly in upper case. A key shorter than seven characters
// simply compares unequal.
bool StartsWithMarker(const std::string& key, const char* lower, const char* upper)
{
    return key.compare(0, 7, lower) == 0 || key.compare(0, 7, upper) == 0;
}

// Ignores case altogether, so it is also true for "aes256:" itself. ParseDbKey() asks only after
// both accepted spellings have failed, which leaves forms such as "Aes256:".
bool IsMixedCaseMarker(const std::string& key)
{
    if (key.size() < 7 || key[6] != ':') return false;
    std::string head = key.substr(0, 6);
    for (char& c : head) c = char(tolower((unsigned char)c));
    return head == "aes256" || head == "aes128";
}

// A SQL identifier in double quotes, inner quotes doubled: any text is then one name.
wxString QuoteIdentifier(const wxString& name)
{
    if (name.empty()) throw wxSQLite3Exception(SQLITE_MISUSE, "empty schema or table name");
    // SQLite reads statement text as a C string, so a NUL inside the name would end the statement
    // in the middle of the identifier.
    if (name.find(wxUniChar(0)) != wxString::npos)
        throw wxSQLite3Exception(SQLITE_MISUSE, "schema or table name holds a NUL character");
    wxString quoted = "\"";
    for (wxUniChar c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Adds the connection's last error text, so it must be called before another call on the same
// connection replaces that text.
void ThrowSqlite(sqlite3* db, int rc, const char* what)
{
    wxString text = wxString::FromUTF8(what);
    if (db && sqlite3_errmsg(db)) text += ": " + wxString::FromUTF8(sqlite3_errmsg(db));
    throw wxSQLite3Exception(rc, text);
}

// Runs one statement with up to two bound text/blob values through the SQLite API itself, so
// the bytes reach SQLite exactly.
void ExecBound(sqlite3* db, const char* sql, const std::string* first = nullptr, const std::string* second = nullptr,
               bool secondAsBlob = false)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    // A failed prepare leaves the statement null, so there is nothing to finalize on this path.
    if (rc != SQLITE_OK) ThrowSqlite(db, rc, sql);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length keeps a NUL inside the
    // value from cutting it short.
    if (first) sqlite3_bind_text(stmt, 1, first->data(), int(first->size()), SQLITE_TRANSIENT);
    if (second) {
        if (secondAsBlob)
            sqlite3_bind_blob(stmt, 2, second->data(), int(second->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_text(stmt, 2, second->data(), int(second->size()), SQLITE_TRANSIENT);
    }
    // Rows are stepped over and dropped. Statements such as the sqlcipher_export() SELECT do their
    // work while being stepped, so they must run on to SQLITE_DONE.
    do {
        rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    // The statement is released before the check so that success and failure both free it; the
    // connection still holds the error text for ThrowSqlite(). That message quotes the SQL with
    // its ?1 and ?2, not the bound values.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) ThrowSqlite(db, rc, sql);
}

// Where the name of the object being created starts in a CREATE statement: after CREATE,
// TEMP/TEMPORARY, UNIQUE, the object's keyword and IF NOT EXISTS. npos when it is not one.
size_t CreatedNameOffset(const wxString& sql)
{
    // For "CREATE TABLE t(a)" the scan passes CREATE and TABLE and returns 13, the index of "t",
    // which is where CloneTableSchema() inserts the target schema.
    size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < sql.size() && wxIsspace(sql[pos])) ++pos;
    };
    // Consumes one keyword in any case and moves past it. On a mismatch only leading white space
    // has been skipped, so the caller can try another keyword at the same place.
    auto word = [&](const char* w) {
        skipSpace();
        const size_t n = strlen(w);
        if (pos + n > sql.size() || sql.compare(pos, n, wxString(w)) != 0) {
            if (pos + n > sql.size() || sql.Mid(pos, n).Upper() != w) return false;
        }
        // The keyword must end here: "TABLE" does not match the start of "TABLES", while a quote
        // or bracket right after it is accepted.
        if (pos + n < sql.size() && (wxIsalnum(sql[pos + n]) || sql[pos + n] == '_')) return false;
        pos += n;
        return true;
    };
    if (!word("CREATE")) return wxString::npos;
    // Both words are optional, so the result of the second try is ignored; the same goes for
    // UNIQUE.
    if (!word("TEMPORARY")) word("TEMP");
    word("UNIQUE");
    if (!word("TABLE") && !word("INDEX") && !word("TRIGGER") && !word("VIEW")) return wxString::npos;
    // IF can also be the object's own name. In "CREATE TABLE if(a)" the word IF matches but NOT
    // does not, so the position goes back and the name is found at "if".
    const size_t beforeIf = pos;
    if (!(word("IF") && word("NOT") && word("EXISTS"))) pos = beforeIf;
    skipSpace();
    return pos < sql.size() ? pos : wxString::npos;
}

// wxWidgets creates the module and calls OnInit() and OnExit() with its own start and stop, which
// ties the aggregate's lifetime to the library. Connections that registered the aggregate must be
// closed before OnExit() deletes it.
class CSqliteDatabaseModule : public wxModule {
public:
    bool OnInit() override
    {
        if (!g_hashAggregate) g_hashAggregate = new CSqlHashAggregate;
        return true;
    }
    void OnExit() override
    {
        delete g_hashAggregate;
        g_hashAggregate = nullptr;
    }

private:
    wxDECLARE_DYNAMIC_CLASS(CSqliteDatabaseModule);
};

} // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CSqliteDatabaseModule, wxModule);

CSqlHashAggregate* SqlHashAggregate()
{
    return g_hashAggregate;
}

// ---- keys -------------------------------------------------------------------

DbKeyChoice ParseDbKey(const std::string& key)
{
    // "aes256:secret" gives AES-256 with the key "secret"; plain "secret" gives AES-128 with the
    // whole text as key. An empty text returns the default choice with no error set.
    DbKeyChoice choice;
    if (key.empty()) return choice;
    if (StartsWithMarker(key, "aes256:", "AES256:")) {
        choice.cipher = DbCipher::Aes256;
        choice.key = key.substr(7);
    } else if (StartsWithMarker(key, "aes128:", "AES128:")) {
        choice.cipher = DbCipher::Aes128;
        choice.key = key.substr(7);
    } else {
        choice.cipher = DbCipher::Aes128;
        choice.key = key;
        if (IsMixedCaseMarker(key))
            VYK_LOG(wxLOG_Warning, "The database key begins with a cipher marker in mixed case; it is used whole "
                                   "with AES-128 (write the marker all lower or all upper case)");
    }
    // Only a bare marker such as "aes256:" gets here with an empty key, because an empty input has
    // already returned. Open() reports the error and refuses the file.
    if (choice.key.empty()) choice.error = "the database key holds a cipher marker but no key after it";
    return choice;
}

const char* DbCipherName(DbCipher cipher)
{
    switch (cipher) {
    case DbCipher::Aes128:
        return "aes-128-cbc";
    case DbCipher::Aes256:
        return "aes-256-cbc";
    default:
        return "";
    }
}

bool SqlCipherAvailable(std::string* version)
{
    static std::once_flag once;
    static std::string s_version;
    std::call_once(once, [] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                s_version = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            sqlite3_finalize(stmt);
        }
        // Also needed after a failed open, since SQLite usually hands back a handle even then;
        // closing a null handle does nothing.
        sqlite3_close(db);
    });
    if (version) *version = s_version;
    return !s_version.empty();
}

// Must be called on a freshly opened connection, before a statement reads the file, as the key and
// cipher apply from the first page on.
void KeyConnection(void* handle, const std::string& key, DbCipher cipher)
{
    sqlite3* db = static_cast<sqlite3*>(handle);
    if (!db) throw wxSQLite3Exception(SQLITE_MISUSE, "no connection to key");
    if (!SqlCipherAvailable())
        throw wxSQLite3Exception(SQLITE_MISUSE, "the SQLite engine is not SQLCipher: no encrypted database is opened");
    // This only stores the key. A wrong one shows up later, as SQLITE_NOTADB from the first
    // statement that reads the file, and Open() watches for that code.
    int rc = sqlite3_key(db, key.data(), int(key.size()));
    if (rc != SQLITE_OK) ThrowSqlite(db, rc, "sqlite3_key() failed");
    // SQLCipher 3 takes the cipher by pragma, after the key and before the first page is read.
    const std::string sql = std::string("PRAGMA cipher = '") + DbCipherName(cipher) + "';";
    ExecBound(db, sql.c_str());
}

// ---- the connection ---------------------------------------------------------

CSqliteDatabase::CSqliteDatabase(IDomain& dom, const wchar_t* traceMask)
    : m_dom(dom.NewHandle()), m_traceMask(traceMask), m_busyStart(VykPlatform::TickCount())
{
}

CSqliteDatabase::~CSqliteDatabase()
{
    // Gives back this object's count in the shared Waiter; without it the registry entry would
    // outlive the connection.
    Close();
}

void CSqliteDatabase::Report(const wxString& message)
{
    // Event-log entry 3010 and the error line; no agent event.
    m_dom->AgentEventWriteAndLogText(3010, 0, message, 0);
}

void CSqliteDatabase::Register()
{
    // An object counts at most once however often it is reopened. m_fileName must be set before
    // this call and stay unchanged until Close(), which erases the registry entry by that name.
    if (m_waiter) return;
    std::lock_guard<std::mutex> lock(s_ActiveDbsCS);
    if (!s_pActiveDbs) s_pActiveDbs = new std::map<wxString, Waiter*>;
    // A new path gets a null slot, and the reference lets the next line fill it in place.
    Waiter*& waiter = (*s_pActiveDbs)[m_fileName];
    if (!waiter) waiter = new Waiter;
    ++waiter->count;
    m_waiter = waiter;
}

// Registers before keying, so if the key step throws, the count is already held and the caller
// must run Close() to give it back. If the base open throws, nothing has been registered.
void CSqliteDatabase::OpenKeyed(const wxString& path, int flags, const DbKeyChoice& key)
{
    wxSQLite3Database::Open(path, wxEmptyString, flags);
    m_fileName = path;
    Register();
    SetBusyHandler(&CSqliteDatabase::BusyHandler, this);
    if (key.cipher != DbCipher::None) KeyConnection(GetDatabaseHandle(), key.key, key.cipher);
}

// Turns a plain file into an encrypted one: exports it into a temporary file beside it, then puts
// that file in its place and reopens it with the key. On failure it throws and leaves closing and
// reporting to Open(). Until the replace step succeeds, the original stays under its own name.
void CSqliteDatabase::EncryptPlainFile(const wxString& path, int flags, const DbKeyChoice& key)
{
    {
        std::lock_guard<std::mutex> lock(s_ActiveDbsCS);
        // The count includes this connection, so above 1 means another connection in this process
        // uses the same path and would go on working with the replaced file.
        if (m_waiter && m_waiter->count > 1)
            throw wxSQLite3Exception(SQLITE_BUSY, "the unencrypted database is open on other connections; it is "
                                                  "not encrypted now");
    }
    // The current handle already has a key set and cannot read plain pages, so the file is opened
    // again without one. The base class Close() is used on purpose: the object's own would also
    // give up its place in the registry.
    wxSQLite3Database::Close();
    wxSQLite3Database::Open(path, wxEmptyString, flags);
    SetBusyHandler(&CSqliteDatabase::BusyHandler, this);
    sqlite3* db = static_cast<sqlite3*>(GetDatabaseHandle());

    const std::string target(path.utf8_str());
    unsigned char random[8] = {};
    VykPlatform::RandomBytes(random, sizeof random);
    // The name stays beside the target, so the later replace happens within one directory. Each
    // random byte becomes two hex digits, 0x3f giving "3f", so eight bytes add sixteen characters.
    std::string temp = target + ".encrypt." + std::to_string(++g_tempCounter) + ".";
    for (unsigned char c : random) temp += "0123456789abcdef"[c >> 4], temp += "0123456789abcdef"[c & 15];
    VykPlatform::RemoveFile(temp.c_str());
    bool attached = false;
    try {
        // The file must be a readable plain database: this read fails with SQLITE_NOTADB otherwise.
        const int userVersion = ExecuteScalar("PRAGMA main.user_version;");
        // Path and key are bound, not pasted into the SQL, so quotes in either need no escaping.
        ExecBound(db, "ATTACH DATABASE ?1 AS vyk_encrypted KEY ?2;", &temp, &key.key, true);
        attached = true;
        // Must come before the export, whose first written page already needs the chosen cipher.
        ExecBound(db, (std::string("PRAGMA vyk_encrypted.cipher = '") + DbCipherName(key.cipher) + "';").c_str());
        ExecBound(db, "SELECT sqlcipher_export('vyk_encrypted');");
        // sqlcipher_export() copies schema and rows but not user_version, so the value read
        // earlier is set by hand; GetDbInfo() reports it as the schema version.
        ExecBound(db, ("PRAGMA vyk_encrypted.user_version = " + std::to_string(userVersion) + ";").c_str());
        // Detaching closes the temporary file, so the copy is complete before it is moved.
        ExecBound(db, "DETACH DATABASE vyk_encrypted;");
        attached = false;
        // This connection has to be gone before the journal check below, or its own journal could
        // be taken for one of another process.
        wxSQLite3Database::Close();
        // A journal left beside the file belongs to a connection elsewhere (the last one to
        // close removes it): SQLite would apply it to the encrypted copy, so nothing is swapped.
        for (const char* suffix : {"-wal", "-journal"})
            if (VykPlatform::PathExists((target + suffix).c_str()))
                throw wxSQLite3Exception(SQLITE_BUSY, "the unencrypted database is in use elsewhere; it is not "
                                                      "encrypted now");
        int error = 0;
        if (!VykPlatform::ReplaceFile(temp.c_str(), target.c_str(), &error))
            throw wxSQLite3Exception(SQLITE_IOERR, wxString::Format("cannot put the encrypted copy in place: %s",
                                                                    VykPlatform::FileErrorText(error)));
    } catch (...) {
        // The flag is true only between ATTACH and DETACH, while the connection is still open, so
        // the handle is not used after the close above.
        if (attached && IsOpen()) sqlite3_exec(db, "DETACH DATABASE vyk_encrypted;", nullptr, nullptr, nullptr);
        VykPlatform::RemoveFile(temp.c_str());
        throw;
    }
    // The handle is new, so busy handler and key are set again. Register() is not called, because
    // the Waiter has been held all along.
    wxSQLite3Database::Open(path, wxEmptyString, flags);
    SetBusyHandler(&CSqliteDatabase::BusyHandler, this);
    KeyConnection(GetDatabaseHandle(), key.key, key.cipher);
}

bool CSqliteDatabase::Open(const wxString& path, SyncMode syncMode, wxSQLite3JournalMode journalMode, bool encrypted,
                           bool readOnly)
{
    // An object can be reused: the old file is released first, which also clears a registration
    // left without an open connection.
    if (IsOpen() || m_waiter) Close();
    // SQLite would take an empty name as a temporary database and stop a name at a NUL.
    if (path.empty() || path.find(wxUniChar(0)) != wxString::npos) {
        Report(wxString::Format("CSqliteDatabase::Open('%s'): not a usable database file name", path));
        return false;
    }
    const int flags = readOnly ? WXSQLITE_OPEN_READONLY : (WXSQLITE_OPEN_READWRITE | WXSQLITE_OPEN_CREATE);
    DbKeyChoice key;
    if (encrypted) {
        std::string text;
        if (!m_dom->Get("app.db.key", text)) {
            Report(wxString::Format("CSqliteDatabase::Open('%s'): the database key \"app.db.key\" is not set", path));
            return false;
        }
        key = ParseDbKey(text);
        if (!key.error.empty()) {
            Report(wxString::Format("CSqliteDatabase::Open('%s'): %s", path, key.error));
            return false;
        }
        if (key.cipher != DbCipher::None && !SqlCipherAvailable()) {
            Report(wxString::Format("CSqliteDatabase::Open('%s'): the SQLite engine is not SQLCipher; the "
                                    "encrypted database is not opened",
                                    path));
            return false;
        }
    }
    const wxString unreadable = wxString::Format(
        "Unable to access encrypted database %s. The agent will have to be removed and re-installed.", path);
    try {
        // The second round is reached only after SQLITE_CORRUPT or SQLITE_FULL in the first; other
        // outcomes leave the loop by break, return or throw.
        for (int attempt = 0; attempt < 2; ++attempt) {
            OpenKeyed(path, flags, key);
            if (key.cipher == DbCipher::None) break;
            try {
                SetSynchronousMode(syncMode); // the first statement on the file proves the key
                break;
            } catch (wxSQLite3Exception& e) {
                // Keeps the primary code of an extended one: 267 & 0xff = 11, which is
                // SQLITE_CORRUPT.
                const int code = e.GetErrorCode() & 0xff;
                // SQLITE_NOTADB means either a plain file or a wrong key, and the two look alike
                // here. EncryptPlainFile() settles it by reading without a key: if that also gives
                // SQLITE_NOTADB, the file counts as unreadable.
                if (code == SQLITE_NOTADB) {
                    // Converting would rewrite the file, so a read-only open stops here.
                    if (readOnly) {
                        Close();
                        Report(unreadable);
                        return false;
                    }
                    try {
                        EncryptPlainFile(path, flags, key);
                        SetSynchronousMode(syncMode);
                        break;
                    } catch (wxSQLite3Exception& again) {
                        Close();
                        if ((again.GetErrorCode() & 0xff) == SQLITE_NOTADB)
                            Report(unreadable);
                        else
                            Report(wxString::Format("CSqliteDatabase::Open('%s'): %s", path, again.GetMessage()));
                        return false;
                    }
                }
                if (code == SQLITE_CORRUPT || code == SQLITE_FULL) {
                    // The connection is dropped before the retry so that the second round starts
                    // from a new handle. In the second round control falls through to the throw,
                    // and the outer handler reports it.
                    Close();
                    if (attempt == 0) continue;
                }
                throw;
            }
        }
        if (CSqlHashAggregate* hash = SqlHashAggregate()) CreateFunction("hash", 2, *hash);
        // WAL mode is stored in the file itself, so a read-only open must not set it. For a plain
        // file this is the first time the synchronous mode is set; for an encrypted one it repeats
        // the probe above.
        if (!readOnly) {
            SetSynchronousMode(syncMode);
            SetJournalMode(journalMode);
        }
        return true;
    } catch (wxSQLite3Exception& e) {
        // A failed read-only open that ends here is not reported; the false result is left to the
        // caller, as GetDbInfo() does with its code 500.
        if (!readOnly) Report(wxString::Format("CSqliteDatabase::Open('%s'): %s", path, e.GetMessage()));
        Close();
        return false;
    }
}

// The journal mode passed here has no effect on a read-only open, and the synchronous mode serves
// only as the statement that proves the key of an encrypted file.
bool CSqliteDatabase::OpenReadonly(const wxString& path, bool encrypted)
{
    return Open(path, SyncModeOff, WXSQLITE_JOURNALMODE_WAL, encrypted, true);
}

// The base connection closes first, so its locks are gone when another thread is woken. The last
// connection on a path deletes the Waiter, and the last path deletes the map. A second call finds
// no Waiter and returns.
void CSqliteDatabase::Close()
{
    if (IsOpen()) wxSQLite3Database::Close();
    if (!m_waiter) return;
    {
        std::lock_guard<std::mutex> lock(s_ActiveDbsCS);
        if (--m_waiter->count > 0) {
            m_waiter->cond.notify_one();
        } else if (s_pActiveDbs) {
            s_pActiveDbs->erase(m_fileName);
            delete m_waiter;
            if (s_pActiveDbs->empty()) {
                delete s_pActiveDbs;
                s_pActiveDbs = nullptr;
            }
        }
    }
    m_waiter = nullptr;
}

// Looks up the exact path text with find(), so asking about an unknown path adds no entry.
unsigned CSqliteDatabase::ActiveCount(const wxString& path)
{
    std::lock_guard<std::mutex> lock(s_ActiveDbsCS);
    if (!s_pActiveDbs) return 0;
    auto it = s_pActiveDbs->find(path);
    return it == s_pActiveDbs->end() ? 0 : it->second->count;
}

size_t CSqliteDatabase::ActiveFiles()
{
    std::lock_guard<std::mutex> lock(s_ActiveDbsCS);
    return s_pActiveDbs ? s_pActiveDbs->size() : 0;
}

// Wakes one thread in this process that waits on the same path. No flag is kept, so a signal sent
// while nobody waits is lost; the s_DbSleepMsec timeout then bounds the delay.
void CSqliteDatabase::WakeWaitingThread()
{
    if (m_waiter && IsOpen()) m_waiter->cond.notify_one();
}

void CSqliteDatabase::Commit()
{
    // The lock must be released before the wake-up, or the woken thread would find the database
    // still locked. If the commit throws, nobody is woken.
    wxSQLite3Database::Commit();
    WakeWaitingThread();
}

void CSqliteDatabase::Rollback()
{
    wxSQLite3Database::Rollback();
    WakeWaitingThread();
}

void CSqliteDatabase::Vacuum()
{
    // SQLite refuses VACUUM inside a transaction, so none may be open on this connection.
    ExecuteUpdate("vacuum;");
    WakeWaitingThread();
}

void CSqliteDatabase::AttachDatabase(const wxString& path, const wxString& schema, bool plain)
{
    // The path is a value and can be bound; a schema name is an identifier, which SQLite does not
    // allow as a parameter here, so it is quoted.
    wxString sql = "ATTACH DATABASE ?1 AS " + QuoteIdentifier(schema);
    // Without a KEY clause SQLCipher would try the main database's key on the attached file.
    if (plain) sql += " KEY ''";
    sql += ";";
    wxSQLite3Statement stmt = PrepareStatement(sql);
    stmt.Bind(1, path);
    stmt.ExecuteUpdate();
}

void CSqliteDatabase::DetachDatabase(const wxString& schema)
{
    ExecuteUpdate("DETACH DATABASE " + QuoteIdentifier(schema) + ";");
}

// Copies a table's structure with its indexes and triggers, but not its rows, into another
// attached schema. It runs in a transaction of its own, so the caller must not have one open, and
// a failure undoes the whole copy. A name with no schema entries just commits an empty
// transaction.
void CSqliteDatabase::CloneTableSchema(const wxString& sourceSchema, const wxString& targetSchema,
                                       const wxString& table, bool copySequence)
{
    const wxString source = QuoteIdentifier(sourceSchema);
    const wxString prefix = QuoteIdentifier(targetSchema) + ".";
    // Called for its checks alone: an empty name or one with a NUL throws before the transaction
    // begins. The name itself is bound further down.
    QuoteIdentifier(table);
    Begin(WXSQLITE_TRANSACTION_DEFERRED);
    try {
        bool tableFound = false;
        {
            wxSQLite3Statement stmt =
                PrepareStatement("SELECT name, sql FROM " + source + ".sqlite_master WHERE tbl_name=?2 AND type=?1;");
            stmt.Bind(2, table);
            // The table comes first because its indexes and triggers cannot be created without it.
            static const char* const types[] = {"table", "index", "trigger"};
            for (const char* type : types) {
                // Reset keeps the bindings, so the table name in ?2 survives and only the type in
                // ?1 changes.
                stmt.Reset();
                stmt.Bind(1, wxString(type));
                // The statements are collected first and run after the reset, so no read of the
                // schema table is still active while the schema changes.
                std::vector<wxString> statements;
                wxSQLite3ResultSet rows = stmt.ExecuteQuery();
                while (rows.NextRow()) {
                    const wxString sql = rows.GetString(1, wxEmptyString);
                    if (strcmp(type, "table") == 0) tableFound = true;
                    if (sql.empty()) continue; // an automatic index has no statement
                    const size_t at = CreatedNameOffset(sql);
                    if (at == wxString::npos)
                        throw wxSQLite3Exception(SQLITE_ERROR, "unexpected schema statement: " + sql);
                    // With target schema "copy", CREATE INDEX i ON t(a) becomes CREATE INDEX
                    // "copy".i ON t(a); SQLite then looks for t in the index's own schema.
                    statements.push_back(sql.Left(at) + prefix + sql.Mid(at));
                }
                stmt.Reset();
                for (const wxString& sql : statements) ExecuteUpdate(sql);
            }
            stmt.Finalize();
        }
        // sqlite_sequence exists only where an AUTOINCREMENT table has been created. If either
        // schema lacks it, preparing this statement throws and the clone is rolled back, so the
        // flag suits only such tables.
        if (tableFound && copySequence) {
            wxSQLite3Statement copy =
                PrepareStatement("INSERT OR REPLACE INTO " + prefix + "sqlite_sequence SELECT * FROM " + source +
                                 ".sqlite_sequence WHERE name=?1;");
            copy.Bind(1, table);
            copy.ExecuteUpdate();
        }
        Commit();
    } catch (wxSQLite3Exception&) {
        // A failing rollback is swallowed so that the throw below passes on the original error,
        // not this one.
        try {
            wxSQLite3Database::Rollback();
        } catch (wxSQLite3Exception&) {
        }
        throw;
    }
}

int CSqliteDatabase::GetFreePageCount()
{
    return ExecuteScalar("pragma freelist_count;");
}

void CSqliteDatabase::SetSynchronousMode(SyncMode mode)
{
    wxASSERT_MSG(mode >= 0 && mode < SyncModeNumModes, "mode >= 0 && mode < SyncModeNumModes");
    ExecuteUpdate(wxString::Format("pragma synchronous=%d;", int(mode)));
}

int CSqliteDatabase::SetTraceHandler(unsigned mask, int (*callback)(unsigned, void*, void*, void*), void* context)
{
    return sqlite3_trace_v2(static_cast<sqlite3*>(GetDatabaseHandle()), mask, callback, context);
}

// The handler belongs to the connection handle and is lost when that closes, which is why each
// reopen in this class sets it again.
void CSqliteDatabase::SetBusyHandler(int (*handler)(void*, int), void* context)
{
    sqlite3_busy_handler(static_cast<sqlite3*>(GetDatabaseHandle()), handler, context);
}

int CSqliteDatabase::BusyHandler(void* context, int count)
{
    if (!context) {
        wxFAIL_MSG("Object pointer should not be NULL");
        // With no object there is no start time, so the wait is estimated from the retry count: 40
        // * 3000 = 120000 still waits, 41 * 3000 = 123000 gives up. The 64-bit product cannot
        // wrap.
        if (uint64_t(count) * s_DbSleepMsec > s_DbMaxWaitMsec) return 0;
        VykPlatform::SleepMs(s_DbSleepMsec);
        return 1;
    }
    return static_cast<CSqliteDatabase*>(context)->BusyHandler(count);
}

// SQLite calls this while a lock is held elsewhere: 1 means try again, 0 makes the statement fail
// as busy. A count of 0 marks a new wait and restarts the clock.
int CSqliteDatabase::BusyHandler(int count)
{
    const uint32_t now = VykPlatform::TickCount();
    uint32_t elapsed = 0;
    if (count == 0)
        m_busyStart = now;
    else
        elapsed = now - m_busyStart;
    // Checked before sleeping, so the total can pass the limit by about one sleep.
    if (elapsed > s_DbMaxWaitMsec) {
        if (CRunnable::This())
            VYK_LOG(wxLOG_Error, "Thread %s timed out waiting on a locked database.", ThreadName());
        return 0;
    }
    if (m_waiter) {
        std::unique_lock<std::mutex> lock(m_waiter->mutex);
        // No condition is tested after waking. A signal, a spurious wake-up and a timeout all lead
        // to a retry, and SQLite itself finds out whether the lock is free.
        const bool signalled = m_waiter->cond.wait_for(lock, std::chrono::milliseconds(s_DbSleepMsec)) ==
                               std::cv_status::no_timeout;
        lock.unlock();
        if (!signalled && m_traceMask && count != 0)
            VYK_TRACE(m_traceMask,
                      "Waiting %u msec (%d retries) on a locked DB - timeout or other error for thread %s", elapsed,
                      count, ThreadName());
    } else {
        m_dom->ShouldExit(s_DbSleepMsec);
    }
    // A stop request ends the retries, so a locked database does not hold up a thread that should
    // exit.
    return m_dom->ShouldExit(0) ? 0 : 1;
}

// ---- process-wide set-up and statistics --------------------------------------

namespace {

// A missing setting keeps the default. One that is present but does not read as a number becomes
// 0, and a larger number is cut to its low 32 bits.
void ReadLimit(IDomain& dom, const char* name, uint32_t& value)
{
    std::string text;
    if (!dom.Get(name, text)) return;
    int64_t number = 0;
    if (!dom.Get(name, number)) number = 0;
    value = uint32_t(number);
}

// SQLite may call this from whichever thread uses it, and its rules forbid using the reporting
// connection from inside, so it does nothing but log.
void LogCallback(void*, int code, const char* message)
{
    const wxString text = wxString::FromUTF8(message ? message : "");
    // SQLCipher 3 warns on every keyed open that the cipher pragma is deprecated; the pragma is
    // how this SQLCipher takes the cipher choice, so the notice is informational only.
    if (text.StartsWith("PRAGMA cipher command is deprecated")) {
        if (wxLog::GetVerbose()) VYK_LOG(wxLOG_Info, "SQLITE_INFO[%d]: %s", code, text);
        return;
    }
    // Testing the bits also catches extended codes: 283 is 27 + 256 and counts as a notice, while
    // 284 is 28 + 256, fails this test (284 & 27 is 24) and becomes a warning below. Code 17 is
    // SQLITE_SCHEMA, which SQLite normally handles by preparing the statement again.
    if ((code & 27) == 27) {
        if (wxLog::GetVerbose()) VYK_LOG(wxLOG_Info, "SQLITE_INFO[%d]: %s", code, text);
    } else if ((code & 28) == 28 || code == 17) {
        VYK_LOG(wxLOG_Warning, "SQLITE_WARNING[%d]: %s", code, text);
    } else {
        VYK_LOG(wxLOG_Error, "SQLITE_ERROR[%d]: %s", code, text);
    }
}

} // namespace

// The order matters: sqlite3_config() is refused once the library is initialised, so the settings
// and buffers come first, then the base initialisation, and last the cipher check, which opens a
// connection. A failed log set-up is only logged; a failed page cache or lookaside set-up throws.
void CSqliteDatabase::InitializeSQLite(IDomain& dom)
{
    ReadLimit(dom, "sqlite.config.heapSoftLimit", s_HeapSoftLimit);
    ReadLimit(dom, "sqlite.config.lookasideNumSlots", s_LookasideNumSlots);
    ReadLimit(dom, "sqlite.config.lookasideSlotSize", s_LookasideSlotSize);
    uint32_t numPages = 1024, pageSize = 4096;
    ReadLimit(dom, "sqlite.config.numPagesInCache", numPages);
    ReadLimit(dom, "sqlite.config.pageSize", pageSize);

    int rc = sqlite3_config(SQLITE_CONFIG_LOG, &LogCallback, nullptr);
    if (rc != SQLITE_OK) VYK_LOG(wxLOG_Error, "SQLite3: sqlite3_config(LOG): (%d) %s", rc, sqlite3_errstr(rc));
    // A repeated call keeps the buffer SQLite already has. By default it is 1024 * 4096 = 4194304
    // bytes, multiplied as size_t.
    if (!s_pSQLitePageCache) {
        void* cache = malloc(size_t(numPages) * pageSize);
        if (!cache) throw wxSQLite3Exception(SQLITE_NOMEM, "sqlite3_config(SQLITE_CONFIG_PAGECACHE) failed");
        rc = sqlite3_config(SQLITE_CONFIG_PAGECACHE, cache, int(pageSize), int(numPages));
        if (rc != SQLITE_OK) {
            // A refused buffer is still ours to free. An accepted one is in SQLite's use and must
            // live until ShutdownSQLite().
            free(cache);
            throw wxSQLite3Exception(rc, "sqlite3_config(SQLITE_CONFIG_PAGECACHE) failed");
        }
        s_pSQLitePageCache = cache;
    }
    rc = sqlite3_config(SQLITE_CONFIG_LOOKASIDE, int(s_LookasideSlotSize), int(s_LookasideNumSlots));
    if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, "sqlite3_config(SQLITE_CONFIG_LOOKASIDE) failed");
    wxSQLite3Database::InitializeSQLite();
    sqlite3_soft_heap_limit64(s_HeapSoftLimit);
    std::string version;
    if (!SqlCipherAvailable(&version))
        VYK_LOG(wxLOG_Error, "SQLite3: the engine is not SQLCipher (PRAGMA cipher_version gives nothing); "
                             "encrypted databases will not be opened");
}

// SQLite must stop before the buffers are freed, since it keeps using them until then. Clearing
// the pointers makes a second call do nothing and lets InitializeSQLite() allocate again.
void CSqliteDatabase::ShutdownSQLite()
{
    if (!s_pSQLitePageCache && !s_pSQLiteScratchBuffer) return;
    wxSQLite3Database::ShutdownSQLite();
    free(s_pSQLitePageCache);
    free(s_pSQLiteScratchBuffer);
    s_pSQLitePageCache = nullptr;
    s_pSQLiteScratchBuffer = nullptr;
}

// With reset set, SQLite lowers the high-water mark to the current value after reading it. These
// figures cover the whole process, those of StatusConnection() one connection.
void CSqliteDatabase::Status(int op, int* current, int* highest, bool reset)
{
    const int rc = sqlite3_status(op, current, highest, reset);
    if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, "sqlite3_status() failed");
}

void CSqliteDatabase::StatusConnection(int op, int* current, int* highest, bool reset)
{
    const int rc = sqlite3_db_status(static_cast<sqlite3*>(GetDatabaseHandle()), op, current, highest, reset);
    if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, "sqlite3_db_status() failed");
}

void CSqliteDatabase::DumpMemoryStats(const wchar_t* traceMask, bool reset)
{
    const wchar_t* mask = traceMask ? traceMask : m_traceMask;
    // When tracing is off nothing is read, so a requested reset does not happen either.
    if (!mask || !LogTraceIsEnabled(mask)) return;
    int cur = 0, high = 0;
    VYK_TRACE(mask, "SQLite memory usage stats for %s:", ThreadName());
    StatusConnection(SQLITE_DBSTATUS_LOOKASIDE_USED, &cur, &high, reset);
    VYK_TRACE(mask, " Lookaside cache slots (%d bytes each) for DB '%s' - current: %d, high %d",
              int(s_LookasideSlotSize), m_fileName, cur, high);
    Status(SQLITE_STATUS_MEMORY_USED, &cur, &high, reset);
    VYK_TRACE(mask, " Malloc'd bytes - current: %d, high %d", cur, high);
    // Each row holds the used, overflow and largest-request codes in the order the loop prints
    // them. For the last, SQLite gives meaning only to the high value, so the current one is not
    // shown.
    const int groups[2][3] = {
        {SQLITE_STATUS_PAGECACHE_USED, SQLITE_STATUS_PAGECACHE_OVERFLOW, SQLITE_STATUS_PAGECACHE_SIZE},
        {SQLITE_STATUS_SCRATCH_USED, SQLITE_STATUS_SCRATCH_OVERFLOW, SQLITE_STATUS_SCRATCH_SIZE}};
    for (int g = 0; g < 2; ++g) {
        VYK_TRACE(mask, "%s", g == 0 ? " Pagecache:" : " Scratch buffer:");
        Status(groups[g][0], &cur, &high, reset);
        VYK_TRACE(mask, "  Used  current: %d, high %d", cur, high);
        Status(groups[g][1], &cur, &high, reset);
        VYK_TRACE(mask, "  Oflow current: %d, high %d", cur, high);
        Status(groups[g][2], &cur, &high, reset);
        VYK_TRACE(mask, "  Max request  : %d bytes", high);
    }
}

// ---- the hash aggregate ----------------------------------------------------

CSqlHashAggregate::~CSqlHashAggregate() = default;

namespace {

// Returns null only when no context can be allocated. The caller owns the result and must free it,
// even when it holds no digest.
EVP_MD_CTX* StartDigest(const wxString& name)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return nullptr;
    const EVP_MD* md = EVP_get_digestbyname(std::string(name.ToAscii()).c_str());
    if (!md || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        // An unknown digest: the context stays without one and the group's result is empty.
        EVP_MD_CTX_reset(ctx);
    }
    return ctx;
}

} // namespace

void CSqlHashAggregate::Aggregate(wxSQLite3FunctionContext& ctx)
{
    if (ctx.GetArgCount() != 2) return;
    // SQLite keeps this small block per group and zero-fills it on first use, so a null pointer in
    // it marks the group's first row.
    EVP_MD_CTX** state = static_cast<EVP_MD_CTX**>(ctx.GetAggregateStruct(sizeof(EVP_MD_CTX*)));
    if (!state) return;
    // The algorithm is taken from the group's first row; names in later rows are ignored. A NULL
    // name means sha1.
    if (!*state) *state = StartDigest(ctx.IsNull(1) ? wxString("sha1") : ctx.GetString(1));
    if (!*state || !EVP_MD_CTX_get0_md(*state)) return;
    const wxString value = ctx.GetString(0);
    const wxScopedCharBuffer bytes = value.utf8_str();
    // Values are joined as UTF-8 with no separator: the rows 'ab' and 'c' give the same digest as
    // one row 'abc'. The result therefore also depends on the order in which rows arrive.
    EVP_DigestUpdate(*state, bytes.data(), bytes.length());
}

void CSqlHashAggregate::Finalize(wxSQLite3FunctionContext& ctx)
{
    EVP_MD_CTX** state = static_cast<EVP_MD_CTX**>(ctx.GetAggregateStruct(sizeof(EVP_MD_CTX*)));
    EVP_MD_CTX* md = state ? *state : nullptr;
    // A group without rows never started a digest, so it yields the sha1 of no input, 20 bytes. A
    // group with an unknown digest has a context and keeps its empty result.
    if (!md) md = StartDigest("sha1");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md && EVP_MD_CTX_get0_md(md) && EVP_DigestFinal_ex(md, digest, &length) != 1) length = 0;
    // Freed here, as nothing else releases a group's context; the stored pointer is then cleared
    // so that it does not dangle.
    EVP_MD_CTX_free(md);
    if (state) *state = nullptr;
    ctx.SetResult(digest, int(length));
}

// ---- the description of a database -------------------------------------------

CDatabaseInfo::CDatabaseInfo()
{
    AddAttribute(L"guid", &m_guid, false);
    AddAttribute(L"schemaVersion", &m_schemaVersion, 0);
    AddAttribute(L"created", &m_created, 0LL);
    AddAttribute(L"tableSeqSum", &m_tableSeqSum, 0LL);
}
CDatabaseInfo::~CDatabaseInfo() = default;

CDatabaseInfos::CDatabaseInfos() : XMLObjectList(true, false) {}
CDatabaseInfos::~CDatabaseInfos() = default;

// Called by SQLite every kProgressSteps virtual-machine steps of a statement; non-zero
// interrupts it.
int CSqliteDatabase::ProgressHandler(void* context)
{
    CSqliteDatabase* self = static_cast<CSqliteDatabase*>(context);
    // A deadline of 0 means no time limit, but with the handler installed a stop request still
    // interrupts the statement.
    if (self->m_queryDeadline != 0 && VykPlatform::MonotonicMillis() >= self->m_queryDeadline) return 1;
    return self->m_dom->ShouldExit(0) ? 1 : 0;
}

// Sets one deadline for the statements that follow on this connection, counted from now and not
// from the start of each. It is tested every 1000 steps, so a statement can run slightly past it.
// Zero removes the limit, and a reopened connection needs a new call.
void CSqliteDatabase::BoundQueries(uint32_t msec)
{
    const int kProgressSteps = 1000;
    sqlite3* db = static_cast<sqlite3*>(GetDatabaseHandle());
    if (!db) return;
    if (msec == 0) {
        m_queryDeadline = 0;
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        return;
    }
    m_queryDeadline = VykPlatform::MonotonicMillis() + msec;
    sqlite3_progress_handler(db, kProgressSteps, &CSqliteDatabase::ProgressHandler, this);
}

// Returns a new object that the caller must delete, or null. A null result has code 500 when the
// file cannot be opened and 550 when a query fails; if DatabaseInfo has no row, it is null with
// code and message untouched.
CDatabaseInfo* CSqliteDatabase::GetDbInfo(IDomain& dom, const wxString& path, bool encrypted, int& code,
                                          wxString& message)
{
    CSqliteDatabase db(dom, L"SQL");
    if (!db.Open(path, SyncModeOff, WXSQLITE_JOURNALMODE_WAL, encrypted, true)) {
        code = 500;
        message += path + " not found or unable to make connection to database";
        return nullptr;
    }
    // The file may come from anywhere: its "DatabaseInfo" may be a view that never ends.
    db.BoundQueries(s_DbInfoMaxMsec);
    CDatabaseInfo* info = nullptr;
    try {
        {
            wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT guid, creationTime from DatabaseInfo LIMIT 1;");
            if (rows.NextRow()) {
                info = new CDatabaseInfo;
                info->SetGUID(rows.GetString(0, wxEmptyString));
                info->SetCreated(rows.IsNull(1) ? 0LL : (long long)rows.GetInt64(1).GetValue());
            }
        }
        if (info) {
            info->SetSchemaVersion(db.ExecuteScalar("PRAGMA user_version;"));
            // Selecting from sqlite_sequence fails when the table does not exist, and it exists
            // only in databases that have had an AUTOINCREMENT table, so its presence is checked
            // first.
            if (db.ExecuteScalar("SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME='sqlite_sequence' AND TYPE='table';") ==
                1) {
                try {
                    wxSQLite3ResultSet sum = db.ExecuteQuery("SELECT SUM(SEQ) FROM SQLITE_SEQUENCE;");
                    if (sum.NextRow()) info->SetTableSeqSum((long long)sum.GetInt64(0).GetValue());
                } catch (wxSQLite3Exception& e) {
                    // SQLite's SUM() raises an integer overflow error once the total leaves the
                    // 64-bit range. The sum is then reported as the largest value, 2^63 - 1; other
                    // errors go to the outer handler.
                    if (!e.GetMessage().EndsWith("overflow")) throw;
                    info->SetTableSeqSum(9223372036854775807LL);
                }
            }
        }
        db.Close();
        return info;
    } catch (wxSQLite3Exception& e) {
        // A partly filled object is discarded, so the caller gets either a complete description or
        // null.
        delete info;
        code = 550;
        message = e.GetMessage();
        VYK_LOG(wxLOG_Error, "!3010!GetDbInfo(%s) - %s", path, message);
        return nullptr;
    }
}

} // namespace VykCore
