#pragma once
// The openssl command as the other side of a TLS connection in a test: s_server or s_client
// run as a child process with a pipe on its standard input and its standard output and
// error collected, waited on for a text, and always killed at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace VykTest {

class OpensslPeer {
public:
    OpensslPeer() = default;
    OpensslPeer(const OpensslPeer&) = delete;
    OpensslPeer& operator=(const OpensslPeer&) = delete;
    ~OpensslPeer() { Stop(); }

    // Starts "openssl ARGS..." in the folder. False when it cannot be started.
    bool Start(const std::string& folder, const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> all{"/usr/bin/env", "-C", folder, "openssl"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            m_pid = -1;
            close(in[1]);
            close(out[0]);
            return false;
        }
        m_stdin = in[1];
        const int reader = out[0];
        m_reader = std::thread([this, reader] {
            char buf[4096];
            for (;;) {
                const ssize_t n = read(reader, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard<std::mutex> lock(m_lock);
                if (n <= 0) {
                    m_ended = true;
                    m_changed.notify_all();
                    break;
                }
                m_output.append(buf, size_t(n));
                m_changed.notify_all();
            }
            close(reader);
        });
        return true;
    }

    // Waits until the output holds the text (true) or the process closed its output or the
    // time ran out (false).
    bool WaitFor(const std::string& text, int timeoutSec = 20)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(timeoutSec), [&] {
            return m_output.find(text) != std::string::npos || m_ended;
        }) && m_output.find(text) != std::string::npos;
    }

    // Waits until the output holds the text at least count times.
    bool WaitForCount(const std::string& text, size_t count, int timeoutSec = 20)
    {
        auto seen = [&] {
            size_t n = 0;
            for (size_t at = m_output.find(text); at != std::string::npos; at = m_output.find(text, at + 1)) ++n;
            return n >= count;
        };
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(timeoutSec), [&] { return seen() || m_ended; }) && seen();
    }

    // Waits until the process closed its output (it ended).
    bool WaitForEnd(int timeoutSec = 20)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(timeoutSec), [&] { return m_ended; });
    }

    std::string Output()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_output;
    }

    bool Send(const std::string& text)
    {
        return m_stdin >= 0 && write(m_stdin, text.data(), text.size()) == ssize_t(text.size());
    }

    void CloseInput()
    {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
    }

    // Kills the process (by its id) and reaps it.
    void Stop()
    {
        CloseInput();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
        if (m_reader.joinable()) m_reader.join();
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_ended = false;
};

// The port of an "ACCEPT 127.0.0.1:PORT" line of s_server; 0 when there is none.
inline int AcceptedPort(const std::string& output)
{
    const std::string key = "ACCEPT 127.0.0.1:";
    const size_t at = output.find(key);
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + key.size());
}

// A listening TCP socket on 127.0.0.1 with a port the system chose.
inline int ListenLoopback(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Accepts one connection within the time; -1 otherwise.
inline int AcceptWithin(int listener, int timeoutSec)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeoutSec * 1000) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The hex bytes that s_server -msg printed for the first ClientHello, as one lower-case text;
// empty when the output has none.
inline std::string ClientHelloHex(const std::string& output)
{
    const size_t at = output.find(", ClientHello");
    if (at == std::string::npos) return std::string();
    std::string hex;
    for (size_t pos = output.find('\n', at); pos != std::string::npos && pos + 1 < output.size();) {
        const size_t end = output.find('\n', pos + 1);
        const std::string line = output.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(static_cast<unsigned char>(c)));
        pos = end;
    }
    return hex;
}

} // namespace VykTest
