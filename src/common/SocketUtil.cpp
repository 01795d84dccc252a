/*
 * Opens listening sockets, answers small questions about addresses, and waits on sockets together
 * with events that another thread can set. MakeWakeable makes one event per socket, WakeableSelect
 * polls each event beside its socket and sorts the outcome into lists, and CloseEvent releases the
 * event. The waits share a locked set of events whose socket's close was already reported;
 * WakeableSelect adds to it and CloseEvent removes from it. An event therefore has to stay with
 * the same socket from its creation until CloseEvent.
 */
#include "common/SocketUtil.h"
#include "common/IDomain.h"
#include "common/StringUtil.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Errors.h"
#include "platform/Event.h"
#include "platform/HandleRegistry.h"
#include "platform/Socket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace VykCore {

namespace P = VykPlatform;

namespace {

// The descriptor of a socket number; -1 for none or a number no descriptor can have.
int Fd(uint64_t socket) { return socket > uint64_t(INT_MAX) ? -1 : int(socket); }

// Every negative descriptor becomes the one invalid number, which Fd turns back into -1 because it
// lies above INT_MAX.
uint64_t Sock(int fd) { return fd < 0 ? kInvalidSocket : uint64_t(fd); }

// Events whose socket's close has been reported: a close is reported once, as the network
// event it stands for, not at every later wait.
std::mutex g_closedLock;
std::unordered_set<uint32_t> g_closedReported;

// The lock covers just the lookup, so the answer can be out of date once another thread marks or
// closes the same event.
bool CloseReported(uint32_t event)
{
    std::lock_guard<std::mutex> lock(g_closedLock);
    return g_closedReported.count(event) != 0;
}

void MarkCloseReported(uint32_t event)
{
    std::lock_guard<std::mutex> lock(g_closedLock);
    g_closedReported.insert(event);
}

// The option has to be cleared before the socket is bound. If that fails the new socket is closed
// here, and err holds the reason from the step that failed.
int MakeDualStack(int type, int protocol, int& err)
{
    const int fd = P::SocketCreate(P::kAfInet6, type, protocol, err);
    if (fd < 0) return -1;
    if (!P::SocketSetV6Only(fd, false, err)) {
        P::SocketClose(fd);
        return -1;
    }
    return fd;
}

// Sets error and errorText from errno err with the operation's text.
void Fail(int err, unsigned long& error, wxString& errorText, const wxString& text)
{
    error = P::WinErrorFromErrno(err);
    errorText = DoSysErrString((unsigned long)err, L"%ls", static_cast<const wchar_t*>(text.wc_str()));
}

} // namespace

uint64_t CreateDualStackSocket(int type, int protocol)
{
    int err = 0;
    return Sock(MakeDualStack(type, protocol, err));
}

// Tries a dual-stack socket, then plain IPv4, then plain IPv6, unless ipv4Only asks for IPv4
// alone. When every attempt fails, the error reported is that of the last one. On success error
// and errorText are left as passed.
uint64_t CreateListenedSocket(bool allInterfaces, int port, int backlog, unsigned long& error, wxString& errorText,
                              bool ipv4Only)
{
    int err = 0;
    int fd = -1;
    // Follows the socket actually created, because the bind below needs an address of the same
    // family.
    int family = P::kAfInet;
    if (ipv4Only) {
        fd = P::SocketCreate(P::kAfInet, P::kSockStream, P::kIpProtoTcp, err);
    } else {
        fd = MakeDualStack(P::kSockStream, P::kIpProtoTcp, err);
        family = P::kAfInet6;
        if (fd < 0) {
            fd = P::SocketCreate(P::kAfInet, P::kSockStream, P::kIpProtoTcp, err);
            family = P::kAfInet;
        }
        if (fd < 0) {
            fd = P::SocketCreate(P::kAfInet6, P::kSockStream, P::kIpProtoTcp, err);
            family = P::kAfInet6;
        }
    }
    if (fd < 0) {
        Fail(err, error, errorText, wxS("Error on socket creation"));
        return kInvalidSocket;
    }
    // Close-on-exec is set at creation.
    if (!P::SocketSetKeepAlive(fd, true, err))
        VYK_LOG(wxLOG_Error, "%s", DoSysErrString((unsigned long)err, L"Error on setsockopt SO_KEEPALIVE"));
    // Unlike keep-alive, whose failure is merely logged, each step here is required. The chain
    // stops at the first failure, so err still belongs to the step named in the text, such as
    // "bind() to port 8080". The address option has to precede the bind it governs.
    wxString failed;
    if (!P::SocketSetLinger(fd, true, 30, err))
        failed = wxS("setsockopt SO_LINGER");
    else if (!P::SocketSetExclusiveAddress(fd, err))
        failed = wxS("setsockopt SO_EXCLUSIVEADDRUSE");
    else if (!P::SocketBindLocal(fd, family, allInterfaces, port, err))
        failed = wxString::Format("bind() to port %d", port);
    else if (!P::SocketListen(fd, backlog, err))
        failed = wxString::Format("listen() on port %d", port);
    if (!failed.empty()) {
        Fail(err, error, errorText, failed);
        VYK_LOG(wxLOG_Error, "%s", errorText);
        P::SocketClose(fd);
        return kInvalidSocket;
    }
    return Sock(fd);
}

uint64_t CreateListenSocket(bool allInterfaces, int port, int backlog, unsigned long& error, wxString& errorText)
{
    return CreateListenedSocket(allInterfaces, port, backlog, error, errorText, false);
}

uint64_t CreateListenIpv4Socket(bool allInterfaces, int port, int backlog, unsigned long& error, wxString& errorText)
{
    return CreateListenedSocket(allInterfaces, port, backlog, error, errorText, true);
}

// Finds out by creating sockets: a dual-stack one proves both versions at once, and the single
// families are tried only when it fails. With no dual stack and a working IPv4 socket, ipv6 is
// reported false without being tried.
bool IpVersionsSupported(bool& ipv4, bool& ipv6)
{
    ipv4 = ipv6 = false;
    int err = 0;
    int fd = MakeDualStack(P::kSockStream, P::kIpProtoTcp, err);
    if (fd >= 0) {
        ipv4 = ipv6 = true;
    } else if ((fd = P::SocketCreate(P::kAfInet, P::kSockStream, P::kIpProtoTcp, err)) >= 0) {
        ipv4 = true;
    } else if ((fd = P::SocketCreate(P::kAfInet6, P::kSockStream, P::kIpProtoTcp, err)) >= 0) {
        ipv6 = true;
    }
    P::SocketClose(fd);
    return ipv4 || ipv6;
}

bool IsIPv6Host(const wxString& text)
{
    // Two to eight colons; around them groups of at most four hex digits (empty ones too).
    int colons = 0;
    // Digits in the current group, restarted at each colon; "fe80::1" passes with groups of 4, 0
    // and 1, while "12345::" fails at its fifth digit.
    int group = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxUniChar c = *it;
        if (c == ':') {
            ++colons;
            group = 0;
        } else if (c.IsAscii() && isxdigit(int(c.GetValue()))) {
            if (++group > 4) return false;
        } else {
            return false;
        }
    }
    // Eight colons are possible when "::" ends seven groups, as in "1:2:3:4:5:6:7::". Brackets, a
    // zone suffix or a dotted IPv4 tail have already been refused above.
    return colons >= 2 && colons <= 8;
}

// Also false when the peer cannot be determined, for instance on a socket that is not connected.
bool PeerIsLoopback(uint64_t socket)
{
    const int fd = Fd(socket);
    if (fd < 0) return false;
    P::SocketAddress a;
    int err = 0;
    if (!P::SocketPeerAddress(fd, a, err)) return false;
    return P::AddressIsLoopback(a);
}

// The list is not cleared first, and addresses appended before a failed numeric conversion stay in
// it even though -1 is returned.
int NetResolveAddr(const wxString& host, int ipv4Only, std::list<wxString>& addresses)
{
    std::vector<P::SocketAddress> list;
    int code = 0, sysErr = 0;
    std::string text;
    const wxScopedCharBuffer name = host.utf8_str();
    // Naming one socket type keeps the resolver from listing the same address once per type; the
    // datagram type has no other effect on the result.
    if (!P::Resolve(name.data(), nullptr, ipv4Only ? P::kAfInet : P::kAfUnspec, P::kSockDgram, 0, list, code, sysErr,
                    text)) {
        errno = sysErr;
        VYK_LOG(wxLOG_Error, "getaddrinfo: %d", code);
        return -1;
    }
    for (const P::SocketAddress& a : list) {
        std::string numeric;
        int nc = 0;
        if (!P::NumericHost(a, numeric, nullptr, nc, text)) {
            VYK_LOG(wxLOG_Error, "getnameinfo: %d", nc);
            return -1;
        }
        addresses.push_back(wxString::FromUTF8(numeric.c_str()));
    }
    return 0;
}

// ---- wakeable select ----

bool MakeWakeable(const uint64_t* sockets, size_t count, uint64_t*& events, size_t& eventCount, bool& flag)
{
    events = nullptr;
    eventCount = 0;
    flag = true;
    if (count == 0) return true;
    // Set before the allocation and taken back if it fails, so eventCount always matches the array
    // handed out.
    eventCount = count;
    events = static_cast<uint64_t*>(calloc(count, sizeof(uint64_t)));
    if (!events) {
        eventCount = 0;
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const int fd = sockets ? Fd(sockets[i]) : -1;
        // The error reported when the socket number is unusable; a failed event or a failed switch
        // to non-blocking replaces it.
        int err = EBADF;
        P::VykEventPtr event;
        try {
            event = std::make_shared<P::VykEvent>(true, false);
        } catch (const std::exception&) {
            err = errno ? errno : ENOMEM;
        }
        // The socket goes non-blocking, as when events are selected on it.
        if (event && fd >= 0 && P::SocketFamily(fd) != 0 && P::SocketSetNonBlocking(fd, true, err)) {
            events[i] = P::Events().Add(event);
            continue;
        }
        errno = err;
        if (IDomain* dom = IDomain::Current())
            dom->AgentEventWriteAndLogText(3005, 0, L"!WSAEventSelect(FD_ACCEPT|FD_CLOSE)", err);
        // A failed entry does not stop the others. The caller has to check for it, because
        // WakeableSelect refuses a whole wait that contains an invalid event.
        events[i] = kInvalidEvent;
    }
    return true;
}

// Validates the arrays, polls them, then compacts the results into the same arrays. When the wait
// is merely woken, errorText is left as passed, so it tells that case from a timeout only if it
// was empty before the call.
int WakeableSelect(const uint64_t* events, size_t eventCount, uint64_t* readSockets, size_t& readCount,
                   uint64_t* writeSockets, size_t& writeCount, uint32_t timeoutMs, uint64_t*& errorSockets,
                   size_t& errorCount, wxString& errorText)
{
    errorSockets = nullptr;
    errorCount = 0;
    if (readCount != 0 && readCount != eventCount) {
        errorText = wxS("number of sockets to check for read != number of event objects");
        return -1;
    }
    if (writeCount != 0 && writeCount != eventCount) {
        errorText = wxS("number of sockets to check for write != number of event objects");
        return -1;
    }
    if (readCount == 0 && writeCount == 0) {
        errorText = wxS("number of sockets to check for read and write can't both be zero");
        return -1;
    }
    // Remembered here because the counts are reset to 0 below and then count results.
    const bool haveRead = readCount != 0;
    const bool haveWrite = writeCount != 0;
    // With both arrays passed, the sockets are taken from the read array; the write array then
    // serves for output alone.
    uint64_t* examined = haveRead ? readSockets : writeSockets;
    if (!examined || !events) return -1;

    // Every event must be one; each is polled beside its socket.
    std::vector<P::VykEventPtr> objects(eventCount);
    std::vector<P::PollEntry> entries;
    entries.reserve(eventCount * 2);
    for (size_t i = 0; i < eventCount; ++i) {
        // The range is checked before the cast, which would otherwise cut a 64-bit number down to
        // some other event's. The pointers kept in objects hold the events alive during the poll,
        // even if another thread calls CloseEvent.
        objects[i] = events[i] > 0xFFFFFFFFull ? nullptr : P::Events().Find(uint32_t(events[i]));
        if (!objects[i]) {
            errorText = wxString::FromUTF8(P::WinErrorText(P::kErrorInvalidHandle).c_str());
            return -1;
        }
        // Two entries go in per index, the event at 2 * i and its socket at 2 * i + 1; the loops
        // after the poll rely on this order.
        P::PollEntry e;
        e.fd = objects[i]->Fd();
        e.read = true;
        entries.push_back(e);
        P::PollEntry s;
        s.fd = Fd(examined[i]);
        // A listening socket is watched for connections, any other for its peer closing. Once that
        // close was reported the entry loses its descriptor, since a closed peer stays closed and
        // would end every later wait at once.
        if (P::SocketIsListening(s.fd))
            s.read = true;
        else if (!CloseReported(uint32_t(events[i])))
            s.peerClosed = true;
        else
            s.fd = -1;
        entries.push_back(s);
    }
    int err = 0;
    const int n = P::PollMany(entries, timeoutMs, err);
    // Cleared before the returns below, so a timeout or a failed poll leaves no socket that looks
    // like a result.
    readCount = writeCount = 0;
    if (n == 0) {
        errorText = wxS("timeout");
        return 0;
    }
    if (n < 0) {
        errorText = ErrnoToString(err);
        return -1;
    }
    // Allocated whenever something fired, even if no socket failed, so the caller frees it
    // regardless of errorCount.
    errorSockets = static_cast<uint64_t*>(calloc(eventCount, sizeof(uint64_t)));
    if (!errorSockets) return -1;
    // Skips the leading pairs where nothing happened; from the first active pair on, every event
    // is reset, including those that were not set.
    size_t first = 0;
    while (first < eventCount) {
        const P::PollEntry& e = entries[2 * first];
        const P::PollEntry& s = entries[2 * first + 1];
        if (e.readable || e.error || s.readable || s.closed || s.error) break;
        ++first;
    }
    for (size_t i = first; i < eventCount; ++i) {
        objects[i]->Reset();
        const P::PollEntry& s = entries[2 * i + 1];
        // Read before anything is stored for this index. At most one result is written per step,
        // so the write position never passes i: with 5, 7, 9 and connections on 7 and 9, the array
        // becomes 7, 9, 9 and the count 2.
        const uint64_t socket = examined[i];
        if (!s.readable && !s.closed && !s.error) continue;
        const int pending = s.fd >= 0 ? P::SocketTakeError(s.fd) : EBADF;
        const bool failed = s.error || pending != 0;
        // Marked even if no write array was passed, in which case the close is dropped and not
        // reported by a later wait. A failure on a socket that is also readable is not marked.
        if (s.closed || (failed && !s.readable)) MarkCloseReported(uint32_t(events[i]));
        // Failure comes before a pending connection, and that before a close, so a socket lands in
        // at most one list and errorSockets cannot overflow.
        if (failed) {
            errorSockets[errorCount++] = socket;
        } else if (s.readable) {
            // A pending connection: a read result.
            if (haveRead) readSockets[readCount++] = socket;
        } else if (s.closed) {
            if (haveWrite) writeSockets[writeCount++] = socket;
        }
    }
    return int(readCount + writeCount + errorCount);
}

// Accepts kInvalidEvent and ignores it, so an array from MakeWakeable can be released entry by
// entry without a check.
void CloseEvent(uint64_t event)
{
    if (event > 0xFFFFFFFFull) return;
    P::Events().Remove(uint32_t(event));
    std::lock_guard<std::mutex> lock(g_closedLock);
    // Forgets the mark, so that if the number is given out again, the new event can report its own
    // socket's close.
    g_closedReported.erase(uint32_t(event));
}

} // namespace VykCore
