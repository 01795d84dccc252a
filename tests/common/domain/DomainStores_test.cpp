// The settings database, the agent-event writer and the event store of a domain.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "platform/EventLog.h"
#include "xml/AgentEvent.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "platform/File.h"
#include "platform/PlatformRoot.h"
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>

using VykCore::CAgentEvent;
using VykCore::CAgentEvents;
using VykCore::CDom;

namespace {

// Fixture with one domain whose settings database and event store already exist in a work folder
// under the test's own directory. Tests either use that domain or open a second one on the same or
// another folder.
class DomainStoresTest : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The counter lives as long as the process, so each test gets a new id: stores1, stores2
        // and so on.
        static int n = 0;
        m_id = "stores" + std::to_string(++n);
        dom = CDom::New(m_id.c_str());
        work = m_dir + "/work";
        // The folder, the names and the key are set before the two Create calls, which need them
        // to place and encrypt the files.
        dom->Set("app.path.work", work);
        dom->Set("app.name.effective", "agent");
        dom->Set("app.name.long", "vyk test");
        dom->Set("app.db.key", "test key");
        ASSERT_TRUE(dom->CreateSettingsDbIfMissing());
        ASSERT_TRUE(dom->CreateEventStoreIfMissing());
    }
    void TearDown() override
    {
        CDom::Delete(m_id.c_str());
        PlatformRootTest::TearDown();
    }
    // Returns size_t(-1) when no list comes back, so a failed read can't pass for a count of zero.
    size_t CountAgentEvents()
    {
        int code = 0;
        wxString message;
        std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
        return list ? list->Children().GetCount() : size_t(-1);
    }
    // Counts through a second, read-only connection, which sees committed rows only; that is how
    // the tests tell an open batch from a committed one. Returns -1 when any step fails, which no
    // expected count matches.
    int64_t CountRows(const char* table)
    {
        sqlite3* db = nullptr;
        int64_t n = -1;
        const std::string path = work + "/vyk_core/events.db";
        // The key and then the cipher must be given before the first statement that reads the
        // file. The length 8 is "test key" without its terminating zero.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_key(db, "test key", 8) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA cipher = 'aes-128-cbc';", nullptr, nullptr, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            const std::string sql = std::string("SELECT count(*) FROM ") + table;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        // Runs after a failed open too, since SQLite usually hands out a handle even then and
        // closing a null one does nothing.
        sqlite3_close(db);
        return n;
    }
    std::string m_id;
    std::string work;
    CDom* dom = nullptr;
};

TEST_F(DomainStoresTest, SettingsRoundTripAndIntegerForm)
{
    EXPECT_TRUE(dom->SettingStore(wxString("t"), wxString(L"caf\u00e9")));
    EXPECT_EQ(wxString(L"caf\u00e9"), dom->SettingRetrieve(wxString("t")));
    // The explicit length 3 keeps the leading zero byte; built as a plain C string this would be
    // empty. The round trip shows that binary settings aren't cut at a zero.
    const std::string bytes("\0\xff\x01", 3);
    EXPECT_TRUE(dom->SettingStore(wxString("b"), bytes.data(), bytes.size()));
    std::string back;
    EXPECT_TRUE(dom->SettingRetrieve(wxString("b"), back));
    EXPECT_EQ(bytes, back);
    int64_t v = 0;
    EXPECT_TRUE(dom->SettingStore(wxString("i"), wxString("12x")));
    // The integer form takes no partial number: "12x" fails instead of giving 12.
    EXPECT_FALSE(dom->SettingRetrieve(wxString("i"), v));
    EXPECT_TRUE(dom->SettingStore(wxString("i"), int64_t(-42)));
    EXPECT_TRUE(dom->SettingRetrieve(wxString("i"), v));
    EXPECT_EQ(-42, v);
    EXPECT_TRUE(dom->SettingClear(wxString("i")));
    EXPECT_FALSE(dom->SettingRetrieve(wxString("i"), v));
}

TEST_F(DomainStoresTest, PersistentVariablesFallBackToTheSetting)
{
    VykCore::DomPrivateData* body = dom->Body();
    EXPECT_TRUE(body->SetPersistent("p.name", "value"));
    std::string out;
    EXPECT_TRUE(body->GetPersistent("p.name", out));
    EXPECT_EQ("value", out);
    // Drops the variable in memory only, so the next read can succeed only through the stored
    // copy.
    dom->SetNil("p.name");
    out.clear();
    EXPECT_TRUE(body->GetPersistent("p.name", out));  // from the settings database
    EXPECT_EQ("value", out);
    // A name found neither in memory nor in the database reports failure.
    EXPECT_FALSE(body->GetPersistent("p.never", out));
}

// Covers the two ids of the central writer. The first leads to an event-log entry and a log line,
// the second to a stored agent event, and 0 in either place switches that half off.
TEST_F(DomainStoresTest, CentralWriterEventLogLineAndAgentEvent)
{
    CLogCapture log;
    dom->DoAgentEventWriteAndLog(3010, 0, L"%ls", L"disk gone");
    wxLog::FlushActive();
    const auto records = VykPlatform::ReadEventLog();
    ASSERT_EQ(1u, records.size());
    // The low 16 bits are the event id, 0x0BC2 = 3010; the two top bits mark it as an error.
    EXPECT_EQ(0xC0000BC2u, records[0].eventId);
    EXPECT_EQ(3, records[0].category);
    ASSERT_EQ(1u, records[0].strings.size());
    EXPECT_EQ("disk gone", records[0].strings[0]);
    EXPECT_EQ(1u, log.Count("Error event 3010: disk gone"));
    EXPECT_EQ(0u, CountAgentEvents());  // (3010, 0) stores nothing

    dom->DoAgentEventWriteAndLog(0, 5001, L"stored");
    EXPECT_EQ(1u, VykPlatform::ReadEventLog().size());  // (0, id): no event-log entry
    int code = 0;
    wxString message;
    std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
    ASSERT_TRUE(list);
    ASSERT_EQ(1u, list->Children().GetCount());
    // The list holds base-class nodes, so each item is cast back to the event type before its code
    // and data are read.
    const CAgentEvent* e = static_cast<const CAgentEvent*>(list->Children().GetFirst()->GetData());
    EXPECT_EQ(5001, e->GetEventCode());
    EXPECT_EQ(wxString("stored"), e->GetData());
    EXPECT_EQ(200, code);

    dom->DoAgentEventWriteAndLog(3010, 0, nullptr);  // empty message: no insertion string, no line
    wxLog::FlushActive();
    const auto after = VykPlatform::ReadEventLog();
    ASSERT_EQ(2u, after.size());
    EXPECT_TRUE(after[1].strings.empty());
}

// A leading "!" asks for the system error to be appended and is itself removed from the text.
TEST_F(DomainStoresTest, BangAppendsTheSystemError)
{
    CLogCapture log;
    dom->AgentEventWriteAndLogText(3010, 0, wxString("!Open failed"), EACCES);
    wxLog::FlushActive();
    const auto records = VykPlatform::ReadEventLog();
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(1u, records[0].strings.size());
    // Position 0 shows that the "!" is gone. Only the start is compared, up to EACCES = 13,
    // because the wording after it belongs to the system.
    EXPECT_EQ(0u, records[0].strings[0].find("Open failed (error 13: "));
}

TEST_F(DomainStoresTest, StoredEventGetsCodeZero)
{
    CAgentEvent e;
    // 77 is a marker value: a successful store overwrites the event's code with 0, which other
    // tests use as their sign of success.
    e.SetEventCode(77);
    dom->AgentEventWrite(e);
    EXPECT_EQ(0, e.GetEventCode());
}

// While the database can't be reached, events wait in memory, at most 1024 of them. The next write
// after it becomes reachable stores the waiting ones first.
TEST_F(DomainStoresTest, PendingEventsAreBoundedCountedAndFlushedInOrder)
{
    CDom::Delete(m_id.c_str());
    dom = CDom::New(m_id.c_str());  // no work folder: the database is not available
    // One more than the limit. The newest is the one refused: the codes read back later run from 1
    // to 1024 without a gap, so event 1025 is the one that was dropped.
    for (int i = 1; i <= 1025; ++i) dom->DoAgentEventWrite(unsigned(i), L"e%d", i);
    EXPECT_EQ(1024u, dom->PendingAgentEvents());
    EXPECT_EQ(1u, dom->DroppedAgentEvents());
    int code = 0;
    wxString message;
    // An unavailable database gives a null list but still code 200, so callers have to test the
    // pointer and not the code.
    EXPECT_EQ(nullptr, dom->GetAgentEvents(code, message));
    EXPECT_EQ(200, code);
    dom->Set("app.path.work", work);
    dom->Set("app.name.effective", "agent");
    // This write triggers the flush; setting the variables alone isn't relied on to do it. 1024
    // waiting events and this one make the 1025 expected below.
    dom->DoAgentEventWrite(9999, L"now stored");
    EXPECT_EQ(0u, dom->PendingAgentEvents());
    std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
    ASSERT_TRUE(list);
    ASSERT_EQ(1025u, list->Children().GetCount());
    int expected = 1;
    for (auto node = list->Children().GetFirst(); node; node = node->GetNext()) {
        const int c = static_cast<const CAgentEvent*>(node->GetData())->GetEventCode();
        // The triggering event is left out of the order check, which concerns only the events that
        // had been waiting.
        if (c == 9999) continue;
        EXPECT_EQ(expected++, c);
    }
    EXPECT_EQ(1025, expected);
}

// With the default commit mask of 1023, write n ends a batch when (n - 1) & 1023 is 0, which holds
// for n = 1 and n = 1025. The first write therefore commits alone, and writes 2 to 1025 share the
// second batch.
TEST_F(DomainStoresTest, DefaultBatchingCommitsTheFirstAndThe1025thWrite)
{
    EXPECT_TRUE(dom->EventWrite("a", 1));
    auto s = dom->EventStats();
    EXPECT_EQ(1u, s.batchBegin);
    EXPECT_EQ(1u, s.batchCommit);
    EXPECT_EQ(1u, s.trim);
    for (int i = 2; i <= 1024; ++i) dom->EventWrite("b", 1);
    s = dom->EventStats();
    // The second batch was begun by write 2 and is still open after write 1024, so begins lead
    // commits by one.
    EXPECT_EQ(2u, s.batchBegin);
    EXPECT_EQ(1u, s.batchCommit);
    EXPECT_EQ(1, CountRows("Events"));  // the open batch is not visible to another connection
    dom->EventWrite("c", 1);
    s = dom->EventStats();
    EXPECT_EQ(2u, s.batchCommit);
    EXPECT_EQ(1025, CountRows("Events"));
}

// Magnitude 1 gives a limit of 20 rows and a mask of 1, so every second write commits, beginning
// with the first.
TEST_F(DomainStoresTest, MagnitudeOneTrimsToTwentyRows)
{
    dom->Set("app.event.magnitude", int64_t(1));
    auto s = dom->EventStats();
    EXPECT_EQ(20, s.limit);
    EXPECT_EQ(1u, s.mask);
    // 25 is odd, so the last write commits and the other connection sees the final state. Of rows
    // 1 to 25 the newest 20 stay, which makes 6 the first remaining rowid.
    for (int i = 1; i <= 25; ++i) ASSERT_TRUE(dom->EventWrite("x", 1));
    EXPECT_EQ(20, CountRows("Events"));
    int64_t first = 0;
    // The callback captures nothing, so its result travels through the context pointer given as
    // the last argument.
    dom->EventRead(false, 0, 1, [](void* ctx, int64_t rowid, const char*, size_t) {
        *static_cast<int64_t*>(ctx) = rowid;
        return 0;
    }, &first);
    EXPECT_EQ(6, first);
    dom->Set("app.event.magnitude", int64_t(0));
    // This 20 is a magnitude and only by chance the same number as the limit checked next, which
    // still stems from magnitude 1.
    dom->Set("app.event.magnitude", int64_t(20));
    EXPECT_EQ(20, dom->EventStats().limit);  // outside 1..19: unchanged
}

TEST_F(DomainStoresTest, Aes256MarkerSelectsTheCipherAndStripsTheMarker)
{
    // A folder of its own, because the fixture's store was already created with another key and
    // cipher.
    const std::string other = m_dir + "/other";
    CDom* d = CDom::New((m_id + "b").c_str());
    d->Set("app.path.work", other);
    d->Set("app.db.key", "aes256:secret");
    ASSERT_TRUE(d->CreateEventStoreIfMissing());
    ASSERT_TRUE(d->EventWrite("x", 1));
    ASSERT_TRUE(d->EventFlush());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((other + "/vyk_core/events.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    // The key is given without its marker, six bytes. sqlite3_key doesn't report a wrong key; the
    // SELECT below is the first step that would fail if the marker had become part of the key.
    sqlite3_key(db, "secret", 6);
    sqlite3_exec(db, "PRAGMA cipher = 'aes-256-cbc';", nullptr, nullptr, nullptr);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "SELECT count(*) FROM Events;", nullptr, nullptr, nullptr));
    sqlite3_close(db);
    CDom::Delete((m_id + "b").c_str());
}

// SQLite opens a file and accepts any key without reading a page, so a mismatch shows only once a
// statement is prepared. The logged text therefore names the INSERT and not the open.
TEST_F(DomainStoresTest, WrongKeyFailsTheOpenAtTheFirstStatement)
{
    ASSERT_TRUE(dom->EventWrite("x", 1));  // the store exists with "test key"
    CDom* d = CDom::New((m_id + "k").c_str());
    // Same folder as the fixture's domain, so both domains address one events.db with different
    // keys.
    d->Set("app.path.work", work);
    d->Set("app.db.key", "another key");
    CLogCapture log;
    EXPECT_FALSE(d->EventWrite("y", 1));
    wxLog::FlushActive();
    EXPECT_GE(log.Count("sqlite3_prepare(events.db, \"INSERT INTO Events(event) VALUES (:event);\")"), 1u);
    CDom::Delete((m_id + "k").c_str());
}

// SQLite takes lengths as int. 2^31 would turn negative when narrowed and 2^33 would become 0, a
// seemingly valid empty event, so the check must be made on the full 64-bit value.
TEST_F(DomainStoresTest, LengthsAboveWhatSQLiteTakesAreRefused)
{
    CLogCapture log;
    // The buffer is far shorter than the length claims, so the refusal has to come before the data
    // is touched.
    EXPECT_FALSE(dom->EventWrite("x", uint64_t(INT_MAX) + 1));
    EXPECT_FALSE(dom->IoTEventWrite("x", uint64_t(1) << 33));
    // A refused length must leave the store usable for the next write.
    EXPECT_TRUE(dom->EventWrite("ok", 2));
}

// IoT events aren't batched: both the insert and the delete are visible to another connection
// without a flush. The row deleted is rowid 1, the first in a new table.
TEST_F(DomainStoresTest, IoTWriteCommitsAtOnceAndDeletes)
{
    EXPECT_TRUE(dom->IoTEventWrite("{}", 2));
    EXPECT_EQ(1, CountRows("IoTEvents"));
    EXPECT_TRUE(dom->IoTEventDelete(1));
    EXPECT_EQ(0, CountRows("IoTEvents"));
}

} // namespace

namespace {

// These overloads take a narrow format with string objects passed directly to %s. An event-log id
// of 0 makes the second call store its event only, so the list holds exactly two.
TEST_F(DomainStoresTest, TypeSafeFormatForms)
{
    dom->AgentEventWrite(5005, "%s has %d items", wxString("list"), 3);
    dom->AgentEventWriteAndLog(0, 5006, "%s", std::string("plain"));
    int code = 0;
    wxString message;
    std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
    ASSERT_TRUE(list);
    ASSERT_EQ(2u, list->Children().GetCount());
    EXPECT_EQ(wxString("list has 3 items"),
              static_cast<const CAgentEvent*>(list->Children().GetFirst()->GetData())->GetData());
    EXPECT_EQ(wxString("plain"), static_cast<const CAgentEvent*>(list->Children().GetLast()->GetData())->GetData());
}

} // namespace

namespace {

// The sqlcipher shell's output for the SQL on the store with the key and cipher.
std::string ReadWithShell(const std::string& path, const std::string& key, const char* cipher, const char* sql)
{
    // The script lies beside the database and is fed through standard input. Key and path stand
    // within single quotes, so neither may contain one.
    const std::string script = path + ".peer.sql";
    VykTest::WriteFile(script, "PRAGMA key = '" + key + "';\nPRAGMA cipher = '" + cipher + "';\n" + sql + "\n");
    const std::string out = VykTest::CommandOutput("sqlcipher -batch '" + path + "' < '" + script + "' 2>&1");
    std::remove(script.c_str());
    return out;
}

// Returns the octal mode with the newline that stat prints, hence "600\n" in the comparisons. For
// a missing file the error text comes back instead and shows up in the failure.
std::string ModeOf(const std::string& path)
{
    return VykTest::CommandOutput("stat -c %a '" + path + "' 2>&1");
}

} // namespace

// A marker counts only at the very start and only in all lower or all upper case. "x:aes256:y" and
// "Aes256:mixed" are thus whole keys for the default AES-128, while a marker with nothing after it
// is refused.
TEST_F(DomainStoresTest, EventStoreTakesTheKeyByTheOneMarkerRule)
{
    struct Case {
        const char* key;
        const char* shellKey;  // null: the key is refused and nothing is written
        const char* cipher;
    } cases[] = {
        {"AES256:k-one", "k-one", "aes-256-cbc"},   {"aes128:k-two", "k-two", "aes-128-cbc"},
        {"x:aes256:y", "x:aes256:y", "aes-128-cbc"}, {"Aes256:mixed", "Aes256:mixed", "aes-128-cbc"},
        {"plain key", "plain key", "aes-128-cbc"},   {"aes256:", nullptr, nullptr},
        {"AES128:", nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = m_id + "key" + std::to_string(n);
        // The increment happens here, after the id was built, so the id and the folder carry the
        // same number.
        const std::string folder = m_dir + "/key" + std::to_string(n++);
        const std::string path = folder + "/vyk_core/events.db";
        CDom* d = CDom::New(id.c_str());
        d->Set("app.path.work", folder);
        d->Set("app.db.key", c.key);
        if (!c.shellKey) {
            CLogCapture log;
            EXPECT_FALSE(d->CreateEventStoreIfMissing()) << c.key;
            EXPECT_FALSE(d->EventWrite("in clear?", 9)) << c.key;
            // The refusal must come before the file is created, otherwise an unencrypted store
            // could be left behind.
            EXPECT_FALSE(VykPlatform::PathExists(path.c_str())) << c.key;
        } else {
            ASSERT_TRUE(d->CreateEventStoreIfMissing()) << c.key;
            ASSERT_TRUE(d->EventWrite("secret row", 10)) << c.key;
            ASSERT_TRUE(d->EventFlush()) << c.key;
            const std::string bytes = VykTest::ReadFile(path);
            // An unencrypted SQLite file starts with this text, so its absence, with that of the
            // row, shows that the pages on disk are encrypted.
            EXPECT_EQ(std::string::npos, bytes.find("SQLite format 3")) << c.key;
            EXPECT_EQ(std::string::npos, bytes.find("secret row")) << c.key;
            const std::string out = ReadWithShell(path, c.shellKey, c.cipher, "SELECT event FROM Events;");
            EXPECT_NE(std::string::npos, out.find("\nsecret row\n")) << c.key << ": " << out;
        }
        CDom::Delete(id.c_str());
    }
}

TEST_F(DomainStoresTest, DatabaseFilesAndTheirJournalsAreOwnerOnly)
{
    // Under this mask a newly created file would normally get mode 644, so 600 can only come from
    // the code that makes it.
    const mode_t saved = umask(022);
    ASSERT_TRUE(dom->EventWrite("a", 1));  // the first write commits at once
    ASSERT_TRUE(dom->EventWrite("b", 1));  // the batch stays open: its journal is there
    const std::string events = work + "/vyk_core/events.db";
    EXPECT_EQ("600\n", ModeOf(events));
    EXPECT_EQ("600\n", ModeOf(events + "-journal"));
    EXPECT_TRUE(dom->EventFlush());
    // Touches the settings database, whose file is named after app.name.effective: "agent" gives
    // agent.db.
    dom->SettingStore(wxString("k"), wxString("v"));
    EXPECT_EQ("600\n", ModeOf(work + "/vyk_core/agent.db"));
    // A settings database that the first use makes (no host made it) is owner-only too.
    CDom* d = CDom::New((m_id + "lazy").c_str());
    d->Set("app.path.work", m_dir + "/lazy");
    d->Set("app.name.effective", "lazy");
    // Only the folder is made. CreateSettingsDbIfMissing is left out on purpose, so that the first
    // use has to create the file.
    ASSERT_TRUE(VykPlatform::MakeFolders(m_dir + "/lazy/vyk_core"));
    {
        CLogCapture log;  // no tables: the store itself fails, the file is made
        d->SettingStore(wxString("k"), wxString("v"));
    }
    EXPECT_EQ("600\n", ModeOf(m_dir + "/lazy/vyk_core/lazy.db"));
    CDom::Delete((m_id + "lazy").c_str());
    // The mask belongs to the whole process and would otherwise carry over into later tests.
    umask(saved);
}

TEST_F(DomainStoresTest, HalfMadeFilesOfAnInterruptedStartAreMadeWhole)
{
    // An empty events.db (a creation that never committed) is rebuilt; a settings database
    // without "AgentEvents" gets the table; a store with its tables is never replaced.
    const std::string other = m_dir + "/half";
    CDom* d = CDom::New((m_id + "half").c_str());
    d->Set("app.path.work", other);
    d->Set("app.name.effective", "agent");
    d->Set("app.db.key", "test key");
    ASSERT_TRUE(VykPlatform::MakeFolders(other + "/vyk_core"));
    VykTest::WriteFile(other + "/vyk_core/events.db", "");
    // Stands for the temporary file of an interrupted creation; a new attempt must cope with it
    // and leave none behind.
    VykTest::WriteFile(other + "/vyk_core/events.db.creating", "left over");
    // The shell is silent on success and its errors are folded into the output, so the empty
    // string means that the table was made.
    ASSERT_EQ("", VykTest::CommandOutput("sqlcipher '" + other +
                                         "/vyk_core/agent.db' 'CREATE TABLE [Settings] ([name] TEXT PRIMARY KEY "
                                         "NOT NULL, [value] TEXT, [valueBinary] BLOB);' 2>&1"));
    EXPECT_TRUE(d->CreateSettingsDbIfMissing());
    EXPECT_TRUE(d->CreateEventStoreIfMissing());
    EXPECT_TRUE(d->EventWrite("kept", 4));
    EXPECT_TRUE(d->EventFlush());
    EXPECT_FALSE(VykPlatform::PathExists((other + "/vyk_core/events.db.creating").c_str()));
    CAgentEvent event;
    // A code other than 0, so that the check after the write proves that the added table took the
    // event.
    event.SetEventCode(77);
    d->AgentEventWrite(event);
    EXPECT_EQ(0, event.GetEventCode());  // stored
    EXPECT_TRUE(d->CreateEventStoreIfMissing());
    // The guid is kept to recognise the store: a rebuilt one would not be expected to carry the
    // same value.
    const std::string guid = d->EventStats().guid;
    CDom::Delete((m_id + "half").c_str());
    // A new domain without any state from the first, so the row and the guid read below must come
    // from the file.
    d = CDom::New((m_id + "half2").c_str());
    d->Set("app.path.work", other);
    d->Set("app.db.key", "test key");
    EXPECT_TRUE(d->CreateEventStoreIfMissing());
    size_t rows = 0;
    // The comma expression counts the row through the context pointer and then returns 0.
    d->EventRead(false, 0, 0, [](void* n, int64_t, const char*, size_t) { return ++*static_cast<size_t*>(n), 0; },
                 &rows);
    EXPECT_EQ(1u, rows);
    EXPECT_EQ(guid, d->EventStats().guid);
    CDom::Delete((m_id + "half2").c_str());
}
