// The crash snapshot: the crash record, the snapshot files (owner-only, whole), the encrypted
// configuration read back by our container and by openssl, agent event 3700 and the condition.
#include "common/CoreDiagnostics.h"
#include "common/CryptTestSupport.h"
#include "common/SymmKeyOp.h"
#include "DomAgentFixture.h"
#include "TestSupport.h"
#include "platform/CrashDump.h"
#include "platform/Root.h"
#include "xml/AgentEvent.h"
#include <wx/filename.h>
#include <wx/mstream.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

using namespace VykCore;

namespace {

// The snapshot paths are kept for the life of the process: one work folder for every test.
const std::string& WorkFolder()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vyk_snapshot_XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp/vyk_snapshot");
    }();
    return dir;
}

const char* const kConfig =
    "<SecurityConfiguration><AgentConfiguration name=\"snap\" secret=\"s3cr&#233;t\"/></SecurityConfiguration>";

// Gives each test a root folder of its own with an ini file, test secrets, a stored configuration
// and a registered condition. A crash is only played: the crash handler is told where dumps go,
// and Crash() puts a file there with the wanted time. A test can then call
// CheckForCrashAndSaveSnapshot and look at the files in diag, the agent events and the condition
// count.
class CrashSnapshotTest : public DomAgentTest {
protected:
    void SetUp() override
    {
        DomAgentTest::SetUp();
        char tmpl[] = "/tmp/vyk_snaproot_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        ASSERT_TRUE(VykPlatform::SetRoot(root));
        ASSERT_TRUE(VykTest::ProvisionTestSecrets());
        work = WorkFolder();
        Shell("rm -rf '" + work + "' && mkdir -p '" + work + "'");
        diag = work + "/diag";
        dom->Set("app.path.work", work);
        dom->Set("app.name.effective", "agent");
        dom->Set("app.name.long", "vyk test");
        dom->Set("app.db.key", "test key");
        ini = root + "/agent.ini";
        ASSERT_TRUE(VykTest::WriteFile(ini, "[Agent]\nserver=example.test\n", 0644));
        dom->Set("app.path.ini", ini);
        // An application name for which no global file exists, so a snapshot has no sysFolder.ini
        // to save.
        dom->Set("app.name", "vyk-snapshot-test-no-such-app");
        ASSERT_TRUE(dom->CreateSettingsDbIfMissing());
        ASSERT_TRUE(dom->ConfigSet(kConfig));
        ASSERT_TRUE(dom->ConditionRegister("vyk.HeartbeatNow"));
        dump = root + "/crash/agent.dmp";
        ASSERT_TRUE(VykPlatform::InstallCrashHandler(dump, "", false));
    }
    void TearDown() override
    {
        VykPlatform::RemoveCrashHandler();
        DomAgentTest::TearDown();
        Shell("rm -rf '" + root + "' '" + work + "'");
    }
    static int Shell(const std::string& command) { return std::system(command.c_str()); }
    // A dump of the agent made the given number of seconds ago.
    time_t Crash(long ago)
    {
        // The dump holds no time of its own, so its file time is set back and returned for
        // comparison with the record: 3600 gives one hour ago.
        const time_t t = time(nullptr) - ago;
        EXPECT_TRUE(VykTest::WriteFile(dump, "dump"));
        struct utimbuf times = {t, t};
        EXPECT_EQ(0, utime(dump.c_str(), &times));
        return t;
    }
    std::string Record() const { return diag + "/lastCrash.ini"; }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        // lstat looks at the name itself, so a link whose target is gone still counts as existing.
        return lstat(path.c_str(), &st) == 0;
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st;
        // A symbolic link reports its own mode, 0777 on Linux, so an expected 0600 also shows that
        // the record is a file and no longer a link. A missing file gives 0 and fails the
        // comparison too.
        return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    }
    unsigned long long Raised()
    {
        // The count keeps growing over a test, so the tests compare it with an earlier reading and
        // not with a fixed number.
        unsigned long long count = 0;
        EXPECT_TRUE(dom->ConditionQuery("vyk.HeartbeatNow", count));
        return count;
    }
    // The data of the agent events 3700.
    std::vector<std::string> CrashEvents()
    {
        int code = 0;
        wxString message;
        std::vector<std::string> out;
        std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
        if (!list) return out;
        for (auto n = list->Children().GetFirst(); n; n = n->GetNext()) {
            const CAgentEvent* e = static_cast<const CAgentEvent*>(n->GetData());
            if (e->GetEventCode() == 3700) out.push_back(e->GetData().ToStdString());
        }
        return out;
    }
    std::string root, work, diag, ini, dump;
    // Trace records under this mask are let through for the fixture's life, so a CLogCapture can
    // see them.
    CTraceMasks masks{"Diag.Core"};
};

} // namespace

TEST_F(CrashSnapshotTest, SnapshotPathsAreTheDiagFiles)
{
    EXPECT_EQ(wxString::FromUTF8(diag + "/vyrconfig.p7"), GetSnapshotFile(dom, 0));
    EXPECT_EQ(wxString("agent.ini"), wxFileName(GetSnapshotFile(dom, 1)).GetFullName());
    EXPECT_EQ(wxString::FromUTF8(diag + "/sysFolder.ini"), GetSnapshotFile(dom, 2));
    // Numbers outside 0 to 2 fall back to the configuration snapshot.
    for (int other : {-1, 3, 1000}) EXPECT_EQ(GetSnapshotFile(dom, 0), GetSnapshotFile(dom, other)) << other;
    EXPECT_EQ(wxString::FromUTF8(diag + "/lastCrash.ini"), GetCrashRecordFile(dom));
}

// A fresh crash is recorded whatever the record held before; the snapshot goes with it.
TEST_F(CrashSnapshotTest, FreshCrashIsRecordedWithItsSnapshot)
{
    // None of these records may hide the new crash. The link's target holds a time later than the
    // crash, which would make the crash look known if the link were followed.
    struct Case {
        const char* name;
        const char* record;   // null: no record
        bool link;            // the record is a link to a file holding that text
    } cases[] = {
        {"no record", nullptr, false},
        {"garbage", "\x01\xff\xfe garbage [[[ =\n\x00\x80 time", false},
        {"time not a number", "time=soon\n", false},
        {"older crash", "time=1000\n[Files]\n0=/old/one.dmp\n1=/old/two.dmp\n", false},
        {"a link, not followed", "time=99999999999\n", true},
    };
    unsigned long long raised = Raised();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous case must not count for this one, and symlink below would fail on
        // a record still there.
        Shell("rm -rf '" + diag + "'");
        const std::string elsewhere = root + "/elsewhere.ini";
        if (c.record) {
            Shell("mkdir -p '" + diag + "'");
            ASSERT_TRUE(VykTest::WriteFile(c.link ? elsewhere : Record(), c.record));
            if (c.link) {
                ASSERT_EQ(0, symlink(elsewhere.c_str(), Record().c_str()));
            }
        }
        const time_t crash = Crash(3600);
        const size_t eventsBefore = CrashEvents().size();
        CLogCapture log;
        CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);

        const std::string record = VykTest::ReadFile(Record());
        EXPECT_NE(std::string::npos, record.find("time=" + std::to_string(crash) + "\n")) << record;
        EXPECT_NE(std::string::npos, record.find("[Files]\n0=" + dump + "\n")) << record;
        EXPECT_EQ(std::string::npos, record.find("/old/")) << "files of the older crash are gone";
        EXPECT_EQ(0600u, Mode(Record()));
        if (c.link) {
            EXPECT_EQ(c.record, VykTest::ReadFile(elsewhere)) << "the link's target is left alone";
        }

        const std::string p7 = diag + "/vyrconfig.p7";
        EXPECT_EQ(0600u, Mode(p7));
        const std::string stored = VykTest::ReadFile(p7);
        // openssl enc starts salted output with these eight characters.
        ASSERT_EQ("Salted__", stored.substr(0, 8));
        wxMemoryOutputStream plain;
        // With the first flag false the call undoes the wrapping; format 2 must match the one used
        // for writing.
        ASSERT_TRUE(Crypt_SymmKeyOp(stored.data(), stored.size(), plain, false, false, 2));
        const std::string xml(static_cast<const char*>(plain.GetOutputStreamBuffer()->GetBufferStart()), plain.GetSize());
        EXPECT_EQ(dom->ConfigGet(""), xml);
        // Shows that the secret is stored and not masked. The search stops before the non-ASCII
        // letter, so it does not depend on how that is written.
        EXPECT_NE(std::string::npos, xml.find("secret=\"s3cr"));

        EXPECT_EQ(VykTest::ReadFile(ini), VykTest::ReadFile(diag + "/agent.ini"));
        // The source was made with 0644, so the copy does not take over its mode.
        EXPECT_EQ(0600u, Mode(diag + "/agent.ini"));
        EXPECT_FALSE(Exists(diag + "/sysFolder.ini")) << "no global file of that application";
        // grep -v -x drops exactly the three expected names and ls -A lists hidden files too, so
        // any other name makes the test fail.
        EXPECT_EQ(0, Shell("test -z \"$(ls -A '" + diag + "' | grep -v -x -e lastCrash.ini -e vyrconfig.p7 -e agent.ini)\""))
            << "no temporary file left";

        const std::vector<std::string> events = CrashEvents();
        ASSERT_EQ(eventsBefore + 1, events.size());
        EXPECT_EQ(std::to_string(crash), events.back());
        EXPECT_EQ(++raised, Raised());
        EXPECT_EQ(1u, log.Count("Successfully wrote out encrypted config"));
    }

    // The same crash again: nothing new.
    const size_t events = CrashEvents().size();
    const std::string record = VykTest::ReadFile(Record());
    CLogCapture log;
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
    EXPECT_TRUE(log.Has("Crash information is not new, not saving snapshot"));
    EXPECT_EQ(record, VykTest::ReadFile(Record()));
    EXPECT_EQ(events, CrashEvents().size());
    EXPECT_EQ(raised, Raised());
}

TEST_F(CrashSnapshotTest, OpensslDecryptsTheConfigurationSnapshot)
{
    if (Shell("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    Crash(60);
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
    const std::string p7 = diag + "/vyrconfig.p7";
    const std::string stored = VykTest::ReadFile(p7);
    // 8 bytes of marker and 16 of salt come before the encrypted body, so more than 24 bytes must
    // be there.
    ASSERT_GT(stored.size(), 24u);
    // "Salted__", 16 bytes of salt, then AES-256-CBC under key and IV from PBKDF2-HMAC-SHA-512.
    std::string salt;
    for (size_t i = 8; i < 24; ++i) {
        char hex[3];
        // Without the cast a byte such as a0 could be widened as a negative number to ffffffa0,
        // and the three-byte buffer would keep "ff".
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(stored[i]));
        salt += hex;
    }
    ASSERT_TRUE(VykTest::WriteFile(root + "/body", stored.substr(24)));
    const std::string keyIv = root + "/keyiv";
    // 48 bytes are derived at once: 32 for the AES-256 key and 16 for the IV. openssl prints them
    // as hex pairs with colons, which tr removes, leaving 96 digits.
    ASSERT_EQ(0, Shell("openssl kdf -keylen 48 -kdfopt digest:SHA512 -kdfopt 'pass:" + VykTest::TestPassPhrase() +
                       "' -kdfopt hexsalt:" + salt + " -kdfopt iter:1000 PBKDF2 | tr -d ':\\n' > '" + keyIv + "'"));
    const std::string kv = VykTest::ReadFile(keyIv);
    ASSERT_EQ(96u, kv.size()) << kv;
    // The first 64 digits are the key and the other 32 the IV. The body no longer has its salt
    // header, hence -nosalt.
    ASSERT_EQ(0, Shell("openssl enc -d -aes-256-cbc -nosalt -K " + kv.substr(0, 64) + " -iv " + kv.substr(64) + " -in '" +
                       root + "/body' -out '" + root + "/plain'"));
    EXPECT_EQ(dom->ConfigGet(""), VykTest::ReadFile(root + "/plain"));
}

TEST_F(CrashSnapshotTest, OldCrashOrNoCrash)
{
    Shell("mkdir -p '" + diag + "'");
    const std::string before = "time=5\n[Files]\n0=/x.dmp\n";
    ASSERT_TRUE(VykTest::WriteFile(Record(), before));
    const unsigned long long raised = Raised();

    // 25 hours, or 90000 seconds, is just past the limit of 86400.
    Crash(25 * 3600);
    {
        CLogCapture log;
        CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
        EXPECT_TRUE(log.Has("Most recent crash is more than 24 hours old - ignoring it."));
    }
    EXPECT_EQ(before, VykTest::ReadFile(Record())) << "unchanged";
    EXPECT_FALSE(Exists(diag + "/vyrconfig.p7"));
    EXPECT_EQ(raised, Raised());
    EXPECT_TRUE(CrashEvents().empty());

    // With the dump gone there is no crash at all, which unlike an old crash removes the record.
    ASSERT_EQ(0, unlink(dump.c_str()));
    {
        CLogCapture log;
        CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
        EXPECT_TRUE(log.Has("No crash dumps found on this machine."));
    }
    EXPECT_FALSE(Exists(Record())) << "the record goes with the last crash";
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);   // and nothing to remove is fine
    EXPECT_FALSE(Exists(Record()));
}

TEST_F(CrashSnapshotTest, BootstrapCredentialsRecordTheCrashOnly)
{
    // Under bootstrap credentials the crash time is still recorded, but there is no file copy, no
    // event and no raised condition.
    dom->Set("app.ssl.usingBootstrapCreds", true);
    const unsigned long long raised = Raised();
    const time_t crash = Crash(10);
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
    EXPECT_NE(std::string::npos, VykTest::ReadFile(Record()).find("time=" + std::to_string(crash)));
    EXPECT_FALSE(Exists(diag + "/vyrconfig.p7"));
    EXPECT_FALSE(Exists(diag + "/agent.ini"));
    EXPECT_TRUE(CrashEvents().empty());
    EXPECT_EQ(raised, Raised());
}

TEST_F(CrashSnapshotTest, EncryptedConfigNeedsDomainAndPassPhrase)
{
    wxMemoryOutputStream out;
    EXPECT_FALSE(WriteEncryptedConfig(nullptr, out));
    EXPECT_EQ(0u, out.GetSize());
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(nullptr);   // nothing at all

    // Without the pass phrase the snapshot is not written, and an older one does not stay.
    Crash(100);
    Shell("mkdir -p '" + diag + "'");
    // Planted so that the test can tell a removed snapshot from one that was merely not written.
    ASSERT_TRUE(VykTest::WriteFile(diag + "/vyrconfig.p7", "an older snapshot"));
    // Clear acts on shared secrets and not on dom, so the end of the test provides them again.
    ProvisionedSecrets::Clear();
    CLogCapture log;
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
    EXPECT_TRUE(log.Has("Could not write out encrypted config as part of crash snapshot"));
    EXPECT_FALSE(Exists(diag + "/vyrconfig.p7"));
    EXPECT_EQ(1u, CrashEvents().size()) << "the event all the same";
    // One snapshot file that fails does not keep the ini copy from being written.
    EXPECT_EQ(VykTest::ReadFile(ini), VykTest::ReadFile(diag + "/agent.ini"));
    ASSERT_TRUE(VykTest::ProvisionTestSecrets());
}
