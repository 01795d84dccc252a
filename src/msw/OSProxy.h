#pragma once
// The operating system's proxy for a URL, from the proxy settings the notifier service saves
// under its service key: auto-detection (WPAD by DNS), an automatic configuration (PAC) script,
// a static proxy with its exception list, or a direct connection. PAC scripts are fetched with
// the library's HTTP client (never with credentials; over https only from a server that the
// system's trust store vouches for) and run in the PAC sandbox; an answer with a control
// character is refused. Nothing is kept between calls.
#include <wx/string.h>
#include <string>
#include "common/PacScript.h"
#include "platform/Export.h"

namespace VykCore {

// Error codes of the resolution.
enum : unsigned {
    kProxyInvalidParameter = 87,
    kProxyTimeout = 12002,
    kProxyUnrecognizedScheme = 12006,
    kProxyLoginFailure = 12015,
    kProxyCannotConnect = 12029,
    kProxyBadScript = 12166,
    kProxyScriptDownload = 12167,
    kProxyAutodetectionFailed = 12180,
    kProxyInvalidOperation = 4317,
};

extern VYK_EXPORT const char* const kOSProxyKey;

// The saved settings; an empty text is an absent one.
struct OSProxySettings {
    bool useAutoDetect = false;
    std::string pacScriptUrl;
    std::string staticProxy;
    std::string exceptions;
};

VYK_EXPORT OSProxySettings QueryOSProxy();

// What one resolution may spend, in milliseconds, and where it looks names up.
struct ProxySession {
    int resolveMs = 60000;
    int connectMs = 120000;
    int sendMs = 120000;
    int receiveMs = 120000;
    std::string resolverConfig = "/etc/resolv.conf";
    const VykPlatform::ResolverConfig* dns = nullptr; // when set, used instead of that file
    PacLimits pac;
};

// The time-outs from the calling thread's domain ("computer_proxy_resolve_timeout", ...), in
// seconds there; a variable that is unset, not a number, zero or negative takes its default.
VYK_EXPORT ProxySession ProxySessionFromDomain();
struct DomValue;
// One time-out in milliseconds from a variable's value in seconds (the default when unusable).
VYK_EXPORT int ProxyTimeoutFromValue(const DomValue& value, int defaultMs);

class VYK_EXPORT ProxyResolver {
public:
    int resolved = 0;
    int accessType = 0;
    std::string proxy;
    std::string bypass;

    unsigned ResolveProxy(const ProxySession& session, const std::string& url, OSProxySettings& settings,
                          int& source);
    // pacUrl null: auto-detection. On success proxy is the script's list ("a:1;b:2", empty: direct).
    static unsigned GetProxyForAutoSettings(const ProxySession& session, const std::string& url,
                                            const std::string* pacUrl, std::string& proxy, std::string& bypass);
    static bool IsRecoverableAutoProxyError(unsigned code);
    static bool ParseSpecifiedProxyType(const std::string* list, const char* type, std::string* value);
    void Reset();
};

// Helpers on proxy texts.
VYK_EXPORT std::string TrimBlanks(const std::string& text);
VYK_EXPORT std::vector<std::string> SplitBySeparator(const std::string& text, const std::string& separator);
VYK_EXPORT bool SplitKeyValue(const std::string& text, const std::string& separator, std::string& key,
                              std::string& value);
// The text with the user information of each entry ("user:pw@host:port") replaced by "***".
VYK_EXPORT std::string MaskProxyCredentials(const std::string& text);

VYK_EXPORT unsigned ResolveOSProxyByUrlInternal(const ProxySession& session, const std::string& url,
                                                int& accessType, std::string& proxy, int& source);
VYK_EXPORT unsigned ResolveOSProxyByUrl(const wxString& url, int& accessType, wxString& proxy, wxString& error,
                                        int& source);
VYK_EXPORT unsigned GetProxyByUrlInternal(const ProxySession& session, const std::string& url,
                                          const std::string& pacUrl, std::string& proxy);
VYK_EXPORT unsigned GetProxyByUrl(const wxString& url, const wxString& pacUrl, wxString& proxy);
VYK_EXPORT unsigned QueryWinOSProxyMetrics(bool& autoDetect, bool& hasPacUrl, bool& hasStaticProxy,
                                           bool& hasExceptions);

} // namespace VykCore
