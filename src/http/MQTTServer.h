#pragma once
// The MQTT command server: HTTP-like commands that arrive from the local broker on "vyk/#"
// ("vyk/GET<url>@<reply topic>", "vyk/POST<url>@<reply topic>", "vyk/HBDONE" ends the
// exchange), answered on the reply topic with one QoS 0 PUBLISH whose payload is the CBOR
// array [status, status text, {"User-Agent": agent, name: value...}, []] followed by the body
// as a CBOR byte string. Its surface is the HTTP server's, so that one script serves both.
#include <wx/stream.h>
#include <wx/string.h>
#include <cstdint>
#include "common/HashContainers.h"
#include "common/SecureString.h"
#include "platform/Export.h"
#include "http/MQTTWire.h"

namespace VykCore {

class VYK_EXPORT CMQTTServer {
public:
    // The cancel event is the creating thread's exit event when it is a CRunnable.
    explicit CMQTTServer(const wxString& clientId);
    ~CMQTTServer();
    CMQTTServer(const CMQTTServer&) = delete;
    CMQTTServer& operator=(const CMQTTServer&) = delete;

    // The credentials of the server's own connection.
    void SetToken(const wxString& pipePath, const wxString& user, const wxString& password);
    static bool HasToken() { return false; }

    // DISCONNECT, then close (on a closed pipe the write fails and the result is false).
    bool Disconnect();
    bool IsConnected() const { return m_socket.open; }
    // Set by "vyk/HBDONE", by the creating thread's exit event or by a wait that saw it.
    bool ShouldCloseConnection() const { return m_waiter.done; }

    // Waits for the next command (connecting and subscribing first when needed).
    bool ReadCommand();
    bool ReadHeaders() { return true; }
    // Writes the command's payload to the stream; status 200 "OK".
    bool ReadContent(wxOutputStream& out, int& status, wxString& statusText);

    const wxString& GetReceivedCommand() const { return m_command; }
    const wxString& GetReceivedCommandURL() const { return m_url; }
    uint64_t GetReceivedContentLength() const { return m_contentLength; }
    const wxString& GetReplyTopic() const { return m_replyTopic; }
    bool GetReceivedHeader(const wxString& name, wxString& value) const;
    bool GetReceivedHeader(size_t index, wxString& name, wxString& value) const;
    wxString GetReceivedHeader(const wxString& name);
    void GetReceivedHeaders(MapStringToString& headers) const;

    void AddHTTPHeader(const wxString& name, const wxString& value);
    bool RemoveHTTPHeader(const wxString& name);
    const wxString& GetUserAgent() const { return m_userAgent; }
    void SetUserAgent(const wxString& agent) { m_userAgent = agent; }

    bool Respond(int status, const wxString& statusText);
    bool Respond(int status, const wxString& statusText, wxInputStream& body);

private:
    bool ConnectAndSubscribe();
    void Drop();

    MapStringToString m_outHeaders;
    MapStringToString m_inHeaders;
    unsigned char m_buffer[kMqttBufferSize];
    mqtt_waiter m_waiter;
    mqtt_socket m_socket;
    wxString m_command;
    wxString m_url;
    const unsigned char* m_payload = nullptr;
    uint64_t m_payloadCount = 0;
    uint64_t m_contentLength = 0;
    bool m_contentRead = true;   // the current command's payload was handed out
    uint32_t m_subscribeId = 0;
    wxString m_replyTopic;
    wxString m_clientId;
    wxString m_pipePath;
    wxString m_user;
    wxSecureString m_password;
    wxString m_userAgent;
};

} // namespace VykCore
