/*
 * Checks a profiler that keeps, for each thread, a ring of 32-bit events and a set of memory
 * counters, and writes the records to a file. The tests fill a record directly, call the profiler
 * functions on a fresh thread and inspect its snapshot, or read a dump back by byte offsets. The
 * table of registered threads and the at-exit file are shared by the whole process, so every
 * thread that registers has to leave the table again before the next test counts records.
 */
#include "logging/Profiler.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace VykCore;

namespace {

// The signed result matters: the extension entries use the codes -1, -2 and -3.
int16_t CodeOf(uint32_t entry) { return int16_t(entry & 0xFFFF); }
uint16_t DeltaOf(uint32_t entry) { return uint16_t(entry >> 16); }

std::string TempPath(const char* name)
{
    return std::string("/tmp/vyk_prof_") + std::to_string(getpid()) + "_" + name;
}

std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the bytes because an offset in the file need not be aligned for T. There is no range
// check, so the caller has to check the size of data first.
template <class T>
T At(const std::vector<unsigned char>& data, size_t offset)
{
    T value;
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// Runs f on a fresh thread, whose profiler record starts zeroed.
template <class F>
void OnFreshThread(F f)
{
    std::thread t(f);
    t.join();
}

// Threads that stay registered until released.
class Holders {
public:
    // Returns only after all n threads have registered, since each raises m_ready after
    // profiler_threadcreate. A dump taken after construction therefore finds them all.
    explicit Holders(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            m_threads.emplace_back([this] {
                profiler_threadcreate();
                std::unique_lock<std::mutex> lock(m_lock);
                ++m_ready;
                m_cond.notify_all();
                m_cond.wait(lock, [this] { return m_release; });
                lock.unlock();
                profiler_threaddestroy();
            });
        std::unique_lock<std::mutex> lock(m_lock);
        m_cond.wait(lock, [&] { return m_ready == n; });
    }
    // The flag is set under the lock so that no thread can miss the wake-up between testing it and
    // going to sleep. Joining here makes sure that every thread has deregistered before the
    // members go.
    ~Holders()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_release = true;
        }
        m_cond.notify_all();
        for (auto& t : m_threads) t.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    unsigned m_ready = 0;
    bool m_release = false;
    std::vector<std::thread> m_threads;
};

} // namespace

TEST(Profiler, DeltasSplitIntoExtensionEntries)
{
    // A delta above 16 bits is spread over several entries. For 70000 that is code -3 with 1
    // (65536), then the event itself with 4464.
    const struct {
        uint64_t delta;
        std::vector<uint32_t> entries;   // code | delta << 16
    } cases[] = {
        {0, {10u}},
        {65535, {10u | 0xFFFFu << 16}},
        {70000, {uint16_t(-3) | 1u << 16, 10u | 4464u << 16}},
        {uint64_t(1) << 32, {uint16_t(-2) | 1u << 16, 10u}},
        // Each level subtracts one unit only, so the 16-bit level still fires (with 0).
        {(uint64_t(1) << 48) + (uint64_t(5) << 32) + 7,
         {uint16_t(-1) | 1u << 16, uint16_t(-2) | 5u << 16, uint16_t(-3), 10u | 7u << 16}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ProfilerRecord> r(new ProfilerRecord());
        r->lastEvent = 1000;
        ProfilerRecordAt(*r, kProfRunning, int64_t(1000 + c.delta));
        ASSERT_EQ(c.entries.size(), r->counter) << c.delta;
        uint64_t rebuilt = 0;
        // Indexed by -code - 1: code -1 counts units of 2^48, -2 units of 2^32 and -3 units of
        // 2^16. Adding up all entries has to give the delta back.
        const int shifts[] = {48, 32, 16};
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(c.entries[i], r->ring[i]) << c.delta << " entry " << i;
            const int16_t code = CodeOf(r->ring[i]);
            rebuilt += code < 0 ? uint64_t(DeltaOf(r->ring[i])) << shifts[-code - 1] : DeltaOf(r->ring[i]);
        }
        EXPECT_EQ(c.delta, rebuilt);
        EXPECT_EQ(int64_t(1000 + c.delta), r->lastEvent);
    }
}

TEST(Profiler, RingWrapsAfter4096Entries)
{
    OnFreshThread([] {
        profiler_threadcreate();   // entry 1
        for (int i = 0; i < 4095; ++i) profiler_event(20);
        profiler_event(21);        // entry 4097
        // The counter does not wrap, only the position does: 1 + 4095 + 1 events give 4097, and
        // the last one replaces the registration event in slot 0. The snapshot is the calling
        // thread's, so it is taken in here.
        std::unique_ptr<ProfilerRecord> r(new ProfilerRecord(ProfilerSnapshot()));
        EXPECT_EQ(4097u, r->counter);
        EXPECT_EQ(21, CodeOf(r->ring[0]));
        EXPECT_EQ(20, CodeOf(r->ring[1]));
        profiler_threaddestroy();
    });
}

TEST(Profiler, RegistrationNamingAndMemoryCounters)
{
    OnFreshThread([] {
        const uint32_t before = ProfilerRegisteredCount();
        profiler_threadcreate();
        profiler_threadcreate();   // a second call keeps the one slot
        EXPECT_EQ(before + 1, ProfilerRegisteredCount());
        profiler_threadname(nullptr);   // no event
        // 40 characters, of which the record keeps 32. They fill the compared bytes without a
        // terminating NUL, hence the memcmp below.
        profiler_threadname("0123456789012345678901234567890123456789");
        profiler_memalloc(100);
        profiler_lua_memalloc(5000);
        // Exactly 4096 bytes already count as a large free, while the allocation of 100 is not
        // large. Lua's 5000 bytes go into the same totals, which makes 5100.
        profiler_memfree(4096);
        std::unique_ptr<ProfilerRecord> r(new ProfilerRecord(ProfilerSnapshot()));
        EXPECT_EQ(kProfCreated, CodeOf(r->ring[0]));
        EXPECT_EQ(0, DeltaOf(r->ring[0]));
        EXPECT_EQ(kProfNamed, CodeOf(r->ring[1]));
        EXPECT_EQ(2u, r->counter);
        EXPECT_EQ(0, std::memcmp(r->name, "01234567890123456789012345678901", 32));
        EXPECT_EQ(uint64_t(gettid()), r->threadId);
        EXPECT_EQ(r->created + DeltaOf(r->ring[1]), r->lastEvent);   // the naming event may come a tick later
        EXPECT_EQ(2u, r->allocs);
        EXPECT_EQ(5100u, r->allocBytes);
        EXPECT_EQ(1u, r->largeAllocs);
        EXPECT_EQ(5000u, r->largeAllocBytes);
        EXPECT_EQ(1u, r->frees);
        EXPECT_EQ(1u, r->largeFrees);
        profiler_threaddestroy();
        EXPECT_EQ(before, ProfilerRegisteredCount());
    });
}

TEST(Profiler, DumpHoldsHeaderAndRegisteredRecords)
{
    const std::string path = TempPath("dump");
    profiler_dump(path.c_str());
    std::vector<unsigned char> data = ReadFile(path);
    ASSERT_EQ(64u, data.size());   // nobody registered
    EXPECT_EQ(0, std::memcmp(data.data(), "vykprofile!\0\0\0\0\0", 16));
    const uint32_t numbers[] = {64, 16520, 4096, 512, 4096, 0};
    // The six numbers fill the header from byte 40 to its end at 64. The first two are the header
    // and record sizes that the file sizes below are built from.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(numbers[i], At<uint32_t>(data, 40 + 4 * i)) << i;
    EXPECT_GT(At<int64_t>(data, 32), int64_t(1600000000000));

    {
        Holders holders(3);
        profiler_dump(path.c_str());
        data = ReadFile(path);
        ASSERT_EQ(64u + 3 * 16520u, data.size());
        // The ring starts 136 bytes into a record, and 136 + 4096 entries of 4 bytes make the
        // 16520. The code is in the low half of an entry, which comes first in memory here.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(kProfCreated, At<int16_t>(data, 64 + i * 16520 + 136));
    }
    profiler_dump("/nonexistent-dir/x");   // does nothing
    std::remove(path.c_str());
}

TEST(Profiler, ThreadBeyondTheTableIsNotDumped)
{
    const std::string path = TempPath("full");
    Holders holders(kProfSlots - ProfilerRegisteredCount());
    ASSERT_EQ(kProfSlots, ProfilerRegisteredCount());
    uint64_t extraTid = 0;
    OnFreshThread([&] {
        profiler_threadcreate();
        extraTid = gettid();
        EXPECT_EQ(kProfSlots, ProfilerRegisteredCount());
        profiler_dump(path.c_str());
        // This thread got no slot, so its leaving must not free the slot of another: the count
        // stays at kProfSlots.
        profiler_threaddestroy();
        EXPECT_EQ(kProfSlots, ProfilerRegisteredCount());
    });
    const std::vector<unsigned char> data = ReadFile(path);
    ASSERT_EQ(64u + kProfSlots * 16520u, data.size());
    for (size_t i = 0; i < kProfSlots; ++i) EXPECT_NE(extraTid, At<uint64_t>(data, 64 + i * 16520 + 32));
    std::remove(path.c_str());
}

TEST(Profiler, AtExitFileCollectsEndingThreads)
{
    const std::string path = TempPath("atexit");
    profiler_dump_atexit(path.c_str());
    {
        Holders holders(2);
    }   // both end: two records, then the header is rewritten and the file closed
    const std::vector<unsigned char> data = ReadFile(path);
    ASSERT_EQ(64u + 2 * 16520u, data.size());
    EXPECT_EQ(0, std::memcmp(data.data(), "vykprofile!", 11));
    // Entry 1 of the first record: entry 0 is the registration, and the end of the thread is
    // recorded before the record is written.
    EXPECT_EQ(kProfEnds, CodeOf(At<uint32_t>(data, 64 + 136 + 4 * 1)));
    OnFreshThread([] {
        profiler_threadcreate();
        profiler_threaddestroy();
    });
    EXPECT_EQ(data.size(), ReadFile(path).size());   // closed: nothing more is written
    std::remove(path.c_str());
}

TEST(Profiler, DumpWithoutPathTakesTheAtExitFile)
{
    const std::string path = TempPath("atexit2");
    profiler_dump_atexit(path.c_str());
    // The holder outlives the dump and deregisters only at the end of the test, when the at-exit
    // file is already closed.
    Holders holders(1);
    profiler_dump(nullptr);   // header, header again, one record; then closed
    EXPECT_EQ(64u + 64u + 16520u, ReadFile(path).size());
    std::remove(path.c_str());
}

TEST(Profiler, ThreadEndingWithoutDeregistrationLeavesNoDanglingRecord)
{
    const uint32_t before = ProfilerRegisteredCount();
    // The thread ends without profiler_threaddestroy, yet its slot has to be free once it is
    // joined; otherwise the dump below would read the record of a thread that is gone.
    OnFreshThread([] { profiler_threadcreate(); });
    EXPECT_EQ(before, ProfilerRegisteredCount());
    const std::string path = TempPath("dangling");
    profiler_dump(path.c_str());
    EXPECT_EQ(64u + before * 16520u, ReadFile(path).size());
    std::remove(path.c_str());
}
