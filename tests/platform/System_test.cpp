/*
 * Checks small system helpers against what the platform itself reports: environment lookups after
 * setenv, kernel names against uname, and thread ids against gettid. Thread CPU clocks are
 * compared between two threads and read back.
 */
#include "platform/Env.h"
#include "platform/Sleep.h"
#include "platform/System.h"
#include "platform/ThreadId.h"
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <thread>

using namespace VykPlatform;

TEST(Env, ValueOrNothing)
{
    ASSERT_EQ(0, setenv("VYK_ENV_TEST", "a=b c", 1));
    std::string value = "old";
    EXPECT_TRUE(GetEnv("VYK_ENV_TEST", value));
    EXPECT_EQ("a=b c", value);
    ASSERT_EQ(0, setenv("VYK_ENV_TEST", "", 1));
    EXPECT_TRUE(GetEnv("VYK_ENV_TEST", value));   // set, if empty
    EXPECT_EQ("", value);
    ASSERT_EQ(0, unsetenv("VYK_ENV_TEST"));
    // An unset variable leaves the output as it was, so a default placed there beforehand survives
    // the failed lookup.
    value = "kept";
    EXPECT_FALSE(GetEnv("VYK_ENV_TEST", value));
    EXPECT_EQ("kept", value);
    EXPECT_FALSE(GetEnv(nullptr, value));
}

TEST(System, KernelInfoIsTheRunningKernels)
{
    KernelInfo info;
    ASSERT_TRUE(GetKernelInfo(info));
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    EXPECT_EQ(u.release, info.release);
    EXPECT_EQ(u.machine, info.machine);
}

TEST(ThreadId, IdsAndCpuClocksOfThreads)
{
    EXPECT_EQ(uint64_t(syscall(SYS_gettid)), CurrentThreadId());
    uint64_t otherId = 0, otherClock = 0;
    // The join makes both values written by the other thread visible before they are compared. Its
    // clock is only compared and not read, as that thread has ended by then.
    std::thread([&] {
        otherId = CurrentThreadId();
        otherClock = CurrentThreadCpuClock();
    }).join();
    EXPECT_NE(CurrentThreadId(), otherId);
    const uint64_t clock = CurrentThreadCpuClock();
    ASSERT_NE(0u, clock);
    EXPECT_NE(clock, otherClock);
    // The clock is the thread's own CPU clock: read after the thread's own reading, never less.
    const uint64_t own = CurrentThreadCpuMs();
    EXPECT_LE(own, ThreadCpuMs(clock));
    // Values that are no clock read as 0.
    EXPECT_EQ(0u, ThreadCpuMs(0));
    // This value is not zero although its low 32 bits are, so the check covers more than a plain
    // 0.
    EXPECT_EQ(0u, ThreadCpuMs(uint64_t(7) << 32));
    SleepMs(0);
}
