/*
 * Exercises the local pipe functions against real sockets under a temporary root, playing client
 * and server in one process. A pipe name is turned into a socket path, a listener is opened on it,
 * a client connects, and the accepted descriptor becomes the server end. Failures come back as a
 * negative or false result with the details in a PipeError. The waiting tests add an event that
 * can end a wait before the descriptor is ready. Descriptors are plain ints that the test closes
 * itself.
 */
#include "platform/LocalPipe.h"
#include "platform/Errors.h"
#include "PlatformRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

using namespace VykPlatform;

namespace {

class LocalPipeTest : public PlatformRootTest {};

} // namespace

TEST_F(LocalPipeTest, PipeNamesMapToSocketsInThePrivatePipeFolder)
{
    // The tail is what must follow the temporary root in the resulting path. Refused names carry a
    // null tail, which is read only when ok is true.
    struct Case {
        const char* name;
        bool ok;
        uint32_t code;
        const char* tail;
    } cases[] = {
        {"\\\\.\\pipe\\broker", true, 0, "/pipe/broker"},
        {"\\\\.\\PIPE\\Broker", true, 0, "/pipe/Broker"},
        {"\\\\.\\pipe\\a\\b", true, 0, "/pipe/a\\b"},
        {"\\\\.\\pipe\\", false, kErrorInvalidName, nullptr},
        {"\\\\.\\pipe\\..", false, kErrorInvalidName, nullptr},
        {"\\\\.\\pipe\\.", false, kErrorInvalidName, nullptr},
        {"\\\\.\\pipe\\a/b", false, kErrorInvalidName, nullptr},
        {"\\\\.\\pipe\\../x", false, kErrorInvalidName, nullptr},
        {"/tmp/broker", false, kErrorInvalidName, nullptr},
        {"\\\\host\\pipe\\x", false, kErrorInvalidName, nullptr},
        {"", false, kErrorInvalidName, nullptr},
    };
    // The prefix matches in either case while the name keeps its own: "PIPE\Broker" gives
    // "/pipe/Broker". A backslash in the name is an ordinary character, but a slash, "." or ".."
    // would leave the folder or name no socket in it, so these are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        PipeError err;
        EXPECT_EQ(c.ok, LocalPipeSocketPath(c.name, path, err, true));
        if (c.ok) {
            EXPECT_EQ(m_dir + c.tail, path);
        } else {
            EXPECT_EQ(c.code, err.code);
            EXPECT_EQ(EINVAL, err.sysErrno);
            EXPECT_TRUE(path.empty());
        }
    }
    // lstat does not follow links, so a symbolic link in place of the folder would fail the
    // directory check.
    struct stat st;
    ASSERT_EQ(0, lstat((m_dir + "/pipe").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    std::string path;
    PipeError err;
    // The name itself is well formed, but with 200 characters the path no longer fits a Unix
    // socket address, so the code differs from that of a malformed name.
    EXPECT_FALSE(LocalPipeSocketPath("\\\\.\\pipe\\" + std::string(200, 'x'), path, err));
    EXPECT_EQ(uint32_t(kErrorFilenameTooLong), err.code);
}

TEST_F(LocalPipeTest, AnOpenPipeCarriesBytesBothWaysAndReportsTheClosedEnd)
{
    const std::string name = "\\\\.\\pipe\\echo";
    PipeError err;
    // Nobody listens yet, so the name has no socket and the open reports a missing file, not a
    // busy pipe.
    EXPECT_EQ(-1, LocalPipeOpen(name, err));
    EXPECT_EQ(uint32_t(kErrorFileNotFound), err.code);

    const int listener = LocalPipeListen(name, 4, err);
    ASSERT_GE(listener, 0) << err.sysErrno;
    const int client = LocalPipeOpen(name, err);
    ASSERT_GE(client, 0) << err.sysErrno;
    // A listener is ready once a connection is pending, so the accept that follows has a client to
    // take.
    ASSERT_EQ(PipeWaitResult::Ready, LocalPipeWait(listener, false, nullptr, -1, err));
    const int server = LocalPipeAccept(listener, err);
    ASSERT_GE(server, 0);

    char buf[16];
    // Zero means that no bytes are waiting; a closed peer is told apart by -1 and the broken pipe
    // code.
    EXPECT_EQ(0, LocalPipeRead(server, buf, sizeof buf, err));   // nothing there yet
    EXPECT_EQ(5, LocalPipeWrite(client, "hello", 5, err));
    ASSERT_EQ(PipeWaitResult::Ready, LocalPipeWait(server, false, nullptr, -1, err));
    ASSERT_EQ(5, LocalPipeRead(server, buf, sizeof buf, err));
    EXPECT_EQ("hello", std::string(buf, 5));

    // The other end closed: reads and writes fail with a broken pipe, no SIGPIPE.
    EXPECT_TRUE(LocalPipeClose(server));
    EXPECT_EQ(-1, LocalPipeRead(client, buf, sizeof buf, err));
    EXPECT_EQ(uint32_t(kErrorBrokenPipe), err.code);
    long n = 0;
    // Up to four writes are allowed for the closed end to show; the loop stops at the first
    // failure, and n must then be -1.
    for (int i = 0; i < 4 && n >= 0; ++i) n = LocalPipeWrite(client, "x", 1, err);
    EXPECT_EQ(-1, n);
    EXPECT_EQ(uint32_t(kErrorBrokenPipe), err.code);
    LocalPipeClose(client);
    LocalPipeClose(listener);
}

TEST_F(LocalPipeTest, AFullListenerIsABusyPipe)
{
    const std::string name = "\\\\.\\pipe\\busy";
    PipeError err;
    const int listener = LocalPipeListen(name, 0, err);
    ASSERT_GE(listener, 0);
    // Connections that nobody accepts fill the queue; then the pipe is busy.
    int opened[8];
    int count = 0;
    int fd;
    while (count < 8 && (fd = LocalPipeOpen(name, err)) >= 0) opened[count++] = fd;
    // The loop ends on a refused open or on a full array. A count below 8 proves it was the
    // refusal.
    EXPECT_LT(count, 8);
    EXPECT_EQ(-1, LocalPipeOpen(name, err));
    EXPECT_EQ(kErrorPipeBusy, err.code);
    for (int i = 0; i < count; ++i) LocalPipeClose(opened[i]);
    LocalPipeClose(listener);
}

TEST_F(LocalPipeTest, WaitsEndOnTheCancelEventOrTheTimeOut)
{
    const std::string name = "\\\\.\\pipe\\quiet";
    PipeError err;
    const int listener = LocalPipeListen(name, 4, err);
    ASSERT_GE(listener, 0);
    const int client = LocalPipeOpen(name, err);
    ASSERT_GE(client, 0);

    // The event stays set through several waits below until Reset is called, so one Set serves
    // them all.
    VykEvent cancel(true);
    EXPECT_EQ(PipeWaitResult::TimedOut, LocalPipeWait(client, false, &cancel, 20, err));
    EXPECT_EQ(uint32_t(kErrorTimeout), err.code);
    EXPECT_EQ(ETIMEDOUT, err.sysErrno);

    // The wait has no time limit, so only the event can end it: nobody writes to this client.
    std::thread setter([&cancel] { cancel.Set(); });
    EXPECT_EQ(PipeWaitResult::Cancelled, LocalPipeWait(client, false, &cancel, -1, err));
    setter.join();
    // The event alone, and nothing at all to wait on.
    EXPECT_EQ(PipeWaitResult::Cancelled, LocalPipeWait(-1, false, &cancel, 0, err));
    // With neither descriptor nor event the wait ends as Ready, not TimedOut.
    EXPECT_EQ(PipeWaitResult::Ready, LocalPipeWait(-1, false, nullptr, 1, err));
    // A writable pipe is ready for writing at once, but the set event wins.
    EXPECT_EQ(PipeWaitResult::Cancelled, LocalPipeWait(client, true, &cancel, -1, err));
    cancel.Reset();
    EXPECT_EQ(PipeWaitResult::Ready, LocalPipeWait(client, true, &cancel, -1, err));
    LocalPipeClose(client);
    LocalPipeClose(listener);
}
