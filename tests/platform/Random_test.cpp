#include "platform/Random.h"
#include <gtest/gtest.h>
#include <cstring>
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
