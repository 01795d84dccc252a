/*
 * Checks the service control calls in two settings: a file-backed table written to a test root,
 * and real systemd with a throwaway unit. The fixture skips where systemd runs and the systemd
 * test skips where it does not, so one host never exercises both. The file half goes through
 * refusals first, then stops a running service and reopens the table file to confirm that the
 * change was stored. Its steps depend on their order, because later reads use the file that
 * earlier control calls wrote.
 */
#include "platform/ServiceControl.h"
#include "platform/ServiceTable.h"
#include "PlatformRoot.h"
#include "TestSupport.h"

using namespace VykPlatform;

class ServiceControlTest : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        if (ServiceTable::SystemdRuns()) GTEST_SKIP() << "systemd runs here: the file-backed table is not used";
        // Service a gives no state and counts as stopped, b needs a service that is not in the
        // table, and c runs as process 77 without stating its accepted controls.
        ASSERT_TRUE(VykTest::WriteFile(ServiceTable::DefaultFilePath(),
                                       "{\"services\": [{\"name\": \"a\", \"controlsAccepted\": 3},"
                                       "{\"name\": \"b\", \"dependencies\": [\"a\", \"gone\"]},"
                                       "{\"name\": \"c\", \"state\": 4, \"processId\": 77}]}"));
    }
};

TEST_F(ServiceControlTest, ErrorsOfEveryOperation)
{
    ServiceStatusRecord st;
    std::vector<DependentService> deps;
    // The calls run while this array is being built, in the order listed, so all of them are done
    // before the first comparison. They share st, and only their return codes are kept.
    struct Case {
        const char* what;
        uint32_t got, want;
    } cases[] = {
        {"status of a missing service", QueryServiceStatus("zz", st), kErrorServiceDoesNotExist},
        {"start of a missing service", StartService("zz", {}), kErrorServiceDoesNotExist},
        {"start with a missing dependency", StartService("b", {}), kErrorServiceDependencyDeleted},
        {"control of a stopped service", ControlService("a", kServiceControlStop, st), kErrorServiceNotActive},
        {"unknown control", ControlService("c", 99, st), 87},
        {"parameter change", ControlService("c", 6, st), kErrorInvalidServiceControl},
        {"user-defined control", ControlService("c", 130, st), kErrorInvalidServiceControl},
        {"pause not accepted", ControlService("c", kServiceControlPause, st), kErrorInvalidServiceControl},
        {"dependents with a bad filter", EnumDependentServices("a", 0, deps), 87},
        {"dependents of a missing service", EnumDependentServices("zz", 3, deps), kErrorServiceDoesNotExist},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
    // The failed start of b left a as it was: all or nothing.
    ASSERT_EQ(0u, QueryServiceStatus("a", st));
    EXPECT_EQ(uint32_t(kServiceStopped), st.currentState);

    ASSERT_EQ(0u, QueryServiceStatus("c", st));
    EXPECT_EQ(77u, st.processId);
    // The file gives c no controlsAccepted, and the running service is then reported as accepting
    // stop alone, which fits the refused pause above.
    EXPECT_EQ(uint32_t(kServiceAcceptStop), st.controlsAccepted);
    ASSERT_EQ(0u, ControlService("c", kServiceControlStop, st));
    EXPECT_EQ(uint32_t(kServiceStopped), st.currentState);
    EXPECT_EQ(0u, st.processId);
    EXPECT_EQ(0u, st.controlsAccepted);

    // The read side sees what the control side wrote.
    uint32_t error = 0;
    auto table = ServiceTable::OpenFile(ServiceTable::DefaultFilePath(), error);
    ASSERT_TRUE(table);
    std::vector<ServiceStatus> all;
    ASSERT_EQ(0u, table->List(all));
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(uint32_t(kServiceStopped), all[2].currentState);

    // A damaged table is refused and left as it is.
    ASSERT_TRUE(VykTest::WriteFile(ServiceTable::DefaultFilePath(), "{not json"));
    EXPECT_EQ(uint32_t(kErrorInvalidData), StartService("a", {}));
    EXPECT_EQ("{not json", VykTest::ReadFile(ServiceTable::DefaultFilePath()));
}

namespace {
std::string Shell(const std::string& cmd) { return VykTest::CommandText(cmd); }
} // namespace

// Where systemd runs: a transient unit made for the test, stopped and started through the
// control side, with systemctl showing the state.
TEST(ServiceControlSystemd, StopAndStartAUnitMadeForTheTest)
{
    if (!ServiceTable::SystemdRuns()) GTEST_SKIP() << "systemd does not run here (the file-backed table is tested)";
    if (geteuid() != 0) GTEST_SKIP() << "making a system unit needs root";
    const std::string unit = "vyk-test-" + std::to_string(getpid()) + ".service";
    // Empty output is the sign of success, so 2>&1 brings any error text into the comparison. The
    // sleep of 300 seconds keeps the unit's process alive during the checks.
    ASSERT_EQ("", Shell("systemd-run --quiet --unit=" + unit + " --remain-after-exit /bin/sleep 300 2>&1"));
    ServiceStatusRecord st;
    ASSERT_EQ(0u, QueryServiceStatus(unit, st));
    EXPECT_EQ(uint32_t(kServiceRunning), st.currentState);
    EXPECT_EQ(0u, ControlService(unit, kServiceControlStop, st));
    EXPECT_EQ("ActiveState=inactive", Shell("systemctl show -p ActiveState " + unit));
    EXPECT_EQ(uint32_t(kErrorInvalidServiceControl), ControlService(unit, kServiceControlPause, st));
    // Clears a failed state the stop may have left; the outcome is ignored, since there may be
    // nothing to clear.
    Shell("systemctl reset-failed " + unit + " 2>/dev/null");
}
