#pragma once
// A mosquitto broker for one test (or benchmark), listening on the Unix socket that stands
// for a local pipe, with its own configuration in a temporary folder; and small helpers to
// run mosquitto_pub / mosquitto_sub and Python beside it.
//
// Users: "vyk" (password "secret") may do everything; "limited" (password "limitpw") may
// read and write only below "allowed/". With file authentication the broker reads a
// password file and an ACL file; with dynamic security (the broker's own plugin) a
// subscription that the user may not make is refused in the SUBACK.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/LocalPipe.h"
#include "platform/Sleep.h"

extern char** environ;

namespace VykTest {

inline bool CommandExists(const std::string& name)
{
    const std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool WriteWholeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

// Starts a program with stdin, stdout and stderr on files (empty: /dev/null); its pid or -1.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& outFile = "",
                   const std::string& errFile = "", const std::string& inFile = "")
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inFile.empty() ? "/dev/null" : inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the program; its exit status, or -1.
inline int WaitProgram(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end; its exit status (-1 when it could not run), stdout in out.
inline int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr)
{
    char tmpl[] = "/tmp/vyk_run_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    close(fd);
    const int rc = WaitProgram(Spawn(args, tmpl));
    if (out) *out = ReadWholeFile(tmpl);
    unlink(tmpl);
    return rc;
}

// The Python 3 that has cbor2 (Debian's python3-cbor2), or empty.
inline std::string PythonWithCbor()
{
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        if (RunProgram({p, "-c", "import cbor2"}) == 0) return p;
    }
    return std::string();
}

class MosquittoBroker {
public:
    enum Auth { FileAuth, DynamicSecurity };

    ~MosquittoBroker() { Stop(); }

    static bool Available() { return CommandExists("mosquitto") && CommandExists("mosquitto_passwd"); }

    // Starts the broker serving the pipe name (the platform root must be set). False with
    // why when it cannot run.
    // verbose: the broker logs every packet (the tests wait on its log); otherwise only its
    // errors and warnings.
    bool Start(const std::string& folder, const std::string& pipeName, Auth auth, std::string& why,
               bool verbose = true)
    {
        m_folder = folder;
        VykPlatform::PipeError err;
        if (!VykPlatform::LocalPipeSocketPath(pipeName, m_socket, err, true)) {
            why = "no socket path for the pipe";
            return false;
        }
        m_log = folder + "/broker.log";
        std::string conf;
        const struct passwd* pw = getpwuid(getuid());
        // Run as the test's own user (a broker started by root would drop to "mosquitto").
        if (pw) conf += std::string("user ") + pw->pw_name + "\n";
        conf += "listener 0 " + m_socket + "\n";
        conf += "allow_anonymous false\n";
        conf += "persistence false\n";
        conf += "log_dest file " + m_log + "\n";
        conf += verbose ? "log_type all\n" : "log_type error\nlog_type warning\n";
        conf += "max_inflight_messages 20\n";
        if (auth == FileAuth) {
            const std::string passwords = folder + "/passwords";
            const std::string acl = folder + "/acl";
            if (RunProgram({"mosquitto_passwd", "-b", "-c", passwords, "vyk", "secret"}) != 0 ||
                RunProgram({"mosquitto_passwd", "-b", passwords, "limited", "limitpw"}) != 0) {
                why = "mosquitto_passwd failed";
                return false;
            }
            chmod(passwords.c_str(), 0600);
            WriteWholeFile(acl, "user vyk\ntopic readwrite #\n\nuser limited\ntopic readwrite allowed/#\n");
            chmod(acl.c_str(), 0600);
            conf += "password_file " + passwords + "\n";
            conf += "acl_file " + acl + "\n";
        } else {
            const std::string python = PythonWithCbor();
            const std::string json = folder + "/dynsec.json";
            const std::string script =
                "import base64,hashlib,json,os,sys\n"
                "def client(name, pw, roles):\n"
                "    salt = os.urandom(12)\n"
                "    h = hashlib.pbkdf2_hmac('sha512', pw.encode(), salt, 101)\n"
                "    return {'username': name, 'password': base64.b64encode(h).decode(),\n"
                "            'salt': base64.b64encode(salt).decode(), 'iterations': 101,\n"
                "            'roles': [{'rolename': r} for r in roles]}\n"
                "def acls(topic):\n"
                "    return [{'acltype': t, 'topic': topic, 'allow': True} for t in\n"
                "            ('publishClientSend', 'publishClientReceive', 'subscribePattern', 'unsubscribePattern')]\n"
                "cfg = {'clients': [client('vyk', 'secret', ['all']), client('limited', 'limitpw', ['some'])],\n"
                "       'roles': [{'rolename': 'all', 'acls': acls('#')}, {'rolename': 'some', 'acls': acls('allowed/#')}],\n"
                "       'defaultACLAccess': {'publishClientSend': False, 'publishClientReceive': False,\n"
                "                            'subscribe': False, 'unsubscribe': True}}\n"
                "json.dump(cfg, open(sys.argv[1], 'w'))\n";
            if (python.empty() || RunProgram({python, "-c", script, json}) != 0) {
                why = "no Python to write the dynamic security configuration";
                return false;
            }
            const char* plugin = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";
            if (access(plugin, R_OK) != 0) {
                why = "the broker's dynamic security plugin is not installed";
                return false;
            }
            conf += std::string("plugin ") + plugin + "\n";
            conf += "plugin_opt_config_file " + json + "\n";
        }
        const std::string confPath = folder + "/mosquitto.conf";
        WriteWholeFile(confPath, conf);
        m_pid = Spawn({"mosquitto", "-c", confPath}, folder + "/broker.out", folder + "/broker.err");
        if (m_pid < 0) {
            why = "mosquitto could not be started";
            return false;
        }
        // Ready once the socket takes a connection.
        const uint64_t deadline = VykPlatform::MonotonicMillis() + 15000;
        while (VykPlatform::MonotonicMillis() < deadline) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                why = "mosquitto ended at once: " + ReadWholeFile(folder + "/broker.err") + ReadWholeFile(m_log);
                return false;
            }
            const int fd = VykPlatform::LocalPipeOpen(pipeName, err);
            if (fd >= 0) {
                VykPlatform::LocalPipeClose(fd);
                return true;
            }
            VykPlatform::SleepMs(20);
        }
        why = "mosquitto did not listen on its socket";
        Stop();
        return false;
    }

    void Stop()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    const std::string& SocketPath() const { return m_socket; }
    std::string LogText() const { return ReadWholeFile(m_log); }

    // Waits until the broker's log holds the text (the broker logs every packet); false
    // after a generous bound, so that a broken peer cannot hang a test.
    bool WaitLog(const std::string& text, size_t times = 1) const
    {
        const uint64_t deadline = VykPlatform::MonotonicMillis() + 20000;
        for (;;) {
            if (Count(text) >= times) return true;
            if (VykPlatform::MonotonicMillis() > deadline) return false;
            VykPlatform::SleepMs(5);
        }
    }
    size_t Count(const std::string& text) const
    {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
        return n;
    }

    // Arguments of mosquitto_pub / mosquitto_sub for this broker as the user "vyk".
    std::vector<std::string> Client(const char* program, const std::string& clientId) const
    {
        return {program, "--unix", m_socket, "-u", "vyk", "-P", "secret", "-i", clientId};
    }

private:
    std::string m_folder;
    std::string m_socket;
    std::string m_log;
    pid_t m_pid = -1;
};

} // namespace VykTest
