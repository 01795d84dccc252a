// A script's MQTT publishing through "SLB.mqtt.Client" (connect, a batch of QoS 0 publishes of
// 100-byte payloads, disconnect, all from Lua) beside mosquitto_pub -l sending the same payloads
// over one connection, both to a mosquitto broker on the local pipe's Unix socket.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "lua/VykApis.h"
#include "BenchMain.h"
#include "Peers.h"
#include "ScriptLoop.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

const char kPipe[] = "\\\\.\\pipe\\mqttlua-bench";
const int kBatch = 5000;

VykBench::BrokerPeer g_peer;

bool SetUp() { return g_peer.SetUp("vyk_bench_mqttlua", kPipe, kBatch, std::string(100, 'p')); }

// The script: credentials set, and f(n) at index 1 that connects, publishes n payloads and
// disconnects.
const char kScript[] =
    "SLB.mqtt.Client.SetAuth([[\\\\.\\pipe\\mqttlua-bench]], 'vyk', 'secret')\n"
    "local payload = ('p'):rep(100)\n"
    "return function(n)\n"
    "  local c = SLB.mqtt.Client('bench-lua-pub', 10000)\n"
    "  assert(c:Connect(), c:GetLastError())\n"
    "  for i = 1, n do\n"
    "    if not c:Publish(0, 'bench/load', payload) then error(c:GetLastError()) end\n"
    "  end\n"
    "  c:Disconnect()\n"
    "end\n";

void BM_LuaPublishQos0(benchmark::State& state)
{
    if (!g_peer.Up()) {
        state.SkipWithError("mosquitto is not available");
        return;
    }
    lua_State* L = VykBench::NewVykState();
    if (!VykBench::LoadLoop(L, kScript))
        state.SkipWithError(lua_tostring(L, -1));
    else
        VykBench::RunBatches(state, L, 1, kBatch);
    lua_close(L);
}
BENCHMARK(BM_LuaPublishQos0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: mosquitto_pub -l, one message per line of the same payloads, one connection.
void BM_MosquittoPubQos0(benchmark::State& state) { g_peer.PublishLinesAnchor(state); }
BENCHMARK(BM_MosquittoPubQos0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, SetUp);
    g_peer.TearDown();
    return rc;
}
