// Folder-tree listings: order, depth, links never followed, folders never entered twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/Env.h"
#include "platform/FolderTree.h"

using namespace VykPlatform;

namespace {

struct Seen {
    std::vector<std::string> entries;
};

// The kind is used as an index, so the letters must stand in the order of the TreeEntryKind
// values. ctx must point to a Seen, since the cast is not checked.
void OnEntry(void* ctx, const std::string& path, TreeEntryKind kind)
{
    static const char* kinds[] = {"f", "d", "l", "o"};
    static_cast<Seen*>(ctx)->entries.push_back(path + ":" + kinds[int(kind)]);
}

// Joins the reported entries in the order of the walk, with a blank after each one, the last
// included. An empty result can mean an empty folder or a failure, which ok tells apart.
std::string List(const std::string& root, int depth, bool* ok = nullptr)
{
    Seen seen;
    FolderTreeVisit v;
    v.onEntry = &OnEntry;
    v.ctx = &seen;
    const bool r = ListFolderTree(root, depth, v);
    if (ok) *ok = r;
    std::string out;
    for (const std::string& e : seen.entries) out += e + " ";
    return out;
}

} // namespace

TEST(FolderTree, DepthOrderLinksAndKinds)
{
    VykTest::TempFolder t("vyk_tree");
    const std::string r = t.Path();
    ASSERT_EQ(0, mkdir((r + "/b").c_str(), 0700));
    ASSERT_EQ(0, mkdir((r + "/b/c").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(r + "/a", "x"));
    ASSERT_TRUE(VykTest::WriteFile(r + "/b/c/d", "x"));
    ASSERT_EQ(0, symlink(r.c_str(), (r + "/b/loop").c_str()));
    ASSERT_EQ(0, mkfifo((r + "/p").c_str(), 0600));
    // Depth counts the levels entered below the root: 0 gives the root's own entries, 1 also those
    // of b, and -1 goes on to b/c/d. The link b/loop leads back to the root and is listed without
    // being entered; following it would send the walk round in circles.
    EXPECT_EQ("a:f b:d p:o ", List(r, 0));
    EXPECT_EQ("a:f b:d b/c:d b/loop:l p:o ", List(r, 1));
    EXPECT_EQ("a:f b:d b/c:d b/c/d:f b/loop:l p:o ", List(r, -1));
    // The root may be reached through a link.
    ASSERT_EQ(0, symlink((r + "/b").c_str(), (r + "/via").c_str()));
    // Paths are relative to the root as given, so b/c appears as c when the walk starts at the
    // link to b.
    EXPECT_EQ("c:d c/d:f loop:l ", List(r + "/via", -1));
    bool ok = true;
    EXPECT_EQ("", List(r + "/a", -1, &ok));
    EXPECT_FALSE(ok) << "a file is no root";
    EXPECT_EQ("", List(r + "/none", -1, &ok));
    EXPECT_FALSE(ok);
    // The length 3 keeps the NUL in the string; such a root is refused instead of being cut to
    // "a".
    EXPECT_EQ("", List(std::string("a\0b", 3), -1, &ok));
    EXPECT_FALSE(ok);
}

TEST(FolderTree, TheEnvironmentEntries)
{
    setenv("VYK_TREE_ENV", "1=2", 1);
    bool found = false;
    // The value contains an equals sign itself, so the entry must come through whole and not be
    // split at each one.
    for (const std::string& e : EnvironmentEntries()) found = found || e == "VYK_TREE_ENV=1=2";
    EXPECT_TRUE(found);
    unsetenv("VYK_TREE_ENV");
}

namespace {

// The walk reports paths relative to its root, so the callback needs the root as well to build the
// path it deletes.
struct Vanishing {
    std::string root;
    std::vector<std::string> entries;
};

// Removes the folder b/c (and what is in it) when the walk reports it, before it is entered.
void RemoveAhead(void* ctx, const std::string& path, TreeEntryKind)
{
    Vanishing& v = *static_cast<Vanishing*>(ctx);
    v.entries.push_back(path);
    if (path == "b/c") {
        const std::string cmd = "rm -rf '" + v.root + "/b/c'";
        (void)std::system(cmd.c_str());
    }
}

} // namespace

TEST(FolderTree, AFolderThatVanishesDuringTheWalk)
{
    VykTest::TempFolder t("vyk_tree");
    const std::string r = t.Path();
    ASSERT_EQ(0, mkdir((r + "/b").c_str(), 0700));
    ASSERT_EQ(0, mkdir((r + "/b/c").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(r + "/b/c/d", "x"));
    ASSERT_TRUE(VykTest::WriteFile(r + "/b/e", "x"));
    Vanishing v{r, {}};
    FolderTreeVisit visit;
    visit.onEntry = &RemoveAhead;
    visit.ctx = &v;
    // A folder lost on the way does not fail the walk: b/c/d is missing from the list, and the
    // walk carries on with b/e.
    ASSERT_TRUE(ListFolderTree(r, -1, visit));
    std::string seen;
    for (const std::string& e : v.entries) seen += e + " ";
    // c was listed, then could not be entered any more.
    EXPECT_EQ("b b/c b/e ", seen);
}

TEST(FolderTree, VeryDeepTreesAreListedToABoundedDepth)
{
    VykTest::TempFolder t("vyk_tree");
    int fd = open(t.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Builds the chain one level at a time from the open folder, so no long path is needed. The
    // old descriptor is closed before the new one is checked, and a failed openat leaves none
    // open.
    for (int i = 0; i < 1100; ++i) {
        ASSERT_EQ(0, mkdirat(fd, "d", 0700));
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    Seen seen;
    FolderTreeVisit v;
    v.onEntry = &OnEntry;
    v.ctx = &seen;
    ASSERT_TRUE(ListFolderTree(t.Path(), -1, v));
    // The root's entry and 1024 levels entered below it.
    EXPECT_EQ(1025u, seen.entries.size());
}
