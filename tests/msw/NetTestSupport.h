/*
 * Opens loopback sockets for tests and starts a second process that holds the far end of a
 * connection. Listen binds to port 0, lets the system choose and stores the chosen port, which a
 * test then gives to Connect or PeerProcess before it calls Accept. A failure shows as a
 * descriptor of -1 in the returned Sock, so callers check ok() before they go on. Descriptors and
 * the Python process are released by the destructors, and so live as long as the objects.
 */
#pragma once
// Sockets of the connection-table tests: listeners and connections on loopback, and a
// separate process holding one end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace NetTest {

// Owns its descriptor. Copying is forbidden because two copies would close the same number twice,
// the second time perhaps on a file opened in between.
struct Sock {
    int fd = -1;
    int family = 0;
    uint16_t port = 0;
    Sock() = default;
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    // The source is set to -1 so that its destructor leaves the descriptor alone. Moving works at
    // construction only; there is no move assignment.
    Sock(Sock&& o) noexcept : fd(o.fd), family(o.family), port(o.port) { o.fd = -1; }
    ~Sock()
    {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }
};

// The text has to be a numeric address of the given family, as names are not looked up. Any family
// but AF_INET is handled as IPv6. The returned length is that of the real address type, which bind
// and connect need in place of the storage size.
inline socklen_t Address(int family, const char* text, uint16_t port, sockaddr_storage& sa)
{
    std::memset(&sa, 0, sizeof sa);
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(sa);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text, &a.sin_addr);
        return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(sa);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return sizeof a;
}

inline uint16_t LocalPort(int fd)
{
    sockaddr_storage sa{};
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    return sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
}

// A TCP listener or a bound UDP socket on an ephemeral port (IPv6 sockets take IPv4 too
// when bound to "::").
inline Sock Listen(int family, int type, const char* address)
{
    Sock s;
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return s;
    if (family == AF_INET6) {
        // Set in both directions because the system's default can be either, and before bind
        // because it cannot be changed afterwards.
        const int only = std::strcmp(address, "::") == 0 ? 0 : 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    sockaddr_storage sa;
    const socklen_t n = Address(family, address, 0, sa);
    // Only a stream socket is made to listen. On failure the descriptor is closed by hand, since s
    // does not own it yet.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), n) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        close(fd);
        return s;
    }
    s.fd = fd;
    s.family = family;
    s.port = LocalPort(fd);
    return s;
}

inline Sock Connect(int family, const char* address, uint16_t port)
{
    Sock s;
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return s;
    sockaddr_storage sa;
    const socklen_t n = Address(family, address, port, sa);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), n) != 0) {
        close(fd);
        return s;
    }
    s.fd = fd;
    s.family = family;
    // This is the port of the connecting end, not the one passed in.
    s.port = LocalPort(fd);
    return s;
}

// Waits until a connection arrives. The new socket's local port is the listener's own port.
inline Sock Accept(const Sock& l)
{
    Sock s;
    s.fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    s.family = l.family;
    if (s.fd >= 0) s.port = LocalPort(s.fd);
    return s;
}

inline std::string SelfPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// A Python process that connects to address:port, says its pid and waits until it is ended.
struct PeerProcess {
    // The number Python reports about itself; child is what fork returned and what the destructor
    // ends. It stays -1 when no pipe could be made and becomes 0 when the process ended without a
    // word.
    pid_t pid = -1;
    pid_t child = -1;
    PeerProcess(const char* address, uint16_t port)
    {
        int out[2];
        if (pipe(out) != 0) return;
        child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            close(out[0]);
            // The pid is written after the connection is made, so once the constructor returns
            // with a pid the connection exists. The sleep ends the process after a minute even if
            // nobody stops it.
            const std::string program = "import os, socket, sys, time\n"
                                        "s = socket.create_connection(('" +
                                        std::string(address) + "', " + std::to_string(port) +
                                        "))\n"
                                        "sys.stdout.write(str(os.getpid()) + '\\n'); sys.stdout.flush()\n"
                                        "time.sleep(60)\n";
            execlp("python3", "python3", "-c", program.c_str(), static_cast<char*>(nullptr));
            // Reached when python3 cannot be started; _exit leaves out the exit handlers and
            // buffers copied from the test program.
            _exit(127);
        }
        // As long as this end stayed open here, the read below would not see the end of the pipe
        // if the child died early.
        close(out[1]);
        char buf[32] = {0};
        size_t got = 0;
        while (got < sizeof buf - 1) {
            const ssize_t n = read(out[0], buf + got, 1);
            if (n <= 0 || buf[got] == '\n') break;
            ++got;
        }
        close(out[0]);
        pid = static_cast<pid_t>(std::atoi(buf));
    }
    ~PeerProcess()
    {
        // A failed fork leaves -1, and kill with -1 would signal every process it may reach. The
        // wait afterwards removes the ended child from the process table.
        if (child > 0) {
            kill(child, SIGTERM);
            int status = 0;
            waitpid(child, &status, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
};

} // namespace NetTest
