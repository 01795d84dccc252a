/*
 * Checks the SQLite wrapper from outside as well as through its own calls: files are made with
 * plain SQLite, opened by the wrapper under the domain's setting app.db.key, and read back with
 * the sqlcipher shell or byte by byte. The fixture gives each test its own domain and temporary
 * folder. Connections are registered per file in a table shared by the process, and the wait times
 * are static members, so tests that change one put it back. Many tests close a connection by
 * ending a scope, since the file is judged only after the close.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstdio>
#include <dirent.h>
#include <atomic>
#include <thread>
#include "LogCapture.h"
#include "TestSupport.h"
#include "db/SqliteDatabase.h"
#include "common/domain/Domain.h"
#include "platform/Sleep.h"
#include <sqlite3.h>

using namespace VykCore;

namespace {

// Runs the sqlcipher shell on the file with the SQL on its input; its standard output.
std::string SqlCipherShell(const std::string& path, const std::string& sql)
{
    // The script lies beside the database and is removed again before the return, so that it does
    // not disturb a later count of the files in the folder.
    const std::string script = path + ".script.sql";
    VykTest::WriteFile(script, sql);
    // The error output is merged into the result, so a shell that cannot read the file leaves its
    // reason in the text that the failing check prints.
    const std::string cmd = "sqlcipher -batch '" + path + "' < '" + script + "' 2>&1";
    const std::string out = VykTest::CommandOutput(cmd);
    std::remove(script.c_str());
    return out;
}

// The first 16 bytes tell a plain database from an encrypted one. A missing or shorter file gives
// a shorter string, which equals neither.
std::string Header(const std::string& path)
{
    return VykTest::ReadFile(path).substr(0, 16);
}

// The length is explicit because the zero byte belongs to the header: the visible text has 15
// characters and the zero makes 16. Built from the literal alone, the string would stop at 15 and
// match no file.
const std::string kPlainHeader("SQLite format 3\0", 16);

// Names that begin with a dot are skipped, which leaves out the entries for the folder itself and
// its parent. A folder that cannot be opened counts as 0 files.
size_t FilesIn(const std::string& folder)
{
    size_t n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A plain database made with SQLite alone.
void MakePlainDb(const std::string& path, int rows, int userVersion)
{
    // The rows are row0, row1 and so on with ids from 1. AUTOINCREMENT makes SQLite keep the table
    // sqlite_sequence, and user_version sits in the file header, so a conversion that copied only
    // the rows would be noticed. The ASSERT macros leave just this helper, not the calling test.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);";
    for (int i = 0; i < rows; ++i) sql += "INSERT INTO t(v) VALUES('row" + std::to_string(i) + "');";
    sql += "PRAGMA user_version=" + std::to_string(userVersion) + ";";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

// Gives each test a new domain, so that a key set by one test does not reach the next. Connections
// are locals of the test body and are therefore destroyed before TearDown deletes the domain they
// refer to.
class SqliteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dom = CDom::New("sqldb.test");
        ASSERT_NE(nullptr, dom);
        ASSERT_FALSE(folder.Path().empty());
    }
    void TearDown() override { CDom::Delete("sqldb.test"); }
    std::string File(const char* name) const { return folder.Path() + "/" + name; }

    CDom* dom = nullptr;
    VykTest::TempFolder folder{"vyk_sqldb"};
};

} // namespace

TEST(DbKey, MarkerRule)
{
    // A marker counts only at the start and only in all upper or all lower case. "Aes256:abc" is
    // therefore no marker, and the whole text becomes an AES-128 key, as does "k:aes256:z". A
    // marker with nothing after it is an error, yet the cipher it names is still reported.
    struct Case {
        const char* key;
        DbCipher cipher;
        const char* used;
        bool error;
    } cases[] = {
        {"AES256:abc", DbCipher::Aes256, "abc", false}, {"aes256:abc", DbCipher::Aes256, "abc", false},
        {"aes128:abc", DbCipher::Aes128, "abc", false}, {"AES128:abc", DbCipher::Aes128, "abc", false},
        {"abc", DbCipher::Aes128, "abc", false},        {"Aes256:abc", DbCipher::Aes128, "Aes256:abc", false},
        {"k:aes256:z", DbCipher::Aes128, "k:aes256:z", false}, {"aes256:", DbCipher::Aes256, "", true},
        {"AES128:", DbCipher::Aes128, "", true},        {"", DbCipher::None, "", false},
    };
    for (const Case& c : cases) {
        const DbKeyChoice choice = ParseDbKey(c.key);
        EXPECT_EQ(c.cipher, choice.cipher) << c.key;
        EXPECT_EQ(c.used, choice.key) << c.key;
        EXPECT_EQ(c.error, !choice.error.empty()) << c.key;
    }
}

TEST(DbKey, EngineIsSqlCipher)
{
    std::string version;
    EXPECT_TRUE(SqlCipherAvailable(&version));
    EXPECT_FALSE(version.empty());
}

TEST_F(SqliteDatabaseTest, KeyedStoreIsReadByTheSqlCipherShell)
{
    // For the shell the key is written without its marker, and the cipher is named separately. The
    // third case has no marker and must come out as AES-128.
    struct Case {
        const char* key;
        const char* shellKey;
        const char* cipher;
    } cases[] = {{"AES256:k3y-one", "k3y-one", "aes-256-cbc"},
                 {"aes128:k3y-two", "k3y-two", "aes-128-cbc"},
                 {"k3y-three", "k3y-three", "aes-128-cbc"}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = File(("keyed" + std::to_string(n++) + ".db").c_str());
        dom->Set("app.db.key", c.key);
        {
            // The scope closes the connection before the header and the shell look at the file.
            CSqliteDatabase db(*dom, nullptr);
            ASSERT_TRUE(db.Open(path, SyncModeFull, WXSQLITE_JOURNALMODE_DELETE, true, false)) << c.key;
            db.ExecuteUpdate("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('alpha'); INSERT INTO t VALUES('beta');");
        }
        EXPECT_NE(kPlainHeader, Header(path)) << c.key;
        // The prefix 'rows:' is joined to the values by the query itself, so the text
        // "rows:alpha,beta" can come only from decrypted rows and not from an error message that
        // quotes the statement.
        const std::string out = SqlCipherShell(
            path, std::string("PRAGMA key='") + c.shellKey + "';\nPRAGMA cipher='" + c.cipher +
                      "';\nSELECT 'rows:' || group_concat(v, ',') FROM t;\n");
        EXPECT_NE(std::string::npos, out.find("rows:alpha,beta")) << c.key << ": " << out;
        // The other cipher does not read it.
        const std::string other = SqlCipherShell(
            path, std::string("PRAGMA key='") + c.shellKey + "';\nPRAGMA cipher='" +
                      (std::string(c.cipher) == "aes-256-cbc" ? "aes-128-cbc" : "aes-256-cbc") +
                      "';\nSELECT 'rows:' || group_concat(v, ',') FROM t;\n");
        EXPECT_EQ(std::string::npos, other.find("rows:alpha")) << c.key;
    }
}

TEST_F(SqliteDatabaseTest, PlainFileIsEncryptedInPlaceAndKeepsEveryRow)
{
    const std::string path = File("plain.db");
    // Fifty rows and version 7 go in before any key is involved. The header check that follows
    // makes sure that the file really starts out plain.
    MakePlainDb(path, 50, 7);
    ASSERT_EQ(kPlainHeader, Header(path));
    dom->Set("app.db.key", "aes256:secret-key");
    {
        CSqliteDatabase db(*dom, nullptr);
        // This open finds a plain file although a key is set, so it has to encrypt the file before
        // use. The same connection then sees all 50 rows and the old user_version.
        ASSERT_TRUE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, true, false));
        EXPECT_EQ(50, db.ExecuteScalar("SELECT COUNT(*) FROM t;"));
        EXPECT_EQ(7, db.ExecuteScalar("PRAGMA user_version;"));
        db.ExecuteUpdate("INSERT INTO t(v) VALUES('after');");
    }
    EXPECT_NE(kPlainHeader, Header(path));
    // One file means that neither a temporary copy of the conversion nor a journal of the closed
    // WAL connection remains.
    EXPECT_EQ(1u, FilesIn(folder.Path())) << "no copy left beside the database";
    // The shell confirms the result without the wrapper: 50 old rows and 1 new one make 51, the
    // sequence has followed to 51, and the 7 on a line of its own is the user_version.
    const std::string out = SqlCipherShell(
        path, "PRAGMA key='secret-key';\nPRAGMA cipher='aes-256-cbc';\nSELECT 'n:' || COUNT(*) FROM t;\n"
              "SELECT 'last:' || v FROM t ORDER BY id DESC LIMIT 1;\nSELECT 'seq:' || seq FROM sqlite_sequence;\n"
              "PRAGMA user_version;\n");
    EXPECT_NE(std::string::npos, out.find("n:51")) << out;
    EXPECT_NE(std::string::npos, out.find("last:after")) << out;
    EXPECT_NE(std::string::npos, out.find("seq:51")) << out;
    EXPECT_NE(std::string::npos, out.find("\n7\n")) << out;
}

TEST_F(SqliteDatabaseTest, PlainFileOpenedReadOnlyWithAKeyIsRefused)
{
    const std::string path = File("plain-ro.db");
    MakePlainDb(path, 3, 0);
    dom->Set("app.db.key", "some-key");
    CLogCapture log;
    CSqliteDatabase db(*dom, nullptr);
    // Encrypting in place needs write access, so a read-only open with a key cannot convert the
    // file. It is refused instead of being read in clear, and the failed connection must not stay
    // in the registry.
    EXPECT_FALSE(db.OpenReadonly(path, true));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(1u, log.Count("Unable to access encrypted database " + path +
                            ". The agent will have to be removed and re-installed."));
    EXPECT_EQ(kPlainHeader, Header(path)) << "a read-only open changes nothing";
    EXPECT_EQ(0u, CSqliteDatabase::ActiveCount(path));
}

TEST_F(SqliteDatabaseTest, WrongKeyFailsClearlyAndLosesNothing)
{
    const std::string path = File("wrong.db");
    dom->Set("app.db.key", "right-key");
    {
        CSqliteDatabase db(*dom, nullptr);
        ASSERT_TRUE(db.Open(path, SyncModeFull, WXSQLITE_JOURNALMODE_DELETE, true, false));
        db.ExecuteUpdate("CREATE TABLE t(v); INSERT INTO t VALUES('kept');");
    }
    // The whole file is kept in memory so that the comparison after each failed open covers every
    // byte.
    const std::string before = VykTest::ReadFile(path);
    // The three keys fail for different reasons: another text, the right text under the other
    // cipher, and another text with an explicit marker. "right-key" without a marker means
    // AES-128, so "aes256:right-key" does not open the file.
    for (const char* wrong : {"wrong-key", "aes256:right-key", "AES128:other"}) {
        dom->Set("app.db.key", wrong);
        CLogCapture log;
        CSqliteDatabase db(*dom, nullptr);
        EXPECT_FALSE(db.Open(path, SyncModeFull, WXSQLITE_JOURNALMODE_DELETE, true, false)) << wrong;
        EXPECT_EQ(1u, log.Count("Unable to access encrypted database")) << wrong;
        EXPECT_FALSE(db.OpenReadonly(path, true)) << wrong;
        EXPECT_EQ(before, VykTest::ReadFile(path)) << wrong;
        EXPECT_EQ(1u, FilesIn(folder.Path())) << wrong;
        // Two failed opens have happened by now, one for writing and one for reading only, and
        // neither may leave an entry in the registry.
        EXPECT_EQ(0u, CSqliteDatabase::ActiveFiles());
    }
    dom->Set("app.db.key", "right-key");
    CSqliteDatabase db(*dom, nullptr);
    // Opening with the right key after all these attempts shows that the failures did no harm that
    // a comparison of bytes alone might leave in doubt.
    ASSERT_TRUE(db.OpenReadonly(path, true));
    wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT v FROM t;");
    ASSERT_TRUE(rows.NextRow());
    EXPECT_EQ("kept", rows.GetString(0));
}

TEST_F(SqliteDatabaseTest, KeyThatCannotBeUsedIsRefusedWithoutWritingInClear)
{
    // The first case removes the setting altogether, the other two give a marker without a key.
    // Each has to fail with its own message, and none may fall back to a plain database.
    struct Case {
        bool set;
        const char* key;
        const char* message;
    } cases[] = {{false, "", "the database key \"app.db.key\" is not set"},
                 {true, "aes256:", "cipher marker but no key after it"},
                 {true, "AES128:", "cipher marker but no key after it"}};
    for (const Case& c : cases) {
        const std::string path = File("refused.db");
        if (c.set)
            dom->Set("app.db.key", c.key);
        else
            dom->SetNil("app.db.key");
        CLogCapture log;
        CSqliteDatabase db(*dom, nullptr);
        EXPECT_FALSE(db.Open(path, SyncModeFull, WXSQLITE_JOURNALMODE_DELETE, true, false)) << c.key;
        EXPECT_EQ(1u, log.Count(c.message)) << c.key;
        // This accepts a missing file as well as one of length 0; what counts is that no content
        // was written. All cases use the same path, so content left by one would also show up in
        // the next.
        EXPECT_FALSE(VykTest::ReadFile(path).size() > 0) << "nothing written for " << c.key;
    }
}

TEST_F(SqliteDatabaseTest, EmptyKeyOpensUnencrypted)
{
    const std::string path = File("empty-key.db");
    dom->Set("app.db.key", "");
    CSqliteDatabase db(*dom, nullptr);
    ASSERT_TRUE(db.Open(path, SyncModeFull, WXSQLITE_JOURNALMODE_DELETE, true, false));
    db.ExecuteUpdate("CREATE TABLE t(v);");
    // The explicit close comes first so that the header is read from a finished file.
    db.Close();
    EXPECT_EQ(kPlainHeader, Header(path));
}

TEST_F(SqliteDatabaseTest, RegistryCountsConnectionsPerFile)
{
    const std::string path = File("shared.db");
    // The registry is shared by the process, so the number of files is compared with a value taken
    // beforehand and not with 0.
    const size_t before = CSqliteDatabase::ActiveFiles();
    CSqliteDatabase a(*dom, nullptr), b(*dom, nullptr);
    ASSERT_TRUE(a.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, false, false));
    ASSERT_TRUE(b.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, false, false));
    EXPECT_EQ(2u, CSqliteDatabase::ActiveCount(path));
    EXPECT_EQ(before + 1, CSqliteDatabase::ActiveFiles());
    a.Close();
    // The second Close() on the same object must not count down again. If it did, the count would
    // drop to 0 while b still has the file open.
    a.Close();
    EXPECT_EQ(1u, CSqliteDatabase::ActiveCount(path));
    b.Close();
    EXPECT_EQ(0u, CSqliteDatabase::ActiveCount(path));
    EXPECT_EQ(before, CSqliteDatabase::ActiveFiles());
}

namespace {
// Exposes the busy handler and the wake-up for a test.
class TestDb : public CSqliteDatabase {
public:
    using CSqliteDatabase::CSqliteDatabase;
    using CSqliteDatabase::BusyHandler;
    using CSqliteDatabase::WakeWaitingThread;
};
} // namespace

TEST_F(SqliteDatabaseTest, BusyHandlerGivesUpWhenTheDomainShutsDownAndAfterTheLongestWait)
{
    const std::string path = File("busy.db");
    TestDb db(*dom, nullptr);
    ASSERT_TRUE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, false, false));
    // Both wait times are static and apply to all connections, so they are saved here and restored
    // once their part of the test is over.
    const uint32_t sleep = CSqliteDatabase::s_DbSleepMsec, maxWait = CSqliteDatabase::s_DbMaxWaitMsec;
    CSqliteDatabase::s_DbSleepMsec = 1;
    // SQLite calls a busy handler with the number of earlier calls for the same lock; a result
    // other than 0 means try again, and 0 means give up. Call 0 begins a new wait, so it still
    // asks for another try.
    EXPECT_EQ(1, db.BusyHandler(0));
    CSqliteDatabase::s_DbMaxWaitMsec = 0;
    VykPlatform::SleepMs(5);
    // The handler measures from the call with 0. With a longest wait of 0 ms and at least 5 ms
    // gone, call 1 has to give up.
    EXPECT_EQ(0, db.BusyHandler(1)) << "past the longest wait";
    CSqliteDatabase::s_DbMaxWaitMsec = maxWait;
    dom->RequestShutdown();
    // The longest wait is back at its normal value and this is a first call, so only the shutdown
    // can explain the 0.
    EXPECT_EQ(0, db.BusyHandler(0)) << "the domain shuts down";
    CSqliteDatabase::s_DbSleepMsec = sleep;
}

TEST_F(SqliteDatabaseTest, AttachTakesAnyNameAsAName)
{
    const std::string path = File("main.db");
    const std::string other = File("it's \"other\".db");
    CSqliteDatabase db(*dom, nullptr);
    ASSERT_TRUE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_DELETE, false, false));
    db.ExecuteUpdate("CREATE TABLE t(v);");
    // The name holds a double quote that would end a quoted identifier too early, followed by a
    // statement that would drop t. It has to arrive as one plain schema name.
    const wxString hostile = "x\"; DROP TABLE t; --";
    db.AttachDatabase(wxString::FromUTF8(other.c_str()), hostile, true);
    // Inside a quoted identifier a double quote is written twice, so this is the same schema name
    // as above. The table can be created only if the attach used the name unchanged.
    db.ExecuteUpdate("CREATE TABLE \"x\"\"; DROP TABLE t; --\".u(v);");
    db.DetachDatabase(hostile);
    EXPECT_TRUE(db.TableExists("t"));
    EXPECT_GT(VykTest::ReadFile(other).size(), 0u) << "the attached file is the one named";
    EXPECT_THROW(db.AttachDatabase(wxString::FromUTF8(other.c_str()), "", true), wxSQLite3Exception);
    // Detaching a name that is not attached is reported as an exception and is not passed over in
    // silence.
    EXPECT_THROW(db.DetachDatabase("not attached"), wxSQLite3Exception);
}

TEST_F(SqliteDatabaseTest, CloneTableSchemaCopiesTableIndexTriggerAndSequence)
{
    const std::string path = File("clone.db");
    CSqliteDatabase db(*dom, nullptr);
    ASSERT_TRUE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_DELETE, false, false));
    // The UNIQUE column adds an index that SQLite makes by itself and for which sqlite_master
    // holds no SQL text. A clone that replays the stored statements has to pass over it, while
    // t_v, the trigger and the table have to be copied. The two inserts bring the sequence to 2.
    db.ExecuteUpdate("create table t(id integer primary key autoincrement, v text unique);"
                     "create index t_v on t(v);"
                     "create trigger tt after insert on t begin select 1; end;"
                     "insert into t(v) values('a'); insert into t(v) values('b');");
    // The schema name contains a space, so every statement that the clone builds needs quotes
    // around it.
    db.AttachDatabase(wxString::FromUTF8(File("copy.db").c_str()), "copy db", true);
    try {
        db.CloneTableSchema("main", "copy db", "t", true);
    } catch (wxSQLite3Exception& e) {
        FAIL() << e.GetMessage();
    }
    EXPECT_EQ(1, db.ExecuteScalar("SELECT COUNT(*) FROM \"copy db\".sqlite_master WHERE type='table' AND name='t';"));
    EXPECT_EQ(1, db.ExecuteScalar("SELECT COUNT(*) FROM \"copy db\".sqlite_master WHERE type='index' AND name='t_v';"));
    EXPECT_EQ(1, db.ExecuteScalar("SELECT COUNT(*) FROM \"copy db\".sqlite_master WHERE type='trigger';"));
    // The sequence value goes along but the rows do not: the copy continues numbering after 2
    // although its table is empty.
    EXPECT_EQ(2, db.ExecuteScalar("SELECT seq FROM \"copy db\".sqlite_sequence WHERE name='t';"));
    EXPECT_EQ(0, db.ExecuteScalar("SELECT COUNT(*) FROM \"copy db\".t;"));
    // A clone into a schema that already has the table fails and leaves no part behind.
    EXPECT_THROW(db.CloneTableSchema("main", "copy db", "t", true), wxSQLite3Exception);
    // Autocommit is on only when no transaction is open, so the failed clone has ended its own and
    // the connection is ready for further use.
    EXPECT_TRUE(db.GetAutoCommit());
}

TEST_F(SqliteDatabaseTest, HashAggregate)
{
    ASSERT_NE(nullptr, SqlHashAggregate()) << "the database module is initialised with the framework";
    CSqliteDatabase db(*dom, nullptr);
    ASSERT_TRUE(db.Open(File("hash.db"), SyncModeNormal, WXSQLITE_JOURNALMODE_DELETE, false, false));
    db.ExecuteUpdate("CREATE TABLE t(v); INSERT INTO t VALUES('a'); INSERT INTO t VALUES('b'); CREATE TABLE e(v);");
    // Computes the expected value with OpenSSL directly, so the aggregate is compared with
    // something other than itself.
    auto digest = [](const char* name, const std::string& data) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr);
        return std::string(reinterpret_cast<char*>(out), n);
    };
    auto blob = [&](const char* sql) {
        wxSQLite3ResultSet rows = db.ExecuteQuery(sql);
        EXPECT_TRUE(rows.NextRow());
        int len = 0;
        const unsigned char* p = rows.GetBlob(0, len);
        // The blob pointer belongs to the result set and is no longer valid once that is gone, so
        // the bytes are copied, with their length, before the lambda returns.
        return std::string(reinterpret_cast<const char*>(p), size_t(len));
    };
    // The aggregate hashes the values one after another as a single stream, so the rows a and b
    // give the digest of "ab". The order matters for that, which is why the rows come from a
    // sorted subquery.
    EXPECT_EQ(digest("sha256", "ab"), blob("SELECT hash(v, 'sha256') FROM (SELECT v FROM t ORDER BY v);"));
    // Table e has no rows, so SQLite finishes the aggregate without a single step and the name
    // 'sha256' is not handed over. The result is then the SHA-1 of no data.
    EXPECT_EQ(digest("sha1", ""), blob("SELECT hash(v, 'sha256') FROM e;"));
    EXPECT_EQ("", blob("SELECT hash(v, 'no-such-digest') FROM t;"));
}

TEST_F(SqliteDatabaseTest, GetDbInfo)
{
    const std::string path = File("info.db");
    {
        CSqliteDatabase db(*dom, nullptr);
        ASSERT_TRUE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, false, false));
        db.ExecuteUpdate("CREATE TABLE DatabaseInfo(guid TEXT, creationTime INTEGER);");
    }
    int code = 0;
    wxString message;
    // A DatabaseInfo table without a row gives no object but is not an error either. Callers have
    // to look at the code to tell this case from a failure.
    EXPECT_EQ(nullptr, CSqliteDatabase::GetDbInfo(*dom, path, false, code, message));
    EXPECT_EQ(0, code);
    EXPECT_TRUE(message.empty());
    {
        CSqliteDatabase db(*dom, nullptr);
        ASSERT_TRUE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, false, false));
        db.ExecuteUpdate("INSERT INTO DatabaseInfo VALUES('{g-1}', 1234567890123); PRAGMA user_version=4;"
                         "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT); CREATE TABLE b(id INTEGER PRIMARY KEY "
                         "AUTOINCREMENT); INSERT INTO a VALUES(10); INSERT INTO b VALUES(5);");
    }
    CDatabaseInfo* info = CSqliteDatabase::GetDbInfo(*dom, path, false, code, message);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ("{g-1}", info->GetGUID());
    EXPECT_EQ(1234567890123LL, info->GetCreated());
    EXPECT_EQ(4, info->GetSchemaVersion());
    // The sum is taken over the sequences of all tables: the explicit id 10 in a and 5 in b make
    // 15.
    EXPECT_EQ(15, info->GetTableSeqSum());
    // The caller owns the returned object and has to delete it.
    delete info;

    const std::string missing = File("missing.db");
    EXPECT_EQ(nullptr, CSqliteDatabase::GetDbInfo(*dom, missing, false, code, message));
    // A file that does not exist gives code 500 and a message that names the path, unlike the
    // empty table above, which leaves the code at 0.
    EXPECT_EQ(500, code);
    EXPECT_EQ(missing + " not found or unable to make connection to database", message);
}

TEST_F(SqliteDatabaseTest, PlainFileInUseElsewhereIsNotSwapped)
{
    const std::string path = File("busy-plain.db");
    MakePlainDb(path, 5, 0);
    // Another connection, outside the registry, keeps the file in WAL mode with rows that are
    // only in its journal.
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &other));
    // Automatic checkpoints are switched off, so the new row stays in the journal. A conversion
    // that copied only the main file, or replaced it under this connection, would lose that row.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                             "INSERT INTO t(v) VALUES('in the journal');",
                                      nullptr, nullptr, nullptr));
    dom->Set("app.db.key", "a-key");
    {
        CLogCapture log;
        CSqliteDatabase db(*dom, nullptr);
        EXPECT_FALSE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, true, false));
        EXPECT_EQ(1u, log.Count("in use elsewhere"));
    }
    EXPECT_EQ(kPlainHeader, Header(path));
    sqlite3_stmt* stmt = nullptr;
    // The other connection still works and sees 5 + 1 = 6 rows, so the refused open has not
    // touched what it uses.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM t;", -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(6, sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    // Closing the last connection to a WAL database moves the journal into the main file, so the
    // open that follows finds all 6 rows there.
    sqlite3_close(other);
    // Once the other connection is gone the file is encrypted with every row.
    CSqliteDatabase db(*dom, nullptr);
    ASSERT_TRUE(db.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_WAL, true, false));
    EXPECT_EQ(6, db.ExecuteScalar("SELECT COUNT(*) FROM t;"));
    db.Close();
    EXPECT_NE(kPlainHeader, Header(path));
}

TEST_F(SqliteDatabaseTest, ConnectionWaitingOnALockedFileIsWokenByAnotherOnTheSameFile)
{
    const std::string path = File("wake.db");
    TestDb a(*dom, nullptr);
    ASSERT_TRUE(a.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_DELETE, false, false));
    a.ExecuteUpdate("CREATE TABLE t(v);");
    const uint32_t sleep = CSqliteDatabase::s_DbSleepMsec;
    // One busy wait far longer than the test's time limit: only a wake-up ends it in time.
    CSqliteDatabase::s_DbSleepMsec = 600000;
    // The exclusive transaction keeps the file locked, so the writer thread has to go through its
    // busy wait.
    a.Begin(WXSQLITE_TRANSACTION_EXCLUSIVE);
    a.ExecuteUpdate("INSERT INTO t VALUES('a');");
    std::atomic<bool> done{false};
    std::atomic<bool> ok{false};
    std::thread writer([&] {
        CSqliteDatabase b(*dom, nullptr);
        if (b.Open(path, SyncModeNormal, WXSQLITE_JOURNALMODE_DELETE, false, false)) {
            try {
                // This blocks in the busy handler while a holds its lock. An exception would leave
                // ok at false, which is checked after the join.
                b.ExecuteUpdate("INSERT INTO t VALUES('b');");
                ok = true;
            } catch (wxSQLite3Exception&) {
            }
        }
        done = true;
    });
    while (CSqliteDatabase::ActiveCount(path) < 2) VykPlatform::SleepMs(1);
    // A count of 2 tells only that b is registered. The pause gives it time to reach the wait for
    // the lock.
    VykPlatform::SleepMs(50);
    a.Commit();
    // The wake-up is repeated until the writer is done, because a single one could come before the
    // writer waits, and the next chance would be 600000 ms, that is ten minutes, away.
    while (!done) {
        a.WakeWaitingThread();
        VykPlatform::SleepMs(10);
    }
    writer.join();
    // The sleep time is restored after the join, since the writer thread reads it for as long as
    // it runs.
    CSqliteDatabase::s_DbSleepMsec = sleep;
    EXPECT_TRUE(ok);
    EXPECT_EQ(2, a.ExecuteScalar("SELECT COUNT(*) FROM t;"));
}

TEST_F(SqliteDatabaseTest, StatisticsAndMaintenance)
{
    TestDb db(*dom, L"SQL-Test");
    ASSERT_TRUE(db.Open(File("stats.db"), SyncModeNormal, WXSQLITE_JOURNALMODE_DELETE, false, false));
    // Deleting the blob of 100000 bytes puts its pages on the free list and does not shrink the
    // file. Vacuum rebuilds the file and brings the list down to 0.
    db.ExecuteUpdate("CREATE TABLE t(v); INSERT INTO t VALUES(zeroblob(100000)); DELETE FROM t;");
    EXPECT_GT(db.GetFreePageCount(), 0);
    db.Vacuum();
    EXPECT_EQ(0, db.GetFreePageCount());
    int cur = -1, high = -1;
    CSqliteDatabase::Status(SQLITE_STATUS_MEMORY_USED, &cur, &high, false);
    EXPECT_GT(cur, 0);
    // SQLite rejects -1 as a status code, and the wrapper turns that result into an exception
    // instead of leaving old numbers in cur and high.
    EXPECT_THROW(CSqliteDatabase::Status(-1, &cur, &high, false), wxSQLite3Exception);
    EXPECT_THROW(db.StatusConnection(-1, &cur, &high, false), wxSQLite3Exception);

    {
        CLogCapture log;
        db.DumpMemoryStats(nullptr, false);
        EXPECT_TRUE(log.records.empty()) << "nothing while the mask is not enabled";
    }
    // The mask is the name that was given to the connection at the top of the test, so the
    // statistics are logged from here on.
    CTraceMasks masks({"SQL-Test"});
    CLogCapture log;
    db.DumpMemoryStats(nullptr, false);
    // The records have a fixed order: the heading at 0, the lookaside line at 1, the page cache
    // heading at 3 and the scratch heading at 7, with 11 in all. The missing name is shown as
    // <Unknown>.
    ASSERT_EQ(11u, log.records.size());
    EXPECT_EQ("SQLite memory usage stats for <Unknown>:", log.records[0].msg);
    EXPECT_TRUE(log.records[1].msg.StartsWith(" Lookaside cache slots (128 bytes each) for DB '")) << log.records[1].msg;
    EXPECT_EQ(" Pagecache:", log.records[3].msg);
    EXPECT_EQ(" Scratch buffer:", log.records[7].msg);

    int statements = 0;
    // The lambda captures nothing so that it can be passed as a plain function pointer; the
    // counter travels through the context argument instead.
    auto count = [](unsigned, void* ctx, void*, void*) -> int {
        ++*static_cast<int*>(ctx);
        return 0;
    };
    EXPECT_EQ(SQLITE_OK, db.SetTraceHandler(SQLITE_TRACE_STMT, count, &statements));
    db.ExecuteUpdate("INSERT INTO t VALUES(1);");
    EXPECT_GE(statements, 1);
}

TEST(SqliteSetUp, ShutdownWithoutInitializeDoesNothing)
{
    // A null page cache pointer is taken as the sign that the initialisation has not run. This is
    // a precondition of the test: if something had run it earlier in the process, the shutdown
    // would have real work to do.
    ASSERT_EQ(nullptr, CSqliteDatabase::s_pSQLitePageCache);
    CSqliteDatabase::ShutdownSQLite();
    sqlite3* db = nullptr;
    // An in-memory database that opens and runs a statement shows that SQLite is still usable
    // after the call.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "SELECT 1;", nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

TEST_F(SqliteDatabaseTest, GetDbInfoOnAnEndlessViewEndsAtItsTimeBoundAndAtShutdown)
{
    // A file from outside whose DatabaseInfo is a view over a recursive query without end.
    const std::string path = File("endless.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        // x starts at 1 and only grows, so the filter x < 0 lets no row through. The first step of
        // the query therefore does not come back by itself, and a check made between rows would
        // not be reached.
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                          "CREATE VIEW DatabaseInfo AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                          "SELECT x + 1 FROM c) SELECT 'g' AS guid, x AS creationTime FROM c "
                                          "WHERE x < 0;",
                                          nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    CLogCapture log;
    const uint32_t saved = CSqliteDatabase::s_DbInfoMaxMsec;
    // The bound of 300 ms has to interrupt a statement that is running. The caller sees that as
    // code 550 with SQLite's own "interrupt" text.
    CSqliteDatabase::s_DbInfoMaxMsec = 300;
    int code = 0;
    wxString message;
    EXPECT_EQ(nullptr, CSqliteDatabase::GetDbInfo(*dom, path, false, code, message));
    EXPECT_EQ(550, code);
    EXPECT_NE(wxString::npos, message.find("interrupt")) << message;

    // With a bound far away, the domain's shutdown ends it.
    CSqliteDatabase::s_DbInfoMaxMsec = 600000;
    std::thread stopper([this] {
        VykPlatform::SleepMs(300);
        dom->RequestShutdown();
    });
    // Code and message are reset so that the checks below see what the second call reports and not
    // what the first one left.
    code = 0;
    message.clear();
    EXPECT_EQ(nullptr, CSqliteDatabase::GetDbInfo(*dom, path, false, code, message));
    stopper.join();
    EXPECT_EQ(550, code);
    EXPECT_NE(wxString::npos, message.find("interrupt")) << message;
    CSqliteDatabase::s_DbInfoMaxMsec = saved;
}
