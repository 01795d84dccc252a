// Parses arbitrary bytes as a proxy exception list and matches URLs against it: the first
// line is the URL, the rest the list. Every rule also describes and copies itself, and the
// copy must describe itself alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/ProxyBypass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string url = nl == std::string::npos ? std::string("http://host/") : input.substr(0, nl);
    std::string list = nl == std::string::npos ? input : input.substr(nl + 1);
    net::ProxyBypassRules::RuleList rules;
    net::ParseBypassList(rules, list);
    for (const auto& rule : rules) {
        std::unique_ptr<net::ProxyBypassRules::Rule> copy(rule->Duplicate());
        if (copy->Describe() != rule->Describe()) abort();
    }
    // The list's C text stops at a NUL byte; the URL likewise.
    bool a = net::MatchProxyBypassList(url.c_str(), list.c_str());
    bool b = net::MatchProxyBypassRules(rules, url.c_str());
    if (list.find('\0') == std::string::npos && url.size() > 6 && url.find('\0') == std::string::npos && !list.empty() &&
        a != b)
        abort();
    for (const char* other : {"http://10.1.2.3:8080/", "https://[::ffff:127.0.0.1]/", "ftp://a.b.corp/"})
        net::MatchProxyBypassRules(rules, other);
    net::MatchWildcard(url, list);
    return 0;
}
