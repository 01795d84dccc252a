// The log files of worker threads: lines, masking, the error file, rotation, a folder that
// goes away, several threads writing at once.
#include "logging/sinks/Log2Disk.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "logging/Log.h"
#include "threadMgr/Runnable.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

using namespace VykCore;

namespace {

// Gives each test a domain of its own, made the current one of the test's thread, with its work
// folder inside a temporary folder. The format "%4$s" reduces a line to its message, so files can
// be compared byte for byte. Tests change settings on dom before they make a target, because a
// target reads them when it is constructed.
class Log2DiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tmp.Path().empty());
        // Neither folder is created here. The target makes them when it needs them, and tests that
        // want other contents or modes call mkdir themselves.
        work = m_tmp.Path() + "/work";
        diag = work + "/diag";
        CLogCapture quiet;   // the domain need not find the condition module
        dom = CDom::New("logfiles.test");
        ASSERT_NE(dom, nullptr);
        dom->Set("app.path.work", work);
        dom->Set("app.background", true);
        dom->Set("app.log.name", "agent");
        dom->Set("vyk.log.format", "%4$s");
        m_previous = CDom::SetThreadDom(dom);
    }
    void TearDown() override
    {
        // The thread has to let go of the domain before it is deleted below.
        CDom::SetThreadDom(m_previous);
        CLogCapture quiet;
        CDom::Delete("logfiles.test");
    }

    // One record through the target, as the framework hands it over.
    static void Emit(CLog2Disk& target, wxLogLevel level, const wxString& text)
    {
        // The record goes straight to the given target, so the target need not be the active one
        // and several can be used side by side.
        wxLogRecordInfo info(__FILE__, __LINE__, __func__, nullptr);
        target.LogRecord(level, text, info);
    }
    std::string File(const std::string& name) const { return VykTest::ReadFile(diag + "/" + name); }
    bool Exists(const std::string& name) const { return access((diag + "/" + name).c_str(), F_OK) == 0; }
    static unsigned Mode(const std::string& path)
    {
        struct stat st;
        // The mask leaves out the file type. 0xFFFF is larger than any masked mode, so a missing
        // file cannot pass for one with the expected mode.
        return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
    }
    // The names in the log folder, sorted.
    std::set<std::string> Names() const
    {
        // Stays empty when the folder cannot be opened. Names that start with a dot are left out,
        // which also removes the entries for the folder itself and its parent.
        std::set<std::string> names;
        if (DIR* d = opendir(diag.c_str())) {
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    CDom* dom = nullptr;
    std::string work, diag;

private:
    VykTest::TempFolder m_tmp{"vyk_logfiles"};
    CDom* m_previous = nullptr;
};

std::vector<std::string> Lines(const std::string& text)
{
    // The newline that ends the last line does not produce an extra empty line, so the size is the
    // number of records written.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A target whose settings a test can read again at once.
class Reloading : public CLog2Disk {
public:
    using CLog2Disk::GetSettings;
};

class Worker : public CRunnable {
public:
    explicit Worker(std::function<void()> body) : m_body(std::move(body)) {}
    // Stops the thread while m_body still exists; the destructor of the base class runs only after
    // the member is gone.
    ~Worker() override { StopThread(nullptr); }
    const char* GetThreadName() override { return "writer"; }
    void OnRun() override { m_body(); }

private:
    std::function<void()> m_body;
};

} // namespace

TEST_F(Log2DiskTest, LinesGoToTheDomainsFilesWithOwnerOnlyModes)
{
    CLog2Disk target;
    EXPECT_EQ(wxString(diag + "/agent.log"), target.FilePath());
    Emit(target, wxLOG_Message, "first message");
    Emit(target, wxLOG_Warning, "a warning");
    Emit(target, wxLOG_Error, "an error");
    Emit(target, wxLOG_FatalError, "fatal");
    EXPECT_EQ("first message\na warning\nan error\nfatal\n", File("agent.log"));
    // Errors and fatal errors are written to both files, the warning only to the main one. The
    // loss counts in later tests rest on this.
    EXPECT_EQ("an error\nfatal\n", File("agent-err.log"));
    EXPECT_EQ(0700u, Mode(diag));
    EXPECT_EQ(0600u, Mode(diag + "/agent.log"));
    EXPECT_EQ(0600u, Mode(diag + "/agent-err.log"));
}

TEST_F(Log2DiskTest, AnExistingFileIsNarrowedToTheOwner)
{
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));
    ASSERT_EQ(0, mkdir(diag.c_str(), 0755));
    // Starts wider than the target's own mode, so the test shows both that the old content is kept
    // and that the mode is narrowed.
    ASSERT_TRUE(VykTest::WriteFile(diag + "/agent.log", "old\n", 0644));
    CLog2Disk target;
    Emit(target, wxLOG_Message, "new");
    EXPECT_EQ("old\nnew\n", File("agent.log"));
    EXPECT_EQ(0600u, Mode(diag + "/agent.log"));
}

TEST_F(Log2DiskTest, TheDefaultFormatAndTheBareMessage)
{
    dom->SetNil("vyk.log.format");
    CLog2Disk target;
    wxLogRecordInfo info("common/x.cpp", 12, "VykCore::Fn", nullptr);
    target.LogRecord(wxLOG_Message, "with the default format", info);
    const std::string text = File("agent.log");
    EXPECT_NE(std::string::npos, text.find("[Message/3] | with the default format | common/x.cpp:12:VykCore::Fn | "))
        << text;
    EXPECT_NE(std::string::npos, text.find(":*unknown*\n")) << text;
}

TEST_F(Log2DiskTest, SecretsAreMaskedInLinesAndInCollectedRecords)
{
    // A refused log name makes an error record while the settings are read (and the default
    // name is used); the record is written after the line, masked like the line.
    dom->Set("app.log.name", "x/password=hunter2");
    CLog2Disk target;
    // The first value ends at the tab. The second runs to the end of the line, so the last s3cr3t
    // vanishes as part of the token's value.
    Emit(target, wxLOG_Message, "login password:  s3cr3t value\tafter; token=abc; again s3cr3t");
    const std::string text = File("vy_agent.log");
    EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
    EXPECT_EQ(std::string::npos, text.find("hunter2")) << text;
    EXPECT_EQ(std::string::npos, text.find("abc")) << text;
    EXPECT_NE(std::string::npos, text.find("login password:  *****\tafter; token=*****")) << text;
    EXPECT_NE(std::string::npos, text.find("Log name \"x/password=*****")) << text;

    dom->Set("vyk.log.sensitive", false);
    // A new target reads the changed setting. The log name is still refused, so it writes to the
    // same default file.
    CLog2Disk plain;
    Emit(plain, wxLOG_Message, "password=visible");
    EXPECT_NE(std::string::npos, File("vy_agent.log").find("password=visible"));
}

TEST_F(Log2DiskTest, LogNamesArePlainNames)
{
    // A dot inside a name is fine, but "." and "..", separators of either kind, a NUL, a line
    // break, bytes that are not UTF-8 and 201 characters are refused. The empty name is not
    // refused: it selects the default, vy_agent.
    const struct {
        std::string name;
        const char* file;
    } cases[] = {
        {"agent.one", "agent.one.log"},
        {"", "vy_agent.log"},
        {"../escape", "agent.log"},
        {"a/b", "agent.log"},
        {"a\\b", "agent.log"},
        {"..", "agent.log"},
        {".", "agent.log"},
        {std::string("a\0b", 3), "agent.log"},
        {"line\nbreak", "agent.log"},
        {"\xff\xfe", "agent.log"},
        {std::string(201, 'n'), "agent.log"},
    };
    for (const auto& c : cases) {
        dom->Set("app.log.name", "agent");
        // The target starts out with "agent" and then reads the name under test, so a refused name
        // can be told from the empty one: the first stays with agent.log, the second moves to
        // vy_agent.log.
        Reloading target;
        dom->Set("app.log.name", c.name);
        target.GetSettings(true);
        EXPECT_EQ(wxString(diag + "/" + c.file), target.FilePath()) << c.name;
        if (std::string(c.file) == "agent.log") {
            // A refused name keeps the name in use and says so in the file.
            Emit(target, wxLOG_Message, "probe");
            const std::vector<std::string> lines = Lines(File("agent.log"));
            ASSERT_GE(lines.size(), 2u) << c.name;
            // The file grows from case to case, so only its end is checked. The report made while
            // the settings were read is written after the probe, which leaves the probe second to
            // last.
            EXPECT_EQ("probe", lines[lines.size() - 2]) << c.name;
            EXPECT_EQ(0u, lines.back().find("Error: Log name \"")) << lines.back();
        }
    }
    // A fresh target with a refused name takes the default.
    dom->Set("app.log.name", "../x");
    CLog2Disk fresh;
    EXPECT_EQ(wxString(diag + "/vy_agent.log"), fresh.FilePath());
    // Taken literally, "../escape" and "../x" would have put these files one level up, in the work
    // folder.
    EXPECT_NE(0, access((work + "/escape.log").c_str(), F_OK));
    EXPECT_NE(0, access((work + "/x.log").c_str(), F_OK));
}

TEST_F(Log2DiskTest, SizeAndCountSettingsOutsideTheirRangesAreIgnored)
{
    const struct {
        int64_t size, files;
        int wantSize, wantFiles;
    } cases[] = {{0, 1, 10, 5}, {101, 101, 10, 5}, {1, 2, 1, 2}, {100, 100, 100, 100}, {-3, 7, 10, 7}};
    // Sizes from 1 to 100 and counts from 2 to 100 are taken; otherwise the defaults 10 and 5
    // stay. The two are judged separately: with -3 and 7 the size stays 10 while the count becomes
    // 7.
    for (const auto& c : cases) {
        dom->Set("vyk.log.maxSize", c.size);
        dom->Set("vyk.log.maxFiles", c.files);
        CLog2Disk target;
        EXPECT_EQ(c.wantSize, target.MaxSizeMiB()) << c.size;
        EXPECT_EQ(c.wantFiles, target.MaxFiles()) << c.files;
    }
}

TEST_F(Log2DiskTest, AHostileFormatIsRefusedAndTheFormatKept)
{
    dom->Set("vyk.log.format", "%s%n%x");
    CLog2Disk target;
    // The message has format characters of its own, which must come out unchanged: it is data for
    // the format, never a format itself.
    Emit(target, wxLOG_Message, "message %s %n");
    const std::vector<std::string> lines = Lines(File("agent.log"));
    ASSERT_GE(lines.size(), 2u);
    // The default format (which the refused one did not replace), then the report.
    EXPECT_NE(std::string::npos, lines[0].find("[Message/3] | message %s %n | ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("Log format refused")) << lines[1];
}

TEST_F(Log2DiskTest, SettingsAreNotReadForEveryRecord)
{
    CLog2Disk target;
    Emit(target, wxLOG_Message, "one");   // the first record reads the settings again
    dom->Set("app.log.name", "other");
    Emit(target, wxLOG_Message, "two");
    EXPECT_EQ("one\ntwo\n", File("agent.log"));
    EXPECT_FALSE(Exists("other.log"));
}

TEST_F(Log2DiskTest, RotationKeepsMaxFiles)
{
    dom->Set("vyk.log.maxSize", int64_t(1));
    dom->Set("vyk.log.maxFiles", int64_t(4));
    CLog2Disk target;
    const wxString pad(wxUniChar('p'), 1000);
    // Lines of 1008 bytes: the last line of each round crosses 1 MiB, and that write rotates.
    const int perRound = (1 << 20) / 1008 + 1;
    int seq = 0;
    std::vector<int> firstOfRound;
    // Four files are one current and three numbered ones, so of six rounds the first three have to
    // disappear.
    for (int round = 0; round < 6; ++round) {
        firstOfRound.push_back(seq);
        for (int i = 0; i < perRound; ++i) Emit(target, wxLOG_Message, wxString::Format("%06d ", seq++) + pad);
        EXPECT_FALSE(Exists("agent.log")) << round;   // the crossing write rotated it away
    }
    EXPECT_EQ((std::set<std::string>{"agent-01.log", "agent-02.log", "agent-03.log"}), Names());
    // The newest round is numbered 01, older ones count up; the oldest rounds are gone.
    for (int k = 1; k <= 3; ++k) {
        const std::vector<std::string> lines = Lines(File(wxString::Format("agent-%02d.log", k).ToStdString()));
        ASSERT_EQ(size_t(perRound), lines.size()) << k;
        // File 01 holds round 5 and file 03 round 3, hence 6 - k. stoi stops at the space after
        // the sequence number.
        EXPECT_EQ(firstOfRound[6 - k], std::stoi(lines.front())) << k;
    }
    Emit(target, wxLOG_Message, "next");
    EXPECT_EQ("next\n", File("agent.log"));
}

TEST_F(Log2DiskTest, WithTwoFilesOnlyTheCurrentAndOneOlderExist)
{
    dom->Set("vyk.log.maxSize", int64_t(1));
    dom->Set("vyk.log.maxFiles", int64_t(2));
    CLog2Disk target;
    const wxString pad(wxUniChar('q'), 4000);
    // At 4001 bytes a line, every 263rd crosses 1 MiB. That makes three rotations after 789 lines
    // and leaves 111 in the current files. Errors fill both files alike, so both rotate.
    for (int i = 0; i < 900; ++i) Emit(target, wxLOG_Error, pad);
    EXPECT_EQ((std::set<std::string>{"agent-01.log", "agent-err-01.log", "agent-err.log", "agent.log"}), Names());
}

TEST_F(Log2DiskTest, AVanishedFolderIsMadeAgainAndAnUnusableOneCountsItsLosses)
{
    CLog2Disk target;
    Emit(target, wxLOG_Message, "before");
    ASSERT_EQ(0, std::system(("rm -rf '" + diag + "'").c_str()));
    // The counter is shared by all targets of the process, so only the difference to this value
    // means anything.
    const uint64_t lost = CLog2Disk::LostRecords();
    Emit(target, wxLOG_Message, "after the folder went");
    EXPECT_EQ("after the folder went\n", File("agent.log"));
    EXPECT_EQ(0700u, Mode(diag));
    EXPECT_EQ(lost, CLog2Disk::LostRecords());

    // The folder's place taken by a file: nothing can be written, every loss is counted.
    ASSERT_EQ(0, std::system(("rm -rf '" + diag + "'").c_str()));
    ASSERT_TRUE(VykTest::WriteFile(diag, "not a folder"));
    Emit(target, wxLOG_Message, "lost one");
    Emit(target, wxLOG_Error, "lost two");
    // The message is lost once and the error twice, for the main file and the error file: three in
    // all.
    EXPECT_EQ(lost + 3, CLog2Disk::LostRecords());
    EXPECT_EQ("not a folder", VykTest::ReadFile(diag));

    // Once it can be written again, the file tells what was lost and why.
    ASSERT_EQ(0, unlink(diag.c_str()));
    Emit(target, wxLOG_Message, "back");
    const std::vector<std::string> lines = Lines(File("agent.log"));
    ASSERT_EQ(2u, lines.size()) << File("agent.log");
    // The report comes before the record that got through and names the last failure, which was
    // the error file.
    EXPECT_EQ("3 log record(s) could not be written: unable to write " + diag + "/agent-err.log: Not a directory",
              lines[0]);
    EXPECT_EQ("back", lines[1]);
}

TEST_F(Log2DiskTest, AFileThatIsNoRegularFileIsNotWritten)
{
    ASSERT_EQ(0, mkdir(work.c_str(), 0700));
    ASSERT_EQ(0, mkdir(diag.c_str(), 0700));
    ASSERT_EQ(0, mkfifo((diag + "/agent.log").c_str(), 0600));
    ASSERT_EQ(0, symlink("/etc/passwd", (diag + "/agent-err.log").c_str()));
    const uint64_t lost = CLog2Disk::LostRecords();
    CLog2Disk target;
    // An error goes to both files, so this one record tries the FIFO and the link and counts two
    // losses.
    Emit(target, wxLOG_Error, "nowhere");   // would hang on the FIFO, or write through the link
    EXPECT_EQ(lost + 2, CLog2Disk::LostRecords());
}

TEST_F(Log2DiskTest, WorkerThreadsWriteWholeLinesAndLoseNone)
{
    dom->Set("vyk.log.maxSize", int64_t(1));
    // High enough that rotation never deletes a file, as the count below needs every line. 20000
    // lines of at least 114 bytes are more than 2 MiB, so rotation does take place.
    dom->Set("vyk.log.maxFiles", int64_t(100));
    dom->Set("vyk.log.format", "%10$s %4$s");
    InstallRunnableHooks();
    const int kThreads = 8, kLines = 2500;
    const std::string pad(100, 'z');
    std::vector<std::unique_ptr<Worker>> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back(new Worker([w, &pad] {
            for (int i = 0; i < kLines; ++i) VYK_LOG(wxLOG_Message, "w%d i%d %s", w, i, pad);
        }));
        workers.back()->SetDom(dom);
    }
    // All threads are started before the first is joined, so that their writes overlap.
    for (auto& w : workers) w->startWithDefaults();
    for (auto& w : workers) w->join();

    std::map<int, std::set<int>> seen;
    size_t total = 0;
    for (const std::string& name : Names()) {
        for (const std::string& line : Lines(File(name))) {
            int w = -1, i = -1;
            char rest[128] = {0};
            // Parsing all three fields and comparing the whole padding detects a line that was
            // torn or mixed with another. The width 127 leaves room for the NUL in rest.
            ASSERT_EQ(3, sscanf(line.c_str(), "writer w%d i%d %127s", &w, &i, rest)) << name << ": " << line;
            ASSERT_EQ(pad, rest) << line;
            // insert reports false for a pair already seen, so a line written twice fails here and
            // a lost one in the totals below.
            EXPECT_TRUE(seen[w].insert(i).second) << line;
            ++total;
        }
    }
    EXPECT_EQ(size_t(kThreads) * kLines, total);
    for (int w = 0; w < kThreads; ++w) EXPECT_EQ(size_t(kLines), seen[w].size()) << w;
    EXPECT_GE(Names().size(), 2u);   // it rotated meanwhile (at least once)
}

TEST_F(Log2DiskTest, RecordsAreHandedOnUnlessBackgroundAndWithoutAFolderOnly)
{
    CLogCapture capture;
    {
        CLog2Disk background;
        Emit(background, wxLOG_Message, "quiet");
    }
    EXPECT_EQ(0u, capture.Count("quiet"));

    dom->Set("app.background", false);
    // Outside background mode a record goes both to the file and on to the capture, masked in
    // either place.
    CLog2Disk echoing;
    Emit(echoing, wxLOG_Warning, "echoed token=abc");
    EXPECT_TRUE(capture.Has("echoed token=*****"));
    EXPECT_EQ("quiet\nechoed token=*****\n", File("agent.log"));

    dom->Set("app.background", true);
    dom->SetNil("app.path.work");
    // Without a work folder there is no file to write to, so the record is handed on even in
    // background mode, and still masked.
    CLog2Disk noFolder;
    EXPECT_TRUE(noFolder.FilePath().empty());
    Emit(noFolder, wxLOG_Message, "nowhere else password=abc");
    EXPECT_TRUE(capture.Has("nowhere else password=*****"));
    EXPECT_EQ("quiet\nechoed token=*****\n", File("agent.log"));
}

TEST_F(Log2DiskTest, AFailedRotationKeepsTheFilesAndIsTriedAgain)
{
    dom->Set("vyk.log.maxSize", int64_t(1));
    dom->Set("vyk.log.maxFiles", int64_t(3));
    ASSERT_EQ(0, mkdir(work.c_str(), 0700));
    ASSERT_EQ(0, mkdir(diag.c_str(), 0700));
    // A folder where the oldest file goes: that rename fails (not one of the errors retried).
    ASSERT_TRUE(VykTest::WriteFile(diag + "/agent-01.log", "older\n"));
    // With three files the oldest is number 02, so rotation has to move 01 there first. The file
    // inside keeps the folder from being replaced; when that step fails, 01 must not be
    // overwritten and agent.log stays in use.
    ASSERT_EQ(0, mkdir((diag + "/agent-02.log").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(diag + "/agent-02.log/keep", "x"));
    CLog2Disk target;
    const wxString pad(wxUniChar('r'), 2000);
    for (int i = 0; i < 600; ++i) Emit(target, wxLOG_Message, pad);
    const std::string current = File("agent.log");
    EXPECT_GT(current.size(), size_t(1) << 20);
    EXPECT_EQ("older\n", File("agent-01.log"));
    size_t reports = 0;
    for (size_t at = 0; (at = current.find("Error: Unable to rename ", at)) != std::string::npos; ++at) ++reports;
    EXPECT_EQ(1u, reports) << "reported once, not for every record";

    // Once the way is free, the next record rotates.
    ASSERT_EQ(0, std::system(("rm -rf '" + diag + "/agent-02.log'").c_str()));
    // The record is written first and the rotation follows, so "last" ends up at the end of
    // agent-01.log and agent.log is gone.
    Emit(target, wxLOG_Message, "last");
    EXPECT_EQ("older\n", File("agent-02.log"));
    EXPECT_FALSE(Exists("agent.log"));
    const std::string rotated = File("agent-01.log");
    EXPECT_EQ("last\n", rotated.substr(rotated.size() - 5));
}

// The folder is the domain's work folder for "diag": one separator after a work folder that
// ends with one, and no folder at all (never "/diag") for a work folder that is not UTF-8.
TEST_F(Log2DiskTest, TheFolderIsTheWorkFolderForDiag)
{
    dom->Set("app.path.work", work + "/");
    CLog2Disk slash;
    EXPECT_EQ(wxString(diag + "/agent.log"), slash.FilePath());

    dom->Set("app.path.work", std::string("\xff\xfe"));
    CLog2Disk notUtf8;
    EXPECT_TRUE(notUtf8.FilePath().empty());
}

TEST_F(Log2DiskTest, ALongRecordIsOneBoundedLineEndingInTheCutMark)
{
    dom->SetNil("vyk.log.format");   // the default line, with the position after the message
    CLog2Disk target;
    // VYK_LOG writes to the active target, unlike Emit, so the target is installed for this one
    // call and the previous one put back before the checks.
    wxLog* previous = wxLog::SetActiveTarget(&target);
    VYK_LOG(wxLOG_Message, "%s", wxString('a', 1u << 20));
    wxLog::SetActiveTarget(previous);
    const std::vector<std::string> lines = Lines(File("agent.log"));
    ASSERT_EQ(1u, lines.size());
    // The bound applies to the message; the 1024 bytes allow for the mark and the other fields of
    // the line.
    EXPECT_LT(lines[0].size(), kMaxLogRecordBytes + 1024);
    // The message's part, the mark with the bytes left out, then the rest of the line.
    const size_t first = lines[0].find(" | aaaa") + 3, mark = lines[0].find("...[cut ");
    ASSERT_NE(std::string::npos, mark);
    // first skips the separator and points at the first letter, so this is the number of letters
    // kept. The mark has to name the rest of the 1048576.
    const size_t kept = mark - first;
    EXPECT_EQ(std::string(kept, 'a'), lines[0].substr(first, kept));
    EXPECT_EQ(lines[0].substr(mark, 40).find("...[cut " + std::to_string((1u << 20) - kept) + " bytes] | "), 0u)
        << lines[0].substr(mark);
}
