/*
 * Checks where crash dumps are written and which dump is reported afterwards. The first test
 * installs the handler, writes a dump on request and follows it into the event log, then makes
 * both steps fail. The second sets file times by hand, since these serve as the crash times, and
 * describes the system's dumps through registry values. The handler and the registry values
 * outlast a single call, so the order of steps within a test matters.
 */
#include "msw/CrashHandler.h"
#include "../platform/PlatformRoot.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "platform/CrashDump.h"
#include "platform/EventLog.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include <sys/stat.h>
#include <utime.h>
#include <cstdlib>

using namespace VykCore;
using VykPlatform::RegValue;

namespace {
class CrashHandlerTest : public PlatformRootTest {
protected:
    // The handler goes first, while the root that its dump path lies under is still set up.
    void TearDown() override
    {
        VykPlatform::RemoveCrashHandler();
        PlatformRootTest::TearDown();
    }
    // Adds to the key and clears nothing, so values from an earlier call stay: the third case
    // below runs with the MinidumpDir and DumpFile of the first two still present.
    void Control(const std::vector<std::pair<std::string, RegValue>>& values)
    {
        VykPlatform::RegistryKey key;
        ASSERT_TRUE(key.Open("HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl", VykPlatform::RegOpen::Create));
        for (const auto& v : values) ASSERT_TRUE(key.SetValue(v.first, v.second));
    }
    // The time is set after the write, because writing would move it to the present. The folder
    // must already exist.
    std::string File(const std::string& name, time_t mtime)
    {
        const std::string path = m_dir + "/" + name;
        EXPECT_TRUE(VykTest::WriteFile(path, "x"));
        struct utimbuf t = {mtime, mtime};
        utime(path.c_str(), &t);
        return path;
    }
};
} // namespace

TEST_F(CrashHandlerTest, InitAndCoreDumpNameTheFileWritten)
{
    const std::string dump = m_dir + "/crash/sub/agent.dmp";
    InitCrashHandler(wxString::FromUTF8(dump), "vyk test", false);
    EXPECT_EQ(dump, VykPlatform::InstalledDumpPath());
    EXPECT_FALSE(VykPlatform::PathExists(dump.c_str())) << "only a crash makes the dump";
    struct stat st;
    ASSERT_EQ(0, stat((m_dir + "/crash/sub").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    const std::string other = m_dir + "/crash/other.dmp";
    // The event carries the source name given to InitCrashHandler, though the dump goes to a path
    // other than the installed one.
    EXPECT_EQ(wxString::FromUTF8("Mini-dump written to " + other), CoreDump(wxString::FromUTF8(other)));
    const auto events = VykPlatform::ReadEventLog();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<std::string>{other}, events[0].strings);
    EXPECT_EQ("vyk test", events[0].source);

    // Failures: the reason, nothing written, the installation unchanged.
    CLogCapture log;
    // Installing made the missing folders, but CoreDump does not: a path in an absent folder
    // fails.
    EXPECT_TRUE(CoreDump(wxString::FromUTF8(m_dir + "/missing/x.dmp")).StartsWith("Unable to create file "));
    EXPECT_EQ("Unable to create mini-dump file.", CoreDump(""));
    InitCrashHandler(wxString::FromUTF8(m_dir + "/" + std::string(2000, 'p')), "src", true);
    EXPECT_EQ(1u, log.Count("Unable to install the crash handler for"));
    EXPECT_EQ(dump, VykPlatform::InstalledDumpPath());
    EXPECT_EQ(1u, VykPlatform::ReadEventLog().size());
}

TEST_F(CrashHandlerTest, CrashHappenedPicksTheNewerOfAgentAndSystemDumps)
{
    wxDateTime when;
    wxArrayString files;
    EXPECT_FALSE(CrashHappened(when, files));   // nothing installed, no CrashControl key

    const std::string minis = m_dir + "/Minidump";
    ASSERT_TRUE(VykPlatform::MakeFolders(minis));
    File("Minidump/010124-12345-01.dmp", 1000);
    const std::string newest = File("Minidump/020124-12345-02.dmp", 3000);
    // The three decoys are dated 9000, later than the true newest at 3000, so accepting one of
    // them would change the answer.
    File("Minidump/short.dmp", 9000);                  // name too short
    File("Minidump/.030124-12345-03.dmp", 9000);       // hidden
    File("Minidump/040124-12345-04.txt", 9000);        // not a dump
    ASSERT_EQ(0, setenv("VYK_TEST_DUMPS", m_dir.c_str(), 1));
    const std::string memory = File("MEMORY.DMP", 5000);

    struct Case {
        std::vector<std::pair<std::string, RegValue>> values;
        bool found;
        std::string file;
        time_t time;
    } cases[] = {
        {{{"CrashDumpEnabled", RegValue::Dword(3)}, {"MinidumpDir", RegValue::ExpandSz("%VYK_TEST_DUMPS%/Minidump")}},
         true, newest, 3000},
        {{{"CrashDumpEnabled", RegValue::Dword(2)}, {"DumpFile", RegValue::ExpandSz("%VYK_TEST_DUMPS%/MEMORY.DMP")}},
         true, memory, 5000},
        {{{"CrashDumpEnabled", RegValue::Dword(7)}}, false, "", 0},
        {{{"CrashDumpEnabled", RegValue::Sz("3")}}, false, "", 0},
        {{{"CrashDumpEnabled", RegValue::Dword(2)}, {"DumpFile", RegValue::Sz("/nonexistent/MEMORY.DMP")}},
         false, "", 0},
    };
    for (const Case& c : cases) {
        Control(c.values);
        // The array is shared by the cases; emptying it lets the size check count this case's file
        // alone.
        files.clear();
        wxDateTime got;
        EXPECT_EQ(c.found, GetSystemCrashDump(got, files)) << c.file;
        if (c.found) {
            ASSERT_EQ(1u, files.size());
            EXPECT_EQ(wxString::FromUTF8(c.file), files[0]);
            EXPECT_EQ(c.time, got.GetTicks());
        }
    }

    // The agent's dump against the system's: the newer wins, a tie goes to the agent.
    const std::string agent = m_dir + "/agent/agent.dmp";
    // Installing also creates the agent folder, which File needs in the loop below.
    InitCrashHandler(wxString::FromUTF8(agent), "", false);
    Control({{"CrashDumpEnabled", RegValue::Dword(2)}, {"DumpFile", RegValue::Sz(memory)}});
    // MEMORY.DMP stays at 5000 throughout. At 4000 the system's dump is reported with time 5000;
    // at 5000 and 6000 the agent's is, with its own time.
    for (time_t agentTime : {time_t(4000), time_t(5000), time_t(6000)}) {
        File("agent/agent.dmp", agentTime);
        files.clear();
        ASSERT_TRUE(CrashHappened(when, files));
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ(wxString::FromUTF8(agentTime < 5000 ? memory : agent), files[0]) << agentTime;
        EXPECT_EQ(agentTime < 5000 ? 5000 : agentTime, when.GetTicks());
    }
    unsetenv("VYK_TEST_DUMPS");
}
