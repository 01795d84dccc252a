// Runs bounded in time: code inside the named range is abandoned at the deadline, code
// outside it (or held) is left to finish, and the thread stays usable afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "platform/ExecDeadline.h"

namespace {

std::atomic<int> g_counter{0};

void SpinForever(void*)
{
    for (;;) g_counter.fetch_add(1, std::memory_order_relaxed);
}

void Return(void* p) { *static_cast<int*>(p) = 42; }

// Spins for the given milliseconds, under a hold for the first half.
void SpinHeldFor(void* p)
{
    const uint64_t ms = *static_cast<uint64_t*>(p);
    const uint64_t start = VykPlatform::MonotonicMillis();
    VykPlatform::DeadlineHold();
    while (VykPlatform::MonotonicMillis() - start < ms) g_counter.fetch_add(1, std::memory_order_relaxed);
    VykPlatform::DeadlineRelease();
    *static_cast<uint64_t*>(p) = 0;
}

} // namespace

TEST(ExecDeadline, AbandonsCodeInTheRangeAndLetsOtherCodeFinish)
{
    uintptr_t begin = 0, end = 0;
    ASSERT_TRUE(VykPlatform::ModuleCodeRange(reinterpret_cast<const void*>(&SpinForever), begin, end));
    EXPECT_LE(begin, reinterpret_cast<uintptr_t>(&SpinForever));
    EXPECT_GT(end, reinterpret_cast<uintptr_t>(&SpinForever));
    uintptr_t b2, e2;
    EXPECT_FALSE(VykPlatform::ModuleCodeRange(nullptr, b2, e2));

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(VykPlatform::DeadlineResult::Expired, VykPlatform::RunWithDeadline(SpinForever, nullptr, 50, begin, end));
        int value = 0;
        EXPECT_EQ(VykPlatform::DeadlineResult::Completed, VykPlatform::RunWithDeadline(Return, &value, 50, begin, end));
        EXPECT_EQ(42, value);
    }
    // Held past the deadline: finishes, since the hold covers the whole spin.
    uint64_t ms = 120;
    EXPECT_EQ(VykPlatform::DeadlineResult::Completed, VykPlatform::RunWithDeadline(SpinHeldFor, &ms, 20, begin, end));
    EXPECT_EQ(0u, ms);
    // Outside the range the deadline never cuts in.
    ms = 120;
    EXPECT_EQ(VykPlatform::DeadlineResult::Completed, VykPlatform::RunWithDeadline(SpinHeldFor, &ms, 20, 0, 0));
    EXPECT_EQ(0u, ms);
    EXPECT_EQ(VykPlatform::DeadlineResult::Unavailable, VykPlatform::RunWithDeadline(nullptr, nullptr, 20, begin, end));
}

TEST(ExecDeadline, EachThreadHasItsOwnTimer)
{
    uintptr_t begin = 0, end = 0;
    ASSERT_TRUE(VykPlatform::ModuleCodeRange(reinterpret_cast<const void*>(&SpinForever), begin, end));
    std::atomic<int> expired{0};
    std::thread threads[3];
    for (auto& t : threads)
        t = std::thread([&] {
            if (VykPlatform::RunWithDeadline(SpinForever, nullptr, 30, begin, end) ==
                VykPlatform::DeadlineResult::Expired)
                ++expired;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(3, expired.load());
}
