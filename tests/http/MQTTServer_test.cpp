/*
 * Runs CMQTTServer once against a real mosquitto broker and once against a scripted fake that
 * plays exact bytes. With mosquitto, a second thread owns the server and loops over ReadCommand,
 * ReadContent and Respond, while the test thread publishes commands and collects the replies
 * through the mosquitto command-line programs. What the server saw is handed back in a list under
 * a mutex and read after the thread is joined. Commands are published only once the broker has
 * logged the SUBACK for the server, since a message sent before the subscription exists would be
 * lost. In the scripted tests the server runs on the test's own thread and the fake sends the
 * packets.
 */
#include "http/MQTTServer.h"
#include "http/MQTT.h"
#include "FakeBroker.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "../platform/PlatformRoot.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace VykCore;

namespace {

const char kPipe[] = "\\\\.\\pipe\\mqtt-server";

std::string Utf8(const wxString& s)
{
    // The converted buffer has to stay alive while the string copies from it, hence the named
    // local. Passing the length keeps embedded NULs.
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// Builds a whole QoS 0 PUBLISH. The pack function writes only the head but needs the payload size,
// because the length in the head counts the payload too: "vyk/HBDONE@x" with no payload gives 30
// 0e 00 0c and the 12 topic bytes, 0e being 2 + 12.
std::string Publish0(const std::string& topic, const std::string& payload)
{
    unsigned char head[kMqttBufferSize];
    const size_t n = mqtt_pack_publish0(head, topic.data(), topic.size(), payload.size());
    return std::string(reinterpret_cast<char*>(head), n) + payload;
}

// As Publish0, but at QoS 1: the head ends with the two bytes of the packet id, which the receiver
// has to repeat in its PUBACK.
std::string Publish1(uint32_t id, const std::string& topic, const std::string& payload)
{
    unsigned char head[kMqttBufferSize];
    const size_t n = mqtt_pack_publish1(head, id, topic.data(), topic.size(), payload.size());
    return std::string(reinterpret_cast<char*>(head), n) + payload;
}

// What the serving loop saw of one command.
struct Seen {
    std::string command, url, reply, content, acceptEncoding;
    // The length the server reported, kept apart from content so that a test can check both.
    uint64_t length = 0;
};

// Serves commands on its own thread (the server belongs to the thread that made it):
// answers each with a body naming the command, until "vyk/HBDONE" or a failure.
class ServingThread {
public:
    ServingThread()
    {
        // The thread is started in the constructor's body, not in an initializer: m_lock, m_seen
        // and m_ended are declared after m_thread and would not exist yet if the loop began
        // earlier.
        m_thread = std::thread([this] {
            CMQTTServer server("vyk-server");
            server.SetToken(kPipe, "vyk", "secret");
            server.SetUserAgent("vyk-agent/1.0");
            server.AddHTTPHeader("Content-Type", "text/plain");
            // ReadCommand also returns true for the end topic, so ShouldCloseConnection has to be
            // asked after each read and before the command is handled.
            while (server.ReadCommand() && !server.ShouldCloseConnection()) {
                Seen s;
                s.command = Utf8(server.GetReceivedCommand());
                s.url = Utf8(server.GetReceivedCommandURL());
                s.reply = Utf8(server.GetReplyTopic());
                s.length = server.GetReceivedContentLength();
                s.acceptEncoding = Utf8(server.GetReceivedHeader("Accept-Encoding"));
                wxMemoryOutputStream out;
                int status = 0;
                wxString text;
                // The payload is read before answering because the reply body states its size, as
                // in "POST /missing 5000".
                if (!server.ReadContent(out, status, text)) break;
                s.content.assign(static_cast<const char*>(out.GetOutputStreamBuffer()->GetBufferStart()),
                                 size_t(out.GetLength()));
                const std::string body = s.command + " " + s.url + " " + std::to_string(s.content.size());
                wxMemoryInputStream in(body.data(), body.size());
                const bool answered = server.Respond(s.url == "/missing" ? 404 : 200,
                                                     s.url == "/missing" ? "Not Found" : "OK", in);
                {
                    // The record is added after Respond, so a subscriber can hold the reply before
                    // the record is in the list. Join before counting on SeenSoFar.
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_seen.push_back(s);
                }
                // Leaves the loop only after recording, so a command whose answer failed is still
                // in the list.
                if (!answered) break;
            }
            // Reached by each way out of the loop, the end topic and failures alike. The server is
            // destroyed after this line, so Ended() does not yet mean that the thread has
            // finished.
            m_ended = true;
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so a test that returns
    // early needs this join too; after an explicit Join it does nothing.
    ~ServingThread() { Join(); }
    void Join()
    {
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<Seen> SeenSoFar()
    {
        // Copies under the lock, so the caller's list does not change while the thread goes on
        // adding.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    bool Ended() const { return m_ended; }

private:
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Seen> m_seen;
    // Atomic because the test thread polls it without taking m_lock.
    std::atomic<bool> m_ended{false};
};

class MQTTServerTest : public PlatformRootTest {
protected:
    void TearDown() override
    {
        // The broker works in m_dir, so it is stopped before the base class tears down. This also
        // runs in tests that started no broker or stopped it themselves.
        broker.Stop();
        PlatformRootTest::TearDown();
    }
    bool StartBroker()
    {
        // On false, skipWhy holds the reason for the caller's GTEST_SKIP: the default text when
        // mosquitto is missing, or what Start reported.
        if (!VykTest::MosquittoBroker::Available()) return false;
        std::string why;
        if (!broker.Start(m_dir, kPipe, VykTest::MosquittoBroker::FileAuth, why)) {
            skipWhy = why;
            return false;
        }
        return true;
    }
    // Starts mosquitto_sub for one message on the topic, writing it to a file.
    pid_t Subscribe(const std::string& topic, const std::string& id, const std::string& out)
    {
        std::vector<std::string> sub = broker.Client("mosquitto_sub", id);
        // Exit after one message, add no newline to the payload, and give up after 30 seconds. The
        // added newline would show up as a byte left over in Decode.
        for (const char* a : {"-C", "1", "-N", "-W", "30"}) sub.push_back(a);
        sub.push_back("-t");
        sub.push_back(topic);
        const pid_t pid = VykTest::Spawn(sub, out);
        // Without this wait the command could be answered before the subscription exists. Each
        // subscriber needs its own id, or the log line of an earlier one would satisfy the wait.
        EXPECT_TRUE(broker.WaitLog("Sending SUBACK to " + id));
        return pid;
    }
    int Pub(const std::string& topic, const std::string& message, const char* qos = "0")
    {
        std::vector<std::string> pub = broker.Client("mosquitto_pub", "pub");
        for (const std::string& a : {std::string("-q"), std::string(qos), std::string("-t"), topic})
            pub.push_back(a);
        if (message.empty()) {
            pub.push_back("-n");
        } else {
            // The message goes through a file so that raw bytes and large payloads do not have to
            // pass as a program argument; an empty one is sent with -n instead.
            const std::string file = m_dir + "/message";
            VykTest::WriteWholeFile(file, message);
            pub.push_back("-f");
            pub.push_back(file);
        }
        return VykTest::RunProgram(pub);
    }
    // The reply decoded by cbor2: a JSON text of the four items, the body and what is left.
    std::string Decode(const std::string& file)
    {
        // cbor2.load takes one item at a time from the stream, so the head and the body are read
        // in turn and the rest is counted. Latin-1 maps each byte to one character, so no body
        // fails to decode, and sorted keys give a fixed text to compare.
        const std::string script =
            "import cbor2,io,json,sys\n"
            "s = io.BytesIO(open(sys.argv[1], 'rb').read())\n"
            "head = cbor2.load(s)\n"
            "body = cbor2.load(s)\n"
            "print(json.dumps({'head': head, 'body': body.decode('latin-1'), 'bytes': isinstance(body, bytes),\n"
            "                  'left': len(s.read())}, sort_keys=True))\n";
        std::string out;
        EXPECT_EQ(0, VykTest::RunProgram({python, "-c", script, file}, &out));
        return out;
    }
    VykTest::MosquittoBroker broker;
    std::string skipWhy = "mosquitto is not installed";
    std::string python = VykTest::PythonWithCbor();
};

} // namespace

TEST_F(MQTTServerTest, CommandsFromMosquittoPubAreAnsweredWithTheCborReply)
{
    if (python.empty()) GTEST_SKIP() << "python3-cbor2 is not installed";
    if (!StartBroker()) GTEST_SKIP() << skipWhy;
    // Capturing starts before the serving thread does, so that anything the server prints is
    // caught; the text is fetched after Join and has to be empty.
    testing::internal::CaptureStdout();
    ServingThread serving;
    ASSERT_TRUE(broker.WaitLog("Sending SUBACK to vyk-server"));

    const std::string r1 = m_dir + "/r1";
    pid_t pid = Subscribe("reply/1", "sub-r1", r1);
    // The topic splits into the command GET, the URL "/status" and, after the '@', the reply topic
    // "reply/1". The reply is two CBOR items: an array of status, text, header map and an empty
    // array, then the body as a byte string.
    ASSERT_EQ(0, Pub("vyk/GET/status@reply/1", ""));
    EXPECT_EQ(0, VykTest::WaitProgram(pid));
    EXPECT_EQ("{\"body\": \"GET /status 0\", \"bytes\": true, \"head\": [200, \"OK\", {\"Content-Type\": "
              "\"text/plain\", \"User-Agent\": \"vyk-agent/1.0\"}, []], \"left\": 0}\n",
              Decode(r1));

    // A POST at QoS 1 whose payload is larger than the read buffer; a reply topic under
    // "vyk/" comes back to the server itself and is skipped there.
    std::string payload(5000, 'p');
    // 0xe9 followed by 'p' is not valid UTF-8, so the content compares equal only if it is passed
    // on as raw bytes.
    payload[0] = '\xe9';
    const std::string r2 = m_dir + "/r2";
    pid = Subscribe("vyk/answers/2", "sub-r2", r2);
    ASSERT_EQ(0, Pub("vyk/POST/missing@vyk/answers/2", payload, "1"));
    EXPECT_EQ(0, VykTest::WaitProgram(pid));
    EXPECT_EQ("{\"body\": \"POST /missing 5000\", \"bytes\": true, \"head\": [404, \"Not Found\", {\"Content-Type\": "
              "\"text/plain\", \"User-Agent\": \"vyk-agent/1.0\"}, []], \"left\": 0}\n",
              Decode(r2));

    // A topic that is no command is skipped, never answered as the one before.
    const std::string r3 = m_dir + "/r3";
    // The subscriber takes a single message, so an answer to the PUT would land in r3 in place of
    // the one to GET.
    pid = Subscribe("reply/3", "sub-r3", r3);
    ASSERT_EQ(0, Pub("vyk/PUT/x@reply/3", "ignored"));
    ASSERT_EQ(0, Pub("vyk/GET/after@reply/3", ""));
    EXPECT_EQ(0, VykTest::WaitProgram(pid));
    EXPECT_NE(std::string::npos, Decode(r3).find("\"GET /after 0\""));

    ASSERT_EQ(0, Pub("vyk/HBDONE", ""));
    serving.Join();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    const std::vector<Seen> seen = serving.SeenSoFar();
    // Neither the PUT, the server's own reply under "vyk/" nor the end topic leaves a record.
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("GET", seen[0].command);
    EXPECT_EQ("/status", seen[0].url);
    EXPECT_EQ("reply/1", seen[0].reply);
    // MQTT 3.1.1 messages carry no headers, so this value is supplied by the server class.
    EXPECT_EQ("deflate", seen[0].acceptEncoding);
    EXPECT_EQ("POST", seen[1].command);
    EXPECT_EQ(payload, seen[1].content);
    EXPECT_EQ(5000u, seen[1].length);
    EXPECT_EQ("/after", seen[2].url);
}

TEST_F(MQTTServerTest, QoS1CommandsAreAcknowledgedSoTheBrokerNeverStalls)
{
    if (!StartBroker()) GTEST_SKIP() << skipWhy;
    CMQTTClient::SetAuth(kPipe, "vyk", "secret");
    ServingThread serving;
    ASSERT_TRUE(broker.WaitLog("Sending SUBACK to vyk-server"));
    // Three times the broker's window of unacknowledged messages.
    CMQTTClient sender("sender");
    // The window is 60 / 3 = 20 messages, so without acknowledgements the broker would hold back
    // the 21st. The topics have no '@', so no reply is sent.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(sender.Publish(1, wxString::Format("vyk/GET/n%d", i), "x"));
    ASSERT_TRUE(sender.Publish(1, "vyk/HBDONE", ""));
    // Bounded wait: if the broker stalled, stopping it ends the server's wait.
    const uint64_t deadline = VykPlatform::MonotonicMillis() + 30000;
    while (!serving.Ended() && VykPlatform::MonotonicMillis() < deadline) VykPlatform::SleepMs(5);
    // Taken before the broker is stopped, because stopping it also ends the loop and sets the
    // flag.
    const bool all = serving.Ended();
    if (!all) broker.Stop();
    serving.Join();
    EXPECT_TRUE(all);
    const std::vector<Seen> seen = serving.SeenSoFar();
    ASSERT_EQ(60u, seen.size());
    for (int i = 0; i < 60; ++i) EXPECT_EQ("/n" + std::to_string(i), seen[size_t(i)].url);
    // SetAuth is static, so what it set is not undone by destroying the sender or the fixture.
    CMQTTClient::SetAuth("", "", "");
}

namespace {

// A stream that claims more bytes than it gives.
class ShortStream : public wxInputStream {
public:
    // Respond is told of 100 bytes, while OnSysRead gives 10 and then reports the end of the
    // stream.
    wxFileOffset GetLength() const override { return 100; }
    bool IsSeekable() const override { return true; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        if (m_pos >= 10) {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        // m_pos is below 10 here, so the subtraction cannot wrap around.
        const size_t n = size < 10 - m_pos ? size : 10 - m_pos;
        std::memset(buffer, 'b', n);
        m_pos += n;
        return n;
    }
    wxFileOffset OnSysTell() const override { return wxFileOffset(m_pos); }
    wxFileOffset OnSysSeek(wxFileOffset pos, wxSeekMode mode) override
    {
        // Seeking to the end goes by the claimed length, so a caller that measures the stream by
        // seeking also gets 100.
        if (mode == wxFromStart) m_pos = size_t(pos);
        if (mode == wxFromEnd) m_pos = size_t(100 + pos);
        return wxFileOffset(m_pos);
    }

private:
    size_t m_pos = 0;
};

} // namespace

TEST_F(MQTTServerTest, ServingAgainstAScriptedPeer)
{
    CLogCapture log;
    CMQTTServer server("scripted");
    server.SetToken(kPipe, "vyk", "secret");
    {
        VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
            b.ReadPacket();   // CONNECT
            const std::string subscribe = b.ReadPacket();
            // The length 0a is 2 for the id, 2 + 5 for the filter and 1 for the requested QoS. The
            // script reads this before it sends CONNACK, so the server has to write both packets
            // without waiting for an answer.
            EXPECT_EQ(std::string("\x82\x0a\x00\x01\x00\x05vyk/#\x01", 12), subscribe);
            // CONNACK and SUBACK go out in one write, so the server may find both in one read.
            b.Send(std::string("\x20\x02\x00\x00", 4) + std::string("\x90\x03\x00\x01\x01", 5));
            // Not a command, with a payload longer than the buffer; then a QoS 1 command.
            b.Send(Publish0("other/topic", std::string(3000, 'z')));
            b.Send(Publish1(0x0203, "vyk/GET/quiet", "abc"));
            // The next command is sent only after this read, so a server that did not acknowledge
            // would never get it. The id has two different bytes to show a swapped order.
            EXPECT_EQ(std::string("\x40\x02\x02\x03", 4), b.Read(4));   // acknowledged
            b.Send(Publish0("vyk/GET/big@r/x", ""));
            b.WaitForClose();
        });
        ASSERT_TRUE(fake.Listening());

        ASSERT_TRUE(server.ReadCommand());
        EXPECT_EQ("GET", server.GetReceivedCommand());
        EXPECT_EQ("/quiet", server.GetReceivedCommandURL());
        EXPECT_EQ(3u, server.GetReceivedContentLength());
        wxString name, value;
        // Names are matched without regard to case. Two headers exist, at index 0 and 1; index 2
        // and an empty name find nothing.
        ASSERT_TRUE(server.GetReceivedHeader("CONTENT-ENCODING", value));
        EXPECT_EQ("identity", value);
        EXPECT_TRUE(server.GetReceivedHeader(1, name, value));
        EXPECT_FALSE(server.GetReceivedHeader(2, name, value));
        EXPECT_FALSE(server.GetReceivedHeader("", value));
        // No reply topic: nothing is sent, and that is success.
        EXPECT_TRUE(server.Respond(200, "OK"));

        // A head that cannot fit: nothing is sent, the pipe is closed.
        ASSERT_TRUE(server.ReadCommand());
        EXPECT_EQ("r/x", server.GetReplyTopic());
        server.AddHTTPHeader("X-Big", wxString('v', 5000));
        EXPECT_FALSE(server.Respond(200, "OK"));
        EXPECT_TRUE(log.Has("MQTTServer::Respond() - header overfull"));
        EXPECT_FALSE(server.IsConnected());
        // The header has to go before the second half, or Respond would stop at the overfull head
        // there and not reach the short stream.
        EXPECT_TRUE(server.RemoveHTTPHeader("X-Big"));
        EXPECT_FALSE(server.RemoveHTTPHeader("X-Big"));
    }
    VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
        b.ReadPacket();
        b.ReadPacket();
        // Sent without a CONNACK or SUBACK before it: ReadCommand delivers the command all the
        // same.
        b.Send(Publish0("vyk/GET/bad@r/#", ""));
        b.Send(Publish0("vyk/GET/short@r/y", ""));
        // The answer to the short stream never completes: the server closes the pipe.
        b.WaitForClose();
    });
    ASSERT_TRUE(server.ReadCommand());   // connected and subscribed again
    EXPECT_EQ("r/#", server.GetReplyTopic());
    EXPECT_FALSE(server.Respond(200, "OK"));   // never published to a wildcard topic
    EXPECT_TRUE(log.Has("MQTTServer::Respond() - invalid reply topic"));
    // The refusal comes before anything is written, so the connection stays usable and the next
    // command is read from it.
    EXPECT_TRUE(server.IsConnected());
    ASSERT_TRUE(server.ReadCommand());
    ShortStream shortBody;
    // A packet states its length before its bytes, so an answer announced with 100 bytes of body
    // cannot be finished with 10, nor followed by another packet on the same pipe.
    EXPECT_FALSE(server.Respond(200, "OK", shortBody));
    EXPECT_TRUE(log.Has("MQTTServer::Respond() - read from responseData stream failed"));
    EXPECT_FALSE(server.IsConnected());
}

TEST_F(MQTTServerTest, EndTopicRefusalsAndMalformedPackets)
{
    // Each row is what the peer sends after CONNECT and SUBSCRIBE and the log text it must cause.
    // In "head too big" the topic claims 0x07d0 = 2000 bytes and 1100 arrive, more than the buffer
    // holds; "closed" stops one byte short of a CONNACK.
    struct Case {
        const char* name;
        std::string send;
        const char* log;
    } cases[] = {
        {"refused", std::string("\x20\x02\x00\x05", 4), "ReadCommand -- connection refused:5"},
        {"subscription refused", std::string("\x20\x02\x00\x00\x90\x03\x00\x01\x80", 9), "ReadCommand -- subscribe refused:128"},
        {"malformed", std::string("\x20\x02\x00\x00\x40\x00", 6), "ReadCommand -- read_next failed"},
        {"head too big", std::string("\x30\xd4\x0f\x07\xd0", 5) + std::string(1100, 't'), "ReadCommand -- buffer too small"},
        {"closed", std::string("\x20\x02\x00", 3), "read]:109"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VykTest::FakeBroker fake(kPipe, [&c](VykTest::FakeBroker& b) {
            b.ReadPacket();
            b.ReadPacket();
            b.Send(c.send);
        });
        CLogCapture log;
        CMQTTServer server("faults");
        server.SetToken(kPipe, "vyk", "secret");
        EXPECT_FALSE(server.ReadCommand());
        // Logged exactly once, and the failure is not mistaken for the end topic, which is what
        // ShouldCloseConnection reports.
        EXPECT_EQ(1u, log.Count(c.log));
        EXPECT_FALSE(server.IsConnected());
        EXPECT_FALSE(server.ShouldCloseConnection());
    }

    VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
        b.ReadPacket();
        b.ReadPacket();
        // The end topic is recognised with a reply topic attached as well.
        b.Send(Publish0("vyk/HBDONE@x", ""));
        b.WaitForClose();
    });
    CMQTTServer server("done");
    server.SetToken(kPipe, "vyk", "secret");
    EXPECT_TRUE(server.ReadCommand());
    EXPECT_TRUE(server.ShouldCloseConnection());
    EXPECT_FALSE(server.ReadCommand());
    int status = 0;
    wxString text;
    wxMemoryOutputStream out;
    EXPECT_FALSE(server.ReadContent(out, status, text));
    EXPECT_FALSE(server.Respond(200, "OK"));
    // Done: not even the DISCONNECT is written, but the pipe is closed.
    EXPECT_FALSE(server.Disconnect());
    EXPECT_FALSE(server.IsConnected());
}
