/*
 * Checks that readers opened through OpenDenyingWriters share a file and hold off an exclusive
 * lock, and that such a lock refuses them in turn. The writer is a raw open with its own flock:
 * flock belongs to the open file description, so two opens in one process conflict just as two
 * processes would.
 */
#include "platform/FileShare.h"
#include <gtest/gtest.h>
#include "TestSupport.h"
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace {

class FileShareTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return tmp_.Path() + "/" + name; }
    VykTest::TempFolder tmp_{"vyk_share"};
};

} // namespace

TEST_F(FileShareTest, ReadersShareAndDenyWritersAWriterDeniesReaders)
{
    const std::string path = Path("log.txt");
    ASSERT_TRUE(VykTest::WriteFile(path, "text"));
    int error = 0;
    VykPlatform::FileInfo info;
    const int a = VykPlatform::OpenDenyingWriters(path.c_str(), &error, &info);
    ASSERT_GE(a, 0);
    EXPECT_EQ(4u, info.size);
    const int b = VykPlatform::OpenDenyingWriters(path.c_str(), &error);
    ASSERT_GE(b, 0); // readers share

    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // LOCK_NB makes the refusal return at once. A waiting lock would hang here, since the readers
    // are closed by this same thread further down.
    EXPECT_NE(0, flock(writer, LOCK_EX | LOCK_NB)); // denied while read
    VykPlatform::CloseFile(a);
    VykPlatform::CloseFile(b);
    ASSERT_EQ(0, flock(writer, LOCK_EX | LOCK_NB));
    EXPECT_EQ(-1, VykPlatform::OpenDenyingWriters(path.c_str(), &error));
    EXPECT_EQ(EWOULDBLOCK, error);
    close(writer);

    struct Case {
        std::string path;
        int error;
    } cases[] = {{Path("missing"), ENOENT}, {tmp_.Path(), VykPlatform::kNotRegularFile}};
    for (const Case& c : cases) {
        EXPECT_EQ(-1, VykPlatform::OpenDenyingWriters(c.path.c_str(), &error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
    }
}
