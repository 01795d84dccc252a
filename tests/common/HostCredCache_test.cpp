/*
 * Tests the cache that sits in front of an account lookup, with the lookup and the clock replaced
 * by fakes. g_now is the time the cache sees, and g_calls counts how often a question got past the
 * cache, so an unchanged count means a cached answer. SetUp resets this shared state before each
 * fixture test. The final test uses a blocking lookup on a second thread instead, to show that
 * other callers are not held up.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include "LogCapture.h"
#include "common/HostCredCache.h"

using namespace VykCore;

namespace {

uint64_t g_now = 1000;
int g_calls = 0;
std::map<wxString, wxString> g_accounts;

uint64_t FakeClock()
{
    return g_now;
}

bool FakeLookup(const wxString&, const wxString& id, wxString& name)
{
    ++g_calls;
    auto it = g_accounts.find(id);
    if (it == g_accounts.end()) return false;
    name = it->second;
    return true;
}

class HostCredCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1001;  // odd, as every stamp is
        g_calls = 0;
        g_accounts = {{"S-1-22-1-1", "alice"}, {"S-1-22-1-2", "bob"}};
    }
};

} // namespace

TEST_F(HostCredCacheTest, CachesForTheTimeToLive)
{
    CHostCredCache cache(FakeLookup, 256);
    cache.SetClock(FakeClock);
    wxString name;
    ASSERT_TRUE(cache.LookupId("f", "S-1-22-1-1", name));
    EXPECT_EQ("alice", name);
    // An entry exactly as old as the time to live is still valid; one more millisecond makes it
    // expire.
    g_now += CHostCredCache::kTimeToLiveMs;  // 15 minutes after the first lookup
    ASSERT_TRUE(cache.LookupId("f", "S-1-22-1-1", name));
    EXPECT_EQ(1, g_calls);
    g_now += 1;  // 15 minutes and 1 ms after it
    ASSERT_TRUE(cache.LookupId("f", "S-1-22-1-1", name));
    EXPECT_EQ(2, g_calls);
    // The last argument forbids the real lookup. This id was never asked for, so the call fails
    // although the account exists.
    EXPECT_FALSE(cache.LookupId("f", "S-1-22-1-2", name, true)) << "cache-only";
    EXPECT_EQ(2, g_calls);
}

TEST_F(HostCredCacheTest, FailuresAreRememberedAsEmptyNames)
{
    CHostCredCache cache(FakeLookup, 256);
    cache.SetClock(FakeClock);
    // A failed lookup has to empty the name, so old text cannot pass for an answer.
    wxString name = "stale";
    EXPECT_FALSE(cache.LookupId("f", "S-1-22-1-9", name));
    EXPECT_TRUE(name.empty());
    g_accounts["S-1-22-1-9"] = "late";
    g_now += 1000;
    // The account exists by now, but the remembered failure still answers and the lookup is not
    // called again until the entry expires.
    EXPECT_FALSE(cache.LookupId("f", "S-1-22-1-9", name));
    EXPECT_EQ(1, g_calls);
    g_now += CHostCredCache::kTimeToLiveMs;
    EXPECT_TRUE(cache.LookupId("f", "S-1-22-1-9", name));
    EXPECT_EQ("late", name);
}

TEST_F(HostCredCacheTest, OldestTimedEntryGoesBeyondTheLimit)
{
    CHostCredCache cache(FakeLookup, 64);
    cache.SetClock(FakeClock);
    wxString name;
    // These ids have no account, yet their failures take up room like other entries. Stamps 10 ms
    // apart make the order of age clear, so the 65th entry pushes out number 0.
    for (int i = 0; i < 65; ++i) {
        cache.LookupId("f", wxString::Format("S-1-22-2-%d", i), name);
        g_now += 10;
    }
    EXPECT_EQ(64u, cache.Size());
    const int calls = g_calls;
    cache.LookupId("f", "S-1-22-2-0", name);  // the oldest was dropped: asked again
    EXPECT_EQ(calls + 1, g_calls);
    // Storing number 0 again pushed out the next oldest, number 1, and not this newest one.
    cache.LookupId("f", "S-1-22-2-64", name);
    EXPECT_EQ(calls + 1, g_calls);
}

TEST_F(HostCredCacheTest, SeedingIsPermanentAndRaisesTheLimit)
{
    CHostCredCache cache(FakeLookup, 256);
    cache.SetClock(FakeClock);
    wxString name;
    cache.LookupId("f", "S-1-22-1-1", name);
    std::vector<std::pair<wxString, wxString>> seed;
    for (int i = 0; i < 10; ++i) seed.emplace_back(wxString::Format("S-1-5-21-%d", i), wxString::Format("u%d", i));
    seed.emplace_back("S-1-22-1-1", "not alice");
    // Eleven pairs are offered, but the id already cached is skipped. The ten added raise the
    // limit from 256 to 266, so seeding takes no room from timed entries.
    EXPECT_EQ(10u, cache.AddSeeded(seed));
    EXPECT_EQ(266u, cache.Limit());
    EXPECT_EQ(0u, cache.AddSeeded(seed));
    EXPECT_EQ(266u, cache.Limit());
    g_now += 10 * uint64_t(CHostCredCache::kTimeToLiveMs);
    cache.Prune();
    ASSERT_TRUE(cache.LookupId("f", "S-1-5-21-3", name, true));
    EXPECT_EQ("u3", name);
    EXPECT_EQ(10u, cache.Size()) << "the timed entry expired, the seeded ones stay";
}

TEST_F(HostCredCacheTest, SeedingStopsAtItsCap)
{
    CHostCredCache cache(FakeLookup, 1);
    std::vector<std::pair<wxString, wxString>> seed;
    for (size_t i = 0; i < CHostCredCache::kMaxSeeded - 1; ++i) seed.emplace_back(wxString::Format("a%zu", i), "n");
    EXPECT_EQ(CHostCredCache::kMaxSeeded - 1, cache.AddSeeded(seed));
    CLogCapture log;
    // One place is left, so one of the three is taken. The next call adds nothing, and the two
    // overflowing calls together log a single message.
    EXPECT_EQ(1u, cache.AddSeeded({{"b1", "n"}, {"b2", "n"}, {"b3", "n"}}));
    EXPECT_EQ(0u, cache.AddSeeded({{"c1", "n"}}));
    EXPECT_EQ(1u, log.Count("further seeded entries are ignored"));
    EXPECT_EQ(CHostCredCache::kMaxSeeded + 1, cache.Limit());
    wxString name;
    EXPECT_TRUE(cache.LookupId("f", "a0", name, true));
    EXPECT_FALSE(cache.LookupId("f", "c1", name, true));
}

namespace {

// Handshake with SlowLookup: g_inLookup reports that the lookup has begun, and g_release lets it
// return.
std::atomic<bool> g_inLookup{false};
std::atomic<bool> g_release{false};

bool SlowLookup(const wxString&, const wxString& id, wxString& name)
{
    if (id == "slow") {
        g_inLookup = true;
        while (!g_release) std::this_thread::yield();
    }
    name = "n-" + id;
    return true;
}

} // namespace

TEST(HostCredCacheLock, NotHeldDuringTheSystemLookup)
{
    CHostCredCache cache(SlowLookup, 256);
    std::thread slow([&] {
        wxString name;
        cache.LookupId("f", "slow", name);
    });
    while (!g_inLookup) std::this_thread::yield();
    wxString name;
    // Would wait for the slow lookup forever if the lock were held during it.
    EXPECT_TRUE(cache.LookupId("f", "fast", name));
    EXPECT_EQ("n-fast", name);
    // Seeding must also get the lock while the slow lookup is still running.
    cache.AddSeeded({{"seeded", "s"}});
    // Has to come before join(), since the slow thread spins until it is set.
    g_release = true;
    slow.join();
    // The slow result was stored once its lookup returned, so a cache-only query finds it.
    EXPECT_TRUE(cache.LookupId("f", "slow", name, true));
}
