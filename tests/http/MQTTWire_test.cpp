/*
 * Checks the MQTT wire layer from the bottom up. The packing functions are compared with the exact
 * packets in hex, and the decoder gets hand-written bytes as well as packed streams cut into
 * pieces, which Feeder passes to read_next. Topic filters, CBOR heads, the CBOR writer and the
 * back-off schedule follow, all without any I/O. The last tests run the socket functions over a
 * local pipe on which the test itself plays the peer. There one mqtt_socket and one mqtt_waiter
 * serve a whole test, so what one step leaves in them, such as a closed pipe or a waiter marked
 * done, is the starting point of the next.
 */
#include "http/MQTTWire.h"
#include "platform/Errors.h"
#include "platform/LocalPipe.h"
#include "../platform/PlatformRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace VykCore;

namespace {

std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Two lower-case digits a byte, high half first: 0xc8 gives "c8". The loop variable is unsigned,
// since a negative char would index before the table.
std::string Hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Head(const cbor_head& h) { return Hex(Bytes(h.bytes, h.length)); }

// Feeds a byte stream to a reader through a buffer of kMqttBufferSize bytes, in pieces of
// at most `piece` bytes, the way the owners refill it; collects the items.
struct Feeder {
    // The reader points into this array, so a Feeder has to stay where it was built and must not
    // be copied.
    unsigned char buffer[kMqttBufferSize];
    mqtt_reader reader;
    std::string stream;
    size_t pos = 0;
    size_t piece;

    // pieceSize has to be above 0; with 0 the first refill would add nothing and look like the end
    // of the stream.
    Feeder(const std::string& bytes, size_t pieceSize) : stream(bytes), piece(pieceSize)
    {
        mqtt_reader_reset(reader, buffer);
    }
    // The next item that is not "more"; kind more when the stream is exhausted, kind error
    // with the reader failed when the buffer is too small.
    mqtt_item Next()
    {
        for (;;) {
            mqtt_item item = read_next(reader);
            if (item.kind != mqtt_more) return item;
            // Moves the bytes not yet decoded to the front of the buffer, and the new ones are
            // copied in behind them. An item's topic and data point into this buffer, so callers
            // copy them before the next call.
            const size_t kept = mqtt_reader_keep(reader, buffer, sizeof buffer);
            // The buffer is full and the decoder still wants more, so no refill can help. The
            // default item is of kind error; the reason is in the reader.
            if (kept >= sizeof buffer) return mqtt_item();
            // Bounded by the piece, the free room and the rest of the stream. There is room here,
            // so 0 means that the stream is used up.
            size_t n = std::min(piece, std::min(sizeof buffer - kept, stream.size() - pos));
            if (n == 0) return item;
            std::memcpy(buffer + kept, stream.data() + pos, n);
            pos += n;
            reader.end += n;
        }
    }
};

} // namespace

TEST(MQTTCodec, ConnectCarriesFlagsAndEmptyCredentials)
{
    unsigned char b[kMqttBufferSize];
    const size_t n = mqtt_pack_connect(b, "id", 2, "", 0, "", 0);
    // The length 0x12 = 18 is 10 bytes of fixed fields, 4 for the id and 2 for each empty string.
    // The flags c0 announce a user name and a password even though both are empty.
    EXPECT_EQ("10120004" "4d515454" "04" "c0" "0000" "00026964" "0000" "0000", Hex(Bytes(b, n)));
    const size_t m = mqtt_pack_connect(b, "c", 1, "user", 4, "pw", 2);
    EXPECT_EQ("10170004" "4d515454" "04c00000" "000163" "000475736572" "00027077", Hex(Bytes(b, m)));
    // Too big for the build buffer: nothing.
    const std::string big(1010, 'u');
    // 10 + 3 + 1012 + 2 = 1027 bytes follow a head of 3, which is over 1024.
    EXPECT_EQ(0u, mqtt_pack_connect(b, "c", 1, big.data(), big.size(), "", 0));
}

TEST(MQTTCodec, SubscribeAndPublishHeads)
{
    unsigned char b[kMqttBufferSize];
    const char* filters[] = {"vyk/#", nullptr};
    size_t n = mqtt_pack_subscribe(b, 0x1234, 1, filters);
    EXPECT_EQ("820a1234" "0005" "76796b2f23" "01", Hex(Bytes(b, n)));
    // MQTT does not allow a SUBSCRIBE without a filter, so a count of 0 packs nothing.
    EXPECT_EQ(0u, mqtt_pack_subscribe(b, 1, 0, filters));

    n = mqtt_pack_publish0(b, "a/b", 3, 5);
    // The length 0a = 10 counts the 5 payload bytes, although only the 7 bytes of the head are
    // written.
    EXPECT_EQ("300a" "0003612f62", Hex(Bytes(b, n)));
    n = mqtt_pack_publish1(b, 7, "a/b", 3, 0);
    EXPECT_EQ("3207" "0003612f62" "0007", Hex(Bytes(b, n)));
    n = mqtt_pack_publish0(b, "t", 1, 200);
    // 2 + 1 + 200 = 203 is 75 + 1 * 128: the low seven bits with the continuation bit give cb,
    // then 01.
    EXPECT_EQ("30cb01" "000174", Hex(Bytes(b, n)));

    // 1 + 2 + 2 + 1020 bytes do not fit; 1019 fit exactly.
    const std::string topic(1020, 't');
    EXPECT_EQ(0u, mqtt_pack_publish0(b, topic.data(), 1020, 1));
    EXPECT_EQ(1024u, mqtt_pack_publish0(b, topic.data(), 1019, 1));
    // The topic that just fitted at QoS 0 is two bytes too long here, because the packet id has to
    // go in as well.
    EXPECT_EQ(0u, mqtt_pack_publish1(b, 1, topic.data(), 1019, 1));
    // The head itself would be small, but topic and payload together exceed 268435455, the largest
    // length MQTT can express.
    EXPECT_EQ(0u, mqtt_pack_publish0(b, "t", 1, 268435455));
}

// Lengths are written seven bits a byte, lowest first, with the top bit set while more follow:
// 16384 = 128 * 128 gives 80 80 01. Four bytes are the limit, so 268435456 yields 0 bytes.
TEST(MQTTCodec, RemainingLengthsAndPacketIds)
{
    struct Case {
        uint64_t value;
        const char* hex;
    } cases[] = {{0, "00"},          {127, "7f"},           {128, "8001"},         {16383, "ff7f"},
                 {16384, "808001"}, {2097151, "ffff7f"}, {2097152, "80808001"}, {268435455, "ffffff7f"},
                 {268435456, ""}};
    for (const Case& c : cases) {
        unsigned char out[4];
        const size_t n = mqtt_put_length(out, c.value);
        EXPECT_EQ(c.hex, Hex(Bytes(out, n))) << c.value;
    }
    mqtt_socket s;
    EXPECT_EQ(1u, mqtt_next_packet_id(s));
    EXPECT_EQ(2u, mqtt_next_packet_id(s));
    // After 65535 the counter goes on with 1, since MQTT does not allow the packet id 0.
    s.packetId = 65534;
    EXPECT_EQ(65535u, mqtt_next_packet_id(s));
    EXPECT_EQ(1u, mqtt_next_packet_id(s));
}

TEST(MQTTCodec, DecodesTheKindsTheBrokerSends)
{
    // The expected fields of one packet. A SUBACK expects returnCode 0 because its codes are
    // delivered as data. In "puback without id" a complete PUBACK follows the empty one, so a
    // decoder that took the id from beyond the packet would return something other than an error.
    struct Case {
        const char* name;
        std::string bytes;
        mqtt kind;
        uint32_t packetId;
        uint32_t returnCode;
    } cases[] = {
        {"connack", std::string("\x20\x02\x01\x05", 4), mqtt_connack, 0, 5},
        {"puback", std::string("\x40\x02\x12\x34", 4), mqtt_puback, 0x1234, 0},
        {"suback", std::string("\x90\x03\x00\x09\x80", 5), mqtt_suback, 9, 0},
        {"unsuback", std::string("\xb0\x02\x00\x03", 4), mqtt_unsuback, 3, 0},
        {"pingresp", std::string("\xd0\x00", 2), mqtt_pingresp, 0, 0},
        // Faults of the sender: a clear error, nothing read past the packet.
        {"five length bytes", std::string("\x30\xff\xff\xff\xff\x01", 6), mqtt_error, 0, 0},
        {"puback without id", std::string("\x40\x00\x40\x02\x00\x01", 6), mqtt_error, 0, 0},
        {"connack too short", std::string("\x20\x01\x00\x20\x02", 5), mqtt_error, 0, 0},
        {"topic longer than packet", std::string("\x30\x03\x00\x05" "abc", 7), mqtt_error, 0, 0},
        {"qos1 without id", std::string("\x32\x03\x00\x01" "a", 5), mqtt_error, 0, 0},
        {"qos 3", std::string("\x36\x05\x00\x01" "a\x00\x01", 7), mqtt_error, 0, 0},
        {"connect from broker", std::string("\x10\x00", 2), mqtt_error, 0, 0},
        {"pingreq", std::string("\xc0\x00", 2), mqtt_error, 0, 0},
        {"reserved 15", std::string("\xf0\x00", 2), mqtt_error, 0, 0},
        {"truncated head", std::string("\x30", 1), mqtt_more, 0, 0},
        {"truncated length", std::string("\x30\x80", 2), mqtt_more, 0, 0},
        {"truncated topic", std::string("\x30\x10\x00\x08" "ab", 6), mqtt_more, 0, 0},
        {"truncated id", std::string("\x40\x02\x12", 3), mqtt_more, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the bytes: anything read past them shows under the sanitizers.
        std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
        const unsigned char* next = nullptr;
        // Starts at 99 so that the check for 0 below proves that mqtt_decode has set it.
        uint64_t remaining = 99;
        const mqtt_item item = mqtt_decode(bytes.data(), bytes.data() + bytes.size(), next, remaining);
        EXPECT_EQ(c.kind, item.kind);
        // Depends on the order of the enum: the kinds from mqtt_chunk up carry the fields of a
        // packet, while an error or "more" has none to compare.
        if (c.kind >= mqtt_chunk) {
            EXPECT_EQ(c.packetId, item.packetId);
            EXPECT_EQ(c.returnCode, item.returnCode);
            EXPECT_EQ(0u, remaining);
            EXPECT_EQ(bytes.data() + bytes.size(), next);
        }
    }
    std::vector<unsigned char> suback = {0x90, 0x03, 0x00, 0x09, 0x80};
    const unsigned char* next = nullptr;
    uint64_t remaining = 0;
    const mqtt_item item = mqtt_decode(suback.data(), suback.data() + suback.size(), next, remaining);
    // Of the 3 bytes announced, 2 are the packet id, which leaves one return code; 0x80 is a
    // refused subscription.
    ASSERT_EQ(1u, item.dataLength);
    EXPECT_EQ(0x80, item.data[0]);
}

TEST(MQTTCodec, APublishSplitAcrossReadsArrivesAsHeadAndChunks)
{
    std::string payload(3000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a lost or
    // shifted piece shows up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
    unsigned char head[kMqttBufferSize];
    const size_t n = mqtt_pack_publish1(head, 42, "x/y", 3, payload.size());
    // A PUBACK after it, to see that decoding resumes at the next packet.
    const std::string stream = Bytes(head, n) + payload + std::string("\x40\x02\x00\x2a", 4);
    // Pieces of 1 byte put a break at each position of the head; pieces of 1024 fill the buffer at
    // once, with 10 bytes of head and 1014 of payload in the first.
    for (size_t piece : {1u, 3u, 7u, 100u, 1024u}) {
        SCOPED_TRACE(piece);
        Feeder f(stream, piece);
        mqtt_item item = f.Next();
        ASSERT_EQ(mqtt_publish, item.kind);
        EXPECT_EQ(42u, item.packetId);
        EXPECT_EQ(1u, item.qos);
        EXPECT_EQ("x/y", Bytes(item.topic, item.topicLength));
        EXPECT_EQ(payload.size(), item.total);
        // The first item may already carry some of the payload, or none; the chunks that follow
        // are added to it.
        std::string got = Bytes(item.data, item.dataLength);
        while (got.size() < payload.size()) {
            item = f.Next();
            ASSERT_EQ(mqtt_chunk, item.kind);
            // The offset of a chunk is the number of payload bytes delivered before it, so a gap
            // or an overlap fails here.
            EXPECT_EQ(got.size(), item.offset);
            EXPECT_EQ(payload.size(), item.total);
            got += Bytes(item.data, item.dataLength);
        }
        EXPECT_EQ(payload, got);
        item = f.Next();
        EXPECT_EQ(mqtt_puback, item.kind);
        EXPECT_EQ(42u, item.packetId);
    }
}

TEST(MQTTCodec, AHeadLargerThanTheBufferIsBufferTooSmall)
{
    // A topic of 2000 bytes cannot be decoded in 1024 bytes.
    std::string stream("\x30\xd4\x0f\x07\xd0", 5);
    stream += std::string(2000, 't');
    Feeder f(stream, 4096);
    const mqtt_item item = f.Next();
    EXPECT_EQ(mqtt_error, item.kind);
    // The item returned is a plain default one, so the reason for the failure has to be looked up
    // in the reader.
    EXPECT_TRUE(f.reader.failed);
    EXPECT_EQ(mqttf_buffer_too_small, f.reader.failure);
    // Sticky.
    EXPECT_EQ(mqtt_error, read_next(f.reader).kind);
}

TEST(MQTTCodec, RandomPublishesDecodeToTheSameFields)
{
    // A fixed seed, so that a failure can be repeated with the same packets.
    std::mt19937 rng(20261227);
    std::string stream;
    struct Sent {
        uint32_t qos, id;
        std::string topic, payload;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 300; ++i) {
        Sent s;
        s.qos = rng() % 2;
        s.id = 1 + rng() % 65535;
        // At most 1016 bytes, so that each head can be packed: with the largest payload the length
        // takes 3 bytes, and 1 + 3 + 2 + 1016 + 2 is exactly 1024.
        s.topic.resize(rng() % 1017);
        for (char& c : s.topic) c = char(' ' + rng() % 90);
        // About one payload in five may be large enough to span several refills; the others are
        // short, so that several packets can share one buffer.
        s.payload.resize(rng() % 5 == 0 ? rng() % 20000 : rng() % 300);
        for (char& c : s.payload) c = char(rng());
        unsigned char head[kMqttBufferSize];
        const size_t n = s.qos ? mqtt_pack_publish1(head, s.id, s.topic.data(), s.topic.size(), s.payload.size())
                               : mqtt_pack_publish0(head, s.topic.data(), s.topic.size(), s.payload.size());
        ASSERT_NE(0u, n);
        stream += Bytes(head, n) + s.payload;
        sent.push_back(s);
    }
    // Pieces of 1 to 1500 bytes; Next cuts those that exceed the free room of the buffer.
    Feeder f(stream, 1 + rng() % 1500);
    for (const Sent& s : sent) {
        mqtt_item item = f.Next();
        ASSERT_EQ(mqtt_publish, item.kind);
        EXPECT_EQ(s.qos, item.qos);
        // A QoS 0 packet has no id on the wire, so the one drawn for it is not compared.
        if (s.qos) {
            EXPECT_EQ(s.id, item.packetId);
        }
        EXPECT_EQ(s.topic, Bytes(item.topic, item.topicLength));
        // Fatal on a mismatch, because the loop below waits for exactly this many bytes.
        ASSERT_EQ(s.payload.size(), item.total);
        std::string got = Bytes(item.data, item.dataLength);
        while (got.size() < s.payload.size()) {
            item = f.Next();
            ASSERT_EQ(mqtt_chunk, item.kind);
            got += Bytes(item.data, item.dataLength);
        }
        EXPECT_EQ(s.payload, got);
    }
    // With all packets taken, the stream has to be used up with no error left behind.
    EXPECT_EQ(mqtt_more, f.Next().kind);
}

// '+' stands for exactly one level, which may be empty: "a/+" matches "a/" but not "a". '#' stands
// for any number of levels, including none, so "a/#" matches "a" as well.
TEST(MQTTCodec, TopicMatching)
{
    struct Case {
        const char* filter;
        const char* topic;
        bool match;
    } cases[] = {
        {"a/+", "a/b", true},      {"a/+", "a/", true},        {"a/+", "a/b/c", false}, {"a/+", "a", false},
        {"a/#", "a", true},        {"a/#", "a/b", true},       {"a/#", "a/b/c", true},  {"a/#", "b", false},
        {"#", "", true},           {"#", "x/y/z", true},       {"+", "", true},         {"+", "x", true},
        {"+", "x/y", false},       {"a/+/b", "a//b", true},    {"a/+/b", "a/x/b", true}, {"a/+/b", "a/x/c", false},
        {"a/b", "a/b", true},      {"a/b", "a/bc", false},     {"a/bc", "a/b", false},  {"vyk/#", "vyk/GET/x@r", true},
        {"a/b/#", "a/b", true},    {"+/+", "x/y", true},       {"+/b", "x/b", true},    {"", "", true},
        {"", "a", false},          {"a", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, mqtt_topic_match(c.filter, c.topic, std::strlen(c.topic))) << c.filter << " " << c.topic;
    // The topic length counts, not a NUL.
    EXPECT_TRUE(mqtt_topic_match("a/b", "a/bXYZ", 3));
}

// The argument sits in the first byte up to 23, then in 1, 2, 4 or 8 bytes after it, whichever is
// the shortest that fits. A negative n is stored as -1 - n: -500 becomes 499 = 0x1f3, hence 39
// 01f3. Counts on both sides of 32767, the signed 16-bit limit, take the same form.
TEST(MQTTCodec, CborHeadsAreDefiniteForEveryCount)
{
    struct Case {
        cbor_head head;
        const char* hex;
    } cases[] = {
        {cbor_head_int(0), "00"},
        {cbor_head_int(23), "17"},
        {cbor_head_int(24), "1818"},
        {cbor_head_int(200), "18c8"},
        {cbor_head_int(404), "190194"},
        {cbor_head_int(-1), "20"},
        {cbor_head_int(-24), "37"},
        {cbor_head_int(-25), "3818"},
        {cbor_head_int(-500), "3901f3"},
        {cbor_head_int(INT64_MIN), "3b7fffffffffffffff"},
        {cbor_head_int(INT64_MAX), "1b7fffffffffffffff"},
        {cbor_head_uint(0x00, 0x100000000ull), "1b0000000100000000"},
        {cbor_head_uint(0x00, 0xffffffffull), "1affffffff"},
        {cbor_head_text(300), "79012c"},
        {cbor_head_bytes(0), "40"},
        {cbor_head_bytes(70000), "5a00011170"},
        {cbor_head_array(0), "80"},
        {cbor_head_array(4), "84"},
        {cbor_head_array(32766), "997ffe"},
        {cbor_head_array(32767), "997fff"},
        {cbor_head_array(32768), "998000"},
        {cbor_head_array(70000), "9a00011170"},
        {cbor_head_map(1), "a1"},
        {cbor_head_map(32767), "b97fff"},
        {cbor_head_map(0x100000000ull), "bb0000000100000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hex, Head(c.head));
}

TEST(MQTTCodec, CborWriterAppendsWholeItemsOrStops)
{
    unsigned char buf[8];
    cbor_writer w;
    cbor_writer_init(w, buf, sizeof buf);
    cbor_put_head(w, cbor_head_array(2));
    cbor_put_text(w, "abc", 3);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(5u, cbor_written(w));
    // last points to the start of the newest item, here the text behind the one-byte array head.
    EXPECT_EQ(buf + 1, w.last);
    // Static because the lambda captures nothing, and set to 0 on a line of its own so that a
    // repeated run does not start from the old count.
    static int overflows;
    overflows = 0;
    w.overflow = [](cbor_writer&) { ++overflows; };
    cbor_put_text(w, "defg", 4);   // 5 bytes do not fit in the 3 left
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(1, overflows);
    EXPECT_EQ(5u, cbor_written(w));   // never split
    // Counts the refused item too: 5 bytes written and 5 that did not fit.
    EXPECT_EQ(10u, w.requested);
    cbor_put_head(w, cbor_head_int(1));   // nothing after a failure
    EXPECT_EQ(10u, w.requested);
    EXPECT_EQ("8263616263", Hex(Bytes(buf, 5)));

    cbor_writer_init(w, buf, sizeof buf);
    // The length has to be refused before the text is touched, as "x" is nowhere near that long.
    cbor_put_text(w, "x", 0x100000000ull);   // would need the 8-byte argument
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(0u, cbor_written(w));
}

// The waits double from 100 up to 12800, and the last is cut to what is left of the time-out: with
// 1000, 100 + 200 + 400 leaves 300. A time-out of 0 allows no wait, and -1 sets no limit, which is
// why the loop below stops at 10.
TEST(MQTTCodec, BusyPipeBackOffSchedule)
{
    struct Case {
        int32_t timeout;
        std::vector<int64_t> waits;
    } cases[] = {
        {1000, {100, 200, 400, 300}},
        {0, {}},
        {100, {100}},
        {250, {100, 150}},
        {-1, {100, 200, 400, 800, 1600, 3200, 6400, 12800, 12800, 12800}},
    };
    for (const Case& c : cases) {
        mqtt_backoff b;
        std::vector<int64_t> got;
        int64_t d;
        while (got.size() < 10 && (d = mqtt_backoff_next(b, c.timeout)) >= 0) got.push_back(d);
        EXPECT_EQ(c.waits, got) << c.timeout;
    }
}

// The transport against a peer of the test's own on a pipe.
class MQTTPipeTest : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        VykPlatform::PipeError err;
        listener = VykPlatform::LocalPipeListen(name, 1, err);
        ASSERT_GE(listener, 0);
        // The record keeps a pointer into name, so name must not change while s is in use.
        s.path = name.c_str();
        s.pathLength = name.size();
        s.clientId = "t";
        s.clientIdLength = 1;
    }
    void TearDown() override
    {
        mqtts_close(s);
        // Tests that close the peer themselves set it back to -1, so that it is not closed a
        // second time here.
        if (peer >= 0) VykPlatform::LocalPipeClose(peer);
        VykPlatform::LocalPipeClose(listener);
        PlatformRootTest::TearDown();
    }
    // Waits without limit, so it is called after the client side has opened the pipe. It
    // overwrites peer; an earlier one has to be closed first.
    int Accept()
    {
        VykPlatform::PipeError err;
        VykPlatform::LocalPipeWait(listener, false, nullptr, -1, err);
        peer = VykPlatform::LocalPipeAccept(listener, err);
        return peer;
    }
    std::string PeerRead(size_t n)
    {
        std::string out;
        VykPlatform::PipeError err;
        // A read may bring less than was asked for, hence the loop. It never takes more than n
        // bytes, so later ones stay in the pipe, and an error returns what has arrived so far.
        while (out.size() < n) {
            char buf[256];
            VykPlatform::LocalPipeWait(peer, false, nullptr, -1, err);
            const long got = VykPlatform::LocalPipeRead(peer, buf, std::min(sizeof buf, n - out.size()), err);
            if (got < 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    std::string name = "\\\\.\\pipe\\wire";
    int listener = -1;
    int peer = -1;
    mqtt_socket s;
    mqtt_waiter w;
};

TEST_F(MQTTPipeTest, ConnectWritesTheConnectPacketAndReadsWhatThePeerSends)
{
    // Opening and writing succeed before the peer accepts, which is what lets a single thread play
    // both sides.
    ASSERT_TRUE(mqtts_connect(s, w));
    EXPECT_TRUE(s.open);
    ASSERT_GE(Accept(), 0);
    EXPECT_EQ(Hex(std::string("\x10\x11\x00\x04MQTT\x04\xc0\x00\x00\x00\x01t\x00\x00\x00\x00", 19)), Hex(PeerRead(19)));
    VykPlatform::PipeError err;
    ASSERT_EQ(4, VykPlatform::LocalPipeWrite(peer, "\x20\x02\x00\x00", 4, err));
    unsigned char buf[16];
    // Returns the 4 bytes that are there and does not wait for the buffer to fill.
    EXPECT_EQ(4u, mqtts_read(s, w, buf, sizeof buf));

    // QoS 2 writes nothing; a packet that does not fit is "write len==0".
    EXPECT_TRUE(mqtts_publish(s, w, 2, "a", 1, 1));
    const std::string topic(1020, 't');
    EXPECT_FALSE(mqtts_publish(s, w, 0, topic.data(), topic.size(), 1));
    EXPECT_STREQ("write len==0", s.where);
    // The packet was refused before a byte was written, so the stream is still in step and the
    // pipe stays open.
    EXPECT_TRUE(s.open);

    EXPECT_TRUE(mqtts_disconnect(s, w));
    EXPECT_FALSE(s.open);
    // The DISCONNECT can still be read by the peer after the client has closed its end.
    EXPECT_EQ("\xe0", PeerRead(2).substr(0, 1));
}

TEST_F(MQTTPipeTest, TimeOutsCancelsAndAClosedPeerEndReadsAndWrites)
{
    w.timeout = 30;
    ASSERT_TRUE(mqtts_open(s, w));
    ASSERT_GE(Accept(), 0);
    unsigned char buf[16];
    // A silent peer: the read times out, the pipe is closed.
    EXPECT_EQ(0u, mqtts_read(s, w, buf, sizeof buf));
    EXPECT_STREQ("wait read", s.where);
    EXPECT_EQ(uint32_t(VykPlatform::kErrorTimeout), s.code);
    EXPECT_FALSE(s.open);
    VykPlatform::LocalPipeClose(peer);
    peer = -1;

    // A peer that closes mid-packet: the read fails, nothing hangs.
    w.timeout = -1;
    // The same record is opened again after the time-out closed it.
    ASSERT_TRUE(mqtts_open(s, w));
    ASSERT_GE(Accept(), 0);
    VykPlatform::PipeError err;
    VykPlatform::LocalPipeWrite(peer, "\x30\x10\x00", 3, err);
    VykPlatform::LocalPipeClose(peer);
    peer = -1;
    // Bytes already in the pipe are delivered before the closed end is noticed. mqtts_read passes
    // on raw bytes, so an unfinished packet is no error at this level.
    EXPECT_EQ(3u, mqtts_read(s, w, buf, sizeof buf));
    EXPECT_EQ(0u, mqtts_read(s, w, buf, sizeof buf));
    EXPECT_EQ(uint32_t(VykPlatform::kErrorBrokenPipe), s.code);
    EXPECT_FALSE(s.open);
    // Writing on the closed record fails with "write".
    EXPECT_FALSE(mqtts_write(s, w, "x", 1));
    EXPECT_STREQ("write", s.where);

    // The cancel event ends a read without limit and marks the waiter done for good.
    ASSERT_TRUE(mqtts_open(s, w));
    ASSERT_GE(Accept(), 0);
    w.cancel = std::make_shared<VykPlatform::VykEvent>(true);
    // The event may be set before the read starts or while it waits; both have to end it.
    std::thread setter([this] { w.cancel->Set(); });
    EXPECT_EQ(0u, mqtts_read(s, w, buf, sizeof buf));
    setter.join();
    EXPECT_STREQ("isdone", s.where);
    // A cancel is no system error, so the code is 0 and only the step is named.
    EXPECT_EQ(0u, s.code);
    EXPECT_TRUE(w.done);
    EXPECT_TRUE(s.open);   // a cancel leaves the pipe to its owner
    // The pipe is open, so it is the waiter marked done that stops the write and the open after
    // it.
    EXPECT_FALSE(mqtts_write(s, w, "x", 1));
    EXPECT_FALSE(mqtts_open(s, w));
    EXPECT_STREQ("isdone", s.where);
}

TEST_F(MQTTPipeTest, ABusyPipeBacksOffUntilTheTimeOutOrTheCancel)
{
    // Fill the listener's queue so that the pipe is busy.
    std::vector<int> held;
    VykPlatform::PipeError err;
    int fd;
    while (held.size() < 8 && (fd = VykPlatform::LocalPipeOpen(name, err)) >= 0) held.push_back(fd);
    ASSERT_EQ(VykPlatform::kErrorPipeBusy, err.code);

    w.timeout = 150;
    // By the back-off schedule 150 allows a wait of 100 and one of 50 before giving up.
    EXPECT_FALSE(mqtts_open(s, w));
    EXPECT_STREQ("connect timeout", s.where);
    EXPECT_EQ(231u, s.code);
    // Unlike a cancel, a time-out does not use up the waiter, so w serves for the next attempt.
    EXPECT_FALSE(w.done);

    w.timeout = -1;
    w.cancel = std::make_shared<VykPlatform::VykEvent>(true);
    std::thread setter([this] { w.cancel->Set(); });
    // There is no time limit now, so only the cancel can end the waiting between the attempts.
    EXPECT_FALSE(mqtts_open(s, w));
    setter.join();
    EXPECT_STREQ("isdone", s.where);
    EXPECT_TRUE(w.done);
    for (int h : held) VykPlatform::LocalPipeClose(h);

    // Nobody serving the name is not a busy pipe: it fails at once.
    mqtt_waiter fresh;
    const std::string other = "\\\\.\\pipe\\nobody";
    s.path = other.c_str();
    s.pathLength = other.size();
    EXPECT_FALSE(mqtts_open(s, fresh));
    EXPECT_STREQ("CreateFile", s.where);
    EXPECT_EQ(2u, s.code);
}
