// User and group records from a fixture account database and from the system's, beside getent.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hmd/HmdTestSupport.h"
#include "msw/HmdAccounts.h"
#include "platform/Accounts.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Root.h"
#include "../platform/PlatformRoot.h"

using namespace VykCore;
using HmdTest::Keys;
using HmdTest::Value;

namespace {

// Points the account queries at a folder under the test root, so that they read the files a test
// writes there. The folder setting is not part of the fixture object and would carry over to the
// next test, so TearDown changes it back before the base cleans up.
class HmdAccounts : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        m_db = m_dir + "/etc";
        ASSERT_TRUE(VykPlatform::MakeFolders(m_db));
        VykPlatform::SetAccountDatabaseFolder(m_db);
    }
    void TearDown() override
    {
        VykPlatform::SetAccountDatabaseFolder("");
        PlatformRootTest::TearDown();
    }
    void Write(const std::string& name, const std::string& text) { ASSERT_TRUE(VykTest::WriteFile(m_db + "/" + name, text)); }
    // Three users are usable: zed, alice and Bob. The comment line, the "+nis" line and the entry
    // with a user id that is not a number must be passed over without spoiling the rest.
    void WriteFixture()
    {
        // Shadow dates count whole days since 1970, and a day has 86400000 milliseconds. Working
        // from the present day keeps zed's expiry date one day in the past whenever the test runs.
        const long long today = VykPlatform::WallClockMillis() / 86400000;
        Write("passwd", "# local accounts\n"
                        "zed:x:1003:1003:Zed Last,Room 5,,:/home/zed:/bin/sh\n"
                        "alice:x:1001:1001:Alice Example:/home/alice:/bin/bash\n"
                        "Bob:x:1002:100::/home/bob:/usr/sbin/nologin\n"
                        "+nis\n"
                        "broken:x:notanumber:1::/:/bin/sh\n");
        // The groups cover the membership cases: "ghost" has no passwd entry, admins lists zed
        // before alice so that file order differs from name order, alice's group lists nobody, and
        // zed is listed in the group that is also his primary one.
        Write("group", "users:x:100:alice,ghost\n"
                       "admins:x:27:zed,alice\n"
                       "alice:x:1001:\n"
                       "zed:x:1003:zed\n");
        // alice has an ordinary entry: changed on day 19000, with a maximum age of 99999 days.
        // zed's entry sets off several flags at once: "!" before the hash, a last change of 0, a
        // minimum age of 5 above the maximum of 2, and an expiry date that has passed. Bob has no
        // entry.
        Write("shadow", "alice:$6$salt$hash:19000:0:99999:7:::\n"
                        "zed:!$6$x:0:5:2:7::" + std::to_string(today - 1) + ":\n");
    }
    std::string m_db;
};

std::string Attr(const CHostMetaDataQueryResult& r, const char* type, const char* id, const char* name)
{
    return Value(r, type, id, name);
}

} // namespace

TEST_F(HmdAccounts, UsersFromTheFixtureDatabase)
{
    WriteFixture();
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(GetHmdUsers(r, 0, nullptr));
    EXPECT_EQ(1, r.GetCommandVersion());
    EXPECT_EQ("user/alice user/Bob user/zed", Keys(r.GetHostMetaDatas())) << "sorted ignoring case";

    // Ids become SIDs by prefix: user 1001 is S-1-22-1-1001 and group 27 is S-1-22-2-27. The
    // comment field splits at its first comma, so "Zed Last,Room 5,," gives the full name "Zed
    // Last" and the description "Room 5,,". Day 19000 becomes 19000 * 86400 * 1000 = 1641600000000
    // milliseconds, while zed's day 0 gives no date at all. zed's primary group also lists him,
    // yet it appears once.
    struct Case {
        const char* user;
        const char* attr;
        std::string expected;
    } cases[] = {
        {"alice", "user", "S-1-22-1-1001"},
        {"alice", "userFriendly", "alice"},
        {"alice", "fullName", "Alice Example"},
        {"alice", "description", ""},
        {"alice", "passwordNeverExpires", "true"},
        {"alice", "passwordHasExpired", "false"},
        {"alice", "lockedOut", "false"},
        {"alice", "disabled", "false"},
        {"alice", "cannotChangePassword", "false"},
        {"alice", "passwordLastChanged", std::to_string(19000LL * 86400 * 1000)},
        {"alice", "homeFolder", "/home/alice"},
        // Direct memberships in the file's order, then the primary group.
        {"alice", "groups", "S-1-22-2-100,S-1-22-2-27,S-1-22-2-1001"},
        {"alice", "groupsFriendly", "users,admins,alice"},
        {"zed", "fullName", "Zed Last"},
        {"zed", "description", "Room 5,,"},
        {"zed", "lockedOut", "true"},
        {"zed", "passwordHasExpired", "true"},
        {"zed", "passwordNeverExpires", "false"},
        {"zed", "disabled", "true"},
        {"zed", "cannotChangePassword", "true"},
        {"zed", "passwordLastChanged", "<none>"},
        {"zed", "groupsFriendly", "admins,zed"},
        // No shadow entry: the flags are there, none set.
        {"Bob", "lockedOut", "false"},
        {"Bob", "passwordNeverExpires", "false"},
        {"Bob", "passwordHasExpired", "false"},
        {"Bob", "disabled", "false"},
        {"Bob", "cannotChangePassword", "false"},
        {"Bob", "passwordLastChanged", "<none>"},
        {"Bob", "fullName", ""},
        {"Bob", "groupsFriendly", "users"},
        {"Bob", "groups", "S-1-22-2-100"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Attr(r, "user", c.user, c.attr)) << c.user << " " << c.attr;
}

TEST_F(HmdAccounts, GroupsFromTheFixtureDatabase)
{
    WriteFixture();
    const std::string machine = VykPlatform::LocalMachineName();
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(GetHmdGroups(r, 0, nullptr));
    EXPECT_EQ(1, r.GetCommandVersion());
    EXPECT_EQ("group/admins group/alice group/users group/zed", Keys(r.GetHostMetaDatas()));
    EXPECT_EQ("S-1-22-2-27", Attr(r, "group", "admins", "group"));
    EXPECT_EQ("admins", Attr(r, "group", "admins", "groupFriendly"));
    EXPECT_EQ("", Attr(r, "group", "admins", "description"));
    // Members keep the order of the group file, zed before alice, although the records themselves
    // are sorted by name.
    EXPECT_EQ("S-1-22-1-1003,S-1-22-1-1001", Attr(r, "group", "admins", "members"));
    EXPECT_EQ(machine + "\\zed," + machine + "\\alice", Attr(r, "group", "admins", "membersFriendly"));
    // A member the database does not know is left out; the users whose primary group it is
    // follow the listed members, each once.
    EXPECT_EQ("S-1-22-1-1001,S-1-22-1-1002", Attr(r, "group", "users", "members"));
    // "ghost" is dropped, and Bob, whom the file does not list, is added because his primary group
    // is 100.
    EXPECT_EQ(machine + "\\alice," + machine + "\\Bob", Attr(r, "group", "users", "membersFriendly"));
    // The group file lists nobody here; alice comes in through her primary group alone.
    EXPECT_EQ("S-1-22-1-1001", Attr(r, "group", "alice", "members"));
    // zed qualifies twice, as a listed member and through his primary group, and must still appear
    // once.
    EXPECT_EQ("S-1-22-1-1003", Attr(r, "group", "zed", "members"));
    EXPECT_EQ("<none>", Attr(r, "group", "admins", "subGroups"));
}

TEST_F(HmdAccounts, UnreadableShadowSetsNoFlagAndMissingFilesFail)
{
    WriteFixture();
    ASSERT_EQ(0, ::remove((m_db + "/shadow").c_str()));
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(GetHmdUsers(r, 0, nullptr));
    // The same attributes whoever asks: the flags stay, none set.
    for (const char* flag : {"passwordNeverExpires", "passwordHasExpired", "lockedOut", "disabled", "cannotChangePassword"})
        for (const char* user : {"alice", "Bob", "zed"}) EXPECT_EQ("false", Attr(r, "user", user, flag)) << user << " " << flag;
    // With no shadow file there is no date to report, so the attribute is left out and not sent as
    // zero.
    EXPECT_EQ("<none>", Attr(r, "user", "alice", "passwordLastChanged"));
    EXPECT_EQ("Alice Example", Attr(r, "user", "alice", "fullName"));

    // Without the group file the users cannot be answered; nothing is left in the result.
    ASSERT_EQ(0, ::remove((m_db + "/group").c_str()));
    CHostMetaDataQueryResult u, g;
    // The users' records name their groups, so this query depends on the group file too. The
    // command version is set even when the query fails.
    EXPECT_FALSE(GetHmdUsers(u, 0, nullptr));
    EXPECT_EQ(0u, u.GetHostMetaDatas().Count());
    EXPECT_EQ(1, u.GetCommandVersion());
    EXPECT_FALSE(GetHmdGroups(g, 0, nullptr));
    EXPECT_EQ(0u, g.GetHostMetaDatas().Count());
    ASSERT_EQ(0, ::remove((m_db + "/passwd").c_str()));
    // The group file is still gone at this point, so this is the case with both files missing.
    CHostMetaDataQueryResult u2;
    EXPECT_FALSE(GetHmdUsers(u2, 0, nullptr));
}

TEST_F(HmdAccounts, DomainControllerListsNothing)
{
    WriteFixture();
    ASSERT_TRUE(VykTest::WriteFile(VykPlatform::RootPath("services.json"), R"({"services":[{"name":"NTDS"}]})"));
    // The answer has three values: 1 for a controller, 0 for none, and -1 when the service table
    // cannot be read. Callers must compare with 1, since -1 would also pass as true.
    EXPECT_EQ(1, CheckIfDomainController());
    CHostMetaDataQueryResult u, g;
    EXPECT_TRUE(GetHmdUsers(u, 0, nullptr));
    EXPECT_TRUE(GetHmdGroups(g, 0, nullptr));
    EXPECT_EQ(0u, u.GetHostMetaDatas().Count());
    EXPECT_EQ(0u, g.GetHostMetaDatas().Count());
    // On a controller the queries succeed with no records and leave the version at 0, which tells
    // this answer from the version 1 of an ordinary one.
    EXPECT_EQ(0, u.GetCommandVersion());
    // A table that cannot be read does not stop the queries.
    ASSERT_TRUE(VykTest::WriteFile(VykPlatform::RootPath("services.json"), "{broken"));
    EXPECT_EQ(-1, CheckIfDomainController());
    CHostMetaDataQueryResult u2;
    EXPECT_TRUE(GetHmdUsers(u2, 0, nullptr));
    EXPECT_EQ(3u, u2.GetHostMetaDatas().Count());
    ASSERT_EQ(0, ::remove(VykPlatform::RootPath("services.json").c_str()));
    // A missing table counts as a plain no, unlike a damaged one, which gives -1.
    EXPECT_EQ(0, CheckIfDomainController());
}

TEST_F(HmdAccounts, SystemDatabaseAgreesWithGetent)
{
    VykPlatform::SetAccountDatabaseFolder("");
    CHostMetaDataQueryResult users, groups;
    ASSERT_TRUE(GetHmdUsers(users, 0, nullptr));
    ASSERT_TRUE(GetHmdGroups(groups, 0, nullptr));
    std::string pw, gr;
    ASSERT_TRUE(HmdTest::RunCommand("getent passwd", pw));
    ASSERT_TRUE(HmdTest::RunCommand("getent group", gr));
    size_t n = 0;
    std::istringstream ps(pw);
    // getline yields no field after a trailing colon, so an entry can split into fewer fields than
    // it has. The checks below need just the first four: name, password, user id and primary group
    // id.
    for (std::string line; std::getline(ps, line);) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string x; std::getline(ls, x, ':');) f.push_back(x);
        ASSERT_GE(f.size(), 4u) << line;
        EXPECT_EQ("S-1-22-1-" + f[2], Attr(users, "user", f[0].c_str(), "user")) << line;
        // Only presence is checked, because getent passwd shows nothing of the shadow data. The
        // flags have to be there even when the account running the test cannot read it.
        for (const char* flag : {"passwordNeverExpires", "passwordHasExpired", "lockedOut", "disabled", "cannotChangePassword"})
            EXPECT_NE("<none>", Attr(users, "user", f[0].c_str(), flag)) << line << " " << flag;
        ++n;
    }
    // The loop finds missing records; comparing the counts finds surplus ones.
    EXPECT_EQ(n, users.GetHostMetaDatas().Count());
    const std::string machine = VykPlatform::LocalMachineName();
    n = 0;
    std::istringstream gs(gr);
    for (std::string line; std::getline(gs, line);) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string x; std::getline(ls, x, ':');) f.push_back(x);
        // A group without members ends in a colon and splits into three fields, not four, so the
        // member field is tested for before it is read.
        ASSERT_GE(f.size(), 3u) << line;
        EXPECT_EQ("S-1-22-2-" + f[2], Attr(groups, "group", f[0].c_str(), "group")) << line;
        // The group's listed members, then the users whose primary group it is.
        std::string expected;
        std::vector<std::string> listed;
        if (f.size() > 3 && !f[3].empty()) {
            std::istringstream ms(f[3]);
            for (std::string m; std::getline(ms, m, ',');) {
                expected += (expected.empty() ? "" : ",") + machine + "\\" + m;
                listed.push_back(m);
            }
        }
        // The passwd text is read again for each group, which takes a new stream because the
        // previous one is at its end.
        std::istringstream ps2(pw);
        for (std::string user; std::getline(ps2, user);) {
            std::vector<std::string> u;
            std::istringstream us(user);
            for (std::string x; std::getline(us, x, ':');) u.push_back(x);
            // Group ids are compared as text, which works because getent prints both in decimal.
            // The search in listed keeps out users that the group line already named.
            if (u.size() >= 4 && u[3] == f[2] && std::find(listed.begin(), listed.end(), u[0]) == listed.end()) {
                expected += (expected.empty() ? "" : ",") + machine + "\\" + u[0];
                listed.push_back(u[0]);
            }
        }
        EXPECT_EQ(expected.empty() ? "<none>" : expected, Attr(groups, "group", f[0].c_str(), "membersFriendly")) << line;
        ++n;
    }
    EXPECT_EQ(n, groups.GetHostMetaDatas().Count());
}

TEST_F(HmdAccounts, QueriesFromLua)
{
    WriteFixture();
    const std::string body = "local out = {t.attr.commandVersion}\n"
                             "for i, rec in ipairs(t[1]) do out[#out + 1] = rec.attr.type .. ':' .. rec.attr.identifier end\n"
                             "return table.concat(out, ' ')";
    EXPECT_EQ("1 user:alice user:Bob user:zed", HmdTest::QueryFromLua(&GetHmdUsers, {}, body));
    // The groups query is given an argument it has no use for and must answer as if there were
    // none.
    EXPECT_EQ("1 group:admins group:alice group:users group:zed",
              HmdTest::QueryFromLua(&GetHmdGroups, {wxString("ignored")}, body));
}
