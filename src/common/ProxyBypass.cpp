/*
 * Decides whether a URL's host is on a proxy bypass list. ParseBypassList cuts the list at commas
 * and semicolons, and AddBypassRule turns each piece into one of three rule types: local names, an
 * address block, or a host pattern with optional scheme and port. The URL is parsed once and shown
 * to the rules in order until one matches; no rule can exclude a host. MatchProxyBypassList does
 * both steps on every call, while callers with many URLs can keep the rule list and use
 * MatchProxyBypassRules.
 */
#include "common/ProxyBypass.h"

#include <cstring>
#include "common/Url.h"

namespace net {

ProxyBypassRules::Rule::~Rule() = default;

namespace {

const char* const kWhitespace = "\t\n\v\f\r ";

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(kWhitespace);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(kWhitespace);
    return s.substr(b, e - b + 1);
}

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A decimal number with an optional sign; any other character (whitespace included) refuses it.
bool ParseDecimal(const std::string& s, long long& out)
{
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Refuses a lone sign, and more than 18 digits, so that v cannot overflow a long long.
    if (i == s.size() || s.size() - i > 18) return false;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = negative ? -v : v;
    return true;
}

// Bytes that one "?" or one step of "*" takes at this position, which must lie inside the text.
// The result is at least 1, so the matcher moves on even over malformed UTF-8; a sequence broken
// off early counts up to the break.
size_t Utf8Length(const std::string& s, size_t at)
{
    unsigned char c = s[at];
    size_t n = c >= 0xf0 && c <= 0xf7 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // Bytes from 0xf8 up fell into the three-byte case above, but start no valid sequence.
    if (c >= 0xf8) n = 1;
    size_t left = s.size() - at;
    if (n > left) n = left;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[at + k]) & 0xc0) != 0x80) return k;
    return n;
}

// Agreement of two addresses (4 or 16 bytes each) in their first `bits` bits; an IPv4 side
// against an IPv6 one is taken as its IPv4-mapped IPv6 form, with 96 more bits for an IPv4 prefix.
bool PrefixMatches(const uint8_t* address, int addressSize, const uint8_t* prefix, int prefixSize,
                   uint64_t bits)
{
    uint8_t a[16], p[16];
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (addressSize != prefixSize) {
        if (addressSize == 4) {
            memcpy(a, kMapped, 12);
            memcpy(a + 12, address, 4);
            memcpy(p, prefix, 16);
        } else {
            memcpy(a, address, 16);
            memcpy(p, kMapped, 12);
            memcpy(p + 12, prefix, 4);
            bits += 96;
        }
        address = a;
        prefix = p;
        addressSize = 16;
    }
    if (bits > static_cast<uint64_t>(addressSize) * 8) return false;
    size_t whole = bits / 8;
    if (memcmp(address, prefix, whole) != 0) return false;
    unsigned rest = bits % 8;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (address[whole] & mask) == (prefix[whole] & mask);
}

// Neighbouring stars count once and escaped ones not at all: "a**b\*c*" gives 2. The callers use
// the count to bound the back-tracking.
size_t CountStarRuns(const std::string& pattern)
{
    size_t stars = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
        } else if (pattern[i] == '*') {
            ++stars;
            while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
        }
    }
    return stars;
}

bool WildcardSteps(const std::string& text, const std::string& pattern);

// Matches against LowerHost, so the pattern must already be in lower case; AddBypassRule sees to
// that for host patterns. An empty scheme or port -1 accepts any.
class HostnamePatternRule : public ProxyBypassRules::Rule {
public:
    HostnamePatternRule(const std::string& scheme, const std::string& pattern, int port)
        : m_scheme(scheme), m_pattern(pattern), m_port(port)
    {
        // What any matching host must start and end with, to turn most hosts away at once.
        size_t first = pattern.find_first_of("*?\\");
        m_literal = first == std::string::npos;
        m_head = pattern.substr(0, first);
        size_t last = pattern.find_last_of("*?\\");
        // "a*.example.com" gets head "a" and tail ".example.com". A tail is taken only after an
        // unescaped star; otherwise it stays empty, which merely filters less and leaves the
        // decision to WildcardSteps.
        if (!m_literal && pattern[last] == '*' && (last == 0 || pattern[last - 1] != '\\'))
            m_tail = pattern.substr(last + 1);
        // Such a rule stays in the list but matches nothing.
        m_tooManySteps = CountStarRuns(pattern) > 16;
    }
    bool Match(const Url& url) const override
    {
        if (m_port != -1 && url.EffectivePort() != m_port) return false;
        if (!m_scheme.empty() && url.Scheme() != m_scheme) return false;
        const std::string& host = url.LowerHost();
        if (m_literal) return host == m_pattern;
        // The length test keeps the subtraction below from wrapping and head and tail from
        // overlapping: "ab*ba" must not accept "aba".
        if (m_tooManySteps || host.size() < m_head.size() + m_tail.size() ||
            host.compare(0, m_head.size(), m_head) != 0 ||
            host.compare(host.size() - m_tail.size(), m_tail.size(), m_tail) != 0)
            return false;
        return WildcardSteps(host, m_pattern);
    }
    std::string Describe() const override
    {
        std::string out;
        if (!m_scheme.empty()) out = m_scheme + "://";
        out += m_pattern;
        if (m_port != -1) out += ":" + std::to_string(m_port);
        return out;
    }
    Rule* Duplicate() const override { return new HostnamePatternRule(m_scheme, m_pattern, m_port); }

private:
    std::string m_scheme;
    std::string m_pattern;
    int m_port;
    bool m_literal = false;
    bool m_tooManySteps = false;
    std::string m_head;
    std::string m_tail;
};

// Looks at the host alone; scheme and port play no part.
class BypassLocalRule : public ProxyBypassRules::Rule {
public:
    bool Match(const Url& url) const override
    {
        const std::string& host = url.Host();
        // "[::ffff:7f00:1]" is how this parser writes the IPv4-mapped loopback address.
        if (host == "127.0.0.1" || host == "[::1]" || host == "[::ffff:127.0.0.1]" || host == "[::ffff:7f00:1]" ||
            host == "localhost")
            return true;
        // A name without a dot, such as "intranet", is local. The address test is needed because
        // IPv6 literals have no dot either.
        return host.find('.') == std::string::npos && !url.HostIsIPAddress();
    }
    std::string Describe() const override { return "<local>"; }
    Rule* Duplicate() const override { return new BypassLocalRule; }
};

// Applies only to URLs whose host is written as an address; a host name is not looked up to see
// whether it falls in the block.
class BypassIPBlockRule : public ProxyBypassRules::Rule {
public:
    BypassIPBlockRule(const std::string& description, const std::string& scheme, const uint8_t* prefix,
                      int prefixSize, uint64_t prefixLength)
        : m_description(description), m_scheme(scheme), m_prefixSize(prefixSize), m_prefixLength(prefixLength)
    {
        memcpy(m_prefix, prefix, prefixSize);
    }
    bool Match(const Url& url) const override
    {
        if (!url.HostIsIPAddress()) return false;
        if (!m_scheme.empty() && url.Scheme() != m_scheme) return false;
        uint8_t address[16];
        int size = ParseIPLiteral(url.HostNoBrackets(), false, address);
        if (size == 0) return false;
        return PrefixMatches(address, size, m_prefix, m_prefixSize, m_prefixLength);
    }
    std::string Describe() const override { return m_description; }
    Rule* Duplicate() const override
    {
        return new BypassIPBlockRule(m_description, m_scheme, m_prefix, m_prefixSize, m_prefixLength);
    }

private:
    std::string m_description;
    std::string m_scheme;
    uint8_t m_prefix[16] = {};
    int m_prefixSize;
    uint64_t m_prefixLength;
};

} // namespace

// Compares bytes as they are, so callers wanting to ignore case must lower both sides first. A
// pattern with more than 16 star runs matches nothing.
bool MatchWildcard(const std::string& text, const std::string& pattern)
{
    return CountStarRuns(pattern) <= 16 && WildcardSteps(text, pattern);
}

namespace {

// Pattern tokens: literal bytes (with "\" taken), "?" and runs of "*".
bool WildcardSteps(const std::string& text, const std::string& pattern)
{
    // Greedy match with one back-track point at the last "*" (linear in both lengths times
    // the number of stars).
    size_t t = 0, p = 0;
    // Where to resume after a failure: the pattern just past the last star, and the text position
    // up to which that star has swallowed. For "*.com" on "a.b.com" starT goes 0, 1, 2, 3, and
    // from 3 the rest fits.
    size_t starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '*') {
                while (p < pattern.size() && pattern[p] == '*') ++p;
                // A star at the end takes whatever text is left.
                if (p == pattern.size()) return true;
                starP = p;
                starT = t;
                continue;
            }
            if (pc == '?') {
                t += Utf8Length(text, t);
                ++p;
                continue;
            }
            size_t lp = p;
            // A backslash makes the next byte literal; as the pattern's last byte it stands for
            // itself.
            if (pc == '\\' && p + 1 < pattern.size()) lp = p + 1;
            if (pattern[lp] == text[t]) {
                t += 1;
                p = lp + 1;
                continue;
            }
        }
        // Reached on a mismatch and also when the pattern ran out before the text. Without a star
        // there is nothing to retry; with one, it swallows one more character.
        if (starP == std::string::npos) return false;
        starT += Utf8Length(text, starT);
        t = starT;
        p = starP;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so only stars may be left over: "a*" accepts "a", "a?" does not.
    return p == pattern.size();
}

} // namespace

// IPv6 counts only in brackets; a bare "::1" gives false.
bool IsIPLiteralHost(const std::string& host)
{
    uint8_t a[16];
    if (ParseIPLiteral(host, false, a) == 4) return true;
    return host.size() >= 2 && host.front() == '[' && host.back() == ']' && ParseIPLiteral(host, true, a) == 16;
}

// Appends one rule, or returns false and leaves the list as it was. The forms are tried from the
// most specific: "<local>", then anything with a slash as an address block, then a literal
// address, and last a host pattern.
bool AddBypassRule(ProxyBypassRules::RuleList& rules, const std::string& raw)
{
    std::string entry = Trim(raw);
    if (LowerAscii(entry) == "<local>") {
        rules.emplace_back(new BypassLocalRule);
        return true;
    }
    std::string scheme, rest;
    size_t sep = entry.find("://");
    if (sep != std::string::npos) {
        scheme = entry.substr(0, sep);
        rest = entry.substr(sep + 3);
        if (scheme.empty()) return false;
    } else {
        rest = entry;
    }
    if (rest.empty()) return false;

    if (rest.find('/') != std::string::npos) {
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            size_t slash = rest.find('/', start);
            pieces.push_back(Trim(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (pieces.size() != 2) return false;
        uint8_t prefix[16];
        int size = ParseIPLiteral(pieces[0], false, prefix);
        long long bits;
        if (size == 0 || !ParseDecimal(pieces[1], bits) || bits < 0 || bits > size * 8) return false;
        rules.emplace_back(new BypassIPBlockRule(rest, scheme, prefix, size, static_cast<uint64_t>(bits)));
        return true;
    }

    UrlAuthority authority;
    SplitAuthority(rest, authority);
    int port = authority.hasPort ? ParsePort(authority.port) : -1;
    if (!authority.hasUser && !authority.hasPassword && !authority.host.empty() && (!authority.hasPort || port >= 0) &&
        IsIPLiteralHost(authority.host)) {
        // Passing the address through Url gives it the spelling that hosts of parsed URLs have,
        // which the rule's plain text comparison depends on.
        Url canonical("http://" + authority.host);
        if (!canonical.IsValid() || canonical.Host().empty()) return false;
        rules.emplace_back(new HostnamePatternRule(LowerAscii(scheme), canonical.Host(), port));
        return true;
    }

    std::string pattern = rest;
    port = -1;
    // "*.example.com:8080" splits into the pattern "*.example.com" and port 8080; a colon with no
    // number after it refuses the entry.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        long long value;
        if (!ParseDecimal(rest.substr(colon + 1), value) || value < 0 || value > 65535) return false;
        port = static_cast<int>(value);
        pattern = rest.substr(0, colon);
    }
    if (!pattern.empty() && pattern[0] == '.') pattern = "*" + pattern;
    if (pattern.empty()) return false;
    rules.emplace_back(new HostnamePatternRule(LowerAscii(scheme), LowerAscii(pattern), port));
    return true;
}

// Replaces the earlier rules. Empty pieces are skipped and malformed ones dropped without notice,
// so the other entries still take effect.
void ParseBypassList(ProxyBypassRules::RuleList& rules, const std::string& list)
{
    rules.clear();
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(",;", start);
        if (end == std::string::npos) end = list.size();
        if (end > start) AddBypassRule(rules, list.substr(start, end - start));
        start = end + 1;
    }
}

// A null or invalid URL matches nothing, even when the list holds the pattern "*".
bool MatchProxyBypassRules(const ProxyBypassRules::RuleList& rules, const char* url)
{
    if (!url) return false;
    Url parsed(url);
    if (!parsed.IsValid()) return false;
    for (const auto& rule : rules)
        if (rule->Match(parsed)) return true;
    return false;
}

bool MatchProxyBypassList(const char* url, const char* list)
{
    // The null tests must come first, since strlen and the look at the list's first character read
    // through the pointers.
    if (!url || !list || strlen(url) <= 6 || !*list) return false;
    ProxyBypassRules::RuleList rules;
    ParseBypassList(rules, list);
    return MatchProxyBypassRules(rules, url);
}

} // namespace net
