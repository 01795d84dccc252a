// The event store beside raw SQLCipher in the same run, same key and cipher:
// - batched append of 100,000 events (EventWrite: batches of 1024, trim to 10000 rows once per
//   batch) beside a prepared-insert loop with the same batching and the same trim;
// - reading 100,000 rows back through a Lua reader (dom:GetEvents) beside a raw SELECT loop
//   (sqlite3_step over the same table), and beside the raw loop handing each row to the same
//   Lua function.
#include "common/domain/Domain.h"
#include "lua/VykApis.h"
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>
#include <unistd.h>
#include "BenchMain.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

using VykCore::CDom;

namespace {

// The pass length of every benchmark here, and the factor for the items per second.
const int kEvents = 100000;
// Given to the domain as a setting and to sqlite3_key in OpenRaw, so both sides open their files
// with the same key.
const char* const kKey = "0123456789abcdef0123456789abcdef";
std::string g_root;

// Opens a domain with its own work folder and creates its store. The settings are made before the
// store is created, and a magnitude of 0 leaves that setting untouched. Returns null if the store
// could not be created.
CDom* StoreDomain(const char* id, const std::string& work, int magnitude)
{
    CDom* dom = CDom::New(id);
    dom->Set("app.path.work", work);
    dom->Set("app.db.key", kKey);
    if (magnitude) dom->Set("app.event.magnitude", int64_t(magnitude));
    return dom->CreateEventStoreIfMissing() ? dom : nullptr;
}

// Opens the store file of a work folder directly. Without the CREATE flag a missing file is an
// error, so StoreDomain has to run first for the same folder.
sqlite3* OpenRaw(const std::string& work)
{
    sqlite3* db = nullptr;
    const std::string path = work + "/vyk_core/events.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_key(db, kKey, int(std::strlen(kKey))) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA cipher = 'aes-128-cbc';", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // SQLite may hand out a handle even when opening fails, so it is closed here too; closing
        // null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The longest text, for 99999, has 67 characters and fits the buffer with its terminator.
std::string EventText(int i)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "{\"event\":\"bench\",\"seq\":%d,\"data\":\"some event text of a service\"}", i);
    return buf;
}

void BM_EventStoreAppend(benchmark::State& state)
{
    CDom* dom = StoreDomain("bench.append", g_root + "/ours", 0);
    if (!dom) return state.SkipWithError("event store not created");
    std::vector<std::string> texts;
    // Formatted before the loop, so the timing covers only the writes.
    for (int i = 0; i < kEvents; ++i) texts.push_back(EventText(i));
    for (auto _ : state) {
        for (const std::string& t : texts)
            if (!dom->EventWrite(t.data(), t.size())) return state.SkipWithError("EventWrite failed");
        // Inside the timed pass, so events still waiting in an open batch are paid for as well.
        dom->EventFlush();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventStoreAppend)->Unit(benchmark::kMillisecond);

// Anchor: the same batches (commit at writes 1, 1025, 2049...) and the same trim, raw.
void BM_RawSqlCipherAppend(benchmark::State& state)
{
    // Called only to create the file and its table; the inserts go through the separate raw
    // connection.
    if (!StoreDomain("bench.append.raw", g_root + "/raw", 0)) return state.SkipWithError("not created");
    sqlite3* db = OpenRaw(g_root + "/raw");
    sqlite3_stmt *ins = nullptr, *del = nullptr;
    if (!db || sqlite3_prepare_v2(db, "INSERT INTO Events(event) VALUES (:event);", -1, &ins, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "DELETE FROM Events WHERE rowid <= :last;", -1, &del, nullptr) != SQLITE_OK)
        return state.SkipWithError("raw open failed");
    std::vector<std::string> texts;
    for (int i = 0; i < kEvents; ++i) texts.push_back(EventText(i));
    // Runs on across passes, so the batch boundaries move: the second pass starts with write
    // 100001 and first commits at 100353, its 353rd event.
    uint64_t writes = 0;
    bool inBatch = false;
    for (auto _ : state) {
        for (const std::string& t : texts) {
            ++writes;
            // A transaction opens with the first write after a commit. The very first write is
            // therefore committed alone, and the next batch covers writes 2 to 1025.
            if (!inBatch) {
                sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
                inBatch = true;
            }
            // SQLITE_STATIC makes SQLite use the string without a copy, which holds because texts
            // does not change while the statement runs.
            sqlite3_bind_text(ins, 1, t.data(), int(t.size()), SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) return state.SkipWithError("insert failed");
            // A stepped statement must be reset before it can be bound again.
            sqlite3_reset(ins);
            sqlite3_clear_bindings(ins);
            const int64_t last = sqlite3_last_insert_rowid(db);
            if ((writes & 1023) == 1) {
                sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
                inBatch = false;
                // With last = 10241 this deletes rowids up to 241 and keeps the newest 10000. It
                // runs after the commit, so the delete is a transaction of its own.
                if (last >= 10000) {
                    sqlite3_bind_int64(del, 1, last - 10000);
                    sqlite3_step(del);
                    sqlite3_reset(del);
                    sqlite3_clear_bindings(del);
                }
            }
        }
        // Commits the rest of the pass: in the first one the last full batch ends at write 99329,
        // which leaves 671 events.
        if (inBatch) sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
        inBatch = false;
    }
    // Both statements are finalized first, because sqlite3_close refuses a connection that still
    // has open ones.
    sqlite3_finalize(ins);
    sqlite3_finalize(del);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RawSqlCipherAppend)->Unit(benchmark::kMillisecond);

// A store of 100,000 rows (row limit 10 x 2^14 keeps them all).
CDom* FilledStore()
{
    // Filled once and shared by the read benchmarks. A failure is not remembered, so the next
    // caller tries again.
    static CDom* dom = nullptr;
    if (dom) return dom;
    CDom* d = StoreDomain("bench.read", g_root + "/read", 14);
    if (!d) return nullptr;
    for (int i = 0; i < kEvents; ++i) {
        const std::string t = EventText(i);
        d->EventWrite(t.data(), t.size());
    }
    // Writes out the last batch, so that the separate raw connections see all the rows.
    d->EventFlush();
    return dom = d;
}

// reader is a global so that later chunks and lua_getglobal can find it, while n survives between
// calls as its upvalue.
const char* const kReader = "local n = 0 reader = function(rowid, text) n = n + #text end";

lua_State* ReaderState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // The 0 keeps the module from becoming a global named vyk_core; the copy left on the stack is
    // popped next.
    luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
    lua_pop(L, 1);
    if (luaL_dostring(L, kReader) != LUA_OK ||
        luaL_dostring(L, "d = SLB.Dom.New('bench.read') "
                         "read = function(limit) return d:GetEvents(reader, 0, limit) end") != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

void BM_EventStoreReadLuaReader(benchmark::State& state)
{
    if (!FilledStore()) return state.SkipWithError("store not filled");
    lua_State* L = ReaderState();
    if (!L) return state.SkipWithError("Lua state");
    for (auto _ : state) {
        lua_getglobal(L, "read");
        lua_pushinteger(L, kEvents);
        // A Lua error and a false result from GetEvents both end the benchmark.
        if (lua_pcall(L, 1, 1, 0) != LUA_OK || !lua_toboolean(L, -1)) {
            lua_close(L);
            return state.SkipWithError("GetEvents failed");
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventStoreReadLuaReader)->Unit(benchmark::kMillisecond);

// Anchor: a raw SELECT loop over the same rows, each row's columns read.
void BM_RawSelectLoop(benchmark::State& state)
{
    if (!FilledStore()) return state.SkipWithError("store not filled");
    sqlite3* db = OpenRaw(g_root + "/read");
    if (!db) return state.SkipWithError("raw open failed");
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        // Prepared and finalized in each pass, so the statement's setup is part of the measured
        // read.
        sqlite3_prepare_v2(db, "SELECT rowid, event FROM Events WHERE rowid > :start ORDER BY rowid LIMIT :limit;", -1,
                           &st, nullptr);
        // Rowids start at 1, so a start of 0 with the limit kEvents takes in the whole store.
        sqlite3_bind_int64(st, 1, 0);
        sqlite3_bind_int(st, 2, kEvents);
        size_t total = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
            // The pointer is good only until the next step; the size is asked for after it, as any
            // conversion has then been done.
            benchmark::DoNotOptimize(sqlite3_column_blob(st, 1));
            total += size_t(sqlite3_column_bytes(st, 1));
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(total);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RawSelectLoop)->Unit(benchmark::kMillisecond);

// Second anchor: the raw loop handing each row to the same Lua reader (lua_call per row).
void BM_RawSelectLoopLuaReader(benchmark::State& state)
{
    if (!FilledStore()) return state.SkipWithError("store not filled");
    sqlite3* db = OpenRaw(g_root + "/read");
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (!db || luaL_dostring(L, kReader) != LUA_OK) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid, event FROM Events WHERE rowid > :start ORDER BY rowid LIMIT :limit;", -1,
                           &st, nullptr);
        sqlite3_bind_int64(st, 1, 0);
        sqlite3_bind_int(st, 2, kEvents);
        while (sqlite3_step(st) == SQLITE_ROW) {
            lua_getglobal(L, "reader");
            lua_pushnumber(L, lua_Number(sqlite3_column_int64(st, 0)));
            lua_pushlstring(L, static_cast<const char*>(sqlite3_column_blob(st, 1)), size_t(sqlite3_column_bytes(st, 1)));
            // reader returns nothing, so asking for one result yields nil, and the pop below
            // removes exactly that.
            lua_call(L, 2, 1);
            lua_pop(L, 1);
        }
        sqlite3_finalize(st);
    }
    lua_close(L);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RawSelectLoopLuaReader)->Unit(benchmark::kMillisecond);

bool SetUp()
{
    // mkdtemp writes the final name into this array. g_root stays empty if it fails.
    char tmpl[] = "/tmp/vyk-bench-eventstore-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_root = tmpl;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, SetUp);
    // Runs after the benchmarks whatever their result, and is skipped when SetUp made no
    // directory, so rm never gets an empty path.
    if (!g_root.empty()) std::system(("rm -rf '" + g_root + "'").c_str());
    return rc;
}
