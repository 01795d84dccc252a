/*
 * Checks the store of environment values that QueryEnvInfo answers from: tests plant values with
 * SetCloudEnvValue, ask for a category, and compare what comes back. The store is shared by the
 * whole process, so the fixture empties it before and after each test. A separate check walks the
 * property table up to its closing row.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/cloud/CloudEnv.h"

using namespace VykCore;

namespace {

// Copies into an ordered map of UTF-8 strings, so a whole answer can be compared with a braced
// list in one EXPECT_EQ.
std::map<std::string, std::string> Sorted(const MapStringToString& m)
{
    std::map<std::string, std::string> out;
    for (const auto& e : m) out[std::string(e.first.utf8_str())] = std::string(e.second.utf8_str());
    return out;
}

class CloudEnvTest : public ::testing::Test {
protected:
    void SetUp() override { ClearCloudEnvValues(); }
    void TearDown() override { ClearCloudEnvValues(); }
};

} // namespace

TEST_F(CloudEnvTest, TheTableEndsWithAnEmptyRow)
{
    size_t rows = 0;
    for (const EnvInfoProperty* p = EnvInfoProperties(); p->category[0]; ++p) {
        ++rows;
        EXPECT_TRUE(p->flags & kEnvInfoFromMap) << p->key;
    }
    EXPECT_EQ(rows, 16u);
    // Four backslashes in the literal are two in the query, which WQL reads as one escaped
    // backslash.
    EXPECT_EQ(wxString(EnvInfoProperties()[6].source), "Select * From Win32_UserProfile Where LocalPath Like 'D:\\\\Users%'");
}

TEST_F(CloudEnvTest, CategoriesAllOrNothingAndSeries)
{
    SetCloudEnvValue("ec2.instance-id", "i-1");
    SetCloudEnvValue("ec2.ami-id", "ami-2");
    SetCloudEnvValue("ec2.placement.availability-zone", "eu-west-1a");
    SetCloudEnvValue("vmware.guestinfo.ovfenv.vcenterid", "vc");
    SetCloudEnvValue("vmware.guestinfo.ovfenv.adapter.mac.0", "00:50:56:00:00:01");
    SetCloudEnvValue("vmware.guestinfo.ovfenv.adapter.mac.1", "00:50:56:00:00:02");
    // Index 2 is never set, so the series has to stop after 1 and this value must not appear in
    // the answer.
    SetCloudEnvValue("vmware.guestinfo.ovfenv.adapter.mac.3", "after a gap");
    SetCloudEnvValue("unrelated", "x");

    MapStringToString out;
    // A leftover entry shows that the query empties the map even when it finds nothing to return.
    out["stale"] = "y";
    QueryEnvInfo("ec2", true, out);
    EXPECT_TRUE(out.empty()) << "one of the four is missing";
    QueryEnvInfo("ec2", false, out);
    EXPECT_EQ(Sorted(out).size(), 3u);
    SetCloudEnvValue("ec2.instance-identity-document", "{ }");
    QueryEnvInfo("ec2", true, out);
    EXPECT_EQ(Sorted(out).size(), 4u);
    QueryEnvInfo("EC2", false, out);
    EXPECT_TRUE(out.empty());

    QueryEnvInfo("vmware", false, out);
    EXPECT_EQ(Sorted(out), (std::map<std::string, std::string>{
                               {"vmware.guestinfo.ovfenv.vcenterid", "vc"},
                               {"vmware.guestinfo.ovfenv.adapter.mac.0", "00:50:56:00:00:01"},
                               {"vmware.guestinfo.ovfenv.adapter.mac.1", "00:50:56:00:00:02"}}));
    QueryEnvInfo("azure", true, out);
    EXPECT_TRUE(out.empty());
    ClearCloudEnvValues();
    QueryEnvInfo("vmware", false, out);
    EXPECT_TRUE(out.empty());
}
