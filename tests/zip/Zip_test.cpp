/*
 * Tests zipping, unzipping, checksums and the zip output stream on real files in a temporary
 * folder. Archives go both ways between this code and other tools: python3, zip and unzip build
 * some of the input and check the output, so an error made alike in our writer and reader still
 * shows. Small callbacks record what they are asked and steer a run through their user pointer.
 * The stream tests add a fixture that sets up test secrets, which has to happen before anything is
 * encrypted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>
#include <wx/filename.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include "LogCapture.h"
#include "TestSupport.h"
#include "common/crypto/CryptTestSupport.h"
#include "common/domain/Domain.h"
#include "common/crypto/SymmKeyOp.h"
#include "zip/Zip.h"
#include "zip/ZipOutputStream.h"

using VykTest::ReadFile;
using VykTest::WriteFile;

namespace {

// The result is the status from system, not a plain exit code, so tests only compare it with 0.
// Callers put paths in single quotes, which works as long as no path holds one.
int Shell(const std::string& command) { return std::system(command.c_str()); }

wxString W(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
// DirName takes the last part of the path as a folder, while the plain constructor below takes it
// as a file name. Zip treats the two differently: a folder given this way is archived without its
// own name in the entries, one given as a file name is archived with it.
wxFileName FolderName(const std::string& path) { return wxFileName::DirName(W(path)); }
wxFileName FileName(const std::string& path) { return wxFileName(W(path)); }

struct stat Stat(const std::string& path)
{
    // The result of lstat is ignored, so a missing path yields all zeros, and the type checks then
    // fail. Links are not followed; otherwise S_ISLNK could not be tested.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

bool Exists(const std::string& path)
{
    struct stat st;
    // A link counts as existing even if its target is gone, so a link that was extracted by
    // mistake cannot go unnoticed.
    return lstat(path.c_str(), &st) == 0;
}

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp_.Path().empty()); }
    std::string Path(const std::string& name) const { return tmp_.Path() + "/" + name; }
    // Runs a python script with the folder as its argument; the script's exit status.
    int Python(const std::string& script)
    {
        WriteFile(Path("script.py"), script);
        return Shell("python3 '" + Path("script.py") + "' '" + tmp_.Path() + "'");
    }
    VykTest::TempFolder tmp_{"vyk_zip"};
};

TEST(ZipEntryPtr, ResetKeepsTheSameEntryAndDeletesAnother)
{
    VykCore::wxZipEntryPtr ptr(new wxZipEntry("a"));
    wxZipEntry* first = ptr.get();
    ptr.reset(first); // the same entry again: still held, not deleted
    EXPECT_EQ(ptr.get(), first);
    EXPECT_EQ(ptr->GetName(), "a");
    ptr.reset(new wxZipEntry("b")); // the first is deleted (the sanitizer build checks)
    EXPECT_EQ(ptr->GetName(), "b");
    // After release the pointer no longer owns the entry, so the test has to delete it itself.
    delete ptr.release();
    EXPECT_EQ(ptr.get(), nullptr);
}

TEST_F(ZipTest, ComputeCrcOfFiles)
{
    WriteFile(Path("check"), "123456789");
    WriteFile(Path("empty"), "");
    // This is the well-known CRC-32 check value of the text "123456789". A missing file gives 0
    // just as an empty one does, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(VykCore::ComputeCrc(W(Path("check"))), 0xCBF43926u);
    EXPECT_EQ(VykCore::ComputeCrc(W(Path("empty"))), 0u);
    EXPECT_EQ(VykCore::ComputeCrc(W(Path("missing"))), 0u);
    std::string big(100000, 'x');
    // Since 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    WriteFile(Path("big"), big);
    WriteFile(Path("crc.py"), "import sys, zlib\nprint(zlib.crc32(open(sys.argv[1], 'rb').read()))\n");
    const std::string out = Path("crc.out");
    ASSERT_EQ(Shell("python3 '" + Path("crc.py") + "' '" + Path("big") + "' > '" + out + "'"), 0);
    EXPECT_EQ(std::to_string(VykCore::ComputeCrc(W(Path("big")))) + "\n", ReadFile(out));
}

// A tree with nested folders, a UTF-8 name, an empty folder and links to a file and to a folder
// outside it: our archive is read by unzip and by python's zipfile; links and the empty folder
// are not in it; and it extracts back to the same files.
TEST_F(ZipTest, TreeArchiveIsReadByPeersAndExtractsBack)
{
    const std::string src = Path("src"), outside = Path("outside");
    ASSERT_EQ(Shell("mkdir -p '" + src + "/a/b' '" + src + "/empty' '" + outside + "'"), 0);
    WriteFile(src + "/top.txt", "top level\n");
    // Over 64 KiB of one byte with a different tail: an end that is cut off shows up in the
    // comparison.
    WriteFile(src + "/a/b/deep.bin", std::string(70000, '\x01') + "end");
    WriteFile(src + "/a/h\xc3\xa9llo.txt", "utf-8 name");
    WriteFile(outside + "/secret", "outside the tree");
    ASSERT_EQ(symlink(outside.c_str(), (src + "/linked").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (src + "/a/file-link").c_str()), 0);

    const std::string zip = Path("tree.zip");
    ASSERT_TRUE(VykCore::Zip(FileName(zip), FolderName(src)));
    EXPECT_EQ(Shell("unzip -tq '" + zip + "' >/dev/null"), 0);
    // testzip returns the name of the first bad entry, or None. Flag 0x800 marks a name as UTF-8,
    // and it is expected on plain ASCII names too. The exact list of names also proves that both
    // links and the empty folder were left out.
    ASSERT_EQ(Python("import sys, zipfile, zlib, os\n"
                     "d = sys.argv[1]\n"
                     "z = zipfile.ZipFile(os.path.join(d, 'tree.zip'))\n"
                     "assert z.testzip() is None\n"
                     "names = sorted(i.filename for i in z.infolist())\n"
                     "assert names == ['a/b/deep.bin', 'a/h\\u00e9llo.txt', 'top.txt'], names\n"
                     "for i in z.infolist():\n"
                     "    assert i.flag_bits & 0x800, i.filename\n"
                     "    data = open(os.path.join(d, 'src', i.filename), 'rb').read()\n"
                     "    assert i.file_size == len(data) and i.CRC == zlib.crc32(data), i.filename\n"
                     "    assert z.read(i) == data\n"),
              0);

    const std::string dest = Path("dest");
    ASSERT_TRUE(VykCore::Unzip(FileName(zip), FolderName(dest)));
    EXPECT_EQ(ReadFile(dest + "/top.txt"), "top level\n");
    EXPECT_EQ(ReadFile(dest + "/a/b/deep.bin"), ReadFile(src + "/a/b/deep.bin"));
    EXPECT_EQ(ReadFile(dest + "/a/h\xc3\xa9llo.txt"), "utf-8 name");
    // Zip entries store the time in steps of two seconds, so an odd time loses one: 1001 / 2 * 2
    // is 1000.
    EXPECT_EQ(Stat(dest + "/top.txt").st_mtime, Stat(src + "/top.txt").st_mtime / 2 * 2);
    EXPECT_FALSE(Exists(dest + "/linked"));
    EXPECT_FALSE(Exists(dest + "/empty"));

    // A second run rewrites nothing; a file whose content differs (same size) is replaced.
    const ino_t topInode = Stat(dest + "/top.txt").st_ino, deepInode = Stat(dest + "/a/b/deep.bin").st_ino;
    // The new text has the same 10 bytes as the archived one, so the size alone cannot give the
    // difference away.
    WriteFile(dest + "/top.txt", "TOP LEVEL\n");
    {
        CTraceMasks masks{"Zip"};
        CLogCapture log;
        ASSERT_TRUE(VykCore::Unzip(FileName(zip), FolderName(dest)));
        EXPECT_EQ(log.Count("already exists but the contents do not match"), 1u);
    }
    EXPECT_EQ(ReadFile(dest + "/top.txt"), "top level\n");
    // A new inode shows that the file was replaced and not overwritten in place. The unchanged
    // deep.bin keeps its inode, so it was not written again.
    EXPECT_NE(Stat(dest + "/top.txt").st_ino, topInode);
    EXPECT_EQ(Stat(dest + "/a/b/deep.bin").st_ino, deepInode);
}

// What ZipAsk is to do and what it has seen. Empty skip and abortOn mean that no name is singled
// out; the poll count starts at 1 on the first poll, so an abortAfterPolls of -1 is not reached.
struct CallbackLog {
    std::vector<std::string> asked;
    std::string skip, abortOn;
    int polls = 0, abortAfterPolls = -1;
};

VykCore::MVZipAction ZipAsk(void* user, const wxString* name)
{
    CallbackLog& log = *static_cast<CallbackLog*>(user);
    // A call without a name is a poll while data is being copied; only calls with a name are added
    // to asked.
    if (!name) return ++log.polls == log.abortAfterPolls ? VykCore::MVZIP_ABORT : VykCore::MVZIP_ADD;
    const std::string n = name->utf8_string();
    log.asked.push_back(n);
    // The test for an empty skip matters because the top folder is asked about under the name "".
    // Without it, a log with nothing to skip would skip the whole tree.
    if (!log.skip.empty() && n == log.skip) return VykCore::MVZIP_SKIP;
    // A value other than the named actions, which Zip is expected to treat as an abort.
    if (!log.abortOn.empty() && n == log.abortOn) return 7;
    return VykCore::MVZIP_ADD;
}

TEST_F(ZipTest, ZipCallbackSkipsAndAborts)
{
    const std::string src = Path("src");
    ASSERT_EQ(Shell("mkdir -p '" + src + "/keep' '" + src + "/skip'"), 0);
    WriteFile(src + "/keep/k.txt", std::string(20000, 'k'));
    WriteFile(src + "/skip/s.txt", "s");

    CallbackLog log;
    log.skip = "skip";
    ASSERT_TRUE(VykCore::Zip(FileName(Path("a.zip")), FolderName(src), ZipAsk, &log));
    // The top folder comes first, as an empty name. "skip" is asked about but "skip/s.txt" is not,
    // so skipping a folder leaves out everything below it without further questions.
    EXPECT_EQ(log.asked, (std::vector<std::string>{"", "keep", "keep/k.txt", "skip"}));
    // 20000 is 8192 + 8192 + 3616, so three polls; the skipped file adds none.
    EXPECT_EQ(log.polls, 3); // 20000 bytes in pieces of 8 KiB
    EXPECT_EQ(Shell("unzip -Z1 '" + Path("a.zip") + "' > '" + Path("a.list") + "'"), 0);
    EXPECT_EQ(ReadFile(Path("a.list")), "keep/k.txt\n");

    CallbackLog abortName;
    abortName.abortOn = "keep/k.txt";
    EXPECT_FALSE(VykCore::Zip(FileName(Path("b.zip")), FolderName(src), ZipAsk, &abortName));
    CallbackLog abortPoll;
    // The second poll falls in the middle of k.txt, so this run stops inside an entry, while the
    // one before stops at a name.
    abortPoll.abortAfterPolls = 2;
    EXPECT_FALSE(VykCore::Zip(FileName(Path("c.zip")), FolderName(src), ZipAsk, &abortPoll));

    // A file as the source: one entry under its own name.
    ASSERT_TRUE(VykCore::Zip(FileName(Path("d.zip")), FileName(src + "/skip/s.txt")));
    EXPECT_EQ(Shell("unzip -Z1 '" + Path("d.zip") + "' > '" + Path("d.list") + "'"), 0);
    EXPECT_EQ(ReadFile(Path("d.list")), "s.txt\n");
    // A folder named as a file: entries under its name.
    ASSERT_TRUE(VykCore::Zip(FileName(Path("e.zip")), FileName(src + "/skip")));
    EXPECT_EQ(Shell("unzip -Z1 '" + Path("e.zip") + "' > '" + Path("e.list") + "'"), 0);
    EXPECT_EQ(ReadFile(Path("e.list")), "skip/s.txt\n");
    EXPECT_FALSE(VykCore::Zip(FileName(Path("f.zip")), FileName(src + "/missing")));
}

// Says no to each call, those without an entry included, so Unzip has to end before it even
// creates the destination.
bool Refuse(void*, const wxZipEntry*, const wxString*) { return false; }

// Notes name, size and destination of each entry it is asked about and refuses just two.txt. Calls
// without an entry must return true, or the whole run would end.
bool RefuseOne(void* user, const wxZipEntry* entry, const wxString* destination)
{
    auto& seen = *static_cast<std::vector<std::string>*>(user);
    if (!entry) return true;
    seen.push_back(entry->GetName(wxPATH_UNIX).utf8_string() + " " + std::to_string(entry->GetSize()) + " " +
                   destination->utf8_string());
    return entry->GetName(wxPATH_UNIX) != "two.txt";
}

// Archives made by python's zipfile, some entries hostile: the good entries extract, nothing is
// written outside the destination, no link is made, a bad CRC leaves no file, and the result
// is false.
TEST_F(ZipTest, UnzipRefusesHostileEntriesAndExtractsTheGoodOnes)
{
    // The replacements keep the length (12 bytes for each name), so the offsets stored in the
    // archive still fit. A ZipInfo made by hand is stored uncompressed, which is why the marker in
    // bad.txt can be found and changed; its CRC then no longer matches. Mode 0o120777 marks a
    // symbolic link and 0o100444 a read-only regular file, both in the upper half of
    // external_attr.
    ASSERT_EQ(Python("import sys, zipfile, os\n"
                     "d = sys.argv[1]\n"
                     "p = os.path.join(d, 'hostile.zip')\n"
                     "with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.writestr('good/one.txt', 'one')\n"
                     "    for n in ['../x', '..\\\\x', 'good/../../x', '/abs', 'C:/drive', 'a\\\\..\\\\..\\\\x']:\n"
                     "        z.writestr(n, 'evil')\n"
                     "    link = zipfile.ZipInfo('link')\n"
                     "    link.create_system = 3\n"
                     "    link.external_attr = 0o120777 << 16\n"
                     "    z.writestr(link, '/etc')\n"
                     "    ro = zipfile.ZipInfo('ro.txt', date_time=(2020, 1, 2, 3, 4, 6))\n"
                     "    ro.create_system = 3\n"
                     "    ro.external_attr = (0o100444 << 16) | 1\n"
                     "    z.writestr(ro, 'read only')\n"
                     "    z.writestr('BADNAME-UTF8', 'not utf-8')\n"
                     "    z.writestr('NULNAME-HERE', 'nul')\n"
                     "    z.writestr(zipfile.ZipInfo('bad.txt'), 'BADCRC-MARKER-1234')\n"
                     "    z.writestr('good/sub\\\\two.txt', 'two')\n"
                     "data = open(p, 'rb').read().replace(b'BADCRC-MARKER-1234', b'BADCRC-MARKER-1235')\n"
                     "data = data.replace(b'BADNAME-UTF8', b'BAD\\xffNAME-UTF').replace(b'NULNAME-HERE', b'NUL\\x00NAME-HER')\n"
                     "open(p, 'wb').write(data)\n"),
              0);
    // Neither folder exists yet. With the destination two levels down, a "../x" that got through
    // would land in d1/x and a climb of two levels in x, both still inside the temporary folder,
    // where the test looks for them.
    const std::string dest = Path("d1/dest");
    {
        CLogCapture log;
        EXPECT_FALSE(VykCore::Unzip(FileName(Path("hostile.zip")), FolderName(dest)));
        // Six names that lead out of the destination, the link, the name that is not UTF-8 and the
        // name with a NUL make 9. The bad CRC is reported with another message, counted below.
        EXPECT_EQ(log.Count("not extracted"), 9u);
        EXPECT_EQ(log.Count("not UTF-8"), 1u);
        EXPECT_EQ(log.Count("holds a NUL"), 1u);
        EXPECT_EQ(log.Count("symbolic link"), 1u);
        EXPECT_EQ(log.Count("cannot extract"), 1u);
    }
    EXPECT_EQ(ReadFile(dest + "/good/one.txt"), "one");
    EXPECT_EQ(ReadFile(dest + "/ro.txt"), "read only");
    EXPECT_FALSE(Exists(Path("d1/x")));
    EXPECT_FALSE(Exists(Path("x")));
    EXPECT_FALSE(Exists(dest + "/link"));
    EXPECT_FALSE(Exists(dest + "/bad.txt"));
    // After the failed entry nothing more is written.
    EXPECT_FALSE(Exists(dest + "/good/sub/two.txt"));
    std::vector<std::string> names;
    ASSERT_EQ(Shell("ls -A '" + dest + "' > '" + Path("list") + "'"), 0);
    EXPECT_EQ(ReadFile(Path("list")), "good\nro.txt\n");

    const struct stat ro = Stat(dest + "/ro.txt");
    // None of the three write bits may be set, as the archived mode 0444 asks.
    EXPECT_EQ(ro.st_mode & 0222, 0u);
    struct tm when {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2020, 03:04:06. Zip times
    // are local times, hence mktime, and a tm_isdst of -1 lets it work out daylight saving itself.
    // The 6 seconds are even, so the two-second steps lose nothing.
    when.tm_year = 120, when.tm_mon = 0, when.tm_mday = 2, when.tm_hour = 3, when.tm_min = 4, when.tm_sec = 6;
    when.tm_isdst = -1;
    EXPECT_EQ(ro.st_mtime, mktime(&when));

    // Without the bad entry everything good extracts, "\" taken as a separator.
    ASSERT_EQ(Shell("cd '" + tmp_.Path() + "' && cp hostile.zip clean.zip && zip -qd clean.zip bad.txt"), 0);
    // Still false, because the refused entries are still in the archive; unlike the bad CRC, they
    // do not keep later entries from being extracted.
    EXPECT_FALSE(VykCore::Unzip(FileName(Path("clean.zip")), FolderName(Path("d2"))));
    EXPECT_EQ(ReadFile(Path("d2/good/sub/two.txt")), "two");
}

TEST_F(ZipTest, UnzipNeverWritesThroughALink)
{
    const std::string outside = Path("outside"), dest = Path("dest");
    ASSERT_EQ(Shell("mkdir -p '" + outside + "' '" + dest + "'"), 0);
    WriteFile(outside + "/target", "keep me");
    // If this link were followed, the entry "sub/target" would overwrite the file outside. The
    // next link tests the same for the last part of a path.
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/sub").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target").c_str(), (dest + "/file.txt").c_str()), 0);
    ASSERT_EQ(Python("import sys, zipfile, os\n"
                     "with zipfile.ZipFile(os.path.join(sys.argv[1], 'a.zip'), 'w') as z:\n"
                     "    z.writestr('file.txt', 'new content')\n"
                     "    z.writestr('sub/target', 'through the link')\n"),
              0);
    // "sub/target" cannot be extracted without passing through the link, so the result is false
    // although file.txt succeeds.
    EXPECT_FALSE(VykCore::Unzip(FileName(Path("a.zip")), FolderName(dest)));
    EXPECT_EQ(ReadFile(outside + "/target"), "keep me");
    // The link itself was replaced by the file.
    EXPECT_TRUE(S_ISREG(Stat(dest + "/file.txt").st_mode));
    EXPECT_EQ(ReadFile(dest + "/file.txt"), "new content");
}

TEST_F(ZipTest, UnzipOfZipsArchiveAndTheCallback)
{
    const std::string src = Path("src");
    ASSERT_EQ(Shell("mkdir -p '" + src + "/d' && printf one > '" + src + "/one.txt' && printf two > '" + src +
                    "/two.txt' && printf three > '" + src + "/d/three.txt' && ln -s /etc '" + src + "/etc-link'"),
              0);
    // The -y option stores the link itself and not what it points to, so the archive holds a real
    // link entry.
    ASSERT_EQ(Shell("cd '" + src + "' && zip -qry ../z.zip ."), 0);

    std::vector<std::string> seen;
    const std::string dest = Path("dest");
    EXPECT_FALSE(VykCore::Unzip(FileName(Path("z.zip")), FolderName(Path("never")), Refuse, nullptr));
    EXPECT_FALSE(Exists(Path("never")));
    // The stored link is refused; the callback refuses two.txt.
    EXPECT_FALSE(VykCore::Unzip(FileName(Path("z.zip")), FolderName(dest), RefuseOne, &seen));
    EXPECT_EQ(ReadFile(dest + "/one.txt"), "one");
    EXPECT_EQ(ReadFile(dest + "/d/three.txt"), "three");
    EXPECT_FALSE(Exists(dest + "/two.txt"));
    EXPECT_FALSE(Exists(dest + "/etc-link"));
    // zip adds the files in the order the folder yields them, which is not fixed.
    std::sort(seen.begin(), seen.end());
    // Neither the link nor the folder entry "d/" is in the list: the callback is asked only about
    // entries that would become files.
    EXPECT_EQ(seen, (std::vector<std::string>{"d/three.txt 5 " + dest + "/d/three.txt", "one.txt 3 " + dest + "/one.txt",
                                              "two.txt 3 " + dest + "/two.txt"}));
    EXPECT_FALSE(VykCore::Unzip(FileName(Path("missing.zip")), FolderName(dest)));
}

// An input that yields some bytes and then fails.
class FailingStream : public wxInputStream {
protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        // Asked for 4096 bytes at a time, the stream gives 4096, then 904, then the error. Setting
        // m_lasterror is what makes this a failure; returning 0 alone would not report one.
        if (m_given >= 5000) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
        const size_t n = std::min<size_t>(size, 5000 - m_given);
        memset(buffer, 'f', n);
        m_given += n;
        return n;
    }

private:
    size_t m_given = 0;
};

class ZipOutputStreamTest : public ZipTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since it checks the temporary folder that the tests write
        // to. The secrets are needed by AddEncryptedString and by the decryption in the test.
        ZipTest::SetUp();
        ASSERT_TRUE(VykTest::ProvisionTestSecrets());
    }
};

TEST_F(ZipOutputStreamTest, EntriesFromEveryKindOfSourceAreReadByPeers)
{
    // The mode 0640 is checked again below in the archive's external_attr.
    WriteFile(Path("local.txt"), "local file content", 0640);
    const std::string zip = Path("out.zip");
    {
        // The limit of 100 bytes is low on purpose: the string of 101 characters further down is
        // just too large and is replaced by a short note under the same entry name.
        VykCore::CZipOutputStream out(W(zip), 100);
        EXPECT_EQ(out.GetMaxFileSize(), 100u);
        out.SetDefaultFolder("report");
        EXPECT_TRUE(out.AddFromString(W("t\xc3\xa9xt"), W("str\xc3\xa9.txt")));
        // The length is passed separately because the data starts with a NUL byte.
        EXPECT_TRUE(out.AddFromMemory("\x00\x01\x02", 3, "mem.bin", "sub"));
        EXPECT_TRUE(out.AddFromLocalFile(W(Path("local.txt")), true, "files"));
        // For a missing file the last argument decides the result: true makes it count as success,
        // false as failure. Neither call leaves an entry, as the list of names below shows.
        EXPECT_TRUE(out.AddFromLocalFile(W(Path("missing.txt")), true, "files", true));
        EXPECT_FALSE(out.AddFromLocalFile(W(Path("missing.txt")), true, "files", false));
        EXPECT_TRUE(out.AddFromString(wxString('x', 101), "big.txt"));
        EXPECT_TRUE(out.AddEncryptedString(W("secret \xc3\xa9"), "secret.bin"));
        FailingStream failing;
        // The call fails, but the entry has been started and stays in the archive, which must
        // still pass the checks of unzip and Python.
        EXPECT_FALSE(out.AddFromStream(failing, false, "failing.bin"));
        EXPECT_TRUE(out.Close());
    }
    EXPECT_EQ(Shell("unzip -tq '" + zip + "' >/dev/null"), 0);
    ASSERT_EQ(Python("import sys, zipfile, os\n"
                     "d = sys.argv[1]\n"
                     "z = zipfile.ZipFile(os.path.join(d, 'out.zip'))\n"
                     "assert z.testzip() is None\n"
                     "names = [i.filename for i in z.infolist()]\n"
                     "assert names == ['report/str\\u00e9.txt', 'report/sub/mem.bin', 'report/files/local.txt',\n"
                     "    'report/big.txt', 'report/secret.bin', 'report/failing.bin'], names\n"
                     "for i in z.infolist(): assert i.flag_bits & 0x800, i.filename\n"
                     "assert z.read('report/str\\u00e9.txt') == 't\\u00e9xt'.encode()\n"
                     "assert z.read('report/sub/mem.bin') == b'\\x00\\x01\\x02'\n"
                     "assert z.read('report/files/local.txt') == b'local file content'\n"
                     "big = z.getinfo('report/big.txt')\n"
                     "assert big.comment == b'Content too large', big.comment\n"
                     "assert z.read(big) == b\"File 'report/big.txt' is too large (101 bytes).\\r\\n"
                     "It has been omitted from the report.\\r\\n\", z.read(big)\n"
                     "assert z.getinfo('report/str\\u00e9.txt').internal_attr & 1\n"
                     "assert not z.getinfo('report/sub/mem.bin').internal_attr & 1\n"
                     "assert (z.getinfo('report/files/local.txt').external_attr >> 16) & 0o777 == 0o640\n"
                     "open(os.path.join(d, 'secret.bin'), 'wb').write(z.read('report/secret.bin'))\n"),
              0);
    const std::string container = ReadFile(Path("secret.bin"));
    // The text is 9 bytes in UTF-8, while its container takes 40, so a change to the encrypted
    // format shows here first.
    EXPECT_EQ(container.size(), 8u + 16u + 16u);
    wxMemoryOutputStream plain;
    ASSERT_TRUE(VykCore::Crypt_SymmKeyOp(container.data(), container.size(), plain, false, false, 2));
    // CopyTo fills memory that the caller provides, so the string gets its full length before the
    // copy.
    const size_t n = size_t(plain.GetLength());
    std::string text(n, '\0');
    plain.CopyTo(&text[0], n);
    EXPECT_EQ(text, "secret \xc3\xa9");
}

TEST_F(ZipOutputStreamTest, LargeLocalFileIsReplacedByItsDescription)
{
    WriteFile(Path("large.log"), std::string(5000, 'L'));
    wxFFileOutputStream file(W(Path("l.zip")), "wb");
    {
        // 5000 bytes exceed the limit of 4096, so the entry holds a description. For a local file
        // it also gives the path and the time of change, which the note for a string in the test
        // above does not have.
        VykCore::CZipOutputStream out(file, 4096, 9, true);
        EXPECT_TRUE(out.AddFromLocalFile(W(Path("large.log")), false));
        EXPECT_TRUE(out.Close());
    }
    // The stream was told to take charge of the file, so the file must be closed by now although
    // the variable is still in scope. Python could otherwise read an archive that is not fully
    // written.
    EXPECT_FALSE(file.IsOk() && file.GetFile()->IsOpened());
    ASSERT_EQ(Python("import sys, zipfile, os\n"
                     "d = sys.argv[1]\n"
                     "z = zipfile.ZipFile(os.path.join(d, 'l.zip'))\n"
                     "t = z.read('large.log').decode()\n"
                     "m = int(os.stat(os.path.join(d, 'large.log')).st_mtime)\n"
                     "exp = (\"File 'large.log' is too large (5000 bytes).\\r\\nIt has been omitted from the report.\\r\\n\"\n"
                     "       'Local path: %s\\r\\nLast modified: %d\\r\\n' % (os.path.join(d, 'large.log'), m))\n"
                     "assert t == exp, (t, exp)\n"),
              0);
}

// A domain that is shutting down ends the entry early; the archive stays well-formed.
TEST_F(ZipOutputStreamTest, DomainShutdownEndsTheEntryEarly)
{
    VykCore::CDom* dom = nullptr;
    {
        CLogCapture quiet;
        dom = VykCore::CDom::New("zip.shutdown");
    }
    ASSERT_NE(dom, nullptr);
    // Shutdown is requested before the stream exists, so the entry is stopped at the first chance
    // and the result does not depend on timing.
    dom->RequestShutdown();
    VykCore::CDom* previous = VykCore::CDom::SetThreadDom(dom);
    // Both start with the opposite of what is expected, so a value that was not set would fail the
    // checks.
    bool added = true, closed = false;
    {
        // The size limit is far above 100000 bytes, so only the shutdown can cut the entry short.
        VykCore::CZipOutputStream out(W(Path("s.zip")), 1u << 30);
        added = out.AddFromString(wxString('s', 100000), "s.txt");
        closed = out.Close();
    }
    // The thread must let go of the domain before it is deleted. The checks on the results come
    // after this clean-up, so a failure there does not leave the domain set.
    VykCore::CDom::SetThreadDom(previous);
    {
        CLogCapture quiet;
        VykCore::CDom::Delete("zip.shutdown");
    }
    EXPECT_FALSE(added);
    EXPECT_TRUE(closed);
    // One piece of 4096 bytes was written before the stop. The entry is still closed properly, so
    // its checksum matches the shortened data.
    ASSERT_EQ(Python("import sys, zipfile, os\n"
                     "z = zipfile.ZipFile(os.path.join(sys.argv[1], 's.zip'))\n"
                     "assert z.testzip() is None\n"
                     "assert z.read('s.txt') == b's' * 4096\n"),
              0);
}

} // namespace

// A file that fails when it is written out ends in false, once, without a crash; an archive
// that was at the place is left as it was and no partial archive stays behind.
TEST_F(ZipOutputStreamTest, WritingToAFullDeviceFailsCleanly)
{
    {
        VykCore::CZipOutputStream out(W("/dev/full"), 1000000);
        // Writes to /dev/full fail for lack of space, but buffering can delay the error, so the
        // result here is left open and Close is the call that must report it.
        out.AddFromString(W(std::string(100000, 'x')), "big.txt");
        EXPECT_FALSE(out.Close());
    }
    WriteFile(Path("a.txt"), "a");
    EXPECT_FALSE(VykCore::Zip(wxFileName("/dev/full"), FileName(Path("a.txt"))));
    EXPECT_TRUE(S_ISCHR(Stat("/dev/full").st_mode)); // never replaced
    // nor a folder or a link
    ASSERT_EQ(0, Shell("mkdir '" + Path("folder.zip") + "' && ln -s a.txt '" + Path("link.zip") + "'"));
    EXPECT_FALSE(VykCore::Zip(FileName(Path("folder.zip")), FileName(Path("a.txt"))));
    EXPECT_FALSE(VykCore::Zip(FileName(Path("link.zip")), FileName(Path("a.txt"))));
    EXPECT_TRUE(S_ISDIR(Stat(Path("folder.zip")).st_mode));
    EXPECT_TRUE(S_ISLNK(Stat(Path("link.zip")).st_mode));
    // link.zip points to a.txt, so writing through the link would have destroyed this content.
    EXPECT_EQ("a", ReadFile(Path("a.txt")));
}

TEST_F(ZipTest, FailedZipKeepsTheArchiveThatWasThere)
{
    WriteFile(Path("old.zip"), "old archive");
    WriteFile(Path("a.txt"), "a");
    // The source is missing, so no archive can be made; the old file must survive this with its
    // content unchanged.
    EXPECT_FALSE(VykCore::Zip(FileName(Path("old.zip")), FileName(Path("missing.txt"))));
    EXPECT_EQ("old archive", ReadFile(Path("old.zip")));
    EXPECT_FALSE(VykCore::Zip(FileName(Path("")), FileName(Path("a.txt")))); // no file name
    // A run that succeeds does replace the old file. After it the folder holds just old.zip and
    // a.txt, which is what the count of 2 at the end stands for.
    EXPECT_TRUE(VykCore::Zip(FileName(Path("old.zip")), FileName(Path("a.txt"))));
    EXPECT_EQ(0, Shell("unzip -tq '" + Path("old.zip") + "' >/dev/null"));
    // no temporary file stays behind
    EXPECT_EQ(0, Shell("test $(ls -A '" + tmp_.Path() + "' | wc -l) -eq 2"));
}

// An archive written inside the tree it archives leaves itself out.
TEST_F(ZipTest, ArchiveInsideItsTreeLeavesItselfOut)
{
    ASSERT_EQ(0, Shell("mkdir -p '" + Path("tree/sub") + "'"));
    WriteFile(Path("tree/sub/a.txt"), "a");
    // This file is in the tree before the run starts, so it has to be recognized as the target's
    // own place and not merely as a file that is new.
    WriteFile(Path("tree/self.zip"), "an older archive");
    ASSERT_TRUE(VykCore::Zip(FileName(Path("tree/self.zip")), FolderName(Path("tree"))));
    // Here self.zip is an ordinary file of the tree and belongs in the archive; only again.zip is
    // left out.
    ASSERT_TRUE(VykCore::Zip(FileName(Path("tree/sub/again.zip")), FolderName(Path("tree"))));
    WriteFile(Path("list.py"), "import sys, zipfile\nprint(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))\n");
    // Python prints the sorted names as a list, so the shell can compare them as one text whatever
    // their order in the archive.
    EXPECT_EQ(0, Shell("test \"$(python3 '" + Path("list.py") + "' '" + Path("tree/self.zip") +
                       "')\" = \"['sub/a.txt']\""));
    EXPECT_EQ(0, Shell("test \"$(python3 '" + Path("list.py") + "' '" + Path("tree/sub/again.zip") +
                       "')\" = \"['self.zip', 'sub/a.txt']\""));
}
