// The domain's event store "events.db": an encrypted SQLite file (keyed with "app.db.key")
// whose table "Events" takes the services' events in batched transactions and is trimmed to
// a row limit, and whose table "IoTEvents" takes the events routed over the IoT channel.
// Every failure is logged at error level and becomes a false result.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/domain/DomainStores.h"
#include "db/SqliteDatabase.h"
#include "logging/Log.h"
#include "platform/File.h"
#include <climits>
#include <cstring>
#include <vector>

namespace VykCore {

namespace {

const char* const kInsertEvents = "INSERT INTO Events(event) VALUES (:event);";
const char* const kDeleteEvents = "DELETE FROM Events WHERE rowid <= :last;";
const char* const kInsertIoT = "INSERT INTO IoTEvents(event) VALUES (:event);";
const char* const kDeleteIoT = "DELETE FROM IoTEvents WHERE rowid <= :last;";
const char* const kSelectEvents = "SELECT rowid, event FROM Events WHERE rowid > :start ORDER BY rowid LIMIT :limit;";
const char* const kSelectIoT = "SELECT rowid, event FROM IoTEvents WHERE rowid > :start ORDER BY rowid LIMIT :limit;";
// Rows read under the lock at a time; the reader runs over the copies with no lock held.
const int kReadChunk = 256;

bool ReadText(DomPrivateData& b, const char* name, std::string& out)
{
    return b.Get(name, DomPrivateData::KindString, &out);
}

bool GetBool(DomPrivateData& b, const char* name, bool& out)
{
    return b.Get(name, DomPrivateData::KindBool, &out);
}

std::string EventStorePath(const std::string& work)
{
    return work + "/vyk_core/events.db";
}

// Keys the connection by the one rule of "app.db.key" (ParseDbKey): an empty key keeps the
// store unencrypted on purpose; a key that cannot be used, or an engine that is not SQLCipher,
// is refused, so that nothing is written in clear once a key is set. SQLite's result code,
// with the reason in why.
int KeyEventStore(sqlite3* db, const std::string& key, std::string& why)
{
    DbKeyChoice choice = ParseDbKey(key);
    int rc = SQLITE_OK;
    if (!choice.error.empty()) {
        why = choice.error;
        rc = SQLITE_MISUSE;
    } else if (choice.cipher != DbCipher::None) {
        try {
            KeyConnection(db, choice.key, choice.cipher);
        } catch (const wxSQLite3Exception& e) {
            why = e.GetMessage().utf8_string();
            rc = e.GetErrorCode() != SQLITE_OK ? e.GetErrorCode() : SQLITE_ERROR;
        }
    }
    std::fill(choice.key.begin(), choice.key.end(), '\0');
    return rc;
}

bool Finalize(sqlite3_stmt*& st, const char* what)
{
    if (!st) return true;
    const int rc = sqlite3_finalize(st);
    st = nullptr;
    if (rc == SQLITE_OK) return true;
    VYK_LOG(wxLOG_Error, "sqlite3_finalize(events.db, %s): [%d]", what, rc);
    return false;
}

bool CloseHaveLock(DomEventStore& s)
{
    bool ok = Finalize(s.insertEvents, "INSERT");
    ok = Finalize(s.deleteEvents, "DELETE") && ok;
    ok = Finalize(s.insertIoT, "INSERT") && ok;
    ok = Finalize(s.deleteIoT, "DELETE") && ok;
    if (s.db) {
        const int rc = sqlite3_close(s.db);
        if (rc != SQLITE_OK) {
            VYK_LOG(wxLOG_Error, "sqlite3_close(events.db): [%d]", rc);
            ok = false;
        }
        s.db = nullptr;
    }
    s.inBatch = false;
    s.batchRows = 0;
    return ok;
}

void ReadGuidHaveLock(DomEventStore& s)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(s.db, "SELECT guid FROM DatabaseInfo", -1, &st, nullptr) != SQLITE_OK) {
        VYK_LOG(wxLOG_Error, "sqlite3_prepare_v2(events.db, \"SELECT guid FROM DatabaseInfo\"");
        return;
    }
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        if (!text) {
            s.guidLen = 0;
            VYK_LOG(wxLOG_Error, "sqlite3_column(events.db, SELECT guid) = NULL");
        } else {
            size_t n = size_t(sqlite3_column_bytes(st, 0));
            if (n > sizeof s.guid - 1) n = sizeof s.guid - 1;
            std::memcpy(s.guid, text, n);
            s.guid[n] = 0;
            s.guidLen = n;
        }
    } else {
        VYK_LOG(wxLOG_Error, "sqlite3_step(events.db, SELECT guid): [%d]", rc);
    }
    const int frc = sqlite3_finalize(st);
    if (frc != SQLITE_OK) VYK_LOG(wxLOG_Error, "sqlite3_finalize(events.db, SELECT guid): [%d]", frc);
}

bool OpenHaveLock(DomPrivateData& b)
{
    DomEventStore& s = b.Stores().events;
    if (s.db) return true;
    std::string work, key;
    if (!ReadText(b, "app.path.work", work)) {
        VYK_LOG(wxLOG_Warning, "Workdir missing");
        return false;
    }
    if (!ReadText(b, "app.db.key", key)) {
        VYK_LOG(wxLOG_Warning, "Key missing. Probably in startup, the key will be generated afterwards.");
        return false;
    }
    const std::string path = EventStorePath(work);
    int rc = sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        VYK_LOG(wxLOG_Error, "sqlite3_open(\"%s\"): [%d] %s", path, rc, s.db ? sqlite3_errmsg(s.db) : "");
        CloseHaveLock(s);
        return false;
    }
    std::string why;
    rc = KeyEventStore(s.db, key, why);
    const size_t keyLength = key.size();
    std::fill(key.begin(), key.end(), '\0');
    if (rc != SQLITE_OK) {
        // Also where "vyk.mode.vmsafeGuest" is set: a connection without its key would write
        // the events in clear.
        VYK_LOG(wxLOG_Error, "sqlite3_key(events.db, %u): [%d] %s", unsigned(keyLength), rc, why);
        CloseHaveLock(s);
        return false;
    }
    struct {
        const char* sql;
        sqlite3_stmt** st;
    } statements[] = {{kInsertEvents, &s.insertEvents},
                      {kDeleteEvents, &s.deleteEvents},
                      {kInsertIoT, &s.insertIoT},
                      {kDeleteIoT, &s.deleteIoT}};
    for (auto& one : statements) {
        rc = sqlite3_prepare_v2(s.db, one.sql, -1, one.st, nullptr);
        if (rc != SQLITE_OK) {
            VYK_LOG(wxLOG_Error, "sqlite3_prepare(events.db, \"%s\"): [%d]", one.sql, rc);
            CloseHaveLock(s);
            return false;
        }
    }
    ReadGuidHaveLock(s);
    return true;
}

// The open batch is gone (SQLite rolled it back, or a failed commit did): its rows are lost,
// which the next EventFlush reports.
void BatchLostHaveLock(DomEventStore& s, int rc)
{
    s.inBatch = false;
    if (s.batchRows == 0) return;
    VYK_LOG(wxLOG_Error, "events.db: a batch of %llu events was rolled back: [%d]", (unsigned long long)s.batchRows,
            rc);
    s.lost += s.batchRows;
    s.batchRows = 0;
    s.lossUnreported = true;
}

// After a failed statement inside the batch: SQLite may have rolled back the whole transaction
// (a full disk, an I/O error). False when it did.
bool BatchStillOpenHaveLock(DomEventStore& s, int rc)
{
    if (!s.inBatch || !sqlite3_get_autocommit(s.db)) return true;
    BatchLostHaveLock(s, rc);
    return false;
}

bool RunStatement(sqlite3_stmt* st)
{
    bool ok = true;
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        VYK_LOG(wxLOG_Error, "sqlite3_step(events.db): [%d]", rc);
        ok = false;
    }
    rc = sqlite3_reset(st);
    if (rc != SQLITE_OK && ok) {
        VYK_LOG(wxLOG_Error, "sqlite3_reset(events.db): [%d]", rc);
        ok = false;
    }
    rc = sqlite3_clear_bindings(st);
    if (rc != SQLITE_OK) {
        VYK_LOG(wxLOG_Error, "sqlite3_clear_bindings(events.db): [%d]", rc);
        ok = false;
    }
    return ok;
}

bool InsertHaveLock(DomEventStore& s, sqlite3_stmt* st, const char* text, uint64_t length)
{
    if (length > uint64_t(INT_MAX)) {
        VYK_LOG(wxLOG_Error, "sqlite3_bind_text(events.db, size=%llu): [%d]", (unsigned long long)length,
                SQLITE_TOOBIG);
        return false;
    }
    if (!s.inBatch) {
        const int rc = sqlite3_exec(s.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        ++s.begins;
        // Without its transaction the insert goes on alone (SQLite commits it by itself).
        if (rc != SQLITE_OK)
            VYK_LOG(wxLOG_Error, "sqlite3_exec(events.db, 'BEGIN'): [%d]", rc);
        else
            s.inBatch = true;
    }
    const int rc = sqlite3_bind_text(st, 1, text ? text : "", int(length), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        VYK_LOG(wxLOG_Error, "sqlite3_bind_text(events.db, size=%u): [%d]", unsigned(length), rc);
        return false;
    }
    if (!RunStatement(st)) {
        BatchStillOpenHaveLock(s, sqlite3_errcode(s.db));
        return false;
    }
    if (s.inBatch) ++s.batchRows;
    return true;
}

bool FlushHaveLock(DomEventStore& s)
{
    if (!s.inBatch) return true;
    const int rc = sqlite3_exec(s.db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    ++s.commits;
    if (rc != SQLITE_OK) {
        VYK_LOG(wxLOG_Error, "sqlite3_exec(events.db, 'COMMIT'): [%d]", rc);
        // A failed commit may leave SQLite's transaction open; end it so that the next batch
        // begins anew. The batch's rows are lost either way.
        if (!sqlite3_get_autocommit(s.db)) sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
        BatchLostHaveLock(s, rc);
        return false;
    }
    s.inBatch = false;
    s.batchRows = 0;
    return true;
}

bool DeleteHaveLock(DomEventStore& s, sqlite3_stmt* st, int64_t rowid)
{
    const int rc = sqlite3_bind_int64(st, 1, rowid);
    if (rc != SQLITE_OK) {
        VYK_LOG(wxLOG_Error, "sqlite3_bind_int64(events.db, \"DELETE\" rowid=%llu): [%d]",
                (unsigned long long)rowid, rc);
        return false;
    }
    if (RunStatement(st)) return true;
    BatchStillOpenHaveLock(s, sqlite3_errcode(s.db));
    return false;
}

// One row of the events or IoT events table, by id: counted, written after the pending batch
// (the store is opened on first use; the statement exists only once it is open).
bool DeleteRow(DomPrivateData& b, sqlite3_stmt* DomEventStore::*statement, int64_t rowid)
{
    std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
    DomEventStore& s = b.Stores().events;
    ++s.removes;
    if (!OpenHaveLock(b)) return false;
    FlushHaveLock(s);
    return DeleteHaveLock(s, s.*statement, rowid);
}

} // namespace

void CloseDomStores(DomPrivateData& body)
{
    {
        std::lock_guard<std::recursive_mutex> g(body.EventStoreLock());
        DomEventStore& s = body.Stores().events;
        if (s.db) {
            FlushHaveLock(s);
            CloseHaveLock(s);
        }
    }
    DomSettingsDb& settings = body.Stores().settings;
    std::lock_guard<std::recursive_mutex> g(settings.lock);
    settings.insertEvent.reset();
    settings.del.reset();
    settings.select.reset();
    settings.store.reset();
    try {
        if (settings.db.IsOpen()) settings.db.Close();
    } catch (const wxSQLite3Exception&) {
    }
    std::lock_guard<std::mutex> p(settings.pendingLock);
    settings.pending.Children().DeleteContents(true);
    settings.pending.Children().Clear();
}

bool CDom::EventWrite(const char* text, uint64_t length)
{
    DomPrivateData& b = *Body();
    std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
    DomEventStore& s = b.Stores().events;
    ++s.writes;
    if (!OpenHaveLock(b)) return false;
    bool ok = InsertHaveLock(s, s.insertEvents, text, length);
    if (ok) s.lastId = sqlite3_last_insert_rowid(s.db);
    if ((uint64_t(b.EventCommitMask()) & s.writes) == 1 || b.EventCommitMask() == 0) {
        // A commit that fails loses the batch, this write's row included: the write says so.
        if (!FlushHaveLock(s)) ok = false;
        ++s.trims;
        const int64_t limit = int64_t(b.EventRowLimit());
        if (s.lastId >= limit) DeleteHaveLock(s, s.deleteEvents, s.lastId - limit);
    }
    return ok;
}

bool CDom::EventDelete(int64_t rowid)
{
    return DeleteRow(*Body(), &DomEventStore::deleteEvents, rowid);
}

bool CDom::IoTEventDelete(int64_t rowid)
{
    return DeleteRow(*Body(), &DomEventStore::deleteIoT, rowid);
}

bool CDom::EventFlush()
{
    DomPrivateData& b = *Body();
    std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
    DomEventStore& s = b.Stores().events;
    bool ok = FlushHaveLock(s);
    // A batch lost since the last flush (by a periodic commit, a read or a delete) is reported
    // here once: a flush that returns true means every event acknowledged before it is stored.
    if (s.lossUnreported) {
        s.lossUnreported = false;
        ok = false;
    }
    return ok;
}

bool CDom::IoTEventWrite(const char* text, uint64_t length)
{
    DomPrivateData& b = *Body();
    {
        std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
        DomEventStore& s = b.Stores().events;
        ++s.writes;
        if (!OpenHaveLock(b)) {
            const std::string shown(text ? text : "", text ? size_t(std::min<uint64_t>(length, 4096)) : 0);
            VYK_LOG(wxLOG_Error, "Database is not accessible. Dropping '%s'", wxString::FromUTF8(shown));
            return false;
        }
        const bool inserted = InsertHaveLock(s, s.insertIoT, text, length);
        const bool committed = FlushHaveLock(s);
        if (!inserted || !committed) return false;
    }
    bool notify = false;
    if (GetBool(b, "vyk.iot.event.notify", notify) && notify) RaiseCondition("vyk.IoTEventForwardNow");
    return true;
}

CDom::EventStoreStats CDom::EventStats()
{
    DomPrivateData& b = *Body();
    std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
    const DomEventStore& s = b.Stores().events;
    EventStoreStats out;
    out.lastId = s.lastId;
    out.write = s.writes;
    out.read = s.reads;
    out.remove = s.removes;
    out.trim = s.trims;
    out.batchBegin = s.begins;
    out.batchCommit = s.commits;
    out.limit = int64_t(b.EventRowLimit());
    out.mask = b.EventCommitMask();
    out.guid.assign(s.guid, s.guidLen);
    out.lost = s.lost;
    return out;
}

CDom::EventReadResult CDom::EventRead(bool iot, uint64_t start, uint32_t limit, EventReader reader, void* ctx)
{
    DomPrivateData& b = *Body();
    struct Row {
        int64_t rowid;
        std::string text;
    };
    std::vector<Row> rows;
    uint64_t left = 0;
    int64_t after = int64_t(start);
    {
        std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
        DomEventStore& s = b.Stores().events;
        if (limit == 0) limit = b.EventRowLimit();
        left = limit;
        ++s.reads;
        if (!OpenHaveLock(b)) return EventReadFailed;
        FlushHaveLock(s);
    }
    const char* sql = iot ? kSelectIoT : kSelectEvents;
    while (left > 0) {
        rows.clear();
        bool more = false;
        {
            // The statement lives only under the lock: the reader never runs over it.
            std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
            DomEventStore& s = b.Stores().events;
            if (!OpenHaveLock(b)) return EventReadFailed;
            sqlite3_stmt* st = nullptr;
            const int chunk = int(std::min<uint64_t>(left, kReadChunk));
            int rc = sqlite3_prepare_v2(s.db, sql, -1, &st, nullptr);
            if (rc != SQLITE_OK) {
                VYK_LOG(wxLOG_Error, "sqlite3_prepare_v2(events.db, \"%s\" rowid=%llu limit=%u): [%d]", sql,
                        (unsigned long long)after, unsigned(limit), rc);
                return EventReadComplete;
            }
            rc = sqlite3_bind_int64(st, 1, after);
            if (rc != SQLITE_OK) {
                VYK_LOG(wxLOG_Error, "sqlite3_bind_int64(events.db, rowid=%llu): [%d]", (unsigned long long)after, rc);
                sqlite3_finalize(st);
                return EventReadComplete;
            }
            rc = sqlite3_bind_int(st, 2, chunk);
            if (rc != SQLITE_OK) {
                VYK_LOG(wxLOG_Error, "sqlite3_bind_int(events.db, limit=%u): [%d]", unsigned(limit), rc);
                sqlite3_finalize(st);
                return EventReadComplete;
            }
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                const char* text = static_cast<const char*>(sqlite3_column_blob(st, 1));
                const int n = sqlite3_column_bytes(st, 1);
                rows.push_back(Row{sqlite3_column_int64(st, 0), std::string(text ? text : "", size_t(n))});
            }
            if (rc != SQLITE_DONE) VYK_LOG(wxLOG_Error, "sqlite3_step(events.db, SELECT): [%d]", rc);
            rc = sqlite3_finalize(st);
            if (rc != SQLITE_OK) VYK_LOG(wxLOG_Error, "sqlite3_finalize(events.db, SELECT): [%d]", rc);
            more = rows.size() == size_t(chunk);
        }
        for (const Row& row : rows) {
            const int r = reader(ctx, row.rowid, row.text.data(), row.text.size());
            if (r > 0) return EventReadStopped;
            if (r < 0) return EventReadFailed;
            after = row.rowid;
            --left;
        }
        if (!more) break;
    }
    return EventReadComplete;
}

namespace {

// What lies at the event store's place: nothing, an empty database (a creation that never
// finished), a store with its schema, or a file that cannot be read with the key.
enum class StoreState { Missing, Empty, Finished, Unreadable };

StoreState ExamineEventStore(const std::string& path, const std::string& key, std::string& why)
{
    if (!VykPlatform::PathExists(path.c_str())) return StoreState::Missing;
    sqlite3* db = nullptr;
    // Read-write: reading plays back a journal left by a connection that was killed.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = KeyEventStore(db, key, why);
    sqlite3_int64 objects = -1;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master;", -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) {
                objects = sqlite3_column_int64(st, 0);
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(st);
    }
    if (rc != SQLITE_OK && why.empty()) why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    if (rc != SQLITE_OK) return StoreState::Unreadable;
    return objects == 0 ? StoreState::Empty : StoreState::Finished;
}

// Makes the tables and the DatabaseInfo row in the (empty) file, keyed, in one transaction.
bool BuildEventStore(const std::string& file, const std::string& key, std::string& why)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = KeyEventStore(db, key, why);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db,
                          "BEGIN;"
                          "CREATE TABLE IF NOT EXISTS Events(event TEXT);"
                          "CREATE TABLE IF NOT EXISTS IoTEvents(event TEXT);"
                          "CREATE TABLE IF NOT EXISTS DatabaseInfo(guid TEXT, creationTime INTEGER);"
                          "INSERT INTO DatabaseInfo(guid, creationTime) VALUES (lower(hex(randomblob(16))), "
                          "strftime('%s','now'));"
                          "COMMIT;",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && why.empty()) why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) {
        rc = SQLITE_BUSY;
        why = "cannot close the new store";
    }
    return rc == SQLITE_OK;
}

} // namespace

bool CDom::CreateEventStoreIfMissing()
{
    DomPrivateData& b = *Body();
    std::string work, key;
    if (!ReadText(b, "app.path.work", work) || !ReadText(b, "app.db.key", key)) return false;
    const std::string path = EventStorePath(work);
    if (!VykPlatform::MakeFolders(work + "/vyk_core")) return false;
    std::lock_guard<std::recursive_mutex> g(b.EventStoreLock());
    std::string why;
    const StoreState state = ExamineEventStore(path, key, why);
    bool ok = true;
    switch (state) {
    case StoreState::Finished:
        RestrictDatabaseFile(path);
        break;
    case StoreState::Unreadable:
        // Never discarded: it may hold events that another key or a later start reads.
        VYK_LOG(wxLOG_Error, "The event store \"%s\" cannot be read: %s; it is kept as it is", path, why);
        ok = false;
        break;
    case StoreState::Missing:
    case StoreState::Empty:
        ok = BuildDatabaseFile(
            path, state == StoreState::Empty,
            [&](const std::string& file) { return BuildEventStore(file, key, why); }, why);
        if (!ok) VYK_LOG(wxLOG_Error, "Creating \"%s\": %s", path, why);
        break;
    }
    std::fill(key.begin(), key.end(), '\0');
    return ok;
}

// ---- IoT switches ----------------------------------------------------------------

bool CDom::IoTEventEnabled()
{
    bool on = false;
    if (Body()->Get("vyk.iot.event", DomPrivateData::KindBool, &on)) return on;
    wxString text;
    return SettingRetrieve(wxString("vyk.iot.event"), text) && text == "true";
}

void CDom::SetIoTEventEnable(bool on)
{
    Set("vyk.iot.event", on);
    SettingStore(wxString("vyk.iot.event"), wxString(on ? "true" : "false"));
}

void CDom::SetIoTEventModules(const std::string& modules)
{
    Body()->SetPersistent("vyk.iot.eventmodules", modules);
}

namespace {
// The module list: the variable, else the setting; false when neither exists.
bool ModuleList(DomPrivateData& b, std::string& out)
{
    return b.GetPersistent("vyk.iot.eventmodules", out);
}
} // namespace

bool CDom::IsEventOverIoT(const char* name)
{
    if (!name || !IoTEventEnabled()) return false;
    std::string list;
    if (!ModuleList(*Body(), list) || list.empty()) return true;
    return list.find(name) != std::string::npos;
}

bool CDom::IsEventOverHeartbeat(const char* name)
{
    if (!name || !IoTEventEnabled()) return true;
    std::string list;
    if (!ModuleList(*Body(), list) || list.empty()) return false;
    if (list.find(name) == std::string::npos) return true;
    return list.find(std::string(name) + "#") != std::string::npos;
}

} // namespace VykCore
