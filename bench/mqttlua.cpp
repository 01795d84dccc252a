// A script's MQTT publishing through "SLB.mqtt.Client" (connect, a batch of QoS 0 publishes of
// 100-byte payloads, disconnect, all from Lua) beside mosquitto_pub -l sending the same payloads
// over one connection, both to a mosquitto broker on the local pipe's Unix socket.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "lua/VykApis.h"
#include "platform/Root.h"
#include "../tests/http/MosquittoBroker.h"
#include "BenchMain.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

const char kPipe[] = "\\\\.\\pipe\\mqttlua-bench";
const int kBatch = 5000;

std::string g_folder;
VykTest::MosquittoBroker g_broker;
bool g_brokerUp = false;

bool SetUp()
{
    char tmpl[] = "/tmp/vyk_bench_mqttlua_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_folder = tmpl;
    if (!VykPlatform::SetRoot(g_folder)) return false;
    std::string why;
    g_brokerUp = VykTest::MosquittoBroker::Available() &&
                 g_broker.Start(g_folder, kPipe, VykTest::MosquittoBroker::FileAuth, why, false);
    std::string lines;
    const std::string payload(100, 'p');
    for (int i = 0; i < kBatch; ++i) lines += payload + "\n";
    VykTest::WriteWholeFile(g_folder + "/lines", lines);
    return true;
}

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
    if (!g_brokerUp) {
        state.SkipWithError("mosquitto is not available");
        return;
    }
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
    lua_pop(L, 1);
    if (luaL_loadstring(L, kScript) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(L, 1);
        lua_pushinteger(L, kBatch);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    lua_close(L);
}
BENCHMARK(BM_LuaPublishQos0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: mosquitto_pub -l, one message per line of the same payloads, one connection.
void BM_MosquittoPubQos0(benchmark::State& state)
{
    if (!g_brokerUp) {
        state.SkipWithError("mosquitto is not available");
        return;
    }
    std::vector<std::string> args = g_broker.Client("mosquitto_pub", "bench-anchor");
    for (const char* a : {"-t", "bench/load", "-q", "0", "-l"}) args.push_back(a);
    for (auto _ : state) {
        if (VykTest::WaitProgram(VykTest::Spawn(args, "", "", g_folder + "/lines")) != 0) {
            state.SkipWithError("mosquitto_pub failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MosquittoPubQos0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, SetUp);
    g_broker.Stop();
    if (!g_folder.empty()) {
        const std::string cmd = "rm -rf '" + g_folder + "'";
        (void)std::system(cmd.c_str());
    }
    return rc;
}
