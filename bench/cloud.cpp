// Cloud detection when no cloud answers: a whole CollectEnvInfo on a host whose BIOS UUID says
// EC2 (so the token request is made) while every metadata endpoint refuses the connection and
// VMware Tools is absent, and the Azure goal-state request refused, beside the anchor: one bare
// connect to the same refused address. The program runs itself in a user and network namespace
// of its own whose loopback carries the link-local addresses with nothing listening.
#include <benchmark/benchmark.h>
#include "BenchMain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/cloud/CloudEnv.h"
#include "platform/Wmi.h"

using namespace VykCore;
using namespace VykPlatform;

namespace {

bool SetUp()
{
    if (std::system("ip link set lo up && ip addr add 169.254.169.254/32 dev lo && "
                    "ip addr add 168.63.129.16/32 dev lo") != 0) {
        std::fprintf(stderr, "the namespace's loopback cannot carry the service addresses\n");
        return false;
    }
    auto provider = std::make_shared<WmiFixedProvider>();
    WmiObject product;
    product.className = "Win32_ComputerSystemProduct";
    product.path = "Win32_ComputerSystemProduct=@";
    product.Add("UUID", kCimString, WmiValue::Text("EC2A1B2C-3D4E-5F60-7182-93A4B5C6D7E8"));
    product.Add("IdentifyingNumber", kCimString, WmiValue::Text("EC2A1B2C-3D4E-5F60-7182-93A4B5C6D7E8"));
    provider->AddObject(product);
    auto ns = std::make_shared<WmiNamespace>();
    ns->AddProvider(provider);
    RegisterWmiNamespace("ROOT\\CIMV2", ns);
    SetVMwareToolsProgram("/nonexistent/vmtoolsd");
    return true;
}

void BM_CollectEnvInfoNothingAnswers(benchmark::State& state)
{
    for (auto _ : state) {
        const bool found = CollectEnvInfo(false);
        if (found) state.SkipWithError("something answered");
        benchmark::DoNotOptimize(found);
    }
}

void BM_HandleAzurePropRefused(benchmark::State& state)
{
    for (auto _ : state) {
        const wxString xml = HandleAzureProp();
        if (!xml.empty()) state.SkipWithError("something answered");
        benchmark::DoNotOptimize(xml.length());
    }
}

// Anchor: one TCP connect to the refused metadata address.
void BM_BareRefusedConnect(benchmark::State& state)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, "169.254.169.254", &a.sin_addr);
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (rc == 0) state.SkipWithError("something listens");
        close(fd);
        benchmark::DoNotOptimize(rc);
    }
}

} // namespace

BENCHMARK(BM_CollectEnvInfoNothingAnswers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandleAzurePropRefused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRefusedConnect)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    const char* inside = std::getenv("VYK_CLOUD_NETNS");
    if (!inside || std::string(inside) != "1") {
        if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "network namespaces are not allowed here (unshare -rn failed): nothing measured\n");
            return 0;
        }
        static char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 2;
        self[n] = 0;
        setenv("VYK_CLOUD_NETNS", "1", 1);
        std::vector<char*> args;
        args.push_back(const_cast<char*>("unshare"));
        args.push_back(const_cast<char*>("-rn"));
        args.push_back(self);
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        std::perror("unshare");
        return 2;
    }
    return VykBench::RunBenchmarks(argc, argv, &SetUp);
}
