// Folder trees copied and removed: a table of trees, each copied and removed by the walker
// (links never followed, failed entries reported), some as an unprivileged user.
#include "platform/FileSystem.h"
#include "TestSupport.h"
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

using namespace VykPlatform;

namespace {

// lstat looks at the entry itself, so a dangling link counts as existing. With stat, a leftover
// link would look like a removed one.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
bool IsLink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// A link to a folder is not a folder here, which lets the checks tell a copied link from a copied
// folder.
bool IsFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// readlink adds no terminating zero, so the string is built from the returned length. The text is
// returned unresolved; a failure gives an empty string.
std::string LinkTarget(const std::string& path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}
size_t CountEntries(const std::string& folder)
{
    std::vector<FolderEntry> entries;
    ListFolder(folder, entries);
    return entries.size();
}

// Problems found, one per line; empty when everything holds.
struct Problems {
    // Findings are gathered as text instead of through gtest macros because a case may run in a
    // forked child, whose gtest results would never reach the parent. A failed check does not stop
    // the later ones.
    std::string text;
    void Expect(bool cond, const std::string& what)
    {
        if (!cond) text += what + "\n";
    }
};

// The unused second parameter keeps the signature that TreeCase asks for. The tree covers an empty
// folder, a hidden name, several levels and a file of 100000 bytes, too long for one small read.
void BuildNested(const std::string& src, const std::string&)
{
    mkdir(src.c_str(), 0755);
    mkdir((src + "/a").c_str(), 0750);
    mkdir((src + "/a/b").c_str(), 0700);
    mkdir((src + "/a/b/c").c_str(), 0700);
    mkdir((src + "/empty").c_str(), 0700);
    VykTest::WriteFile(src + "/top", "top", 0644);
    VykTest::WriteFile(src + "/.hidden", "hidden", 0600);
    VykTest::WriteFile(src + "/a/b/c/deep", std::string(100000, 'd'), 0755);
}
void CheckNestedCopy(Problems& p, const std::string&, const std::string& dst, const std::string&)
{
    p.Expect(VykTest::ReadFile(dst + "/top") == "top", "top copied");
    p.Expect(VykTest::ReadFile(dst + "/.hidden") == "hidden", "hidden file copied");
    p.Expect(VykTest::ReadFile(dst + "/a/b/c/deep") == std::string(100000, 'd'), "deep file copied");
    p.Expect(IsFolder(dst + "/empty"), "empty folder copied");
    struct stat st;
    // The mask 0777 removes the file type bits from st_mode, leaving only the permissions.
    p.Expect(stat((dst + "/a/b/c/deep").c_str(), &st) == 0 && (st.st_mode & 0777) == 0755, "file mode kept");
    // The source is made 0755, so 0700 shows that the mode of the top folder is not taken from the
    // source.
    p.Expect(stat(dst.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700, "destination made 0700");
}

// Links inside the tree lead out of it: to a folder and a file outside, and nowhere.
void BuildLinksOut(const std::string& src, const std::string& outside)
{
    mkdir(src.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    VykTest::WriteFile(outside + "/secret", "outside", 0644);
    symlink(outside.c_str(), (src + "/toFolder").c_str());
    symlink((outside + "/secret").c_str(), (src + "/toFile").c_str());
    // This target is relative and leads nowhere. The copy must keep the text as it is, neither
    // resolving it nor failing on it.
    symlink("../../nowhere", (src + "/dangling").c_str());
    VykTest::WriteFile(src + "/plain", "plain");
}
void CheckLinksCopied(Problems& p, const std::string&, const std::string& dst, const std::string& outside)
{
    p.Expect(IsLink(dst + "/toFolder") && LinkTarget(dst + "/toFolder") == outside, "folder link copied as link");
    p.Expect(IsLink(dst + "/toFile") && LinkTarget(dst + "/toFile") == outside + "/secret", "file link copied as link");
    p.Expect(IsLink(dst + "/dangling") && LinkTarget(dst + "/dangling") == "../../nowhere", "dangling link copied");
    // The entry count catches a file written through the folder link; the content catches one
    // written through the file link.
    p.Expect(CountEntries(outside) == 1 && VykTest::ReadFile(outside + "/secret") == "outside", "outside unchanged");
}
void CheckOutsideKept(Problems& p, const std::string& src, const std::string& outside)
{
    p.Expect(!Exists(src), "tree gone");
    // Had the removal followed toFolder or toFile, the folder or its file would be missing here.
    p.Expect(IsFolder(outside) && VykTest::ReadFile(outside + "/secret") == "outside", "link targets kept");
}

// As an unprivileged user: a folder and a file that cannot be read.
void BuildUnreadable(const std::string& src, const std::string&)
{
    mkdir(src.c_str(), 0755);
    mkdir((src + "/locked").c_str(), 0700);
    VykTest::WriteFile(src + "/locked/inside", "x");
    // The folder is locked only after its file is written; the other way round, an unprivileged
    // user could not create the file.
    chmod((src + "/locked").c_str(), 0);
    VykTest::WriteFile(src + "/secret", "s", 0);
    VykTest::WriteFile(src + "/readable", "r");
}
void CheckUnreadableCopy(Problems& p, const std::string&, const std::string& dst, const std::string&)
{
    p.Expect(VykTest::ReadFile(dst + "/readable") == "r", "the readable file copied");
    // The file cannot be opened for reading, and the copy must not leave an empty file in its
    // place.
    p.Expect(!Exists(dst + "/secret"), "no partial copy of the unreadable file");
    p.Expect(!Exists(dst + "/locked/inside"), "nothing of the unreadable folder");
}
void CheckUnreadableRemove(Problems& p, const std::string& src, const std::string&)
{
    // The folder cannot be listed and is not empty, so it cannot be removed. The unreadable file
    // does go, because deleting depends on the rights of the parent folder, not on those of the
    // file.
    p.Expect(IsFolder(src + "/locked"), "the unreadable folder stays");
    p.Expect(!Exists(src + "/readable") && !Exists(src + "/secret"), "the files went");
}

// A file removed by someone else between the listing and its turn.
void BuildVanishing(const std::string& src, const std::string&)
{
    mkdir(src.c_str(), 0755);
    mkdir((src + "/sub").c_str(), 0755);
    VykTest::WriteFile(src + "/sub/vanish", "v");
    VykTest::WriteFile(src + "/sub/stays", "s");
}
void RemoveVanishing(void*, const std::string& path)
{
    // Matches on the last 7 characters, the length of "/vanish", so the hook works for both trees
    // that RunCase builds. Deleting the file when the walker announces it puts the loss between
    // listing and use.
    if (path.size() > 7 && path.compare(path.size() - 7, 7, "/vanish") == 0) unlink(path.c_str());
}
void CheckVanishingCopy(Problems& p, const std::string&, const std::string& dst, const std::string&)
{
    p.Expect(VykTest::ReadFile(dst + "/sub/stays") == "s", "the other file copied");
    p.Expect(!Exists(dst + "/sub/vanish"), "nothing in place of the vanished file");
}

void CheckGone(Problems& p, const std::string& src, const std::string&)
{
    p.Expect(!Exists(src), "tree gone");
}

// One row of the table: how to build the tree, what to do during the walk and what must hold
// afterwards. The builder runs twice per case, for the copy and for the removal, so it must work
// for any source path.
struct TreeCase {
    const char* name;
    void (*build)(const std::string& src, const std::string& outside);
    // Called by the walker with the path of an entry; null when the case needs no interference.
    void (*onEntry)(void*, const std::string&);
    bool asNobody;
    // The expected result also fixes the reports: true demands that no failure was reported, false
    // at least one.
    bool copyResult;
    bool removeResult;
    void (*checkCopy)(Problems&, const std::string& src, const std::string& dst, const std::string& outside);
    void (*checkRemove)(Problems&, const std::string& src, const std::string& outside);
};

// The vanishing file shows the difference between the two operations: a missing source fails the
// copy, but for a removal the file is already where it should be, so that succeeds. Only the
// unreadable case needs another user.
const TreeCase kCases[] = {
    {"nested folders", &BuildNested, nullptr, false, true, true, &CheckNestedCopy, &CheckGone},
    {"links out of the tree", &BuildLinksOut, nullptr, false, true, true, &CheckLinksCopied, &CheckOutsideKept},
    {"unreadable entries", &BuildUnreadable, nullptr, true, false, false, &CheckUnreadableCopy, &CheckUnreadableRemove},
    {"a file that disappears", &BuildVanishing, &RemoveVanishing, false, false, true, &CheckVanishingCopy, &CheckGone},
};

struct Failures {
    std::vector<std::string> paths;
};
// The step and the error number are ignored; the cases only ask whether anything was reported.
void Collect(void* ctx, TreeStep, const std::string& path, int)
{
    static_cast<Failures*>(ctx)->paths.push_back(path);
}

// Copies one tree, then removes another, and returns the problems as text, empty on success. It
// uses no gtest macros, so it can run in the test process as well as in a forked child.
std::string RunCase(const TreeCase& c, const std::string& root)
{
    Problems p;
    const std::string src = root + "/src", dst = root + "/dst", outside = root + "/outside";
    c.build(src, outside);
    Failures failures;
    TreeWalk walk;
    walk.onError = &Collect;
    walk.onEntry = c.onEntry;
    walk.ctx = &failures;
    // onEntry and onError share the context: the hook ignores it.
    p.Expect(CopyTree(dst, src, walk) == c.copyResult, "copy result");
    // The return value and the reports must agree: a false result without a report, or a report
    // with a true result, is a problem.
    p.Expect(failures.paths.empty() == c.copyResult, "copy failures reported");
    c.checkCopy(p, src, dst, outside);
    // Removal of a fresh tree of the same shape.
    const std::string again = root + "/again";
    // A new tree is needed because the copy's hook may have changed the first one. It gets its own
    // outside folder, so that the link targets checked after the removal are fresh too.
    c.build(again, outside + "2");
    // Without this, failures from the copy would be counted against the removal.
    failures.paths.clear();
    p.Expect(RemoveTree(again, false, walk) == c.removeResult, "remove result");
    p.Expect(failures.paths.empty() == c.removeResult, "remove failures reported");
    c.checkRemove(p, again, outside + "2");
    return p.text;
}

class FileTreeTest : public ::testing::TestWithParam<TreeCase> {
protected:
    VykTest::TempFolder m_folder{"vyk_tree"};
};

TEST_P(FileTreeTest, CopyAndRemove)
{
    const TreeCase& c = GetParam();
    const std::string root = m_folder.Path();
    ASSERT_FALSE(root.empty());
    // A case for an ordinary user is run only from root, in the child below; started by anyone
    // else it is skipped. All other cases run directly in this process.
    if (!c.asNobody || geteuid() != 0) {
        if (c.asNobody) GTEST_SKIP() << "needs root to become another user";
        EXPECT_EQ("", RunCase(c, root)) << c.name;
        return;
    }
    // Permissions do not bind root: the case runs in a child as "nobody".
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
    // Output still in the buffers would be duplicated in the child and could be printed twice.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Exit code 2 marks a failed switch, 1 a problem found by the case.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        const std::string problems = RunCase(c, root);
        if (!problems.empty()) std::fprintf(stderr, "%s", problems.c_str());
        // The child must not return into gtest, or it would go on running tests as a second
        // process. _exit also skips destructors and exit handlers that belong to the parent;
        // stderr is unbuffered, so the text is not lost.
        _exit(problems.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The exit status has a meaning only after a normal exit, so a child killed by a signal is
    // caught here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << c.name << " (problems on stderr)";
}

INSTANTIATE_TEST_SUITE_P(Trees, FileTreeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                             std::string name;
                             // gtest does not accept spaces in test names, so "nested folders"
                             // becomes "nestedfolders". Case names must still differ after this.
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             for (const char* s = info.param.name; *s; ++s)
                                 if (std::isalnum(static_cast<unsigned char>(*s))) name += *s;
                             return name;
                         });

TEST(FileTree, SourceLinkIsNotFollowed)
{
    VykTest::TempFolder folder("vyk_tree");
    const std::string root = folder.Path();
    ASSERT_EQ(0, mkdir((root + "/real").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(root + "/real/f", "f"));
    // The relative target is resolved from the folder that holds the link, so it names root/real.
    ASSERT_EQ(0, symlink("real", (root + "/link").c_str()));
    TreeWalk walk;
    // Removing through a link to a folder: nothing to remove, the target untouched.
    EXPECT_TRUE(RemoveTree(root + "/link", false, walk));
    EXPECT_TRUE(IsLink(root + "/link"));
    EXPECT_EQ("f", VykTest::ReadFile(root + "/real/f"));
    // Copying from a link: refused.
    EXPECT_FALSE(CopyTree(root + "/copy", root + "/link", walk));
    EXPECT_FALSE(Exists(root + "/copy"));
}

TEST(FileTree, DestinationInsideTheSourceIsNotCopiedIntoItself)
{
    VykTest::TempFolder folder("vyk_tree");
    const std::string root = folder.Path();
    ASSERT_TRUE(VykTest::WriteFile(root + "/f", "f"));
    TreeWalk walk;
    // The destination is created inside the folder being copied, so the walk could meet its own
    // output and never end. Leaving it out is not a failure: the result is still true.
    EXPECT_TRUE(CopyTree(root + "/copy", root, walk));
    EXPECT_EQ("f", VykTest::ReadFile(root + "/copy/f"));
    EXPECT_FALSE(Exists(root + "/copy/copy"));
}

TEST(FileTree, TreesDeeperThanTheLongestPath)
{
    VykTest::TempFolder folder("vyk_tree");
    std::string path = folder.Path() + "/deep";
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The tree is built one level at a time with relative names, because a full path beyond the
    // system limit would be refused by mkdir. The working folder belongs to the whole process, so
    // it is saved first and restored before the walks.
    ASSERT_EQ(0, chdir(path.c_str()));
    const std::string name(200, 'n');
    size_t depth = 0;
    // Each level adds 201 characters, the name and a slash. With a limit of 4096 the loop runs
    // until depth * 201 reaches 4696, which is 24 levels or 4824 characters. The 600 spare
    // characters put several levels past the limit.
    for (; depth * 201 < size_t(PathMax()) + 600; ++depth) {
        ASSERT_EQ(0, mkdir(name.c_str(), 0700));
        ASSERT_EQ(0, chdir(name.c_str()));
    }
    ASSERT_TRUE(VykTest::WriteFile("leaf", "leaf"));
    ASSERT_EQ(0, chdir(cwd));
    TreeWalk walk;
    EXPECT_TRUE(CopyTree(folder.Path() + "/copy", path, walk));
    // The copy is as deep as the source, so its removal and that of the original both have to work
    // beyond the limit.
    EXPECT_TRUE(RemoveTree(folder.Path() + "/copy", false, walk));
    EXPECT_TRUE(RemoveTree(path, false, walk));
    EXPECT_FALSE(Exists(path));
}

} // namespace
