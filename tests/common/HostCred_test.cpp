/*
 * Checks how security ids are turned into account names and how ids and descriptors are turned
 * into text. Lookups are compared with the machine's own account databases as getent lists them,
 * so no account names are fixed in the test for those. Failing calls have to leave the output
 * string as it was and log an error with a Windows error code, which is why outputs start as
 * "kept" and the log is captured first.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "LogCapture.h"
#include "TestSupport.h"
#include "common/HostCred.h"
#include "platform/Accounts.h"

using namespace VykCore;

namespace {

// name and id of each entry of an account database, as getent lists it.
std::vector<std::pair<std::string, std::string>> Getent(const char* database)
{
    return VykTest::GetentNamesAndIds(database);
}

wxString Machine()
{
    return wxString::FromUTF8(VykPlatform::LocalMachineName().c_str());
}

} // namespace

TEST(HostCred, LookupAgreesWithGetent)
{
    // Pairs each database with the id prefix and the lookup for it: users are S-1-22-1-<uid> and
    // groups S-1-22-2-<gid>.
    struct Db {
        const char* database;
        const char* prefix;
        bool (*lookup)(const wxString&, const wxString&, wxString&);
    } dbs[] = {{"passwd", "S-1-22-1-", LookupUID}, {"group", "S-1-22-2-", LookupGID}};
    for (const Db& db : dbs) {
        const auto entries = Getent(db.database);
        ASSERT_FALSE(entries.empty());
        for (const auto& e : entries) {
            wxString name;
            ASSERT_TRUE(db.lookup("/etc/passwd", wxString(db.prefix) + e.second, name)) << e.first;
            // Several names may share an id: the one found must carry that id too.
            const std::string found(name.AfterFirst('\\').utf8_str());
            // Names come back as machine\account, so the part before the first backslash must be
            // the local machine.
            EXPECT_EQ(Machine(), name.BeforeFirst('\\'));
            bool sameId = false;
            for (const auto& other : entries)
                if (other.first == found && other.second == e.second) sameId = true;
            EXPECT_TRUE(sameId) << e.first << " -> " << found;
        }
    }
}

TEST(HostCred, WellKnownAndFailures)
{
    wxString name;
    ASSERT_TRUE(LookupUID("x", "S-1-5-18", name));
    EXPECT_EQ("NT AUTHORITY\\SYSTEM", name);
    ASSERT_TRUE(LookupGID("x", "S-1-5-32-544", name));
    EXPECT_EQ("BUILTIN\\Administrators", name);
    ASSERT_TRUE(LookupGID("x", "S-1-1-0", name));
    EXPECT_EQ("Everyone", name);

    // 0x539 stands for text that is not a valid id, 0x534 for a valid id without an account. The
    // third row counts a trailing NUL into the string, so the otherwise well-known S-1-5-18 is
    // malformed there.
    struct Case {
        wxString path, sid;
        const char* code;
    } cases[] = {
        {"/tmp/a", "not a sid", "0x539"},
        {"/tmp/b", "S-1-22-1-3999999999", "0x534"},
        {"/tmp/c", wxString("S-1-5-18\0", 9), "0x539"},
        {"/tmp/d", "", "0x539"},
        {"\\\\server\\share\\dir\\file", "S-1-22-1-3999999999", "0x534"},  // the server is not asked
        {"\\\\server", "S-1-22-1-3999999999", "0x534"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so that records[0] belongs to this lookup.
        CLogCapture log;
        wxString out = "kept";
        EXPECT_FALSE(LookupUID(c.path, c.sid, out)) << c.sid;
        EXPECT_EQ("kept", out);
        ASSERT_EQ(1u, log.Count("Couldn't resolve SID of " + c.path + " (error " + c.code + ": ")) << c.sid;
        EXPECT_EQ(wxLOG_Error, log.records[0].level);
    }
}

TEST(HostCred, SidTextAndDescriptorText)
{
    wxString text = "kept";
    // A default-constructed id has no text form, so the call fails and leaves the output alone.
    EXPECT_FALSE(HostCredToString(fksec::sid(), text));
    EXPECT_EQ("kept", text);
    ASSERT_TRUE(HostCredToString(fksec::sid::LocalSystem(), text));
    EXPECT_EQ("S-1-5-18", text);
    ASSERT_TRUE(HostCredToString(fksec::sid::User(0), text));
    EXPECT_EQ("S-1-22-1-0", text);

    // Mode 0700 grants nothing to group or others, so the access list holds a single entry for the
    // owner.
    const fksec::sd d(fksec::sid::User(0), fksec::sid::Group(0), 0700);
    ASSERT_TRUE(FormatSecurityDescriptor("f", &d, 0x1F, text));
    EXPECT_EQ("O:S-1-22-1-0G:S-1-22-2-0D:(A;;FA;;;S-1-22-1-0)", text);
    // 0x1C lacks the two lowest bits of 0x1F, which select owner and group, so only the D: part is
    // left.
    ASSERT_TRUE(FormatSecurityDescriptor("f", &d, 0x1C, text));
    EXPECT_EQ("D:(A;;FA;;;S-1-22-1-0)", text);

    CLogCapture log;
    text = "kept";
    EXPECT_FALSE(FormatSecurityDescriptor("thing", nullptr, 0x1F, text));
    // 0x20 lies outside the mask used above. It is refused with 0x57, invalid parameter, just like
    // the null descriptor, which makes two messages.
    EXPECT_FALSE(FormatSecurityDescriptor("thing", &d, 0x20, text));
    EXPECT_EQ("kept", text);
    EXPECT_EQ(2u, log.Count("ConvertSecurityDescriptorToStringSecurityDescriptor() for thing (error 0x57: "));
}
