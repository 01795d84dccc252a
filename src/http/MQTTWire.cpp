// MQTT packet builders, the decoder, the topic matcher and the CBOR heads and writer.
#include "http/MQTTWire.h"

#include <cstring>

namespace VykCore {

namespace {

// The largest remaining length that the protocol's four length bytes carry.
constexpr uint64_t kMaxRemainingLength = 268435455;

// High byte first, as MQTT orders its integers: 300 becomes 0x01 0x2C. Bits above the low 16 are
// dropped, so callers check lengths against 0xffff beforehand.
unsigned char* PutU16(unsigned char* p, uint64_t value)
{
    p[0] = static_cast<unsigned char>((value >> 8) & 0xff);
    p[1] = static_cast<unsigned char>(value & 0xff);
    return p + 2;
}

// The caller must already have made sure that length + 2 bytes fit. A zero length writes just the
// 00 00 prefix and never touches bytes, which may then be null.
unsigned char* PutString(unsigned char* p, const char* bytes, uint64_t length)
{
    p = PutU16(p, length);
    if (length) std::memcpy(p, bytes, size_t(length));
    return p + length;
}

// Bytes of the fixed header (type byte and remaining length); 0 when the length is too big.
size_t HeaderSize(uint64_t remaining)
{
    unsigned char tmp[4];
    // Encodes into a scratch array merely to learn the count; four bytes suffice because
    // mqtt_put_length rejects larger values before writing.
    const size_t n = mqtt_put_length(tmp, remaining);
    return n ? 1 + n : 0;
}

unsigned PacketType(unsigned char first) { return first >> 4; }

mqtt_item Kind(mqtt kind)
{
    mqtt_item item;
    item.kind = kind;
    return item;
}

} // namespace

// Seven bits per byte, least significant group first, with the top bit set while more follow. 300
// = 2 * 128 + 44 gives 0xAC 0x02. The do loop makes 0 still produce one byte.
size_t mqtt_put_length(unsigned char* out, uint64_t value)
{
    if (value > kMaxRemainingLength) return 0;
    size_t n = 0;
    do {
        unsigned char b = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
        if (value) b |= 0x80;
        out[n++] = b;
    } while (value);
    return n;
}

uint32_t mqtt_next_packet_id(mqtt_socket& s)
{
    uint32_t id = (s.packetId + 1) & 0xffff;
    // After 65535 the mask yields 0, which MQTT forbids as a packet identifier, so the count
    // resumes at 1.
    if (id == 0) id = 1;
    s.packetId = id;
    return id;
}

size_t mqtt_pack_connect(unsigned char* buffer, const char* clientId, uint64_t clientIdLength, const char* user,
                         uint64_t userLength, const char* password, uint64_t passwordLength)
{
    // Each length must fit its two-byte prefix; the bound also keeps the sum below from wrapping.
    if (clientIdLength > 0xffff || userLength > 0xffff || passwordLength > 0xffff) return 0;
    // 16 is the ten-byte variable header (prefixed "MQTT", level, flags, keep-alive) plus three
    // two-byte prefixes. Lengths of 3, 2 and 4 give 25 remaining and, with a two-byte fixed
    // header, 27 bytes in all.
    const uint64_t remaining = 16 + clientIdLength + userLength + passwordLength;
    const size_t header = HeaderSize(remaining);
    if (!header || header + remaining > kMqttBufferSize) return 0;
    unsigned char* p = buffer;
    *p++ = 0x10;
    p += mqtt_put_length(p, remaining);
    p = PutString(p, "MQTT", 4);
    *p++ = 0x04;   // protocol level 3.1.1
    *p++ = 0xC0;   // user name and password; no clean session, no will
    p = PutU16(p, 0);   // no keep-alive
    p = PutString(p, clientId, clientIdLength);
    p = PutString(p, user, userLength);
    p = PutString(p, password, passwordLength);
    return size_t(p - buffer);
}

// Works in two passes: the first measures and validates every filter, the second writes, so a
// rejected list leaves the buffer untouched. A single "vyk/#" counts 2 (packet id) + 2 + 5 + 1 =
// 10 remaining bytes, 12 with the fixed header.
size_t mqtt_pack_subscribe(unsigned char* buffer, uint32_t packetId, size_t count, const char* const* filters)
{
    if (count == 0 || !filters) return 0;
    uint64_t remaining = 2;
    for (size_t i = 0; i < count; ++i) {
        if (!filters[i]) return 0;
        const size_t n = std::strlen(filters[i]);
        if (n > 0xffff) return 0;
        remaining += 2 + n + 1;
        if (remaining > kMqttBufferSize) return 0;
    }
    const size_t header = HeaderSize(remaining);
    if (!header || header + remaining > kMqttBufferSize) return 0;
    unsigned char* p = buffer;
    *p++ = 0x82;
    p += mqtt_put_length(p, remaining);
    p = PutU16(p, packetId);
    for (size_t i = 0; i < count; ++i) {
        p = PutString(p, filters[i], std::strlen(filters[i]));
        *p++ = 0x01;   // requested QoS 1
    }
    return size_t(p - buffer);
}

namespace {

// Shared by both publish builders. The remaining length announces the payload too, but only the
// header, topic and id must fit the buffer. With a 5-byte topic, no id and a 2000-byte payload,
// the remaining length is 2007 and 10 bytes are written. The caller must then send exactly
// payloadLength bytes, or the receiver loses the packet boundaries.
size_t PackPublish(unsigned char* buffer, unsigned char type, bool withId, uint32_t packetId, const char* topic,
                   uint64_t topicLength, uint64_t payloadLength)
{
    if (topicLength > 0xffff) return 0;
    const uint64_t variable = 2 + topicLength + (withId ? 2 : 0);
    // Checked before the addition so that a huge payload length cannot wrap the sum.
    if (payloadLength > kMaxRemainingLength) return 0;
    const uint64_t remaining = variable + payloadLength;
    const size_t header = HeaderSize(remaining);
    if (!header || header + variable > kMqttBufferSize) return 0;
    unsigned char* p = buffer;
    *p++ = type;
    p += mqtt_put_length(p, remaining);
    p = PutString(p, topic, topicLength);
    if (withId) p = PutU16(p, packetId);
    return size_t(p - buffer);
}

} // namespace

size_t mqtt_pack_publish0(unsigned char* buffer, const char* topic, uint64_t topicLength, uint64_t payloadLength)
{
    return PackPublish(buffer, 0x30, false, 0, topic, topicLength, payloadLength);
}

size_t mqtt_pack_publish1(unsigned char* buffer, uint32_t packetId, const char* topic, uint64_t topicLength,
                          uint64_t payloadLength)
{
    return PackPublish(buffer, 0x32, true, packetId, topic, topicLength, payloadLength);
}

void mqtt_reader_reset(mqtt_reader& r, unsigned char* buffer)
{
    // A fresh record also clears the sticky failure and any half-read payload, so this belongs at
    // the start of a new stream.
    r = mqtt_reader();
    r.start = r.end = r.mark = r.cursor = buffer;
}

// Makes room for the next read: with the cursor at 900 and the end at 1024, 124 bytes move to the
// front. remaining, total and an earlier failure are left alone, so a payload that was interrupted
// midway continues as chunks. Pointers in items decoded earlier no longer refer to their bytes.
size_t mqtt_reader_keep(mqtt_reader& r, unsigned char* buffer, size_t capacity)
{
    size_t kept = 0;
    if (r.cursor && r.end > r.cursor) {
        kept = size_t(r.end - r.cursor);
        if (kept > capacity) kept = capacity;
        // Source and destination may overlap, hence memmove.
        if (r.cursor != buffer) std::memmove(buffer, r.cursor, kept);
    }
    r.start = r.mark = r.cursor = buffer;
    r.end = buffer + kept;
    if (kept >= capacity) {
        r.failed = true;
        r.failure = mqttf_buffer_too_small;
    }
    return kept;
}

// Keeps no state: it decodes one packet head at begin and reports through newCursor and remaining
// how far the packet reaches. A payload may be incomplete, but the fields in front of it must be
// in the buffer, otherwise the result is mqtt_more.
mqtt_item mqtt_decode(const unsigned char* begin, const unsigned char* end, const unsigned char*& newCursor,
                      uint64_t& remaining)
{
    newCursor = begin;
    remaining = 0;
    if (!begin || end < begin || end - begin < 2) return Kind(mqtt_more);
    const unsigned char first = begin[0];
    const unsigned type = PacketType(first);
    const uint32_t qos = (first >> 1) & 3;

    // Remaining length: at most four bytes, least significant group first.
    const unsigned char* p = begin + 1;
    uint64_t length = 0;
    uint64_t multiplier = 1;
    for (int i = 0;; ++i) {
        // Tested before the end of the buffer, so a fourth byte that still has its continuation
        // bit is an error at once, without waiting for a fifth.
        if (i == 4) return Kind(mqtt_error);
        if (p >= end) return Kind(mqtt_more);
        const unsigned char b = *p++;
        length += uint64_t(b & 0x7f) * multiplier;
        multiplier *= 128;
        if (!(b & 0x80)) break;
    }
    const uint64_t present = uint64_t(end - p);
    const unsigned char* packetEnd;   // end of the packet's bytes that are in the buffer
    if (present < length) {
        // If the length is 2007 and 500 bytes are present, remaining becomes 1507. Both outputs
        // are set before the body is checked, so they are meaningful only when an actual item is
        // returned.
        newCursor = end;
        remaining = length - present;
        packetEnd = end;
    } else {
        newCursor = p + length;
        remaining = 0;
        packetEnd = p + length;
    }
    const uint64_t inBuffer = uint64_t(packetEnd - p);

    mqtt_item item;
    switch (type) {
    case 2:   // CONNACK
        // The order matters in every case below: a packet whose declared length is too short can
        // never become valid, while one that is merely not all here yet can.
        if (length < 2) return Kind(mqtt_error);
        if (inBuffer < 2) return Kind(mqtt_more);
        item.kind = mqtt_connack;
        item.sessionPresent = p[0] != 0;
        item.returnCode = p[1];
        item.data = p + 2;
        item.dataLength = inBuffer - 2;
        item.total = length - 2;
        return item;
    case 3: {   // PUBLISH
        if (qos == 3) return Kind(mqtt_error);
        if (inBuffer < 2) return Kind(mqtt_more);
        const uint64_t topicLength = (uint64_t(p[0]) << 8) | p[1];
        // Topic prefix, topic and, above QoS 0, the packet id. A 5-byte topic at QoS 1 makes 9, so
        // a packet of length 100 has a payload of 91.
        const uint64_t head = 2 + topicLength + (qos ? 2 : 0);
        if (length < head) return Kind(mqtt_error);
        if (inBuffer < head) return Kind(mqtt_more);
        item.kind = mqtt_publish;
        item.qos = qos;
        item.topic = p + 2;
        item.topicLength = topicLength;
        if (qos) item.packetId = (uint32_t(p[2 + topicLength]) << 8) | p[3 + topicLength];
        item.data = p + head;
        // May be less than total; read_next delivers the rest as chunks.
        item.dataLength = inBuffer - head;
        item.total = length - head;
        return item;
    }
    case 4:    // PUBACK
    case 9:    // SUBACK
    case 11:   // UNSUBACK
        if (length < 2) return Kind(mqtt_error);
        if (inBuffer < 2) return Kind(mqtt_more);
        item.kind = type == 4 ? mqtt_puback : type == 9 ? mqtt_suback : mqtt_unsuback;
        item.packetId = (uint32_t(p[0]) << 8) | p[1];
        item.data = p + 2;
        item.dataLength = inBuffer - 2;
        item.total = length - 2;
        return item;
    case 13:   // PINGRESP
        item.kind = mqtt_pingresp;
        item.data = p;
        item.dataLength = inBuffer;
        item.total = length;
        return item;
    default:
        return Kind(mqtt_error);
    }
}

// Alternates between two states: while remaining is nonzero the bytes at the cursor are payload
// and come back as chunks, otherwise a new packet head starts there. Callers must drain a payload
// before they can see the next packet.
mqtt_item read_next(mqtt_reader& r)
{
    if (r.failed) return mqtt_item();
    r.mark = r.cursor;
    if (r.remaining) {
        if (r.cursor >= r.end) return Kind(mqtt_more);
        mqtt_item item;
        item.kind = mqtt_chunk;
        const uint64_t there = uint64_t(r.end - r.cursor);
        item.data = r.cursor;
        item.dataLength = there < r.remaining ? there : r.remaining;
        item.total = r.total;
        // Taken before remaining is reduced. With a total of 2000 and 1507 outstanding, the chunk
        // starts at 493.
        item.offset = r.total - r.remaining;
        r.cursor += item.dataLength;
        r.remaining -= item.dataLength;
        return item;
    }
    const unsigned char* next = r.cursor;
    uint64_t remaining = 0;
    mqtt_item item = mqtt_decode(r.cursor, r.end, next, remaining);
    // Relies on the enum order: mqtt_error and mqtt_more lie below mqtt_chunk. Only a decoded item
    // advances the cursor, so an incomplete head is decoded again from its first byte.
    if (item.kind >= mqtt_chunk) {
        r.total = item.total;
        r.cursor = const_cast<unsigned char*>(next);
        r.remaining = remaining;
    } else {
        r.failure = mqttf_malformed;
        r.remaining = 0;
        if (item.kind == mqtt_more) r.cursor = r.mark;
    }
    return item;
}

// Walks both strings together; "+" consumes the topic up to the next "/", and "#" accepts whatever
// is left. The topic needs no terminator, and a null one counts as empty.
bool mqtt_topic_match(const char* filter, const char* topic, uint64_t topicLength)
{
    if (!filter) return false;
    if (!topic) topicLength = 0;
    const char* f = filter;
    uint64_t t = 0;
    while (*f && t < topicLength) {
        if (*f == topic[t]) {
            ++f;
            ++t;
            continue;
        }
        if (*f == '#') return true;
        if (*f != '+') return false;
        while (t < topicLength && topic[t] != '/') ++t;
        ++f;
    }
    if (!*f && t == topicLength) return true;
    // The topic ended first, but the filter can still match: "a/#" also covers its parent "a", and
    // a final "+" or "#" accepts an empty level, as in "a/+" against "a/".
    if (f[0] == '/' && f[1] == '#' && f[2] == '\0') return true;
    if (f[0] == '+' && f[1] == '\0') return true;
    if (f[0] == '#' && f[1] == '\0') return true;
    return false;
}

// CBOR ----------------------------------------------------------------------------------

cbor_head cbor_head_uint(unsigned char majorType, uint64_t value)
{
    cbor_head h;
    // Only the top three bits name the type; the low five hold the value itself or the code for
    // its width.
    const unsigned char type = majorType & 0xe0;
    int bytes;
    if (value < 24) {
        h.bytes[0] = static_cast<unsigned char>(type | value);
        h.length = 1;
        return h;
    } else if (value < 0x100) {
        h.bytes[0] = type | 24;
        bytes = 1;
    } else if (value < 0x10000) {
        h.bytes[0] = type | 25;
        bytes = 2;
    } else if (value < 0x100000000ull) {
        h.bytes[0] = type | 26;
        bytes = 4;
    } else {
        h.bytes[0] = type | 27;
        bytes = 8;
    }
    // Big-endian, in the shortest width that holds the value: a text length of 300 gives 0x79 0x01
    // 0x2C.
    for (int i = 0; i < bytes; ++i)
        h.bytes[1 + i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    h.length = static_cast<unsigned char>(1 + bytes);
    return h;
}

cbor_head cbor_head_int(int64_t value)
{
    if (value >= 0) return cbor_head_uint(0x00, uint64_t(value));
    // The complement avoids signed overflow even for the smallest int64_t. -500 is stored as 499:
    // 0x39 0x01 0xF3.
    return cbor_head_uint(0x20, ~uint64_t(value));   // -1 - value
}

cbor_head cbor_head_bytes(uint64_t length) { return cbor_head_uint(0x40, length); }
cbor_head cbor_head_text(uint64_t length) { return cbor_head_uint(0x60, length); }
cbor_head cbor_head_array(uint64_t count) { return cbor_head_uint(0x80, count); }
// The count is of pairs, not of single items; the caller writes each key and value afterwards.
cbor_head cbor_head_map(uint64_t count) { return cbor_head_uint(0xa0, count); }

void cbor_writer_init(cbor_writer& w, unsigned char* buffer, size_t size)
{
    // Clears the overflow callback as well, so it has to be set after this call.
    w = cbor_writer();
    w.start = w.last = w.cursor = buffer;
    w.end = buffer + size;
}

namespace {

// Writes head and content together or not at all, so the buffer never ends in a partial item.
// After the first failure ok stays false and later items are ignored.
void PutItem(cbor_writer& w, const cbor_head& head, const char* bytes, uint64_t length)
{
    if (!w.ok) return;
    const uint64_t size = head.length + length;
    // Added before the fit check, so the item that does not fit is counted too.
    w.requested += size;
    if (size > uint64_t(w.end - w.cursor)) {
        // Runs while ok is still true and the cursor still marks the end of the last complete
        // item. The item is dropped whatever the callback does.
        if (w.overflow) w.overflow(w);
        w.ok = false;
        return;
    }
    w.last = w.cursor;
    std::memcpy(w.cursor, head.bytes, head.length);
    w.cursor += head.length;
    if (length) {
        std::memcpy(w.cursor, bytes, size_t(length));
        w.cursor += length;
    }
}

} // namespace

void cbor_put_head(cbor_writer& w, const cbor_head& head) { PutItem(w, head, nullptr, 0); }

void cbor_put_text(cbor_writer& w, const char* bytes, uint64_t length)
{
    if (!w.ok) return;
    // Stops the writer without calling overflow or adding to requested, and keeps the size sum in
    // PutItem from wrapping.
    if (length >= 0x100000000ull) {
        w.ok = false;
        return;
    }
    PutItem(w, cbor_head_text(length), bytes, length);
}

} // namespace VykCore
