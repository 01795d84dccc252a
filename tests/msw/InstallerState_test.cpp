/*
 * Checks how an installer log is turned into text and a status, and how a running installation is
 * noticed. DecodeInstallLog makes UTF-8 lines from the raw bytes, InstallStatus judges such text
 * together with two agent registry keys, and ReadInstallLog delivers both results for a file or
 * says that it is in use or unreadable. InstallerIsFree looks at two registry keys and a named
 * mutex. Apart from the decoding test, the tests run on the platform root fixture, whose registry
 * and folder m_dir they change; steps inside a test build on the values set before them.
 */
#include "msw/InstallerState.h"
#include "../platform/PlatformRoot.h"
#include "TestSupport.h"
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <string>
#include "platform/NamedMutex.h"
#include "platform/Registry.h"

using namespace VykCore;
using VykPlatform::RegistryKey;
using VykPlatform::RegOpen;
using VykPlatform::RegValue;

using InstallerStateTest = PlatformRootTest;

namespace {

// Creates the key when it is missing. An assertion that fails in here ends this helper, not the
// test that called it.
void SetNumber(const char* key, const char* name, uint32_t value)
{
    RegistryKey k;
    ASSERT_TRUE(k.Open(key, RegOpen::Create));
    ASSERT_TRUE(k.SetValue(name, RegValue::Dword(value)));
}

// The key stays without values, since its mere presence is what InstallerIsFree reacts to.
void MakeKey(const char* key)
{
    RegistryKey k;
    ASSERT_TRUE(k.Open(key, RegOpen::Create));
}

} // namespace

TEST(InstallLogText, EncodingsLinesAndSanitising)
{
    // CR LF and a lone CR both become LF, and a last line without an end gets one; empty input
    // stays empty. The UTF-32LE mark begins with the UTF-16LE mark, so the longer one has to be
    // tried first. Control characters, zeros and a lone surrogate turn into U+FFFD. Inputs with
    // zeros give their length, because a plain literal would end at the first one. Some literals
    // are split so that following letters are not read as hex digits.
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"one\ntwo\n", "one\ntwo\n"},
        {"one\r\ntwo\rthree", "one\ntwo\nthree\n"},
        {"\n\n", "\n\n"},
        {"\xEF\xBB\xBF" "caf\xC3\xA9\n", "caf\xC3\xA9\n"},
        {"caf\xE9\n", "caf\xC3\xA9\n"},                          // not UTF-8: one byte per character
        {std::string("\xFF\xFE" "a\0\r\0\n\0\xE9\0", 10), "a\n\xC3\xA9\n"},   // UTF-16LE
        {std::string("\xFE\xFF\0a\0\n\xD8\x3D\xDE\x00", 10), "a\n\xF0\x9F\x98\x80\n"}, // UTF-16BE, a pair
        {std::string("\xFF\xFE\0\0" "b\0\0\0", 8), "b\n"},       // UTF-32LE
        {std::string("\xFF\xFE\x00\xD8" "x\0", 6), "\xEF\xBF\xBDx\n"}, // lone surrogate
        {std::string("bell\x07 nul\0!", 11), "bell\xEF\xBF\xBD nul\xEF\xBF\xBD!\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, DecodeInstallLog(c.bytes)) << c.bytes;
}

TEST_F(InstallerStateTest, StatusFromTheLogAndTheAgentKeys)
{
    // Error 1903 asks for a reboot only when more text follows its full stop: "Error 1903." alone
    // is ok, and so is the longer number 19033.
    struct Case {
        const char* log;
        const char* status;
    } logOnly[] = {
        {"Product: x -- Installation completed successfully.\n", "ok"},
        {"MSI (s) (A0:B4) Scheduling reboot operation: Deleting file\n", "reboot"},
        {"Windows Installer initiated a system restart to complete\n", "reboot"},
        {"Error 1903. Scheduling reboot\n", "reboot"},
        {"Error 1903.\n", "ok"},
        {"Error 19033. x\n", "ok"},
    };
    for (const Case& c : logOnly) EXPECT_EQ(c.status, InstallStatus(c.log)) << c.log;

    // Only the agent's key: the log decides.
    SetNumber(kAgentUpgradeKey, "DelayUpgrade", 1);
    EXPECT_EQ("ok", InstallStatus("done\n"));
    // Both keys: a delayed upgrade with a reboot pending.
    SetNumber(kAgentRebootMgrKey, "RebootStatus", 3);
    // The delayed upgrade wins over the log, whose text alone would give "reboot".
    EXPECT_EQ("delayupgrade", InstallStatus("Error 1903. x\n"));
    // Both keys, nothing delayed: the log decides.
    SetNumber(kAgentRebootMgrKey, "RebootStatus", 0);
    EXPECT_EQ("reboot", InstallStatus("Error 1903. x\n"));
    EXPECT_EQ("ok", InstallStatus("done\n"));
    SetNumber(kAgentRebootMgrKey, "RebootStatus", 1);
    // A DelayUpgrade of 2 beside RebootStatus 1 is not taken as a delayed upgrade, so the log
    // decides again.
    SetNumber(kAgentUpgradeKey, "DelayUpgrade", 2);
    EXPECT_EQ("ok", InstallStatus("done\n"));
}

TEST_F(InstallerStateTest, ReadingALog)
{
    const std::string path = m_dir + "/install.log";
    ASSERT_TRUE(VykTest::WriteFile(path, "line 1\r\nScheduling reboot operation\r\n"));
    InstallLog log = ReadInstallLog(path);
    EXPECT_EQ(InstallLogState::Read, log.state);
    EXPECT_EQ("line 1\nScheduling reboot operation\n", log.text);
    EXPECT_EQ("reboot", log.status);

    // A writer that holds the file: in progress, no text.
    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // flock belongs to the open file and not to the process, so this lock also stands against the
    // second open that ReadInstallLog makes in the same process.
    ASSERT_EQ(0, flock(writer, LOCK_EX));
    log = ReadInstallLog(path);
    EXPECT_EQ(InstallLogState::InProgress, log.state);
    EXPECT_EQ("", log.text);
    // Closing the only descriptor drops the lock, and the same file can be read again.
    close(writer);
    EXPECT_EQ(InstallLogState::Read, ReadInstallLog(path).state);

    // The third path has a zero byte after the name of an existing log. It must give EINVAL; cut
    // at the zero it would open that log and succeed.
    struct Bad {
        std::string path;
        int error;
    } bad[] = {
        {m_dir + "/missing.log", ENOENT},
        {m_dir, EISDIR},
        {path + std::string(1, '\0') + "x", EINVAL},
        {"", ENOENT},
    };
    for (const Bad& b : bad) {
        log = ReadInstallLog(b.path);
        EXPECT_EQ(InstallLogState::Failed, log.state) << b.path;
        EXPECT_EQ(b.error, log.error) << b.path;
    }
}

TEST_F(InstallerStateTest, InstallerBusyByKeysOrByTheMutex)
{
    std::string message;
    EXPECT_TRUE(InstallerIsFree(0, message));

    // Another holder that owns the mutex: busy after the wait.
    {
        VykPlatform::NamedMutex other;
        ASSERT_TRUE(other.Open(kInstallerMutexName));
        ASSERT_EQ(VykPlatform::MutexWait::Acquired, other.Wait(0));
        EXPECT_FALSE(InstallerIsFree(30, message));
        EXPECT_EQ(InstallAlreadyRunningText(), message);
        // Open but not owned: free, and the check leaves it free.
        other.Release();
        EXPECT_TRUE(InstallerIsFree(30, message));
        // The other holder gets the mutex at once, which shows that the check above gave back what
        // it had taken.
        EXPECT_EQ(VykPlatform::MutexWait::Acquired, other.Wait(0));
    }

    for (const char* key : {kInstallerInProgressKey, kInstallerRollbackKey}) {
        MakeKey(key);
        // Emptied so that the text compared below has to come from this call.
        message.clear();
        EXPECT_FALSE(InstallerIsFree(0, message)) << key;
        EXPECT_EQ(InstallAlreadyRunningText(), message);
        RegistryKey root;
        ASSERT_TRUE(root.Open("HKEY_LOCAL_MACHINE"));
        // sizeof counts the literal's closing zero: 18 letters make 19, which also steps over the
        // backslash and leaves the path below the root key. The key has to go, or the next round
        // and the final check would still see it.
        ASSERT_TRUE(root.DeleteSubKey(std::string(key).substr(sizeof "HKEY_LOCAL_MACHINE")));
    }
    EXPECT_TRUE(InstallerIsFree(0, message));
}

TEST_F(InstallerStateTest, MutexThatCannotBeMadeIsReported)
{
    ASSERT_TRUE(VykTest::WriteFile(m_dir + "/mutex", "a file where the lock folder belongs"));
    std::string message;
    // Failing to make the mutex counts as not free, and its own message tells it apart from a
    // running installation.
    EXPECT_FALSE(InstallerIsFree(0, message));
    EXPECT_EQ("Failed to create/open MSI mutex", message);
}
