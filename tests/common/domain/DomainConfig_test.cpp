// A domain's security configuration (over the agent's vyk.Config.Base of tests/lua/agent and
// over faulty objects written here), its environment and its shared tables.
#include "DomAgentFixture.h"
#include "LogCapture.h"
#include "common/HashContainers.h"
#include "xml/XMLObject.h"
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace VykCore;

namespace {

class DomainConfigTest : public DomAgentTest {
protected:
    // n stays 0 when the query does not fill it. Tests compare two readings instead of expecting a
    // fixed number, so earlier raises do not matter.
    unsigned long long UpdatedCount()
    {
        unsigned long long n = 0;
        dom->ConditionQuery("app.configUpdated", n);
        return n;
    }
};

// The document mixes what the tests need: both quote styles, an apostrophe inside a value, UTF-8
// bytes and an escaped ampersand. Changing it changes expected results, such as the four
// attributes of the first Syslog.
const char* const kDoc =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SecurityConfiguration version=\"2\">"
    "<AgentConfiguration>"
    "<LogConfiguration><Syslogs>"
    "<Syslog appliesTo='audit' host='10.0.0.1' port='514' name='caf\xC3\xA9'/>"
    "<Syslog appliesTo=\"it's\" host='10.0.0.2'/>"
    "</Syslogs></LogConfiguration>"
    "<NotificationConfiguration suppressNotifications=\"true\">quiet &amp; calm</NotificationConfiguration>"
    "</AgentConfiguration>"
    "</SecurityConfiguration>";

const char* const kSyslogAudit =
    "/SecurityConfiguration/AgentConfiguration/LogConfiguration/Syslogs/Syslog[@appliesTo='audit']";
const char* const kNotification = "/SecurityConfiguration/AgentConfiguration/NotificationConfiguration";

// A record for the element Syslog.
class SyslogRecord : public XMLObject {
public:
    SyslogRecord()
    {
        // Attributes are bound by the address of the member, so parsing an element writes straight
        // into host and port; port arrives as the int 514, not as text.
        AddAttribute(L"host", &host, false);
        AddAttribute(L"port", &port);
    }
    const wchar_t* GetElementName() const override { return L"Syslog"; }
    wxString host;
    int port = 0;
};

} // namespace

TEST_F(DomainConfigTest, NewDomainIsEmptyWithoutLoadingTheModule)
{
    CLogCapture log;
    EXPECT_TRUE(dom->ConfigIsEmpty());
    EXPECT_EQ(dom->ConfigGet(kNotification), "");
    // The outputs start with content on purpose: a failed read must empty them, not merely leave
    // them alone.
    std::string bytes = "x";
    EXPECT_FALSE(dom->ConfigGetAttribute(kNotification, "suppressNotifications", bytes));
    EXPECT_EQ(bytes, "");
    wxString text = "left over";
    EXPECT_FALSE(dom->ConfigGetAttribute(kNotification, "suppressNotifications", text));
    EXPECT_TRUE(text.empty());
    MapStringToString map;
    map["old"] = "entry";
    EXPECT_FALSE(dom->ConfigGetAttributes(kNotification, map));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(dom->ConfigGetXmlWx("").empty());
    // Both names must still be nil, giving "nilnil". A read that created the object or loaded its
    // module would show up here.
    EXPECT_EQ(RunInDom("return tostring(cfg) .. tostring(package.loaded['vyk.Config.Base'])"), "nilnil");
    EXPECT_TRUE(log.records.empty());
}

TEST_F(DomainConfigTest, StoreQueryAndClear)
{
    const unsigned long long before = UpdatedCount();
    ASSERT_TRUE(dom->ConfigSet(kDoc));
    EXPECT_NE(UpdatedCount(), before) << "a store raises app.configUpdated";
    EXPECT_FALSE(dom->ConfigIsEmpty());
    EXPECT_EQ(RunInDom("return type(cfg)"), "table") << "the object is the global cfg";

    EXPECT_EQ(dom->ConfigGet(kNotification), "quiet & calm");
    std::string bytes;
    ASSERT_TRUE(dom->ConfigGetAttribute(kNotification, "suppressNotifications", bytes));
    EXPECT_EQ(bytes, "true");
    wxString text;
    ASSERT_TRUE(dom->ConfigGetAttribute(kSyslogAudit, "name", text));
    EXPECT_EQ(text, wxString::FromUTF8("caf\xC3\xA9")) << "decoded from UTF-8";
    EXPECT_FALSE(dom->ConfigGetAttribute(kSyslogAudit, "absent", bytes));

    MapStringToString map;
    map["old"] = "entry";
    ASSERT_TRUE(dom->ConfigGetAttributes(kSyslogAudit, map));
    // The size is checked before map["host"] and map["port"], since operator[] would insert a
    // missing key and change the count. The four are appliesTo, host, port and name.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map["host"], "10.0.0.1");
    EXPECT_EQ(map["port"], "514");
    EXPECT_EQ(map.count("old"), 0u);

    EXPECT_EQ(dom->ConfigGetXmlWx(""), wxString::FromUTF8(kDoc)) << "the empty path: the whole document";
    SyslogRecord rec;
    ASSERT_TRUE(dom->ConfigGetXml(kSyslogAudit, rec));
    EXPECT_EQ(rec.host, "10.0.0.1");
    EXPECT_EQ(rec.port, 514);
    SyslogRecord none;
    CLogCapture quiet;  // no such element
    EXPECT_FALSE(dom->ConfigGetXml(kSyslogAudit + std::string("/Missing"), none));

    // Clearing calls Clear (not Store_Internal) and counts as an update too.
    RunInDom("local base = getmetatable(cfg).__index; calls = ''; "
             "local store, clear = base.Store_Internal, base.Clear; "
             "base.Store_Internal = function(...) calls = calls .. 'S'; return store(...) end; "
             "base.Clear = function(...) calls = calls .. 'C'; return clear(...) end");
    // Read again after the wrappers are in place, so that only the clearing below can account for
    // a change. The wrappers note their letter and pass the call on, so the real Clear still runs.
    const unsigned long long beforeClear = UpdatedCount();
    EXPECT_TRUE(dom->ConfigSet(""));
    EXPECT_EQ(RunInDom("return calls"), "C");
    EXPECT_NE(UpdatedCount(), beforeClear);
    EXPECT_TRUE(dom->ConfigIsEmpty());
    // map still holds the four attributes from the query above, so this also shows that a cleared
    // configuration empties the caller's map.
    EXPECT_FALSE(dom->ConfigGetAttributes(kSyslogAudit, map));
    EXPECT_TRUE(map.empty());
}

// Paths and values are data: a quote in a value cannot widen or change the query.
TEST_F(DomainConfigTest, QuotesInPathsDoNotChangeTheQuery)
{
    ASSERT_TRUE(dom->ConfigSet(kDoc));
    const std::string base = "/SecurityConfiguration/AgentConfiguration/LogConfiguration/Syslogs/Syslog";
    std::string host;
    // XPath has no escape for quotes in a literal, so a value with an apostrophe has to be
    // enclosed in double quotes.
    EXPECT_TRUE(dom->ConfigGetAttribute(base + "[@appliesTo=\"it's\"]", "host", host));
    EXPECT_EQ(host, "10.0.0.2");
    CLogCapture quiet;
    // The list holds a condition that is true for each element, a union with all elements, broken
    // quoting, and endings that try to close a Lua string and run code. If such code ran,
    // os.exit(3) would end the whole test program.
    const char* const hostile[] = {
        "[@appliesTo='x' or '1'='1']", "[@appliesTo='audit'] | //*", "[@appliesTo='x']') os.exit(3) --",
        "[@appliesTo='it's']", "[@appliesTo=']", "')]] os.exit(3) --[[",
    };
    for (const char* h : hostile) {
        EXPECT_FALSE(dom->ConfigGetAttribute(base + h, "host", host)) << h;
        // Here the path itself is good and would find the audit entry, so only the text appended
        // to the attribute name can make the read fail.
        EXPECT_FALSE(dom->ConfigGetAttribute(base + "[@appliesTo='audit']", std::string("host") + h, host)) << h;
    }
    EXPECT_EQ(dom->ConfigGet(kNotification), "quiet & calm") << "the domain still works";
}

TEST_F(DomainConfigTest, RefusedDocumentLogsTheMessageAndRaisesNothing)
{
    ASSERT_TRUE(dom->ConfigSet(kDoc));
    const unsigned long long before = UpdatedCount();
    struct Case {
        const char* xml;
        const char* message;
    } cases[] = {
        {"<Other/>", "root element SecurityConfiguration expected"},
        {"<SecurityConfiguration><a></SecurityConfiguration>", "mismatched end tag"},
        {"<SecurityConfiguration a='1' a='2'/>", "duplicate attribute"},
        {"<!DOCTYPE x [<!ENTITY e 'e'>]><SecurityConfiguration/>", "document type"},
    };
    for (const Case& c : cases) {
        // A new capture in each round makes the counts apply to one document: one record with the
        // method's prefix, and one with the reason.
        CLogCapture log;
        EXPECT_FALSE(dom->ConfigSet(c.xml)) << c.xml;
        EXPECT_EQ(log.Count("DomPrivateData::ConfigSet() - "), 1u) << c.xml;
        EXPECT_EQ(log.Count(c.message), 1u) << c.xml;
    }
    EXPECT_EQ(UpdatedCount(), before);
    EXPECT_EQ(dom->ConfigGet(kNotification), "quiet & calm") << "the stored document is kept";
}

TEST_F(DomainConfigTest, FaultyObjectsGiveFailureValuesAndKeepTheStack)
{
    {
        CLogCapture log;
        // The constructor returns 42 where an object is expected. The store must fail without
        // keeping it, or later calls would index a number.
        RunInDom("package.preload['vyk.Config.Base'] = function() return function() return 42 end end");
        EXPECT_FALSE(dom->ConfigSet(kDoc));
        EXPECT_TRUE(log.Has("DomPrivateData::ConfigSet() - unexpected object type returned."));
        EXPECT_TRUE(dom->ConfigIsEmpty()) << "no object was kept";
    }
    // require keeps a module's first result in package.loaded, so that entry is cleared first;
    // otherwise the new preload function would not be called. In the new object the store succeeds
    // and the other methods raise an error or return a wrong type.
    RunInDom("package.loaded['vyk.Config.Base'] = nil "
             "package.preload['vyk.Config.Base'] = function() return function() return setmetatable({}, { __index = {"
             " Store_Internal = function() return true end,"
             " Fetch_Internal = function() error('fetch failed') end,"
             " Fetch_Attribute = function() return 7 end,"
             " Fetch_Attributes = function() return { a = setmetatable({}, { __tostring = function() error('no text') end }) } end,"
             " Fetch_Xml = function() return {} end,"
             " IsEmpty = function() return 'no' end } }) end end");
    ASSERT_TRUE(dom->ConfigSet("<x/>")) << "the next store tries again";
    // Taken after the store and before the faulty calls, so the comparison at the end shows that
    // each failure path removed what it had pushed.
    const int top = DomStackTop();
    CLogCapture log;
    EXPECT_EQ(dom->ConfigGet("/x"), "");
    EXPECT_EQ(log.Count("DomPrivateData::ConfigGet() - "), 1u);
    EXPECT_EQ(log.Count("fetch failed"), 1u);
    std::string bytes;
    // Lua would readily convert the 7 to the string "7"; the reader has to check the type before
    // it converts.
    EXPECT_FALSE(dom->ConfigGetAttribute("/x", "a", bytes)) << "a number is not an attribute value";
    MapStringToString map;
    // The table itself is good, but turning its value into text raises an error. This failure
    // happens during the copy, after the fetch has returned, and must still leave the map empty.
    EXPECT_FALSE(dom->ConfigGetAttributes("/x", map));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(log.Count("DomPrivateData::ConfigGetAttributes() - "), 1u);
    EXPECT_TRUE(dom->ConfigGetXmlWx("").empty());
    EXPECT_TRUE(log.Has("DomPrivateData::ConfigGetXmlWx() - unexpected object type returned."));
    // The string 'no' counts as true in Lua, but the result must be a boolean. On a wrong type the
    // answer is "not empty", with a log record.
    EXPECT_FALSE(dom->ConfigIsEmpty());
    EXPECT_TRUE(log.Has("DomPrivateData::ConfigIsEmpty() - unexpected object type returned."));
    EXPECT_EQ(DomStackTop(), top);
    EXPECT_TRUE(LuaLockFree());
}

TEST_F(DomainConfigTest, EnvironmentFallsBackToTheProcess)
{
    ::setenv("VYK_CONFIG_TEST_VAR", "from process", 1);
    ::unsetenv("VYK_CONFIG_TEST_ABSENT");
    wxString value;
    EXPECT_TRUE(dom->EnvGet("VYK_CONFIG_TEST_VAR", &value));
    EXPECT_EQ(value, "from process");
    EXPECT_FALSE(dom->EnvGet("VYK_CONFIG_TEST_ABSENT", &value));
    // An environment name cannot contain '=', so this is refused. The call also leaves out the
    // output pointer, as a caller does who only asks whether a name exists.
    EXPECT_FALSE(dom->EnvGet("A=B"));

    // Entries of the domain come before those of the process: the same variable now reads "from
    // domain" although the process value is unchanged.
    ASSERT_TRUE(dom->Body()->EnvSet({{"VYK_CONFIG_TEST_VAR", "from domain"}, {"name", wxString(L"\u00e9t\u00e9").utf8_str().data()}}));
    EXPECT_TRUE(dom->EnvGet("VYK_CONFIG_TEST_VAR", &value));
    EXPECT_EQ(value, "from domain");
    EXPECT_TRUE(dom->EnvGet("name", &value));
    EXPECT_EQ(value, wxString(L"\u00e9t\u00e9"));
    EXPECT_TRUE(dom->EnvGet("name", nullptr));

    ASSERT_TRUE(dom->Body()->EnvSet({{"other", "x"}}));
    EXPECT_TRUE(dom->EnvGet("VYK_CONFIG_TEST_VAR", &value));
    EXPECT_EQ(value, "from process") << "replaced whole: the old entry is gone";
    EXPECT_FALSE(dom->EnvGet("name", &value));
    ::unsetenv("VYK_CONFIG_TEST_VAR");
}

// Two threads of their own states read and write one shared table of the domain.
TEST_F(DomainConfigTest, SharedTablesFromTwoThreads)
{
    const int kRounds = 2000;
    // Each thread has a Lua state of its own, because a state may not be used by two threads at
    // once; only the domain's table is shared. The stack slots are fixed: 1 the table's name, 2
    // the key, 3 the value. Failures are counted in an atomic and checked after the join.
    auto worker = [&](int id, std::atomic<int>& bad) {
        lua_State* L = luaL_newstate();
        for (int i = 1; i <= kRounds; ++i) {
            lua_settop(L, 0);
            lua_pushstring(L, "shared");
            // The key ranges do not overlap: thread 1 writes 100001 to 102000 and thread 2 writes
            // 200001 to 202000. Each thread can thus expect to read back exactly its own value.
            lua_pushinteger(L, id * 100000 + i);
            lua_createtable(L, 0, 2);
            lua_pushinteger(L, i);
            lua_setfield(L, -2, "i");
            // The value refers to itself (t.me = t), so a copy that simply followed references
            // would never end.
            lua_pushvalue(L, -1);
            lua_setfield(L, -2, "me");
            if (dom->Body()->TableNewindex(L, 1, 2, 3, nullptr) != DomPrivateData::TableOk) ++bad;
            // Drops the value but keeps name and key, so that the result of TableIndex lands in
            // slot 3.
            lua_settop(L, 2);
            if (dom->Body()->TableIndex(L, 1, 2, nullptr) != DomPrivateData::TableOk) ++bad;
            lua_getfield(L, 3, "i");
            lua_getfield(L, 3, "me");
            // Slot 4 is the number just stored. Slot 5 must be the same table as slot 3, which
            // shows that the copy keeps the cycle and does not unroll it.
            if (lua_tointeger(L, 4) != i || !lua_rawequal(L, 5, 3)) ++bad;
        }
        lua_close(L);
    };
    std::atomic<int> bad{0};
    // std::thread copies its arguments, so std::ref is needed for both workers to count in the
    // same variable.
    std::thread a(worker, 1, std::ref(bad)), b(worker, 2, std::ref(bad));
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    lua_State* L = luaL_newstate();
    lua_pushstring(L, "shared");
    ASSERT_EQ(dom->Body()->TableLen(L, 1, nullptr), DomPrivateData::TableOk);
    // Only the type is checked: the keys have gaps, and Lua does not fix one length for such a
    // table. The exact count is taken from the key list below, 2 * 2000 = 4000.
    EXPECT_EQ(lua_type(L, 2), LUA_TNUMBER) << "a table";
    ASSERT_EQ(dom->Body()->TableKeys(L, 1, nullptr), DomPrivateData::TableOk);
    EXPECT_EQ(lua_rawlen(L, 3), size_t(2 * kRounds));
    lua_close(L);
    EXPECT_TRUE(LuaLockFree());
}

// The domain state itself is no caller: its values would need no copy, and the operations
// refuse it rather than read its stack from inside their protected steps.
TEST_F(DomainConfigTest, SharedTablesRefuseTheDomainStateAsCaller)
{
    // The lock is held while the operations run on this same thread. The domain's Lua mutex is
    // recursive, so an operation that takes it again does not block.
    VykCore::DomLuaLock lock(*dom->Body());
    lua_State* D = lock.L();
    const int top = lua_gettop(D);
    lua_pushstring(D, "t");
    lua_pushinteger(D, 1);
    lua_newtable(D);
    std::string error;
    EXPECT_EQ(dom->Body()->TableInit(D, top + 1, top + 3, &error), DomPrivateData::TableFailed);
    EXPECT_EQ(dom->Body()->TableNewindex(D, top + 1, top + 2, top + 2, &error), DomPrivateData::TableFailed);
    EXPECT_EQ(dom->Body()->TableIndex(D, top + 1, top + 2, &error), DomPrivateData::TableFailed);
    EXPECT_EQ(dom->Body()->TableKeys(D, top + 1, &error), DomPrivateData::TableFailed);
    EXPECT_EQ(dom->Body()->TableLen(D, top + 1, &error), DomPrivateData::TableFailed);
    EXPECT_NE(error.find("domain's own state"), std::string::npos);
    // Just the three values pushed above may remain: a refused call must neither consume its
    // arguments nor leave a result behind.
    EXPECT_EQ(lua_gettop(D), top + 3);
    lua_settop(D, top);
}
