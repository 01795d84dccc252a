/*
 * Exercises events that threads or poll can wait on, and the registry that hands out numbers for
 * objects. An event either stays set until it is reset or is used up by one wait. The registry
 * finds objects by id, and with shared pointers a lookup keeps the object alive after its entry is
 * gone.
 */
#include "platform/Event.h"
#include "platform/HandleRegistry.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

using VykPlatform::VykEvent;

TEST(VykEvent, ManualResetStaysSetUntilReset)
{
    VykEvent e(true);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(10));   // not consumed
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

TEST(VykEvent, AutoResetWakesOneWaitPerSet)
{
    // The first argument selects auto-reset and the second starts the event set, so the first wait
    // succeeds without a Set.
    VykEvent e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Set();   // a second Set before the wait does not count twice
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
}

TEST(VykEvent, WaitEndsWhenAnotherThreadSets)
{
    VykEvent e(false);
    // Works in either order, because a Set that comes before the wait is kept until a wait takes
    // it.
    std::thread setter([&] { e.Set(); });
    EXPECT_TRUE(e.Wait(VykPlatform::kInfinite));
    setter.join();
}

TEST(VykEvent, DescriptorPollsBesideOthers)
{
    VykEvent quiet(true), loud(true);
    loud.Set();
    struct pollfd fds[2] = {{quiet.Fd(), POLLIN, 0}, {loud.Fd(), POLLIN, 0}};
    // A timeout of 0 only looks at the current state, and the result 1 counts the descriptors that
    // are ready.
    ASSERT_EQ(1, poll(fds, 2, 0));
    EXPECT_FALSE(fds[0].revents & POLLIN);
    EXPECT_TRUE(fds[1].revents & POLLIN);
}

TEST(HandleRegistry, LooksUpOnlyWhatWasRegistered)
{
    VykPlatform::HandleRegistry<int*> reg;
    int a = 1, b = 2;
    const uint32_t ida = reg.Add(&a);
    EXPECT_NE(0u, ida);
    EXPECT_EQ(&a, reg.Find(ida));
    // Claim takes a number chosen by the caller, whereas Add picks one itself.
    EXPECT_TRUE(reg.Claim(77, &b));
    EXPECT_TRUE(reg.Claim(77, &b));   // the same object again
    EXPECT_FALSE(reg.Claim(77, &a));  // taken by another
    EXPECT_FALSE(reg.Claim(0, &a));   // 0 is never a handle
    for (uint32_t unknown : {0u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(nullptr, reg.Find(unknown)) << unknown;
    EXPECT_EQ(&b, reg.Remove(77));
    EXPECT_EQ(nullptr, reg.Find(77));
    EXPECT_EQ(nullptr, reg.Remove(77));
}

TEST(HandleRegistry, SharedEntriesOutliveRemoval)
{
    auto event = std::make_shared<VykEvent>(true);
    const uint32_t id = VykPlatform::Events().Add(event);
    // The lookup has to come before the removal. Its shared pointer is then the last owner, once
    // the entry and the local pointer are gone.
    VykPlatform::VykEventPtr found = VykPlatform::Events().Find(id);
    VykPlatform::Events().Remove(id);
    event.reset();
    ASSERT_TRUE(found);
    found->Set();   // still alive through the lookup's reference
    EXPECT_TRUE(found->Wait(0));
    EXPECT_FALSE(VykPlatform::Events().Find(id));
}
