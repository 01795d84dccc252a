// One syslog datagram (header built, message copied, one send) beside a raw send of the same
// bytes on a connected UDP socket, both to a loopback listener.
#include "logging/sinks/Syslogger.h"
#include "platform/Udp.h"
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include "BenchMain.h"

namespace {

const std::string kMessage =
    "CEF:0|Kestrova|Vy Agent|12.5|100|File changed|5|msg=/etc/passwd was modified cn1=7 cn1Label=Host ID "
    "dvchost=host.example KestrovaVyTenantId=3";

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() { fd = VykPlatform::UdpBindLoopback(false, port); }
    ~Listener() { VykPlatform::UdpClose(fd); }
};

void BM_SyslogSend(benchmark::State& state)
{
    Listener l;
    VykCore::CSyslogger s("bench");
    s.SetSyslogEnabled(true);
    s.SetSyslogHost("127.0.0.1");
    s.SetSyslogPort(l.port);
    if (l.fd < 0 || !s.Open()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    const int64_t now = time(nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(s.Send(kMessage.c_str(), now));
}
BENCHMARK(BM_SyslogSend);

// Anchor: send(2) of a datagram of the same size on a connected UDP socket.
void BM_RawUdpSend(benchmark::State& state)
{
    Listener l;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    if (l.fd < 0 || fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    const std::string datagram = "<134>Dec 27 19:30:00 benchhost " + kMessage;
    for (auto _ : state) benchmark::DoNotOptimize(send(fd, datagram.data(), datagram.size(), 0));
    close(fd);
}
BENCHMARK(BM_RawUdpSend);

} // namespace

int main(int argc, char** argv) { return VykBench::RunBenchmarks(argc, argv); }
