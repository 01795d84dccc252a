#pragma once
// Moves the library's clocks while the object lives: every reading of the monotonic clock is the
// system's plus monoStepMs times the readings so far, and likewise the wall clock with
// wallStepMs (negative: the wall clock is set back a little more at each reading).
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/Clock.h"

namespace VykTest {

class FakeClocks {
public:
    FakeClocks(int64_t monoStepMs, int64_t wallStepMs)
    {
        MonoStep() = monoStepMs;
        WallStep() = wallStepMs;
        MonoReads() = 0;
        WallReads() = 0;
        static const VykPlatform::ClockSource source = {&Mono, &Wall};
        VykPlatform::SetClockSource(&source);
    }
    ~FakeClocks() { VykPlatform::SetClockSource(nullptr); }
    FakeClocks(const FakeClocks&) = delete;
    FakeClocks& operator=(const FakeClocks&) = delete;

private:
    static std::atomic<int64_t>& MonoStep() { static std::atomic<int64_t> v{0}; return v; }
    static std::atomic<int64_t>& WallStep() { static std::atomic<int64_t> v{0}; return v; }
    static std::atomic<int64_t>& MonoReads() { static std::atomic<int64_t> v{0}; return v; }
    static std::atomic<int64_t>& WallReads() { static std::atomic<int64_t> v{0}; return v; }
    static uint64_t Mono() { return SystemMono() + uint64_t(MonoStep() * ++MonoReads()); }
    static int64_t Wall() { return SystemWall() + WallStep() * ++WallReads(); }
    static uint64_t SystemMono()
    {
        using namespace std::chrono;
        return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    static int64_t SystemWall()
    {
        using namespace std::chrono;
        return int64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    }
};

} // namespace VykTest
