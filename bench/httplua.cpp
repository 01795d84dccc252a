// A script's HTTPS download beside curl: a 1 MiB file fetched over TLS (peer verified) from a
// local nginx, by SLB.http.Client in a Lua state (a new client and connection per download)
// and by curl (one process per download), timed whole. Needs nginx, curl and openssl (scripts/
// setup installs them); a benchmark without its peer is skipped with a message.
#include "BenchMain.h"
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

bool Have(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool WaitForPort(int port)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// nginx with TLS, one worker, in a folder of its own: "/file" holds kSize random bytes; the
// server's certificate (for localhost) is signed by the folder's ca.pem.
class TlsNginx {
public:
    TlsNginx()
    {
        if (!Have("nginx") || !Have("openssl")) return;
        char dir[] = "/tmp/vyk_bench_httplua_XXXXXX";
        if (!mkdtemp(dir)) return;
        m_dir = dir;
        const std::string d = m_dir;
        const std::string make =
            "cd '" + d + "' && head -c " + std::to_string(kSize) + " /dev/urandom > file && " +
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Bench CA' -keyout ca.key -out ca.pem && " +
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr && " +
            "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && " +
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf " +
            "-out server.pem";
        if (std::system(("(" + make + ") >/dev/null 2>&1").c_str()) != 0) return;
        const int port = FreePort();
        FILE* f = fopen((d + "/nginx.conf").c_str(), "w");
        if (!f) return;
        fprintf(f,
                "worker_processes 1;\ndaemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 256; }\nhttp {\n access_log off;\n"
                " client_body_temp_path %s/body; proxy_temp_path %s/proxy; fastcgi_temp_path %s/fcgi;\n"
                " uwsgi_temp_path %s/uwsgi; scgi_temp_path %s/scgi;\n"
                " server {\n  listen 127.0.0.1:%d ssl;\n  ssl_certificate %s/server.pem;\n"
                "  ssl_certificate_key %s/server.key;\n  root %s;\n }\n}\n",
                d.c_str(), d.c_str(), d.c_str(), d.c_str(), d.c_str(), d.c_str(), d.c_str(), port, d.c_str(),
                d.c_str(), d.c_str());
        fclose(f);
        m_pid = fork();
        if (m_pid == 0) {
            execlp("nginx", "nginx", "-p", d.c_str(), "-e", (d + "/error.log").c_str(), "-c",
                   (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid > 0 && WaitForPort(port)) m_port = port;
    }
    ~TlsNginx()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            waitpid(m_pid, &st, 0);
        }
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }
    std::string Url() const { return "https://localhost:" + std::to_string(m_port) + "/file"; }

private:
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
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
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
    lua_pop(L, 1);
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
