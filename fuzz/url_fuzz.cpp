// Parses arbitrary bytes as a URL. A valid URL's canonical host must parse back to itself
// through "http://" + host (for the special schemes), and IP literal hosts must read as such.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ProxyBypass.h"
#include "common/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    net::Url url(text);
    if (!url.IsValid()) {
        if (!url.Host().empty() || !url.Scheme().empty() || url.EffectivePort() != -1) abort();
    } else {
        if (url.EffectivePort() < -1 || url.EffectivePort() > 65535) abort();
        const std::string& s = url.Scheme();
        if (url.HostIsIPAddress()) {
            net::Url again("http://" + url.Host() + "/");
            if (!again.IsValid() || again.Host() != url.Host()) abort();
            if (!net::IsIPLiteralHost(url.Host())) abort();
        } else if ((s == "http" || s == "https" || s == "ftp" || s == "ws" || s == "wss") && !url.Host().empty()) {
            net::Url again("http://" + url.Host() + "/");
            if (!again.IsValid() || again.Host() != url.Host()) abort();
        }
    }
    uint8_t bytes[16];
    int n = net::ParseIPLiteral(text, false, bytes);
    if (n == 16) {
        uint8_t back[16];
        if (!net::ParseIPv6(net::SerializeIPv6(bytes), back) || std::string(reinterpret_cast<char*>(bytes), 16) !=
                                                                    std::string(reinterpret_cast<char*>(back), 16))
            abort();
    }
    net::UrlAuthority authority;
    net::SplitAuthority(text, authority);
    net::ParsePort(authority.port);
    return 0;
}
