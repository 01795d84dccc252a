/*
 * Checks that errno values become Windows error codes without losing the original number and text,
 * and that codes can be turned into texts.
 */
#include "platform/Errors.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>

TEST(Errors, ErrnoBecomesWindowsCodeWithOriginalText)
{
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {ETIMEDOUT, 138},
        {EEXIST, 183}, {ENOSPC, 112}, {EINVAL, 87}, {0, 0}, {EHOSTDOWN, 31},
    };
    // Several errno values may share a code, as EACCES and EPERM do with 5, so sysErrno is needed
    // to tell them apart.
    for (const auto& c : cases) {
        const VykPlatform::SystemError e = VykPlatform::SystemErrorFromErrno(c.err);
        EXPECT_EQ(c.code, e.code) << c.err;
        EXPECT_EQ(c.err, e.sysErrno);
        EXPECT_EQ(std::string(strerror(c.err)), e.text) << c.err;
    }
}

TEST(Errors, CodesWithoutErrnoHaveTexts)
{
    EXPECT_EQ("There are no more files.", VykPlatform::WinErrorText(18));
    EXPECT_NE(std::string::npos, VykPlatform::WinErrorText(1332).find("security IDs"));
    // This code has an errno counterpart, so the system's own text is used.
    EXPECT_EQ(strerror(ENOENT), VykPlatform::WinErrorText(2));
    EXPECT_EQ("Unknown error 99999.", VykPlatform::WinErrorText(99999));
}
