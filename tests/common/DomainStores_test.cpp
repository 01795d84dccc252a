// The settings database, the agent-event writer and the event store of a domain.
#include "common/Domain.h"
#include "common/DomainPrivate.h"
#include "platform/EventLog.h"
#include "xml/AgentEvent.h"
#include "../LogCapture.h"
#include "../platform/PlatformRoot.h"
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>

using VykCore::CAgentEvent;
using VykCore::CAgentEvents;
using VykCore::CDom;

namespace {

// Every test gets a new domain with both databases already created under the test's own work
// folder. The tests then write through the domain and check the result through its counters, the
// platform event log, or a second database connection that sees only what was committed.
class DomainStoresTest : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The counter gives each test in the process its own domain id (stores1, stores2, ...), so
        // no test picks up a domain registered by an earlier one.
        static int n = 0;
        m_id = "stores" + std::to_string(++n);
        dom = CDom::New(m_id.c_str());
        work = m_dir + "/work";
        // The work folder, names and key must be set before the two create calls below, which
        // build the encrypted files from them.
        dom->Set("app.path.work", work);
        dom->Set("app.name.effective", "agent");
        dom->Set("app.name.long", "vyk test");
        dom->Set("app.db.key", "test key");
        ASSERT_TRUE(dom->CreateSettingsDbIfMissing());
        ASSERT_TRUE(dom->CreateEventStoreIfMissing());
    }
    void TearDown() override
    {
        // The domain goes first, while the folder that holds its databases still exists.
        CDom::Delete(m_id.c_str());
        PlatformRootTest::TearDown();
    }
    // The caller owns the list, hence the unique_ptr. A null list gives size_t(-1), so a failed
    // read cannot pass for zero events.
    size_t CountAgentEvents()
    {
        int code = 0;
        wxString message;
        std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
        return list ? list->Children().GetCount() : size_t(-1);
    }
    // Counts over a separate read-only connection, so rows of a batch that is still open in the
    // domain are not seen. Any failed step leaves -1, which differs from an empty table's 0. The
    // key and the cipher must be set before the first statement that reads the file; 8 is the
    // length of "test key".
    int64_t CountRows(const char* table)
    {
        sqlite3* db = nullptr;
        int64_t n = -1;
        const std::string path = work + "/vyk_core/events.db";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_key(db, "test key", 8) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA cipher = 'aes-128-cbc';", nullptr, nullptr, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            const std::string sql = std::string("SELECT count(*) FROM ") + table;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            // Finalizing a null statement does nothing, so this line also serves a failed prepare.
            // It must come before the close, which refuses while a statement is alive.
            sqlite3_finalize(st);
        }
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
    // The length is given because the first byte is zero and would end a C string. The byte 0xff
    // is not valid UTF-8, so a detour through text would damage the value.
    const std::string bytes("\0\xff\x01", 3);
    EXPECT_TRUE(dom->SettingStore(wxString("b"), bytes.data(), bytes.size()));
    std::string back;
    EXPECT_TRUE(dom->SettingRetrieve(wxString("b"), back));
    EXPECT_EQ(bytes, back);
    int64_t v = 0;
    // The integer form does not stop at the first bad character: "12x" is refused, not read as 12.
    EXPECT_TRUE(dom->SettingStore(wxString("i"), wxString("12x")));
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
    // Clears the value held in memory, so the next read can only succeed from the database.
    // Emptying out as well keeps the earlier "value" from satisfying the check.
    dom->SetNil("p.name");
    out.clear();
    EXPECT_TRUE(body->GetPersistent("p.name", out));  // from the settings database
    EXPECT_EQ("value", out);
    EXPECT_FALSE(body->GetPersistent("p.never", out));
}

TEST_F(DomainStoresTest, CentralWriterEventLogLineAndAgentEvent)
{
    CLogCapture log;
    // The first number is the event-log id, the second the agent event code; a zero switches that
    // half off. The recorded id carries the error severity in its top bits: 3010 is 0xBC2, and
    // 0xC0000000 + 0xBC2 gives 0xC0000BC2.
    dom->DoAgentEventWriteAndLog(3010, 0, L"%ls", L"disk gone");
    wxLog::FlushActive();
    const auto records = VykPlatform::ReadEventLog();
    ASSERT_EQ(1u, records.size());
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
    // The event belongs to the list, so the pointer is good only while the list lives.
    const CAgentEvent* e = static_cast<const CAgentEvent*>(list->Children().GetFirst()->GetData());
    EXPECT_EQ(5001, e->GetEventCode());
    EXPECT_EQ(wxString("stored"), e->GetData());
    EXPECT_EQ(200, code);

    // The record is still written, only without strings. The log keeps the first record, so the
    // new one is at index 1.
    dom->DoAgentEventWriteAndLog(3010, 0, nullptr);  // empty message: no insertion string, no line
    wxLog::FlushActive();
    const auto after = VykPlatform::ReadEventLog();
    ASSERT_EQ(2u, after.size());
    EXPECT_TRUE(after[1].strings.empty());
}

TEST_F(DomainStoresTest, BangAppendsTheSystemError)
{
    CLogCapture log;
    // The leading "!" is a request, not text: it is dropped and the error number and its message
    // are appended. Only the start is compared, because the wording after "error 13: " comes from
    // the system.
    dom->AgentEventWriteAndLogText(3010, 0, wxString("!Open failed"), EACCES);
    wxLog::FlushActive();
    const auto records = VykPlatform::ReadEventLog();
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(1u, records[0].strings.size());
    EXPECT_EQ(0u, records[0].strings[0].find("Open failed (error 13: "));
}

TEST_F(DomainStoresTest, StoredEventGetsCodeZero)
{
    CAgentEvent e;
    // The event is passed by reference, and the write changes the caller's object: 77 becomes 0.
    e.SetEventCode(77);
    dom->AgentEventWrite(e);
    EXPECT_EQ(0, e.GetEventCode());
}

TEST_F(DomainStoresTest, PendingEventsAreBoundedCountedAndFlushedInOrder)
{
    CDom::Delete(m_id.c_str());
    dom = CDom::New(m_id.c_str());  // no work folder: the database is not available
    // The queue holds 1024 events, so of 1025 writes the last is dropped and counted. The sequence
    // check at the end proves that the newest goes, not the oldest.
    for (int i = 1; i <= 1025; ++i) dom->DoAgentEventWrite(unsigned(i), L"e%d", i);
    EXPECT_EQ(1024u, dom->PendingAgentEvents());
    EXPECT_EQ(1u, dom->DroppedAgentEvents());
    int code = 0;
    wxString message;
    // With no database there is no list, yet the code is still 200, so callers must test the
    // pointer.
    EXPECT_EQ(nullptr, dom->GetAgentEvents(code, message));
    EXPECT_EQ(200, code);
    dom->Set("app.path.work", work);
    dom->Set("app.name.effective", "agent");
    // Setting the folder does not flush by itself here; this next write stores the 1024 waiting
    // events and then its own, 1025 in all.
    dom->DoAgentEventWrite(9999, L"now stored");
    EXPECT_EQ(0u, dom->PendingAgentEvents());
    std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
    ASSERT_TRUE(list);
    ASSERT_EQ(1025u, list->Children().GetCount());
    int expected = 1;
    for (auto node = list->Children().GetFirst(); node; node = node->GetNext()) {
        const int c = static_cast<const CAgentEvent*>(node->GetData())->GetEventCode();
        // The late event is skipped wherever it stands. The others must run 1, 2, ... 1024 without
        // a gap, which leaves expected at 1025.
        if (c == 9999) continue;
        EXPECT_EQ(expected++, c);
    }
    EXPECT_EQ(1025, expected);
}

TEST_F(DomainStoresTest, DefaultBatchingCommitsTheFirstAndThe1025thWrite)
{
    // The first write is committed and trimmed at once. Writes 2 to 1024 share a second batch that
    // stays open, and write 1025 commits it.
    EXPECT_TRUE(dom->EventWrite("a", 1));
    auto s = dom->EventStats();
    EXPECT_EQ(1u, s.batchBegin);
    EXPECT_EQ(1u, s.batchCommit);
    EXPECT_EQ(1u, s.trim);
    for (int i = 2; i <= 1024; ++i) dom->EventWrite("b", 1);
    s = dom->EventStats();
    EXPECT_EQ(2u, s.batchBegin);
    EXPECT_EQ(1u, s.batchCommit);
    EXPECT_EQ(1, CountRows("Events"));  // the open batch is not visible to another connection
    dom->EventWrite("c", 1);
    s = dom->EventStats();
    EXPECT_EQ(2u, s.batchCommit);
    EXPECT_EQ(1025, CountRows("Events"));
}

TEST_F(DomainStoresTest, MagnitudeOneTrimsToTwentyRows)
{
    dom->Set("app.event.magnitude", int64_t(1));
    auto s = dom->EventStats();
    EXPECT_EQ(20, s.limit);
    EXPECT_EQ(1u, s.mask);
    // Rows 1 to 5 are trimmed and 6 to 25 remain, so the oldest rowid is 25 - 20 + 1 = 6. The
    // count comes from another connection, so the 25th write must already be committed.
    for (int i = 1; i <= 25; ++i) ASSERT_TRUE(dom->EventWrite("x", 1));
    EXPECT_EQ(20, CountRows("Events"));
    int64_t first = 0;
    // The lambda captures nothing so that it can be passed as a plain function pointer; the result
    // travels through ctx. If it were not called, first would stay 0 and the check would fail.
    dom->EventRead(false, 0, 1, [](void* ctx, int64_t rowid, const char*, size_t) {
        *static_cast<int64_t*>(ctx) = rowid;
        return 0;
    }, &first);
    EXPECT_EQ(6, first);
    dom->Set("app.event.magnitude", int64_t(0));
    dom->Set("app.event.magnitude", int64_t(20));
    EXPECT_EQ(20, dom->EventStats().limit);  // outside 1..19: unchanged
}

TEST_F(DomainStoresTest, Aes256MarkerSelectsTheCipherAndStripsTheMarker)
{
    const std::string other = m_dir + "/other";
    CDom* d = CDom::New((m_id + "b").c_str());
    d->Set("app.path.work", other);
    d->Set("app.db.key", "aes256:secret");
    ASSERT_TRUE(d->CreateEventStoreIfMissing());
    ASSERT_TRUE(d->EventWrite("x", 1));
    ASSERT_TRUE(d->EventFlush());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((other + "/vyk_core/events.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    // The plain key is "secret", 6 bytes, without the marker. A wrong key or cipher does not show
    // here but at the first read, so the SELECT below is the real check.
    sqlite3_key(db, "secret", 6);
    sqlite3_exec(db, "PRAGMA cipher = 'aes-256-cbc';", nullptr, nullptr, nullptr);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "SELECT count(*) FROM Events;", nullptr, nullptr, nullptr));
    sqlite3_close(db);
    CDom::Delete((m_id + "b").c_str());
}

TEST_F(DomainStoresTest, WrongKeyFailsTheOpenAtTheFirstStatement)
{
    ASSERT_TRUE(dom->EventWrite("x", 1));  // the store exists with "test key"
    CDom* d = CDom::New((m_id + "k").c_str());
    d->Set("app.path.work", work);
    d->Set("app.db.key", "another key");
    CLogCapture log;
    // Setting a key does not verify it. The mismatch surfaces when the INSERT is prepared, since
    // that has to read the schema, so the log names that statement.
    EXPECT_FALSE(d->EventWrite("y", 1));
    wxLog::FlushActive();
    EXPECT_GE(log.Count("sqlite3_prepare(events.db, \"INSERT INTO Events(event) VALUES (:event);\")"), 1u);
    CDom::Delete((m_id + "k").c_str());
}

TEST_F(DomainStoresTest, LengthsAboveWhatSQLiteTakesAreRefused)
{
    CLogCapture log;
    // SQLite takes lengths as int. INT_MAX + 1 would turn negative, and 1 << 33 cut to 32 bits
    // would become 0, so the test must be made on the full 64-bit value. The buffer holds far
    // fewer bytes, so the refusal has to come before any are read.
    EXPECT_FALSE(dom->EventWrite("x", uint64_t(INT_MAX) + 1));
    EXPECT_FALSE(dom->IoTEventWrite("x", uint64_t(1) << 33));
    EXPECT_TRUE(dom->EventWrite("ok", 2));
}

TEST_F(DomainStoresTest, IoTWriteCommitsAtOnceAndDeletes)
{
    // Unlike EventWrite there is no batch: both the insert and the delete are visible to the
    // second connection straight away. The table is new, so its first row has id 1.
    EXPECT_TRUE(dom->IoTEventWrite("{}", 2));
    EXPECT_EQ(1, CountRows("IoTEvents"));
    EXPECT_TRUE(dom->IoTEventDelete(1));
    EXPECT_EQ(0, CountRows("IoTEvents"));
}

} // namespace

namespace {

TEST_F(DomainStoresTest, TypeSafeFormatForms)
{
    // String objects and numbers go straight into %s and %d, without the wide-character casts of
    // the Do... forms. The event-log id 0 in the next call means that only the agent event is
    // stored.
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
