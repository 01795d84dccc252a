/*
 * Tests reading the service table from two sources: a JSON file and text in the form that
 * systemctl show prints. Both yield the same table type, so the same list and query calls are
 * checked on each. The file tests also cover defaults for absent keys, errors planted in single
 * entries, and the refusal of malformed files. Results come back through output parameters, with 0
 * as the success code, and error is preset to 99 before some opens so that success has to write
 * it.
 */
#include "platform/ServiceTable.h"
#include "platform/Errors.h"
#include "PlatformRoot.h"
#include "TestSupport.h"
#include <gtest/gtest.h>

using namespace VykPlatform;

namespace {

// alpha carries the values the queries read back, while beta and gamma have just a name and a
// planted error. resetPeriod is 4294967295, the largest unsigned 32-bit value, so it would not fit
// a signed 32-bit type.
const char kTable[] = R"({"services":[
 {"name":"alpha","displayName":"Alpha service","state":4,"processId":812,"serviceType":32,
  "binaryPathName":"/usr/sbin/alpha -D","startType":2,"startName":"LocalSystem","loadOrderGroup":"G",
  "dependencies":["A","B"],"description":"does alpha",
  "failureActions":{"resetPeriod":4294967295,"command":"","actions":[{"type":1,"delay":60000},{"type":0,"delay":0}]},
  "security":{"owner":"S-1-22-1-0","group":"S-1-22-2-0","mode":416}},
 {"name":"beta","openError":5},
 {"name":"gamma","configError":5}
]})";

class ServiceTableTest : public PlatformRootTest {};

TEST_F(ServiceTableTest, FileTableReadsEveryPart)
{
    ASSERT_TRUE(VykTest::WriteFile(ServiceTable::DefaultFilePath(), kTable));
    uint32_t error = 99;
    ASSERT_FALSE(ServiceTable::SystemdRuns()) << "this test reads the file-backed table";
    std::unique_ptr<ServiceTable> t = ServiceTable::Open(error);
    ASSERT_TRUE(t);
    EXPECT_EQ(0u, error);

    std::vector<ServiceStatus> list;
    ASSERT_EQ(0u, t->List(list));
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ("alpha", list[0].name);
    EXPECT_EQ("Alpha service", list[0].displayName);
    EXPECT_EQ(4u, list[0].currentState);
    EXPECT_EQ(812u, list[0].processId);
    EXPECT_EQ(32u, list[0].serviceType);
    EXPECT_EQ("beta", list[1].displayName) << "display name defaults to the name";
    // beta gives no state, so it is listed as 1, stopped.
    EXPECT_EQ(1u, list[1].currentState);

    ServiceConfig cfg;
    ASSERT_EQ(0u, t->QueryConfig("alpha", cfg));
    EXPECT_EQ("/usr/sbin/alpha -D", cfg.binaryPathName);
    EXPECT_EQ(2u, cfg.startType);
    EXPECT_EQ("LocalSystem", cfg.serviceStartName);
    EXPECT_EQ("G", cfg.loadOrderGroup);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), cfg.dependencies);

    bool has = false;
    std::string desc;
    ASSERT_EQ(0u, t->QueryDescription("alpha", has, desc));
    EXPECT_TRUE(has);
    EXPECT_EQ("does alpha", desc);
    ASSERT_EQ(0u, t->QueryDescription("gamma", has, desc));
    EXPECT_FALSE(has);

    ServiceFailureActions fa;
    ASSERT_EQ(0u, t->QueryFailureActions("alpha", fa));
    EXPECT_EQ(0xFFFFFFFFu, fa.resetPeriod);
    // These flags follow the presence of a value, not its content: the empty command counts as
    // present, while no reboot message is given at all.
    EXPECT_FALSE(fa.hasRebootMessage);
    EXPECT_TRUE(fa.hasCommand);
    ASSERT_EQ(2u, fa.actions.size());
    EXPECT_EQ(1, fa.actions[0].type);
    EXPECT_EQ(60000u, fa.actions[0].delay);

    fksec::sd sd;
    ASSERT_EQ(0u, t->QuerySecurity("alpha", sd));
    EXPECT_EQ("S-1-22-1-0", sd.Owner().ToString());
    // The file states the mode in decimal: 416 = 6*64 + 4*8, which is octal 0640.
    EXPECT_EQ(0640u, sd.Mode());

    // Opening and reading failures, and names that are not there (exact case).
    EXPECT_EQ(0u, t->Check("alpha"));
    // openError fails both the check and the config query with 5, whereas configError lets the
    // check pass and fails the config query.
    EXPECT_EQ(5u, t->Check("beta"));
    EXPECT_EQ(5u, t->QueryConfig("beta", cfg));
    EXPECT_EQ(0u, t->Check("gamma"));
    EXPECT_EQ(5u, t->QueryConfig("gamma", cfg));
    EXPECT_EQ(uint32_t(kErrorServiceDoesNotExist), t->Check("Alpha"));
    EXPECT_EQ(uint32_t(kErrorServiceDoesNotExist), t->QuerySecurity("delta", sd));
}

TEST_F(ServiceTableTest, MissingFileIsEmptyAndBadFilesAreRefused)
{
    uint32_t error = 99;
    std::unique_ptr<ServiceTable> t = ServiceTable::OpenFile(m_dir + "/none.json", error);
    ASSERT_TRUE(t);
    EXPECT_EQ(0u, error);
    std::vector<ServiceStatus> list;
    EXPECT_EQ(0u, t->List(list));
    EXPECT_TRUE(list.empty());

    // Each text breaks one rule: it must be JSON with an object on top, services must be a list,
    // names present and unique, state a non-negative number, dependencies strings, and the owner a
    // SID.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"services":{}})",
        R"({"services":[{"displayName":"no name"}]})",
        R"({"services":[{"name":"a"},{"name":"a"}]})",
        R"({"services":[{"name":"a","state":-1}]})",
        R"({"services":[{"name":"a","state":"4"}]})",
        R"({"services":[{"name":"a","dependencies":[1]}]})",
        R"({"services":[{"name":"a","security":{"owner":"not a sid"}}]})",
    };
    for (const char* text : bad) {
        ASSERT_TRUE(VykTest::WriteFile(m_dir + "/bad.json", text));
        std::unique_ptr<ServiceTable> b = ServiceTable::OpenFile(m_dir + "/bad.json", error);
        if (!b) {
            EXPECT_EQ(uint32_t(kErrorInvalidData), error) << text;
            continue;
        }
        // A descriptor text that is no SID shows when the security is read.
        fksec::sd sd;
        EXPECT_EQ(uint32_t(kErrorInvalidSid), b->QuerySecurity("a", sd)) << text;
    }
    // Cleared first, because the loop can leave a nonzero error behind that would satisfy the last
    // check by itself.
    error = 0;
    EXPECT_FALSE(ServiceTable::OpenFile(m_dir, error)) << "a folder is no table";
    EXPECT_NE(0u, error);
}

TEST(ServiceTableSystemd, ShowOutputBecomesTheTable)
{
    const std::string shown =
        "Id=ssh.service\nDescription=OpenBSD Secure Shell server\nActiveState=active\nMainPID=640\n"
        "ExecStart={ path=/usr/sbin/sshd ; argv[]=/usr/sbin/sshd -D $SSHD_OPTS ; ignore_errors=no ; start_time=[n/a] }\n"
        "UnitFileState=enabled\nUser=\nRequires=system.slice sysinit.target\nRestart=on-failure\nRestartUSec=100ms\n"
        "StartLimitIntervalUSec=10s\nType=notify\n\n"
        "Id=cron.service\nDescription=\nActiveState=inactive\nMainPID=0\nUnitFileState=masked\nRestart=no\n"
        "StartLimitIntervalUSec=infinity\n";
    std::unique_ptr<ServiceTable> t = ServiceTable::FromSystemdShow(shown);
    ASSERT_TRUE(t);
    std::vector<ServiceStatus> list;
    ASSERT_EQ(0u, t->List(list));
    ASSERT_EQ(2u, list.size());
    // The .service suffix is dropped from the name, and cron's empty Description falls back to
    // that shortened name.
    EXPECT_EQ("ssh", list[0].name);
    EXPECT_EQ("OpenBSD Secure Shell server", list[0].displayName);
    EXPECT_EQ(4u, list[0].currentState);
    EXPECT_EQ(640u, list[0].processId);
    EXPECT_EQ("cron", list[1].displayName);
    EXPECT_EQ(1u, list[1].currentState);
    ServiceConfig cfg;
    ASSERT_EQ(0u, t->QueryConfig("ssh", cfg));
    // Only the argv[] part of ExecStart is taken, with $SSHD_OPTS left unexpanded.
    EXPECT_EQ("/usr/sbin/sshd -D $SSHD_OPTS", cfg.binaryPathName);
    // UnitFileState decides the start type: enabled gives 2 (automatic) and masked gives 4
    // (disabled).
    EXPECT_EQ(2u, cfg.startType);
    EXPECT_EQ((std::vector<std::string>{"system.slice", "sysinit.target"}), cfg.dependencies);
    ASSERT_EQ(0u, t->QueryConfig("cron", cfg));
    EXPECT_EQ(4u, cfg.startType);
    ServiceFailureActions fa;
    ASSERT_EQ(0u, t->QueryFailureActions("ssh", fa));
    // The period is in seconds and the delay in milliseconds: 10s becomes 10 and 100ms becomes
    // 100. For cron, infinity becomes 0xFFFFFFFF and Restart=no leaves no actions.
    EXPECT_EQ(10u, fa.resetPeriod);
    ASSERT_EQ(1u, fa.actions.size());
    EXPECT_EQ(100u, fa.actions[0].delay);
    ASSERT_EQ(0u, t->QueryFailureActions("cron", fa));
    EXPECT_EQ(0xFFFFFFFFu, fa.resetPeriod);
    EXPECT_TRUE(fa.actions.empty());
}

} // namespace
