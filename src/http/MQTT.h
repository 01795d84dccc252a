#pragma once
// MQTT channels on the local broker's pipe: the abstract base CMQTT and the MQTT 3.1.1
// client CMQTTClient (process-wide credentials, publish at QoS 0 and 1, subscriptions with
// native callbacks, serving on the calling thread). One object belongs to the thread that
// created it; the exit event of that thread, when it is a CRunnable, ends every wait.
#include <wx/string.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "common/SecureString.h"
#include "platform/Export.h"
#include "http/MQTTWire.h"

namespace VykCore {

// What a subscription callback receives (valid during the call only).
struct MQTTMessage {
    wxString filter;    // the subscription that matched
    wxString topic;
    wxString payload;   // one character per byte (ISO 8859-1)
    int qos = 0;
};

typedef void (*MQTTCallback)(const MQTTMessage* message, void* user);

class VYK_EXPORT CMQTT {
public:
    virtual ~CMQTT();
    CMQTT(const CMQTT&) = delete;
    CMQTT& operator=(const CMQTT&) = delete;

    virtual bool Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    // The pipe path, user and password of the current connection.
    virtual void SetToken(const wxString& pipePath, const wxString& user, const wxString& password);
    // The done flag: set by Cancel, by the creating thread's exit event or by a wait that saw it.
    virtual bool ShouldCloseConnection() const;
    // Sets the done flag; takes effect at the object's next step.
    virtual void Cancel();
    virtual wxString GetLastError();

protected:
    // The cancel event is the creating thread's exit event when it is a CRunnable.
    CMQTT();
    virtual void SetLastError(const wxString& text);
    bool TokenEquals(const wxString& pipePath, const wxString& user, const wxSecureString& password) const;

    wxString m_tokenPath;
    wxString m_tokenUser;
    wxSecureString m_tokenPassword;
    wxString m_lastError;
    mqtt_waiter m_waiter;
};

class VYK_EXPORT CMQTTClient : public CMQTT {
public:
    // timeoutMs: every wait of a read, a write or the connect back-off; -1 without limit.
    explicit CMQTTClient(const wxString& clientId, int timeoutMs = -1);
    ~CMQTTClient() override;

    bool Disconnect() override;
    bool IsConnected() const override;

    // Connects with the process-wide credentials and waits for the broker's CONNACK; a
    // refused connection is a failure with the broker's code in the last error.
    virtual bool Connect();
    // QoS 0 or 1 (waits for the PUBACK of this very packet); any other QoS is refused. The
    // payload's characters are sent as single bytes; a character above U+00FF is refused.
    virtual bool Publish(int qos, const wxString& topic, const wxString& payload);
    // Subscribes at QoS 1 and waits for the SUBACK; a refused filter is a failure.
    virtual bool Subscribe(const wxString& filter, MQTTCallback callback, void* user);

protected:
    virtual bool Serve(mqtt_item& item);

public:
    // Serves incoming messages until cancelled (true), or an error or a silence longer than
    // ms (-1 no limit) ends it (false).
    virtual bool Serve(int ms);

    // Process-wide credentials. SetAuth: true when any value differed (then all are stored).
    static bool SetAuth(const wxString& pipePath, const wxString& user, const wxString& password);
    // True when none of the three is empty.
    static bool GetAuth(wxString& pipePath, wxString& user, wxString& password);

    const wxString& GetClientId() const { return m_clientId; }

protected:
    virtual void Dispatch(int qos, const wxString& topic, const wxString& payload);
    virtual bool Fetch(unsigned char* buffer, size_t capacity);
    virtual bool ReadHeader(mqtt_item& item);
    virtual bool ReadMessage(const mqtt_item& item, int& qos, wxString& topic, wxString& payload);
    virtual bool PublishAck(const mqtt_item& item);
    virtual bool ServePublish(const mqtt_item& item);
    void SetLastError(const wxString& text) override;
    virtual void SetLastError(const mqtt_socket& record);
    virtual void SetLastError(const mqtt_reader& reader, const wxString& step);
    virtual void SetLastError(mqttf failure, const wxString& step);
    virtual void SetLastError(const wxString& text, const wxString& step);
    // Serves items until one of the kind arrives (with the awaited packet id, when one is set).
    virtual bool Wait(mqtt kind);

private:
    struct Subscription {
        MQTTCallback callback;
        void* user;
        std::string filterBytes;
    };
    // Closes the pipe after a stream that cannot go on (the next call reconnects).
    void Drop();
    // Takes the awaited packet id from the PUBACKs that came early; true when it was there.
    bool TakeEarlyAck();

    wxString m_clientId;
    std::map<wxString, Subscription> m_subscriptions;
    unsigned char m_buffer[kMqttBufferSize];
    mqtt_socket m_socket;
    // The packet id that Wait looks for (0: any) and what the awaited item carried.
    uint32_t m_awaitId = 0;
    uint32_t m_awaitedCode = 0;
    // PUBACKs that arrived while a nested publish (from a callback) waited for its own.
    std::vector<uint32_t> m_earlyAcks;
};

} // namespace VykCore
