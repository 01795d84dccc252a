// Feeds arbitrary bytes to the MQTT decoder through a reader over a fixed 1024-byte buffer,
// refilled in pieces the way the channel objects refill it, and to the topic matcher. The
// first byte chooses the piece size; the matcher takes the bytes up to the first NUL as a
// filter and the rest as a topic. Every item must point inside the buffer.
#include "FuzzSupport.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/MQTTWire.h"

using namespace VykCore;

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

void Inside(const unsigned char* p, uint64_t n, const unsigned char* buffer)
{
    if (!n) return;
    Check(p >= buffer && p + n <= buffer + kMqttBufferSize);
}

void Decode(const uint8_t* data, size_t size)
{
    if (size == 0) return;
    const size_t piece = 1 + data[0] * 5;
    ++data;
    --size;
    unsigned char buffer[kMqttBufferSize];
    mqtt_reader r;
    mqtt_reader_reset(r, buffer);
    size_t pos = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const mqtt_item item = read_next(r);
        if (item.kind == mqtt_error) return;
        if (item.kind == mqtt_more) {
            const size_t kept = mqtt_reader_keep(r, buffer, sizeof buffer);
            if (kept >= sizeof buffer) return;
            size_t n = size - pos;
            if (n > piece) n = piece;
            if (n > sizeof buffer - kept) n = sizeof buffer - kept;
            if (n == 0) return;
            std::memcpy(buffer + kept, data + pos, n);
            pos += n;
            r.end += n;
            continue;
        }
        Inside(item.topic, item.topicLength, buffer);
        Inside(item.data, item.dataLength, buffer);
        Check(item.dataLength <= item.total);
        if (item.kind == mqtt_chunk) Check(item.offset + item.dataLength <= item.total);
        Check(r.cursor >= buffer && r.cursor <= r.end && r.end <= buffer + sizeof buffer);
    }
}

void Match(const uint8_t* data, size_t size)
{
    const void* nul = std::memchr(data, 0, size);
    if (!nul) return;
    const size_t filterLength = size_t(static_cast<const uint8_t*>(nul) - data);
    const std::string filter(reinterpret_cast<const char*>(data), filterLength);
    // The topic in a buffer of its own size, so that a read past it shows.
    const size_t topicLength = size - filterLength - 1;
    char* topic = static_cast<char*>(std::malloc(topicLength ? topicLength : 1));
    if (!topic) return;
    if (topicLength) std::memcpy(topic, data + filterLength + 1, topicLength);
    const bool match = mqtt_topic_match(filter.c_str(), topic, topicLength);
    // A filter without wildcards matches only its own text.
    if (filter.find_first_of("+#") == std::string::npos)
        Check(match == (filter.size() == topicLength && std::memcmp(filter.data(), topic, topicLength) == 0));
    std::free(topic);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VykFuzz::QuietFramework();
    Decode(data, size);
    Match(data, size);
    return 0;
}
