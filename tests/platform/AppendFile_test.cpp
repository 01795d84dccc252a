// Appending to log files: creation modes, what is refused, sizes, renames.
#include "platform/AppendFile.h"
#include "platform/File.h"
#include "../TestSupport.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace VykPlatform;

namespace {
// Uses lstat, so a link reports its own mode and not its target's. A failed lookup gives 0xFFFF,
// which lies above the 07777 mask and so cannot equal a mode that a test expects.
unsigned ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}
} // namespace

TEST(AppendFile, CreatesOwnerOnlyAndAppendsWithOneCall)
{
    VykTest::TempFolder tmp;
    const std::string path = tmp.Path() + "/a.log";
    int error = 0;
    int fd = OpenAppend(path.c_str(), 0600, &error);
    ASSERT_GE(fd, 0) << FileErrorText(error);
    uint64_t size = 0;
    // The size handed back is the file's length after the write, not the bytes of this call: 4
    // here, then 8 after the second append through a new descriptor.
    EXPECT_TRUE(AppendOnce(fd, "one\n", 4, &size));
    EXPECT_EQ(4u, size);
    CloseFile(fd);
    fd = OpenAppend(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(AppendOnce(fd, "two\n", 4, &size));
    EXPECT_EQ(8u, size);
    CloseFile(fd);
    EXPECT_EQ("one\ntwo\n", VykTest::ReadFile(path));
    EXPECT_EQ(0600u, ModeOf(path));
    EXPECT_TRUE(FileSizeAt(path.c_str(), &size));
    EXPECT_EQ(8u, size);

    // A file that others could read is narrowed.
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    // The file already exists, so the mode given to open has no effect by itself. Going from 0644
    // to 0600 shows that OpenAppend also changes the mode of a file it did not create.
    fd = OpenAppend(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    CloseFile(fd);
    EXPECT_EQ(0600u, ModeOf(path));
}

TEST(AppendFile, RefusesLinksFifosAndFolders)
{
    VykTest::TempFolder tmp;
    const std::string link = tmp.Path() + "/link", fifo = tmp.Path() + "/fifo", folder = tmp.Path() + "/dir";
    const std::string target = tmp.Path() + "/target";
    ASSERT_TRUE(VykTest::WriteFile(target, "x"));
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const struct {
        std::string path;
        int error;
    } cases[] = {{link, ELOOP}, {fifo, kNotRegularFile}, {folder, EISDIR}, {tmp.Path() + "/no/such", ENOENT},
                 {"", ENOENT}};
    for (const auto& c : cases) {
        // Reset for each case, so that a code left by the case before cannot pass for this one.
        int error = 0;
        EXPECT_EQ(-1, OpenAppend(c.path.c_str(), 0600, &error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
    }
    // The link led to this file. Its unchanged text shows that the refusal came before anything
    // was written through the link.
    EXPECT_EQ("x", VykTest::ReadFile(target));
    uint64_t size = 0;
    int error = 0;
    // The size query looks at the link itself and calls it not a regular file, while OpenAppend
    // reports ELOOP for the same path.
    EXPECT_FALSE(FileSizeAt(link.c_str(), &size, &error));
    EXPECT_EQ(kNotRegularFile, error);
}

TEST(AppendFile, RenamesRestrictsAndTellsFolders)
{
    VykTest::TempFolder tmp;
    const std::string a = tmp.Path() + "/a", b = tmp.Path() + "/b", dir = tmp.Path() + "/d";
    ASSERT_TRUE(VykTest::WriteFile(a, "A", 0644));
    ASSERT_TRUE(VykTest::WriteFile(b, "B"));
    // The target exists, so this also checks that a rename replaces it.
    EXPECT_TRUE(RenamePath(a.c_str(), b.c_str()));
    EXPECT_EQ("A", VykTest::ReadFile(b));
    int error = 0;
    // The first rename took the source away, so the same call now fails with ENOENT.
    EXPECT_FALSE(RenamePath(a.c_str(), b.c_str(), &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_TRUE(RestrictToOwner(b.c_str()));
    EXPECT_EQ(0600u, ModeOf(b));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    EXPECT_TRUE(IsFolder(dir.c_str()));
    EXPECT_FALSE(IsFolder(b.c_str()));
    // A folder keeps the owner's execute bit, without which it could not be entered: 0755 becomes
    // 0700, where the file above went to 0600.
    EXPECT_TRUE(RestrictToOwner(dir.c_str()));
    EXPECT_EQ(0700u, ModeOf(dir));
}

TEST(AppendFile, RestrictingRefusesALinkAndNeverOpensTheFile)
{
    VykTest::TempFolder tmp;
    const std::string target = tmp.Path() + "/target", link = tmp.Path() + "/link", fifo = tmp.Path() + "/fifo";
    ASSERT_TRUE(VykTest::WriteFile(target, "T", 0644));
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    int error = 0;
    EXPECT_FALSE(RestrictToOwner(link.c_str(), &error));
    EXPECT_EQ(ELOOP, error);
    EXPECT_EQ(0644u, ModeOf(target));
    // A FIFO is restricted like a file; doing so does not wait for its other end.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    EXPECT_TRUE(RestrictToOwner(fifo.c_str()));
    EXPECT_EQ(0600u, ModeOf(fifo));
    // A null path is reported as ENOENT through the error argument. The code is cleared first, as
    // the ELOOP from the link is still in it.
    error = 0;
    EXPECT_FALSE(RestrictToOwner(nullptr, &error));
    EXPECT_EQ(ENOENT, error);
}
