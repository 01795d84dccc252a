// The crash snapshot: the crash record, the snapshot files (owner-only, whole), the encrypted
// configuration read back by our container and by openssl, agent event 3700 and the condition.
#include "common/diag/CoreDiagnostics.h"
#include "common/crypto/CryptTestSupport.h"
#include "common/crypto/SymmKeyOp.h"
#include "common/domain/DomAgentFixture.h"
#include "TestSupport.h"
#include "platform/CrashDump.h"
#include "platform/Root.h"
#include "xml/AgentEvent.h"
#include <wx/config.h>
#include <wx/fileconf.h>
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
    // Runs once per process. mkdtemp fills in the X characters in place and returns the same
    // array, or null on failure, when a fixed name is used instead.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vyk_snapshot_XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp/vyk_snapshot");
    }();
    return dir;
}

// The character reference makes the secret hold a non-ASCII character, so the encrypted round trip
// covers more than plain ASCII.
const char* const kConfig =
    "<SecurityConfiguration><AgentConfiguration name=\"snap\" secret=\"s3cr&#233;t\"/></SecurityConfiguration>";

// Gives each test a new root with its own ini file and dump path, over the one work folder that
// all tests share. Tests make a crash by writing the dump file with Crash, then call
// CheckForCrashAndSaveSnapshot and look at the files, events and condition it leaves.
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
        // The work path is the same in every test, so whatever an earlier one left there has to go
        // first.
        Shell("rm -rf '" + work + "' && mkdir -p '" + work + "'");
        // Only the path is set here. The folder is not created, so a test that wants an earlier
        // record or snapshot in it makes it first.
        diag = work + "/diag";
        dom->Set("app.path.work", work);
        dom->Set("app.name.effective", "agent");
        dom->Set("app.name.long", "vyk test");
        dom->Set("app.db.key", "test key");
        ini = root + "/agent.ini";
        ASSERT_TRUE(VykTest::WriteFile(ini, "[Agent]\nserver=example.test\n", 0644));
        dom->Set("app.path.ini", ini);
        // A name that no installed application uses, so there is no global configuration file to
        // copy into sysFolder.ini.
        dom->Set("app.name", "vyk-snapshot-test-no-such-app");
        ASSERT_TRUE(dom->CreateSettingsDbIfMissing());
        ASSERT_TRUE(dom->ConfigSet(kConfig));
        // A query for a condition that was never seen fails, so it is registered here to let
        // Raised read a count before the first raise.
        ASSERT_TRUE(dom->ConditionRegister("vyk.HeartbeatNow"));
        dump = root + "/crash/agent.dmp";
        // Names the dump file that the snapshot code looks for. No process really crashes: Crash
        // writes this file by hand.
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
        // The age of a crash is the dump's modification time. Crash(3600) yields a file one hour
        // old and returns that same time, which the record must then show after "time=".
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
        // lstat does not follow links, so a link counts as existing even when its target is gone.
        return lstat(path.c_str(), &st) == 0;
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st;
        // The mask drops the file type and keeps the permission bits. A missing file gives 0,
        // which cannot pass for 0600, and a link is judged by its own mode instead of its
        // target's.
        return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    }
    unsigned long long Raised()
    {
        unsigned long long count = 0;
        // The query also has to succeed, so a condition that got lost fails the test instead of
        // reading as 0.
        EXPECT_TRUE(dom->ConditionQuery("vyk.HeartbeatNow", count));
        return count;
    }
    // The data of the agent events 3700.
    std::vector<std::string> CrashEvents()
    {
        int code = 0;
        wxString message;
        std::vector<std::string> out;
        // The caller owns the returned list. A null list counts as no events.
        std::unique_ptr<CAgentEvents> list(dom->GetAgentEvents(code, message));
        if (!list) return out;
        for (auto n = list->Children().GetFirst(); n; n = n->GetNext()) {
            const CAgentEvent* e = static_cast<const CAgentEvent*>(n->GetData());
            // Keeps the order of the list, which the tests rely on when they take back() as the
            // newest crash event.
            if (e->GetEventCode() == 3700) out.push_back(e->GetData().ToStdString());
        }
        return out;
    }
    std::string root, work, diag, ini, dump;
    CTraceMasks masks{"Diag.Core"};
};

} // namespace

TEST_F(CrashSnapshotTest, SnapshotPathsAreTheDiagFiles)
{
    EXPECT_EQ(wxString::FromUTF8(diag + "/vyrconfig.p7"), GetSnapshotFile(dom, 0));
    EXPECT_EQ(wxString("agent.ini"), wxFileName(GetSnapshotFile(dom, 1)).GetFullName());
    EXPECT_EQ(wxString::FromUTF8(diag + "/sysFolder.ini"), GetSnapshotFile(dom, 2));
    // An index outside 0 to 2 falls back to the path of the encrypted configuration.
    for (int other : {-1, 3, 1000}) EXPECT_EQ(GetSnapshotFile(dom, 0), GetSnapshotFile(dom, other)) << other;
    EXPECT_EQ(wxString::FromUTF8(diag + "/lastCrash.ini"), GetCrashRecordFile(dom));
}

// A fresh crash is recorded whatever the record held before; the snapshot goes with it.
TEST_F(CrashSnapshotTest, FreshCrashIsRecordedWithItsSnapshot)
{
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
    // Read once before the loop and then counted up by one in each case, so an extra or a missing
    // raise in any case shows.
    unsigned long long raised = Raised();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the folder gone, files from the case before cannot satisfy the checks of this one.
        Shell("rm -rf '" + diag + "'");
        // Lies outside the diag folder, so its content can be compared after the record has been
        // replaced.
        const std::string elsewhere = root + "/elsewhere.ini";
        if (c.record) {
            Shell("mkdir -p '" + diag + "'");
            ASSERT_TRUE(VykTest::WriteFile(c.link ? elsewhere : Record(), c.record));
            // The target holds a time far in the future. The checks below want a new record with
            // the dump's time and an unchanged target, which holds only if the link is replaced
            // and not written through.
            if (c.link) {
                ASSERT_EQ(0, symlink(elsewhere.c_str(), Record().c_str()));
            }
        }
        // Two cases may fall in the same second and so have the same crash time. Each still counts
        // as fresh, because the record that knew the crash was removed with the folder.
        const time_t crash = Crash(3600);
        // Events pile up over the cases, so the count is compared with the one before this run.
        const size_t eventsBefore = CrashEvents().size();
        CLogCapture log;
        CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);

        const std::string record = VykTest::ReadFile(Record());
        // The newline after the number makes the whole value match, not just its first digits.
        EXPECT_NE(std::string::npos, record.find("time=" + std::to_string(crash) + "\n")) << record;
        EXPECT_NE(std::string::npos, record.find("[Files]\n0=" + dump + "\n")) << record;
        EXPECT_EQ(std::string::npos, record.find("/old/")) << "files of the older crash are gone";
        // Also shows that a linked record became a regular file, as Mode would otherwise report
        // the link's own permissions.
        EXPECT_EQ(0600u, Mode(Record()));
        if (c.link) {
            EXPECT_EQ(c.record, VykTest::ReadFile(elsewhere)) << "the link's target is left alone";
        }

        const std::string p7 = diag + "/vyrconfig.p7";
        EXPECT_EQ(0600u, Mode(p7));
        // The container starts with the eight bytes "Salted__". The check stops the test before
        // decryption if the file is missing or has another form.
        const std::string stored = VykTest::ReadFile(p7);
        ASSERT_EQ("Salted__", stored.substr(0, 8));
        wxMemoryOutputStream plain;
        // Decrypts the stored bytes in memory with our own code. The result must equal what
        // ConfigGet returns for the whole configuration, byte for byte.
        ASSERT_TRUE(Crypt_SymmKeyOp(stored.data(), stored.size(), plain, false, false, 2));
        const std::string xml(static_cast<const char*>(plain.GetOutputStreamBuffer()->GetBufferStart()), plain.GetSize());
        EXPECT_EQ(dom->ConfigGet(""), xml);
        // Looks only for the ASCII start of the secret, so it holds whether the accented letter
        // comes back as a reference or as encoded bytes.
        EXPECT_NE(std::string::npos, xml.find("secret=\"s3cr"));

        EXPECT_EQ(VykTest::ReadFile(ini), VykTest::ReadFile(diag + "/agent.ini"));
        EXPECT_EQ(0600u, Mode(diag + "/agent.ini"));
        EXPECT_FALSE(Exists(diag + "/sysFolder.ini")) << "no global file of that application";
        // grep drops the three expected names, each matched as a whole line. Any other name, such
        // as a temporary file, leaves output and makes the test command fail.
        EXPECT_EQ(0, Shell("test -z \"$(ls -A '" + diag + "' | grep -v -x -e lastCrash.ini -e vyrconfig.p7 -e agent.ini)\""))
            << "no temporary file left";

        const std::vector<std::string> events = CrashEvents();
        ASSERT_EQ(eventsBefore + 1, events.size());
        // The event carries the crash time as its data, the same number as in the record.
        EXPECT_EQ(std::to_string(crash), events.back());
        EXPECT_EQ(++raised, Raised());
        EXPECT_EQ(1u, log.Count("Successfully wrote out encrypted config"));
    }

    // The same crash again: nothing new.
    const size_t events = CrashEvents().size();
    // The dump has not been touched since the last case, so its time matches the record. That
    // alone has to keep the record, the events and the condition as they are.
    const std::string record = VykTest::ReadFile(Record());
    CLogCapture log;
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
    EXPECT_TRUE(log.Has("Crash information is not new, not saving snapshot"));
    EXPECT_EQ(record, VykTest::ReadFile(Record()));
    EXPECT_EQ(events, CrashEvents().size());
    EXPECT_EQ(raised, Raised());
}

// Decrypts the file with the openssl command alone, so the format is checked without our own
// decryption code, which could share a mistake with the encryption.
TEST_F(CrashSnapshotTest, OpensslDecryptsTheConfigurationSnapshot)
{
    if (Shell("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    Crash(60);
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
    const std::string p7 = diag + "/vyrconfig.p7";
    const std::string stored = VykTest::ReadFile(p7);
    // 8 bytes of marker and 16 of salt make 24, so a longer file is one that has ciphertext as
    // well.
    ASSERT_GT(stored.size(), 24u);
    // "Salted__", 16 bytes of salt, then AES-256-CBC under key and IV from PBKDF2-HMAC-SHA-512.
    std::string salt;
    for (size_t i = 8; i < 24; ++i) {
        char hex[3];
        // Without the cast a byte such as 0x9a could be negative as a char and print as
        // "ffffff9a", of which the three-byte buffer would keep just "ff".
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(stored[i]));
        salt += hex;
    }
    // The command gets the ciphertext without the marker and salt, which is why it is run with
    // -nosalt and an explicit key and IV.
    ASSERT_TRUE(VykTest::WriteFile(root + "/body", stored.substr(24)));
    const std::string keyIv = root + "/keyiv";
    // 48 bytes are 32 of key and 16 of IV. The command prints them as hex pairs with colons
    // between, and tr removes the colons and the line end, which leaves 96 digits.
    ASSERT_EQ(0, Shell("openssl kdf -keylen 48 -kdfopt digest:SHA512 -kdfopt 'pass:" + VykTest::TestPassPhrase() +
                       "' -kdfopt hexsalt:" + salt + " -kdfopt iter:1000 PBKDF2 | tr -d ':\\n' > '" + keyIv + "'"));
    const std::string kv = VykTest::ReadFile(keyIv);
    ASSERT_EQ(96u, kv.size()) << kv;
    // The first 64 hex digits are the key and the remaining 32 the IV.
    ASSERT_EQ(0, Shell("openssl enc -d -aes-256-cbc -nosalt -K " + kv.substr(0, 64) + " -iv " + kv.substr(64) + " -in '" +
                       root + "/body' -out '" + root + "/plain'"));
    EXPECT_EQ(dom->ConfigGet(""), VykTest::ReadFile(root + "/plain"));
}

TEST_F(CrashSnapshotTest, OldCrashOrNoCrash)
{
    Shell("mkdir -p '" + diag + "'");
    // The recorded time differs from the dump's, so in the first part it is the age of the crash
    // that stops the snapshot and not a match with the record.
    const std::string before = "time=5\n[Files]\n0=/x.dmp\n";
    ASSERT_TRUE(VykTest::WriteFile(Record(), before));
    const unsigned long long raised = Raised();

    // One hour past the limit of 24 hours.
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

    // The record still names a crash, but no dump is left on disk for it.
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

// With bootstrap credentials the crash is still written to the record, but no configuration or ini
// copy is saved, no event is stored and the condition is not raised.
TEST_F(CrashSnapshotTest, BootstrapCredentialsRecordTheCrashOnly)
{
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
    // Without a domain the call fails and writes nothing to the stream.
    EXPECT_FALSE(WriteEncryptedConfig(nullptr, out));
    EXPECT_EQ(0u, out.GetSize());
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(nullptr);   // nothing at all

    // Without the pass phrase the snapshot is not written, and an older one does not stay.
    Crash(100);
    Shell("mkdir -p '" + diag + "'");
    // Left in place, this file would pass for the configuration at the time of the new crash, so a
    // failed write has to remove it too.
    ASSERT_TRUE(VykTest::WriteFile(diag + "/vyrconfig.p7", "an older snapshot"));
    // Drops the secrets that SetUp provisioned. They are provisioned again at the end of the test,
    // so that nothing after it runs without them.
    ProvisionedSecrets::Clear();
    CLogCapture log;
    CCoreDiagnostics::CheckForCrashAndSaveSnapshot(dom);
    EXPECT_TRUE(log.Has("Could not write out encrypted config as part of crash snapshot"));
    EXPECT_FALSE(Exists(diag + "/vyrconfig.p7"));
    EXPECT_EQ(1u, CrashEvents().size()) << "the event all the same";
    // A failed configuration snapshot does not stop the other steps: the event is stored and the
    // ini file is copied.
    EXPECT_EQ(VykTest::ReadFile(ini), VykTest::ReadFile(diag + "/agent.ini"));
    ASSERT_TRUE(VykTest::ProvisionTestSecrets());
}

// ---- the diagnostic package -------------------------------------------------------------

#include "zip/ZipOutputStream.h"
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The package tests run the collection as the test domain's thread, with a stand-in for the
// system-information tool on PATH: a script that connects to the pipe the collection names
// and sends a report, or one that never connects.
class DiagPackageTest : public CrashSnapshotTest {
protected:
    void SetUp() override
    {
        CrashSnapshotTest::SetUp();
        // A collection is made from codes and a stream only and gets no domain passed in, so the
        // test's domain is set for this thread. The previous one is kept for TearDown.
        previousDom = CDom::SetThreadDom(dom);
        const char* path = getenv("PATH");
        oldPath = path ? path : "";
        bin = root + "/bin";
        Shell("mkdir -p '" + bin + "'");
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        // The folder in which a pipe name becomes a socket file. The script joins it with the last
        // part of the name it is given.
        setenv("VYK_TEST_PIPE_DIR", (root + "/pipe").c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("VYK_TEST_PIPE_DIR");
        // Set hands back the configuration that was current, and the caller then owns it. It is
        // deleted before the root folder goes, since wxFileConfig writes unsaved changes to its
        // file when destroyed.
        delete wxConfigBase::Set(nullptr);   // the collection's own, made on demand, or the test's
        CDom::SetThreadDom(previousDom);
        CrashSnapshotTest::TearDown();
    }
    // mode "send": connects and sends `bytes` bytes of report; "silent": never connects and
    // exits after two seconds. The tool writes its arguments to root/tool.args.
    void Tool(const char* mode, int bytes = 0)
    {
        // The argument file is written before anything else, so a test can take it as the sign
        // that the tool has started. The second argument is the pipe's full name, of which only
        // the part after the last backslash is kept. The report's bytes repeat every 251, which
        // does not line up with buffers sized in powers of two, so a lost or swapped block changes
        // the content.
        const std::string script = std::string("#!/usr/bin/env python3\n"
                                                "import os, socket, sys, time\n"
                                                "open('") + root + "/tool.args', 'w').write('\\n'.join(sys.argv[1:]))\n"
                                   "mode, size = '" + mode + "', " + std::to_string(bytes) + "\n"
                                   "if mode == 'silent':\n"
                                   "    time.sleep(2)\n"
                                   "    sys.exit(0)\n"
                                   "name = sys.argv[2].split('\\\\')[-1]\n"
                                   "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                   "s.connect(os.path.join(os.environ['VYK_TEST_PIPE_DIR'], name))\n"
                                   "s.sendall(bytes((i * 7) % 251 for i in range(size)))\n"
                                   "s.close()\n";
        // The mode makes the script executable, without which it could not be started from PATH.
        ASSERT_TRUE(VykTest::WriteFile(bin + "/msinfo32", script, 0700));
    }
    // Runs a collection into a memory package; returns the archive's bytes.
    std::string Package(const char* codes, uint64_t maxEntry = 1 << 20)
    {
        wxMemoryOutputStream out;
        {
            // The archive is closed, and the stream and collection are destroyed, before the bytes
            // are taken from the memory stream. A zip file's directory is written at the end, so
            // an earlier copy would be unreadable.
            CZipOutputStream zip(out, maxEntry);
            CCoreDiagnostics collection(codes, &zip);
            EXPECT_TRUE(collection.Collect());
            EXPECT_TRUE(zip.Close());
        }
        std::string bytes(size_t(out.GetLength()), '\0');
        if (!bytes.empty()) out.CopyTo(&bytes[0], bytes.size());
        return bytes;
    }
    // The entry names of a package, one per line, by Python's zipfile; "" when it cannot read it.
    std::string Names(const std::string& package)
    {
        const std::string file = root + "/pkg.zip";
        EXPECT_TRUE(VykTest::WriteFile(file, package));
        // testzip checks the CRC of each entry before the names are printed. Each name ends with a
        // newline, so a search for a name followed by one matches its end as well.
        Shell("python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
              "print('\\n'.join(sorted(z.namelist())))\" '" + file + "' > '" + root + "/names' 2>&1");
        return VykTest::ReadFile(root + "/names");
    }
    std::string Entry(const std::string& package, const std::string& name)
    {
        const std::string file = root + "/pkg.zip";
        EXPECT_TRUE(VykTest::WriteFile(file, package));
        // The redirection empties the output file first, so an entry that is not in the package
        // reads as an empty string and not as the content of an earlier call.
        Shell("unzip -p '" + file + "' '" + name + "' > '" + root + "/entry' 2>/dev/null");
        return VykTest::ReadFile(root + "/entry");
    }
    CDom* previousDom = nullptr;
    std::string oldPath, bin;
};

} // namespace

// The report arrives through the pipe; with no event hours configured there are no event logs.
TEST_F(DiagPackageTest, SystemReportThroughThePipeWithoutEventLogs)
{
    const int size = 300000;   // more than one pipe buffer, more than the largest entry
    Tool("send", size);
    // Zero hours switches the event logs off. The files lie under root and go with it, and Set
    // takes ownership of the new object while the old one is deleted here.
    wxFileConfig* config = new wxFileConfig("vyk-diag-test", wxEmptyString, root + "/app.ini", root + "/global.ini",
                                            wxCONFIG_USE_LOCAL_FILE);
    config->Write("Diagnostic/WindowsEventHours", 0L);
    delete wxConfigBase::Set(config);
    CLogCapture log;
    // The limit of 1000 bytes for an entry does not cut the report: all 300000 bytes must come out
    // of the package below.
    const std::string package = Package("SYSI", 1000);
    const std::string names = Names(package);
    EXPECT_NE(std::string::npos, names.find("Windows/msinfo.nfo\n")) << names;
    EXPECT_EQ(std::string::npos, names.find("-Log.xml")) << names;
    std::string expected(size, '\0');
    // The same formula as in the script, so both sides make equal bytes without sharing a file.
    for (int i = 0; i < size; ++i) expected[size_t(i)] = char((i * 7) % 251);
    EXPECT_EQ(expected, Entry(package, "Windows/msinfo.nfo"));
    const std::string args = VykTest::ReadFile(root + "/tool.args");
    // The script writes one argument per line, so this pins the first argument and the start of
    // the second, the pipe's name.
    EXPECT_EQ(0u, args.find("/nfo\n\\\\.\\pipe\\vyk-")) << args;
    EXPECT_NE(std::string::npos, args.find(".nfo\n/categories\n+Resources+ComponentsNetwork+SWEnv-SWEnvJobs-"
                                           "SWEnvNetConn-SWEnvLoadedModules-SWEnvProgramGroup-SWEnvOLEReg"))
        << args;
    EXPECT_EQ(0u, log.Count("Error collecting core diag info for System info"));
    EXPECT_EQ(0u, log.Count("Timed out waiting"));
    // A pipe folder that does not exist passes too, as ls then prints nothing to its standard
    // output.
    EXPECT_EQ(0, Shell("test -z \"$(ls -A '" + root + "/pipe' 2>/dev/null)\"")) << "the pipe is gone with the part";
}

// A shutdown while the collection waits for the tool ends the wait and the collection.
TEST_F(DiagPackageTest, ShutdownDuringTheWaitForTheTool)
{
    // This tool starts but does not connect, so the collection has to wait.
    Tool("silent");
    std::atomic<bool> done{false};
    // Polls up to 100 times at 50 ms, about five seconds, for the tool's argument file. After a
    // further 200 ms, which lets the collection reach its wait, it asks for the shutdown, well
    // before the tool's two seconds of sleep are over.
    std::thread stopper([&] {
        for (int i = 0; i < 100 && !done; ++i) {
            if (VykTest::ReadFile(root + "/tool.args").size() > 0) break;   // the tool runs
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        dom->InitiateShutdownW();
    });
    CLogCapture log;
    // DUMP is asked for as well, so that there is a part after the system report whose absence can
    // be seen in the log.
    const std::string package = Package("SYSI,DUMP");
    // Ends the polling early if the collection returned before the tool was seen. The thread uses
    // locals by reference, so it has to be joined before they go.
    done = true;
    stopper.join();
    // Takes the shutdown request back, so the domain is in its normal state for the teardown.
    dom->Body()->SetShutdownRequested(false);
    EXPECT_EQ(1u, log.Count("!2001!Timed out waiting for a connection from msinfo32"));
    EXPECT_EQ(1u, log.Count("Error collecting core diag info for System info"));
    EXPECT_EQ(1u, log.Count("Aborting core diagnostics collection"));
    EXPECT_EQ(0u, log.Count("AddCrashDump() - checking for saved crash data.")) << "later parts do not run";
    EXPECT_EQ(std::string::npos, Names(package).find("msinfo.nfo"));
}

// A saved crash is consumed only when every dump fitted into the package.
TEST_F(DiagPackageTest, CrashRecordConsumedWhenEveryDumpFits)
{
    // With the limit of 1000 bytes used below, the dump of 100 bytes fits and the one of 5000 does
    // not.
    const std::string small = root + "/small.dmp", large = root + "/large.dmp";
    ASSERT_TRUE(VykTest::WriteFile(small, std::string(100, 's')));
    ASSERT_TRUE(VykTest::WriteFile(large, std::string(5000, 'l')));
    for (bool withLarge : {true, false}) {
        SCOPED_TRACE(withLarge ? "one dump too large" : "all dumps fit");
        Shell("rm -rf '" + diag + "' && mkdir -p '" + diag + "'");
        std::string record = "time=12345\n[Files]\n0=" + small + "\n";
        if (withLarge) record += "1=" + large + "\n";
        ASSERT_TRUE(VykTest::WriteFile(Record(), record));
        // All three snapshot files exist beforehand, so the checks can tell kept from removed for
        // each one.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(VykTest::WriteFile(GetSnapshotFile(dom, i).ToStdString(), "snap"));

        const std::string package = Package("DUMP", 1000);
        const std::string names = Names(package);
        EXPECT_NE(std::string::npos, names.find("CrashDump/small.dmp\n")) << names;
        EXPECT_NE(std::string::npos, names.find("Snapshot/vyrconfig.p7\n")) << names;
        EXPECT_EQ(std::string(100, 's'), Entry(package, "CrashDump/small.dmp"));
        const std::string after = VykTest::ReadFile(Record());
        // The time stays in the record in both cases. It is what marks the crash as known, so
        // without it the next check would take the same dump for a new crash.
        EXPECT_NE(std::string::npos, after.find("time=12345")) << after;
        if (withLarge) {
            EXPECT_NE(std::string::npos, names.find("CrashDump/large.dmp\n")) << names;
            // The dump that does not fit still gets its entry, but with a note in place of the
            // content.
            EXPECT_NE(std::string::npos, Entry(package, "CrashDump/large.dmp").find("is too large"));
            EXPECT_EQ(record, after) << "the record stays whole";
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(Exists(GetSnapshotFile(dom, i).ToStdString())) << i;
        } else {
            // When all dumps fit, the list of files and the three snapshot files are removed, so a
            // later package does not carry them again.
            EXPECT_EQ(std::string::npos, after.find("[Files]")) << after;
            for (int i = 0; i < 3; ++i) EXPECT_FALSE(Exists(GetSnapshotFile(dom, i).ToStdString())) << i;
            EXPECT_EQ(0600u, Mode(Record()));
        }
    }
    // A record that is garbage adds nothing and changes nothing.
    const std::string garbage = "\x01\xff [[[ = \n\x80 Files";
    ASSERT_TRUE(VykTest::WriteFile(Record(), garbage));
    Package("DUMP");
    // The record is compared byte for byte, so it may not even be rewritten in a cleaned form.
    EXPECT_EQ(garbage, VykTest::ReadFile(Record()));
    // Only the group "Files" names dumps: a record without it carries none.
    const std::string noFiles = "time=5\nother=" + small + "\n";
    // The path is that of a real dump that would fit, so only its place outside the group keeps it
    // out of the package.
    ASSERT_TRUE(VykTest::WriteFile(Record(), noFiles));
    EXPECT_EQ(std::string::npos, Names(Package("DUMP")).find("CrashDump/"));
    EXPECT_EQ(noFiles, VykTest::ReadFile(Record()));
}

// A stream whose file cannot be written ends the collection after the base content.
TEST_F(DiagPackageTest, FailingStreamEndsTheCollection)
{
    CLogCapture log;
    {
        // The parent folder does not exist, so the file cannot be opened. The last check shows
        // that no folder is created on the way either.
        CZipOutputStream zip(wxString::FromUTF8(root + "/no/such/folder/pkg.zip"), 1000);
        CCoreDiagnostics collection("PROC,SYSI", &zip);
        // Collect returns true here as well, so a caller learns of the failure from IsGood or
        // Close and not from this result.
        EXPECT_TRUE(collection.Collect());
        EXPECT_FALSE(zip.IsGood());
        EXPECT_FALSE(zip.Close());
    }
    EXPECT_EQ(1u, log.Count("Diag output stream error"));
    EXPECT_EQ(0u, log.Count("Creating pipe")) << "no later part ran";
    EXPECT_FALSE(Exists(root + "/no"));
}

// Without the tool the part reports the start's failure code and the stream stays good.
TEST_F(DiagPackageTest, MissingToolIsAFailedPart)
{
    CLogCapture log;
    const std::string names = Names(Package("SYSI"));
    // 0x2 is the Windows code for a file that was not found.
    EXPECT_EQ(1u, log.Count("3005|ShellExecuteEx(msinfo32)| (error 0x2"));
    EXPECT_EQ(1u, log.Count("Error collecting core diag info for System info"));
    EXPECT_EQ(0u, log.Count("Diag output stream error"));
    // No event hours are configured here, and the three logs are present, unlike in the test that
    // sets the hours to 0. They and the thread list are written although the tool could not start.
    for (const char* name : {"Windows/Application-Log.xml", "Windows/Security-Log.xml", "Windows/System-Log.xml",
                             "AgentThreads.txt"})
        EXPECT_NE(std::string::npos, names.find(name)) << name << "\n" << names;
    EXPECT_EQ(std::string::npos, names.find("msinfo.nfo"));
    // The pipe made for the tool is removed on this path as well.
    EXPECT_EQ(0, Shell("test -z \"$(ls -A '" + root + "/pipe' 2>/dev/null)\""));
}
