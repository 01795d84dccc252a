#pragma once
// A small DNS stub resolver: the system's resolver configuration (resolv.conf) and UDP
// queries for SRV, A and AAAA records, each bounded by its time-out. Stands in for the
// domain-controller locator's DNS lookups. No state is kept between calls.
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

struct DnsServer {
    std::string address;   // numeric IPv4 or IPv6
    uint16_t port = 53;
};

struct ResolverConfig {
    std::vector<DnsServer> servers;      // in the order given, at most three
    std::string domain;                  // "domain" line
    std::vector<std::string> search;     // "search" line
    int timeoutMs = 5000;                // per server and attempt ("options timeout:")
    int attempts = 2;                    // rounds over the servers ("options attempts:")
};

// Reads a resolv.conf file; false when it cannot be read (out then holds the defaults).
VYK_EXPORT bool ReadResolverConfig(const std::string& path, ResolverConfig& out);

enum : uint16_t { DnsTypeA = 1, DnsTypeAAAA = 28, DnsTypeSRV = 33 };

struct DnsRecord {
    std::string name;        // owner name, lower case, without the final dot
    uint16_t type = 0;
    // SRV
    uint16_t priority = 0, weight = 0, port = 0;
    std::string target;
    // A and AAAA: the numeric text
    std::string address;
};

enum class DnsStatus { Answered, NoSuchName, Failed };

// One query of the type for the name, tried on each server in turn for the configured number
// of rounds, each try waiting at most the configured time-out. Every A, AAAA and SRV record of
// the answer and additional sections lands in records. Answered (records may be empty),
// NoSuchName, or Failed (no server answered, or every answer was an error).
VYK_EXPORT DnsStatus DnsQuery(const ResolverConfig& config, const std::string& name, uint16_t type,
                              std::vector<DnsRecord>& records);

// Parses a DNS response for the query id and name; false when it is malformed. Exposed for tests.
VYK_EXPORT bool ParseDnsResponse(const uint8_t* data, size_t size, uint16_t id, int& rcode,
                                 std::vector<DnsRecord>& records);

} // namespace VykPlatform
