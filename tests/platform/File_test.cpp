/*
 * Tests opening, reading, writing, placing and removing whole files in a fresh folder. Atomic
 * writes are judged by what stands at the target afterwards and by the names in the folder, where
 * a forgotten temporary file would show as an extra entry. One table of refused paths goes through
 * both OpenRegularFile and ReadWholeFile, which must agree on the error. Success and failure are
 * usually tried on the same files in sequence, so the order of steps within a test matters.
 */
#include "platform/File.h"
#include "FolderTest.h"
#include "TestSupport.h"
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

using namespace VykPlatform;

namespace {

class FileTest : public VykTest::FolderTest {
protected:
    FileTest() : FolderTest("vyk_file") {}
    // Names in the folder, "." and ".." left out.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        DIR* d = opendir(m_dir.c_str());
        // A folder that cannot be opened gives an empty list, which fails the callers'
        // comparisons, as they expect at least one name. The order is that of readdir, so a caller
        // expecting several names sorts them.
        if (!d) return out;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        closedir(d);
        return out;
    }
};

// Gives the permission bits including setuid, setgid and sticky, or 0 when stat fails, so a
// missing file cannot pass for one with the expected mode. A link is followed to its target.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

TEST_F(FileTest, AtomicWriteCreatesAndReplacesWithTheMode)
{
    const std::string target = Path("data");
    int error = 0;
    ASSERT_TRUE(WriteFileAtomic(target.c_str(), "first", 5, 0600, Existing::Replace, &error)) << error;
    EXPECT_EQ("first", VykTest::ReadFile(target));
    EXPECT_EQ(0600u, ModeOf(target));
    // The file being replaced has mode 0600. Ending up with 0640 shows that the mode comes from
    // the argument and is not taken over from the old file.
    ASSERT_TRUE(WriteFileAtomic(target.c_str(), "second", 6, 0640, Existing::Replace, &error)) << error;
    EXPECT_EQ("second", VykTest::ReadFile(target));
    EXPECT_EQ(0640u, ModeOf(target));
    // An empty content is a file too.
    ASSERT_TRUE(WriteFileAtomic(target.c_str(), nullptr, 0, 0600, Existing::Replace, &error)) << error;
    // A null content is allowed because the length is 0. The previous text must be gone, not kept
    // because there was nothing to write.
    EXPECT_EQ("", VykTest::ReadFile(target));
    // After three writes the folder holds the target alone, so each temporary file was renamed or
    // removed.
    EXPECT_EQ(std::vector<std::string>{"data"}, Names());
}

TEST_F(FileTest, AtomicWriteThatFailsLeavesNoTemporaryFile)
{
    // Keep: an existing file stays as it is.
    const std::string kept = Path("kept");
    ASSERT_TRUE(VykTest::WriteFile(kept, "old"));
    int error = 0;
    EXPECT_FALSE(WriteFileAtomic(kept.c_str(), "new", 3, 0600, Existing::Keep, &error));
    EXPECT_EQ(EEXIST, error);
    EXPECT_EQ("old", VykTest::ReadFile(kept));
    // Replace: a folder in the way makes the rename fail after the temporary file was written.
    const std::string folder = Path("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(folder + "/inside", "x"));
    // error still holds EEXIST from the Keep case and is cleared so that the check below sees a
    // new value. Which errno the rename gives is left open.
    error = 0;
    EXPECT_FALSE(WriteFileAtomic(folder.c_str(), "new", 3, 0600, Existing::Replace, &error));
    EXPECT_NE(0, error);
    // Keep over a dangling link: the link is not followed and stays.
    const std::string link = Path("link");
    ASSERT_EQ(0, symlink((m_dir + "/nowhere").c_str(), link.c_str()));
    // A test for existence that follows links would find nothing here and go ahead. EEXIST shows
    // that the link itself counts as taking the name.
    EXPECT_FALSE(WriteFileAtomic(link.c_str(), "new", 3, 0600, Existing::Keep, &error));
    EXPECT_EQ(EEXIST, error);
    EXPECT_FALSE(PathExists(Path("nowhere").c_str()));

    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"folder", "kept", "link"}), names);
}

TEST_F(FileTest, KeepPutsTheFileInPlaceWhereNothingIs)
{
    const std::string target = Path("fresh");
    int error = 0;
    ASSERT_TRUE(WriteFileAtomic(target.c_str(), "abc", 3, 0600, Existing::Keep, &error)) << error;
    EXPECT_EQ("abc", VykTest::ReadFile(target));
    EXPECT_EQ(std::vector<std::string>{"fresh"}, Names());
}

TEST_F(FileTest, OpenRefusesFifoLinkAndFolderWithoutBlocking)
{
    const std::string fifo = Path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string file = Path("file");
    ASSERT_TRUE(VykTest::WriteFile(file, "content"));
    const std::string link = Path("link");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    const std::string fifoLink = Path("fifolink");
    ASSERT_EQ(0, symlink(fifo.c_str(), fifoLink.c_str()));

    // The last column tells where a path is stopped. fifoLink may be followed and is refused for
    // the type of what it leads to, while link fails with ELOOP at the link itself, although its
    // target is a plain file.
    const struct {
        std::string path;
        Links links;
        int error;
    } refused[] = {
        {fifo, Links::Refuse, kNotRegularFile},   // no writer: a blocking open would never return
        {fifoLink, Links::Follow, kNotRegularFile},
        {link, Links::Refuse, ELOOP},
        {m_dir, Links::Follow, kNotRegularFile},
        {Path("missing"), Links::Follow, ENOENT},
    };
    for (const auto& c : refused) {
        int error = 0;
        EXPECT_EQ(-1, OpenRegularFile(c.path.c_str(), c.links, &error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
        // A failed read must leave the caller's string as it was, neither emptied nor partly
        // filled.
        std::string out = "untouched";
        EXPECT_FALSE(ReadWholeFile(c.path.c_str(), out, 1024, c.links, &error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
        EXPECT_EQ("untouched", out);
    }
    EXPECT_EQ("not a regular file", FileErrorText(kNotRegularFile));

    FileInfo info;
    // The error pointer may be null. The info describes the opened target and not the link: 7 is
    // the length of "content".
    const int fd = OpenRegularFile(link.c_str(), Links::Follow, nullptr, &info);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(7u, info.size);
    EXPECT_TRUE(info.ownedByMe);
    char buf[16];
    size_t got = 0;
    // The descriptor reads in blocking mode again.
    EXPECT_TRUE(ReadAll(fd, buf, sizeof buf, &got));
    // The buffer is larger than the file, so ReadAll meets the end early. That is still a success,
    // with got set to 7.
    EXPECT_EQ("content", std::string(buf, got));
    CloseFile(fd);
}

TEST_F(FileTest, CreateForWriteTruncatesAndTakesTheUmask)
{
    const std::string path = m_dir + "/created";
    // The mask 027 turns the requested 0666 into 0640. It belongs to the whole process, so it is
    // put back right after the call and before an ASSERT can leave the test.
    const mode_t old = umask(027);
    int error = 0;
    int fd = CreateFileForWrite(path.c_str(), 0666, &error);
    umask(old);
    ASSERT_GE(fd, 0) << error;
    ASSERT_TRUE(WriteAll(fd, "longer text", 11));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // error serves merely as a byte to read into; the read has to fail because the descriptor is
    // not open for reading.
    EXPECT_EQ(-1, read(fd, &error, 1));   // write-only
    CloseFile(fd);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // The file holds 11 bytes by now. Without truncation, writing "short" over them would leave
    // "shortr text".
    fd = CreateFileForWrite(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "short", 5));
    CloseFile(fd);
    EXPECT_EQ("short", VykTest::ReadFile(path));
    EXPECT_EQ(-1, CreateFileForWrite((m_dir + "/no/such").c_str(), 0600, &error));
    EXPECT_EQ(ENOENT, error);
}

TEST_F(FileTest, WholeFileReadsHonourTheLimit)
{
    const std::string file = Path("big");
    const std::string content(100000, 'z');
    ASSERT_TRUE(VykTest::WriteFile(file, content));
    std::string out;
    int error = 0;
    // The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail with EFBIG at
    // 99999, so a caller gets the whole file or an error, never a cut-off text.
    ASSERT_TRUE(ReadWholeFile(file.c_str(), out, content.size(), Links::Refuse, &error)) << error;
    EXPECT_EQ(content, out);
    EXPECT_FALSE(ReadWholeFile(file.c_str(), out, content.size() - 1, Links::Refuse, &error));
    EXPECT_EQ(EFBIG, error);
    // A file whose size says 0 is read to its end all the same.
    ASSERT_TRUE(ReadWholeFile("/proc/self/stat", out, 1 << 16, Links::Follow, &error)) << error;
    EXPECT_FALSE(out.empty());
}

TEST_F(FileTest, RemoveAndFolders)
{
    const std::string file = Path("gone");
    ASSERT_TRUE(VykTest::WriteFile(file, "x"));
    EXPECT_TRUE(PathExists(file.c_str()));
    EXPECT_TRUE(RemoveFile(file.c_str()));
    int error = 0;
    EXPECT_FALSE(PathExists(file.c_str(), &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_TRUE(RemoveFile(file.c_str()));   // already gone

    const std::string deep = m_dir + "/a/b/c";
    EXPECT_TRUE(MakeFolders(deep));
    EXPECT_EQ(0700u, ModeOf(deep));
    // Asking again for a folder that exists succeeds, and a trailing slash does not count as one
    // more, empty level.
    EXPECT_TRUE(MakeFolders(deep + "/"));
    ASSERT_TRUE(VykTest::WriteFile(Path("plain"), "x"));
    // A plain file in the place of the last folder is an error, unlike a folder that is already
    // there.
    EXPECT_FALSE(MakeFolders(Path("plain"), &error));
    EXPECT_FALSE(ExecutablePath().empty());
}

TEST_F(FileTest, ReplaceFilePutsTheFileInPlaceOfTheTarget)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("target"), "old"));
    ASSERT_TRUE(VykTest::WriteFile(Path("copy"), "new"));
    int error = 0;
    EXPECT_TRUE(ReplaceFile(Path("copy").c_str(), Path("target").c_str(), &error)) << error;
    EXPECT_EQ("new", VykTest::ReadFile(Path("target")));
    EXPECT_FALSE(PathExists(Path("copy").c_str()));
    // The source is missing, and the target must survive that: it may not be removed before the
    // rename is known to work.
    EXPECT_FALSE(ReplaceFile(Path("missing").c_str(), Path("target").c_str(), &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_EQ("new", VykTest::ReadFile(Path("target")));
}

TEST_F(FileTest, PlaceFileThatKeepsLeavesAnExistingTarget)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("target"), "old"));
    ASSERT_TRUE(VykTest::WriteFile(Path("copy"), "new"));
    int error = 0;
    // When Keep refuses, both files stay as they were. The caller still owns the copy and has to
    // remove it or place it elsewhere, as the next call does under a free name.
    EXPECT_FALSE(PlaceFile(Path("copy").c_str(), Path("target").c_str(), Existing::Keep, &error));
    EXPECT_EQ(EEXIST, error);
    EXPECT_EQ("old", VykTest::ReadFile(Path("target")));
    EXPECT_EQ("new", VykTest::ReadFile(Path("copy")));
    EXPECT_TRUE(PlaceFile(Path("copy").c_str(), Path("fresh").c_str(), Existing::Keep, &error)) << error;
    EXPECT_EQ("new", VykTest::ReadFile(Path("fresh")));
    EXPECT_FALSE(PathExists(Path("copy").c_str()));
}
