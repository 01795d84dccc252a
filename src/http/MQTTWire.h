#pragma once
// The MQTT 3.1.1 wire layer under the MQTT client and the command server: packet builders,
// the decoder over the owner's fixed read buffer, the topic matcher, the transport over the
// local pipe (back-off on a busy pipe, time-outs, cancellation) and the CBOR heads and writer
// that frame the command server's answers. Plain records and free functions; the codec and
// the CBOR writer work in fixed buffers and never allocate, and nothing here knows text
// encodings: callers hand in narrow bytes with their lengths.
#include <cstddef>
#include <cstdint>
#include "platform/Export.h"
#include "platform/Event.h"

namespace VykCore {

// Size of every packet build buffer and of the owners' read buffers.
constexpr size_t kMqttBufferSize = 1024;
// The handle of a closed pipe.
constexpr int kMqttInvalidHandle = -1;

// Kinds of decoded items.
enum mqtt {
    mqtt_error = 0,      // the stream cannot be decoded
    mqtt_more = 1,       // more bytes are needed before the next item
    mqtt_chunk = 2,      // a chunk of the payload of the current packet
    mqtt_connack = 3,
    mqtt_publish = 4,
    mqtt_puback = 5,
    mqtt_suback = 6,
    mqtt_unsuback = 7,
    mqtt_pingresp = 8,
};

// Reader failures.
enum mqttf {
    mqttf_none = 0,
    mqttf_buffer_too_small = 1,
    mqttf_malformed = 2,
};

// One per channel object: the time-out of every wait, the cancel event (the exit event
// of the thread that created the channel, or none) and the sticky done flag.
struct mqtt_waiter {
    int32_t timeout = -1;   // milliseconds; -1 waits without limit
    VykPlatform::VykEventPtr cancel;
    bool done = false;
};

struct mqtt_reader {
    unsigned char* start = nullptr;    // first byte of the buffer contents
    unsigned char* end = nullptr;      // one past the last valid byte
    unsigned char* mark = nullptr;     // start of the item being decoded
    unsigned char* cursor = nullptr;   // next byte to decode
    uint64_t remaining = 0;            // bytes of the current packet not yet in the buffer
    uint64_t total = 0;                // payload length of the last packet decoded
    bool failed = false;               // sticky: every decode returns an error item
    mqttf failure = mqttf_none;
};

// A decoded item; pointers point into the read buffer and hold until the next read.
struct mqtt_item {
    mqtt kind = mqtt_error;
    bool sessionPresent = false;       // CONNACK
    uint32_t returnCode = 0;           // CONNACK
    uint32_t packetId = 0;             // PUBLISH at QoS 1 or 2, PUBACK, SUBACK, UNSUBACK
    uint32_t qos = 0;                  // PUBLISH
    const unsigned char* topic = nullptr;
    uint64_t topicLength = 0;
    const unsigned char* data = nullptr;   // SUBACK: its return codes; a chunk: the chunk
    uint64_t dataLength = 0;           // payload bytes present in the buffer
    uint64_t total = 0;                // length of the whole payload
    uint64_t offset = 0;               // a chunk: position of its first byte in the payload
};

// One per channel object.
struct mqtt_socket {
    const char* path = nullptr;        // borrowed for a connect
    uint64_t pathLength = 0;
    const char* where = nullptr;       // the step that failed last (a static text), or null
    uint32_t code = 0;                 // its system code (0 for steps that are not system failures)
    int sysErrno = 0;                  // the errno behind the code, for its text (0 when none)
    int handle = kMqttInvalidHandle;
    bool open = false;
    mqtt_reader reader;
    const char* user = nullptr;        // borrowed for a connect
    uint64_t userLength = 0;
    const char* password = nullptr;
    uint64_t passwordLength = 0;
    const char* clientId = nullptr;
    uint64_t clientIdLength = 0;
    const unsigned char* payload = nullptr;   // payload cursor of the current PUBLISH
    uint64_t payloadLength = 0;
    uint32_t packetId = 0;             // the last packet identifier used
};

// Packet builders: each writes into a buffer of kMqttBufferSize bytes and returns the number
// of bytes written; 0 (nothing written) when the packet would not fit.
VYK_EXPORT size_t mqtt_pack_connect(unsigned char* buffer, const char* clientId, uint64_t clientIdLength,
                                    const char* user, uint64_t userLength, const char* password,
                                    uint64_t passwordLength);
VYK_EXPORT size_t mqtt_pack_subscribe(unsigned char* buffer, uint32_t packetId, size_t count,
                                      const char* const* filters);
// Fixed header and topic; the payload follows in a separate write.
VYK_EXPORT size_t mqtt_pack_publish0(unsigned char* buffer, const char* topic, uint64_t topicLength,
                                     uint64_t payloadLength);
// Fixed header, topic and packet id.
VYK_EXPORT size_t mqtt_pack_publish1(unsigned char* buffer, uint32_t packetId, const char* topic,
                                     uint64_t topicLength, uint64_t payloadLength);
// Bytes of the remaining-length field for a value (1 to 4; 0 above the protocol's limit).
VYK_EXPORT size_t mqtt_put_length(unsigned char* out, uint64_t value);
// The next packet identifier of the connection (1 ... 65535, then 1 again; never 0).
VYK_EXPORT uint32_t mqtt_next_packet_id(mqtt_socket& s);

// Decoder.
// Points the reader at an empty buffer of the owner's.
VYK_EXPORT void mqtt_reader_reset(mqtt_reader& r, unsigned char* buffer);
VYK_EXPORT mqtt_item read_next(mqtt_reader& r);
VYK_EXPORT mqtt_item mqtt_decode(const unsigned char* begin, const unsigned char* end, const unsigned char*& newCursor,
                                 uint64_t& remaining);
// The undecoded bytes moved to the beginning of the buffer, the reader reset over them.
// Returns their count; when it equals capacity the reader is marked failed (buffer too
// small) and nothing can be read after them.
VYK_EXPORT size_t mqtt_reader_keep(mqtt_reader& r, unsigned char* buffer, size_t capacity);

// Topic matching of MQTT filters ("+" one level, "#" the rest); the filter ends at its NUL.
VYK_EXPORT bool mqtt_topic_match(const char* filter, const char* topic, uint64_t topicLength);

// Transport.
VYK_EXPORT bool mqtts_open(mqtt_socket& s, mqtt_waiter& w);
VYK_EXPORT bool mqtts_connect(mqtt_socket& s, mqtt_waiter& w);
// filters: a null-terminated array.
VYK_EXPORT bool mqtts_subscribe(mqtt_socket& s, mqtt_waiter& w, const char* const* filters);
// QoS 0 or 1: writes the PUBLISH head; any other QoS writes nothing and returns true.
VYK_EXPORT bool mqtts_publish(mqtt_socket& s, mqtt_waiter& w, int qos, const char* topic, uint64_t topicLength,
                              uint64_t payloadLength);
VYK_EXPORT bool mqtts_write(mqtt_socket& s, mqtt_waiter& w, const void* bytes, uint64_t count);
VYK_EXPORT uint64_t mqtts_read(mqtt_socket& s, mqtt_waiter& w, void* buffer, uint64_t capacity);
VYK_EXPORT bool mqtts_wait(mqtt_socket& s, mqtt_waiter& w, int handle, int32_t ms, bool forWrite = false);
VYK_EXPORT bool mqtts_close(mqtt_socket& s);
VYK_EXPORT bool mqtts_disconnect(mqtt_socket& s, mqtt_waiter& w);
// Records a failed step with its Windows code and the errno behind it.
VYK_EXPORT void mqtts_record(mqtt_socket& s, const char* where, uint32_t code, int sysErrno = 0);

// The back-off of an open on a busy pipe: the wait before the next attempt, given the
// waits made so far and their sum; -1 when the time-out is reached (timeout -1: never).
struct mqtt_backoff {
    uint32_t delay = 100;    // the next full delay
    uint64_t waited = 0;     // sum of the waits made
};
VYK_EXPORT int64_t mqtt_backoff_next(mqtt_backoff& b, int32_t timeout);

// CBOR (RFC 8949): a head is a length byte (0 to 9; 0: nothing to write) and its bytes.
struct cbor_head {
    unsigned char length = 0;
    unsigned char bytes[9] = {0};
};

struct cbor_writer;
typedef void (*cbor_overflow)(cbor_writer& w);

struct cbor_writer {
    unsigned char* start = nullptr;
    unsigned char* end = nullptr;
    unsigned char* last = nullptr;     // start of the last item written
    unsigned char* cursor = nullptr;   // where the next item goes
    cbor_overflow overflow = nullptr;
    uint64_t requested = 0;            // bytes all items asked for, written or not
    bool ok = true;
};

VYK_EXPORT void cbor_writer_init(cbor_writer& w, unsigned char* buffer, size_t size);
// majorType is the initial byte of the type: 0x00, 0x20, 0x40, 0x60, 0x80, 0xa0 (0xc0, 0xe0).
VYK_EXPORT cbor_head cbor_head_uint(unsigned char majorType, uint64_t value);
VYK_EXPORT cbor_head cbor_head_int(int64_t value);
VYK_EXPORT cbor_head cbor_head_bytes(uint64_t length);
VYK_EXPORT cbor_head cbor_head_text(uint64_t length);
// Counts of every size are encoded with their definite length.
VYK_EXPORT cbor_head cbor_head_array(uint64_t count);
VYK_EXPORT cbor_head cbor_head_map(uint64_t count);
VYK_EXPORT void cbor_put_head(cbor_writer& w, const cbor_head& head);
VYK_EXPORT void cbor_put_text(cbor_writer& w, const char* bytes, uint64_t length);
// Bytes written so far.
inline size_t cbor_written(const cbor_writer& w) { return size_t(w.cursor - w.start); }

} // namespace VykCore
