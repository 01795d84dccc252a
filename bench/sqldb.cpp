// Opening a keyed store: the database class (keyed open, cipher choice, registry, busy handler,
// set-up pragmas, first query) beside SQLCipher's own sequence (sqlite3_open_v2, sqlite3_key,
// the same cipher pragma, first query) on the same file, AES-128 both.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "common/domain/Domain.h"
#include "db/SqliteDatabase.h"
#include <sqlite3.h>

using namespace VykCore;

namespace {

// Times opening an encrypted database and counting its rows, through CSqliteDatabase and through
// the SQLite C interface. SetUp, handed to RunBenchmarks, writes a file of 1000 rows and stores
// the key in the domain; both benchmarks then reopen that file through g_path. main removes the
// folder afterwards.
const char kKey[] = "bench-key-0123456789-abcdefghijklmnopqrstuvwxyz";
std::string g_path;
CDom* g_dom = nullptr;

bool SetUp()
{
    char folder[] = "/tmp/vyk_bench_sqldb_XXXXXX";
    if (!mkdtemp(folder)) return false;
    // Set before the steps that can still fail, so main can remove the folder after a failed
    // set-up too.
    g_path = std::string(folder) + "/store.db";
    g_dom = CDom::New("bench.sqldb");
    if (!g_dom) return false;
    g_dom->Set("app.db.key", kKey);
    CSqliteDatabase db(*g_dom, nullptr);
    if (!db.Open(g_path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, true, false)) return false;
    db.ExecuteUpdate("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    // One transaction around the inserts avoids a commit for each of the 1000 rows.
    db.Begin();
    for (int i = 0; i < 1000; ++i) db.ExecuteUpdate(wxString::Format("INSERT INTO t(v) VALUES('row %d');", i));
    db.Commit();
    return true;
}

void BM_OpenKeyedStore(benchmark::State& state)
{
    for (auto _ : state) {
        CSqliteDatabase db(*g_dom, nullptr);
        if (!db.Open(g_path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, true, false)) {
            state.SkipWithError("open failed");
            break;
        }
        // SQLite reads the file lazily, so the query makes the measured time include reading and
        // decrypting pages.
        benchmark::DoNotOptimize(db.ExecuteScalar("SELECT COUNT(*) FROM t;"));
        db.Close();
    }
}
BENCHMARK(BM_OpenKeyedStore)->Unit(benchmark::kMillisecond);

void BM_Anchor_RawSqlCipherOpen(benchmark::State& state)
{
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // The key must be set before anything reads the file, and its length leaves out the
        // terminating zero. A failed open can still yield a handle, hence the close below.
        if (sqlite3_open_v2(g_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
            sqlite3_key(db, kKey, int(sizeof kKey - 1)) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA cipher = 'aes-128-cbc';", nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError("open failed");
            sqlite3_close(db);
            break;
        }
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t;", -1, &stmt, nullptr);
        if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
        // The statement goes first: sqlite3_close refuses a connection with unfinalized
        // statements.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_Anchor_RawSqlCipherOpen)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int status = VykBench::RunBenchmarks(argc, argv, &SetUp);
    if (!g_path.empty()) {
        // Cutting "/tmp/x/store.db" at the last slash gives "/tmp/x", so the journal files beside
        // the database go too.
        const std::string folder = g_path.substr(0, g_path.rfind('/'));
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    return status;
}
