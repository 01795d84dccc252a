/*
 * Forwards log messages as syslog datagrams over UDP and builds the CEF header and host identity
 * texts that can go into them. UpdateConfig reads the settings from the domain when the
 * configuration count has moved and passes them to the setters, which close the socket when the
 * host or port changes. Open must then have connected a socket before Send is called, because Send
 * opens none itself. Send puts the priority text prepared by MakePriority and the host name found
 * once by Init in front of each message.
 */
#include "logging/sinks/Syslogger.h"
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>
#include "common/ConnectionTable.h"
#include "common/IDomain.h"
#include "common/HashContainers.h"
#include "common/SafeString.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/HostNames.h"
#include "platform/Udp.h"

namespace VykCore {

namespace {

const char* const kConfigUpdated = "app.configUpdated";
// The largest UDP payload over IPv4 (65535 less the IP and UDP headers).
constexpr size_t kMaxUdpPayload = 65507;

std::mutex& HostNameLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// _wtoi: optional blanks and sign, then leading digits; 0 when none.
int ToInt(const wxString& text)
{
    long long v = 0;
    size_t i = 0;
    while (i < text.length() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.length() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    while (i < text.length() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i] - '0');
        // Capping at 2147483648 on each digit keeps v from overflowing on long input and still
        // lets "-2147483648" through; a positive value is brought down to 2147483647 below.
        if (v > 0x7FFFFFFFLL + 1) v = 0x7FFFFFFFLL + 1;
        ++i;
    }
    if (negative) v = -v;
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    return static_cast<int>(v);
}

wxString Attr(const MapStringToString& map, const wchar_t* name)
{
    const auto it = map.find(name);
    return it == map.end() ? wxString() : it->second;
}

void LogSystem(int err, const char* text)
{
    LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::CSyslogger", DoSysErrStringUtf8(static_cast<unsigned long>(err ? err : EIO), "%s", text));
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

CSyslogger::CSyslogger(const char* key) { Init(key, nullptr); }

CSyslogger::CSyslogger(const char* key, IDomain* dom) { Init(key, dom); }

CSyslogger::~CSyslogger()
{
    Close();
    delete m_dom;
}

void CSyslogger::Init(const char* key, IDomain* dom)
{
    // ClearSettings deletes m_dom and closes m_socket, so both members must hold valid values
    // before Init runs. The new handle is stored only afterwards, or it would be deleted here.
    ClearSettings();
    if (dom) m_dom = dom->NewHandle();
    m_key = key ? key : "";
    std::string name;
    int err = 0;
    if (!VykPlatform::HostName(name, err)) {
        LogSystem(err, "CSyslogger() - gethostname failed");
        strcpy_safe(m_localHost, sizeof(m_localHost) - 1, "localhost");
        return;
    }
    std::lock_guard<std::mutex> lock(HostNameLock());
    // The host name is UTF-8 already on this platform; keep whole characters within 63 bytes.
    const wxString wide = wxString::FromUTF8(name.c_str());
    if (wide.empty() && !name.empty()) {
        strcpy_safe(m_localHost, sizeof(m_localHost) - 1, "localhost");
        return;
    }
    size_t n = name.size() < 63 ? name.size() : 63;
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::memcpy(m_localHost, name.data(), n);
    m_localHost[n] = '\0';
}

void CSyslogger::ClearSettings()
{
    m_enabled = false;
    m_lastConfigCount = 0xFFFFFFFFu;
    delete m_dom;
    m_dom = nullptr;
    m_facility = 16;
    MakePriority();
    m_format = 0;
    m_port = 514;
    Close();
    m_hostIdentityIsIPv4 = false;
    m_hostId = 0;
    m_tenantId = -1;
}

void CSyslogger::MakePriority()
{
    // Severity 6 (informational); the facility is kept to what a priority can say.
    const long long pri = static_cast<long long>(m_facility) * 8 + 6;
    // Facility 16 gives 16 * 8 + 6 = 134 and the text "<134>". The sum is in long long because a
    // large configured facility would overflow int.
    m_priorityLength = snprintf_safe(m_priority, sizeof(m_priority), "<%lld>", pri);
    if (m_priorityLength < 0) m_priorityLength = static_cast<int>(std::strlen(m_priority));
}

void CSyslogger::ClearDom() { ClearSettings(); }

void CSyslogger::SetDom(IDomain& dom)
{
    // Given the sender's own handle there is nothing to do, and going on would delete the object
    // dom refers to before NewHandle is called on it.
    if (&dom == m_dom) return;
    ClearSettings();
    m_dom = dom.NewHandle();
    UpdateConfig();
}

IDomain* CSyslogger::GetDom() const { return m_dom ? m_dom : IDomain::Current(); }

std::string CSyslogger::SyslogNodePath(const std::string& key)
{
    // The key is a value of the path: it is quoted with a quote it does not hold, so that it
    // can never end the value early and change what the path selects.
    char quote = '\'';
    if (key.find('\'') != std::string::npos) {
        // A key with both kinds of quote cannot be quoted; the empty path makes UpdateConfig treat
        // it as having no node. A key with only a single quote is put between double quotes.
        if (key.find('"') != std::string::npos) return std::string();
        quote = '"';
    }
    return "/SecurityConfiguration/AgentConfiguration/LogConfiguration/Syslogs/Syslog[@appliesTo=" + std::string(1, quote) + key +
           std::string(1, quote) + "]";
}

// Reads the sender's Syslog node only when the configuration count differs from the one last seen.
// The count is stored after the node was found, so a missing node is looked up again on the next
// call.
void CSyslogger::UpdateConfig()
{
    IDomain* dom = GetDom();
    if (!dom) return;
    unsigned long long count = 0;
    if (!dom->ConditionQuery(kConfigUpdated, count)) count = 0;
    const uint32_t now = static_cast<uint32_t>(count);
    if (now == m_lastConfigCount) return;
    const std::string path = SyslogNodePath(m_key);
    MapStringToString attrs;
    if (path.empty() || !dom->ConfigGetAttributes(path, attrs)) {
        // No node: the settings go; a sender given its own domain keeps it.
        IDomain* own = m_dom;
        // m_dom is set aside because ClearSettings deletes it; it is put back afterwards.
        m_dom = nullptr;
        ClearSettings();
        m_dom = own;
        return;
    }
    m_lastConfigCount = now;
    m_enabled = Attr(attrs, L"forwardLogs") == "true";
    if (!m_enabled) Close();
    m_format = ToInt(Attr(attrs, L"format"));
    SetSyslogHost(Attr(attrs, L"host"));
    SetSyslogFacility(ToInt(Attr(attrs, L"facility")));
    SetSyslogPort(ToInt(Attr(attrs, L"port")));

    if (!m_enabled || m_host.empty()) return;
    MapStringToString agent;
    if (!dom->ConfigGetAttributes("/SecurityConfiguration/AgentConfiguration", agent)) return;
    m_hostIdentity = Attr(agent, L"hostname");
    m_hostId = ToInt(Attr(agent, L"hostID"));
    m_tenantId = ToInt(Attr(agent, L"tenantId"));
    m_tenantName = Attr(agent, L"tenantName");
    if (m_hostIdentity.empty()) return;
    bool loadtest = false;
    if (!dom->Get("vyk.mode.loadtest", loadtest)) loadtest = false;
    if (!loadtest) {
        const size_t colons = m_hostIdentity.Freq(':');
        const size_t last = m_hostIdentity.rfind(':');
        // Strips a port from the identity: "web1:8080" becomes "web1", while a text with several
        // colons is cut only when a "]" stands right before the last one, so an IPv6 address
        // without brackets keeps its last group. It must happen before IsIPv4Host sees the text.
        if (colons == 1 && last != 0) {
            m_hostIdentity.Truncate(last);
        } else if (colons > 1 && m_hostIdentity[0] == '[' && last > 0 && m_hostIdentity[last - 1] == ']') {
            m_hostIdentity.Truncate(last);
        }
    }
    m_hostIdentityIsIPv4 = IsIPv4Host(m_hostIdentity);
}

bool CSyslogger::Open()
{
    // An open socket is kept, so a change of host or port takes effect only because the setters
    // close it first.
    if (m_socket >= 0) return true;
    if (!m_enabled || m_host.empty()) return false;
    const wxScopedCharBuffer host = m_host.ToAscii();
    const std::string service = std::to_string(m_port);
    std::vector<VykPlatform::UdpAddress> addresses;
    std::string error;
    if (!VykPlatform::UdpResolve(std::string(host.data(), host.length()), service, addresses, error)) {
        VYK_LOG(wxLOG_Error, "CSyslogger::Open() - getaddrinfo(%.128s) failed: %.128s", wxString::FromAscii(host.data()),
                wxString::FromUTF8(error.c_str()));
        return false;
    }
    // The addresses are tried in the order given and the first one that connects is kept.
    // Connecting a UDP socket only fixes its peer, so success does not show that anyone is
    // listening.
    for (const VykPlatform::UdpAddress& a : addresses) {
        int err = 0;
        const int fd = VykPlatform::UdpSocket(a, err);
        if (fd < 0) {
            LogSystem(err, "CSyslogger::Open() - socket() failed.");
            continue;
        }
        if (VykPlatform::UdpConnect(fd, a, err)) {
            m_socket = fd;
            return true;
        }
        LogSystem(err, "CSyslogger::Open() - connect failed.");
        VykPlatform::UdpClose(fd);
    }
    return false;
}

void CSyslogger::Close()
{
    VykPlatform::UdpClose(m_socket);
    m_socket = -1;
}

// Builds the datagram as priority, month, day, time, host name and message, such as "<134>Jan 15
// 12:34:56 web1 text". It returns false without a socket, and a null message sends the header
// alone.
bool CSyslogger::Send(const char* message, const int64_t& time)
{
    if (m_socket < 0) return false;
    // The large formats are bounded by what one UDP datagram can carry over IPv4.
    const size_t limit = (m_format == 0 || m_format == 1) ? 1024 : kMaxUdpPayload;
    // The datagram goes out without a terminator: the buffer keeps one byte for it.
    std::vector<char> datagram(limit + 1);
    char* buf = datagram.data();
    strcpy_safe(buf, limit, m_priority);
    std::tm tm{};
    if (!VykPlatform::LocalTimeOf(time, tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return false;
    char stamp[16];
    snprintf_safe(stamp, sizeof(stamp), "%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const size_t start = std::strlen(buf);
    const int added = snprintfcat(buf, limit + 1, "%s %.11s %.64s ", kMonths[tm.tm_mon], stamp, m_localHost);
    if (added < 0) return false;
    // Syslog pads a one-digit day with a blank. After "<134>" start is 5, so start + 4 is the
    // first digit of the day, and the 0 of "Jan 05" becomes a blank.
    if (added > 5 && buf[start + 4] == '0') buf[start + 4] = ' ';
    size_t length = std::strlen(buf);
    if (message) {
        size_t n = strlen_safe(message, limit - length);
        // A cut message ends at a whole UTF-8 character.
        if (message[n] != '\0')
            while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
        std::memcpy(buf + length, message, n);
        length += n;
    }
    int err = 0;
    return VykPlatform::UdpSend(m_socket, buf, length, err) >= 0;
}

void CSyslogger::SetSyslogEnabled(bool enabled)
{
    m_enabled = enabled;
    if (!enabled) Close();
}

void CSyslogger::SetSyslogHost(wxString host)
{
    // The comparison ignores case because host names do; another spelling is stored but keeps the
    // socket.
    if (host.CmpNoCase(m_host) != 0) Close();
    m_host = host;
}

void CSyslogger::SetSyslogPort(int port)
{
    if (port != m_port) Close();
    m_port = port;
}

void CSyslogger::SetSyslogFacility(int facility)
{
    if (facility == m_facility) return;
    m_facility = facility;
    MakePriority();
}

void CSyslogger::AppendHeaderCEF(char* buffer, size_t size) const
{
    IDomain* dom = GetDom();
    if (!dom || !buffer || size == 0) return;
    // The header's fields are escaped as CEF prefix fields: a "|" or a line break in a
    // variable cannot start a field or a line of its own.
    const wxString vendor = EscapeCEFPrefix(wxString::FromUTF8(dom->GetText("app.vendor").c_str()));
    const wxString product = EscapeCEFPrefix(wxString::FromUTF8(dom->GetText("app.name.long").c_str()));
    const wxString version = EscapeCEFPrefix(wxString::FromUTF8(dom->GetText("app.version").c_str()));
    // A header that does not fit is not appended at all: a cut one could end inside an escape.
    const size_t length = strlen_safe(buffer, size);
    if (snprintfcat(buffer, size, "CEF:0|%s|%s|%s|", vendor.utf8_str().data(), product.utf8_str().data(),
                    version.utf8_str().data()) < 0 &&
        length < size)
        buffer[length] = '\0';
}

std::string CSyslogger::GetHeaderCEF() const
{
    // The buffer is zeroed because the header is appended to whatever text it already holds.
    char buffer[1024] = {};
    AppendHeaderCEF(buffer, sizeof(buffer));
    return buffer;
}

void CSyslogger::AppendHostIdentityCEF(int format, char* buffer, size_t size) const
{
    if (!buffer || size == 0) return;
    snprintfcat(buffer, size, "cn1=%d", m_hostId);
    // Formats 0 and 1 carry only the host number; they are the ones Send limits to 1024 bytes.
    if (format == 0 || format == 1) return;
    snprintfcat(buffer, size, " cn1Label=Host ID");
    if (!m_hostIdentity.empty()) {
        // An IPv4 identity goes into dvc and another one into dvchost. The temporary strings live
        // until the end of the call, so their data pointers stay valid while it runs.
        if (m_hostIdentityIsIPv4)
            snprintfcat(buffer, size, " dvc=%s", m_hostIdentity.ToAscii().data());
        else
            snprintfcat(buffer, size, " dvchost=%s", EscapeCEFExtension(m_hostIdentity).utf8_str().data());
    }
    if (!m_tenantName.empty())
        snprintfcat(buffer, size, " KestrovaVyTenant=%s", EscapeCEFExtension(m_tenantName).utf8_str().data());
    if (m_tenantId >= 0) snprintfcat(buffer, size, " KestrovaVyTenantId=%d", m_tenantId);
}

std::string CSyslogger::GetHostIdentityCEF() const
{
    char buffer[1024] = {};
    AppendHostIdentityCEF(m_format, buffer, sizeof(buffer));
    return buffer;
}

wxString CSyslogger::EscapeCEF(const wxString& text, bool prefix)
{
    if (text.empty()) return text;
    wxString out = text;
    // The backslash must be doubled first, or those added by the later replacements would be
    // doubled too. In an extension value, a=b\c becomes a\=b\\c.
    out.Replace("\\", "\\\\");
    out.Replace("\n", "\\n");
    out.Replace("\r", "\\r");
    if (prefix)
        out.Replace("|", "\\|");
    else
        out.Replace("=", "\\=");
    return out;
}

} // namespace VykCore
