#pragma once
// Per-thread event profiler. Every thread owns one fixed-size record; registered
// threads can be dumped into a binary file ("vykprofile!" header, then whole records).
// Recording takes no lock and never allocates.
#include <cstdint>
#include "platform/Export.h"

namespace VykCore {

enum ProfilerEvent : int16_t {
    kProfCreated = 1,
    kProfNamed = 2,
    kProfEnds = 3,
    kProfIdle = 5,
    kProfBlock = 6,
    kProfBlockNet = 7,
    kProfBlockFilter = 8,
    kProfBlockExternal = 9,
    kProfRunning = 10,
    kProfRunningLua = 11,
    kProfExt48 = -1,
    kProfExt32 = -2,
    kProfExt16 = -3,
};

constexpr uint32_t kProfRingEntries = 4096;
constexpr uint32_t kProfSlots = 512;
constexpr uint32_t kProfLargeBlock = 4096;
constexpr uint32_t kProfHeaderSize = 64;
constexpr uint32_t kProfNameSize = 32;

// The record exactly as it lies in memory and in a dump file.
struct ProfilerRecord {
    char name[kProfNameSize];
    uint64_t threadId;
    int64_t created;        // ms since 1970 UTC
    uint64_t frees, freeBytes, largeFrees, largeFreeBytes;
    uint64_t allocs, allocBytes, largeAllocs, largeAllocBytes;
    int64_t lastEvent;      // ms since 1970 UTC
    uint64_t reserved;
    uint32_t slot;
    uint32_t counter;       // entries written so far
    uint32_t ring[kProfRingEntries];   // low half: code (int16), high half: delta (uint16)
};
static_assert(sizeof(ProfilerRecord) == 16520, "profiler record layout");

// Records one event into r as of the time nowMs (ms since 1970 UTC).
VYK_EXPORT void ProfilerRecordAt(ProfilerRecord& r, int16_t code, int64_t nowMs);
// The calling thread's record (a copy, read field by field).
VYK_EXPORT ProfilerRecord ProfilerSnapshot();
// Number of registered threads.
VYK_EXPORT uint32_t ProfilerRegisteredCount();

} // namespace VykCore

extern "C" {
VYK_EXPORT void profiler_threadcreate();
VYK_EXPORT void profiler_threaddestroy();
VYK_EXPORT void profiler_threadname(const char* name);
VYK_EXPORT void profiler_event(int16_t code);
VYK_EXPORT void profiler_idle();
VYK_EXPORT void profiler_block();
VYK_EXPORT void profiler_blocknet();
VYK_EXPORT void profiler_blockfilter();
VYK_EXPORT void profiler_blockexternal();
VYK_EXPORT void profiler_running();
VYK_EXPORT void profiler_runninglua();
VYK_EXPORT void profiler_memalloc(uint64_t size);
VYK_EXPORT void profiler_memfree(uint64_t size);
VYK_EXPORT void profiler_lua_memalloc(uint64_t size);
VYK_EXPORT void profiler_lua_memfree(uint64_t size);
VYK_EXPORT void profiler_dump(const char* path);
VYK_EXPORT void profiler_dump_atexit(const char* path);
VYK_EXPORT void profiler_logtrace();
}
