// The host program's start-up: option errors, the secrets file, stop signals.
#include "TestSupport.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "http/KeyFile.h"
#include "http/SSLContext.h"
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

extern char** environ;

namespace {

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }

    // Starts vy_agent with args, its standard error going to a file; with blockStop the
    // program starts with SIGTERM and SIGINT blocked, as a parent may hand them on.
    pid_t Start(const std::vector<std::string>& args, bool blockStop = false)
    {
        const std::string program = std::string(VYK_BUILD_DIR) + "/vy_agent";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 2, ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (blockStop) {
            sigset_t stops;
            sigemptyset(&stops);
            sigaddset(&stops, SIGTERM);
            sigaddset(&stops, SIGINT);
            posix_spawnattr_setsigmask(&attr, &stops);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        }
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        return pid;
    }

    // The exit status, or -1 when the program did not end within a minute (then it is killed):
    // what these tests guard against is a program that never ends.
    static int Finish(pid_t pid)
    {
        for (int i = 0; i < 6000; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    int Run(const std::vector<std::string>& args)
    {
        const pid_t pid = Start(args);
        return pid > 0 ? Finish(pid) : -2;
    }

    std::string ErrPath() const { return m_dir + "/err"; }
    std::string Err() const { return VykTest::ReadFile(ErrPath()); }
    VykTest::TempFolder m_folder{"vyk_agent"};
    const std::string m_dir = m_folder.Path();
};

size_t CountErrorLines(const std::string& text)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find("vy_agent: ", at)) != std::string::npos; at += 10)
        if (at == 0 || text[at - 1] == '\n') ++n;
    return n;
}

} // namespace

TEST_F(AgentTest, BadOptionsGiveOneErrorAndExitTwo)
{
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "vy_agent: unknown option --bogus\n"},
        {{"--work", m_dir + "/w", "--bogus", "value"}, "vy_agent: unknown option --bogus\n"},
        {{"--work"}, "vy_agent: option --work needs a value\n"},
        {{"--secrets", ""}, "vy_agent: option --secrets needs a value\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(2, Run(c.args)) << c.args[0];
        const std::string err = Err();
        EXPECT_EQ(0u, err.find(c.error)) << err;
        EXPECT_EQ(1u, CountErrorLines(err)) << err;
        EXPECT_NE(std::string::npos, err.find("usage: vy_agent")) << err;
    }
}

TEST_F(AgentTest, FifoAtTheSecretsPathIsRefused)
{
    const std::string fifo = m_dir + "/secrets";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(2, Run({"--work", m_dir + "/w", "--secrets", fifo, "--script", "/nonexistent.lua"}));
    const std::string err = Err();
    EXPECT_NE(std::string::npos, err.find("vy_agent: " + fifo + ": the secrets file is not a regular file")) << err;
}

TEST_F(AgentTest, StopSignalDuringStartUpEndsInOrder)
{
    // The signal is pending from the program's first instruction on: it is taken as soon as
    // the program lets it through, which must be after its handlers exist.
    const pid_t pid = Start({"--work", m_dir + "/w"}, true);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_EQ(0, Finish(pid));
    EXPECT_NE(std::string::npos, Err().find("stopped by signal 15")) << Err();
    // Provisioning ran to its end: the secrets file is there, no temporary file beside it.
    const std::string root = m_dir + "/w.platform";
    EXPECT_TRUE(VykTest::ReadFile(root + "/secrets").find("container.passphrase=") != std::string::npos);
    DIR* d = opendir(root.c_str());
    ASSERT_NE(nullptr, d);
    while (const dirent* e = readdir(d)) EXPECT_EQ(std::string::npos, std::string(e->d_name).find(".new.")) << e->d_name;
    closedir(d);
}

namespace {

// The standard output of a shell command.
std::string Shell(const std::string& command)
{
    return VykTest::CommandOutput(command + " 2>/dev/null");
}

} // namespace

TEST_F(AgentTest, FreshStartProvisionsBootstrapCredentials)
{
    const std::string script = m_dir + "/noop.lua";
    ASSERT_TRUE(VykTest::WriteFile(script, "-- nothing to do\n"));
    ASSERT_EQ(0, Run({"--work", m_dir + "/w", "--script", script})) << Err();
    const std::string secrets = m_dir + "/w.platform/secrets";
    const std::string first = VykTest::ReadFile(secrets);
    EXPECT_NE(std::string::npos, first.find("\nbootstrap.credentials=")) << first;
    EXPECT_NE(std::string::npos, first.find("\nbootstrap.fingerprint="));

    // The credentials are what the bootstrap path takes: the provisioned fingerprint matches.
    ASSERT_TRUE(VykCore::ProvisionedSecrets::Load(wxString::FromUTF8(secrets)));
    const std::string fingerprint(VykCore::GetBootstrapFingerprint().utf8_str().data());
    EXPECT_EQ(59u, fingerprint.size());
    const std::string written = m_dir + "/bootstrap.pem";
    ASSERT_TRUE(VykCore::WriteBootstrapCredentials(wxString::FromUTF8(written)));
    struct stat st {};
    ASSERT_EQ(0, stat(written.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The openssl command agrees: the fingerprint, a certificate valid now, a key it reads.
    EXPECT_EQ("sha1 Fingerprint=" + fingerprint + "\n",
              Shell("openssl x509 -in '" + written + "' -noout -fingerprint -sha1"));
    EXPECT_NE(std::string::npos, Shell("openssl x509 -in '" + written + "' -noout -checkend 0").find("will not expire"));
    const std::string pub = Shell("openssl x509 -in '" + written + "' -noout -pubkey");
    EXPECT_NE(std::string::npos, pub.find("BEGIN PUBLIC KEY"));
    EXPECT_EQ(pub, Shell("openssl pkey -in '" + written + "' -passin pass: -pubout"));
    // A TLS context takes them as the agent's credentials.
    VykCore::CSSLContext ctx(TLS_client_method());
    EXPECT_EQ(0, ctx.UseCredentials(wxString::FromUTF8(written), wxString()));
    EXPECT_EQ(1, ctx.CheckPrivateKey());

    // The private key reached no log line and no file but the secrets file (as Base64).
    EXPECT_EQ(std::string::npos, Err().find("PRIVATE KEY"));
    EXPECT_EQ("", Shell("grep -rl 'PRIVATE KEY' '" + m_dir + "/w' '" + m_dir + "/w.platform'"));

    // A later start keeps the file and its credentials.
    ASSERT_EQ(0, Run({"--work", m_dir + "/w", "--script", script})) << Err();
    EXPECT_EQ(first, VykTest::ReadFile(secrets));
    VykCore::ProvisionedSecrets::Clear();
}

TEST_F(AgentTest, ServiceLinesReachTheConsoleAsTheyComeInOrderUpToTheExit)
{
    // The service logs a line and waits until the test has seen it on the console (the host
    // idles meanwhile), then logs a hundred more and its last one right before it ends the host.
    const std::string seen = m_dir + "/seen";
    ASSERT_TRUE(VykTest::WriteFile(m_dir + "/chatty.lua", "local seenFile = [[" + seen + R"(]]
local vyk = require "vyk_core"
local S = {}
S.__index = S
function S:main()
  vyk.wxLogMessage("chatty: hello")
  local seen = false
  for _ = 1, 4000 do
    local f = io.open(seenFile, "rb")
    if f then f:close() seen = true break end
    SLB.Sleep(5)
  end
  vyk.wxLogMessage(seen and "chatty: seen" or "chatty: not seen")
  for i = 1, 100 do vyk.wxLogMessage("chatty: line " .. i) end
  vyk.wxLogMessage("chatty: last")
  dom:InitiateShutdown()
end
return function() return setmetatable({}, S) end
)"));
    const pid_t pid = Start({"--work", m_dir + "/w", "--lua-path", m_dir + "/?.lua;" VYK_TEST_SOURCE_DIR "/lua/agent/?.lua", "--service", "chatty"});
    ASSERT_GT(pid, 0);
    bool hello = false;
    for (int i = 0; i < 4000 && !hello; ++i) {
        hello = Err().find("chatty: hello") != std::string::npos;
        if (!hello) usleep(5000);
    }
    EXPECT_TRUE(hello) << Err();
    ASSERT_TRUE(VykTest::WriteFile(seen, ""));
    EXPECT_EQ(0, Finish(pid)) << Err();
    const std::string err = Err();
    size_t at = err.find("chatty: seen");
    EXPECT_NE(std::string::npos, at) << err;
    for (int i = 1; i <= 100 && at != std::string::npos; ++i) {
        at = err.find("chatty: line " + std::to_string(i) + "\n", at);
        EXPECT_NE(std::string::npos, at) << "line " << i << " in its place";
    }
    if (at != std::string::npos) {
        EXPECT_NE(std::string::npos, err.find("chatty: last", at)) << err;
    }
}
