/*
 * Checks that memory can be kept out of core dumps, by reading back what the kernel says about
 * each mapping. The tests mark pages or allocate marked memory, then look for the "dd" flag in the
 * VmFlags line that VmFlagsOf finds for an address. The page size is compared with that of
 * getconf.
 */
#include "platform/Memory.h"
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

using namespace VykPlatform;

namespace {
// The VmFlags line of the mapping that holds p, from /proc/self/smaps.
std::string VmFlagsOf(const void* p)
{
    const unsigned long at = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long begin = 0, end = 0;
        char dash = 0;
        // A mapping starts with a line such as "7f10-7f20 rw-p"; the dash between two hex numbers
        // tells it from the detail lines below it. The end address is exclusive.
        if (std::sscanf(line.c_str(), "%lx%c%lx", &begin, &dash, &end) == 3 && dash == '-')
            inside = begin <= at && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return std::string();
}
} // namespace

TEST(Memory, ExcludedPagesAreMarkedNotDumped)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    // An empty text would let the "not marked" checks pass without proof, so the flags must be
    // readable first.
    ASSERT_FALSE(VmFlagsOf(map).empty());
    EXPECT_EQ(std::string::npos, VmFlagsOf(map).find(" dd"));
    // A range inside the first page that reaches into the second: both pages are marked.
    char* inside = static_cast<char*>(map) + page / 2;
    // With pages of 4096 bytes the range is 2048 to 6143, which touches pages 0 and 1 but not page
    // 2.
    ASSERT_TRUE(ExcludeFromCoreDump(inside, page));
    for (const char* p : {static_cast<char*>(map), static_cast<char*>(map) + page}) {
        const std::string flags = VmFlagsOf(p);
        EXPECT_NE(std::string::npos, flags.find(" dd")) << flags;
    }
    // The third page is still dumped.
    EXPECT_EQ(std::string::npos, VmFlagsOf(static_cast<char*>(map) + 2 * page).find(" dd"));
    EXPECT_TRUE(ExcludeFromCoreDump(inside, 0));
    munmap(map, 3 * page);
}

TEST(Memory, UndumpedAllocationsAreMarkedAndUsable)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // One byte, exactly one page, and one byte more, which needs a second page.
    for (size_t n : {size_t(1), page, page + 1}) {
        auto* p = static_cast<unsigned char*>(AllocateUndumped(n));
        ASSERT_NE(nullptr, p) << n;
        p[0] = 1;
        p[n - 1] = 2;
        EXPECT_NE(std::string::npos, VmFlagsOf(p).find(" dd")) << n;
        // For page + 1 the last byte lies on another page than the first, so both ends are looked
        // up.
        EXPECT_NE(std::string::npos, VmFlagsOf(p + n - 1).find(" dd")) << n;
        FreeUndumped(p, n);
    }
    FreeUndumped(nullptr, 1);
}

TEST(Memory, PageSizeAsGetconfTellsIt)
{
    FILE* p = popen("getconf PAGESIZE", "r");
    ASSERT_NE(nullptr, p);
    unsigned long expected = 0;
    const int n = fscanf(p, "%lu", &expected);
    // Closed before the assertion, which would leave the test early on a failed read.
    pclose(p);
    ASSERT_EQ(1, n);
    EXPECT_EQ(size_t(expected), PageSize());
}
