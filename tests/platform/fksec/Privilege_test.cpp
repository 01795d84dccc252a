/*
 * Checks that Windows privilege names map to Linux capabilities and that a change affects one
 * thread. The wrapper's own answers are compared with the effective capability set that the kernel
 * reports under /proc for a given thread id.
 */
#include "platform/fksec/Privilege.h"
#include "platform/ThreadId.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <thread>

using VykPlatform::fksec::ex;
using VykPlatform::fksec::priv;

namespace {
// The effective capability bits of a thread, as Python reads them from /proc.
unsigned long long CapEff(long tid)
{
    const std::string cmd = "python3 -c 'import sys; print([l.split()[1] for l in open(\"/proc/" +
                            std::to_string(getpid()) + "/task/" + std::to_string(tid) +
                            "/status\") if l.startswith(\"CapEff:\")][0])'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (p) {
        // If the helper prints nothing the buffer stays empty and the result is 0, the same as a
        // thread without capabilities.
        if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
        pclose(p);
    }
    return strtoull(buf, nullptr, 16);
}
} // namespace

TEST(Privilege, NamesAndStates)
{
    EXPECT_THROW(priv("SeNoSuchPrivilege"), ex);
    try {
        priv p("sedebugprivilege");   // names are exact
        ADD_FAILURE();
    } catch (const ex& e) {
        EXPECT_EQ(1313u, e.GetErrWin32());
        EXPECT_STREQ("A specified privilege does not exist.", e.what());
    }
    priv notify("SeChangeNotifyPrivilege");
    EXPECT_TRUE(notify.isHeld());
    // Both calls return the state before the change: disable gives true because the privilege was
    // on, and enable then gives false.
    EXPECT_TRUE(notify.disable());
    EXPECT_FALSE(notify.isEnabled());
    EXPECT_FALSE(notify.enable());
    EXPECT_TRUE(notify.isEnabled());
}

TEST(Privilege, ChangesStayWithTheCallingThread)
{
    priv restore("SeRestorePrivilege");   // CAP_DAC_OVERRIDE, bit 1
    // Without the capability, enabling has to throw 1300, and the rest of the test cannot run.
    if (!restore.isHeld()) {
        try {
            restore.enable();
            ADD_FAILURE() << "enabled without holding it";
        } catch (const ex& e) {
            EXPECT_EQ(1300u, e.GetErrWin32());
        }
        GTEST_SKIP() << "the process does not hold CAP_DAC_OVERRIDE";
    }
    const long mainTid = long(VykPlatform::CurrentThreadId());
    unsigned long long workerBits = 0;
    bool before = false, after = true;
    // The worker records its results and the main thread asserts them after the join, so the
    // captured locals need no lock.
    std::thread t([&] {
        priv p("SeRestorePrivilege");
        before = p.disable();
        after = p.isEnabled();
        workerBits = CapEff(long(VykPlatform::CurrentThreadId()));
        p.enable();
    });
    t.join();
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    // Bit 1 has the mask 2. The worker's set must lack it while the main thread's set still has
    // it.
    EXPECT_EQ(0u, workerBits & 2u) << "the worker's effective set lost the capability";
    EXPECT_EQ(2u, CapEff(mainTid) & 2u) << "the calling thread's own change only";
    EXPECT_TRUE(restore.isEnabled());
}
