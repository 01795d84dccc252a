/*
 * Runs the path and descriptor calls of VykPlatform on real files in a temporary folder and
 * compares them with a second witness: the stat command, a raw system call or the file's content
 * read back. The fixture supplies the folder as m_dir and Path() builds names in it. Failing calls
 * are checked through the errno value they hand back, and often also by looking for side effects,
 * such as a file or folder that should not have appeared. The last test changes the working folder
 * of the whole process and has to put it back.
 */
#include "platform/FileSystem.h"
#include "FolderTest.h"
#include "TestSupport.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

using namespace VykPlatform;

namespace {

// Runs a command and returns what it printed, the last line end removed.
std::string Output(const std::string& command) { return VykTest::CommandText(command); }

class FileSystemTest : public VykTest::FolderTest {
protected:
    FileSystemTest() : FolderTest("vyk_fs") {}
};

TEST_F(FileSystemTest, StatusAgreesWithTheStatCommand)
{
    const std::string file = Path("f");
    ASSERT_TRUE(VykTest::WriteFile(file, "12345", 0640));
    ASSERT_EQ(0, symlink("f", Path("l").c_str()));
    struct Case {
        std::string path;
        Links links;
        // stat describes a link itself unless given -L, so the flag goes with the one case where a
        // link is followed. A plain file and a folder give the same answer either way.
        const char* statFlag;
    } cases[] = {{file, Links::Follow, ""}, {Path("l"), Links::Refuse, ""}, {Path("l"), Links::Follow, "-L "},
                 {m_dir, Links::Follow, ""}};
    for (const Case& c : cases) {
        FileStatus st;
        ASSERT_TRUE(GetFileStatus(c.path, c.links, st)) << c.path;
        // birth (0 when unknown), access, modify, change; mode in hex; size, inode, links, uid, gid
        const std::string expected =
            Output(std::string("stat ") + c.statFlag + "-c '%W %X %Y %Z %f %s %i %h %u %g' '" + c.path + "'");
        // The format mirrors the one given to stat field for field, so a single string comparison
        // covers all ten values. The mode includes the file type bits: a regular file with 0640
        // prints as 81a0.
        char mine[256];
        std::snprintf(mine, sizeof mine, "%lld %lld %lld %lld %x %llu %llu %llu %u %u",
                      st.hasBirth ? (long long)st.born.seconds : 0LL, (long long)st.accessed.seconds,
                      (long long)st.modified.seconds, (long long)st.changed.seconds, st.mode,
                      (unsigned long long)st.size, (unsigned long long)st.inode, (unsigned long long)st.links, st.uid,
                      st.gid);
        EXPECT_EQ(expected, mine) << c.path;
    }
    FileStatus st;
    ASSERT_TRUE(GetFileStatus(file, Links::Follow, st));
    EXPECT_TRUE(st.IsRegular());
    EXPECT_EQ(0640u, st.mode & 07777);
    ASSERT_TRUE(GetFileStatus(Path("l"), Links::Refuse, st));
    EXPECT_TRUE(st.IsLink());
}

TEST_F(FileSystemTest, BadPathsNeverReachTheSystem)
{
    FileStatus st;
    int error = 0;
    // The length 12 counts the NUL and the eleven characters after it; without it the literal
    // would end at once. Passed on as a C string, the path would shrink to f, which does not exist
    // here, and the error would be ENOENT. EINVAL shows that the whole string was looked at.
    const std::string withNul = Path("f") + std::string("\0/etc/passwd", 12);
    EXPECT_FALSE(GetFileStatus(withNul, Links::Follow, st, &error));
    EXPECT_EQ(EINVAL, error);
    EXPECT_FALSE(GetFileStatus("", Links::Follow, st, &error));
    EXPECT_EQ(ENOENT, error);
    // If the name were cut at the NUL, this would make the folder a, which is what the PathExists
    // check below looks for.
    EXPECT_FALSE(MakeFolder(Path("a") + std::string("\0b", 2), 0700, false, &error));
    EXPECT_EQ(EINVAL, error);
    EXPECT_FALSE(PathExists(Path("a").c_str()));
    const std::string longName(PathMax() + 10, 'x');
    EXPECT_FALSE(GetFileStatus(Path(longName), Links::Follow, st, &error));
    EXPECT_EQ(ENAMETOOLONG, error);
    // Replacing is allowed here, but a missing source must fail before anything appears under the
    // destination name.
    EXPECT_FALSE(CopyRegularFile(Path("missing"), Path("copy"), true, &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_FALSE(PathExists(Path("copy").c_str()));
}

TEST_F(FileSystemTest, LinksAndListings)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("file"), "x"));
    ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0700));
    ASSERT_EQ(0, symlink("/nowhere/at/all", Path("dangling").c_str()));
    ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
    std::string target;
    // The link points nowhere, so this works only by reading the link's own text, not by resolving
    // it.
    ASSERT_TRUE(ReadSymlink(Path("dangling"), target));
    EXPECT_EQ("/nowhere/at/all", target);
    int error = 0;
    EXPECT_FALSE(ReadSymlink(Path("file"), target, &error));
    EXPECT_EQ(EINVAL, error);

    std::vector<FolderEntry> entries;
    ASSERT_TRUE(ListFolder(m_dir, entries));
    // Folder order is not defined, so the entries are sorted before they are checked by index:
    // dangling, fifo, file, sub. The count of four also shows that "." and ".." are left out.
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ("dangling", entries[0].name);
    EXPECT_EQ(EntryType::Link, entries[0].type);
    EXPECT_EQ(EntryType::Other, entries[1].type);
    EXPECT_EQ(EntryType::File, entries[2].type);
    EXPECT_EQ(EntryType::Folder, entries[3].type);
    entries.clear();
    EXPECT_FALSE(ListFolder(Path("none"), entries, &error));
    EXPECT_EQ(ENOENT, error);
}

TEST_F(FileSystemTest, MakeFolderWithAndWithoutParents)
{
    EXPECT_TRUE(MakeFolder(Path("a"), 0700, false));
    int error = 0;
    // Without parents an existing folder is an error and a missing parent is ENOENT. With parents
    // both are accepted, and b, b/c and b/c/d are made in one call.
    EXPECT_FALSE(MakeFolder(Path("a"), 0700, false, &error));
    EXPECT_EQ(EEXIST, error);
    EXPECT_FALSE(MakeFolder(Path("b/c"), 0700, false, &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_TRUE(MakeFolder(Path("b/c/d"), 0700, true));
    EXPECT_TRUE(MakeFolder(Path("b/c/d"), 0700, true)); // there already
    ASSERT_TRUE(VykTest::WriteFile(Path("file"), "x"));
    // The tolerance for what exists covers folders alone: a plain file under that name still
    // fails.
    EXPECT_FALSE(MakeFolder(Path("file"), 0700, true, &error));
}

TEST_F(FileSystemTest, CopiesNeverLeaveAPartialFileInPlaceOfAGoodOne)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("src"), std::string(200000, 'a'), 0640));
    ASSERT_TRUE(VykTest::WriteFile(Path("dst"), "good"));
    int error = 0;
    EXPECT_FALSE(CopyRegularFile(Path("src"), Path("dst"), false, &error));
    EXPECT_EQ(EEXIST, error);
    EXPECT_EQ("good", VykTest::ReadFile(Path("dst")));
    // A folder as the source: refused, the destination unchanged, no temporary left.
    ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0700));
    EXPECT_FALSE(CopyRegularFile(Path("folder"), Path("dst"), true, &error));
    EXPECT_EQ(kNotRegularFile, error);
    EXPECT_EQ("good", VykTest::ReadFile(Path("dst")));
    // A destination that is a folder: the temporary is removed again.
    EXPECT_FALSE(CopyRegularFile(Path("src"), Path("folder"), true, &error));
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(ListFolder(m_dir, entries));
    // src, dst and folder make three. A fourth name would be a temporary file left by the failed
    // rename.
    EXPECT_EQ(3u, entries.size());
    // A source whose read fails (the process's memory at address 0 reads as an I/O error):
    // the destination stays whole and no temporary is left.
    EXPECT_FALSE(CopyRegularFile("/proc/self/mem", Path("dst"), true, &error));
    // EIO instead of kNotRegularFile shows that this source passed the type check which stopped
    // the folder, so the failure came while copying.
    EXPECT_EQ(EIO, error);
    EXPECT_EQ("good", VykTest::ReadFile(Path("dst")));
    entries.clear();
    ASSERT_TRUE(ListFolder(m_dir, entries));
    EXPECT_EQ(3u, entries.size());
    EXPECT_TRUE(CopyRegularFile(Path("src"), Path("dst"), true));
    EXPECT_EQ(std::string(200000, 'a'), VykTest::ReadFile(Path("dst")));
    struct stat st;
    ASSERT_EQ(0, stat(Path("dst").c_str(), &st));
    // The mode comes from the source, which was written with 0640.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(FileSystemTest, RenameKeepsOrReplaces)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("a"), "A"));
    ASSERT_TRUE(VykTest::WriteFile(Path("b"), "B"));
    int error = 0;
    // With replacing off, an existing destination is an error and both files keep their names,
    // which the second attempt with the same pair relies on.
    EXPECT_FALSE(RenamePath(Path("a"), Path("b"), false, &error));
    EXPECT_EQ(EEXIST, error);
    EXPECT_EQ("B", VykTest::ReadFile(Path("b")));
    EXPECT_TRUE(RenamePath(Path("a"), Path("b"), true));
    EXPECT_EQ("A", VykTest::ReadFile(Path("b")));
    EXPECT_FALSE(PathExists(Path("a").c_str()));
    EXPECT_TRUE(RenamePath(Path("b"), Path("c"), false));
    // b has just been renamed to c. UnlinkPath reports a missing name as ENOENT, so a caller that
    // does not mind must check for that value.
    EXPECT_FALSE(UnlinkPath(Path("b"), &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_TRUE(UnlinkPath(Path("c")));
}

TEST_F(FileSystemTest, OwnerOnlyModesAndLinks)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("f"), "x", 0666));
    ASSERT_EQ(0, mkdir(Path("d").c_str(), 0755));
    ASSERT_EQ(0, symlink("f", Path("l").c_str()));
    // The flag starts with the opposite of the expected answer, so a call that succeeds without
    // setting it is caught. The later checks get the same effect from the value left by the check
    // before.
    bool restricted = true;
    ASSERT_TRUE(IsRestrictedToOwner(Path("f"), &restricted));
    EXPECT_FALSE(restricted);
    EXPECT_TRUE(RestrictToOwner(Path("f")));
    EXPECT_TRUE(RestrictToOwner(Path("d")));
    // paste joins the two lines of stat into one. The group and other bits are gone, while the
    // folder keeps its owner's execute bit, without which it could not be entered: 755 becomes
    // 700.
    EXPECT_EQ("600 700", Output("stat -c %a '" + Path("f") + "' '" + Path("d") + "' | paste -sd' '"));
    ASSERT_TRUE(IsRestrictedToOwner(Path("d"), &restricted));
    EXPECT_TRUE(restricted);
    // A link is never followed: refused, and never counted as restricted.
    ASSERT_EQ(0, chmod(Path("f").c_str(), 0644));
    int error = 0;
    EXPECT_FALSE(RestrictToOwner(Path("l"), &error));
    EXPECT_EQ(ELOOP, error);
    // f was set back to 644 above, so a call that went through the link would show here as 600.
    EXPECT_EQ("644", Output("stat -c %a '" + Path("f") + "'"));
    // Asking about a link succeeds and answers no, whereas a missing path below makes the question
    // itself fail.
    ASSERT_TRUE(IsRestrictedToOwner(Path("l"), &restricted));
    EXPECT_FALSE(restricted);
    EXPECT_FALSE(IsRestrictedToOwner(Path("none"), &restricted, &error));
    EXPECT_EQ(ENOENT, error);
}

TEST_F(FileSystemTest, InheritanceIsTheCloseOnExecFlag)
{
    const int fd = open(m_dir.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool inherit = true;
    ASSERT_TRUE(IsInheritable(fd, &inherit));
    EXPECT_FALSE(inherit);
    EXPECT_TRUE(SetInheritable(fd, true));
    // The raw flag is read back because IsInheritable could share a mistake with SetInheritable.
    // Inheritable means that FD_CLOEXEC is off.
    EXPECT_EQ(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(SetInheritable(fd, false));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    int error = 0;
    // The number is closed now, hence EBADF. This holds only while nothing else opens a descriptor
    // in between, since the system would hand out the same number again.
    EXPECT_FALSE(SetInheritable(fd, true, &error));
    EXPECT_EQ(EBADF, error);
}

TEST_F(FileSystemTest, MappingsOfWholeFiles)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("one"), "first"));
    ASSERT_TRUE(VykTest::WriteFile(Path("two"), "second!"));
    ASSERT_TRUE(VykTest::WriteFile(Path("empty"), ""));
    // One object is mapped again and again, so each success must replace the earlier mapping, and
    // a failure must not leave the old pointer and size behind.
    FileMapping m;
    ASSERT_TRUE(m.Map(Path("one"), 1 << 20));
    EXPECT_EQ("first", std::string(static_cast<const char*>(m.Data()), m.Size()));
    ASSERT_TRUE(m.Map(Path("two"), 1 << 20));
    EXPECT_EQ("second!", std::string(static_cast<const char*>(m.Data()), m.Size()));
    FileMapping::Step step = FileMapping::Step::Map;
    int error = -5;
    // An empty file opens and has a size, but a mapping of length zero is not possible, so the
    // failure is reported at the Extent step. step starts as Map to show that it was written.
    EXPECT_FALSE(m.Map(Path("empty"), 1 << 20, &step, &error));
    EXPECT_EQ(FileMapping::Step::Extent, step);
    EXPECT_EQ(nullptr, m.Data());
    EXPECT_EQ(0u, m.Size());
    // The file has 7 bytes and the limit is 3. A file over the limit is refused whole instead of
    // being mapped in part.
    EXPECT_FALSE(m.Map(Path("two"), 3, &step, &error));
    EXPECT_EQ(FileMapping::Step::Extent, step);
    EXPECT_FALSE(m.Map(Path("none"), 1 << 20, &step, &error));
    EXPECT_EQ(FileMapping::Step::Open, step);
    EXPECT_EQ(ENOENT, error);
    // A folder can be opened for reading, so it gets past the Open step and is turned away at
    // Size.
    EXPECT_FALSE(m.Map(m_dir, 1 << 20, &step, &error));
    EXPECT_EQ(FileMapping::Step::Size, step);
}

TEST_F(FileSystemTest, ReadAtLeavesThePosition)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("f"), "0123456789"));
    const int fd = open(Path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[8];
    size_t got = 0;
    // Four bytes remain from offset 6 of a 10-byte file, fewer than the buffer's 8. Reaching the
    // end counts as success, and got tells how much of buf is valid.
    ASSERT_TRUE(ReadAt(fd, 6, buf, sizeof buf, &got));
    EXPECT_EQ("6789", std::string(buf, got));
    EXPECT_EQ(0, lseek(fd, 0, SEEK_CUR));
    close(fd);
}

TEST_F(FileSystemTest, WriteAtLeavesThePosition)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("f"), "0123456789"));
    const int fd = open(Path("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Four bytes at offset 8 overwrite "89" and add two more, so the 10-byte file becomes the 12
    // bytes 01234567abcd. The next write then changes just the first byte.
    ASSERT_TRUE(WriteAt(fd, 8, "abcd", 4));   // past the end: the file grows
    EXPECT_EQ(0, lseek(fd, 0, SEEK_CUR));
    ASSERT_TRUE(WriteAt(fd, 0, "X", 1));
    close(fd);
    EXPECT_EQ("X1234567abcd", VykTest::ReadFile(Path("f")));
    int error = 0;
    EXPECT_FALSE(WriteAt(-1, 0, "x", 1, &error));
    EXPECT_EQ(EBADF, error);
}

TEST_F(FileSystemTest, CurrentFolderAsTheShellSeesIt)
{
    std::string here;
    ASSERT_TRUE(CurrentFolder(here));
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), here);
    // A working folder longer than the first buffer.
    std::string deep = m_dir;
    // Each turn adds 41 characters, so the loop ends soon after 600, well within the 4096 bytes of
    // buf. The levels are made one by one because mkdir does not create parents.
    while (deep.size() < 600) {
        deep += "/a_rather_long_folder_name_of_forty_chars";
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    }
    const std::string before = here;
    ASSERT_EQ(0, chdir(deep.c_str()));
    // Both results are stored and checked after the way back. A failing ASSERT leaves the test at
    // once, and the process, with the tests after this one, would stay in the deep folder.
    const bool ok = CurrentFolder(here);
    const bool known = getcwd(buf, sizeof buf) != nullptr;
    ASSERT_EQ(0, chdir(before.c_str()));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(known);
    EXPECT_EQ(std::string(buf), here);
    EXPECT_GT(here.size(), 600u);
}

} // namespace
