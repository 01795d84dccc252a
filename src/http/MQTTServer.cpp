// The MQTT command server.
#include "http/MQTTServer.h"

#include <cstring>
#include <string>

#include <wx/mstream.h>

#include "common/StreamUtil.h"
#include "common/StringUtil.h"
#include "logging/Log.h"
#include "threadMgr/Runnable.h"

namespace VykCore {

namespace {

// The trailing '#' takes in every topic below "vyk/"; ReadCommand sorts them by prefix.
const char kCommandFilter[] = "vyk/#";
const char kTraceMask[] = "Cmd";

std::string Utf8(const wxString& text)
{
    const wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

const char* Where(const mqtt_socket& s) { return s.where ? s.where : ""; }

// A topic we may publish to: not empty, no wildcard, no NUL.
bool PublishableTopic(const std::string& topic)
{
    // The length 3 keeps the NUL in the searched set.
    return !topic.empty() && topic.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

bool StartsWith(const std::string& text, const char* prefix, size_t& prefixLength)
{
    prefixLength = std::strlen(prefix);
    // A text shorter than the prefix compares unequal. What follows the prefix is not looked at;
    // prefixLength lets the caller cut it off.
    return text.compare(0, prefixLength, prefix) == 0;
}

} // namespace

CMQTTServer::CMQTTServer(const wxString& clientId) : m_clientId(clientId)
{
    if (CRunnable* thread = CRunnable::This()) m_waiter.cancel = thread->ShouldExitChannel();
    // No time limit: an idle server waits until a message or the thread's exit event comes.
    m_waiter.timeout = -1;
    std::memset(m_buffer, 0, sizeof m_buffer);
    mqtt_reader_reset(m_socket.reader, m_buffer);
}

CMQTTServer::~CMQTTServer()
{
    if (m_socket.open) Disconnect();
}

// Used at the next connect; a connection already open goes on with the former values.
void CMQTTServer::SetToken(const wxString& pipePath, const wxString& user, const wxString& password)
{
    m_pipePath = pipePath;
    m_user = user;
    m_password.assign(password);
}

bool CMQTTServer::Disconnect() { return mqtts_disconnect(m_socket, m_waiter); }

void CMQTTServer::Drop()
{
    mqtts_close(m_socket);
    // The payload pointer leads into the read buffer, which the next connection starts afresh.
    m_payload = nullptr;
    m_payloadCount = 0;
}

// Sends CONNECT and SUBSCRIBE back to back without waiting for answers, which MQTT allows. True
// therefore means sent, not accepted: ReadCommand meets the CONNACK and the SUBACK in its loop and
// handles a refusal there.
bool CMQTTServer::ConnectAndSubscribe()
{
    const std::string path = Utf8(m_pipePath);
    const std::string user = Utf8(m_user);
    const std::string id = Utf8(m_clientId);
    char* secret = nullptr;
    size_t secretLength = 0;
    // Makes a clear copy of the password that this method owns; FreeContents must be reached on
    // success and failure alike, so it stands before the result check.
    m_password.getContentsUtf8(secret, secretLength);
    // A new connection starts with an empty read buffer.
    mqtt_reader_reset(m_socket.reader, m_buffer);
    m_socket.path = path.c_str();
    m_socket.pathLength = path.size();
    m_socket.user = user.data();
    m_socket.userLength = user.size();
    m_socket.password = secret ? secret : "";
    m_socket.passwordLength = secret ? secretLength : 0;
    m_socket.clientId = id.data();
    m_socket.clientIdLength = id.size();
    const bool connected = mqtts_connect(m_socket, m_waiter);
    // These pointed into the locals and the clear password, so they must go before either is
    // released.
    m_socket.path = m_socket.user = m_socket.password = m_socket.clientId = nullptr;
    m_socket.pathLength = m_socket.userLength = m_socket.passwordLength = m_socket.clientIdLength = 0;
    wxSecureString::FreeContents(secret, secretLength);
    if (!connected) {
        VYK_LOG(wxLOG_Error, "ReadCommand -- connect failed [%s]:%d", Where(m_socket), int(m_socket.code));
        return false;
    }
    const char* filters[2] = {kCommandFilter, nullptr};
    if (!mqtts_subscribe(m_socket, m_waiter, filters)) {
        VYK_LOG(wxLOG_Error, "ReadCommand -- subscribe failed [%s]:%d", Where(m_socket), int(m_socket.code));
        return false;
    }
    // Kept apart so that the SUBACK can be matched with this very request.
    m_subscribeId = m_socket.packetId;
    return true;
}

bool CMQTTServer::ReadCommand()
{
    m_inHeaders.clear();
    m_contentLength = 0;
    m_payload = nullptr;
    m_payloadCount = 0;
    // With no command read yet, ReadContent then has nothing to hand out. The command, URL and
    // reply topic are not reset and hold their former values until a new message sets them.
    m_contentRead = true;
    if (m_waiter.done) return false;
    if (!m_socket.open && !ConnectAndSubscribe()) return false;

    for (;;) {
        const mqtt_item item = read_next(m_socket.reader);
        switch (item.kind) {
        case mqtt_error:
            VYK_LOG(wxLOG_Error, "ReadCommand -- read_next failed [%s]:%d", Where(m_socket), int(m_socket.code));
            // Nothing after an undecodable packet can be trusted: start over next time.
            Drop();
            return false;
        case mqtt_more: {
            // Moves the undecoded bytes to the front of the buffer; the read below appends to
            // them. A full buffer that still holds no complete head cannot make progress.
            const size_t kept = mqtt_reader_keep(m_socket.reader, m_buffer, sizeof m_buffer);
            if (kept >= sizeof m_buffer) {
                VYK_LOG(wxLOG_Error, "ReadCommand -- buffer too small");
                Drop();
                return false;
            }
            const uint64_t n = mqtts_read(m_socket, m_waiter, m_buffer + kept, sizeof m_buffer - kept);
            if (n == 0) {
                // A cancel also shows up as zero bytes, but it is a normal end and is not logged.
                if (!m_waiter.done)
                    VYK_LOG(wxLOG_Error, "ReadCommand -- mqtts_read failed [%s]:%d", Where(m_socket),
                            int(m_socket.code));
                return false;
            }
            m_socket.reader.end += n;
            continue;
        }
        case mqtt_connack:
            // This answers the CONNECT sent by ConnectAndSubscribe. Code 0 means accepted, and the
            // loop goes on to the first command.
            if (item.returnCode != 0) {
                VYK_LOG(wxLOG_Error, "ReadCommand -- connection refused:%u", unsigned(item.returnCode));
                Drop();
                return false;
            }
            continue;
        case mqtt_suback:
            if (item.packetId == m_subscribeId && item.dataLength > 0 && (item.data[0] & 0x80)) {
                VYK_LOG(wxLOG_Error, "ReadCommand -- subscribe refused:%u", unsigned(item.data[0]));
                Drop();
                return false;
            }
            continue;
        case mqtt_publish:
            break;
        default:
            continue;   // acknowledgements, payload chunks of skipped or unread messages
        }

        if (item.qos == 1)
            VYK_TRACE(kTraceMask, "publish: qos:%d id:%d", int(item.qos), int(item.packetId));
        else
            VYK_TRACE(kTraceMask, "publish: qos:%d", int(item.qos));
        if (item.qos == 1) {
            // Acknowledged at once, so that the broker's window of unacknowledged messages
            // never fills.
            const unsigned char ack[4] = {0x40, 0x02, static_cast<unsigned char>((item.packetId >> 8) & 0xff),
                                          static_cast<unsigned char>(item.packetId & 0xff)};
            // When the PUBACK cannot be written, the command is not handed out.
            if (!mqtts_write(m_socket, m_waiter, ack, sizeof ack)) {
                if (!m_waiter.done)
                    VYK_LOG(wxLOG_Error, "ReadCommand -- puback failed [%s]:%d", Where(m_socket),
                            int(m_socket.code));
                return false;
            }
        }

        // A copy, so that the prefix tests and cuts work on a string of their own and not on the
        // read buffer.
        const std::string topic(reinterpret_cast<const char*>(item.topic), size_t(item.topicLength));
        size_t prefix = 0;
        wxString rest;
        if (StartsWith(topic, "vyk/GET", prefix)) {
            m_command = "GET";
            rest = wxString::FromUTF8(topic.data() + prefix, topic.size() - prefix);
        } else if (StartsWith(topic, "vyk/POST", prefix)) {
            m_command = "POST";
            rest = wxString::FromUTF8(topic.data() + prefix, topic.size() - prefix);
        } else if (StartsWith(topic, "vyk/HBDONE", prefix)) {
            // Ends the service, yet this call still returns true. With done set, ReadContent,
            // Respond and the next ReadCommand return false.
            m_waiter.done = true;
            rest = wxString::FromUTF8(topic.data() + prefix, topic.size() - prefix);
        } else {
            // Not a command (the server's own answers under "vyk/" too): skipped with its payload.
            VYK_TRACE(kTraceMask, "ReadCommand -- skipping topic '%s'", wxString::FromUTF8(topic.data(), topic.size()));
            continue;
        }

        // Points into the read buffer and is not a copy, so the content has to be fetched before
        // the next ReadCommand. It may be just the first part; m_contentLength is the size of the
        // whole.
        m_payload = item.data;
        m_payloadCount = item.dataLength;
        m_contentLength = item.total;
        m_contentRead = false;
        // The first '@' splits URL from reply topic: "vyk/GET/status@vyk/r/7" gives command "GET",
        // URL "/status" and reply topic "vyk/r/7". A later '@' stays in the reply topic.
        const int at = rest.Find('@');
        if (at == wxNOT_FOUND) {
            m_url = rest;
            // Without a reply topic Respond sends nothing and reports success.
            m_replyTopic.clear();
        } else {
            m_url = rest.Left(size_t(at));
            m_replyTopic = rest.Mid(size_t(at) + 1);
        }
        // Set here, not received. The names are in lower case because GetReceivedHeader lowers the
        // name it looks for.
        m_inHeaders["accept-encoding"] = "deflate";
        m_inHeaders["content-encoding"] = "identity";
        return true;
    }
}

bool CMQTTServer::ReadContent(wxOutputStream& out, int& status, wxString& statusText)
{
    if (m_waiter.done) return false;
    status = 200;
    statusText = "OK";
    if (m_contentRead) return true;   // handed out already (or no command): nothing more
    // Marked before anything is written: after a failure halfway, a second call does not deliver
    // the content again from the start.
    m_contentRead = true;
    if (m_payloadCount) {
        out.Write(m_payload, size_t(m_payloadCount));
        const size_t written = out.LastWrite();
        // An output stream that takes less than offered ends the call; the content would have a
        // gap otherwise.
        if (written != m_payloadCount || !out.IsOk()) return false;
    }
    m_payload = nullptr;
    m_payloadCount = 0;
    // The rest of the payload comes straight from the pipe, never past the packet's end.
    unsigned char chunk[4096];
    while (m_socket.reader.remaining) {
        uint64_t want = m_socket.reader.remaining;
        // With 8500 bytes outstanding and full reads, the steps are 4096, 4096 and 308.
        if (want > sizeof chunk) want = sizeof chunk;
        const uint64_t n = mqtts_read(m_socket, m_waiter, chunk, want);
        if (n == 0) return false;
        // Lowered before the output is tried, since the bytes have left the pipe even if the
        // stream refuses them. The reader can then still find the next packet.
        m_socket.reader.remaining -= n;
        out.Write(chunk, size_t(n));
        if (out.LastWrite() != n || !out.IsOk()) return false;
    }
    return true;
}

bool CMQTTServer::GetReceivedHeader(const wxString& name, wxString& value) const
{
    if (name.empty() || m_inHeaders.empty()) return false;
    // The search ignores case through LowerCase: "Content-Encoding" finds "content-encoding". When
    // nothing is found, value is left untouched.
    MapStringToString::const_iterator it = m_inHeaders.find(LowerCase(name));
    if (it == m_inHeaders.end()) return false;
    value = it->second;
    return true;
}

bool CMQTTServer::GetReceivedHeader(size_t index, wxString& name, wxString& value) const
{
    if (index >= m_inHeaders.size()) return false;
    MapStringToString::const_iterator it = m_inHeaders.begin();
    // Walks the map from its start, so an index holds its meaning only until ReadCommand refills
    // the headers.
    for (size_t i = 0; i < index; ++i) ++it;
    name = it->first;
    value = it->second;
    return true;
}

wxString CMQTTServer::GetReceivedHeader(const wxString& name)
{
    wxString value;
    // The result is ignored: an absent header gives an empty string.
    GetReceivedHeader(name, value);
    return value;
}

void CMQTTServer::GetReceivedHeaders(MapStringToString& headers) const { headers = m_inHeaders; }

void CMQTTServer::AddHTTPHeader(const wxString& name, const wxString& value)
{
    // An empty value does not delete an entry; that takes RemoveHTTPHeader.
    if (name.empty() || value.empty()) return;
    // Replaces a former value under the same name. Neither ReadCommand nor Respond clears the map,
    // so a header goes with later responses too until it is removed.
    m_outHeaders[name] = value;
}

bool CMQTTServer::RemoveHTTPHeader(const wxString& name)
{
    if (name.empty() || m_outHeaders.empty()) return false;
    return m_outHeaders.erase(name) > 0;
}

bool CMQTTServer::Respond(int status, const wxString& statusText)
{
    // An empty stream takes the ordinary path with a body length of 0.
    wxMemoryInputStream empty(nullptr, 0);
    return Respond(status, statusText, empty);
}

bool CMQTTServer::Respond(int status, const wxString& statusText, wxInputStream& body)
{
    if (m_waiter.done) return false;
    size_t lineEnd = 0;
    while (lineEnd < statusText.length() && statusText[lineEnd] != '\r' && statusText[lineEnd] != '\n') ++lineEnd;
    // This line serves the trace alone and is cut at the first line break: "OK", CR, LF, "X" shows
    // as "HTTP/1.1 200 OK". The response carries the full status text.
    const wxString statusLine = wxString::Format("HTTP/1.1 %d %s", status, statusText.Left(lineEnd));
    if (m_replyTopic.empty()) {
        VYK_TRACE(kTraceMask, "Respond() - ignore status line of '%s'", statusLine);
        return true;
    }
    VYK_TRACE(kTraceMask, "Respond() - sending status line of '%s'", statusLine);
    const std::string topic = Utf8(m_replyTopic);
    // The reply topic came with the command, so it is checked before it is used to publish.
    if (!PublishableTopic(topic)) {
        VYK_LOG(wxLOG_Error, "MQTTServer::Respond() - invalid reply topic");
        return false;
    }

    // The size must be known up front, because the MQTT head and the byte-string head both
    // announce it before the first body byte.
    const uint64_t m = StreamSize(body);
    // Without a body there is nothing encoded to describe. The entry leaves the stored headers,
    // not just this response.
    if (m == 0) m_outHeaders.erase("Content-Encoding");

    unsigned char head[4096];
    cbor_writer w;
    cbor_writer_init(w, head, sizeof head);
    cbor_put_head(w, cbor_head_array(4));
    cbor_put_head(w, cbor_head_int(status));
    const std::string text = Utf8(statusText);
    cbor_put_text(w, text.data(), text.size());
    // One more than the stored headers, for the User-Agent entry written first: two headers make a
    // map of 3. Count and entries must agree, or the receiver misreads what follows.
    cbor_put_head(w, cbor_head_map(m_outHeaders.size() + 1));
    cbor_put_text(w, "User-Agent", 10);
    const std::string agent = Utf8(m_userAgent);
    cbor_put_text(w, agent.data(), agent.size());
    for (MapStringToString::const_iterator it = m_outHeaders.begin(); it != m_outHeaders.end(); ++it) {
        const std::string name = Utf8(it->first);
        const std::string value = Utf8(it->second);
        cbor_put_text(w, name.data(), name.size());
        cbor_put_text(w, value.data(), value.size());
    }
    cbor_put_head(w, cbor_head_array(0));
    // One check after all the puts is enough, as the writer keeps its failure in this flag. It is
    // made before any byte is sent.
    if (!w.ok) {
        VYK_LOG(wxLOG_Error, "MQTTServer::Respond() - header overfull");
        Drop();
        return false;
    }
    const cbor_head bodyHead = cbor_head_bytes(m);
    const size_t headBytes = cbor_written(w);
    // A 60-byte head and a 100-byte body, whose CBOR byte-string head takes 2 bytes, make 162.
    // From here on exactly that many bytes must follow.
    const uint64_t payloadLength = headBytes + bodyHead.length + m;

    // QoS 0 uses no packet id and brings no PUBACK, so success means written to the pipe, not
    // received by anyone.
    if (!mqtts_publish(m_socket, m_waiter, 0, topic.data(), topic.size(), payloadLength)) return false;
    // The byte-string head goes with the CBOR head when there is room for it.
    if (headBytes + bodyHead.length <= sizeof head) {
        std::memcpy(head + headBytes, bodyHead.bytes, bodyHead.length);
        if (!mqtts_write(m_socket, m_waiter, head, headBytes + bodyHead.length)) return false;
    } else if (!mqtts_write(m_socket, m_waiter, head, headBytes) ||
               !mqtts_write(m_socket, m_waiter, bodyHead.bytes, bodyHead.length)) {
        return false;
    }

    uint64_t due = m;
    while (due) {
        if (body.Eof()) break;
        // The head has been sent, so its array now serves as the copy buffer.
        body.Read(head, sizeof head);
        const size_t got = body.LastRead();
        if (got == 0) break;
        // A stream that yields more than its announced size is cut there: with 100 bytes due and
        // 4096 read, 100 are sent.
        const uint64_t send = got < due ? got : due;
        if (!mqtts_write(m_socket, m_waiter, head, send)) return false;
        due -= send;
    }
    if (due) {
        VYK_LOG(wxLOG_Error, "MQTTServer::Respond() - read from responseData stream failed");
        // The broker holds a truncated packet: only closing the pipe ends it.
        Drop();
        return false;
    }
    return true;
}

} // namespace VykCore
