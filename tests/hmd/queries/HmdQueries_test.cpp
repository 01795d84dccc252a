// Environment, file-contents, directory-listing, file-info and listen-port queries, beside
// Python, grep, find, stat, sha1sum and ss.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hmd/queries/HmdQueries.h"
#include "hmd/HmdTestSupport.h"
#include "msw/NetTestSupport.h"

using namespace VykCore;
using HmdTest::Keys;
using HmdTest::RunCommand;
using HmdTest::RunPython;
using HmdTest::Value;

namespace {

// Test paths and patterns are kept as UTF-8 std::string, while the queries take wxString.
std::vector<wxString> Args(const std::vector<std::string>& args)
{
    std::vector<wxString> out;
    for (const std::string& a : args) out.push_back(wxString::FromUTF8(a.c_str()));
    return out;
}

// Calls a query the way its callers do, with a count and a pointer; no arguments become 0 and a
// null pointer.
bool Query(HostMetaDataQueryFn q, CHostMetaDataQueryResult& r, const std::vector<wxString>& args)
{
    return q(r, static_cast<int>(args.size()), args.empty() ? nullptr : args.data());
}

// The matched strings of a file-contents call, or "false" when it refused.
std::string Contents(const std::vector<wxString>& args)
{
    CHostMetaDataQueryResult r;
    if (!Query(&GetHmdFileContents, r, args)) return "false";
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_EQ(2, r.GetCommandVersion());
    EXPECT_EQ(1u, r.GetHostMetaDatas().Count());
    // The record is found under the whole first argument, with any separator or entry name still
    // attached to the path.
    return Value(r, "fileContents", args[0], "matchedStrings");
}

// Gives the entries as one string, each followed by a bar, or "false" when the query refused.
std::string Listing(const std::vector<wxString>& args)
{
    CHostMetaDataQueryResult r;
    if (!Query(&GetHmdDirectoryListing, r, args)) return "false";
    EXPECT_EQ(2, r.GetCommandVersion());
    return Value(r, "directoryListing", args[0], "entries");
}

// Cuts text into a set, so order and duplicates are lost and empty pieces are dropped. "a|b|"
// gives a and b, and a last piece without a separator still counts.
std::set<std::string> Split(const std::string& text, char sep)
{
    std::set<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Gives each test its own temporary folder, since gtest builds a new fixture object per test. P
// turns a name into a path inside that folder, and the tests put all their files there.
class HmdFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_dir.Path().empty()); }
    std::string P(const std::string& name) const { return m_dir.Path() + "/" + name; }
    // A failed write marks the test as failed but returns only from Write, so the test body goes
    // on.
    void Write(const std::string& name, const std::string& content) { ASSERT_TRUE(VykTest::WriteFile(P(name), content)); }
    VykTest::TempFolder m_dir{"vyk_hmd"};
};

} // namespace

TEST(HmdEnvironment, NamedVariablesAndTheWholeEnvironment)
{
    // The value has an equals sign of its own, which shows that an entry is split at the first
    // one.
    setenv("VYK_HMD_A", "alpha=1", 1);
    unsetenv("VYK_HMD_MISSING");
    CHostMetaDataQueryResult r;
    // The unset variable gives no record and no failure, and a name asked twice gives two records.
    ASSERT_TRUE(Query(&GetHmdEnvironment, r, Args({"VYK_HMD_A", "VYK_HMD_MISSING", "VYK_HMD_A"})));
    EXPECT_EQ(1, r.GetCommandVersion());
    EXPECT_EQ("environmentVariable/VYK_HMD_A environmentVariable/VYK_HMD_A", Keys(r.GetHostMetaDatas()));
    EXPECT_EQ("alpha=1", Value(r, "environmentVariable", "VYK_HMD_A", "value"));

    // Without arguments every variable, as a child process (Python) sees the environment.
    CHostMetaDataQueryResult all;
    ASSERT_TRUE(Query(&GetHmdEnvironment, all, {}));
    // env, run with our environment and no shell in between, prints the same entries.
    std::string printed;
    int out[2];
    // The pipe is made before the fork so that both processes hold it: the child writes into
    // out[1], the parent reads from out[0].
    ASSERT_EQ(0, pipe(out));
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        // With -0 env ends each entry with a zero byte instead of a newline, so values that
        // contain newlines stay whole.
        execl("/usr/bin/env", "env", "-0", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves without running the exit handlers and stream
        // flushes the child inherited from the test program.
        _exit(127);
    }
    // The parent has to give up its write end before reading; otherwise read would never report
    // the end of the data and the loop would hang.
    close(out[1]);
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, size_t(got));
    close(out[0]);
    int status = 0;
    // Reaps the child. This comes after the pipe is drained, because env could block on a full
    // pipe while the parent waited for it.
    waitpid(child, &status, 0);
    std::set<std::string> ours;
    for (size_t i = 0; i < all.GetHostMetaDatas().Count(); ++i) {
        const CHostMetaData* m = all.GetHostMetaDatas().At(i);
        // Joins name and value again to get the form env prints, so the two sets can be compared
        // directly.
        ours.insert((m->GetIdentifier() + "=" + m->GetAttribute("value")).utf8_string());
    }
    EXPECT_EQ(Split(printed, '\0'), ours);
    EXPECT_TRUE(ours.count("VYK_HMD_A=alpha=1"));
    unsetenv("VYK_HMD_A");
}

TEST_F(HmdFiles, FileContentsCases)
{
    Write("plain.txt", "one apple\ntwo pears\nthree apples\n");
    Write("crlf.txt", "a1\r\nb2\r\n");
    Write("empty.txt", "");
    // The length is given because the text holds zero bytes: 2 for the mark and 2 for each of the
    // 8 characters make 18.
    Write("utf16.txt", std::string("\xFF\xFE" "h\0i\0\n\0t\0h\0e\0r\0e\0", 18));
    // The literal is split before "ab" because a and b are hex digits and would be taken into the
    // \x03 escape. The runs are hello, world!, ab, xyzw and zz: ab is too short to be reported,
    // xyzw with four characters is long enough, and zz is kept because it ends the file.
    static const char kBinary[] = "\x01\x02hello\x00world!\x03" "ab\x00xyzw\x04zz";
    // sizeof counts the terminator the compiler adds, which is not part of the data.
    Write("bin.dat", std::string(kBinary, sizeof kBinary - 1));
    // Each line takes 5 bytes with its newline, so a limit of 10 is reached exactly at the end of
    // the second line.
    Write("ten.txt", "abcd\nefgh\nijkl\nmnop\n");
    const std::string plain = P("plain.txt");
    // The arguments are, in order, the file with an optional separator, the pattern and the limit;
    // what names the case when it fails.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"lines that match, each with the separator", {plain, "apple"}, "one apple\nthree apples\n"},
        {"no pattern matches every line", {plain}, "one apple\ntwo pears\nthree apples\n"},
        {"separator after a comma", {plain + ",|", "pear"}, "two pears|"},
        {"empty file is one empty line", {P("empty.txt")}, "\n"},
        {"carriage returns stay", {P("crlf.txt")}, "a1\r\nb2\r\n"},
        {"UTF-16 with its mark reads as plain text", {P("utf16.txt"), "^th"}, "there\n"},
        {"UTF-16 all lines", {P("utf16.txt")}, "hi\nthere\n"},
        {"binary gives printable runs; the last may be short", {P("bin.dat")}, "hello\nworld!\nxyzw\nzz\n"},
        {"binary runs matched", {P("bin.dat"), "o"}, "hello\nworld!\n"},
        {"a limit stops after the line that reaches it", {P("ten.txt"), "", "10"}, "abcd\nefgh\n"},
        {"limit 0 and a bad limit mean the default", {P("ten.txt"), "", "x"}, "abcd\nefgh\nijkl\nmnop\n"},
        {"a pattern that does not compile", {plain, "(unclosed"}, "false"},
        {"a missing file", {P("none.txt")}, "false"},
        {"a folder is no file", {m_dir.Path()}, "false"},
        {"no arguments", {}, "false"},
    };
    for (const Case& c : cases) {
        // Contents looks its record up by args[0]. Asking the query directly means that a wrongly
        // accepted empty call fails the check instead of reading past an empty vector.
        if (c.args.empty()) {
            CHostMetaDataQueryResult r;
            EXPECT_FALSE(Query(&GetHmdFileContents, r, {})) << c.what;
            continue;
        }
        EXPECT_EQ(c.expected, Contents(Args(c.args)))
            << c.what;
    }

    // The identifier is the first argument unchanged; the pattern is the search string.
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(Query(&GetHmdFileContents, r, Args({plain + ",|", "pear"})));
    EXPECT_EQ("fileContents/" + plain + ",|", Keys(r.GetHostMetaDatas()));
    EXPECT_EQ("pear", Value(r, "fileContents", wxString::FromUTF8((plain + ",|").c_str()), "searchString"));

    // grep -E selects the same lines.
    std::string grep;
    // grep ends each line it prints with a newline, the same as the default separator, so the two
    // outputs can be compared as they are.
    RunCommand("grep -E 'app(le)?s?$' '" + plain + "'", grep);
    EXPECT_EQ(grep, Contents(Args({plain, "app(le)?s?$"})));
}

// Checks the two ways to name an entry, after a semicolon in the first argument or as the fourth
// argument, and that separator, pattern and the printable runs of binary data work as they do for
// plain files.
TEST_F(HmdFiles, FileContentsOfAZipEntry)
{
    const std::string zip = P("a.zip");
    std::string out;
    // Python's zipfile writes the archive, so the reader is checked against another
    // implementation. Both entries are deflated, so they must be unpacked before any line can
    // match.
    ASSERT_TRUE(RunPython("import zipfile\n"
                          "with zipfile.ZipFile('" + zip + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          "    z.writestr('dir/Notes.txt', 'red\\ngreen\\nblue\\n')\n"
                          "    z.writestr('dir/bin.dat', b'\\x00\\x01abcdef\\x00')\n",
                          out));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"entry after a semicolon", {zip + ";dir/Notes.txt", "e"}, "red\ngreen\nblue\n"},
        {"entry as fourth argument", {zip, "^g", "0", "dir/Notes.txt"}, "green\n"},
        {"separator and entry", {zip + ",|;dir/Notes.txt", "r"}, "red|green|"},
        {"binary entry", {zip + ";dir/bin.dat"}, "abcdef\n"},
        {"entry names match case-sensitively", {zip + ";dir/notes.txt"}, "false"},
        {"an entry that is not there", {zip, "", "", "dir/none"}, "false"},
        {"a file that is no archive", {P("a.zip") + "x;e"}, "false"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Contents(Args(c.args)))
            << c.what;
    // This file exists, unlike the one in the last case above, so here the refusal comes from its
    // content.
    Write("not.zip", "plain text, no archive");
    EXPECT_EQ("false", Contents(Args({P("not.zip") + ";e"})));
}

// Opening a FIFO for reading normally waits until some process opens it for writing. None does
// here, so a query that opened it that way would hang the test instead of failing it.
TEST_F(HmdFiles, FileContentsNeverBlocksOnAFifo)
{
    ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0600));
    EXPECT_EQ("false", Contents(Args({P("fifo")})));
}

// Builds a small tree with a hidden file, three levels and two links, then checks depth, pattern
// and order of the listing.
TEST_F(HmdFiles, DirectoryListingDepthsLinksAndLoops)
{
    ASSERT_EQ(0, mkdir(P("t").c_str(), 0700));
    ASSERT_EQ(0, mkdir(P("t/sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir(P("t/sub/deep").c_str(), 0700));
    Write("t/a.txt", "a");
    Write("t/sub/b.log", "b");
    Write("t/sub/deep/c.txt", "c");
    // Names that begin with a dot are listed like others and sort before the letters.
    Write("t/.hidden", "h");
    // A link back up the tree and a link to a folder outside it: listed, never entered.
    ASSERT_EQ(0, symlink("..", P("t/sub/up").c_str()));
    ASSERT_EQ(0, mkdir(P("outside").c_str(), 0700));
    // Shows whether the link was entered: out/o.txt would then turn up in the listings without a
    // limit.
    Write("outside/o.txt", "o");
    ASSERT_EQ(0, symlink(P("outside").c_str(), P("t/out").c_str()));
    const std::string t = P("t");
    // Depth counts the folder levels below the start, so depth 1 stops at sub/deep and leaves out
    // sub/deep/c.txt. The pattern selects what is listed, not what is entered: c.txt is found
    // although neither sub nor sub/deep matches. Paths carry no trailing slash, so "^sub/" leaves
    // out sub itself.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"depth 0: the top level only", {t}, ".hidden|a.txt|out|sub|"},
        {"depth 1", {t, "", "1"}, ".hidden|a.txt|out|sub|sub/b.log|sub/deep|sub/up|"},
        {"no limit", {t, "", "-1"}, ".hidden|a.txt|out|sub|sub/b.log|sub/deep|sub/deep/c.txt|sub/up|"},
        {"pattern over the relative path", {t, "\\.txt$", "-1"}, "a.txt|sub/deep/c.txt|"},
        {"folder;pattern;depth in one argument", {t + ";txt;-1"}, "a.txt|sub/deep/c.txt|"},
        {"pattern;depth", {t, "^sub/;1"}, "sub/b.log|sub/deep|sub/up|"},
        {"a pattern that does not compile", {t, "[", "-1"}, "false"},
        {"a folder that is not there", {P("none")}, "false"},
        {"a file is no folder", {P("t/a.txt")}, "false"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Listing(Args(c.args)))
            << c.what;

    // find, which does not follow links either, lists the same entries.
    std::string found;
    // -mindepth 1 leaves out the start folder, and %P prints paths relative to it, as the listing
    // does.
    ASSERT_TRUE(RunCommand("find '" + t + "' -mindepth 1 -printf '%P\\n'", found));
    // Compared as sets, since find prints entries in the order the folder holds them while the
    // listing is sorted.
    EXPECT_EQ(Split(found, '\n'), Split(Listing(Args({t, "", "-1"})), '|'));
}

// A bind mount is no symbolic link, so not following links does not stop it; the folder has to be
// recognised as one already entered.
TEST_F(HmdFiles, DirectoryListingEntersNoFolderTwice)
{
    // The same folder reached twice through a bind mount: entered once. Needs mount rights.
    ASSERT_EQ(0, mkdir(P("r").c_str(), 0700));
    ASSERT_EQ(0, mkdir(P("r/a").c_str(), 0700));
    Write("r/a/f", "x");
    // The mount point lies inside the folder that is mounted on it. Entering it would show r again
    // and add a/again/a and a/again/a/f to the listing.
    ASSERT_EQ(0, mkdir(P("r/a/again").c_str(), 0700));
    std::string out;
    if (!RunCommand("mount --bind '" + P("r") + "' '" + P("r/a/again") + "' 2>/dev/null", out))
        GTEST_SKIP() << "no bind mounts here (no mount rights): the loop through a mount is not tried";
    // The listing is kept and compared after the umount, so that the mount is gone before the
    // fixture removes its folder.
    const std::string listing = Listing(Args({P("r"), "", "-1"}));
    RunCommand("umount '" + P("r/a/again") + "'", out);
    EXPECT_EQ("a|a/again|a/f|", listing);
}

// Compares a file, a folder and a link with stat, and checks which paths give no record.
TEST_F(HmdFiles, FileInfoAgreesWithStat)
{
    Write("f.bin", std::string(1234, 'x'));
    ASSERT_EQ(0, chmod(P("f.bin").c_str(), 0640));
    ASSERT_EQ(0, symlink(P("f.bin").c_str(), P("link").c_str()));
    // Reading a file for its version resource may move its access time: stat before and after.
    auto statOf = [](const std::string& path, unsigned long long& size, unsigned long long& atime,
                     unsigned long long& mtime, unsigned& mode, std::string& kind) {
        // %s, %X and %Y are the size and the access and modification times in seconds, %f the
        // whole mode in hex and %F the kind in words. -L follows links, as the query is expected
        // to.
        std::string st;
        if (!RunCommand("stat -L -c '%s %X %Y %f %F' '" + path + "'", st)) return false;
        char modeHex[16] = {0}, k[32] = {0};
        // The widths leave room for the terminator in each buffer. %31s stops at a space, so
        // "regular file" is read as "regular", which is enough to tell it from "directory".
        if (std::sscanf(st.c_str(), "%llu %llu %llu %15s %31s", &size, &atime, &mtime, modeHex, k) != 5) return false;
        mode = static_cast<unsigned>(std::strtoul(modeHex, nullptr, 16));
        kind = k;
        return true;
    };
    // The index into paths is also the index into accessedBefore, so both must keep the same
    // order.
    const std::vector<std::string> paths = {P("f.bin"), m_dir.Path(), P("link")};
    std::vector<unsigned long long> accessedBefore;
    for (const std::string& path : paths) {
        unsigned long long size = 0, atime = 0, mtime = 0;
        unsigned mode = 0;
        std::string kind;
        ASSERT_TRUE(statOf(path, size, atime, mtime, mode, kind));
        accessedBefore.push_back(atime);
    }
    CHostMetaDataQueryResult r;
    // /dev/null is neither file nor folder and none does not exist. Both are passed over without
    // failing the call, so five paths give three records.
    ASSERT_TRUE(Query(&GetHmdFileInfo, r, Args({P("f.bin"), m_dir.Path(), "/dev/null", P("none"), P("link")})));
    EXPECT_EQ(2, r.GetCommandVersion());
    ASSERT_EQ(3u, r.GetHostMetaDatas().Count()) << Keys(r.GetHostMetaDatas());

    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const wxString id = wxString::FromUTF8(path.c_str());
        unsigned long long size = 0, atime = 0, mtime = 0;
        unsigned mode = 0;
        std::string kind;
        ASSERT_TRUE(statOf(path, size, atime, mtime, mode, kind));
        char octal[32];
        // The mode is the whole value with the file type bits, in octal with a leading zero: f.bin
        // with permissions 0640 is 81a0 in hex and gives 0100640.
        std::snprintf(octal, sizeof octal, "%#o", mode);
        EXPECT_EQ(std::to_string(size), Value(r, "fileInfo", id, "size")) << path;
        const unsigned long long accessed = std::strtoull(Value(r, "fileInfo", id, "lastAccess").c_str(), nullptr, 10);
        // The query reports milliseconds and stat seconds. With an access time of 100 before and
        // 101 after, lastAccess may be anything from 100000 to 101000.
        EXPECT_LE(accessedBefore[i] * 1000, accessed) << path;
        EXPECT_GE(atime * 1000, accessed) << path;
        // The times are whole seconds scaled up, so the last three digits are zero.
        EXPECT_EQ(0u, accessed % 1000) << path;
        EXPECT_EQ(std::to_string(mtime * 1000), Value(r, "fileInfo", id, "lastModified")) << path;
        EXPECT_EQ(octal, Value(r, "fileInfo", id, "mode")) << path;
        // The link is expected to be "file" here, because type describes what it points to; linkTo
        // below is what marks it as a link.
        EXPECT_EQ(kind == "directory" ? "directory" : "file", Value(r, "fileInfo", id, "type")) << path;
        EXPECT_NE("<none>", Value(r, "fileInfo", id, "created"));
        EXPECT_EQ("<none>", Value(r, "fileInfo", id, "fileVersion"));
    }
    EXPECT_EQ(P("f.bin"), Value(r, "fileInfo", wxString::FromUTF8(P("link").c_str()), "linkTo"));
    EXPECT_EQ("<none>", Value(r, "fileInfo", wxString::FromUTF8(P("f.bin").c_str()), "linkTo"));
    // For a folder shortName is the path with a slash at the end; a file has none.
    EXPECT_EQ(m_dir.Path() + "/", Value(r, "fileInfo", wxString::FromUTF8(m_dir.Path().c_str()), "shortName"));
    EXPECT_EQ("<none>", Value(r, "fileInfo", wxString::FromUTF8(P("f.bin").c_str()), "shortName"));

    // Only paths that give no record: still true.
    CHostMetaDataQueryResult none;
    EXPECT_TRUE(Query(&GetHmdFileInfo, none, Args({"/dev/null", P("none")})));
    EXPECT_EQ(2, none.GetCommandVersion());
    EXPECT_EQ(0u, none.GetHostMetaDatas().Count());
    // No arguments at all is a refusal, unlike a list in which no path gives a record.
    CHostMetaDataQueryResult noArgs;
    EXPECT_FALSE(Query(&GetHmdFileInfo, noArgs, {}));
}

// Listeners on the same protocol, address and port share one record that counts them. The process
// ids are added when an argument is exactly "detailed".
TEST(HmdListenPorts, SharedPortsMergeAndDetailsFollowTheArgument)
{
    // Three sockets on one TCP port: ours and two in other processes.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Linux lets sockets share a port only if each of them sets this option before bind, so the
    // Python children set it as well.
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one));
    sockaddr_storage sa;
    // Port 0 lets the system choose a free port; LocalPort reads it back for the children and the
    // identifier.
    socklen_t n = NetTest::Address(AF_INET, "127.0.0.1", 0, sa);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), n));
    ASSERT_EQ(0, listen(fd, 8));
    const uint16_t port = NetTest::LocalPort(fd);
    std::string pids;
    // The shell gets this text between double quotes, so it may hold no double quote, dollar sign
    // or backquote. A child prints its id after listen, so once its line is read its socket is
    // already listening. The sleeps bound how long the helpers live if the test ends early.
    const std::string py = "import os, socket, sys, time\n"
                           "socks = []\n"
                           "for i in range(2):\n"
                           "    if os.fork() == 0:\n"
                           "        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                           "        s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(1)\n"
                           "        sys.stdout.write('child %d\\n' % os.getpid()); sys.stdout.flush()\n"
                           "        time.sleep(30); os._exit(0)\n"
                           "time.sleep(30)\n";
    // The shell prints the id of the Python parent through $!, and wait keeps it running until
    // that process ends.
    FILE* p = popen(("python3 -c \"" + py + "\" & echo leader $! ; wait").c_str(), "r");
    ASSERT_TRUE(p);
    char line[64];
    std::vector<std::string> children;
    std::string leader;
    // The leader line and the child lines come from different processes in no fixed order, so the
    // loop goes on until it has all three. It also ends when the output does, for instance if
    // Python cannot start.
    while ((children.size() < 2 || leader.empty()) && std::fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n')) l.pop_back();
        if (l.compare(0, 7, "leader ") == 0) leader = l.substr(7);
        else if (l.compare(0, 6, "child ") == 0) children.push_back(l.substr(6));
    }
    ASSERT_EQ(2u, children.size());

    const wxString id = wxString::Format("tcp/127.0.0.1/%u", unsigned(port));
    CHostMetaDataQueryResult detailed;
    // The word counts in any position: here it comes second, after an argument that means nothing.
    ASSERT_TRUE(Query(&GetHmdListenPorts, detailed, Args({"x", "detailed"})));
    CHostMetaDataQueryResult plain;
    // The word is matched with its case, so this call gives the plain record.
    ASSERT_TRUE(Query(&GetHmdListenPorts, plain, Args({"Detailed"})));
    // End the helpers (the leader's process group holds them).
    RunCommand("kill " + children[0] + " " + children[1] + " " + leader + " 2>/dev/null", pids);
    // pclose waits for the shell, so the helpers are ended first; otherwise it could wait until
    // their sleeps run out.
    pclose(p);
    close(fd);

    EXPECT_EQ(2, detailed.GetCommandVersion());
    const CHostMetaData* m = detailed.GetHostMetaDatas().Find("listenPort", id);
    ASSERT_TRUE(m) << Keys(detailed.GetHostMetaDatas());
    EXPECT_EQ("3", m->GetAttribute("listeners"));
    // processId is one attribute with a list of values, one for each listener, so it is read as a
    // list and not through GetAttribute on the record.
    const CHostMetaDataAttribute* ids = m->GetAttributes().GetAttribute("processId");
    ASSERT_TRUE(ids);
    std::set<std::string> got;
    for (size_t i = 0; i < ids->GetValue().size(); ++i) got.insert(ids->GetValue()[i].utf8_string());
    // The parentheses keep the commas inside the braces from being taken as separators of macro
    // arguments. A set is used because the order of the ids is not fixed.
    EXPECT_EQ((std::set<std::string>{std::to_string(getpid()), children[0], children[1]}), got);
    EXPECT_EQ("tcp", m->GetAttribute("protocol"));
    EXPECT_EQ(std::to_string(port), m->GetAttribute("port").utf8_string());
    EXPECT_EQ("127.0.0.1", m->GetAttribute("localAddress"));
    EXPECT_EQ("4", m->GetAttribute("ipVersion"));

    const CHostMetaData* bare = plain.GetHostMetaDatas().Find("listenPort", id);
    ASSERT_TRUE(bare);
    std::set<std::string> names;
    const XMLObjectPtrList& attrs = bare->GetAttributes().Children();
    for (auto a = attrs.GetFirst(); a; a = a->GetNext())
        names.insert(static_cast<CHostMetaDataAttribute*>(a->GetData())->GetName().utf8_string());
    // The whole set of names is compared, so an IPv4 record that showed processId without being
    // asked would fail.
    EXPECT_EQ((std::set<std::string>{"ipVersion", "listeners", "localAddress", "port", "protocol"}), names);
}

// Turns each row of ss into the identifier the query should have produced and looks it up.
TEST(HmdListenPorts, RecordsAgreeWithSs)
{
    NetTest::Sock t4 = NetTest::Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    NetTest::Sock u6 = NetTest::Listen(AF_INET6, SOCK_DGRAM, "::1");
    // Only the IPv4 socket is required, since a machine may have IPv6 switched off; the IPv6 check
    // at the end runs if u6 could be opened.
    ASSERT_TRUE(t4.ok());
    // Other programs open and close sockets meanwhile: only what ss lists both before and
    // after the query must be there.
    std::string before, after;
    // -t and -u choose TCP and UDP, -l listening sockets, -n numbers instead of names, and -H
    // leaves out the header line.
    ASSERT_TRUE(RunCommand("ss -tulnH", before));
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(Query(&GetHmdListenPorts, r, {}));
    ASSERT_TRUE(RunCommand("ss -tulnH", after));
    // Every listener ss shows is a record (ss writes IPv6 addresses in brackets, "*" for any).
    struct Missing {
        // Keeps the row as ss printed it, to find it again later, with the identifier built from
        // it and a second one that is accepted as well.
        std::string row, id, alternative;
    };
    std::vector<Missing> missing;
    size_t start = 0, checked = 0;
    const std::string& ss = before;
    while (start < ss.size()) {
        size_t end = ss.find('\n', start);
        if (end == std::string::npos) end = ss.size();
        const std::string row = ss.substr(start, end - start);
        char proto[8], state[16], local[128];
        unsigned rq = 0, sq = 0;
        // The whole row must recur, queue counts included, so a socket whose counts changed in
        // between is passed over.
        if (after.find(row) != std::string::npos &&
            std::sscanf(row.c_str(), "%7s %15s %u %u %127s", proto, state, &rq, &sq, local) == 5) {
            std::string l(local);
            // The last colon is the one before the port, since IPv6 addresses hold colons
            // themselves: "[::1]:631" gives "[::1]" and "631".
            const size_t colon = l.rfind(':');
            std::string addr = l.substr(0, colon), port = l.substr(colon + 1);
            const size_t pct = addr.find('%');
            if (pct != std::string::npos) addr.resize(pct);
            const bool v6 = addr.front() == '[';
            if (v6) addr = addr.substr(1, addr.size() - 2);
            // A bare "*" is also how ss shows a dual-stack IPv6 socket bound to [::].
            const bool star = addr == "*";
            if (star) addr = v6 ? "::" : "0.0.0.0";
            // ss writes tcp or udp for both families, while the identifier marks IPv6 with a 6:
            // "tcp" with "[::1]:631" becomes "tcp6/::1/631".
            const std::string id = std::string(proto) + (v6 ? "6" : "") + "/" + addr + "/" + port;
            const std::string dual = std::string(proto) + "6/::/" + port;
            if (!r.GetHostMetaDatas().Find("listenPort", wxString::FromUTF8(id.c_str())) &&
                !(star && r.GetHostMetaDatas().Find("listenPort", wxString::FromUTF8(dual.c_str()))))
                missing.push_back({row, id, star ? dual : id});
            ++checked;
        }
        start = end + 1;
    }
    // A row seen before and after may still be another socket on the same port (the tests
    // beside this one open and close loopback sockets all the time): what one query missed is
    // asked again, and only a socket that ss still shows and neither query found fails.
    if (!missing.empty()) {
        CHostMetaDataQueryResult again;
        ASSERT_TRUE(Query(&GetHmdListenPorts, again, {}));
        std::string later;
        ASSERT_TRUE(RunCommand("ss -tulnH", later));
        for (const Missing& m : missing) {
            // The socket has closed since, so its absence from the results proves nothing.
            if (later.find(m.row) == std::string::npos) continue;
            EXPECT_TRUE(again.GetHostMetaDatas().Find("listenPort", wxString::FromUTF8(m.id.c_str())) ||
                        again.GetHostMetaDatas().Find("listenPort", wxString::FromUTF8(m.alternative.c_str())))
                << m.id;
        }
    }
    // t4 is open throughout, so at least one row must have been compared. Zero would mean that the
    // rows of ss were not understood and the loop had checked nothing.
    EXPECT_GE(checked, 1u);
    EXPECT_NE(nullptr, r.GetHostMetaDatas().Find("listenPort", wxString::Format("tcp/127.0.0.1/%u", unsigned(t4.port))));
    if (u6.ok()) {
        const wxString id6 = wxString::Format("udp6/::1/%u", unsigned(u6.port));
        EXPECT_EQ(std::to_string(getpid()), Value(r, "listenPort", id6, "processId"))
            << "IPv6 rows carry their owner without details asked";
    }
}

// The flag puts the name and a slash before the process id, and a null name counts as empty. The
// last value is the largest of 32 bits and must not be printed as -1.
TEST(HmdProcessIdentifier, Forms)
{
    EXPECT_EQ("notepad.exe/4242", FormatHmdProcessIdentifier(true, 4242, L"notepad.exe"));
    EXPECT_EQ("4242", FormatHmdProcessIdentifier(false, 4242, L"notepad.exe"));
    EXPECT_EQ("/0", FormatHmdProcessIdentifier(true, 0, nullptr));
    EXPECT_EQ("4294967295", FormatHmdProcessIdentifier(false, 4294967295ul, nullptr));
}

// Checks the shape each query result takes as a Lua table, and then the exact bytes that go into
// the hash.
TEST_F(HmdFiles, EachQueryFromLuaThroughTheResultTable)
{
    Write("l.txt", "x1\ny2\n");
    setenv("VYK_HMD_LUA", "v", 1);
    // t[1] holds the records. The script returns the tag, the version, the algorithm, the length
    // of the hash and the type of each record, so an extra record would show as an extra word. The
    // length is 59 because the 20 bytes of SHA-1 give 40 hex digits and 19 colons between them.
    const std::string records = "local recs = t[1]\n"
                                "local out = {t.tag, t.attr.commandVersion, t.attr.hashAlg, tostring(#t.attr.hash)}\n"
                                "for i, rec in ipairs(recs) do out[#out + 1] = rec.attr.type end\n"
                                "return table.concat(out, ' ')";
    EXPECT_EQ("HostMetaDataQueryResult 1 SHA1 59 environmentVariable",
              HmdTest::QueryFromLua(&GetHmdEnvironment, Args({"VYK_HMD_LUA"}), records));
    EXPECT_EQ("HostMetaDataQueryResult 2 SHA1 59 fileContents",
              HmdTest::QueryFromLua(&GetHmdFileContents, Args({P("l.txt")}), records));
    EXPECT_EQ("HostMetaDataQueryResult 2 SHA1 59 directoryListing",
              HmdTest::QueryFromLua(&GetHmdDirectoryListing, Args({m_dir.Path()}), records));
    EXPECT_EQ("HostMetaDataQueryResult 2 SHA1 59 fileInfo",
              HmdTest::QueryFromLua(&GetHmdFileInfo, Args({P("l.txt")}), records));
    EXPECT_EQ("false", HmdTest::QueryFromLua(&GetHmdFileContents, {}, records));
    NetTest::Sock t4 = NetTest::Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    const std::string port = std::to_string(t4.port);
    // Other programs listen too, so the script searches for the record of t4. It gathers the
    // attributes by name first, so their order does not matter.
    EXPECT_EQ("tcp/127.0.0.1/" + port + " 4 " + port,
              HmdTest::QueryFromLua(&GetHmdListenPorts, {},
                                    "for i, rec in ipairs(t[1]) do if rec.attr.identifier == 'tcp/127.0.0.1/" + port +
                                        "' then local a = {} for j, at in ipairs(rec[1]) do a[at.attr.name] = "
                                        "at.attr.value end return rec.attr.identifier .. ' ' .. a.ipVersion .. ' ' .. "
                                        "a.port end end return 'missing'"));
    // The matched lines, hashed as the server hashes them (sha1sum of type, identifier, names, values).
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(Query(&GetHmdFileContents, r, Args({P("l.txt"), "y"})));
    ASSERT_TRUE(r.ComputeHash());
    // The hash input is the record's text run together without separators: type, identifier, then
    // each attribute name followed by its value, matchedStrings before searchString. The line
    // break after y2 belongs to the matched text, so it is hashed too.
    Write("hash.in", "fileContents" + P("l.txt") + "matchedStringsy2\nsearchStringy");
    std::string sum;
    // Brings the output of sha1sum into the form of GetHash: the 40 digits in upper case, with a
    // colon after each pair but the last, so "0a1b2c" would become "0A:1B:2C".
    ASSERT_TRUE(RunCommand("sha1sum '" + P("hash.in") + "' | cut -c1-40 | tr a-f A-F | sed 's/../&:/g; s/:$//'", sum));
    while (!sum.empty() && sum.back() == '\n') sum.pop_back();
    EXPECT_EQ(sum, r.GetHash().utf8_string());
    unsetenv("VYK_HMD_LUA");
}

TEST(HmdRun, RunsAndHashesAnsweredQueries)
{
    setenv("VYK_HMD_RUN", "x", 1);
    const wxString name = L"VYK_HMD_RUN";
    CHostMetaDataQueryResult r;
    // RunHostMetaDataQuery also fills in the hash, which a direct call to a query leaves to
    // ComputeHash.
    ASSERT_TRUE(RunHostMetaDataQuery(&GetHmdEnvironment, r, 1, &name));
    EXPECT_EQ(59u, r.GetHash().length());
    EXPECT_EQ("SHA1", r.GetHashAlg());
    CHostMetaDataQueryResult refused;
    EXPECT_FALSE(RunHostMetaDataQuery(&GetHmdFileContents, refused, 0, nullptr));
    // A refused query leaves the result without a hash, so a caller can tell it from an answered
    // one that has no records.
    EXPECT_FALSE(refused.HasHash());
    EXPECT_TRUE(refused.GetHash().empty());
    // A null query function is refused in the same way and not called.
    EXPECT_FALSE(RunHostMetaDataQuery(nullptr, refused, 0, nullptr));
    unsetenv("VYK_HMD_RUN");

    // Top-level paths keep their times (the system has no drive-less rooted paths to leave out).
    const wxString tmp = L"/tmp";
    CHostMetaDataQueryResult info;
    ASSERT_TRUE(GetHmdFileInfo(info, 1, &tmp));
    EXPECT_NE("<none>", Value(info, "fileInfo", tmp, "lastModified"));
    EXPECT_EQ("/tmp/", Value(info, "fileInfo", tmp, "shortName"));
}
