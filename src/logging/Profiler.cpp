/*
 * Keeps a ring of timed events and memory counters in a thread-local record, and a locked table of
 * pointers to the records of registered threads. The profiler_ functions write only to the calling
 * thread's record, most of them through Record and ProfilerRecordAt. Dumps read other threads'
 * records through the table, which is why shared fields are accessed atomically and why a record
 * must leave the table before its thread is gone. An at-exit file, if set, receives each record as
 * its thread calls profiler_threaddestroy.
 */
#include "logging/Profiler.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Thread.h"
#include <cstring>
#include <memory>
#include <mutex>

namespace VykCore {

namespace {

// Zero when the thread starts; written only by its own thread. Fields that a dump
// reads while the owner records are stored and loaded atomically.
thread_local ProfilerRecord t_record;

struct Table {
    ProfilerRecord* slots[kProfSlots];
    uint32_t count;
    int atExit = -1;   // the at-exit file, -1 when none
    std::mutex lock;
};

// The parentheses in new Table() matter: they zero the slots and the count, which have no
// initializers of their own.
Table& TheTable()
{
    // Never destroyed: threads may end after the library's static destructors ran.
    static Table* table = new Table();
    return *table;
}

// Created when the library loads.
const bool s_tableReady = (TheTable(), true);

// A thread that registered and ends without profiler_threaddestroy must not leave
// its record (which dies with the thread) in the table.
struct RegistrationGuard {
    bool armed = false;
    ~RegistrationGuard()
    {
        if (!armed) return;
        Table& t = TheTable();
        std::lock_guard<std::mutex> lock(t.lock);
        ProfilerRecord* rec = &t_record;
        // A record that never got a slot also holds slot 0, so only the pointer comparison shows
        // whether the entry belongs to this thread.
        if (rec->slot < kProfSlots && t.slots[rec->slot] == rec) {
            t.slots[rec->slot] = nullptr;
            --t.count;
        }
    }
};
thread_local RegistrationGuard t_guard;

inline int64_t NowMs()
{
    return VykPlatform::WallClockMillis();
}

// Packs the code into the low half and the delta's low 16 bits into the high half: code 5 with
// delta 300 gives 0x012C0005. The entry is stored before the counter's release store, so a reader
// that sees the new counter also sees the entry. The index stays continuous when the counter
// wraps, because 2^32 is a multiple of the ring size.
inline void Put(ProfilerRecord& r, int16_t code, uint64_t delta)
{
    const uint32_t c = r.counter;   // only this thread writes it
    const uint32_t entry = uint32_t(uint16_t(code)) | (uint32_t(uint16_t(delta)) << 16);
    __atomic_store_n(&r.ring[c % kProfRingEntries], entry, __ATOMIC_RELAXED);
    __atomic_store_n(&r.counter, c + 1, __ATOMIC_RELEASE);
}

// A plain load and an atomic store are enough, as only the owning thread writes the field.
inline void Add(uint64_t* field, uint64_t value)
{
    __atomic_store_n(field, *field + value, __ATOMIC_RELAXED);
}

} // namespace

void ProfilerRecordAt(ProfilerRecord& r, int16_t code, int64_t now)
{
    uint64_t delta = uint64_t(now) - uint64_t(r.lastEvent);
    static const struct {
        int shift;
        int16_t code;
    } kExt[] = {{48, kProfExt48}, {32, kProfExt32}, {16, kProfExt16}};
    // A delta too large for 16 bits is spread over extension entries placed before the event,
    // highest part first. A delta of 200000 ms gives kProfExt16 with 3, then the code with 3392 (3
    // * 65536 + 3392). Subtracting a single unit is enough, because Put drops whatever lies above
    // the low 16 bits.
    for (const auto& ext : kExt) {
        const uint64_t unit = uint64_t(1) << ext.shift;
        if (delta >= unit) {
            Put(r, ext.code, delta >> ext.shift);
            delta -= unit;
        }
    }
    Put(r, code, delta);
    __atomic_store_n(&r.lastEvent, now, __ATOMIC_RELAXED);
}

namespace {

inline void Record(ProfilerRecord& r, int16_t code)
{
    ProfilerRecordAt(r, code, NowMs());
}

// Copy of a record that its thread may be recording into; retried while the
// counter moves so that counter and ring agree.
void CopyRecord(const ProfilerRecord& src, ProfilerRecord& dst)
{
    // After four attempts the last copy stands, even if the counter was still moving.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t before = __atomic_load_n(&src.counter, __ATOMIC_ACQUIRE);
        for (uint32_t i = 0; i < kProfNameSize; ++i) dst.name[i] = __atomic_load_n(&src.name[i], __ATOMIC_RELAXED);
        const uint64_t* s = &src.threadId;
        uint64_t* d = &dst.threadId;
        // Copies the twelve 64-bit fields from threadId up to slot as one array. A field of
        // another size placed between them would break this loop.
        for (size_t i = 0; i < (offsetof(ProfilerRecord, slot) - offsetof(ProfilerRecord, threadId)) / 8; ++i)
            d[i] = __atomic_load_n(&s[i], __ATOMIC_RELAXED);
        dst.slot = __atomic_load_n(&src.slot, __ATOMIC_RELAXED);
        for (uint32_t i = 0; i < kProfRingEntries; ++i) dst.ring[i] = __atomic_load_n(&src.ring[i], __ATOMIC_RELAXED);
        // Keeps the ring loads ahead of the second counter load; without it the comparison would
        // prove nothing.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        dst.counter = __atomic_load_n(&src.counter, __ATOMIC_RELAXED);
        if (dst.counter == before) return;
    }
}

void WriteHeader(int fd, bool atStart)
{
    unsigned char header[kProfHeaderSize] = {};
    std::memcpy(header, "vykprofile!", 11);
    const int64_t now = NowMs();
    std::memcpy(header + 32, &now, 8);
    // Six 4-byte numbers from offset 40 end exactly at the 64-byte header size, so another one
    // needs a larger header.
    const uint32_t numbers[] = {kProfHeaderSize, uint32_t(sizeof(ProfilerRecord)), kProfRingEntries, kProfSlots,
                                kProfLargeBlock, 0};
    std::memcpy(header + 40, numbers, sizeof numbers);
    if (atStart) VykPlatform::WriteAt(fd, 0, header, sizeof header);
    else VykPlatform::WriteAll(fd, header, sizeof header);
}

void CountMemory(uint64_t* count, uint64_t* bytes, uint64_t* largeCount, uint64_t* largeBytes, uint64_t size)
{
    Add(count, 1);
    Add(bytes, size);
    // Large blocks count in both the totals and the large figures.
    if (size >= kProfLargeBlock) {
        Add(largeCount, 1);
        Add(largeBytes, size);
    }
}

} // namespace

ProfilerRecord ProfilerSnapshot()
{
    ProfilerRecord copy;
    CopyRecord(t_record, copy);
    return copy;
}

uint32_t ProfilerRegisteredCount()
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.lock);
    return t.count;
}

} // namespace VykCore

using namespace VykCore;

extern "C" {

void profiler_threadcreate()
{
    ProfilerRecord& r = t_record;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.lock);
    const int64_t now = NowMs();
    __atomic_store_n(&r.created, now, __ATOMIC_RELAXED);
    // Set before the first entry, so that later deltas count from the registration time.
    __atomic_store_n(&r.lastEvent, now, __ATOMIC_RELAXED);
    __atomic_store_n(&r.threadId, uint64_t(VykPlatform::CurrentThreadId()), __ATOMIC_RELAXED);
    __atomic_store_n(&r.counter, 0u, __ATOMIC_RELEASE);
    Put(r, kProfCreated, 0);
    // Touching the guard here also makes its destructor run when this thread ends.
    t_guard.armed = true;
    // A repeated call restarts the ring and the times but keeps the slot and the memory counters.
    if (r.slot < kProfSlots && t.slots[r.slot] == &r) return;   // registered already
    // When all slots are taken the thread stays out of the table and goes on recording into its
    // own record.
    for (uint32_t i = 0; i < kProfSlots; ++i) {
        if (!t.slots[i]) {
            t.slots[i] = &r;
            ++t.count;
            __atomic_store_n(&r.slot, i, __ATOMIC_RELAXED);
            return;
        }
    }
}

void profiler_threaddestroy()
{
    ProfilerRecord& r = t_record;
    Record(r, kProfEnds);
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.lock);
    if (r.slot < kProfSlots && t.slots[r.slot] == &r) {
        t.slots[r.slot] = nullptr;
        --t.count;
    }
    // Done under the lock, so records of ending threads cannot interleave. The thread that brings
    // the count to zero rewrites the header in place, with the time of that moment, and closes the
    // file.
    if (t.atExit >= 0) {
        VykPlatform::WriteAll(t.atExit, &r, sizeof r);
        if (t.count == 0) {
            WriteHeader(t.atExit, true);
            VykPlatform::CloseFile(t.atExit);
            t.atExit = -1;
        }
    }
}

void profiler_threadname(const char* name)
{
    if (!name) return;
    ProfilerRecord& r = t_record;
    size_t i = 0;
    // A name of 32 bytes or more fills the field without a terminating zero, so readers must limit
    // the length themselves.
    for (; i < kProfNameSize && name[i]; ++i) __atomic_store_n(&r.name[i], name[i], __ATOMIC_RELAXED);
    for (; i < kProfNameSize; ++i) __atomic_store_n(&r.name[i], char(0), __ATOMIC_RELAXED);
    Record(r, kProfNamed);
}

void profiler_event(int16_t code)
{
    Record(t_record, code);
}

void profiler_idle() { Record(t_record, kProfIdle); }
void profiler_block() { Record(t_record, kProfBlock); }
void profiler_blocknet() { Record(t_record, kProfBlockNet); }
void profiler_blockfilter() { Record(t_record, kProfBlockFilter); }
void profiler_blockexternal() { Record(t_record, kProfBlockExternal); }
void profiler_running() { Record(t_record, kProfRunning); }
void profiler_runninglua() { Record(t_record, kProfRunningLua); }

void profiler_memalloc(uint64_t size)
{
    ProfilerRecord& r = t_record;
    CountMemory(&r.allocs, &r.allocBytes, &r.largeAllocs, &r.largeAllocBytes, size);
}

void profiler_memfree(uint64_t size)
{
    ProfilerRecord& r = t_record;
    CountMemory(&r.frees, &r.freeBytes, &r.largeFrees, &r.largeFreeBytes, size);
}

void profiler_lua_memalloc(uint64_t size) { profiler_memalloc(size); }
void profiler_lua_memfree(uint64_t size) { profiler_memfree(size); }

void profiler_dump(const char* path)
{
    Table& t = TheTable();
    int f = -1;
    if (path) {
        f = VykPlatform::CreateFileForWrite(path, 0666);
    } else {
        // The at-exit file is taken over: threads that end meanwhile write nothing.
        std::lock_guard<std::mutex> lock(t.lock);
        f = t.atExit;
        t.atExit = -1;
    }
    if (f < 0) return;
    WriteHeader(f, false);
    std::unique_ptr<ProfilerRecord> copy(new ProfilerRecord);
    for (uint32_t i = 0; i < kProfSlots; ++i) {
        {
            // The lock keeps the record's thread from leaving the table, and so from ending,
            // during the copy. It is released before the write, so that other threads do not wait
            // for the disk. The records are therefore taken one after another, not at a single
            // moment.
            std::lock_guard<std::mutex> lock(t.lock);
            if (!t.slots[i]) continue;
            CopyRecord(*t.slots[i], *copy);
        }
        VykPlatform::WriteAll(f, copy.get(), sizeof(ProfilerRecord));
    }
    VykPlatform::CloseFile(f);
}

void profiler_dump_atexit(const char* path)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.lock);
    // Only one at-exit file exists at a time: a new path replaces it, and null just closes it.
    if (t.atExit >= 0) {
        VykPlatform::CloseFile(t.atExit);
        t.atExit = -1;
    }
    if (!path) return;
    const int f = VykPlatform::CreateFileForWrite(path, 0666);
    if (f < 0) return;
    WriteHeader(f, false);
    t.atExit = f;
}

void profiler_logtrace() {}

} // extern "C"
