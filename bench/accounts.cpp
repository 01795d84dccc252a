// A cached account-name lookup of the domain's user cache beside the system's own lookup
// (getpwuid_r) of the same user.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <wx/log.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>
#include "common/domain/Domain.h"

namespace {

// Ours: the user cache of a domain answering an id it has looked up before.
void BM_CachedUserLookup(benchmark::State& state)
{
    VykCore::CDom* dom = nullptr;
    {
        wxLogNull quiet;  // the domain need not find the agent's modules
        dom = VykCore::CDom::New("bench.accounts");
    }
    const wxString id = wxString::Format("S-1-22-1-%u", unsigned(getuid()));
    wxString name;
    if (!dom->LookupUserId("/tmp", id, name)) {
        state.SkipWithError("the running user has no name");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(dom->LookupUserId("/tmp", id, name));
        benchmark::DoNotOptimize(name);
    }
}

// Anchor: the system's reentrant lookup of the same user, its name copied out.
void BM_Getpwuid_r(benchmark::State& state)
{
    const uid_t uid = getuid();
    std::vector<char> buf(16384);
    std::string name;
    for (auto _ : state) {
        struct passwd pw;
        struct passwd* res = nullptr;
        getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        if (res) name = res->pw_name;
        benchmark::DoNotOptimize(name);
    }
}

} // namespace

BENCHMARK(BM_CachedUserLookup);
BENCHMARK(BM_Getpwuid_r);

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv, [] {
        wxLogNull quiet;
        return VykCore::CDom::New(nullptr) != nullptr;
    });
}
