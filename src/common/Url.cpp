/*
 * Breaks URL text into a normalised scheme, host and port, and parses and prints IPv4 and IPv6
 * addresses. Url::Parse trims the input, takes the scheme, cuts out the authority, splits it with
 * SplitAuthority and runs the host through the address parsers. Path, query and fragment are not
 * examined or stored. The members are filled only after the checks have passed, so a failed parse
 * leaves the object cleared. ParseIPLiteral applies the same decoding and host rules to a bare
 * address, so both accept the same IPv4 spellings.
 */
#include "common/Url.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace net {

namespace {

// These tests cover ASCII only and do not depend on the locale. Taking unsigned char keeps bytes
// above 0x7F from turning negative.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked c with IsHex; other bytes give a meaningless value.
int HexValue(unsigned char c)
{
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects a lower-case scheme. In Parse these schemes treat a backslash as a slash, percent-decode
// the host and recognise IPv4 hosts.
bool IsSpecial(const std::string& scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "gopher" || scheme == "file";
}

// Code points that no host may hold (after percent-decoding for special schemes).
bool IsForbiddenHostByte(unsigned char c)
{
    switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}
bool IsForbiddenDomainByte(unsigned char c)
{
    // Refusing "%" after decoding means nothing is decoded twice: "%2541" becomes "%41" and is
    // then rejected.
    return IsForbiddenHostByte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

std::string PercentDecode(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Needs two hexadecimal digits after the sign: "%41" becomes "A", while "%4" and "%zz" are
        // copied unchanged.
        if (in[i] == '%' && i + 2 < in.size() && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, octal (leading 0) or hexadecimal (0x); false when not a number.
bool ParseIPv4Number(const std::string& s, uint64_t& out)
{
    if (s.empty()) return false;
    size_t i = 0;
    int radix = 10;
    // "0x" alone is the number 0, since no digits are left to read. A single "0" stays decimal
    // because both prefixes need two characters, and "08" fails as octal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        i = 2;
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        i = 1;
    }
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        unsigned char c = s[i];
        int d;
        if (radix == 16) {
            if (!IsHex(c)) return false;
            d = HexValue(c);
        } else {
            if (!IsDigit(c)) return false;
            d = c - '0';
            if (d >= radix) return false;
        }
        v = v * radix + d;
        // Pinning v at 2^32 keeps the next multiplication far from overflow, however long the
        // number is, and still exceeds each limit ParseIPv4 tests.
        if (v > 0xffffffffull) v = 0x100000000ull;  // saturate: too large either way
    }
    out = v;
    return true;
}

// Returns at least one part, even for empty text, so callers may use back() freely. "1.2." gives
// "1", "2" and an empty part.
std::vector<std::string> SplitDots(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host is meant as IPv4 by its last part, ignoring one trailing dot. "a.5" and
// "08" count although they are not valid addresses, so ParseIPv4 reports them as Invalid and not
// as names.
bool EndsInANumber(const std::string& text)
{
    std::vector<std::string> parts = SplitDots(text);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string& last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (unsigned char c : last) digits = digits && IsDigit(c);
        if (digits) return true;
    }
    uint64_t v;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ParseIPv4Number(last, v);
}

} // namespace

// NotIPv4 lets the caller treat the text as a name; Invalid means it looks like an address but is
// not one. Only Valid fills out.
IPv4Form ParseIPv4(const std::string& text, uint8_t out[4])
{
    if (text.empty() || !EndsInANumber(text)) return IPv4Form::NotIPv4;
    std::vector<std::string> parts = SplitDots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return IPv4Form::Invalid;
    uint64_t numbers[4];
    for (size_t i = 0; i < parts.size(); ++i)
        if (!ParseIPv4Number(parts[i], numbers[i])) return IPv4Form::Invalid;
    size_t n = parts.size();
    for (size_t i = 0; i + 1 < n; ++i)
        if (numbers[i] > 255) return IPv4Form::Invalid;
    // The last number covers the bytes the others leave: below 2^32 when alone, 2^24 after one
    // part, 256 after three. So "1.2.3" is 1.2.0.3.
    uint64_t limit = 1ull << (8 * (5 - n));
    if (numbers[n - 1] >= limit) return IPv4Form::Invalid;
    uint64_t v = numbers[n - 1];
    for (size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
    return IPv4Form::Valid;
}

// Takes the text without brackets and writes out only on success. The pieces start as zeros, and
// compress remembers the index just after "::", or -1 when there is none.
bool ParseIPv6(const std::string& text, uint8_t out[16])
{
    uint16_t pieces[8] = {};
    int pieceIndex = 0;
    int compress = -1;
    size_t p = 0;
    const size_t n = text.size();
    // Gives -1 past the end, which differs from each real byte, a zero byte included.
    auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(text[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        // The gap itself takes one piece, left at zero, so "::" stands for at least one zero
        // piece.
        compress = ++pieceIndex;
    }
    while (at(p) != -1) {
        if (pieceIndex == 8) return false;
        if (at(p) == ':') {
            // The separator after a piece is consumed further down, so a colon here is the second
            // of "::", allowed once.
            if (compress != -1) return false;
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && IsHex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + HexValue(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            // The digits just read as hexadecimal are the first decimal number of an embedded IPv4
            // address, so step back and read them again.
            p -= length;
            // The embedded address fills two pieces, so at least two must be free.
            if (pieceIndex > 6) return false;
            int numbersSeen = 0;
            while (at(p) != -1) {
                int ipv4Piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4) ++p;
                    else return false;
                }
                if (at(p) == -1 || !IsDigit(static_cast<unsigned char>(at(p)))) return false;
                while (at(p) != -1 && IsDigit(static_cast<unsigned char>(at(p)))) {
                    int number = at(p) - '0';
                    // A leading zero is refused here: "0" is accepted but "01" is not.
                    if (ipv4Piece == -1) ipv4Piece = number;
                    else if (ipv4Piece == 0) return false;
                    else ipv4Piece = ipv4Piece * 10 + number;
                    if (ipv4Piece > 255) return false;
                    ++p;
                }
                // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
                // The index moves on after the second and the fourth.
                pieces[pieceIndex] = static_cast<uint16_t>(pieces[pieceIndex] * 0x100 + ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
            }
            if (numbersSeen != 4) return false;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end has no piece after it, so "1:" fails while "1::" goes on
            // to the gap case above.
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        pieces[pieceIndex] = static_cast<uint16_t>(value);
        ++pieceIndex;
    }
    if (compress != -1) {
        // Moves the pieces after the gap to the end, last one first. For "1::2" the 2 sits at
        // index 2 with compress 2 and one swap, so it trades places with the zero at index 7.
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            uint16_t t = pieces[pieceIndex];
            pieces[pieceIndex] = pieces[compress + swaps - 1];
            pieces[compress + swaps - 1] = t;
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return false;
    }
    // Stores each piece with its high byte first, in network order.
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(pieces[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(pieces[i]);
    }
    return true;
}

std::string SerializeIPv6(const uint8_t a[16])
{
    uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
    // Starting at 1 leaves a single zero piece written out, and the strict comparison below picks
    // the first of equally long runs.
    int bestStart = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (i == bestStart) {
            // A piece before the gap has already written its own colon, so one more completes
            // "::"; at the very start both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        snprintf(buf, sizeof buf, "%x", pieces[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out;
}

std::string SerializeIPv4(const uint8_t a[4])
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

// Returns the address length in bytes, 16 or 4, or 0 when the text is no address. With
// bracketedIPv6 set, IPv6 without brackets falls through to the IPv4 rules, where its colon is
// refused.
int ParseIPLiteral(const std::string& text, bool bracketedIPv6, uint8_t out[16])
{
    if (text.empty()) return 0;
    if (bracketedIPv6) {
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
            return ParseIPv6(text.substr(1, text.size() - 2), out) ? 16 : 0;
    } else if (text.find(':') != std::string::npos) {
        return ParseIPv6(text, out) ? 16 : 0;
    }
    // IPv4 goes through the host rules (percent-decoding, lower case) like a URL host.
    std::string host = PercentDecode(text);
    for (char& c : host) c = Lower(c);
    for (unsigned char c : host)
        if (IsForbiddenDomainByte(c)) return 0;
    return ParseIPv4(host, out) == IPv4Form::Valid ? 4 : 0;
}

void SplitAuthority(const std::string& text, UrlAuthority& out)
{
    out = UrlAuthority();
    std::string hostPort = text;
    // Splitting at the last "@" lets the user part contain one: "a@b@h" has user "a@b" and host
    // "h". The first colon ends the user name, so a password may contain colons.
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        out.hasUser = true;
        std::string info = text.substr(0, at);
        hostPort = text.substr(at + 1);
        size_t colon = info.find(':');
        if (colon != std::string::npos) {
            out.hasPassword = true;
            out.user = info.substr(0, colon);
            out.password = info.substr(colon + 1);
        } else {
            out.user = info;
        }
    }
    // The port follows the last ":" outside brackets.
    size_t close = hostPort.rfind(']');
    size_t colon = hostPort.rfind(':');
    // A colon before the closing bracket belongs to the address: "[::1]" has no port and
    // "[::1]:80" has port 80. "host:" sets hasPort with an empty port.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        out.host = hostPort.substr(0, colon);
        out.hasPort = true;
        out.port = hostPort.substr(colon + 1);
    } else {
        out.host = hostPort;
    }
}

int ParsePort(const std::string& text)
{
    // Five digits at most keep v below 100000, so it cannot overflow. It also refuses padded forms
    // such as "000080".
    if (text.empty() || text.size() > 5) return -1;
    int v = 0;
    for (unsigned char c : text) {
        if (!IsDigit(c)) return -1;
        v = v * 10 + (c - '0');
    }
    return v <= 65535 ? v : -1;
}

// Expects a lower-case scheme; -1 means there is no default, as for "file".
int Url::DefaultPort(const std::string& scheme)
{
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    if (scheme == "gopher") return 70;
    return -1;
}

// m_port is -1 both when no port was given and when Parse dropped the default one.
int Url::EffectivePort() const { return m_port >= 0 ? m_port : DefaultPort(m_scheme); }

std::string Url::HostNoBrackets() const
{
    if (m_hostKind == HostKind::IPv6 && m_host.size() >= 2) return m_host.substr(1, m_host.size() - 2);
    return m_host;
}

void Url::Clear()
{
    m_valid = false;
    m_scheme.clear();
    m_host.clear();
    m_lowerHost.clear();
    m_hostKind = HostKind::Name;
    m_port = -1;
}

bool Url::Parse(const std::string& input)
{
    Clear();
    // Leading and trailing C0 controls and spaces go, and every tab and line break inside.
    size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    std::string s;
    s.reserve(e - b);
    for (size_t i = b; i < e; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') s += input[i];

    // Scheme: a letter, then letters, digits, "+", "-", "."; then ":".
    size_t i = 0;
    if (s.empty() || !IsAlpha(s[0])) return false;
    while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return false;
    std::string scheme = s.substr(0, i);
    for (char& c : scheme) c = Lower(c);
    ++i;

    const bool special = IsSpecial(scheme);
    std::string authority;
    bool hasAuthority = false;
    if (special) {
        while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
        size_t end = s.find_first_of("/\\?#", i);
        authority = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // Other schemes have an authority only after "//"; without it, "mailto:x" is still valid
        // and its host stays empty.
        hasAuthority = true;
    } else if (s.compare(i, 2, "//") == 0) {
        i += 2;
        size_t end = s.find_first_of("/?#", i);
        authority = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
        hasAuthority = true;
    }

    std::string host;
    HostKind kind = HostKind::Name;
    int port = -1;
    if (hasAuthority) {
        UrlAuthority parts;
        SplitAuthority(authority, parts);
        if (parts.hasPort && !parts.port.empty()) {
            port = ParsePort(parts.port);
            if (port < 0) return false;
        }
        const std::string& h = parts.host;
        if (!h.empty() && h[0] == '[') {
            uint8_t a6[16];
            if (h.back() != ']' || !ParseIPv6(h.substr(1, h.size() - 2), a6)) return false;
            // Printing the parsed bytes gives equal addresses one spelling: "[0:0::1]" becomes
            // "[::1]".
            host = "[" + SerializeIPv6(a6) + "]";
            kind = HostKind::IPv6;
        } else if (special) {
            // Decoding comes before the byte check, so an encoded slash ("%2F") is refused like a
            // plain one, and before ParseIPv4, so encoded digits are recognised too.
            std::string d = PercentDecode(h);
            for (char& c : d) c = Lower(c);
            for (unsigned char c : d)
                if (IsForbiddenDomainByte(c)) return false;
            uint8_t a4[4];
            switch (ParseIPv4(d, a4)) {
            case IPv4Form::Valid:
                host = SerializeIPv4(a4);
                kind = HostKind::IPv4;
                break;
            case IPv4Form::Invalid:
                return false;
            case IPv4Form::NotIPv4:
                host = d;
                break;
            }
            // Only "file" may have an empty host here, and then without a user or port.
            if (host.empty() && scheme != "file") return false;
            if (host.empty() && (parts.hasUser || port >= 0)) return false;
        } else {
            // Hosts of other schemes are not decoded: percent sequences and letter case stay as
            // given, and an IPv4-looking host stays a Name.
            for (unsigned char c : h)
                if (IsForbiddenHostByte(c)) return false;
            host = h;
            if (host.empty() && (parts.hasUser || port >= 0)) return false;
        }
    }
    if (port >= 0 && port == DefaultPort(scheme)) port = -1;

    m_scheme = scheme;
    m_host = host;
    // Differs from m_host only for the other schemes, since the special ones were lowered above
    // and IPv6 is printed in lower case.
    m_lowerHost = host;
    for (char& c : m_lowerHost) c = Lower(c);
    m_hostKind = kind;
    m_port = port;
    m_valid = true;
    return true;
}

} // namespace net
