/*
 * Tests waiting on a single socket for reading or writing, using local socket pairs so that
 * readiness is controlled by writing a byte to the other end. It covers timeouts, a request with
 * no direction, a high descriptor number and a closed descriptor.
 */
#include <gtest/gtest.h>
#include "platform/SocketWait.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

using VykPlatform::WaitSocket;

TEST(SocketWait, ReadyTimeoutAndNoFlags)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_EQ(0, WaitSocket(sv[0], true, false, 0).result);      // nothing to read
    EXPECT_GT(WaitSocket(sv[0], false, true, 0).result, 0);      // writable
    ASSERT_EQ(1, write(sv[1], "x", 1));
    VykPlatform::SocketWaitResult r = WaitSocket(sv[0], true, false, 1);
    EXPECT_GT(r.result, 0);
    EXPECT_EQ(0, r.pendingError);
    EXPECT_FALSE(r.exception);
    // With neither reading nor writing asked for there is nothing to wait on, so the call fails
    // instead of timing out.
    r = WaitSocket(sv[0], false, false, 1);
    EXPECT_EQ(-1, r.result);
    EXPECT_EQ(EINVAL, r.sysError);
    close(sv[0]);
    close(sv[1]);
}

TEST(SocketWait, DescriptorAbove1023)
{
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    if (rl.rlim_cur < 2100) {
        rl.rlim_cur = 2100;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
    }
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Takes the lowest free descriptor from 2000 up, beyond the 1024 that an fd_set for select can
    // hold. It shares its socket with sv[0], so the byte written to sv[1] arrives here too.
    int high = fcntl(sv[0], F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    EXPECT_EQ(0, WaitSocket(high, true, false, 0).result);
    ASSERT_EQ(1, write(sv[1], "x", 1));
    EXPECT_GT(WaitSocket(high, true, false, 1).result, 0);
    close(high);
    close(sv[0]);
    close(sv[1]);
}

TEST(SocketWait, ClosedDescriptorIsAnException)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int fd = sv[0];
    close(sv[0]);
    close(sv[1]);
    // Nothing is opened between the closes and this wait, so the number still names no open
    // descriptor.
    VykPlatform::SocketWaitResult r = WaitSocket(fd, true, false, 1);
    EXPECT_GT(r.result, 0);
    EXPECT_TRUE(r.exception);
}
