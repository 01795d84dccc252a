#pragma once
// Proxy auto-configuration scripts, run in a sandboxed JavaScript interpreter.
//
// A script gets the PAC helper functions and nothing else: no file, process or network access
// beyond the name look-ups of the helpers, no "Duktape" object. Each script has its own
// interpreter heap with a memory budget, and every run (the script's top level, each
// FindProxyForURL call) has a time limit; a script that overruns either is abandoned whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "platform/Export.h"

namespace VykPlatform {
struct ResolverConfig;
}

namespace VykCore {

struct PacLimits {
    size_t maxScriptBytes = 1024 * 1024;   // larger scripts are refused unread
    size_t memoryBytes = 32 * 1024 * 1024; // the heap's budget
    uint32_t runMs = 5000;                  // per run of script code
    int dnsTimeoutMs = 2000;                // per name look-up of a helper
    std::string resolverConfig = "/etc/resolv.conf";
    const VykPlatform::ResolverConfig* dns = nullptr; // when set, used instead of that file
    int64_t nowMs = 0;                      // the clock of the time helpers (0: the wall clock)
};

class VYK_EXPORT CPacScript {
public:
    enum Status { Ok = 0, TooLarge, NoMemory, Timeout, ScriptError, NotLoaded };

    CPacScript();
    ~CPacScript();
    CPacScript(const CPacScript&) = delete;
    CPacScript& operator=(const CPacScript&) = delete;

    // Compiles and runs the script's top level; it must define FindProxyForURL.
    Status Load(const std::string& script, const PacLimits& limits, std::string& error);
    // The script's answer for the URL and its host ("PROXY a:1; DIRECT").
    Status FindProxyForURL(const std::string& url, const std::string& host, std::string& answer,
                           std::string& error);
    bool IsLoaded() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A PAC answer as a proxy list: the "PROXY h:p" (or "HTTP h:p") entries as "h:p", joined by
// ";"; the empty text when the answer starts with "DIRECT" or names no HTTP proxy before a
// "DIRECT". Other entry types ("SOCKS", "HTTPS") are skipped. False for an empty or malformed answer,
// and for one that holds a control character other than a tab.
VYK_EXPORT bool PacAnswerToProxy(const std::string& answer, std::string& proxy);

// Shell-expression match of shExpMatch: "*" any run, "?" one character, the whole text.
VYK_EXPORT bool PacShellMatch(const std::string& text, const std::string& pattern);

} // namespace VykCore
