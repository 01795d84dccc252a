/*
 * Tests socket helpers against real loopback connections: creating listeners, classifying peers,
 * resolving names and waiting on several sockets at once. For the wait, MakeWakeable ties an event
 * to each socket, and WakeableSelect waits on those events and sorts the sockets into read, write
 * and error lists. A waiting thread can also be woken through the same events. Ports are mostly
 * chosen by the system and read back, so tests do not depend on fixed numbers.
 */
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "http/NetTestSupport.h"
#include "common/SocketUtil.h"
#include "platform/HandleRegistry.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

using namespace VykCore;
using namespace VykTest;

namespace {

// Finds the port the system picked when a listener was created with port 0. Both address families
// are handled, because the listeners here can be IPv4 or IPv6.
int LocalPort(uint64_t s)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(int(s), reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

bool CloseOnExec(uint64_t s) { return (fcntl(int(s), F_GETFD) & FD_CLOEXEC) != 0; }

// Closes the socket so that the peer sees a reset.
void CloseWithReset(int fd)
{
    // Lingering switched on with a timeout of zero makes close drop the connection with a reset
    // instead of the normal shutdown.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

} // namespace

TEST(NetSockets, DualStackSocketCarriesIpv4AndIsCloseOnExec)
{
    const uint64_t s = CreateDualStackSocket(SOCK_STREAM, 0);
    ASSERT_NE(kInvalidSocket, s);
    // Starts at 1 so that the 0 checked below must come from the socket.
    int v6only = 1;
    socklen_t len = sizeof v6only;
    ASSERT_EQ(0, getsockopt(int(s), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len));
    EXPECT_EQ(0, v6only);
    EXPECT_TRUE(CloseOnExec(s));
    close(int(s));
    // An impossible socket type must give the invalid value, not a descriptor.
    EXPECT_EQ(kInvalidSocket, CreateDualStackSocket(12345, 0));
}

TEST(NetSockets, LoopbackListenerIsIpv6LoopbackOnly)
{
    unsigned long error = 0;
    wxString text;
    const uint64_t s = CreateListenSocket(false, 0, 5, error, text);
    ASSERT_NE(kInvalidSocket, s) << text;
    EXPECT_TRUE(CloseOnExec(s));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(text.empty());
    const int port = LocalPort(s);
    linger l{};
    socklen_t len = sizeof l;
    getsockopt(int(s), SOL_SOCKET, SO_LINGER, &l, &len);
    EXPECT_EQ(1, l.l_onoff);
    EXPECT_EQ(30, l.l_linger);
    const int c6 = ConnectTo("::1", port);
    EXPECT_GE(c6, 0);
    const int c4 = ConnectTo("127.0.0.1", port);
    EXPECT_LT(c4, 0);
    if (c6 >= 0) close(c6);
    close(int(s));
}

// The first listener occupies a port, then a second one is tried on it through both creation
// functions. Failure must return the invalid value, fill error and text, write to the log and
// release the descriptor that was opened before bind failed.
TEST(NetSockets, PortInUseFailsInBindAndLeavesNothingOpen)
{
    CLogCapture log;
    unsigned long error = 0;
    wxString text;
    const uint64_t first = CreateListenIpv4Socket(false, 0, 5, error, text);
    ASSERT_NE(kInvalidSocket, first);
    const int port = LocalPort(first);
    for (bool v4 : {true, false}) {
        error = 0;
        text.clear();
        // dup returns the lowest free descriptor. Closing it at once frees that number again, so
        // if the failed call leaks its socket, the later dup gets a higher one.
        const int before = dup(0);
        close(before);
        const uint64_t second = v4 ? CreateListenIpv4Socket(false, port, 5, error, text)
                                   : CreateListenSocket(true, port, 5, error, text);
        if (!v4 && second != kInvalidSocket) {   // an IPv6 loopback-only host may not clash
            close(int(second));
            continue;
        }
        EXPECT_EQ(kInvalidSocket, second);
        EXPECT_EQ(10048u, error);
        EXPECT_TRUE(text.StartsWith(wxString::Format("bind() to port %d (error ", port))) << text;
        const int after = dup(0);   // the failed socket's descriptor is free again
        EXPECT_EQ(before, after);
        close(after);
    }
    EXPECT_GE(log.Count(wxString::Format("bind() to port %d", port)), 1u);
    close(int(first));
}

TEST(NetSockets, IpVersions)
{
    bool v4 = false, v6 = false;
    EXPECT_TRUE(IpVersionsSupported(v4, v6));
    // IPv6 is not asserted, since it depends on the host.
    EXPECT_TRUE(v4);
}

// The check goes by shape and does not parse: "::::" passes, although it is no real address.
// Brackets, zone suffixes, embedded IPv4 parts, groups of more than four digits and too many
// groups are refused.
TEST(NetSockets, Ipv6LiteralShape)
{
    const struct {
        const char* text;
        bool literal;
    } cases[] = {
        {"fe80::1", true}, {"::1", true}, {"::", true}, {"::::", true}, {"1:2:3:4:5:6:7:8", true},
        {"2001:db8::ABCD", true}, {"[::1]", false}, {"::ffff:1.2.3.4", false}, {"1.2.3.4", false},
        {"fe80::1%eth0", false}, {"12345::1", false}, {"1:2:3:4:5:6:7:8:9:0", false}, {"a:b", false}, {"", false},
        {"::g", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.literal, IsIPv6Host(wxString::FromUTF8(c.text))) << c.text;
}

TEST(NetSockets, PeerIsLoopback)
{
    EXPECT_FALSE(PeerIsLoopback(kInvalidSocket));
    unsigned long error = 0;
    wxString text;
    const uint64_t all = CreateListenSocket(true, 0, 5, error, text);
    ASSERT_NE(kInvalidSocket, all) << text;
    const int port = LocalPort(all);
    const struct {
        const char* host;
        const char* local;
        bool loopback;
    } cases[] = {{"127.0.0.1", nullptr, true}, {"127.0.0.1", "127.0.0.2", false}, {"::1", nullptr, true}};
    for (const auto& c : cases) {
        const int client = ConnectTo(c.host, port, c.local);
        ASSERT_GE(client, 0) << c.host;
        const int accepted = accept(int(all), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(c.loopback, PeerIsLoopback(uint64_t(accepted))) << c.host << " from " << (c.local ? c.local : "");
        close(accepted);
        close(client);
    }
    EXPECT_FALSE(PeerIsLoopback(all));   // listening: no peer
    close(int(all));
}

TEST(NetSockets, ResolveAppendsNumericAddresses)
{
    // The existing entry shows that results are appended and the list is not cleared first.
    std::list<wxString> list{wxS("kept")};
    EXPECT_EQ(0, NetResolveAddr(wxS("localhost"), 1, list));
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(wxS("kept"), list.front());
    // A resolver may return the same address more than once, so the loop checks the values and not
    // their number.
    for (auto it = std::next(list.begin()); it != list.end(); ++it) EXPECT_EQ(wxS("127.0.0.1"), *it);
    std::list<wxString> any;
    EXPECT_EQ(0, NetResolveAddr(wxS("127.0.0.1"), 0, any));
    EXPECT_EQ(std::list<wxString>{wxS("127.0.0.1")}, any);
    CLogCapture log;
    std::list<wxString> none;
    // Names under .invalid are reserved and never resolve. Failure returns -1, adds nothing to the
    // list and logs one line.
    EXPECT_EQ(-1, NetResolveAddr(wxS("no-such-host.invalid"), 0, none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(1u, log.Count(wxS("getaddrinfo: ")));
}

// ---- wakeable select ----

namespace {

// Owns the events that MakeWakeable creates for a set of sockets; the sockets stay with the test,
// which closes them itself. Entry i of events belongs to entry i of sockets, so the order must not
// change between the two calls.
struct Wakeable {
    std::vector<uint64_t> sockets;
    uint64_t* events = nullptr;
    size_t count = 0;
    explicit Wakeable(std::vector<uint64_t> s) : sockets(std::move(s))
    {
        bool flag = false;
        EXPECT_TRUE(MakeWakeable(sockets.data(), sockets.size(), events, count, flag));
        EXPECT_TRUE(flag);
    }
    ~Wakeable()
    {
        // The events have to be closed before the array that holds their handles is freed.
        for (size_t i = 0; i < count; ++i) CloseEvent(events[i]);
        free(events);
    }
    // One select; read/write say which arrays are passed. Results in the out vectors.
    int Select(bool read, bool write, uint32_t ms, std::vector<uint64_t>& r, std::vector<uint64_t>& w,
               std::vector<uint64_t>& e, wxString& text)
    {
        // Works on copies, because the call writes its results into the front of the arrays it is
        // given and would otherwise destroy the list for the next wait. The counts go in as array
        // sizes and come out as numbers of results.
        std::vector<uint64_t> ra = sockets, wa = sockets;
        size_t rc = read ? count : 0, wc = write ? count : 0;
        uint64_t* errs = nullptr;
        size_t ec = 0;
        const int n = WakeableSelect(events, count, read ? ra.data() : nullptr, rc, write ? wa.data() : nullptr, wc, ms,
                                     errs, ec, text);
        r.assign(ra.begin(), ra.begin() + long(rc));
        w.assign(wa.begin(), wa.begin() + long(wc));
        e.assign(errs, errs + ec);
        // The error list is allocated by the call and belongs to the caller.
        free(errs);
        return n;
    }
};

} // namespace

// Gives one wait three different outcomes. A listener with a waiting connection goes to the read
// list, a peer that closed normally to the write list, and a peer that reset to the error list.
// The return value is the total over the three lists.
TEST(NetWakeable, SortsPendingConnectionClosedPeerAndFailedPeer)
{
    int port = 0;
    const int listener = Listen(false, port);
    ASSERT_GE(listener, 0);
    int p1 = 0, p2 = 0;
    int l1 = Listen(false, p1), l2 = Listen(false, p2);
    const int c1 = ConnectTo("127.0.0.1", p1), c2 = ConnectTo("127.0.0.1", p2);
    const int closedPeer = accept(l1, nullptr, nullptr), failedPeer = accept(l2, nullptr, nullptr);
    ASSERT_GE(closedPeer, 0);
    ASSERT_GE(failedPeer, 0);
    Wakeable w({uint64_t(closedPeer), uint64_t(listener), uint64_t(failedPeer)});
    ASSERT_EQ(3u, w.count);
    std::vector<uint64_t> r, wr, e;
    wxString text;

    // Nothing has happened yet: a wait of 0 ms returns 0 and says "timeout" in the text.
    EXPECT_EQ(0, w.Select(true, true, 0, r, wr, e, text));
    EXPECT_EQ(wxS("timeout"), text);

    const int pending = ConnectTo("127.0.0.1", port);
    ConnectTo("127.0.0.1", port);   // a second pending connection: still listed once
    close(c1);
    CloseWithReset(c2);
    text.clear();
    // One socket in each list makes 3; the second pending connection does not raise the number.
    EXPECT_EQ(3, w.Select(true, true, 5000, r, wr, e, text));
    EXPECT_EQ(std::vector<uint64_t>{uint64_t(listener)}, r);
    EXPECT_EQ(std::vector<uint64_t>{uint64_t(closedPeer)}, wr);
    EXPECT_EQ(std::vector<uint64_t>{uint64_t(failedPeer)}, e);
    EXPECT_TRUE(text.empty());

    // The closes are reported once; the pending connections stay until accepted.
    EXPECT_EQ(1, w.Select(true, true, 0, r, wr, e, text));
    EXPECT_EQ(std::vector<uint64_t>{uint64_t(listener)}, r);
    EXPECT_TRUE(wr.empty());
    EXPECT_TRUE(e.empty());
    close(pending);
    for (int fd : {listener, l1, l2, closedPeer, failedPeer}) close(fd);
}

// A socket is reported only if the list it belongs to was passed. Here both a closed peer and a
// pending connection are ready, but with one array given, just one of them counts in the result.
TEST(NetWakeable, ResultsWithoutTheirListAreDropped)
{
    int port = 0;
    const int listener = Listen(false, port);
    int p1 = 0;
    const int l1 = Listen(false, p1);
    const int c1 = ConnectTo("127.0.0.1", p1);
    const int peer = accept(l1, nullptr, nullptr);
    Wakeable w({uint64_t(peer), uint64_t(listener)});
    const int pending = ConnectTo("127.0.0.1", port);
    close(c1);
    std::vector<uint64_t> r, wr, e;
    wxString text;
    // Read list alone: the closed peer has no place; only the listener is listed.
    EXPECT_EQ(1, w.Select(true, false, 5000, r, wr, e, text));
    EXPECT_EQ(std::vector<uint64_t>{uint64_t(listener)}, r);
    // Write list alone: the pending connection has no place and nothing is listed.
    int p2 = 0;
    const int l2 = Listen(false, p2);
    const int c2 = ConnectTo("127.0.0.1", p2);
    const int peer2 = accept(l2, nullptr, nullptr);
    // The listener still has its pending connection but now stands first, so its dropped result
    // must not shift or hide the closed peer behind it.
    Wakeable w2({uint64_t(listener), uint64_t(peer2)});
    close(c2);
    EXPECT_EQ(1, w2.Select(false, true, 5000, r, wr, e, text));
    EXPECT_EQ(std::vector<uint64_t>{uint64_t(peer2)}, wr);
    close(pending);
    for (int fd : {listener, l1, peer, l2, peer2}) close(fd);
}

// A list must be absent, with count 0, or as long as the event array, and one of the two has to be
// present. The read count is checked before the write count, so {3, 1} passes the first check and
// fails on write. The event numbers are made up; the count errors are expected whatever they refer
// to.
TEST(NetWakeable, CountChecks)
{
    const uint64_t events[3] = {1, 2, 3};
    uint64_t socks[3] = {0, 0, 0};
    const struct {
        size_t read, write;
        const char* text;
    } cases[] = {
        {2, 0, "number of sockets to check for read != number of event objects"},
        {0, 2, "number of sockets to check for write != number of event objects"},
        {3, 1, "number of sockets to check for write != number of event objects"},
        {0, 0, "number of sockets to check for read and write can't both be zero"},
    };
    for (const auto& c : cases) {
        size_t rc = c.read, wc = c.write;
        // Junk values show that the error list is reset to null and 0 even when the call fails at
        // once.
        uint64_t* errs = reinterpret_cast<uint64_t*>(8);
        size_t ec = 9;
        wxString text;
        EXPECT_EQ(-1, WakeableSelect(events, 3, socks, rc, socks, wc, 0, errs, ec, text));
        EXPECT_EQ(wxString(c.text), text);
        EXPECT_EQ(nullptr, errs);
        EXPECT_EQ(0u, ec);
    }
    // Null socket array, and an event that is none.
    size_t rc = 3, wc = 0, ec = 0;
    uint64_t* errs = nullptr;
    wxString text;
    // The count of 3 fits the events, so the missing socket array is what makes this call fail.
    EXPECT_EQ(-1, WakeableSelect(events, 3, nullptr, rc, nullptr, wc, 0, errs, ec, text));
    const uint64_t none[1] = {kInvalidEvent};
    rc = 1;
    EXPECT_EQ(-1, WakeableSelect(none, 1, socks, rc, nullptr, wc, 0, errs, ec, text));
    EXPECT_FALSE(text.empty());
}

// The number 987654 is not an open descriptor. MakeWakeable still succeeds and keeps the positions
// aligned, with kInvalidEvent in the slots it could not fill. There is no event to close here,
// just the array to free.
TEST(NetWakeable, BadSocketGetsNoEvent)
{
    CLogCapture log;
    const uint64_t socks[2] = {uint64_t(987654), kInvalidSocket};
    uint64_t* events = nullptr;
    size_t count = 0;
    bool flag = false;
    EXPECT_TRUE(MakeWakeable(socks, 2, events, count, flag));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(kInvalidEvent, events[0]);
    EXPECT_EQ(kInvalidEvent, events[1]);
    free(events);
    // For zero sockets the old pointer, freed just above, must be replaced by null.
    EXPECT_TRUE(MakeWakeable(socks, 0, events, count, flag));
    EXPECT_EQ(nullptr, events);
    EXPECT_EQ(0u, count);
}

// A thread waits without a time limit on a socket where nothing happens, and Awaken has to end
// that wait. The return value 0 with an empty text tells a wake-up apart from a timeout, which
// also returns 0 but sets the text.
TEST(NetWakeable, AwakenEndsAnEndlessWait)
{
    int port = 0;
    const int listener = Listen(false, port);
    Wakeable w({uint64_t(listener)});
    // Starts at a value that differs from the 0 expected below, so a wait whose result was never
    // stored would show.
    std::atomic<int> result{-2};
    wxString text;
    std::atomic<bool> waiting{false};
    FuncThread t([&](FuncThread& self) {
        std::vector<VykPlatform::VykEventPtr> ev{VykPlatform::Events().Find(uint32_t(w.events[0]))};
        // Has to come before the wait: Awaken signals the events registered here, and without them
        // the wait would not end.
        self.SetAwakenEvents(ev);
        std::vector<uint64_t> r, wr, e;
        waiting = true;
        result = w.Select(true, false, VykPlatform::kInfinite, r, wr, e, text);
    });
    t.startWithDefaults();
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag is set just before Select, so this call may come slightly ahead of the actual wait.
    // The event then has to stay signalled until the wait sees it.
    t.Awaken();
    // The join comes before text is read, as the thread writes that string without a lock.
    t.join();
    EXPECT_EQ(0, result.load());
    EXPECT_TRUE(text.empty()) << text;
    close(listener);
}
