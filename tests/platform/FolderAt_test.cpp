/*
 * Tests the calls that start from an open folder descriptor and take names relative to it. SetUp
 * opens root_ and fills the folder with a file, a subfolder and links leading into that subfolder;
 * TearDown closes the descriptor. The tests act through root_ and then look at the same files by
 * full path, to see that no link was followed and that what lies behind the links is unchanged.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "platform/FolderAt.h"

namespace VP = VykPlatform;

namespace {

class FolderAtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.Path().empty());
        root_ = VP::OpenFolder(tmp_.Path().c_str(), VP::Links::Refuse);
        ASSERT_GE(root_, 0);
        ASSERT_EQ(mkdir(Path("outside").c_str(), 0700), 0);
        ASSERT_TRUE(VykTest::WriteFile(Path("outside/target"), "target"));
        ASSERT_EQ(symlink(Path("outside").c_str(), Path("dirlink").c_str()), 0);
        ASSERT_EQ(symlink(Path("outside/target").c_str(), Path("filelink").c_str()), 0);
        ASSERT_TRUE(VykTest::WriteFile(Path("file"), "file"));
    }
    void TearDown() override { VP::CloseFile(root_); }
    std::string Path(const std::string& name) const { return tmp_.Path() + "/" + name; }
    VykTest::TempFolder tmp_{"vyk_folderat"};
    // TearDown runs even when SetUp stops at a failed ASSERT, so the value has to be defined
    // before the folder is opened.
    int root_ = -1;
};

TEST_F(FolderAtTest, FoldersBeneathAreMadeAndNeverReachedThroughALink)
{
    int error = 0;
    const int made = VP::OpenFolderBeneath(root_, {"a", "b"}, true, &error);
    ASSERT_GE(made, 0) << error;
    VP::CloseFile(made);
    struct stat st;
    ASSERT_EQ(stat(Path("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Creation is on, yet the link may not pass for a folder that already exists, neither as the
    // last name nor on the way to a new one. The stat below confirms that nothing was made behind
    // it.
    EXPECT_LT(VP::OpenFolderBeneath(root_, {"dirlink"}, true, &error), 0);
    EXPECT_LT(VP::OpenFolderBeneath(root_, {"dirlink", "new"}, true, &error), 0);
    EXPECT_NE(stat(Path("outside/new").c_str(), &st), 0);
    // Each element must be one plain name. A ".." or a slash inside an element could lead
    // somewhere other than one level down.
    EXPECT_LT(VP::OpenFolderBeneath(root_, {".."}, true, &error), 0);
    EXPECT_EQ(error, EINVAL);
    EXPECT_LT(VP::OpenFolderBeneath(root_, {"x/y"}, true, &error), 0);
    EXPECT_LT(VP::OpenFolder(Path("dirlink").c_str(), VP::Links::Refuse, &error), 0);
    const int followed = VP::OpenFolder(Path("dirlink").c_str(), VP::Links::Follow, &error);
    EXPECT_GE(followed, 0);
    VP::CloseFile(followed);
}

TEST_F(FolderAtTest, FilesAreListedReadAndReplacedWithoutFollowingLinks)
{
    std::vector<VP::FolderItem> items;
    ASSERT_TRUE(VP::ListFolder(root_, items));
    // The list is checked by index without sorting, so this ListFolder must return names in order:
    // dirlink, file, filelink, outside.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].name, "dirlink");
    EXPECT_EQ(items[0].kind, VP::ItemKind::Link);
    EXPECT_EQ(items[1].name, "file");
    EXPECT_EQ(items[1].kind, VP::ItemKind::File);
    EXPECT_EQ(items[2].kind, VP::ItemKind::Link);
    EXPECT_EQ(items[3].name, "outside");
    EXPECT_EQ(items[3].kind, VP::ItemKind::Folder);

    int error = 0;
    EXPECT_LT(VP::OpenRegularFileAt(root_, "filelink", &error), 0);
    EXPECT_LT(VP::OpenRegularFileAt(root_, "outside", &error), 0);
    EXPECT_EQ(error, VP::kNotRegularFile);
    VP::FileInfo info;
    const int fd = VP::OpenRegularFileAt(root_, "file", &error, &info);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(info.size, 4u);
    VP::CloseFile(fd);

    // A new file put in place of the link replaces the link, not its target.
    std::string temp;
    // temp receives the name that was chosen, and the rename needs it. The file is created in the
    // folder of its final name, so the rename stays within one folder.
    const int out = VP::CreateTempFileAt(root_, "filelink", 0600, temp, &error);
    ASSERT_GE(out, 0);
    ASSERT_TRUE(VP::WriteAll(out, "new", 3));
    // Mode and time are set after the content, because a later write would move the modification
    // time. The open descriptor stays usable although 0400 allows no writing. The rename comes
    // last, so the final name shows only a finished file.
    ASSERT_TRUE(VP::SetModeAndModified(out, 0400, 1000000000));
    ASSERT_TRUE(VP::SyncFile(out));
    VP::CloseFile(out);
    ASSERT_TRUE(VP::RenameAt(root_, temp.c_str(), "filelink", true, &error)) << error;
    EXPECT_EQ(VykTest::ReadFile(Path("outside/target")), "target");
    EXPECT_EQ(VykTest::ReadFile(Path("filelink")), "new");
    struct stat st;
    // lstat is needed here, as stat would follow a link that was still in place and report its
    // target as a regular file.
    ASSERT_EQ(lstat(Path("filelink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_TRUE(VP::RemoveFileAt(root_, "filelink"));
    // The second removal finds nothing and still succeeds: the call promises that the name is
    // gone, not that it removed something.
    EXPECT_TRUE(VP::RemoveFileAt(root_, "filelink"));
}

} // namespace
