#pragma once
// The syslog sender: log lines that scripts build go to a collector over UDP, one datagram
// each with an RFC 3164 header. Settings come from the domain's security configuration (the
// Syslog element whose appliesTo is the sender's key) and are read again after the domain's
// condition "app.configUpdated" was raised. Supplies the CEF header, the host-identity
// extension and the CEF escaping. One thread at a time uses a sender.
#include <cstddef>
#include <cstdint>
#include <string>
#include <wx/string.h>
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

class IDomain;

class VYK_EXPORT CSyslogger {
public:
    CSyslogger() : CSyslogger(nullptr) {}
    explicit CSyslogger(const char* key);
    CSyslogger(const char* key, IDomain* dom);
    ~CSyslogger();
    CSyslogger(const CSyslogger&) = delete;
    CSyslogger& operator=(const CSyslogger&) = delete;

    void ClearDom();
    void SetDom(IDomain& dom);
    IDomain* GetDom() const;
    void UpdateConfig();

    bool Open();
    void Close();
    bool Send(const char* message, const int64_t& time);
    bool SendLua(const char* message, int64_t time) { return Send(message, time); }

    bool GetSyslogEnabled() const { return m_enabled && !m_host.empty(); }
    void SetSyslogEnabled(bool enabled);
    const wxString& GetSyslogHost() const { return m_host; }
    void SetSyslogHost(wxString host);
    int GetSyslogPort() const { return m_port; }
    void SetSyslogPort(int port);
    int GetSyslogFacility() const { return m_facility; }
    void SetSyslogFacility(int facility);
    int GetSyslogFormat() const { return m_format; }
    void SetSyslogFormat(int format) { m_format = format; }
    bool GetSyslogFormatCEF() const { return m_format != 0; }

    void AppendHeaderCEF(char* buffer, size_t size) const;
    std::string GetHeaderCEF() const;
    void AppendHostIdentityCEF(int format, char* buffer, size_t size) const;
    std::string GetHostIdentityCEF() const;

    static wxString EscapeCEF(const wxString& text, bool prefix);
    static wxString EscapeCEFPrefix(const wxString& text) { return EscapeCEF(text, true); }
    static wxString EscapeCEFExtension(const wxString& text) { return EscapeCEF(text, false); }

    // The local host name of the datagram header (at most 63 bytes of UTF-8).
    const char* LocalHostName() const { return m_localHost; }
    // The configuration path of the sender's Syslog node; empty when the key cannot be
    // written as a path value (it holds both kinds of quote).
    static std::string SyslogNodePath(const std::string& key);

private:
    void Init(const char* key, IDomain* dom);
    void ClearSettings();
    void MakePriority();

    bool m_enabled = false;
    int m_facility = 16;
    int m_format = 0;
    wxString m_host;
    int m_port = 514;
    uint32_t m_lastConfigCount = 0xFFFFFFFFu;
    char m_localHost[64] = {};
    IDomain* m_dom = nullptr;
    char m_priority[32] = {};
    int m_priorityLength = 0;
    int m_socket = -1;
    std::string m_key;
    bool m_hostIdentityIsIPv4 = false;
    int m_hostId = 0;
    wxString m_hostIdentity;
    int m_tenantId = -1;
    wxString m_tenantName;
};

} // namespace VykCore
