/*
 * Exercises the file helpers on real files in a scratch folder and compares the outcome with an
 * independent source, such as lstat, the stat command or a plain read. Most tests go through
 * FileUtilTest: Path() names an entry in the folder, W() turns that name into the wide string the
 * helpers take, and Exists() or ReadFile() looks at what is left on disk. Steps inside a test
 * build on each other, so files made early serve as targets or bystanders later. Where a failure
 * has to be reported, a CLogCapture is created before the failing call and its messages are
 * counted afterwards.
 */
#include "common/FileUtil.h"
#include "LogCapture.h"
#include "FolderTest.h"
#include "TestSupport.h"
#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace VykCore;

namespace {

std::string Output(const std::string& command) { return VykTest::CommandText(command); }

// Uses lstat, so a symbolic link counts as existing even when its target does not. A failing lstat
// of whatever cause reads as absent.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Conversion stops at the first NUL because it goes through c_str(). A path with an embedded NUL
// therefore has to be extended after the conversion, as BadPathsWriteNothing does.
wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

class FileUtilTest : public VykTest::FolderTest {
protected:
    FileUtilTest() : FolderTest("vyk_fileutil") {}
};

TEST(FileTimes, Conversions)
{
    EXPECT_EQ(0, FileTimestampToJTime(kFileTimeTo1970));
    // 10000 file time units make one millisecond, so a unit is 100 ns.
    EXPECT_EQ(1, FileTimestampToJTime(kFileTimeTo1970 + 10000));
    // Times before 1970 come out as 0 instead of a negative number, even for the file time 0.
    EXPECT_EQ(0, FileTimestampToJTime(0));
    EXPECT_EQ(0, FileTimestampToJTime(kFileTimeTo1970 - 1));
    EXPECT_EQ(FileTimestampToJTime(kFileTimeTo1970 + 123456789), FileTimestampToJTimeWindows(kFileTimeTo1970 + 123456789));
    // This variant starts at 1970 and divides by a million: 1500000 gives 1. The remainder is
    // dropped towards zero, so -1500000 gives -1 and not -2, and negative times are kept rather
    // than clamped to 0.
    EXPECT_EQ(1, FileTimestampToJTimeUnix(1500000));
    EXPECT_EQ(-1, FileTimestampToJTimeUnix(-1500000));
    VykPlatform::FileTime t;
    t.seconds = 1;
    t.nanoseconds = 500000000;
    EXPECT_EQ(1500, FileTimestampToJTime(ToFileTime(t)));
    // Scaling this many seconds to 100 ns units would overflow 64 bits, hence the expected limits
    // in both directions.
    t.seconds = INT64_MAX / 2;
    EXPECT_EQ(INT64_MAX, ToFileTime(t)); // far beyond a file time's range: saturated
    t.seconds = INT64_MIN / 2;
    EXPECT_EQ(INT64_MIN, ToFileTime(t));
    // The saturated minimum is still a time before 1970, so it has to end at 0 and must not wrap
    // around to a large positive value.
    EXPECT_EQ(0, FileTimestampToJTime(ToFileTime(t)));
}

TEST_F(FileUtilTest, TimestampsAgreeWithTheStatCommand)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("f"), "hello"));
    // Access and write times get different instants, so swapped outputs would be noticed. The
    // fractions .7 and .25 show that parts of a second survive.
    ASSERT_EQ(0, system(("touch -a -d '2001-02-03 04:05:06.7 UTC' '" + Path("f") + "'").c_str()));
    ASSERT_EQ(0, system(("touch -m -d '2011-12-13 14:15:16.25 UTC' '" + Path("f") + "'").c_str()));
    // Values that no successful call would return here, so an output left unfilled fails the
    // checks below.
    int64_t access = -1, write = -1, creation = -1;
    uint64_t size = 0;
    VykPlatform::FileStatus st;
    ASSERT_TRUE(GetFileTimestamps(W(Path("f")), &access, &write, &creation, &size, &st));
    EXPECT_EQ(5u, size);
    // 981173106 seconds since 1970 plus 700 ms; the write time below is 1323785716 seconds plus
    // 250 ms.
    EXPECT_EQ(981173106700, FileTimestampToJTime(access));
    EXPECT_EQ(1323785716250, FileTimestampToJTime(write));
    const std::string s = Output("stat -c '%X %Y %W %Z' '" + Path("f") + "'");
    long long x = 0, y = 0, w = 0, z = 0;
    ASSERT_EQ(4, std::sscanf(s.c_str(), "%lld %lld %lld %lld", &x, &y, &w, &z));
    EXPECT_EQ(x, FileTimestampToJTime(access) / 1000);
    EXPECT_EQ(y, FileTimestampToJTime(write) / 1000);
    // stat prints 0 for %W when the birth time is unknown. The creation time then has to equal the
    // last status change, %Z.
    EXPECT_EQ(w ? w : z, FileTimestampToJTime(creation) / 1000);
    // Only the outputs given are filled; a missing file zeroes them.
    EXPECT_TRUE(GetFileTimestamps(W(Path("f")), nullptr, &write, nullptr, nullptr));
    // The outputs still hold non-zero values from the successful calls, so the zeros below prove
    // that the failing call wrote them.
    EXPECT_FALSE(GetFileTimestamps(W(Path("none")), &access, &write, &creation, &size));
    EXPECT_EQ(0, access);
    EXPECT_EQ(0, write);
    EXPECT_EQ(0, creation);
    EXPECT_EQ(0u, size);
}

TEST_F(FileUtilTest, CopyDirectoryMakesANewFolderOnly)
{
    ASSERT_EQ(0, mkdir(Path("src").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("src/sub").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(Path("src/sub/f"), "f"));
    ASSERT_EQ(0, mkdir(Path("there").c_str(), 0700));
    {
        CLogCapture log;
        // The destination comes first. It already exists, and even an empty folder there must make
        // the copy fail without merging anything into it.
        EXPECT_FALSE(CopyDirectory(W(Path("there")), W(Path("src"))));
        EXPECT_EQ(1u, log.Count("CopyDirectory: " + W(Path("there")) + ": "));
        EXPECT_EQ(1u, log.records.size());
        // Together with the count above this shows that the refusal is logged once and that no
        // other message accompanies it.
        EXPECT_EQ(0u, log.records.size() - log.Count("CopyDirectory"));
    }
    EXPECT_FALSE(Exists(Path("there/sub")));
    // Trailing slashes are accepted on both paths, and the copy goes down into subfolders.
    EXPECT_TRUE(CopyDirectory(W(Path("copy/")), W(Path("src/"))));
    EXPECT_EQ("f", VykTest::ReadFile(Path("copy/sub/f")));
    CLogCapture log;
    // With a missing source the message names the source, and no empty destination may be left
    // behind.
    EXPECT_FALSE(CopyDirectory(W(Path("new")), W(Path("none"))));
    EXPECT_EQ(1u, log.Count("CopyDirectory: " + W(Path("none")) + ": "));
    EXPECT_FALSE(Exists(Path("new")));
}

TEST_F(FileUtilTest, BadPathsWriteNothing)
{
    ASSERT_EQ(0, mkdir(Path("src").c_str(), 0700));
    CLogCapture log;
    // A helper that handed this to the system as a C string would act on "dst" instead, so the
    // checks below look for that shortened name.
    wxString withNul = W(Path("dst"));
    withNul += wxUniChar(0);
    withNul += "x";
    EXPECT_FALSE(CopyDirectory(withNul, W(Path("src"))));
    EXPECT_FALSE(Exists(Path("dst")));
    EXPECT_TRUE(RemoveDirectoryW(withNul)); // nothing of that name can be a folder
    EXPECT_TRUE(Exists(Path("src")));
    // An empty source path must fail before the destination is created.
    EXPECT_FALSE(CopyDirectory(W(Path("d2")), wxString()));
    EXPECT_FALSE(Exists(Path("d2")));
    // 5000 characters exceed the Linux limits for a single name (255) and for a whole path (4096).
    const std::string longName(5000, 'x');
    EXPECT_FALSE(CopyDirectory(W(Path(longName)), W(Path("src"))));
    EXPECT_FALSE(ReplaceFileW(withNul, W(Path("t"))));
    EXPECT_FALSE(Exists(Path("t")));
    EXPECT_FALSE(IsSecuredFileOrDirectory(withNul));
}

TEST_F(FileUtilTest, RemoveDirectory)
{
    // A folder that is already absent counts as removed.
    EXPECT_TRUE(RemoveDirectoryW(W(Path("none"))));
    ASSERT_TRUE(VykTest::WriteFile(Path("file"), "x"));
    EXPECT_TRUE(RemoveDirectoryW(W(Path("file"))));
    EXPECT_TRUE(Exists(Path("file"))); // not a folder: left alone
    ASSERT_EQ(0, mkdir(Path("d").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("d/e").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(Path("d/e/f"), "x"));
    // With true as second argument only the contents go and the folder itself stays; the default
    // in the call below removes the folder too.
    EXPECT_TRUE(RemoveDirectoryW(W(Path("d")), true));
    EXPECT_TRUE(Exists(Path("d")));
    EXPECT_FALSE(Exists(Path("d/e")));
    EXPECT_TRUE(RemoveDirectoryW(W(Path("d/"))));
    EXPECT_FALSE(Exists(Path("d")));
}

TEST_F(FileUtilTest, ReadOneLine)
{
    // Both characters of the CR LF ending must be stripped. The UTF-16 text below needs its
    // explicit length of 10 because of the NUL bytes, and its literal is split after \xfe since
    // the following "a" would otherwise be read as a hex digit.
    ASSERT_TRUE(VykTest::WriteFile(Path("utf8"), "h\xc3\xa9llo world\r\nsecond\n"));
    // UTF-16LE with its byte-order mark
    ASSERT_TRUE(VykTest::WriteFile(Path("utf16"), std::string("\xff\xfe" "a\0b\0\n\0c\0", 10)));
    wxString line;
    ASSERT_TRUE(ReadOneLine(W(Path("utf8")), line));
    EXPECT_EQ(wxString::FromUTF8("h\xc3\xa9llo world"), line);
    ASSERT_TRUE(ReadOneLine(W(Path("utf16")), line));
    EXPECT_EQ("ab", line);
    EXPECT_FALSE(ReadOneLine(W(Path("none")), line));
    ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
    EXPECT_FALSE(ReadOneLine(W(Path("fifo")), line)); // refused, never waits for a writer
    // The stream overload continues where the previous call stopped. A last line without a newline
    // still counts as a line, and only the call after it returns false.
    wxMemoryInputStream in("one\ntwo", 7);
    ASSERT_TRUE(ReadOneLine(in, line));
    EXPECT_EQ("one", line);
    ASSERT_TRUE(ReadOneLine(in, line));
    EXPECT_EQ("two", line);
    EXPECT_FALSE(ReadOneLine(in, line));
}

// A PE header: machine, optional-header size and magic, subsystem.
std::string PeImage(uint16_t machine, uint16_t optionalSize, uint16_t magic, uint16_t subsystem, size_t length = 1024,
                    int32_t newHeader = 128)
{
    // Built with at least 1024 bytes so that the header writes stay inside the buffer, then cut to
    // the requested length at the end. A length of 200 keeps the signature at 128 but loses the
    // subsystem field at 128 + 92 = 220.
    std::string b(length < 1024 ? 1024 : length, '\0');
    // Stores the low byte first, as PE files do: 0x8664 becomes 64 86.
    auto put16 = [&b](size_t at, uint16_t v) {
        b[at] = char(v & 0xFF);
        b[at + 1] = char(v >> 8);
    };
    b[0] = 'M';
    b[1] = 'Z';
    // Offset 60 of the DOS header holds the position of the PE header.
    std::memcpy(&b[60], &newHeader, 4);
    // An offset of -4 is stored but no header is written for it. An offset of 760 passes, as 860
    // is below 1024, so that image has a complete header and can only be refused for its position.
    if (newHeader >= 0 && newHeader + 100 < 1024) {
        const size_t at = size_t(newHeader);
        std::memcpy(&b[at], "PE\0\0", 4);
        put16(at + 4, machine);
        // Offsets count from the signature: 4 bytes of signature and 20 of file header put the
        // optional header, which starts with its magic, at 24.
        put16(at + 20, optionalSize);
        put16(at + 24, magic);
        put16(at + 92, subsystem);
    }
    b.resize(length);
    return b;
}

TEST_F(FileUtilTest, ProgramImages)
{
    // Rejected PE rows differ from an accepted one in a single respect. Machine 0x8664 needs magic
    // 0x020B and an optional header of 240 bytes, machine 0x014C needs 0x010B and 224; one byte
    // less is refused. Subsystems 1, 2, 3 and 7 pass, while 9 and 10 do not.
    struct Case {
        const char* name;
        std::string content;
        bool executable;
    } cases[] = {
        {"pe64console", PeImage(0x8664, 240, 0x020B, 3), true},
        {"pe32gui", PeImage(0x014C, 224, 0x010B, 2), true},
        {"pe64native", PeImage(0x8664, 240, 0x020B, 1), true},
        {"pe64posix", PeImage(0x8664, 240, 0x020B, 7), true},
        {"pe64wrongMagic", PeImage(0x8664, 240, 0x010B, 3), false},
        {"pe64shortOptional", PeImage(0x8664, 239, 0x020B, 3), false},
        {"pe32shortOptional", PeImage(0x014C, 223, 0x010B, 3), false},
        {"peArm", PeImage(0xAA64, 240, 0x020B, 3), false},
        {"peSubsystem9", PeImage(0x8664, 240, 0x020B, 9), false},
        {"peSubsystem10", PeImage(0x8664, 240, 0x020B, 10), false},
        {"peTruncated", PeImage(0x8664, 240, 0x020B, 3, 200), false},
        {"peHeaderTooFar", PeImage(0x8664, 240, 0x020B, 3, 1024, 760), false},
        {"peHeaderNegative", PeImage(0x8664, 240, 0x020B, 3, 1024, -4), false},
        {"text", "#!/bin/sh\necho hi\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        // Each file gets mode 0755, so the result depends on the content and not on the permission
        // bits; the shell script is refused despite them.
        ASSERT_TRUE(VykTest::WriteFile(Path(c.name), c.content, 0755));
        EXPECT_EQ(c.executable, IsExecutable(W(Path(c.name)))) << c.name;
    }
    // This system's own programs.
    EXPECT_TRUE(IsExecutable("/proc/self/exe"));
    // /proc/self/exe is a symbolic link and /bin/sh often is one, so links have to be followed
    // here.
    EXPECT_TRUE(IsExecutable("/bin/sh"));
    CLogCapture log;
    EXPECT_FALSE(IsExecutable(W(Path("none"))));
    EXPECT_EQ(1u, log.Count("Unable to open file " + W(Path("none"))));
    EXPECT_FALSE(IsExecutable(W(m_dir)));
    // An invalid descriptor must give false.
    EXPECT_FALSE(FileIsExecutable("bad", -1));
}

TEST_F(FileUtilTest, NoAlternateStreams)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("f"), "x"));
    wxArrayString streams;
    // An old entry shows that the list is emptied even though the call fails. The sizes of 5 below
    // serve the same purpose.
    streams.Add("old");
    EXPECT_FALSE(FileGetAlternateStreams(W(Path("f")), streams));
    EXPECT_TRUE(streams.empty());
    int64_t size = 5, allocation = 5;
    EXPECT_FALSE(FileGetAlternateStreamInfo(W(Path("f") + ":s"), &size, &allocation));
    EXPECT_EQ(0, size);
    EXPECT_EQ(0, allocation);
}

TEST_F(FileUtilTest, ReplaceFile)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("new"), "new"));
    EXPECT_TRUE(ReplaceFileW(W(Path("new")), W(Path("target")))); // no target: a rename
    EXPECT_EQ("new", VykTest::ReadFile(Path("target")));
    EXPECT_FALSE(Exists(Path("new")));
    ASSERT_TRUE(VykTest::WriteFile(Path("newer"), "newer"));
    EXPECT_TRUE(ReplaceFileW(W(Path("newer")), W(Path("target"))));
    EXPECT_EQ("newer", VykTest::ReadFile(Path("target")));
    CLogCapture log;
    // The log tells the two paths apart: with a target present the failed step is called
    // ReplaceFile, without one it is called rename, followed by error 2, no such file.
    EXPECT_FALSE(ReplaceFileW(W(Path("none")), W(Path("target"))));
    EXPECT_EQ(1u, log.Count("agent event 3006: ReplaceFile|" + W(Path("none")) + " -> " + W(Path("target")) + "|"));
    EXPECT_EQ("newer", VykTest::ReadFile(Path("target")));
    EXPECT_FALSE(ReplaceFileW(W(Path("none")), W(Path("t2"))));
    EXPECT_EQ(1u, log.Count("agent event 3006: rename|" + W(Path("none")) + " -> " + W(Path("t2")) + "|2 ("));
    // A folder cannot take a file's place: the file stays whole.
    ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0700));
    EXPECT_FALSE(ReplaceFileW(W(Path("folder")), W(Path("target"))));
    EXPECT_EQ("newer", VykTest::ReadFile(Path("target")));
}

TEST_F(FileUtilTest, OwnerOnlyRestriction)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("f"), "x", 0644));
    ASSERT_EQ(0, mkdir(Path("d").c_str(), 0755));
    // Mode 0644 lets group and others read, which is enough to make the answer false.
    EXPECT_FALSE(IsSecuredFileOrDirectory(W(Path("f"))));
    SecureFileOrDirectory(W(Path("f")), false);
    SecureFileOrDirectory(W(Path("d")), true);
    EXPECT_TRUE(IsSecuredFileOrDirectory(W(Path("f"))));
    EXPECT_TRUE(IsSecuredFileOrDirectory(W(Path("d"))));
    // stat prints one line per path and paste joins them with a space. The folder keeps the
    // owner's execute bit, without which it could not be entered.
    EXPECT_EQ("600 700", Output("stat -c %a '" + Path("f") + "' '" + Path("d") + "' | paste -sd' '"));
    ASSERT_EQ(0, symlink("f", Path("l").c_str()));
    // Opened up again so that a change made through the link would show as 600. Securing a link
    // must log an error and leave the file behind it at 644.
    ASSERT_EQ(0, chmod(Path("f").c_str(), 0644));
    CLogCapture log;
    SecureFileOrDirectory(W(Path("l")));
    EXPECT_EQ(1u, log.Count("SetNamedSecurityInfo Error on " + W(Path("l")) + ": "));
    EXPECT_EQ("644", Output("stat -c %a '" + Path("f") + "'"));
    EXPECT_FALSE(IsSecuredFileOrDirectory(W(Path("l"))));
    EXPECT_FALSE(IsSecuredFileOrDirectory(W(Path("none"))));
    EXPECT_EQ(1u, log.Count("Error accessing security information for " + W(Path("none"))));
}

TEST_F(FileUtilTest, Inheritance)
{
    // Any valid descriptor will do, and the scratch folder is always there to open.
    const int fd = open(m_dir.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SetInheritable(fd, true));
    EXPECT_EQ(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(SetInheritable(fd, false));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    // The descriptor is closed and nothing has reused its number, so changing its flags has to
    // fail.
    EXPECT_FALSE(SetInheritable(fd, false));
}

TEST_F(FileUtilTest, MappedFiles)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("a"), "first"));
    ASSERT_TRUE(VykTest::WriteFile(Path("b"), "second"));
    ASSERT_TRUE(VykTest::WriteFile(Path("empty"), ""));
    std::unique_ptr<CMappedFile> m(CMappedFile::Create());
    ASSERT_TRUE(m);
    EXPECT_EQ(nullptr, m->m_pMemory);
    // Starts at a value no file here has, so a size left unset would be noticed.
    size_t size = 99;
    const void* p = m->Map(W(Path("a")), size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(5u, size);
    EXPECT_EQ("first", std::string(static_cast<const char*>(p), size));
    {
        // A copy sees the view but owns nothing.
        std::unique_ptr<CMappedFile> copy(CMappedFile::Create());
        *copy = *m;
        EXPECT_EQ(p, copy->m_pMemory);
    }
    // The copy has been destroyed by now. Had it unmapped the view, this read would touch memory
    // that is no longer mapped.
    EXPECT_EQ("first", std::string(static_cast<const char*>(m->m_pMemory), 5));
    // Mapping again on the same object replaces the earlier view, and the new pointer takes the
    // place of the old one.
    p = m->Map(W(Path("b")), size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("second", std::string(static_cast<const char*>(p), size));
    CLogCapture log;
    // A mapping of length zero is not possible, so an empty file gives null and size 0. The view
    // of "b" is gone as well, and the event differs from the one for a missing file.
    EXPECT_EQ(nullptr, m->Map(W(Path("empty")), size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(nullptr, m->m_pMemory);
    EXPECT_EQ(1u, log.Count("agent event 3603: " + W(Path("empty"))));
    EXPECT_EQ(nullptr, m->Map(W(Path("none")), size));
    EXPECT_EQ(1u, log.Count("agent event 3007: " + W(Path("none")) + "|"));
    // Nothing is mapped after the failed calls, and unmapping still succeeds.
    EXPECT_TRUE(m->Unmap());
}

} // namespace
