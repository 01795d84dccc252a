#pragma once
// The peer programs that benchmarks measure beside our own code: loopback ports, nginx with one
// worker in a folder of its own, a mosquitto broker on the local pipe's Unix socket (with
// mosquitto_pub as the publishing anchor), and small shell helpers.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Root.h"
#include "../tests/TestSupport.h"
#include "../tests/http/MosquittoBroker.h"

namespace VykBench {

inline bool Have(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// What a shell command printed on its standard output.
inline std::string Run(const std::string& command) { return VykTest::CommandOutput(command); }

inline void RemoveTree(const std::string& dir)
{
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// A socket listening on a free loopback port (its number in port); -1 when it cannot be made.
inline int ListenLoopback(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback port that nothing listens on just now.
inline int FreePort()
{
    int port = 0;
    const int fd = ListenLoopback(port);
    if (fd >= 0) close(fd);
    return port;
}

// True once the loopback port accepts (10 s at the most).
inline bool WaitForPort(int port)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// nginx with one worker process (no daemon, no master) in a fresh folder /tmp/<prefix>_XXXXXX,
// which is its root: put the files it serves there (Dir()), then Start. Stopped and the folder
// removed with the object.
class NginxPeer {
public:
    explicit NginxPeer(const char* prefix)
    {
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(&pattern[0])) m_dir = pattern;
    }
    ~NginxPeer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            waitpid(m_pid, &st, 0);
        }
        RemoveTree(m_dir);
    }
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // Starts nginx on a free loopback port. httpLines go into its http block, listenOptions after
    // the address (" ssl"), serverLines into its server block. True once the port accepts.
    bool Start(const std::string& httpLines, const std::string& listenOptions, const std::string& serverLines)
    {
        if (m_dir.empty()) return false;
        const std::string& d = m_dir;
        const int port = FreePort();
        const std::string conf =
            "worker_processes 1;\ndaemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n" + httpLines +
            " client_body_temp_path " + d + "/body; proxy_temp_path " + d + "/proxy; fastcgi_temp_path " + d +
            "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi; scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
            std::to_string(port) + listenOptions + ";\n  root " + d + ";\n" + serverLines + " }\n}\n";
        FILE* f = fopen((d + "/nginx.conf").c_str(), "w");
        if (!f) return false;
        const bool written = fwrite(conf.data(), 1, conf.size(), f) == conf.size();
        if (fclose(f) != 0 || !written) return false;
        m_pid = fork();
        if (m_pid == 0) {
            execlp("nginx", "nginx", "-p", d.c_str(), "-e", (d + "/error.log").c_str(), "-c", (d + "/nginx.conf").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid > 0 && WaitForPort(port)) m_port = port;
        return m_port != 0;
    }
    // 0 until it listens.
    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A mosquitto broker (file authentication: user "vyk", password "secret") on the local pipe
// `pipe`, under a fresh platform root /tmp/<prefix>_XXXXXX, which also holds "lines": `batch`
// lines of `payload`, the input of the mosquitto_pub anchor.
class BrokerPeer {
public:
    // False when the folder or the platform root cannot be set up (the program cannot run);
    // Up() tells whether the broker runs.
    bool SetUp(const char* prefix, const char* pipe, int batch, const std::string& payload)
    {
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        if (!mkdtemp(&pattern[0])) return false;
        m_folder = pattern;
        m_batch = batch;
        if (!VykPlatform::SetRoot(m_folder)) return false;
        std::string why;
        m_up = VykTest::MosquittoBroker::Available() &&
               m_broker.Start(m_folder, pipe, VykTest::MosquittoBroker::FileAuth, why, false);
        std::string lines;
        for (int i = 0; i < batch; ++i) lines += payload + "\n";
        VykTest::WriteWholeFile(m_folder + "/lines", lines);
        return true;
    }
    // Stops the broker and removes the folder.
    void TearDown()
    {
        m_broker.Stop();
        RemoveTree(m_folder);
        m_folder.clear();
        m_up = false;
    }
    bool Up() const { return m_up; }
    VykTest::MosquittoBroker& Broker() { return m_broker; }

    // The anchor: mosquitto_pub -l publishing the lines (QoS 0, one connection) for each
    // iteration; items are the messages.
    void PublishLinesAnchor(benchmark::State& state)
    {
        if (!m_up) {
            state.SkipWithError("mosquitto is not available");
            return;
        }
        std::vector<std::string> args = m_broker.Client("mosquitto_pub", "bench-anchor");
        for (const char* a : {"-t", "bench/load", "-q", "0", "-l"}) args.push_back(a);
        for (auto _ : state) {
            if (VykTest::WaitProgram(VykTest::Spawn(args, "", "", m_folder + "/lines")) != 0) {
                state.SkipWithError("mosquitto_pub failed");
                return;
            }
        }
        state.SetItemsProcessed(state.iterations() * m_batch);
    }

private:
    std::string m_folder;
    VykTest::MosquittoBroker m_broker;
    int m_batch = 0;
    bool m_up = false;
};

} // namespace VykBench
