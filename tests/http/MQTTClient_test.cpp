#include "http/MQTT.h"
#include "threadMgr/Runnable.h"
#include "FakeBroker.h"
#include "MosquittoBroker.h"
#include "../platform/PlatformRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace VykCore;

namespace {

const char kPipe[] = "\\\\.\\pipe\\mqtt-test";

struct Received {
    std::vector<MQTTMessage> messages;
    CMQTT* cancelAfter = nullptr;   // cancelled in the callback when set
};

void Collect(const MQTTMessage* m, void* user)
{
    Received* r = static_cast<Received*>(user);
    r->messages.push_back(*m);
    if (r->cancelAfter) r->cancelAfter->Cancel();
}

std::string Latin1(const wxString& s)
{
    std::string out;
    for (wxUniChar c : s) out.push_back(char(c.GetValue()));
    return out;
}

wxString FromLatin1(const std::string& s) { return wxString(s.data(), wxConvISO8859_1, s.size()); }

class MQTTClientTest : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        CMQTTClient::SetAuth(kPipe, "vyk", "secret");
    }
    void TearDown() override
    {
        broker.Stop();
        CMQTTClient::SetAuth("", "", "");
        PlatformRootTest::TearDown();
    }
    // Starts the broker, or skips the test when it cannot run here.
    bool StartBroker(VykTest::MosquittoBroker::Auth auth = VykTest::MosquittoBroker::FileAuth)
    {
        if (!VykTest::MosquittoBroker::Available()) return false;
        std::string why;
        started = broker.Start(m_dir, kPipe, auth, why);
        if (!started) skipWhy = why;
        return started;
    }
    VykTest::MosquittoBroker broker;
    bool started = false;
    std::string skipWhy = "mosquitto is not installed";
};

#define REQUIRE_BROKER(...)                                      \
    do {                                                         \
        if (!StartBroker(__VA_ARGS__)) GTEST_SKIP() << skipWhy; \
    } while (0)

} // namespace

TEST_F(MQTTClientTest, ProcessWideCredentials)
{
    EXPECT_FALSE(CMQTTClient::SetAuth(kPipe, "vyk", "secret"));   // as stored
    EXPECT_TRUE(CMQTTClient::SetAuth(kPipe, "vyk", "Secret"));    // case counts
    wxString path, user, password;
    EXPECT_TRUE(CMQTTClient::GetAuth(path, user, password));
    EXPECT_EQ(kPipe, path);
    EXPECT_EQ("vyk", user);
    EXPECT_EQ("Secret", password);
    EXPECT_TRUE(CMQTTClient::SetAuth(kPipe, "", "secret"));
    EXPECT_FALSE(CMQTTClient::GetAuth(path, user, password));

    CMQTTClient client("c1");
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ("Global auth is not set for Connect", client.GetLastError());
}

TEST_F(MQTTClientTest, BadCallsFailWithoutAnyIO)
{
    // No broker at all: a call that reached the pipe would fail with "CreateFile".
    CMQTTClient client("c1");
    struct Case {
        bool (*call)(CMQTTClient&);
        const char* error;
    } cases[] = {
        {[](CMQTTClient& c) { return c.Publish(2, "a/b", "x"); }, "Unsupported QoS 2 [publish]"},
        {[](CMQTTClient& c) { return c.Publish(-1, "a/b", "x"); }, "Unsupported QoS -1 [publish]"},
        {[](CMQTTClient& c) { return c.Publish(0, "a/+", "x"); }, "Invalid topic [publish]"},
        {[](CMQTTClient& c) { return c.Publish(0, "", "x"); }, "Invalid topic [publish]"},
        {[](CMQTTClient& c) { return c.Publish(0, "a", wxString::FromUTF8("\xe2\x82\xac")); },
         "Payload character U+20AC is not ISO 8859-1 [publish]"},
        {[](CMQTTClient& c) { return c.Subscribe("a/#", nullptr, nullptr); }, "No callback [subscribe]"},
        {[](CMQTTClient& c) { return c.Subscribe("", Collect, nullptr); }, "Invalid topic filter [subscribe]"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call(client));
        EXPECT_EQ(c.error, client.GetLastError());
        EXPECT_FALSE(client.IsConnected());
    }
    // Then a real attempt shows the pipe step.
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(client.GetLastError().EndsWith("[CreateFile]")) << client.GetLastError();
}

TEST_F(MQTTClientTest, PublishSubscribeAndServeThroughTheBroker)
{
    REQUIRE_BROKER();
    CMQTTClient reader("reader");
    Received all, exact;
    all.cancelAfter = &reader;
    ASSERT_TRUE(reader.Subscribe("a/b", Collect, &exact)) << reader.GetLastError();
    ASSERT_TRUE(reader.Subscribe("a/#", Collect, &all)) << reader.GetLastError();
    EXPECT_TRUE(reader.IsConnected());

    CMQTTClient writer("writer");
    ASSERT_TRUE(writer.Publish(1, "a/b", wxString(wxUniChar(0xE9)))) << writer.GetLastError();
    ASSERT_TRUE(writer.Publish(0, "a/c", "")) << writer.GetLastError();

    // The callback cancels: Serve returns true after it.
    EXPECT_TRUE(reader.Serve(-1)) << reader.GetLastError();
    ASSERT_EQ(1u, all.messages.size());
    EXPECT_TRUE(exact.messages.empty());   // ascending order, first match only
    EXPECT_EQ("a/#", all.messages[0].filter);
    EXPECT_EQ("a/b", all.messages[0].topic);
    EXPECT_EQ(wxString(wxUniChar(0xE9)), all.messages[0].payload);
    EXPECT_EQ(1, all.messages[0].qos);
    EXPECT_TRUE(reader.ShouldCloseConnection());
    // Done for good: later calls fail at once.
    EXPECT_FALSE(reader.Publish(0, "a/b", "x"));
    EXPECT_TRUE(reader.GetLastError().EndsWith("[isdone]")) << reader.GetLastError();
}

TEST_F(MQTTClientTest, AMessageLargerThanTheBufferArrivesWhole)
{
    REQUIRE_BROKER();
    CMQTTClient reader("reader");
    Received got;
    got.cancelAfter = &reader;
    ASSERT_TRUE(reader.Subscribe("big/#", Collect, &got));
    std::string payload(100000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i % 251);
    CMQTTClient writer("writer");
    ASSERT_TRUE(writer.Publish(1, "big/one", FromLatin1(payload))) << writer.GetLastError();
    EXPECT_TRUE(reader.Serve(-1)) << reader.GetLastError();
    ASSERT_EQ(1u, got.messages.size());
    EXPECT_EQ(payload, Latin1(got.messages[0].payload));
}

TEST_F(MQTTClientTest, PayloadBytesReachMosquittoSubAndComeFromMosquittoPub)
{
    REQUIRE_BROKER();
    const std::string out = m_dir + "/sub.out";
    std::vector<std::string> sub = broker.Client("mosquitto_sub", "sub-lat");
    for (const char* a : {"-t", "lat/x", "-C", "1", "-N", "-W", "20"}) sub.push_back(a);
    const pid_t pid = VykTest::Spawn(sub, out);
    ASSERT_TRUE(broker.WaitLog("Sending SUBACK to sub-lat"));
    CMQTTClient writer("writer");
    ASSERT_TRUE(writer.Publish(0, "lat/x", wxString(wxUniChar(0xE9)) + "\x01z")) << writer.GetLastError();
    EXPECT_EQ(0, VykTest::WaitProgram(pid));
    EXPECT_EQ("\xe9\x01z", VykTest::ReadWholeFile(out));

    CMQTTClient reader("reader");
    Received got;
    got.cancelAfter = &reader;
    ASSERT_TRUE(reader.Subscribe("in/#", Collect, &got));
    std::vector<std::string> pub = broker.Client("mosquitto_pub", "pub-in");
    for (const char* a : {"-t", "in/x", "-m", "hello", "-q", "1"}) pub.push_back(a);
    ASSERT_EQ(0, VykTest::RunProgram(pub));
    EXPECT_TRUE(reader.Serve(-1)) << reader.GetLastError();
    ASSERT_EQ(1u, got.messages.size());
    EXPECT_EQ("in/x", got.messages[0].topic);
    EXPECT_EQ("hello", got.messages[0].payload);
}

TEST_F(MQTTClientTest, ServingASilentBrokerEndsWithTheTimeOut)
{
    REQUIRE_BROKER();
    CMQTTClient client("quiet");
    Received got;
    ASSERT_TRUE(client.Subscribe("nothing/#", Collect, &got));
    EXPECT_FALSE(client.Serve(200));
    EXPECT_TRUE(client.GetLastError().EndsWith("[wait read]")) << client.GetLastError();
    EXPECT_FALSE(client.IsConnected());
    // The next call connects again.
    EXPECT_TRUE(client.Publish(0, "nothing/x", "y")) << client.GetLastError();
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(MQTTClientTest, ConnectReusesAnEqualTokenAndReconnectsForNewCredentials)
{
    REQUIRE_BROKER();
    CMQTTClient client("token");
    ASSERT_TRUE(client.Connect()) << client.GetLastError();
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(1u, broker.Count("New client connected"));
    ASSERT_TRUE(CMQTTClient::SetAuth(kPipe, "limited", "limitpw"));
    ASSERT_TRUE(client.Connect()) << client.GetLastError();
    EXPECT_TRUE(broker.WaitLog("New client connected", 2));
    EXPECT_TRUE(broker.WaitLog("Received DISCONNECT from token"));
}

TEST_F(MQTTClientTest, ARefusedConnectionIsAFailureWithTheBrokersCode)
{
    REQUIRE_BROKER();
    CMQTTClient::SetAuth(kPipe, "vyk", "wrong");
    CMQTTClient client("refused");
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ("Connection refused: not authorized (5) [connect]", client.GetLastError());
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(MQTTClientTest, ARefusedSubscriptionIsAFailureAndKeepsNoCallback)
{
    REQUIRE_BROKER(VykTest::MosquittoBroker::DynamicSecurity);
    CMQTTClient::SetAuth(kPipe, "limited", "limitpw");
    CMQTTClient client("limited");
    Received got;
    EXPECT_FALSE(client.Subscribe("secret/#", Collect, &got));
    EXPECT_EQ("Subscription refused (128) [subscribe]", client.GetLastError());
    EXPECT_TRUE(client.Subscribe("allowed/#", Collect, &got)) << client.GetLastError();
}

TEST_F(MQTTClientTest, APubackConfirmsOnlyItsOwnPacket)
{
    VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
        b.ReadPacket();                                 // CONNECT
        b.Send(std::string("\x20\x02\x00\x00", 4));     // CONNACK
        const std::string publish = b.ReadPacket();
        const std::string id = publish.substr(publish.size() - 3, 2);   // before the 1-byte payload
        b.Send(std::string("\x40\x02\x7f\x7f", 4));     // someone else's PUBACK
        b.Send(std::string("\x40\x02", 2) + id);
        b.ReadPacket();                                 // the second publish
        b.Send(std::string("\x40\x02\x7f\x7f", 4));     // only a wrong one, then the end
        b.Close();
    });
    ASSERT_TRUE(fake.Listening());
    CMQTTClient client("acks", 5000);
    EXPECT_TRUE(client.Publish(1, "t", "x")) << client.GetLastError();
    EXPECT_FALSE(client.Publish(1, "t", "x"));
    EXPECT_EQ("Missing puback [publish]", client.GetLastError());
}

TEST_F(MQTTClientTest, BrokerFaultsEndWithAClearError)
{
    struct Case {
        const char* name;
        std::string reply;   // what the broker sends after the CONNECT, then it closes
        bool close;
        const char* error;
    } cases[] = {
        {"never answers", "", false, "Missing connack [connect]"},
        {"closes at once", "", true, "Missing connack [connect]"},
        {"five length bytes", std::string("\x20\xff\xff\xff\xff\x01", 6), false, "Missing connack [connect]"},
        {"closes mid-packet", std::string("\x20\x02\x00", 3), true, "Missing connack [connect]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VykTest::FakeBroker fake(kPipe, [&c](VykTest::FakeBroker& b) {
            b.ReadPacket();
            if (!c.reply.empty()) b.Send(c.reply);
            if (!c.close) b.WaitForClose();
        });
        ASSERT_TRUE(fake.Listening());
        CMQTTClient client("faults", 300);
        EXPECT_FALSE(client.Connect());
        EXPECT_EQ(c.error, client.GetLastError());
        EXPECT_FALSE(client.IsConnected());
    }

    // A malformed packet while serving: "Stream malformed" and a closed pipe.
    VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
        b.ReadPacket();
        b.Send(std::string("\x20\x02\x00\x00", 4));
        b.Send(std::string("\x40\x00", 2));   // a PUBACK without its packet id
        b.WaitForClose();
    });
    CMQTTClient client("malformed", 2000);
    ASSERT_TRUE(client.Connect()) << client.GetLastError();
    EXPECT_FALSE(client.Serve(-1));
    EXPECT_EQ("Stream malformed [decode]", client.GetLastError());
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(MQTTClientTest, TheCreatingThreadsExitEventEndsServe)
{
    VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
        b.ReadPacket();
        b.Send(std::string("\x20\x02\x00\x00", 4));
        b.WaitForClose();
    });
    std::atomic<bool> connected{false};
    std::atomic<int> served{-1};
    wxString error;
    class Worker : public CRunnable {
    public:
        explicit Worker(std::function<void()> body) : m_body(std::move(body)) {}
        ~Worker() override { StopThread(nullptr); }
        const char* GetThreadName() override { return "mqtt-serve"; }
        void OnRun() override { m_body(); }

    private:
        std::function<void()> m_body;
    };
    Worker worker([&] {
        CMQTTClient client("runnable");
        connected = client.Connect();
        if (!connected) error = client.GetLastError();
        served = client.Serve(-1) ? 1 : 0;
    });
    worker.startWithDefaults();
    while (!connected && served < 0) VykPlatform::SleepMs(5);
    EXPECT_TRUE(connected) << error;
    worker.interrupt();
    worker.join();
    EXPECT_EQ(1, served.load());
}

namespace {

struct Nested {
    CMQTTClient* client;
    bool published = false;
};

void PublishFromCallback(const MQTTMessage*, void* user)
{
    Nested* n = static_cast<Nested*>(user);
    n->published = n->client->Publish(1, "t/inner", "y");
}

} // namespace

TEST_F(MQTTClientTest, APublishFromACallbackAndTheOneOutsideEachGetTheirAck)
{
    VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
        b.ReadPacket();                                              // CONNECT
        b.Send(std::string("\x20\x02\x00\x00", 4));
        b.ReadPacket();                                              // SUBSCRIBE, id 1
        b.Send(std::string("\x90\x03\x00\x01\x01", 5));
        b.ReadPacket();                                              // outer PUBLISH, id 2
        b.Send(std::string("\x30\x05\x00\x03t/x", 7));               // a message first
        b.ReadPacket();                                              // inner PUBLISH, id 3
        b.Send(std::string("\x40\x02\x00\x02", 4) + std::string("\x40\x02\x00\x03", 4));
        b.WaitForClose();
    });
    CMQTTClient client("nested", 5000);
    Nested n{&client};
    ASSERT_TRUE(client.Subscribe("t/#", PublishFromCallback, &n)) << client.GetLastError();
    EXPECT_TRUE(client.Publish(1, "t/outer", "x")) << client.GetLastError();
    EXPECT_TRUE(n.published);
    client.Disconnect();
}

TEST_F(MQTTClientTest, AMessageHeadLargerThanTheBufferIsBufferTooSmall)
{
    VykTest::FakeBroker fake(kPipe, [](VykTest::FakeBroker& b) {
        b.ReadPacket();
        b.Send(std::string("\x20\x02\x00\x00", 4));
        b.Send(std::string("\x30\xd4\x0f\x07\xd0", 5) + std::string(2000, 't'));
        b.WaitForClose();
    });
    CMQTTClient client("toolong", 5000);
    ASSERT_TRUE(client.Connect()) << client.GetLastError();
    EXPECT_FALSE(client.Serve(-1));
    EXPECT_EQ("Buffer too small [fetch]", client.GetLastError());
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(MQTTClientTest, APathThatIsNoLocalPipeNameIsRefused)
{
    for (const char* path : {"/tmp/broker.sock", "\\\\.\\pipe\\..", "\\\\server\\pipe\\x"}) {
        CMQTTClient::SetAuth(path, "vyk", "secret");
        CMQTTClient client("paths");
        EXPECT_FALSE(client.Connect());
        EXPECT_EQ("Invalid argument [CreateFile]", client.GetLastError()) << path;
    }
}
