/*
 * Checks how the join state is read from a Samba configuration file and compares this host's names
 * and processor count with the system's own answers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "platform/HostNames.h"

using namespace VykPlatform;

TEST(HostNames, JoinInformationFromTheSambaConfiguration)
{
    VykTest::TempFolder dir;
    const std::string conf = dir.Path() + "/smb.conf";
    // A null text stands for no file at all. With security set to ADS the realm is the name, with
    // domain it is the workgroup; section and key names match in either case, and lines starting
    // with # or ; are skipped.
    struct Case {
        const char* text;
        JoinStatus status;
        const char* name;
    } cases[] = {
        {nullptr, JoinStatus::Unjoined, "before"},
        {"[global]\n   workgroup = OFFICE\n", JoinStatus::Workgroup, "OFFICE"},
        {"[global]\nworkgroup = CORP\nsecurity = ADS\nrealm = CORP.EXAMPLE.COM\n", JoinStatus::Domain, "CORP.EXAMPLE.COM"},
        {"[global]\nworkgroup = NT4\nsecurity = domain\n", JoinStatus::Domain, "NT4"},
        {"[homes]\nworkgroup = NOTGLOBAL\n", JoinStatus::Unjoined, "before"},
        {"# workgroup = COMMENT\n[Global]\n; security = ads\n  Workgroup=W1\n", JoinStatus::Workgroup, "W1"},
    };
    for (const Case& c : cases) {
        unlink(conf.c_str());
        if (c.text) {
            ASSERT_TRUE(VykTest::WriteFile(conf, c.text));
        }
        // The starting value shows that an unjoined result leaves the caller's name alone.
        std::string name = "before";
        EXPECT_EQ(GetJoinInformation(name, conf), c.status) << (c.text ? c.text : "(none)");
        EXPECT_EQ(name, c.name);
    }
}

TEST(HostNames, NamesOfThisHost)
{
    char host[256] = {};
    // One byte is held back so that a cut-off name still ends in a NUL.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string shortName = host;
    shortName = shortName.substr(0, shortName.find('.'));
    std::string name;
    ASSERT_TRUE(PhysicalDnsHostName(name));
    EXPECT_EQ(name, shortName);
    ASSERT_TRUE(NetBiosName(name));
    EXPECT_LE(name.size(), 15u);
    for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
    EXPECT_EQ(ProcessorCount(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    // A host may have no full name, so failure is accepted.
    if (FullyQualifiedDnsName(name)) {
        EXPECT_FALSE(name.empty());
    }
}
