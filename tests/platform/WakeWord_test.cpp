/*
 * Tests sleeping on a 32-bit word: the sleep ends if the word differs from the expected value, if
 * time runs out, or if another thread wakes it.
 */
#include "platform/WakeWord.h"
#include "platform/Event.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using VykPlatform::SleepOnWord;
using VykPlatform::WakeOneOnWord;

TEST(WakeWord, AWordThatChangedBeforeTheSleepEndsItAtOnce)
{
    std::atomic<uint32_t> word{1};
    SleepOnWord(&word, 0, VykPlatform::kInfinite); // returns: the word is not 0
    SleepOnWord(&word, 1, 10);                     // returns: the time is up
    EXPECT_EQ(word.load(), 1u);
}

TEST(WakeWord, ASleeperWakesWhenAnotherThreadChangesAndWakesTheWord)
{
    std::atomic<uint32_t> word{0};
    std::thread waker([&] {
        // The store must come before the wake; otherwise the sleeper could miss the wake, still
        // see 0 and sleep forever.
        word.store(1);
        WakeOneOnWord(&word);
    });
    while (word.load() == 0) SleepOnWord(&word, 0, VykPlatform::kInfinite);
    waker.join();
    EXPECT_EQ(word.load(), 1u);
}
