/*
 * Asks DNS servers questions over UDP and turns their replies into records. ReadResolverConfig
 * supplies the servers and limits; DnsQuery encodes the name once, sends the same packet to one
 * server after another, and hands each datagram it receives to ParseDnsResponse, which decodes
 * names through ReadName. The domain and search entries are only read here, not applied, so
 * DnsQuery asks for exactly the name it is given.
 */
#include "platform/DnsResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace VykPlatform {

namespace {

// Monotonic, so setting the wall clock cannot stretch or cut a deadline.
uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// ASCII only and independent of the locale, which suits DNS names: their case differences count
// only for ASCII letters.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A name at offset, compression pointers followed (at most 64 jumps), into dotted text.
bool ReadName(const uint8_t* data, size_t size, size_t& offset, std::string& out)
{
    // On success offset stands just past the name as stored in the record, not where a pointer
    // led: a name that is only a pointer at 40 leaves offset at 42.
    out.clear();
    size_t p = offset;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (p >= size) return false;
        uint8_t len = data[p];
        // Both top bits set mark a pointer; the other 14 bits count from the start of the message.
        // Bytes C0 0C give 12, the first byte after the header.
        if ((len & 0xc0) == 0xc0) {
            // The jump limit ends pointers that lead back to each other, which would otherwise
            // loop forever.
            if (p + 1 >= size || ++jumps > 64) return false;
            size_t target = ((len & 0x3f) << 8) | data[p + 1];
            if (!jumped) offset = p + 2;
            jumped = true;
            p = target;
            continue;
        }
        if (len & 0xc0) return false;
        if (len == 0) {
            if (!jumped) offset = p + 1;
            return true;
        }
        // A label may end exactly at size; the next turn then fails, because the closing zero byte
        // is not there.
        if (p + 1 + len > size || out.size() + len + 1 > 255) return false;
        if (!out.empty()) out += '.';
        out.append(reinterpret_cast<const char*>(data + p + 1), len);
        p += 1 + len;
    }
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Appends the name as length-prefixed labels: "a.bc" becomes 1 'a' 2 'b' 'c' 0. One final dot is
// accepted and dropped. On false, out may already hold some of the labels.
bool EncodeName(const std::string& name, std::vector<uint8_t>& out)
{
    size_t start = 0;
    std::string n = name;
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty() || n.size() > 253) return false;
    // The test is <=, not <, so an empty last label is seen: "a.." loses one dot, and the turn
    // with start at 2 finds length 0 and refuses it.
    while (start <= n.size()) {
        size_t dot = n.find('.', start);
        if (dot == std::string::npos) dot = n.size();
        size_t len = dot - start;
        if (len == 0 || len > 63) return false;
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return true;
}

} // namespace

bool ReadResolverConfig(const std::string& path, ResolverConfig& out)
{
    out = ResolverConfig();
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Comment marks count only in the first column.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "nameserver") {
            std::string address;
            words >> address;
            unsigned char probe[16];
            // A zone such as "%eth0" is cut off for the check alone, since inet_pton rejects it;
            // the stored address keeps it. Invalid addresses and those after the third are skipped
            // without an error.
            std::string bare = address.substr(0, address.find('%'));
            if ((inet_pton(AF_INET, bare.c_str(), probe) == 1 || inet_pton(AF_INET6, bare.c_str(), probe) == 1) &&
                out.servers.size() < 3)
                out.servers.push_back(DnsServer{address, 53});
        } else if (key == "domain") {
            // "domain" and "search" displace each other, so the later line in the file wins.
            words >> out.domain;
            out.search.clear();
        } else if (key == "search") {
            out.search.clear();
            out.domain.clear();
            std::string d;
            while (words >> d) out.search.push_back(d);
        } else if (key == "options") {
            std::string o;
            while (words >> o) {
                if (o.compare(0, 8, "timeout:") == 0) {
                    int v = atoi(o.c_str() + 8);
                    // Seconds are clamped to 1..30 and stored as milliseconds: "timeout:90" gives
                    // 30000, and "timeout:0" or a value that is not a number gives 1000.
                    out.timeoutMs = (v < 1 ? 1 : v > 30 ? 30 : v) * 1000;
                } else if (o.compare(0, 9, "attempts:") == 0) {
                    int v = atoi(o.c_str() + 9);
                    out.attempts = v < 1 ? 1 : v > 5 ? 5 : v;
                }
            }
        }
    }
    return true;
}

// True means the message was well formed, whatever its rcode; the caller judges that. On false,
// records may hold entries read before the bad one.
bool ParseDnsResponse(const uint8_t* data, size_t size, uint16_t id, int& rcode, std::vector<DnsRecord>& records)
{
    records.clear();
    // The header takes 12 bytes, and bit 0x80 of its third byte marks a response, so an echoed
    // query is refused.
    if (size < 12 || Get16(data) != id || !(data[2] & 0x80)) return false;
    rcode = data[3] & 0x0f;
    unsigned qd = Get16(data + 4), an = Get16(data + 6), ns = Get16(data + 8), ar = Get16(data + 10);
    size_t p = 12;
    std::string name;
    for (unsigned i = 0; i < qd; ++i) {
        if (!ReadName(data, size, p, name) || p + 4 > size) return false;
        p += 4;
    }
    for (unsigned i = 0; i < an + ns + ar; ++i) {
        if (!ReadName(data, size, p, name) || p + 10 > size) return false;
        // The ten fixed bytes are type, class, a four-byte time to live (ignored here) and the
        // data length.
        uint16_t type = Get16(data + p), klass = Get16(data + p + 2), len = Get16(data + p + 8);
        p += 10;
        if (p + len > size) return false;
        size_t rdata = p;
        // p moves to the next record before the data is looked at, so skipping a record below
        // cannot lose the position.
        p += len;
        if (klass != 1) continue;
        DnsRecord r;
        r.name = Lower(name);
        r.type = type;
        char text[INET6_ADDRSTRLEN];
        if (type == DnsTypeA && len == 4) {
            inet_ntop(AF_INET, data + rdata, text, sizeof text);
            r.address = text;
        } else if (type == DnsTypeAAAA && len == 16) {
            inet_ntop(AF_INET6, data + rdata, text, sizeof text);
            r.address = text;
        } else if (type == DnsTypeSRV && len >= 7) {
            r.priority = Get16(data + rdata);
            r.weight = Get16(data + rdata + 2);
            r.port = Get16(data + rdata + 4);
            size_t q = rdata + 6;
            // The whole message is passed because pointers count from its start, while the size
            // ends at this record's data, so the target cannot run into the next record.
            if (!ReadName(data, rdata + len, q, r.target)) return false;
            r.target = Lower(r.target);
        } else {
            // Other types, such as CNAME, and addresses of the wrong length are passed over
            // without failing the message.
            continue;
        }
        records.push_back(r);
    }
    return true;
}

// The longest wait is rounds times servers times time-out: 2 rounds over 3 servers at 5000 ms come
// to about 30 seconds. With no servers the result is Failed at once.
DnsStatus DnsQuery(const ResolverConfig& config, const std::string& name, uint16_t type,
                   std::vector<DnsRecord>& records)
{
    records.clear();
    std::vector<uint8_t> query(12, 0);
    uint16_t id = 0;
    // Takes clock bits rather than block when the kernel has no random bytes ready.
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) id = static_cast<uint16_t>(NowMs());
    query[0] = static_cast<uint8_t>(id >> 8);
    query[1] = static_cast<uint8_t>(id);
    query[2] = 0x01;   // recursion desired
    query[5] = 1;      // one question
    if (!EncodeName(name, query)) return DnsStatus::Failed;
    query.push_back(static_cast<uint8_t>(type >> 8));
    query.push_back(static_cast<uint8_t>(type));
    query.push_back(0);
    query.push_back(1);

    bool nameError = false;
    const int attempts = config.attempts < 1 ? 1 : config.attempts;
    const int timeoutMs = config.timeoutMs < 1 ? 1 : config.timeoutMs;
    for (int round = 0; round < attempts; ++round) {
        for (const DnsServer& server : config.servers) {
            addrinfo hints{};
            // Numeric only, so getaddrinfo cannot start a name lookup of its own.
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* ai = nullptr;
            std::string port = std::to_string(server.port);
            if (getaddrinfo(server.address.c_str(), port.c_str(), &hints, &ai) != 0 || !ai) continue;
            int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Connecting a UDP socket makes the kernel deliver only this server's datagrams and
            // report a refused port through recv, which ends the wait early.
            bool ok = fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
                      send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size());
            freeaddrinfo(ai);
            if (!ok) {
                if (fd >= 0) close(fd);
                continue;
            }
            // One deadline covers the whole wait, so signals and stray datagrams do not restart
            // it.
            const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
            bool answered = false;
            int rcode = 0;
            uint8_t buffer[4096];
            for (;;) {
                uint64_t now = NowMs();
                if (now >= deadline) break;
                pollfd pfd{fd, POLLIN, 0};
                int rc = poll(&pfd, 1, static_cast<int>(deadline - now));
                if (rc < 0 && errno == EINTR) continue;
                if (rc <= 0) break;
                // poll can report a datagram that the kernel then drops; without MSG_DONTWAIT recv
                // could block past the deadline.
                ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    break;   // refused: the next server
                }
                // A datagram that does not parse, for instance one with another id, is ignored and
                // the wait goes on.
                if (ParseDnsResponse(buffer, static_cast<size_t>(got), id, rcode, records)) {
                    answered = true;
                    break;
                }
            }
            close(fd);
            if (!answered) continue;
            // Code 0 ends the query even with no records. Code 3 (no such name) ends it too, while
            // other codes, such as 2 (server failure), move on to the next server.
            if (rcode == 0) return DnsStatus::Answered;
            records.clear();
            if (rcode == 3) nameError = true;
            if (rcode == 3) return DnsStatus::NoSuchName;
        }
    }
    return nameError ? DnsStatus::NoSuchName : DnsStatus::Failed;
}

} // namespace VykPlatform
