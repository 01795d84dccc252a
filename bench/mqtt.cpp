// MQTT over the local pipe, through a mosquitto broker on its Unix socket:
// - QoS 0 publish throughput of CMQTTClient (connect, a batch of publishes, disconnect) beside
//   mosquitto_pub -l sending the same payloads over one connection;
// - a command round trip through CMQTTServer (command published, answered with the CBOR
//   reply, reply received) beside a raw publish/subscribe round trip between two plain
//   clients (one publishes, the other echoes, the first receives the echo).
#include <benchmark/benchmark.h>

#include <wx/mstream.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "http/MQTT.h"
#include "http/MQTTServer.h"
#include "BenchMain.h"
#include "Peers.h"

using namespace VykCore;

namespace {

const char kPipe[] = "\\\\.\\pipe\\mqtt-bench";
const int kBatch = 5000;
const std::string kPayload(100, 'p');

VykBench::BrokerPeer g_peer;

bool SetUp()
{
    if (!g_peer.SetUp("vyk_bench_mqtt", kPipe, kBatch, kPayload)) return false;
    CMQTTClient::SetAuth(kPipe, "vyk", "secret");
    return true;
}

void BM_ClientPublishQos0(benchmark::State& state)
{
    if (!g_peer.Up()) {
        state.SkipWithError("mosquitto is not available");
        return;
    }
    const wxString payload(kPayload);
    for (auto _ : state) {
        CMQTTClient client("bench-pub");
        if (!client.Connect()) {
            state.SkipWithError("connect failed");
            return;
        }
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(client.Publish(0, "bench/load", payload));
        client.Disconnect();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ClientPublishQos0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: mosquitto_pub -l, one message per line of the same payloads, one connection.
void BM_MosquittoPubQos0(benchmark::State& state) { g_peer.PublishLinesAnchor(state); }
BENCHMARK(BM_MosquittoPubQos0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client that waits for the next message it receives.
class WaitingClient : public CMQTTClient {
public:
    explicit WaitingClient(const wxString& id) : CMQTTClient(id, 10000) {}
    // Waits at most ms for the next message.
    bool NextMessage(int ms = 10000)
    {
        const int32_t saved = m_waiter.timeout;
        m_waiter.timeout = ms;
        const bool ok = Wait(mqtt_publish);
        m_waiter.timeout = saved;
        return ok;
    }
};

void Ignore(const MQTTMessage*, void*) {}

void BM_CommandRoundTrip(benchmark::State& state)
{
    if (!g_peer.Up()) {
        state.SkipWithError("mosquitto is not available");
        return;
    }
    std::thread serving([] {
        CMQTTServer server("bench-server");
        server.SetToken(kPipe, "vyk", "secret");
        server.SetUserAgent("bench");
        const std::string body = "{\"status\":\"ok\"}";
        while (server.ReadCommand() && !server.ShouldCloseConnection()) {
            wxMemoryOutputStream content;
            int status;
            wxString text;
            server.ReadContent(content, status, text);
            wxMemoryInputStream in(body.data(), body.size());
            server.Respond(200, "OK", in);
        }
    });
    // The server answers once its subscription is in place: warm up on a topic of its own.
    WaitingClient warm("bench-warm");
    warm.Subscribe("reply/warm", Ignore, nullptr);
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        ready = warm.Publish(0, "vyk/GET/warm@reply/warm", "") && warm.NextMessage(50);
    }
    WaitingClient client("bench-cmd");
    bool ok = ready && client.Subscribe("reply/bench", Ignore, nullptr);
    for (auto _ : state) {
        if (!ok || !client.Publish(0, "vyk/GET/status@reply/bench", "") || !client.NextMessage()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    CMQTTClient stopper("bench-stop");
    stopper.Publish(0, "vyk/HBDONE", "");
    serving.join();
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// Anchor: two plain clients; one publishes, the other echoes, the first receives the echo.
struct Echo {
    CMQTTClient* self;
};

void EchoBack(const MQTTMessage* m, void* user)
{
    CMQTTClient* self = static_cast<Echo*>(user)->self;
    if (m->topic == "ping/stop") {
        self->Cancel();
        return;
    }
    self->Publish(0, "pong/bench", m->payload);
}

void BM_RawPubSubRoundTrip(benchmark::State& state)
{
    if (!g_peer.Up()) {
        state.SkipWithError("mosquitto is not available");
        return;
    }
    std::atomic<bool> subscribed{false};
    std::thread echo([&subscribed] {
        CMQTTClient client("bench-echo");
        Echo e{&client};
        if (client.Subscribe("ping/#", EchoBack, &e)) subscribed = true;
        client.Serve(-1);
    });
    WaitingClient client("bench-ping");
    bool ok = client.Subscribe("pong/bench", Ignore, nullptr);
    for (int i = 0; i < 2000 && !subscribed; ++i) VykPlatform::SleepMs(5);
    ok = ok && subscribed;
    for (auto _ : state) {
        if (!ok || !client.Publish(0, "ping/bench", "") || !client.NextMessage()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    client.Publish(0, "ping/stop", "");
    echo.join();
}
BENCHMARK(BM_RawPubSubRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, SetUp);
    g_peer.TearDown();
    return rc;
}
