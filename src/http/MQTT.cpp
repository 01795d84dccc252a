// The MQTT channel base and the MQTT 3.1.1 client.
#include "http/MQTT.h"

#include <cstring>
#include <mutex>

#include "common/StringUtil.h"
#include "platform/Errors.h"
#include "threadMgr/Runnable.h"

namespace VykCore {

namespace {

// The process-wide credentials and their lock.
struct GlobalAuth {
    // Guards the three values below as one set: SetAuth, GetAuth and Connect hold it while they
    // compare or copy, so nobody sees a new path beside an old password.
    std::recursive_mutex lock;
    wxString path;
    wxString user;
    wxSecureString password;
};

// The function-local static is built on first use, and C++ makes that first use thread-safe.
GlobalAuth& Auth()
{
    static GlobalAuth auth;
    return auth;
}

// A clear copy of a secure string's UTF-8 bytes, wiped when it goes.
class ClearBytes {
public:
    explicit ClearBytes(const wxSecureString& s) { s.getContentsUtf8(m_data, m_size); }
    ~ClearBytes() { wxSecureString::FreeContents(m_data, m_size); }
    // A copy would hold the same buffer, and both destructors would free it.
    ClearBytes(const ClearBytes&) = delete;
    ClearBytes& operator=(const ClearBytes&) = delete;
    // An empty secret may leave the pointer null; the empty literal then gives memcmp and the
    // CONNECT packing a valid address, with Size() reporting 0.
    const char* Data() const { return m_data ? m_data : ""; }
    size_t Size() const { return m_data ? m_size : 0; }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
};

bool SecureEquals(const wxSecureString& a, const wxSecureString& b)
{
    // Both clear copies live only for this comparison. The sizes are compared first, so memcmp
    // cannot run past the shorter one.
    const ClearBytes x(a);
    const ClearBytes y(b);
    return x.Size() == y.Size() && std::memcmp(x.Data(), y.Data(), x.Size()) == 0;
}

std::string Utf8(const wxString& text)
{
    const wxScopedCharBuffer b = text.utf8_str();
    // The length comes from the converted buffer, not from a search for the terminator, so an
    // embedded NUL survives and the topic checks can find it.
    return std::string(b.data(), b.length());
}

wxString FromUtf8(const unsigned char* bytes, uint64_t length)
{
    return wxString::FromUTF8(reinterpret_cast<const char*>(bytes), size_t(length));
}

// The text of a CONNACK return code of MQTT 3.1.1.
const char* ConnackText(uint32_t code)
{
    switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "refused";
    }
}

// A topic to publish to: not empty, no wildcard, no NUL.
bool PublishableTopic(const std::string& topic)
{
    // The explicit length 3 matters: without it the set would end at its NUL and hold just the two
    // wildcards. "a/b" passes; "a/+" and "a/#" fail.
    return !topic.empty() && topic.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

} // namespace

// CMQTT ---------------------------------------------------------------------------------

CMQTT::CMQTT()
{
    // On a thread that is not a CRunnable there is no cancel event, and the done flag set by
    // Cancel() is then the way to stop; it is looked at between steps and does not wake a wait in
    // progress.
    if (CRunnable* thread = CRunnable::This()) m_waiter.cancel = thread->ShouldExitChannel();
}

CMQTT::~CMQTT() = default;

// Changes the remembered values, not an open connection. The next Connect() compares them with the
// process-wide ones and overwrites them when it succeeds.
void CMQTT::SetToken(const wxString& pipePath, const wxString& user, const wxString& password)
{
    m_tokenPath = pipePath;
    m_tokenUser = user;
    m_tokenPassword.assign(password);
}

bool CMQTT::TokenEquals(const wxString& pipePath, const wxString& user, const wxSecureString& password) const
{
    return m_tokenPath == pipePath && m_tokenUser == user && SecureEquals(m_tokenPassword, password);
}

// No method of the class clears the flag, so a cancelled object stays cancelled and needs
// replacing rather than reusing.
bool CMQTT::ShouldCloseConnection() const { return m_waiter.done; }

void CMQTT::Cancel() { m_waiter.done = true; }

wxString CMQTT::GetLastError() { return m_lastError; }

void CMQTT::SetLastError(const wxString& text) { m_lastError = text; }

// CMQTTClient ---------------------------------------------------------------------------

CMQTTClient::CMQTTClient(const wxString& clientId, int timeoutMs) : m_clientId(clientId)
{
    // Each negative value is folded to -1, the form for no limit: -5 becomes -1, while 0 stays 0.
    m_waiter.timeout = timeoutMs < 0 ? -1 : timeoutMs;
    std::memset(m_buffer, 0, sizeof m_buffer);
    mqtt_reader_reset(m_socket.reader, m_buffer);
}

CMQTTClient::~CMQTTClient()
{
    // Virtual calls in a destructor stay at this class, so an override of Disconnect() in a
    // derived class does not run here.
    if (IsConnected()) Disconnect();
}

bool CMQTTClient::SetAuth(const wxString& pipePath, const wxString& user, const wxString& password)
{
    GlobalAuth& auth = Auth();
    wxSecureString secret;
    secret.assign(password);
    std::lock_guard<std::recursive_mutex> lock(auth.lock);
    // Equal values leave the store untouched and give false, which tells the caller that existing
    // connections still match.
    if (auth.path == pipePath && auth.user == user && SecureEquals(auth.password, secret)) return false;
    auth.path = pipePath;
    auth.user = user;
    auth.password = secret;
    return true;
}

bool CMQTTClient::GetAuth(wxString& pipePath, wxString& user, wxString& password)
{
    GlobalAuth& auth = Auth();
    std::lock_guard<std::recursive_mutex> lock(auth.lock);
    // The three outputs are filled even when the result is false: with a path but no user set, the
    // caller gets the path and false.
    pipePath = auth.path;
    user = auth.user;
    const ClearBytes clear(auth.password);
    password = wxString::FromUTF8(clear.Data(), clear.Size());
    return !pipePath.empty() && !user.empty() && !auth.password.IsEmpty();
}

bool CMQTTClient::IsConnected() const { return m_socket.open; }

void CMQTTClient::Drop()
{
    // Closes without sending DISCONNECT. The open flag falls, so the next Publish, Subscribe or
    // Serve goes through Connect() again.
    mqtts_close(m_socket);
}

bool CMQTTClient::Disconnect()
{
    if (!m_socket.open) return true;
    // The pipe is closed whether or not the packet could be written, so a false result still
    // leaves the object disconnected.
    if (!mqtts_disconnect(m_socket, m_waiter)) {
        SetLastError(m_socket);
        return false;
    }
    return true;
}

bool CMQTTClient::Connect()
{
    wxString path, user;
    wxSecureString password;
    {
        // The credentials are copied under the lock, which is released before any pipe work; a
        // slow connect therefore does not block SetAuth on other threads.
        GlobalAuth& auth = Auth();
        std::lock_guard<std::recursive_mutex> lock(auth.lock);
        path = auth.path;
        user = auth.user;
        password = auth.password;
    }
    if (path.empty() || user.empty() || password.IsEmpty()) {
        SetLastError("Global auth is not set for Connect");
        return false;
    }
    if (m_socket.open) {
        // An open connection is kept when it was made with the same credentials. After a SetAuth
        // with other values it is closed and a new one is made.
        if (TokenEquals(path, user, password)) return true;
        Disconnect();
    }
    if (m_waiter.done) {
        mqtts_record(m_socket, "isdone", 0, 0);
        SetLastError(m_socket);
        return false;
    }

    // m_socket takes raw pointers into these locals, so they must live until mqtts_connect has
    // returned.
    const std::string pathBytes = Utf8(path);
    const std::string userBytes = Utf8(user);
    const std::string idBytes = Utf8(m_clientId);
    const ClearBytes secret(password);
    // A new connection starts with an empty read buffer.
    mqtt_reader_reset(m_socket.reader, m_buffer);
    m_socket.path = pathBytes.c_str();
    m_socket.pathLength = pathBytes.size();
    m_socket.user = userBytes.data();
    m_socket.userLength = userBytes.size();
    m_socket.password = secret.Data();
    m_socket.passwordLength = secret.Size();
    m_socket.clientId = idBytes.data();
    m_socket.clientIdLength = idBytes.size();
    const bool sent = mqtts_connect(m_socket, m_waiter);
    // The locals are about to go, so no pointer to them may stay in m_socket. This comes before
    // the result check to cover failure too.
    m_socket.path = m_socket.user = m_socket.password = m_socket.clientId = nullptr;
    m_socket.pathLength = m_socket.userLength = m_socket.passwordLength = m_socket.clientIdLength = 0;
    if (!sent) {
        SetLastError(m_socket);
        return false;
    }

    // Packet ids kept from the former connection mean nothing on this one.
    m_earlyAcks.clear();
    const uint32_t outer = m_awaitId;
    // A CONNACK has no packet id, so Wait must accept any. A callback may have led here while an
    // outer Wait still expects, say, id 7; the saved value is put back afterwards.
    m_awaitId = 0;
    const bool connacked = Wait(mqtt_connack);
    m_awaitId = outer;
    if (!connacked) {
        SetLastError("Missing connack", "connect");
        Disconnect();
        return false;
    }
    if (m_awaitedCode != 0) {
        // Code 5, for instance, gives "Connection refused: not authorized (5) [connect]".
        SetLastError(wxString::Format("Connection refused: %s (%u)", ConnackText(m_awaitedCode),
                                      unsigned(m_awaitedCode)),
                     "connect");
        Drop();
        return false;
    }
    // Stored only after the broker accepted, because TokenEquals treats these as the credentials
    // of the open connection.
    m_tokenPath = path;
    m_tokenUser = user;
    m_tokenPassword = password;
    return true;
}

bool CMQTTClient::Publish(int qos, const wxString& topic, const wxString& payload)
{
    // The arguments are all checked, and the payload fully converted, before the pipe is touched,
    // so a refused call neither connects nor sends. The converted size is also needed first,
    // because the packet head announces it.
    if (qos != 0 && qos != 1) {
        SetLastError(wxString::Format("Unsupported QoS %d", qos), "publish");
        return false;
    }
    const std::string topicBytes = Utf8(topic);
    if (!PublishableTopic(topicBytes)) {
        SetLastError("Invalid topic", "publish");
        return false;
    }
    std::string bytes;
    bytes.reserve(payload.length());
    for (wxString::const_iterator it = payload.begin(); it != payload.end(); ++it) {
        const wxUniChar c = *it;
        // U+00E9 goes out as the byte 0xE9; U+20AC has no single-byte form here and fails the
        // whole call.
        if (c.GetValue() > 0xff) {
            SetLastError(wxString::Format("Payload character U+%04X is not ISO 8859-1", unsigned(c.GetValue())),
                         "publish");
            return false;
        }
        bytes.push_back(static_cast<char>(c.GetValue()));
    }
    // An open connection is used as it is, without comparing credentials; that comparison is made
    // in Connect().
    if (!m_socket.open && !Connect()) return false;

    // The first call sends the head with the payload's length, the second the payload itself. An
    // empty payload skips the second, since mqtts_write reports a zero count as a failure.
    if (!mqtts_publish(m_socket, m_waiter, qos, topicBytes.data(), topicBytes.size(), bytes.size()) ||
        (!bytes.empty() && !mqtts_write(m_socket, m_waiter, bytes.data(), bytes.size()))) {
        SetLastError(m_socket);
        return false;
    }
    if (qos == 1) {
        // A callback may publish while this waits: each waits for its own packet id.
        const uint32_t outer = m_awaitId;
        // Must be read before Wait: a callback that publishes meanwhile takes another id and
        // changes m_socket.packetId.
        m_awaitId = m_socket.packetId;
        const bool acked = Wait(mqtt_puback);
        m_awaitId = outer;
        // Once no publish waits any more, nobody can claim the early ones.
        if (outer == 0) m_earlyAcks.clear();
        if (!acked) {
            SetLastError("Missing puback", "publish");
            return false;
        }
    }
    return true;
}

bool CMQTTClient::Subscribe(const wxString& filter, MQTTCallback callback, void* user)
{
    if (!callback) {
        SetLastError("No callback", "subscribe");
        return false;
    }
    const std::string filterBytes = Utf8(filter);
    // The filter travels as a C string, so a NUL would cut it: "a", NUL, "b" would subscribe to
    // "a".
    if (filterBytes.empty() || filterBytes.find('\0') != std::string::npos) {
        SetLastError("Invalid topic filter", "subscribe");
        return false;
    }
    if (!m_socket.open && !Connect()) return false;
    // mqtts_subscribe counts the filters up to the null entry.
    const char* filters[2] = {filterBytes.c_str(), nullptr};
    if (!mqtts_subscribe(m_socket, m_waiter, filters)) {
        SetLastError(m_socket);
        return false;
    }
    const uint32_t outer = m_awaitId;
    m_awaitId = m_socket.packetId;
    const bool acked = Wait(mqtt_suback);
    m_awaitId = outer;
    if (!acked) {
        SetLastError("Missing suback", "subscribe");
        return false;
    }
    // The high bit of a SUBACK code marks a refusal: 0x80 gives "Subscription refused (128)
    // [subscribe]", while the granted levels 0 to 2 pass.
    if (m_awaitedCode & 0x80) {
        SetLastError(wxString::Format("Subscription refused (%u)", unsigned(m_awaitedCode)), "subscribe");
        return false;
    }
    // Entered only after the broker's consent. Subscribing to the same filter again replaces its
    // callback and user pointer.
    m_subscriptions[filter] = Subscription{callback, user, filterBytes};
    return true;
}

bool CMQTTClient::Serve(int ms)
{
    if (!m_socket.open && !Connect()) return false;
    const int32_t saved = m_waiter.timeout;
    // Set after Connect(), which still uses the object's own time-out. The limit applies to each
    // wait, not to the whole call: with ms 1000 and a message every 500 ms, serving goes on. It
    // also governs acknowledgements and calls made from callbacks.
    m_waiter.timeout = ms < 0 ? -1 : ms;
    if (!m_waiter.done) {
        mqtt_item item;
        // The work happens inside Serve(item), so the item itself is dropped. The second test
        // catches a callback that called Cancel().
        while (Serve(item) && !m_waiter.done) {
        }
    }
    m_waiter.timeout = saved;
    return ShouldCloseConnection();
}

bool CMQTTClient::Serve(mqtt_item& item)
{
    if (!ReadHeader(item)) return false;
    // A PUBLISH is read, acknowledged and dispatched here, whoever is waiting. That is how
    // messages still reach their callbacks during a wait for an acknowledgement.
    if (item.kind == mqtt_publish) return ServePublish(item);
    return true;
}

bool CMQTTClient::TakeEarlyAck()
{
    for (size_t i = 0; i < m_earlyAcks.size(); ++i) {
        if (m_earlyAcks[i] != m_awaitId) continue;
        m_earlyAcks.erase(m_earlyAcks.begin() + long(i));
        // A PUBACK of MQTT 3.1.1 has no return code, so its arrival alone is success.
        m_awaitedCode = 0;
        return true;
    }
    return false;
}

bool CMQTTClient::Wait(mqtt kind)
{
    if (m_waiter.done) return false;
    // Nested publishes work like this: the outer one waits for 7, a callback publishes 8 and waits
    // in turn. PUBACK 7 arrives in the inner wait and is kept; PUBACK 8 ends that wait, and the
    // outer loop then finds 7 among the early ones.
    const bool ownAck = kind == mqtt_puback && m_awaitId != 0;
    for (;;) {
        // A publish made from a callback meanwhile may have taken this one's PUBACK.
        if (ownAck && TakeEarlyAck()) return true;
        mqtt_item item;
        if (!Serve(item)) return false;
        if (ownAck && item.kind == mqtt_puback && item.packetId != m_awaitId) {
            // Someone else's: kept for a publish further out that waits for it.
            if (m_earlyAcks.size() >= 64) m_earlyAcks.erase(m_earlyAcks.begin());
            // At most 64 ids are kept; when full, the oldest makes room.
            m_earlyAcks.push_back(item.packetId);
            continue;
        }
        if (item.kind == kind && (m_awaitId == 0 || item.packetId == m_awaitId)) {
            m_awaitedCode = 0;
            if (kind == mqtt_connack) {
                m_awaitedCode = item.returnCode;
            } else if (kind == mqtt_suback && item.total > 0) {
                if (item.dataLength > 0) {
                    m_awaitedCode = item.data[0];
                } else {
                    // The return code has not arrived with the packet head.
                    mqtt_item chunk;
                    // Read with ReadHeader, as the item due next is the rest of this same packet.
                    // Anything but a chunk with data counts as refused (0x80).
                    if (!ReadHeader(chunk)) return false;
                    m_awaitedCode = chunk.kind == mqtt_chunk && chunk.dataLength ? chunk.data[0] : 0x80;
                }
            }
            return true;
        }
        if (m_waiter.done) return false;
    }
}

bool CMQTTClient::ReadHeader(mqtt_item& item)
{
    for (;;) {
        // Decodes from the bytes already buffered. When they do not complete a packet head, Fetch
        // adds more and the decoding is tried again.
        item = read_next(m_socket.reader);
        if (item.kind == mqtt_more) {
            if (!Fetch(m_buffer, sizeof m_buffer)) return false;
            continue;
        }
        if (item.kind == mqtt_error) {
            SetLastError(m_socket.reader, "decode");
            // The stream cannot be resynchronised: the next call connects again.
            Drop();
            return false;
        }
        return true;
    }
}

bool CMQTTClient::Fetch(unsigned char* buffer, size_t capacity)
{
    // Undecoded bytes are kept at the front and new ones go behind them: with 10 kept, a read of
    // 40 lands at buffer + 10 and moves the reader's end by 40.
    const size_t kept = mqtt_reader_keep(m_socket.reader, buffer, capacity);
    // With no room left the head could never be completed, and mqtts_read would return 0 for a
    // zero capacity.
    if (kept >= capacity) {
        SetLastError("Buffer too small", "fetch");
        Drop();
        return false;
    }
    const uint64_t n = mqtts_read(m_socket, m_waiter, buffer + kept, capacity - kept);
    if (n == 0) {
        SetLastError(m_socket);
        return false;
    }
    m_socket.reader.end += n;
    return true;
}

bool CMQTTClient::ReadMessage(const mqtt_item& item, int& qos, wxString& topic, wxString& payload)
{
    qos = int(item.qos);
    // Copied now because the item points into the read buffer, which a later Fetch overwrites.
    topic = FromUtf8(item.topic, item.topicLength);
    payload.clear();
    m_socket.payload = item.data;
    m_socket.payloadLength = item.dataLength;
    uint64_t outstanding = item.total;
    // The largest remaining length in MQTT is 268435455, one below this bound.
    if (outstanding < 0x10000000) payload.reserve(size_t(outstanding));
    unsigned char chunk[4096];
    while (outstanding) {
        size_t filled = 0;
        // Buffered bytes come first, then the pipe. For 5000 bytes with 1000 buffered, the first
        // pass copies 1000 and asks for 3096; if it gets them, 904 are left for the next pass.
        if (m_socket.payloadLength) {
            filled = m_socket.payloadLength < sizeof chunk ? size_t(m_socket.payloadLength) : sizeof chunk;
            std::memcpy(chunk, m_socket.payload, filled);
            m_socket.payload += filled;
            m_socket.payloadLength -= filled;
        }
        if (filled < sizeof chunk && !m_socket.payloadLength && m_socket.reader.remaining) {
            uint64_t want = sizeof chunk - filled;
            // Reading past this packet would swallow the head of the next one, which the reader
            // has to decode. Lowering remaining by what arrived keeps the reader in step.
            if (want > m_socket.reader.remaining) want = m_socket.reader.remaining;
            const uint64_t n = mqtts_read(m_socket, m_waiter, chunk + filled, want);
            m_socket.reader.remaining -= n;
            filled += size_t(n);
        }
        if (filled == 0) {
            SetLastError(m_socket);
            return false;
        }
        // Each byte becomes one character, the reverse of Publish, so binary payloads survive the
        // round trip.
        payload.append(wxString(reinterpret_cast<const char*>(chunk), wxConvISO8859_1, filled));
        outstanding -= filled;
    }
    m_socket.payload = nullptr;
    return true;
}

bool CMQTTClient::PublishAck(const mqtt_item& item)
{
    // PUBACK with two bytes to follow, the packet id high byte first: id 300 (0x012C) is sent as
    // 40 02 01 2C.
    const unsigned char ack[4] = {0x40, 0x02, static_cast<unsigned char>((item.packetId >> 8) & 0xff),
                                  static_cast<unsigned char>(item.packetId & 0xff)};
    if (!mqtts_write(m_socket, m_waiter, ack, sizeof ack)) {
        SetLastError(m_socket);
        return false;
    }
    return true;
}

bool CMQTTClient::ServePublish(const mqtt_item& item)
{
    int qos = 0;
    wxString topic, payload;
    if (!ReadMessage(item, qos, topic, payload)) return false;
    // Acknowledged after the whole payload is read but before the callback runs, so a slow
    // callback does not hold the PUBACK back. If the write fails, the message is not dispatched.
    if (qos == 1 && !PublishAck(item)) return false;
    Dispatch(qos, topic, payload);
    return true;
}

void CMQTTClient::Dispatch(int qos, const wxString& topic, const wxString& payload)
{
    if (m_subscriptions.empty()) return;
    const std::string topicBytes = Utf8(topic);
    for (const auto& entry : m_subscriptions) {
        const Subscription& sub = entry.second;
        // The first match in the map's order gets the message, and no other: with "a/#" and "a/b"
        // subscribed, topic "a/b" goes to "a/#", since '#' sorts before 'b'.
        if (!mqtt_topic_match(sub.filterBytes.c_str(), topicBytes.data(), topicBytes.size())) continue;
        MQTTMessage message;
        message.filter = entry.first;
        message.topic = topic;
        message.payload = payload;
        message.qos = qos;
        sub.callback(&message, sub.user);
        // Leaving at once also means the loop does not go on over a map that the callback may have
        // changed by subscribing.
        return;
    }
}

void CMQTTClient::SetLastError(const wxString& text) { CMQTT::SetLastError(text); }

void CMQTTClient::SetLastError(const wxString& text, const wxString& step)
{
    if (step.empty())
        SetLastError(text);
    else
        SetLastError(text + " [" + step + "]");
}

void CMQTTClient::SetLastError(const mqtt_socket& record)
{
    wxString text;
    // A system errno takes precedence; the Windows-style code is used when there is no errno. The
    // record's place becomes the suffix, such as " [read]".
    if (record.sysErrno != 0 || record.code == 0)
        text = ErrnoToString(record.sysErrno);
    else
        text = wxString::FromUTF8(VykPlatform::WinErrorText(record.code).c_str());
    SetLastError(text, record.where ? wxString::FromUTF8(record.where) : wxString());
}

void CMQTTClient::SetLastError(mqttf failure, const wxString& step)
{
    switch (failure) {
    case mqttf_buffer_too_small: SetLastError("Buffer too small", step); break;
    case mqttf_malformed: SetLastError("Stream malformed", step); break;
    default: SetLastError("Unknown error", step); break;
    }
}

void CMQTTClient::SetLastError(const mqtt_reader& reader, const wxString& step) { SetLastError(reader.failure, step); }

} // namespace VykCore
