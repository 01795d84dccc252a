#pragma once
// Proxy exception ("bypass") lists: entries separated by "," or ";", the entry "<local>", an
// optional "scheme://" prefix, host name patterns with "*" and "?" and an optional port, IP
// literals with an optional port, and IP blocks in CIDR notation. A list is parsed into rules
// for one match and thrown away; nothing is cached. Nothing here throws or logs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace net {

class Url;

class VYK_EXPORT ProxyBypassRules {
public:
    class VYK_EXPORT Rule {
    public:
        Rule() = default;
        Rule(const Rule&) = delete;
        Rule& operator=(const Rule&) = delete;
        virtual ~Rule();
        // Whether the parsed URL is to be fetched directly.
        virtual bool Match(const Url& url) const = 0;
        // The entry as it is understood ("https://*.corp:8080", "<local>", "10.0.0.0/8").
        virtual std::string Describe() const = 0;
        // A new rule of the same kind and content, owned by the caller.
        virtual Rule* Duplicate() const = 0;
    };
    typedef std::vector<std::unique_ptr<Rule>> RuleList;
};

// Whether the URL matches any entry of the list. False for a null URL or list, a URL of six
// bytes or fewer, an empty list, and a URL that does not parse (the proxy is then used).
VYK_EXPORT bool MatchProxyBypassList(const char* url, const char* list);
// The same against rules parsed once (for callers that match many URLs against one list).
VYK_EXPORT bool MatchProxyBypassRules(const ProxyBypassRules::RuleList& rules, const char* url);
// Empties rules, then adds one rule per accepted entry of the list; refused entries are dropped.
VYK_EXPORT void ParseBypassList(ProxyBypassRules::RuleList& rules, const std::string& list);
// Parses one entry; false (nothing added) when it is refused.
VYK_EXPORT bool AddBypassRule(ProxyBypassRules::RuleList& rules, const std::string& entry);
// Whether a host text is an IPv4 literal or a bracketed IPv6 literal.
VYK_EXPORT bool IsIPLiteralHost(const std::string& host);
// Wildcard match of the whole text: "*" any run (none included), "?" one character (a UTF-8
// sequence counts as one), "\" makes the next pattern character literal. A pattern with more
// than 16 runs of "*" never matches.
VYK_EXPORT bool MatchWildcard(const std::string& text, const std::string& pattern);

} // namespace net
