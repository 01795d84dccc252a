#pragma once
// A URL parser of our own for the proxy exception rules: scheme, canonical host, port and
// the IP-literal helpers, after the WHATWG URL Standard's parsing and host serialisation.
// Hosts come out in ASCII lower case, IPv4 in dotted decimal (every number form the standard
// accepts: hexadecimal, octal, fewer than four parts), IPv6 in brackets with the longest run of
// zero groups compressed. Host names are not converted with IDNA: bytes outside ASCII stay as
// they are. Nothing here throws or logs.
#include <cstdint>
#include <string>
#include "platform/Export.h"

namespace net {

class VYK_EXPORT Url {
public:
    Url() = default;
    explicit Url(const std::string& text) { Parse(text); }

    // Parses text; false (and the URL invalid, every part empty) when it is not a URL.
    bool Parse(const std::string& text);

    bool IsValid() const { return m_valid; }
    // Lower case, without the ":".
    const std::string& Scheme() const { return m_scheme; }
    // Canonical host: "example.com", "10.0.0.1", "[::1]"; empty when the URL has none.
    const std::string& Host() const { return m_host; }
    // The host in ASCII lower case (differs from Host only for schemes without host rules).
    const std::string& LowerHost() const { return m_lowerHost; }
    bool HostIsIPAddress() const { return m_hostKind != HostKind::Name; }
    bool HostIsIPv6() const { return m_hostKind == HostKind::IPv6; }
    // The host without the brackets of an IPv6 literal.
    std::string HostNoBrackets() const;
    // The port written in the URL, -1 when there is none.
    int ExplicitPort() const { return m_port; }
    // The explicit port, else the default port of the scheme, else -1.
    int EffectivePort() const;

    // Default port of a (lower-case) scheme: http 80, https 443, ftp 21, ws 80, wss 443,
    // gopher 70; -1 for any other.
    static int DefaultPort(const std::string& scheme);

private:
    enum class HostKind { Name, IPv4, IPv6 };
    void Clear();

    bool m_valid = false;
    std::string m_scheme;
    std::string m_host;
    std::string m_lowerHost;
    HostKind m_hostKind = HostKind::Name;
    int m_port = -1;
};

// An authority text split into its parts: "user:password@host:port". The userinfo runs to the
// last "@"; the port follows the last ":" that is not inside brackets.
struct VYK_EXPORT UrlAuthority {
    bool hasUser = false;      // there was an "@"
    bool hasPassword = false;  // the userinfo holds a ":"
    std::string user;
    std::string password;
    std::string host;
    bool hasPort = false;      // a ":" follows the host (the port text may be empty)
    std::string port;
};
VYK_EXPORT void SplitAuthority(const std::string& text, UrlAuthority& out);
// A port text: decimal digits only, 0 to 65535; -1 otherwise (the empty text included).
VYK_EXPORT int ParsePort(const std::string& text);

// How a host text reads as IPv4 in the URL Standard: not an IPv4 form at all (a host name),
// an IPv4 address, or a text that looks like a number but is not a valid address (which makes
// the URL invalid).
enum class IPv4Form { NotIPv4, Valid, Invalid };
VYK_EXPORT IPv4Form ParseIPv4(const std::string& text, uint8_t out[4]);
// An IPv6 address without brackets (with an optional dotted IPv4 tail); false when invalid.
VYK_EXPORT bool ParseIPv6(const std::string& text, uint8_t out[16]);
// The canonical text without brackets: lower-case hexadecimal groups, the first longest run
// of two or more zero groups written "::".
VYK_EXPORT std::string SerializeIPv6(const uint8_t address[16]);
VYK_EXPORT std::string SerializeIPv4(const uint8_t address[4]);

// An IP literal into 4 or 16 bytes: IPv4 in any of the URL Standard's forms, IPv6 in brackets
// when `bracketedIPv6`, else without. The number of bytes (4 or 16), 0 when it is not one.
VYK_EXPORT int ParseIPLiteral(const std::string& text, bool bracketedIPv6, uint8_t out[16]);

} // namespace net
