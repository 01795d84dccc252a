// A script's HTTPS download beside curl: a 1 MiB file fetched over TLS (peer verified) from a
// local nginx, by SLB.http.Client in a Lua state (a new client and connection per download)
// and by curl (one process per download), timed whole. Needs nginx, curl and openssl (scripts/
// setup installs them); a benchmark without its peer is skipped with a message.
#include "BenchMain.h"
#include "Peers.h"
#include "ScriptLoop.h"
#include "lua/VykApis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

constexpr long kSize = 1L << 20;

using VykBench::Have;

// nginx with TLS, one worker, in a folder of its own: "/file" holds kSize random bytes; the
// server's certificate (for localhost) is signed by the folder's ca.pem.
class TlsNginx : public VykBench::NginxPeer {
public:
    TlsNginx() : NginxPeer("vyk_bench_httplua")
    {
        if (!Have("nginx") || !Have("openssl") || Dir().empty()) return;
        const std::string d = Dir();
        const std::string make =
            "cd '" + d + "' && head -c " + std::to_string(kSize) + " /dev/urandom > file && " +
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Bench CA' -keyout ca.key -out ca.pem && " +
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr && " +
            "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && " +
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf " +
            "-out server.pem";
        if (std::system(("(" + make + ") >/dev/null 2>&1").c_str()) != 0) return;
        Start("", " ssl", "  ssl_certificate " + d + "/server.pem;\n  ssl_certificate_key " + d + "/server.key;\n");
    }
    std::string Url() const { return "https://localhost:" + std::to_string(Port()) + "/file"; }
};

TlsNginx* g_nginx = nullptr;

// The script: a verifying context made once; each call fetches the URL with a new client into
// a counting stream and returns the byte count.
const char kScript[] = R"(
local ca, url = ...
local ctx = SLB.ssl.Context(SLB.ssl.TLS_client_method())
assert(ctx:LoadVerifyLocations(ca))
ctx:SetVerify(SLB.ssl.Context.SSL_VERIFY.PEER)
return function()
  local client = SLB.http.Client(ctx)
  local sink = SLB.wx.CountingOutputStream()
  if not client:Get(url, sink, true) then return -1 end
  return sink:GetSize()
end
)";

void BM_HttpsGet1MiB_Lua(benchmark::State& state)
{
    if (!g_nginx || !g_nginx->Port()) {
        state.SkipWithError("nginx or openssl is not available");
        return;
    }
    lua_State* L = VykBench::NewVykState();
    const std::string ca = g_nginx->Dir() + "/ca.pem";
    const std::string url = g_nginx->Url();
    if (luaL_loadstring(L, kScript) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    lua_pushstring(L, ca.c_str());
    lua_pushstring(L, url.c_str());
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(L, 1);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK || lua_tonumber(L, -1) != double(kSize)) {
            state.SkipWithError("download failed");
            break;
        }
        lua_pop(L, 1);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
    lua_close(L);
}
BENCHMARK(BM_HttpsGet1MiB_Lua)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: curl fetching the same URL into /dev/null, verifying against the same CA.
void BM_HttpsGet1MiB_Curl(benchmark::State& state)
{
    if (!g_nginx || !g_nginx->Port() || !Have("curl")) {
        state.SkipWithError("nginx or curl is not available");
        return;
    }
    const std::string cmd =
        "curl -s -f -o /dev/null --cacert '" + g_nginx->Dir() + "/ca.pem' '" + g_nginx->Url() + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_HttpsGet1MiB_Curl)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    TlsNginx nginx;
    g_nginx = &nginx;
    return VykBench::RunBenchmarks(argc, argv);
}
