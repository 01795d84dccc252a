// The proxy exception matcher over 1,000 rules beside a plain loop of string compares over the
// same rule texts, and the host's interface list beside running `ip -j addr` whole.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ProxyBypass.h"
#include "msw/NetworkInfo.h"
#include "xml/Interface.h"

namespace {

const char* const kUrl = "http://www.example.org:8080/path?q=1";

// 1,000 entries that the URL does not match, so every rule is tried: host names, wildcard
// patterns with ports, IP literals and blocks.
std::vector<std::string> Entries()
{
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
        switch (i % 4) {
        case 0: out.push_back("host" + std::to_string(i) + ".example.com"); break;
        case 1: out.push_back("*.corp" + std::to_string(i) + ".example.net:8080"); break;
        case 2: out.push_back("10." + std::to_string(i % 250) + ".0.1"); break;
        default: out.push_back("172." + std::to_string(i % 32) + ".0.0/16"); break;
        }
    }
    return out;
}

std::string List()
{
    std::string list;
    for (const std::string& e : Entries()) list += (list.empty() ? "" : ";") + e;
    return list;
}

// Ours: the URL against rules parsed once (the matcher itself).
void BM_BypassMatch1000(benchmark::State& state)
{
    net::ProxyBypassRules::RuleList rules;
    net::ParseBypassList(rules, List());
    for (auto _ : state) benchmark::DoNotOptimize(net::MatchProxyBypassRules(rules, kUrl));
}

// Anchor: the URL's host compared with each rule text.
void BM_BypassMatch1000Anchor(benchmark::State& state)
{
    const std::vector<std::string> entries = Entries();
    for (auto _ : state) {
        std::string url(kUrl);
        size_t b = url.find("://") + 3;
        std::string host = url.substr(b, url.find_first_of(":/", b) - b);
        bool hit = false;
        for (const std::string& e : entries) hit |= strcmp(host.c_str(), e.c_str()) == 0;
        benchmark::DoNotOptimize(hit);
    }
}

// The whole entry point: the list parsed anew for the call, as every caller pays.
void BM_BypassListParseAndMatch1000(benchmark::State& state)
{
    const std::string list = List();
    for (auto _ : state) benchmark::DoNotOptimize(net::MatchProxyBypassList(kUrl, list.c_str()));
}

void BM_InterfaceList(benchmark::State& state)
{
    for (auto _ : state) {
        VykCore::CInterfaces list;
        int error = 0;
        wxString text;
        benchmark::DoNotOptimize(VykCore::GetPlatformInterfaces(list, true, error, text));
    }
}

void BM_InterfaceListAnchorIpJAddr(benchmark::State& state)
{
    for (auto _ : state) {
        FILE* p = popen("ip -j addr", "r");
        if (!p) {
            state.SkipWithError("ip cannot be run");
            break;
        }
        char buf[4096];
        size_t total = 0, n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) total += n;
        pclose(p);
        benchmark::DoNotOptimize(total);
    }
}

} // namespace

BENCHMARK(BM_BypassMatch1000);
BENCHMARK(BM_BypassMatch1000Anchor);
BENCHMARK(BM_BypassListParseAndMatch1000);
BENCHMARK(BM_InterfaceList);
BENCHMARK(BM_InterfaceListAnchorIpJAddr);

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
