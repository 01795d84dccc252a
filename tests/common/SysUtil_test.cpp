/*
 * Checks the PID file functions against real files in a temporary folder, then the process and
 * core queries against what the system itself reports. A PID goes out as decimal text with CR LF
 * and must read back as the same number.
 */
#include "common/SysUtil.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "platform/File.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VykCore;

TEST(PidFile, WrittenAtomicallyNeverThroughALink)
{
    VykTest::TempFolder tmp;
    const std::string path = tmp.Path() + "/agent.pid";
    ASSERT_TRUE(WriteThisPidToFile(4242, wxString::FromUTF8(path)));
    EXPECT_EQ("4242\r\n", VykTest::ReadFile(path));
    EXPECT_EQ(4242ul, ReadPidFile(wxString::FromUTF8(path)));
    ASSERT_TRUE(WritePidFile(wxString::FromUTF8(path)));
    EXPECT_EQ((unsigned long)getpid(), ReadPidFile(wxString::FromUTF8(path)));

    struct Case {
        unsigned long pid;
        std::string path;
        bool result;
    } cases[] = {
        {0, tmp.Path() + "/zero.pid", true},
        {7, tmp.Path() + "/missing/x.pid", false},   // a failure is false, nothing is made
        {7, tmp.Path(), false},                      // a folder
        {7, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, WriteThisPidToFile(c.pid, wxString::FromUTF8(c.path))) << c.path;
        // PID 0 counts as success although no file is made for it.
        if (c.pid == 0) {
            EXPECT_FALSE(VykPlatform::PathExists(c.path.c_str()));
        }
    }
    EXPECT_FALSE(VykPlatform::PathExists((tmp.Path() + "/missing").c_str()));

    const std::string target = tmp.Path() + "/target";
    ASSERT_TRUE(VykTest::WriteFile(target, "99\r\n"));
    const std::string link = tmp.Path() + "/link.pid";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // The link must neither be followed nor replaced: the target keeps 99, and reading through the
    // link gives 0 even though the target holds a valid number.
    EXPECT_FALSE(WriteThisPidToFile(5, wxString::FromUTF8(link)));
    EXPECT_EQ("99\r\n", VykTest::ReadFile(target));
    EXPECT_EQ(0ul, ReadPidFile(wxString::FromUTF8(link)));
    struct stat st;
    // lstat looks at the link itself, where stat would report the target.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(SysUtil, ImagePathAndCores)
{
    EXPECT_EQ(wxString::FromUTF8(VykPlatform::ExecutablePath()), GetCommandLineW((unsigned long)getpid()));
    CLogCapture log;
    // Linux hands out no PID this high, so the lookup has to fail.
    EXPECT_TRUE(GetCommandLineW(4000000000ul).IsNull());
    EXPECT_EQ(1u, log.Count("Error retrieving process handle for PID 4000000000"));
    EXPECT_EQ(int(sysconf(_SC_NPROCESSORS_ONLN)), GetNumberOfCores());
}
