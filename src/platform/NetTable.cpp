/*
 * Collects socket rows in one common form by two routes, and maps socket inodes to processes.
 * ReadNetTable first tries a netlink dump that the kernel filters by state; if that fails, it
 * parses the text in /proc/net and filters the rows itself. Both routes pass TCP states through
 * TcpState, so callers see one numbering. Netlink rows are gathered apart and appended only when
 * the dump ended without an error, so the fallback does not repeat rows of a broken dump. The
 * inodes of the rows are what FindSocketOwners looks for among the descriptors in /proc.
 */
#include "platform/NetTable.h"
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace VykPlatform {

// NLMSG_OK without its comparison of a signed length with the unsigned message length.
inline bool NetlinkMessageOk(const nlmsghdr* m, int left)
{
    // left is tested first, so the header is read only when it fits completely. It must stay
    // signed: NLMSG_NEXT subtracts the aligned length, so an 18-byte message with 18 bytes left
    // gives 18 - 20 = -2, which has to end the walk.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
           m->nlmsg_len <= static_cast<unsigned>(left);
}


namespace {

// Kernel state codes (include/net/tcp_states.h) to the IP Helper numbering.
uint32_t TcpState(unsigned kernel)
{
    // Indexed by the kernel's code: 1 gives kTcpEstablished (5), 10 gives kTcpListen (2). Code 12,
    // a second kernel state for a half-open connection, is reported as kTcpSynReceived like code
    // 3. Codes past the table give 0.
    static const uint32_t kMap[] = {0,           kTcpEstablished, kTcpSynSent,   kTcpSynReceived,
                                    kTcpFinWait1, kTcpFinWait2,   kTcpTimeWait,  kTcpClosed,
                                    kTcpCloseWait, kTcpLastAck,   kTcpListen,    kTcpClosing,
                                    kTcpSynReceived};
    return kernel < sizeof kMap / sizeof kMap[0] ? kMap[kernel] : 0;
}

int Hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads n hex digits at p into v; false when any is not one.
bool HexRun(const char*& p, const char* end, size_t n, uint64_t& v)
{
    // Tested before any digit is read, so a cut-off line cannot lead past end. p moves only when
    // all n digits were valid.
    if (size_t(end - p) < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = Hex(p[i]);
        if (d < 0) return false;
        v = (v << 4) | unsigned(d);
    }
    p += n;
    return true;
}

// The kernel prints each 32-bit word of an address as the native integer the network-order
// bytes make; copying that integer back gives the bytes.
bool Address(const char*& p, const char* end, size_t words, uint8_t* out, uint16_t& port)
{
    for (size_t w = 0; w < words; ++w) {
        uint64_t v = 0;
        if (!HexRun(p, end, 8, v)) return false;
        const uint32_t word = uint32_t(v);
        std::memcpy(out + 4 * w, &word, 4);
    }
    if (p >= end || *p != ':') return false;
    ++p;
    uint64_t v = 0;
    if (!HexRun(p, end, 4, v)) return false;
    // The port is printed in host order, so it needs no swap: "1F90" is 8080.
    port = uint16_t(v);
    return true;
}

void SkipSpaces(const char*& p, const char* end)
{
    while (p < end && *p == ' ') ++p;
}
// Leaves p at the start of the next field, or at end, so calls can follow one another directly.
void SkipField(const char*& p, const char* end)
{
    while (p < end && *p != ' ') ++p;
    SkipSpaces(p, end);
}
bool Decimal(const char*& p, const char* end, uint64_t& v)
{
    // At least one digit is required; p stops at the first character that is not a digit.
    if (p >= end || *p < '0' || *p > '9') return false;
    v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + unsigned(*p++ - '0');
    return true;
}

// One line: "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
bool ParseRow(const char* p, const char* end, bool tcp, size_t words, NetRow& row)
{
    // Row numbers are padded on the left. On failure row may be partly filled, so the caller must
    // drop it.
    SkipSpaces(p, end);
    SkipField(p, end); // "N:"
    if (!Address(p, end, words, row.localAddr, row.localPort)) return false;
    SkipSpaces(p, end);
    if (!Address(p, end, words, row.remoteAddr, row.remotePort)) return false;
    SkipSpaces(p, end);
    uint64_t st = 0;
    if (!HexRun(p, end, 2, st)) return false;
    // UDP lines carry a state code too, but it is read only to get past it.
    row.state = tcp ? TcpState(unsigned(st)) : 0;
    SkipSpaces(p, end);
    SkipField(p, end); // tx:rx
    SkipField(p, end); // tr:when
    SkipField(p, end); // retrnsmt
    uint64_t v = 0;
    if (!Decimal(p, end, v)) return false;
    row.uid = uint32_t(v);
    SkipSpaces(p, end);
    SkipField(p, end); // timeout
    if (!Decimal(p, end, v)) return false;
    row.inode = v;
    return true;
}

bool ReadAllOf(const char* path, std::string& text, int& error)
{
    // The file is read until read returns 0, because files in /proc report no usable size
    // beforehand.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    text.clear();
    size_t used = 0;
    text.resize(1 << 16);
    for (;;) {
        // Keeps at least 32 KiB free for each read: with 40000 of 65536 bytes used, only 25536 are
        // left and the buffer doubles to 131072.
        if (text.size() - used < 32768) text.resize(text.size() * 2);
        const ssize_t n = read(fd, &text[used], text.size() - used);
        if (n > 0) {
            used += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return false;
        }
        break;
    }
    close(fd);
    // Cuts off the unused zero bytes, which would otherwise be parsed as a last line.
    text.resize(used);
    return true;
}

} // namespace

namespace {

// Appends to rows without clearing them. The family is checked before the path is chosen, as any
// other value would pick an IPv4 table.
bool ReadProcTable(NetProtocol protocol, int family, std::vector<NetRow>& rows, int* error)
{
    int err = 0;
    const bool tcp = protocol == NetProtocol::Tcp;
    const bool v6 = family == AF_INET6;
    if (family != AF_INET && family != AF_INET6) {
        if (error) *error = EAFNOSUPPORT;
        return false;
    }
    const char* path = tcp ? (v6 ? "/proc/net/tcp6" : "/proc/net/tcp") : (v6 ? "/proc/net/udp6" : "/proc/net/udp");
    std::string text;
    if (!ReadAllOf(path, text, err)) {
        if (error) *error = err;
        return false;
    }
    const char* p = text.data();
    const char* end = p + text.size();
    // The first line is the heading.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    p = nl ? nl + 1 : end;
    while (p < end) {
        nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* lineEnd = nl ? nl : end;
        NetRow row;
        // A line that does not parse is skipped and does not fail the table. An IPv6 address is
        // printed as four 32-bit words, an IPv4 address as one.
        if (ParseRow(p, lineEnd, tcp, v6 ? 4 : 1, row)) rows.push_back(row);
        p = nl ? nl + 1 : end;
    }
    return true;
}

} // namespace

namespace {

// The counterpart of KernelStates for rows read from text, working on the translated state
// numbers. A new NetRows value needs a case in both, or the two routes return different rows.
bool Selected(const NetRow& row, NetProtocol protocol, NetRows which)
{
    if (protocol == NetProtocol::Udp) return true;
    switch (which) {
    case NetRows::All:
        return true;
    case NetRows::Listening:
        return row.state == kTcpListen;
    case NetRows::NotListening:
        return row.state != kTcpListen;
    case NetRows::Established:
        return row.state == kTcpEstablished;
    }
    return false;
}

// Kernel state bits (include/net/tcp_states.h) for a selection.
uint32_t KernelStates(NetProtocol protocol, NetRows which)
{
    const uint32_t all = 0xFFFFFFFFu;
    if (protocol == NetProtocol::Udp) return all;
    switch (which) {
    case NetRows::Listening:
        // The bit number is the kernel's code for listening, 10, not the 2 of kTcpListen.
        // NotListening is the complement, 0xFFFFFBFF, and Established is bit 1.
        return 1u << 10;
    case NetRows::NotListening:
        return all & ~(1u << 10);
    case NetRows::Established:
        return 1u << 1;
    case NetRows::All:
        break;
    }
    return all;
}

// The rows through the socket-diagnostics netlink interface. False with error set when the
// interface cannot be used (the caller then reads /proc/net).
bool ReadDiag(NetProtocol protocol, int family, NetRows which, std::vector<NetRow>& rows, int& error)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every match; the answer is a series of messages closed by NLMSG_DONE.
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = 1;
    request.req.sdiag_family = uint8_t(family);
    request.req.sdiag_protocol = protocol == NetProtocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    request.req.idiag_states = KernelStates(protocol, which);
    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errno;
        close(fd);
        return false;
    }
    const bool tcp = protocol == NetProtocol::Tcp;
    // Rows wait here because an error can still arrive after some have been read; the caller's
    // vector must then stay as it was for the /proc/net route.
    std::vector<NetRow> got;
    std::vector<char> buf(1 << 16);
    bool done = false, ok = true;
    while (!done) {
        // One datagram can hold several messages and one dump can take several datagrams, hence
        // the two loops; done is what the inner loop uses to end the outer one.
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ok = false;
            break;
        }
        if (n == 0) break;
        int left = static_cast<int>(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NetlinkMessageOk(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel sends negative errno values, so -ENOENT becomes ENOENT. A cut-off
                // error message, or one with code 0, which is no proper answer to a dump, becomes
                // EPROTO.
                error = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error ? -e->error : EPROTO;
                ok = false;
                done = true;
                break;
            }
            // Other message types, and messages too short for the structure read below, are passed
            // over.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            NetRow row;
            // These fields are already in network byte order. For IPv4 only the first 4 bytes are
            // copied; the other 12 keep the zeros NetRow starts with.
            std::memcpy(row.localAddr, m->id.idiag_src, family == AF_INET ? 4 : 16);
            std::memcpy(row.remoteAddr, m->id.idiag_dst, family == AF_INET ? 4 : 16);
            // Unlike the text tables, netlink gives ports in network order.
            row.localPort = ntohs(m->id.idiag_sport);
            row.remotePort = ntohs(m->id.idiag_dport);
            row.state = tcp ? TcpState(m->idiag_state) : 0;
            row.uid = m->idiag_uid;
            row.inode = m->idiag_inode;
            got.push_back(row);
        }
    }
    // Each way out of the receive loop comes through here, so the socket is closed once.
    close(fd);
    if (!ok) return false;
    rows.insert(rows.end(), got.begin(), got.end());
    return true;
}

} // namespace

bool ReadNetTableText(NetProtocol protocol, int family, std::vector<NetRow>& rows, int* error)
{
    return ReadProcTable(protocol, family, rows, error);
}

bool ReadNetTable(NetProtocol protocol, int family, std::vector<NetRow>& rows, int* error)
{
    return ReadNetTable(protocol, family, NetRows::All, rows, error);
}

bool ReadNetTable(NetProtocol protocol, int family, NetRows which, std::vector<NetRow>& rows, int* error)
{
    int err = 0;
    if (family != AF_INET && family != AF_INET6) {
        if (error) *error = EAFNOSUPPORT;
        return false;
    }
    // A netlink error stays in err and is not reported; the caller learns only of a failure of the
    // fallback.
    if (ReadDiag(protocol, family, which, rows, err)) return true;
    // The fallback reads the complete table into its own vector, so that rows receives only the
    // selected ones after what it already held.
    std::vector<NetRow> all;
    if (!ReadProcTable(protocol, family, all, error)) return false;
    for (const NetRow& r : all)
        if (Selected(r, protocol, which)) rows.push_back(r);
    return true;
}

void FindSocketOwners(const std::vector<uint64_t>& inodes, std::unordered_map<uint64_t, NetSocketOwner>& owners)
{
    if (inodes.empty()) return;
    std::unordered_set<uint64_t> wanted(inodes.begin(), inodes.end());
    // Inodes already in owners are not looked up again, so a caller can keep the map between
    // calls, though its entries are not refreshed either.
    for (const auto& kv : owners) wanted.erase(kv.first);
    DIR* proc = opendir("/proc");
    if (!proc) return;
    char path[64];
    char link[64];
    // Stops as soon as every inode is found. One that no readable process holds, such as the 0 of
    // a time-wait row, makes the search go through all of /proc.
    while (!wanted.empty()) {
        errno = 0;
        struct dirent* pe = readdir(proc);
        if (!pe) break;
        char* endp = nullptr;
        const unsigned long pid = std::strtoul(pe->d_name, &endp, 10);
        // Leaves only process folders: for names such as "self" or "net", strtoul stops before the
        // end of the name.
        if (!pe->d_name[0] || *endp || pid == 0) continue;
        std::snprintf(path, sizeof path, "/proc/%lu/fd", pid);
        const int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) continue; // not ours to look into, or gone
        DIR* fds = fdopendir(dfd);
        if (!fds) {
            // fdopendir takes over dfd only when it succeeds; then closedir closes it, and until
            // that point dfd still serves readlinkat.
            close(dfd);
            continue;
        }
        bool haveExe = false;
        NetSocketOwner owner;
        owner.processId = uint32_t(pid);
        while (struct dirent* fe = readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            const ssize_t n = readlinkat(dfd, fe->d_name, link, sizeof link - 1);
            // A socket's link reads "socket:[12345]": 8 characters of prefix, then the inode,
            // where strtoull stops at the bracket. readlinkat adds no terminator, so one byte of
            // link was kept back for it.
            if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) continue;
            link[n] = 0;
            const uint64_t inode = std::strtoull(link + 8, nullptr, 10);
            if (!wanted.count(inode)) continue;
            if (!haveExe) {
                // The executable is looked up once per process, and only for a process that holds
                // a wanted socket. Setting the flag before readlink means a failure is not tried
                // again; the owner then has just its process id.
                haveExe = true;
                char exe[4096];
                std::snprintf(path, sizeof path, "/proc/%lu/exe", pid);
                const ssize_t m = readlink(path, exe, sizeof exe - 1);
                if (m > 0) {
                    owner.path.assign(exe, size_t(m));
                    // A replaced or removed executable is shown with this mark.
                    const std::string deleted = " (deleted)";
                    // "/usr/bin/app (deleted)" becomes "/usr/bin/app", so the path and the file
                    // name taken from it stay the same when a program is replaced while running.
                    if (owner.path.size() > deleted.size() &&
                        owner.path.compare(owner.path.size() - deleted.size(), deleted.size(), deleted) == 0)
                        owner.path.resize(owner.path.size() - deleted.size());
                    const size_t slash = owner.path.rfind('/');
                    owner.process = slash == std::string::npos ? owner.path : owner.path.substr(slash + 1);
                }
            }
            owners.emplace(inode, owner);
            // A socket can be shared by several processes, for instance after fork. Removing the
            // inode keeps the first one found and lets the outer loop end early.
            wanted.erase(inode);
        }
        closedir(fds);
    }
    closedir(proc);
}

bool SocketAddresses(int fd, sockaddr_storage& local, socklen_t& localLength, sockaddr_storage& remote,
                     socklen_t& remoteLength, int* localError, int* remoteError)
{
    // The length is read and written by the call: it must hold the buffer size before and holds
    // the address size after. The same goes for remoteLength.
    localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        if (localError) *localError = errno;
        return false;
    }
    remoteLength = sizeof remote;
    // Fails with ENOTCONN on a socket without a peer. The local address is already filled in then,
    // and only remoteError is set.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        if (remoteError) *remoteError = errno;
        return false;
    }
    return true;
}

} // namespace VykPlatform
