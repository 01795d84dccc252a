// HTTP benchmarks, ours beside an anchor in the same run:
//  - requests per second of our server answering a small fixed response on a kept
//    connection, driven by wrk (one thread, one connection), beside nginx with one worker
//    answering the same body (counter "req_per_s");
//  - a 100 MiB download by our client beside curl, both from the same local nginx.
// Needs wrk, nginx and curl (scripts/setup installs them); a benchmark without its peer is
// skipped with a message.
#include "http/HTTPClient.h"
#include "http/HTTPServer.h"

#include <benchmark/benchmark.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/stream.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "Peers.h"

namespace {

const char kBody[] = "hello, benchmark";
constexpr unsigned long long kDownload = 100ull << 20;

using VykBench::Have;
using VykBench::ListenLoopback;
using VykBench::Run;

// "Requests/sec:" of a wrk run against the URL; 0 when it did not run.
double WrkRequestsPerSecond(const std::string& url)
{
    const std::string out = Run("wrk -t1 -c1 -d3s '" + url + "' 2>&1");
    const size_t at = out.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

// Our server: one thread per connection, each a CHTTPServer serving the fixed body on a
// kept connection until the peer ends it.
class OurServer {
public:
    OurServer()
    {
        m_listener = ListenLoopback(m_port);
        m_acceptor = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listener, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::lock_guard<std::mutex> lock(m_lock);
                m_workers.emplace_back([fd] { Serve(fd); });
            }
        });
    }
    ~OurServer()
    {
        m_stop = true;
        m_acceptor.join();
        close(m_listener);
        for (std::thread& t : m_workers) t.join();
    }
    int Port() const { return m_port; }

private:
    static void Serve(int fd)
    {
        VykCore::CHTTPServer server;
        server.SetSocketTimeoutWithoutLimit(10);
        if (!server.Accept(uint64_t(fd))) return;
        while (server.ReadCommand() && server.ReadHeaders()) {
            wxMemoryOutputStream sink;
            int status = 0;
            wxString text;
            if (!server.ReadContent(sink, status, text)) break;
            wxMemoryInputStream body(kBody, sizeof kBody - 1);
            if (!server.Respond(200, wxS("OK"), body) || server.ShouldCloseConnection()) break;
        }
        server.Disconnect();
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_workers;
};

// nginx with one worker process in a folder of its own: "/fixed" answers the same body,
// "/file" is a sparse file of kDownload bytes.
class Nginx : public VykBench::NginxPeer {
public:
    Nginx() : NginxPeer("vyk_bench_nginx")
    {
        if (Dir().empty()) return;
        Run("truncate -s " + std::to_string(kDownload) + " '" + Dir() + "/file'");
        Start(" sendfile on;\n", "",
              std::string("  location = /fixed { default_type text/plain; return 200 \"") + kBody + "\"; }\n");
    }
};

Nginx* g_nginx = nullptr;

void BM_ServerKeepAlive_Ours(benchmark::State& state)
{
    if (!Have("wrk")) {
        state.SkipWithError("wrk is not installed");
        return;
    }
    OurServer server;
    double rps = 0;
    for (auto _ : state) rps = WrkRequestsPerSecond("http://127.0.0.1:" + std::to_string(server.Port()) + "/fixed");
    if (rps <= 0) state.SkipWithError("wrk gave no figure");
    state.counters["req_per_s"] = rps;
}
BENCHMARK(BM_ServerKeepAlive_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

// Anchor: nginx, one worker, the same body.
void BM_ServerKeepAlive_Nginx(benchmark::State& state)
{
    if (!Have("wrk") || !g_nginx || !g_nginx->Port()) {
        state.SkipWithError("wrk or nginx is not available");
        return;
    }
    double rps = 0;
    for (auto _ : state) rps = WrkRequestsPerSecond("http://127.0.0.1:" + std::to_string(g_nginx->Port()) + "/fixed");
    if (rps <= 0) state.SkipWithError("wrk gave no figure");
    state.counters["req_per_s"] = rps;
}
BENCHMARK(BM_ServerKeepAlive_Nginx)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Download100MiB_Ours(benchmark::State& state)
{
    if (!g_nginx || !g_nginx->Port()) {
        state.SkipWithError("nginx is not available");
        return;
    }
    const wxString url = wxString::Format("http://127.0.0.1:%d/file", g_nginx->Port());
    for (auto _ : state) {
        VykCore::CHTTPClient client;
        wxCountingOutputStream sink;
        if (!client.Get(url, sink, true) || (unsigned long long)sink.GetLength() != kDownload) {
            state.SkipWithError("download failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kDownload));
}
BENCHMARK(BM_Download100MiB_Ours)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: curl fetching the same file into /dev/null (one process per download).
void BM_Download100MiB_Curl(benchmark::State& state)
{
    if (!g_nginx || !g_nginx->Port() || !Have("curl")) {
        state.SkipWithError("nginx or curl is not available");
        return;
    }
    const std::string cmd = "curl -s -o /dev/null -H 'Accept-Encoding: deflate, gzip' http://127.0.0.1:" +
                            std::to_string(g_nginx->Port()) + "/file";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kDownload));
}
BENCHMARK(BM_Download100MiB_Curl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

bool SetUp()
{
    signal(SIGPIPE, SIG_IGN);
    // As the agent runs: no debug records (the serving threads here have no domain, which
    // the domain lookup of every line read would otherwise report at the debug level).
    wxLog::SetLogLevel(wxLOG_Info);
    if (Have("nginx")) g_nginx = new Nginx();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, SetUp);
    delete g_nginx;
    return rc;
}
