/*
 * Works out which proxy a URL should use from settings saved in the registry. ResolveProxy tries
 * auto-detection, then a configuration script, then the static proxy with its bypass list, and
 * stops at the first source that decides; the first two share GetProxyForAutoSettings, which
 * finds, downloads and runs the script. Time-outs travel along in a ProxySession filled from the
 * calling thread's domain. The wxString functions at the end wrap this for callers, and
 * GetProxyByUrl uses a given script alone, without the saved settings. Proxy texts and URLs pass
 * through MaskProxyCredentials before they are logged.
 */
#include "msw/OSProxy.h"
#include <wx/mstream.h>
#include <wx/stream.h>
#include <openssl/ssl.h>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/ProxyBypass.h"
#include "common/StringUtil.h"
#include "http/HTTPClient.h"
#include "http/SSLContext.h"
#include "logging/Log.h"
#include "platform/DnsResolver.h"
#include "platform/Registry.h"
#include "platform/Socket.h"

namespace VykCore {

const char* const kOSProxyKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vy_notifier\\OSProxy";

namespace {

const size_t kMaxSavedText = 4095;

// Reads one text value, with an empty result for a missing value, an unsupported type or a text
// that is too long. Of a multi-string only the first string counts, and binary data ends at its
// first zero byte.
std::string ReadSavedText(const VykPlatform::RegistryKey& key, const char* name)
{
    VykPlatform::RegValue v;
    if (!key.GetValue(name, v)) return std::string();
    // The value's type is not looked at; texts are not expanded.
    std::string text;
    if (v.type == VykPlatform::kRegSz || v.type == VykPlatform::kRegExpandSz)
        text = v.text;
    else if (v.type == VykPlatform::kRegMultiSz)
        text = v.strings.empty() ? std::string() : v.strings.front();
    else if (v.type == VykPlatform::kRegBinary || v.type == VykPlatform::kRegNone)
        text = v.bytes.substr(0, v.bytes.find('\0'));
    // The value is read as UTF-16 into a buffer of 4095 characters and its final NUL: a
    // longer value does not fit and counts as missing.
    size_t units = 0;
    // Counts UTF-16 units straight from UTF-8: continuation bytes add nothing, and a lead byte of
    // 0xF0 or more starts a character that needs two units. A three-byte character thus counts 1
    // and a four-byte one 2.
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    if (units > kMaxSavedText) return std::string();
    return text;
}

const char* Shown(const std::string& s) { return s.empty() ? "" : s.c_str(); }

// The host of a URL for FindProxyForURL: no user information, no port, no brackets.
std::string UrlHost(const std::string& url)
{
    // Cuts in a fixed order: scheme, path, user part, then port or brackets. From the authority
    // "user:pw@[::1]:8443" the last "@" leaves "[::1]:8443", and the brackets give "::1". Brackets
    // must be handled before the port, since the address itself contains colons. An unclosed
    // bracket gives an empty host.
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = auth.rfind('@');
    if (at != std::string::npos) auth = auth.substr(at + 1);
    if (!auth.empty() && auth[0] == '[') {
        const size_t close = auth.find(']');
        return close == std::string::npos ? std::string() : auth.substr(1, close - 1);
    }
    return auth.substr(0, auth.find(':'));
}

// Collects a response up to a cap; beyond it every write fails.
class CappedOutputStream : public wxOutputStream {
public:
    explicit CappedOutputStream(size_t cap) : m_cap(cap) {}
    std::string data;
    bool overflow = false;

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override
    {
        // A block that would pass the cap is refused whole, so data never grows beyond the cap.
        // The overflow flag lets FetchScript tell an oversized script from a failed transfer.
        if (data.size() + size > m_cap) {
            overflow = true;
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        data.append(static_cast<const char*>(buffer), size);
        return size;
    }

private:
    size_t m_cap;
};

// Converts to whole seconds, rounded up: 1500 ms gives 2 and 1 ms gives 1. Zero and negative
// values also give 1, so the result is never 0.
int Seconds(int ms) { return ms <= 0 ? 1 : (ms + 999) / 1000; }

unsigned FetchScript(const ProxySession& session, const std::string& pacUrl, std::string& script)
{
    // Downloads the script and returns 0, or returns an error code and leaves script untouched. A
    // URL without "://" has an empty scheme and is refused like any scheme other than http and
    // https.
    const size_t colon = pacUrl.find("://");
    const std::string scheme = colon == std::string::npos ? std::string() : pacUrl.substr(0, colon);
    if (!AsciiEqualNoCase(scheme.c_str(), "http") && !AsciiEqualNoCase(scheme.c_str(), "https"))
        return kProxyUnrecognizedScheme;
    // A script over TLS comes only from a server that the system's trust store vouches for
    // and whose certificate names the host of the URL.
    std::unique_ptr<CSSLContext> context;
    // For plain http the context stays null. It is declared before the client that borrows it, so
    // it is destroyed after the client.
    if (AsciiEqualNoCase(scheme.c_str(), "https")) {
        context.reset(new CSSLContext(TLS_client_method()));
        if (!context->ToSSL_CTX() || context->LoadSystemTrust() != 1) {
            VYK_LOG(wxLOG_Error, "[WinProxy] No TLS context with the system's trust store for %s",
                    MaskProxyCredentials(pacUrl).c_str());
            return kProxyScriptDownload;
        }
        context->SetVerify(SSL_VERIFY_PEER);
    }
    // No proxy, no credentials: the script is fetched directly and anonymously. A script that
    // cannot be had is worth an error in the log (the next source is used instead).
    CHTTPClient client(context.get(), true);
    // The client takes one time-out for all phases, so the longest of the three limits is used in
    // order not to cut any phase short.
    const int longest = std::max(std::max(session.connectMs, session.sendMs), session.receiveMs);
    client.SetSocketTimeoutWithoutLimit(Seconds(longest));
    CappedOutputStream out(session.pac.maxScriptBytes);
    const bool ok = client.Get(wxString::FromUTF8(pacUrl.c_str()), out, true);
    const int status = client.GetReceivedStatus();
    // The order of these checks matters: a login challenge is reported as such even if its body
    // was too large, and an overflow must be told apart before the general download failure.
    if (status == 401 || status == 407) return kProxyLoginFailure;
    if (out.overflow) return kProxyBadScript;
    if (!ok || status != 200) {
        VYK_LOG(wxLOG_Warning, "[WinProxy] Unable to download the configuration script %s (HTTP status %d)",
                MaskProxyCredentials(pacUrl).c_str(), status);
        return kProxyScriptDownload;
    }
    script.swap(out.data);
    return 0;
}

// The script of auto-detection: "wpad" under the search domain, looked up in DNS.
unsigned DetectScriptUrl(const ProxySession& session, std::string& pacUrl)
{
    // Addresses of configuration scripts from DHCP (option 252) are not available here.
    VYK_LOG(wxLOG_Info, "[WinProxy] DHCP auto-detection is not available: error %u", kProxyAutodetectionFailed);
    // The settings come from the session if it carries its own, else from its resolver file.
    // Without a server or a domain there is nothing to ask, and each failure from here on gives
    // the same detection error.
    VykPlatform::ResolverConfig cfg;
    if (session.dns)
        cfg = *session.dns;
    else if (!VykPlatform::ReadResolverConfig(session.resolverConfig, cfg))
        return kProxyAutodetectionFailed;
    if (cfg.servers.empty()) return kProxyAutodetectionFailed;
    std::string domain = !cfg.domain.empty() ? cfg.domain : cfg.search.empty() ? std::string() : cfg.search.front();
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty()) return kProxyAutodetectionFailed;
    // "wpad" goes under a domain of two labels at least: under a single label ("wpad.com")
    // the name lies outside the organisation and whoever holds it would serve the script.
    if (SplitString(domain, ".").size() < 2) {
        VYK_LOG(wxLOG_Warning,
                "[WinProxy] Auto-detection does not ask for wpad.%s: a WPAD name needs a domain of at least two "
                "labels",
                EscapeControlChars(domain).c_str());
        return kProxyAutodetectionFailed;
    }
    // The detection query may wait no longer than the session's resolve limit, with 1 ms as the
    // least value that limit can impose.
    cfg.timeoutMs = std::min(cfg.timeoutMs, std::max(1, session.resolveMs));
    std::vector<VykPlatform::DnsRecord> records;
    if (VykPlatform::DnsQuery(cfg, "wpad." + domain, VykPlatform::DnsTypeA, records) !=
        VykPlatform::DnsStatus::Answered)
        return kProxyAutodetectionFailed;
    // Takes the first record that is a well-formed IPv4 address and skips others such as aliases.
    // The URL carries the address itself, so the download needs no second name lookup.
    for (const auto& r : records) {
        uint32_t a = 0;
        if (r.type == VykPlatform::DnsTypeA && VykPlatform::ParseIpv4(r.address.c_str(), a)) {
            pacUrl = "http://" + r.address + "/wpad.dat";
            return 0;
        }
    }
    return kProxyAutodetectionFailed;
}

} // namespace

// Opens the key in create mode, and if that fails returns the settings with their defaults. The
// values are read anew on each call, so a change in the registry takes effect with the next query.
OSProxySettings QueryOSProxy()
{
    OSProxySettings s;
    VykPlatform::RegistryKey key;
    if (!key.Open(kOSProxyKey, VykPlatform::RegOpen::Create)) return s;
    VykPlatform::RegValue v;
    // A value of another type leaves the default. The low 32 bits are taken as a signed number: 1
    // switches detection on, while 0 and 0xFFFFFFFF, which reads as -1, switch it off.
    if (key.GetValue("osproxyUseAutoDetectSetting", v) &&
        (v.type == VykPlatform::kRegDword || v.type == VykPlatform::kRegQword))
        s.useAutoDetect = int32_t(uint32_t(v.number)) > 0;
    s.pacScriptUrl = ReadSavedText(key, "osproxyPACScriptUrl");
    s.staticProxy = ReadSavedText(key, "osproxyStaticProxy");
    s.exceptions = ReadSavedText(key, "osproxyExceptions");
    VYK_LOG(wxLOG_Message, "[WinProxy] Auto:%d | PACUrl:%s | StaticProxy: %s | Bypass: %s", int(s.useAutoDetect),
            MaskProxyCredentials(s.pacScriptUrl).c_str(), MaskProxyCredentials(s.staticProxy).c_str(),
            Shown(s.exceptions));
    return s;
}

// Turns a configured number of seconds into milliseconds. "30" gives 30000; "30s" gives the
// default, because the whole text must be a number, and so does 0.5, because anything below one
// second is refused.
int ProxyTimeoutFromValue(const DomValue& v, int defaultMs)
{
    double seconds = -1;
    if (v.type == DomValue::Number) {
        seconds = v.number;
    } else if (v.type == DomValue::String && !v.text.empty()) {
        char* end = nullptr;
        const double d = std::strtod(v.text.c_str(), &end);
        if (end && *end == '\0') seconds = d;
    }
    // Not a number, zero or negative: the default, never "no limit".
    if (!(seconds >= 1)) return defaultMs;
    // Fractions are dropped, so 1.9 seconds gives 1000. The product is compared as a double first:
    // 3000000 seconds would exceed the int range and gives INT_MAX instead.
    return seconds * 1000 >= double(INT_MAX) ? INT_MAX : int(seconds) * 1000;
}

// Starts from the defaults of ProxySession and replaces each time-out for which the domain holds a
// value. Without a domain or a body all defaults stay.
ProxySession ProxySessionFromDomain()
{
    ProxySession session;
    struct Var {
        const char* name;
        int* target;
    } vars[] = {{"computer_proxy_resolve_timeout", &session.resolveMs},
                {"computer_proxy_connect_imeout", &session.connectMs},
                {"computer_proxy_send_timeout", &session.sendMs},
                {"computer_proxy_receive_imeout", &session.receiveMs}};
    CDom* dom = CDom::This();
    DomPrivateData* body = dom ? dom->Body() : nullptr;
    for (const Var& var : vars) {
        if (!body) continue;
        DomValue v;
        if (!body->GetValue(var.name, v)) continue;
        *var.target = ProxyTimeoutFromValue(v, *var.target);
    }
    // Lookups made by the script must not outlast the resolve limit. This comes after the loop, so
    // that a configured limit counts.
    session.pac.dnsTimeoutMs = std::min(session.pac.dnsTimeoutMs, session.resolveMs);
    return session;
}

// Removes only spaces at both ends; tabs and other white space stay. A text of nothing but spaces
// becomes empty.
std::string TrimBlanks(const std::string& text)
{
    const size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

// Returns at least one piece and keeps empty ones: "a; b;" split at ";" gives "a", "b" and "".
std::vector<std::string> SplitBySeparator(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    size_t pos = 0;
    // An empty separator would match at the same position forever, so the text then stays in one
    // piece.
    if (!separator.empty()) {
        for (size_t hit; (hit = text.find(separator, pos)) != std::string::npos; pos = hit + separator.size())
            pieces.push_back(TrimBlanks(text.substr(pos, hit - pos)));
    }
    pieces.push_back(TrimBlanks(text.substr(pos)));
    return pieces;
}

// Splits at the first separator, so "http=a=b" gives the key "http" and the value "a=b". On false,
// key and value are left as they were; on true either may be empty, which callers have to check.
bool SplitKeyValue(const std::string& text, const std::string& separator, std::string& key, std::string& value)
{
    const size_t hit = text.find(separator);
    if (separator.empty() || hit == std::string::npos) return false;
    key = TrimBlanks(text.substr(0, hit));
    value = TrimBlanks(text.substr(hit + separator.size()));
    return true;
}

// Replaces what stands before the last "@" of each entry by "***" and keeps the rest for the log.
// "http=user:pw@gw:80;other:81" becomes "http=***@gw:80;other:81". Entries are handled one by one,
// so credentials in one do not swallow its neighbours.
std::string MaskProxyCredentials(const std::string& text)
{
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t end = text.find(';', pos);
        std::string entry = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const size_t at = entry.rfind('@');
        if (at != std::string::npos) {
            // The masked part starts after "://" if that comes before the "@", else after the
            // first "=" of a "type=" entry, else at the beginning, so scheme and type stay
            // readable.
            size_t start = entry.find("://");
            if (start != std::string::npos && start < at) {
                start += 3;
            } else {
                const size_t eq = entry.find('=');
                start = eq != std::string::npos && eq < at ? eq + 1 : 0;
                while (start < at && entry[start] == ' ') ++start;
            }
            entry.replace(start, at - start, "***");
        }
        out += entry;
        if (end == std::string::npos) break;
        out += ';';
        pos = end + 1;
    }
    return out;
}

// Decides whether ResolveProxy may go on to its next source after a failed one. A code outside
// this list ends the whole resolution, so adding or removing one changes which failures fall back.
bool ProxyResolver::IsRecoverableAutoProxyError(unsigned code)
{
    static const unsigned codes[] = {0, 87, 12002, 12006, 12015, 12017, 12166, 12167, 12178, 12180};
    bool verdict = false;
    for (unsigned c : codes) verdict = verdict || c == code;
    VYK_LOG(wxLOG_Warning, "[WinProxy] IsRecoverableAutoProxyError=%d Error:%u", int(verdict), code);
    return verdict;
}

// Looks for the first "type=proxy" entry of a semicolon list, ignoring the case of the type. In
// "http=a:80;https=b:81" the type "HTTPS" gives "b:81". A null value pointer asks merely whether
// the type is there; without a match the value is not changed.
bool ProxyResolver::ParseSpecifiedProxyType(const std::string* list, const char* type, std::string* value)
{
    if (!list || !type) {
        VYK_LOG(wxLOG_Warning, "[WinProxy] invalid parameters");
        return false;
    }
    for (const std::string& piece : SplitBySeparator(*list, ";")) {
        std::string key, val;
        // Entries without "=", such as a plain "a:80", and entries with an empty side are passed
        // over, so such a list counts as naming no type.
        if (!SplitKeyValue(piece, "=", key, val) || key.empty() || val.empty()) continue;
        if (!AsciiEqualNoCase(key.c_str(), type)) continue;
        VYK_LOG(wxLOG_Message, "[WinProxy] found and check specified proxyCfg: %s.",
                MaskProxyCredentials(piece).c_str());
        if (value) {
            *value = val;
            VYK_LOG(wxLOG_Info, "[WinProxy] found specified proxyCfg: %s. return proxy: %s",
                    MaskProxyCredentials(piece).c_str(), MaskProxyCredentials(val).c_str());
        }
        return true;
    }
    VYK_LOG(wxLOG_Message, "[WinProxy] not found the specified proxy type:%s.", type);
    return false;
}

// Gets a proxy list from a script; a null pacUrl means that the script's address is detected
// first. Each stage runs only while code is 0, so the first failure is the one returned. The proxy
// is empty on any failure, and bypass is empty in all cases, as a script supplies none.
unsigned ProxyResolver::GetProxyForAutoSettings(const ProxySession& session, const std::string& url,
                                                const std::string* pacUrl, std::string& proxy, std::string& bypass)
{
    proxy.clear();
    bypass.clear();
    VYK_LOG(wxLOG_Message,
            "[WinProxy] Call WinHttpGetProxyForUrl with fAutoLogonIfChallenged=FALSE, AutoConfigUrl=%s, Target Url=%s",
            pacUrl ? MaskProxyCredentials(*pacUrl).c_str() : "", MaskProxyCredentials(url).c_str());
    std::string scriptUrl;
    unsigned code = 0;
    if (pacUrl) {
        scriptUrl = *pacUrl;
    } else {
        code = DetectScriptUrl(session, scriptUrl);
    }
    std::string script;
    if (code == 0) {
        code = FetchScript(session, scriptUrl, script);
        // A detected address that serves no script counts as failed detection; for a configured
        // address the download error is kept.
        if (!pacUrl && code == kProxyScriptDownload) code = kProxyAutodetectionFailed;
    }
    if (code == 0) {
        CPacScript pac;
        std::string error, answer;
        CPacScript::Status st = pac.Load(script, session.pac, error);
        // The script is run only if it loaded; either failure ends in the same code below, with
        // the script's error text in the log.
        if (st == CPacScript::Ok) st = pac.FindProxyForURL(url, UrlHost(url), answer, error);
        if (st != CPacScript::Ok) {
            VYK_LOG(wxLOG_Warning, "[WinProxy] The configuration script failed: %s",
                    EscapeControlChars(error).c_str());
            code = kProxyBadScript;
        } else if (!PacAnswerToProxy(answer, proxy)) {
            VYK_LOG(wxLOG_Warning, "[WinProxy] The configuration script answered an unusable text: %s",
                    EscapeControlChars(MaskProxyCredentials(answer)).c_str());
            code = kProxyBadScript;
        }
    }
    if (code != 0) {
        // Credentials are never sent: a challenge stays a login failure.
        VYK_LOG(wxLOG_Warning, "[WinProxy] GetProxyForAutoSettings with fAutoLogonIfChallenged = FALSE, Error:%u",
                code);
        // Drops anything the conversion may have written before it failed, as ResolveProxy relies
        // on an empty text when it moves on to another source.
        proxy.clear();
        return code;
    }
    VYK_LOG(wxLOG_Message, "[WinProxy] GetProxyForAutoSettings result:%s Bypass=%s",
            MaskProxyCredentials(proxy).c_str(), Shown(bypass));
    return 0;
}

// Makes the object usable again: after a completed resolution ResolveProxy refuses to run until
// resolved is back at 0.
void ProxyResolver::Reset()
{
    resolved = 0;
    accessType = 0;
    proxy.clear();
    bypass.clear();
}

// On return source tells who decided: 1 auto-detection, 2 the script, 3 the static proxy, 4 a
// direct connection, and -1 if nothing did. The settings are passed by reference and may be
// changed, because the static proxy and the exceptions are swapped out of them.
unsigned ProxyResolver::ResolveProxy(const ProxySession& session, const std::string& url, OSProxySettings& settings,
                                     int& source)
{
    source = -1;
    if (resolved) return kProxyInvalidOperation;
    unsigned code = 0;
    bool decided = false;
    std::string text, bypassText;
    if (settings.useAutoDetect) {
        VYK_LOG(wxLOG_Message, "[WinProxy] Check settings: Automatically detect proxy settings.");
        // A recoverable failure falls through to the script and then to the static proxy. Any
        // other returns at once with resolved still 0, so the same object can be asked again
        // without Reset.
        code = GetProxyForAutoSettings(session, url, nullptr, text, bypassText);
        if (code == 0) {
            VYK_LOG(wxLOG_Message, "[WinProxy] Check settings: Automatically detect proxy settings ==> proxy:%s",
                    MaskProxyCredentials(text).c_str());
            // Only the first proxy of the list is kept: "a:80;b:81" becomes "a:80".
            const size_t semi = text.find(';');
            if (semi != std::string::npos) {
                text.resize(semi);
                VYK_LOG(wxLOG_Info, "[WinProxy] Retrieve the first proxy in the list ==> proxy:%s",
                        MaskProxyCredentials(text).c_str());
            }
            source = 1;
            decided = true;
        } else if (!IsRecoverableAutoProxyError(code)) {
            VYK_LOG(wxLOG_Info, "[WinProxy] ResolveProxy: Ret:%u (URL:%s Proxy:%s AccessType:%d)", code,
                    MaskProxyCredentials(url).c_str(), "", accessType);
            return code;
        }
    }
    if (!decided && !settings.pacScriptUrl.empty()) {
        VYK_LOG(wxLOG_Message, "[WinProxy] Check settings: Use automatic configuration script (PAC).");
        code = GetProxyForAutoSettings(session, url, &settings.pacScriptUrl, text, bypassText);
        if (code == 0) {
            VYK_LOG(wxLOG_Message, "[WinProxy] Check settings: Use automatic configuration script (PAC) ==> proxy:%s",
                    MaskProxyCredentials(text).c_str());
            const size_t semi = text.find(';');
            if (semi != std::string::npos) text.resize(semi);
            source = 2;
            decided = true;
        } else if (!IsRecoverableAutoProxyError(code)) {
            VYK_LOG(wxLOG_Info, "[WinProxy] ResolveProxy: Ret:%u (URL:%s Proxy:%s AccessType:%d)", code,
                    MaskProxyCredentials(url).c_str(), "", accessType);
            return code;
        }
    }
    if (!decided) {
        VYK_LOG(wxLOG_Message, "[WinProxy] Check settings: Use a proxy server.");
        // Reached when no script decided. Both texts are empty at this point, so the swap takes
        // the saved values and leaves empty ones in settings. Setting code to 0 below drops the
        // recoverable error of an earlier source.
        text.swap(settings.staticProxy);
        bypassText.swap(settings.exceptions);
        source = 3;
        code = 0;
        if (!text.empty()) {
            VYK_LOG(wxLOG_Message, "[WinProxy] Check settings: Use a proxy server ==> proxy:%s",
                    MaskProxyCredentials(text).c_str());
            VYK_LOG(wxLOG_Message, "[WinProxy] Matching the proxy bypass list by url [%s], BypassList:[%s].",
                    MaskProxyCredentials(url).c_str(), Shown(bypassText));
            // The bypass list is applied to the static proxy alone; an answer from a script is not
            // checked against it.
            if (net::MatchProxyBypassList(url.c_str(), bypassText.c_str())) {
                VYK_LOG(wxLOG_Message, "[WinProxy] Matched the proxy bypass list. Direct connect to [%s]",
                        MaskProxyCredentials(url).c_str());
                // Gives the static proxy back to settings, so the caller can still see it although
                // this URL goes direct.
                settings.staticProxy.swap(text);
                text.clear();
                source = 4;
            } else {
                VYK_LOG(wxLOG_Message, "[WinProxy] The URL didn't match the proxy bypass list. Retain the proxy.");
            }
        }
    }
    // Normalisation.
    bypass = bypassText;
    proxy.clear();
    // An empty text means a direct connection whichever source it came from, and source is changed
    // to 4 accordingly.
    if (text.empty()) {
        accessType = 1;
        source = 4;
    } else {
        accessType = 3;
        std::string value;
        // A typed list is searched for its "http" entry. If it names only other types, proxy stays
        // empty while accessType stays 3, so callers need to look at both. A list with none of
        // these types is taken as one proxy for everything.
        if (ParseSpecifiedProxyType(&text, "http", &value)) {
            proxy = value;
        } else if (ParseSpecifiedProxyType(&text, "https", nullptr) || ParseSpecifiedProxyType(&text, "ftp", nullptr) ||
                   ParseSpecifiedProxyType(&text, "socks", nullptr)) {
            // The list names no proxy for plain HTTP.
        } else {
            VYK_LOG(wxLOG_Info, "[WinProxy] same proxy for all protocols");
            // Strips the prefix and whatever follows the host and port: after the prefix,
            // "gw:8080/x;other" is cut at ";" to "gw:8080/x" and at "/" to "gw:8080".
            const size_t pfx = text.find("http://");
            if (pfx != std::string::npos) {
                std::string rest = text.substr(pfx + 7);
                rest = rest.substr(0, rest.find(';'));
                rest = rest.substr(0, rest.find('/'));
                // A prefix with no host behind it is treated as a direct connection, not as an
                // error.
                if (rest.empty()) {
                    VYK_LOG(wxLOG_Warning, "[WinProxy] Incorrect proxy format.");
                    accessType = 1;
                    source = 4;
                } else {
                    proxy = rest;
                    VYK_LOG(wxLOG_Info, "[WinProxy] Trimed the proxy prfix http:// to %s",
                            MaskProxyCredentials(proxy).c_str());
                }
            } else {
                proxy = text;
            }
        }
    }
    // Set only on this path; the early error returns leave the object open for another attempt.
    resolved = 1;
    VYK_LOG(wxLOG_Info, "[WinProxy] ResolveProxy: Ret:%u (URL:%s Proxy:%s AccessType:%d)", code,
            MaskProxyCredentials(url).c_str(), MaskProxyCredentials(proxy).c_str(), accessType);
    return code;
}

// Uses a new resolver and freshly read settings for each call, so no result carries over from one
// URL to the next. Proxy and accessType are copied out even when the code reports an error.
unsigned ResolveOSProxyByUrlInternal(const ProxySession& session, const std::string& url, int& accessType,
                                     std::string& proxy, int& source)
{
    VYK_LOG(wxLOG_Warning, "[WinProxy] Timeout configuration (msec):%d|%d|%d|%d", session.resolveMs,
            session.connectMs, session.sendMs, session.receiveMs);
    OSProxySettings settings = QueryOSProxy();
    ProxyResolver resolver;
    const unsigned code = resolver.ResolveProxy(session, url, settings, source);
    proxy = resolver.proxy;
    accessType = resolver.accessType;
    return code;
}

// Wraps the resolution for callers that expect a code and an error text instead of an exception.
// The work is done on local copies, so after an exception accessType and source still hold the
// caller's values, while error and proxy are always set.
unsigned ResolveOSProxyByUrl(const wxString& url, int& accessType, wxString& proxy, wxString& error, int& source)
{
    int src = -1;
    std::string text;
    unsigned code = 0;
    int type = accessType;
    try {
        const std::string u = url.ToStdString();
        code = ResolveOSProxyByUrlInternal(ProxySessionFromDomain(), u, type, text, src);
        source = src;
        accessType = type;
        VYK_LOG(wxLOG_Message, "[WinProxy] Resolving results:%u|%d|%s|%d", code, accessType,
                MaskProxyCredentials(text).c_str(), source);
        // A code of 0 clears the text, so an error left from an earlier call does not survive a
        // success.
        error = code ? wxString::Format("Unable to resolve OS proxy by URL. WinLastError:%u", code) : wxString();
        proxy = wxString::FromUTF8(text.c_str());
    } catch (const std::exception& e) {
        VYK_LOG(wxLOG_Error, "[WinProxy] An exception occurred. Error message:%s", e.what());
        error = wxString::Format("Unable to resolve OS proxy by URL. Error details:%s", e.what());
        proxy = wxString::FromUTF8(text.c_str());
        // The largest 32-bit value marks an exception, to keep it apart from the codes that
        // ResolveProxy returns.
        code = 4294967295u;
    }
    return code;
}

// Asks one given script and nothing else: no saved settings, no bypass list and no fallback to
// another source. Of the answer only the first proxy is returned, and on failure an empty text
// goes with the code.
unsigned GetProxyByUrlInternal(const ProxySession& session, const std::string& url, const std::string& pacUrl,
                               std::string& proxy)
{
    VYK_LOG(wxLOG_Warning, "[GetProxyByUrl] Timeout configuration (msec):%d|%d|%d|%d", session.resolveMs,
            session.connectMs, session.sendMs, session.receiveMs);
    VYK_LOG(wxLOG_Message, "[WinProxy] Use automatic configuration script (PAC).");
    std::string text, bypass;
    const unsigned code = ProxyResolver::GetProxyForAutoSettings(session, url, &pacUrl, text, bypass);
    if (code == 0) {
        const size_t semi = text.find(';');
        if (semi != std::string::npos) text.resize(semi);
    } else {
        text.clear();
    }
    VYK_LOG(wxLOG_Message, "[WinProxy] Use automatic configuration script (PAC) ==> proxy:%s",
            text.empty() ? "(empty)" : MaskProxyCredentials(text).c_str());
    proxy = text;
    return code;
}

unsigned GetProxyByUrl(const wxString& url, const wxString& pacUrl, wxString& proxy)
{
    std::string text;
    const unsigned code = GetProxyByUrlInternal(ProxySessionFromDomain(), url.ToStdString(),
                                                pacUrl.ToStdString(), text);
    proxy = wxString::FromUTF8(text.c_str());
    return code;
}

// Reports only which settings are present, not their contents. The code is 0 in every case; if the
// key cannot be opened, the flags describe the default settings.
unsigned QueryWinOSProxyMetrics(bool& autoDetect, bool& hasPacUrl, bool& hasStaticProxy, bool& hasExceptions)
{
    const OSProxySettings s = QueryOSProxy();
    autoDetect = s.useAutoDetect;
    hasPacUrl = !s.pacScriptUrl.empty();
    hasStaticProxy = !s.staticProxy.empty();
    hasExceptions = !s.exceptions.empty();
    return 0;
}

} // namespace VykCore
