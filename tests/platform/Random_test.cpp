#include "platform/Memory.h"
#include "platform/Random.h"
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace VykPlatform;

TEST(Random, FillsTheWholeCount)
{
    // Above the kernel's 32 MiB per call, so the request is answered in parts.
    const size_t big = (size_t(32) << 20) + 4096;
    std::vector<unsigned char> a(big, 0), b(64, 0);
    ASSERT_TRUE(RandomBytes(a.data(), a.size()));
    // The tail of the large request was written: 4 KiB of zeros from the kernel is impossible.
    EXPECT_NE(std::vector<unsigned char>(4096, 0), std::vector<unsigned char>(a.end() - 4096, a.end()));
    ASSERT_TRUE(RandomBytes(b.data(), b.size()));
    EXPECT_NE(0, std::memcmp(a.data(), b.data(), b.size()));
    EXPECT_TRUE(RandomBytes(nullptr, 0));
    EXPECT_FALSE(RandomBytes(nullptr, 1));
}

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
    ASSERT_FALSE(VmFlagsOf(map).empty());
    EXPECT_EQ(std::string::npos, VmFlagsOf(map).find(" dd"));
    // A range inside the first page that reaches into the second: both pages are marked.
    char* inside = static_cast<char*>(map) + page / 2;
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
