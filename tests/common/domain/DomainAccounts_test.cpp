/*
 * Checks a domain's counters, the plugin paths it builds, and how it turns Unix accounts and file
 * modes into Windows-style ids, names and descriptors. Each test gets a new domain, deleted by
 * name afterwards, so counters and settings do not carry over to the next one. The account test
 * compares results with the names the platform layer gives for the running user and with a real
 * temporary file, so its expected values depend on the machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include "LogCapture.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/HashContainers.h"
#include "platform/Accounts.h"
#include "platform/fksec/fksec.h"

using namespace VykCore;

namespace {

class DomainAccountsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CDom::New(nullptr);
        dom = CDom::New("accounts.test");
        ASSERT_NE(nullptr, dom);
    }
    void TearDown() override { CDom::Delete("accounts.test"); }
    CDom* dom = nullptr;
};

} // namespace

TEST_F(DomainAccountsTest, Statistics)
{
    uint64_t v = 0;
    EXPECT_FALSE(dom->StatGet("n", v));
    EXPECT_TRUE(dom->StatAdd("n", 5));
    // Counters wrap modulo 2^64: uint64_t(-1) is 2^64 - 1, so adding it to 5 leaves 4.
    EXPECT_TRUE(dom->StatAdd("n", uint64_t(-1)));
    ASSERT_TRUE(dom->StatGet("n", v));
    EXPECT_EQ(4u, v);
    EXPECT_TRUE(dom->StatSet("m", UINT64_MAX));
    EXPECT_TRUE(dom->StatAdd("m", 2));
    ASSERT_TRUE(dom->StatGet("m", v));
    EXPECT_EQ(1u, v);
    MapStringToUint64 all;
    // StatGetAll must replace the map's content. With the stale entry kept, the size would be 3
    // and not 2 (n and m).
    all["stale"] = 1;
    EXPECT_TRUE(dom->StatGetAll(all));
    EXPECT_EQ(2u, all.size());
    EXPECT_EQ(4u, all["n"]);
    EXPECT_TRUE(dom->StatClear("n"));
    // Clearing a counter that was never set succeeds too, so callers need not check first.
    EXPECT_TRUE(dom->StatClear("never"));
    EXPECT_FALSE(dom->StatGet("n", v));
}

TEST_F(DomainAccountsTest, PluginFoldersStayInsideTheWorkFolder)
{
    dom->SetNil("app.path.work");
    EXPECT_EQ("", dom->GetPluginWorkdir("diag"));
    EXPECT_EQ("", dom->GetPluginFile("diag", "x.log")) << "never a path at the file-system root";
    dom->Set("app.path.work", std::string());
    EXPECT_EQ("", dom->GetPluginFile("diag", "x.log"));
    dom->Set("app.path.work", std::string("/w"));
    EXPECT_EQ("/w/diag", dom->GetPluginWorkdir("diag"));
    EXPECT_EQ("/w/diag/x.log", dom->GetPluginFile("diag", "x.log"));
    EXPECT_EQ(wxString::FromUTF8("/w/d\xC3\xA9/f"), dom->GetPluginFileWx(wxString::FromUTF8("d\xC3\xA9"), "f"));
    dom->Set("app.path.work", std::string("/w/"));
    EXPECT_EQ("/w/diag", dom->GetPluginWorkdir("diag"));
    // The length 3 keeps the NUL inside the string; from the bare literal it would be "a", a good
    // name. "\xff" is not valid UTF-8.
    const std::string bad[] = {"", ".", "..", "../etc", "a/b", "a\\b", "/etc", std::string("a\0b", 3), "\xff"};
    for (const std::string& name : bad) {
        EXPECT_EQ("", dom->GetPluginWorkdir(name)) << name;
        EXPECT_EQ("", dom->GetPluginFile(name, "f")) << name;
        EXPECT_EQ("", dom->GetPluginFile("diag", name)) << name;
    }
    EXPECT_TRUE(CDom::IsPlainPathName("..x"));
}

TEST_F(DomainAccountsTest, AccountNamesAndFileSecurity)
{
    wxString name;
    ASSERT_TRUE(dom->LookupUserId("f", "S-1-22-1-0", name));
    const wxString machine = wxString::FromUTF8(VykPlatform::LocalMachineName().c_str());
    EXPECT_EQ(machine + "\\root", name);
    wxString idText;
    ASSERT_TRUE(dom->LookupGroupId("f", fksec::sid::Group(0), idText, name));
    EXPECT_EQ("S-1-22-2-0", idText);
    EXPECT_EQ(machine + "\\root", name);
    {
        CLogCapture log;
        EXPECT_FALSE(dom->LookupUserId("f", fksec::sid(), idText, name));
        // Asked twice for the same unknown id: the single log record shows that the second answer
        // came from the cache.
        EXPECT_FALSE(dom->LookupUserId("/x", "S-1-22-1-3999999999", name));
        EXPECT_FALSE(dom->LookupUserId("/x", "S-1-22-1-3999999999", name));
        EXPECT_EQ(1u, log.Count("Couldn't resolve SID of /x")) << "a failure is cached";
    }

    char path[] = "/tmp/vyk-secinfo-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Mode 0604 gives the owner read and write, the group nothing and others read. The descriptor
    // therefore has an FRFW entry for the owner, an FR entry for WD (everyone) and none for the
    // group.
    chmod(path, 0604);
    wxString ownerId, ownerName, groupId, groupName, descriptor, spare = "untouched";
    ASSERT_TRUE(dom->FileGetSecurityInfo(path, ownerId, ownerName, groupId, groupName, descriptor, spare));
    EXPECT_EQ(wxString::Format("S-1-22-1-%u", unsigned(getuid())), ownerId);
    EXPECT_EQ(wxString::Format("S-1-22-2-%u", unsigned(getegid())), groupId);
    std::string user, group;
    ASSERT_EQ(0u, VykPlatform::UserNameOfId(getuid(), user));
    ASSERT_EQ(0u, VykPlatform::GroupNameOfId(getegid(), group));
    EXPECT_EQ(machine + "\\" + wxString::FromUTF8(user.c_str()), ownerName);
    EXPECT_EQ(machine + "\\" + wxString::FromUTF8(group.c_str()), groupName);
    EXPECT_EQ(wxString::Format("D:(A;;FRFW;;;S-1-22-1-%u)(A;;FR;;;WD)", unsigned(getuid())), descriptor);
    EXPECT_EQ("untouched", spare);
    unlink(path);
    EXPECT_FALSE(dom->FileGetSecurityInfo(path, ownerId, ownerName, groupId, groupName, descriptor, spare));
}
