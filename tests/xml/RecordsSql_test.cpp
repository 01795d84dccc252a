// Records as SQLite rows: agent events stored and read back in time order as the event
// store does, and a keyed configuration record.
#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <wx/wxsqlite3.h>

#include "LogCapture.h"
#include "RecordTestSupport.h"
#include "xml/AgentEvent.h"
#include "xml/ConfigRecords.h"

using namespace RecordTest;

// Stores records with SQLInsert in an SQLite database held in memory, reads them back with SQLLoad
// and compares every value that matters. Events travel as a list and return through a result set
// that the query has already sorted, while a proxy is fetched by the id set on an otherwise empty
// record. Each test creates its own table first, with columns named after the record's attributes.
TEST(RecordsSql, AgentEventsStoredAndLoadedInTimeOrder)
{
    wxSQLite3Database db;
    db.Open(":memory:");
    db.ExecuteUpdate("CREATE TABLE AgentEvents (data TEXT, code INTEGER, severity INTEGER, time INTEGER, jTime INTEGER);");
    // The jTime values are out of order on purpose and reach LLONG_MAX, which a 32-bit column or
    // conversion would cut. The first text mixes both quote kinds, a CDATA end and a character
    // above U+FFFF.
    struct Case { const char* data; int code; int severity; int time; long long jTime; } cases[] = {
        {"third \"q\" ' ]]> \xf0\x9f\x98\x80", 3, 4, 30, LLONG_MAX},
        {"first", 1, 0, 10, -5},
        {"", 2, 2, INT_MAX, 1700000000123LL},
    };
    CAgentEvents list;
    for (const Case& c : cases) {
        CAgentEvent* e = new CAgentEvent;
        e->SetData(c.data);
        e->SetEventCode(c.code);
        e->SetSeverity(static_cast<CAgentEvent::_EventSeverity>(c.severity));
        e->SetTime(c.time);
        e->SetJTime(c.jTime);
        list.Children().Append(e);
    }
    EXPECT_EQ(3, list.SQLInsert(db));

    wxSQLite3ResultSet rows = db.ExecuteQuery("select * from [AgentEvents] order by [jTime];");
    CAgentEvents loaded;
    ASSERT_TRUE(loaded.SQLLoad(rows));
    ASSERT_EQ(3u, loaded.Children().size());
    // Sorted by jTime, -5 comes before 1700000000123 and LLONG_MAX comes last, so the loaded rows
    // match inputs 1, 2 and 0.
    const int order[] = {1, 2, 0};
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[order[i]];
        const CAgentEvent* e = dynamic_cast<const CAgentEvent*>(loaded.Children()[i]);
        ASSERT_TRUE(e);
        EXPECT_EQ(c.data, U8(e->GetData()));
        EXPECT_EQ(c.code, e->GetEventCode());
        EXPECT_EQ(c.severity, static_cast<int>(e->GetSeverity()));
        EXPECT_EQ(c.time, e->GetTime());
        EXPECT_EQ(c.jTime, e->GetJTime());
        EXPECT_TRUE(e->HasJTime());
    }
}

TEST(RecordsSql, ProxyRowByItsKeyWithoutTracingThePassword)
{
    wxSQLite3Database db;
    db.Open(":memory:");
    db.ExecuteUpdate("CREATE TABLE Proxys (id INTEGER PRIMARY KEY, name TEXT, host TEXT, port INTEGER, type INTEGER, "
                     "auth INTEGER, user TEXT, password TEXT);");
    // Tracing has to be on before the insert, otherwise the check for the password below would
    // pass without proving anything.
    CTraceMasks masks({"SQL", "XML"});
    CLogCapture log;
    CProxyConfiguration p;
    p.SetID(7);
    p.SetName("office");
    p.SetHost("proxy.example");
    p.SetPortW(3128);
    p.SetAuth(true);
    p.SetUser("u");
    p.SetPassword("Hunter2Secret");
    EXPECT_EQ(1, p.SQLInsert(db, nullptr));
    CProxyConfiguration back;
    back.SetID(7);
    ASSERT_TRUE(back.SQLLoad(db, nullptr));
    EXPECT_EQ("office", U8(back.GetName()));
    EXPECT_EQ(3128, back.GetPort());
    EXPECT_TRUE(back.GetAuth());
    EXPECT_EQ("Hunter2Secret", U8(back.GetPassword()));
    EXPECT_TRUE(back.HasPassword());
    EXPECT_FALSE(log.Count("Hunter2")) << log.records.size();
    // No row has id 8, so the load must report false.
    CProxyConfiguration none;
    none.SetID(8);
    EXPECT_FALSE(none.SQLLoad(db, nullptr));
}
