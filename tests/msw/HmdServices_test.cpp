// Service records from the fixture service table (and from systemd where it runs).
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "common/domain/Domain.h"
#include "hmd/HmdTestSupport.h"
#include "msw/HmdServices.h"
#include "platform/Root.h"
#include "platform/ServiceTable.h"
#include "../platform/PlatformRoot.h"

using namespace VykCore;
using HmdTest::Keys;

namespace {

// Filler for fields whose length matters; SetUp uses 4100 of these characters as a description
// that DetailedRecords expects to be dropped.
std::string Long(size_t n)
{
    return std::string(n, 'd');
}

// Each test starts from the same services.json, written by SetUp; a test that needs another table
// overwrites the file before it queries.
class HmdServices : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        CLogCapture quiet;
        CDom::New(nullptr);
        // A skip in SetUp also keeps the test body from running, so no test compares the fixture's
        // expectations with the machine's real services.
        if (VykPlatform::ServiceTable::SystemdRuns())
            GTEST_SKIP() << "systemd runs here: the services come from it, not from the fixture table";
        const std::string table = std::string(R"({"services":[
 {"name":"web","displayName":"Web server","state":4,"processId":812,"binaryPathName":"/usr/sbin/web -D",
  "startType":2,"startName":"LocalSystem","loadOrderGroup":"net","dependencies":["A","B"],"description":"serves",
  "failureActions":{"resetPeriod":4294967295,"rebootMessage":"","command":"/bin/fix",
    "actions":[{"type":1,"delay":60000},{"type":1,"delay":60000},{"type":0,"delay":0},{"type":9,"delay":5}]},
  "security":{"owner":"S-1-22-1-0","group":"S-1-22-2-0","mode":420}},
 {"name":"Cron","state":1,"startType":3},
 {"name":"pending","state":2,"startType":7,"description":")") + Long(4100) + R"("},
 {"name":"locked","displayName":"Locked one","state":1,"openError":5},
 {"name":"noconfig","configError":5,"description":"hidden"},
 {"name":"nosec","security":{"mode":0}},
 {"name":"driver","serviceType":1}
]})";
        ASSERT_TRUE(VykTest::WriteFile(VykPlatform::RootPath("services.json"), table));
    }
    std::string V(const CHostMetaDataQueryResult& r, const char* id, const char* attr)
    {
        return HmdTest::Value(r, "service", id, attr);
    }
    // The arguments are taken by value because GetHmdServices gets a pointer to the strings; an
    // empty list passes a count of 0. The log is captured for the length of the call.
    bool Query(CHostMetaDataQueryResult& r, std::vector<wxString> args)
    {
        CLogCapture quiet;
        return GetHmdServices(r, int(args.size()), args.data());
    }
};

} // namespace

TEST_F(HmdServices, PlainRecords)
{
    CHostMetaDataQueryResult r;
    // Neither spelling turns the details on: the word is matched with its case, so these two
    // arguments give the plain records.
    ASSERT_TRUE(Query(r, {"Detailed", "DETAILED"}));
    EXPECT_EQ(3, r.GetCommandVersion());
    EXPECT_EQ("service/Cron service/locked service/noconfig service/nosec service/pending service/web",
              Keys(r.GetHostMetaDatas()))
        << "sorted ignoring case, drivers left out";
    // Web names no service type, so its 16 is the default. State 2 (pending) counts as running
    // just as 4 does, and 1 does not. A service that cannot be opened keeps its display name but
    // has no binary path.
    struct Case {
        const char* id;
        const char* attr;
        std::string expected;
    } cases[] = {
        {"web", "displayName", "Web server"},
        {"web", "running", "true"},
        {"web", "binaryPathName", "/usr/sbin/web -D"},
        {"web", "startType", "2"},
        {"web", "serviceType", "16"},
        {"web", "serviceStartName", "LocalSystem"},
        {"Cron", "running", "false"},
        {"Cron", "serviceStartName", ""},
        {"pending", "running", "true"},
        {"locked", "displayName", "Locked one"},
        {"locked", "binaryPathName", "<none>"},
        {"noconfig", "binaryPathName", "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, V(r, c.id, c.attr)) << c.id << " " << c.attr;
    // Without "detailed" none of the detailed attributes.
    for (const char* attr : {"description", "firstFailure", "owner", "group", "permissions", "state", "processId",
                             "dependsOn", "startTypeFriendly"})
        EXPECT_EQ("<none>", V(r, "web", attr)) << attr;
}

TEST_F(HmdServices, DetailedRecords)
{
    CHostMetaDataQueryResult r;
    // The word works in third place after two unknown arguments, so its position does not matter
    // and the others do no harm.
    ASSERT_TRUE(Query(r, {"a", "b", "detailed"}));
    // Each failure action is written as delay, comma, type: delay 60000 with type 1 gives
    // "60000,Restart". The reset period 4294967295 has all 32 bits set and comes out as the signed
    // number -1. Start type 7 has no friendly name, so that attribute is left out. A table entry
    // without security gets the owner S-1-5-18, but one with mode 0 gets neither owner nor
    // permissions.
    struct Case {
        const char* id;
        const char* attr;
        std::string expected;
    } cases[] = {
        {"web", "processId", "812"},
        {"web", "state", "4"},
        {"web", "stateFriendly", "running"},
        {"web", "startTypeFriendly", "automatic"},
        {"web", "loadOrderGroup", "net"},
        {"web", "dependsOn", "A,B"},
        {"web", "description", "serves"},
        {"web", "resetFailCountAfter", "-1"},
        {"web", "rebootMessage", ""},
        {"web", "runProgram", "/bin/fix"},
        {"web", "firstFailure", "60000,Restart"},
        {"web", "secondFailure", "60000,Restart"},
        {"web", "subsequentFailures", "0,None"},
        {"web", "owner", "S-1-22-1-0"},
        {"web", "group", "S-1-22-2-0"},
        {"Cron", "processId", "0"},
        {"Cron", "state", "1"},
        {"Cron", "stateFriendly", "stopped"},
        {"Cron", "startTypeFriendly", "manual"},
        {"Cron", "dependsOn", "<none>"},
        {"Cron", "loadOrderGroup", "<none>"},
        {"Cron", "description", ""},
        {"Cron", "resetFailCountAfter", "0"},
        {"Cron", "rebootMessage", "<none>"},
        {"pending", "stateFriendly", "starting"},
        {"pending", "startTypeFriendly", "<none>"},
        {"pending", "description", "<none>"},  // does not fit the block
        {"pending", "owner", "S-1-5-18"},       // the other detailed attributes are still there
        {"locked", "state", "1"},
        {"locked", "stateFriendly", "stopped"},
        {"locked", "description", "<none>"},
        {"locked", "owner", "<none>"},
        {"noconfig", "description", "<none>"},
        {"noconfig", "owner", "<none>"},
        {"nosec", "owner", "<none>"},
        {"nosec", "permissions", "<none>"},
        {"nosec", "description", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, V(r, c.id, c.attr)) << c.id << " " << c.attr;

    // A fourth action is a second "subsequentFailures"; other type codes are written as numbers.
    const CHostMetaData* web = r.GetHostMetaDatas().Find("service", "web");
    // Stops here when the record is missing, because the next statement dereferences it.
    ASSERT_TRUE(web);
    std::vector<std::string> subsequent;
    // Walks the children by hand because looking the name up gives one value, the "0,None" of the
    // table above, and this record has two attributes of that name.
    const XMLObjectPtrList& attrs = web->GetAttributes().Children();
    for (auto a = attrs.GetFirst(); a; a = a->GetNext()) {
        auto* at = static_cast<CHostMetaDataAttribute*>(a->GetData());
        if (at->GetName() == "subsequentFailures") subsequent.push_back(at->GetSingleValue().utf8_string());
    }
    EXPECT_EQ((std::vector<std::string>{"0,None", "5,9"}), subsequent);
    // The descriptor text and the account names come from the domain.
    EXPECT_NE(std::string::npos, V(r, "web", "permissions").find("D:")) << V(r, "web", "permissions");
    // The owner S-1-22-1-0 is user id 0. Searching for "root" inside the text leaves room for a
    // domain part around the name.
    EXPECT_NE(std::string::npos, V(r, "web", "ownerFriendly").find("root")) << V(r, "web", "ownerFriendly");
}

// An empty list is a successful answer with version 3 and no records. A file that cannot be parsed
// makes the query fail and leaves the version at 0, so a caller can tell the two apart.
TEST_F(HmdServices, EmptyAndBrokenTables)
{
    ASSERT_TRUE(VykTest::WriteFile(VykPlatform::RootPath("services.json"), R"({"services":[]})"));
    CHostMetaDataQueryResult empty;
    ASSERT_TRUE(Query(empty, {}));
    EXPECT_EQ(3, empty.GetCommandVersion());
    EXPECT_EQ(0u, empty.GetHostMetaDatas().Count());
    ASSERT_TRUE(VykTest::WriteFile(VykPlatform::RootPath("services.json"), "not a table"));
    CHostMetaDataQueryResult broken;
    EXPECT_FALSE(Query(broken, {}));
    EXPECT_EQ(0, broken.GetCommandVersion());
}

TEST_F(HmdServices, FromLua)
{
    // The script puts the version first and then the identifiers in record order, which lets one
    // string check the version, the sorting and the missing driver.
    const std::string body = "local out = {t.attr.commandVersion}\n"
                             "for i, rec in ipairs(t[1]) do out[#out + 1] = rec.attr.identifier end\n"
                             "return table.concat(out, ' ')";
    CLogCapture quiet;
    EXPECT_EQ("3 Cron locked noconfig nosec pending web", HmdTest::QueryFromLua(&GetHmdServices, {}, body));
}
