#pragma once
// The host's TCP and UDP endpoint tables (the IP Helper tables' stand-in): the kernel's
// tables in /proc/net, and the processes that own the sockets, found through /proc/PID/fd.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include "platform/Export.h"

namespace VykPlatform {

enum class NetProtocol { Tcp, Udp };

// TCP states, numbered as the IP Helper tables number them.
enum NetTcpState : uint32_t {
    kTcpClosed = 1,
    kTcpListen = 2,
    kTcpSynSent = 3,
    kTcpSynReceived = 4,
    kTcpEstablished = 5,
    kTcpFinWait1 = 6,
    kTcpFinWait2 = 7,
    kTcpCloseWait = 8,
    kTcpClosing = 9,
    kTcpLastAck = 10,
    kTcpTimeWait = 11,
    kTcpDeleteTcb = 12,
};

// One row: addresses in network byte order (an IPv4 address in the first 4 bytes), ports in
// host byte order; state 0 for UDP rows.
struct NetRow {
    uint8_t localAddr[16] = {};
    uint8_t remoteAddr[16] = {};
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uint32_t state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0; // of the socket; 0 for rows without one (time-wait)
};

// Which rows of a table to read (TCP states; UDP rows are all read).
enum class NetRows { All, Listening, NotListening, Established };

// Appends the rows of one table (family AF_INET or AF_INET6) in the kernel's order. The kernel
// is asked through its socket-diagnostics interface (netlink), which selects the rows by state
// itself; where that is not available, /proc/net is read. False with error (errno) set when the
// table cannot be read; ENOENT when the host has no such table (IPv6 disabled).
VYK_EXPORT bool ReadNetTable(NetProtocol protocol, int family, std::vector<NetRow>& rows, int* error = nullptr);
VYK_EXPORT bool ReadNetTable(NetProtocol protocol, int family, NetRows which, std::vector<NetRow>& rows,
                             int* error = nullptr);
// The whole table from its text form in /proc/net (what ReadNetTable falls back to).
VYK_EXPORT bool ReadNetTableText(NetProtocol protocol, int family, std::vector<NetRow>& rows, int* error = nullptr);

// Who holds a socket: its process id and the process's executable (its file name and full path;
// both empty when the executable cannot be read).
struct NetSocketOwner {
    uint32_t processId = 0;
    std::string process;
    std::string path;
};

// The owners of the sockets with the given inodes, as far as the processes can be looked into
// (the caller's own processes, every process for a privileged caller). A process that ends
// meanwhile is skipped. The first process found for an inode is kept.
VYK_EXPORT void FindSocketOwners(const std::vector<uint64_t>& inodes, std::unordered_map<uint64_t, NetSocketOwner>& owners);

// The local and remote address of a connected socket. False with error (errno) set.
VYK_EXPORT bool SocketAddresses(int fd, sockaddr_storage& local, socklen_t& localLength, sockaddr_storage& remote,
                                socklen_t& remoteLength, int* localError, int* remoteError);

} // namespace VykPlatform
