#pragma once
// Helpers of the socket and HTTP tests: a worker thread running a function, loopback
// listeners and connections, free ports, running peer programs (python, curl, openssl,
// tinyproxy) in the background, and waiting for a port to accept.
#include "threadMgr/Runnable.h"
#include "../TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace VykTest {

// Everything that can be read from fd now, without waiting (fd is left non-blocking).
inline std::string ReadAvailable(int fd)
{
    std::string out;
    char buf[4096];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

// A library worker thread running one function.
class FuncThread : public VykCore::CRunnable {
public:
    explicit FuncThread(std::function<void(FuncThread&)> body) : m_body(std::move(body)) {}
    ~FuncThread() override { StopThread(nullptr); }
    const char* GetThreadName() override { return "nettest"; }
    void OnRun() override { m_body(*this); }

private:
    std::function<void(FuncThread&)> m_body;
};

// A blocking IPv4/IPv6 loopback listener on a free port.
inline int Listen(bool v6, int& port, int backlog = 16)
{
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    return fd;
}

// A port that was free a moment ago.
inline int FreePort()
{
    int port = 0;
    const int fd = Listen(false, port);
    if (fd >= 0) close(fd);
    return port;
}

// Connects to a numeric address; -1 on failure. local: an address to bind first, or null.
inline int ConnectTo(const char* host, int port, const char* local = nullptr)
{
    const bool v6 = std::strchr(host, ':') != nullptr;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, host, &a.sin6_addr);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        if (local) {
            sockaddr_in l{};
            l.sin_family = AF_INET;
            inet_pton(AF_INET, local, &l.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host, &a.sin_addr);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits (at most about 10 s) until something accepts on the loopback port.
inline bool WaitForPort(int port, const char* host = "127.0.0.1")
{
    for (int i = 0; i < 200; ++i) {
        const int fd = ConnectTo(host, port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline bool HaveProgram(const char* name)
{
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A program run in the background by /bin/sh (its own process group), stopped at the end.
class Background {
public:
    explicit Background(const std::string& command)
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid > 0) setpgid(m_pid, m_pid);
    }
    ~Background() { Stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void Stop()
    {
        if (m_pid <= 0) return;
        kill(-m_pid, SIGTERM);
        int status;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// Runs a command and returns its standard output (stderr goes to stderr); status in *rc.
inline std::string Run(const std::string& command, int* rc = nullptr)
{
    int st = -1;
    std::string out = CommandOutput(command, &st);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

} // namespace VykTest
