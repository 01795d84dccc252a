// A WQL query over 10,000 fixture objects beside a plain filter loop that picks the same
// objects from the same values and builds the same answer; Execute of /bin/true beside a bare
// posix_spawn and waitpid.
#include <benchmark/benchmark.h>
#include "BenchMain.h"

#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "msw/SysUtilWindows.h"
#include "msw/WmiQuery.h"

extern char** environ;

using namespace VykCore;
using namespace VykPlatform;

namespace {

constexpr int kObjects = 10000;
const char kQuery[] = "select * from Fix_Bench where Id >= 1000 and Name like 'item1%'";
std::vector<std::shared_ptr<const WmiObject>> g_objects;

bool SetUp()
{
    auto provider = std::make_shared<WmiFixedProvider>();
    for (int i = 0; i < kObjects; ++i) {
        WmiObject o;
        o.className = "Fix_Bench";
        o.path = "\\\\HOST\\root\\bench:Fix_Bench.Id=" + std::to_string(i);
        o.Add("Id", kCimUint32, WmiValue::Long(i));
        o.Add("Name", kCimString, WmiValue::Text("item" + std::to_string(i)));
        o.Add("Group", kCimString, WmiValue::Text(i % 2 ? "odd" : "even"));
        o.Add("Size", kCimReal64, WmiValue::Real(i * 0.5));
        g_objects.push_back(std::make_shared<const WmiObject>(o));
        provider->AddObject(o);
    }
    auto ns = std::make_shared<WmiNamespace>();
    ns->AddProvider(provider);
    RegisterWmiNamespace("root\\bench", ns);
    return true;
}

// Ours: the query through QueryWMI (parse, enumerate, filter, convert, store).
void BM_WqlQuery10k(benchmark::State& state)
{
    wxString error;
    wxStringToWxVariantListPtrMap results;
    bool timedOut = false;
    for (auto _ : state) {
        const long hr = QueryWMI("root\\bench", kQuery, 5000, false, false, error, results, timedOut, 0);
        benchmark::DoNotOptimize(hr);
        if (results.size() != 1000) state.SkipWithError("wrong answer");
        FreeWmiResults(results);
    }
}

bool StartsWithIgnoringCase(const std::string& s, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Anchor: a hand-written loop over the same objects with the condition compiled in, building
// the same map of converted properties.
void BM_PlainFilterLoop10k(benchmark::State& state)
{
    wxStringToWxVariantListPtrMap results;
    for (auto _ : state) {
        for (const auto& o : g_objects) {
            if (o->properties[0].value.integer < 1000 || !StartsWithIgnoringCase(o->properties[1].value.text, "item1"))
                continue;
            const wxString path = wxString::FromUTF8(o->path.data(), o->path.size());
            auto* list = new std::list<wxVariant>;
            for (const WmiProperty& p : o->properties) {
                wxVariant v;
                if (CimToVariant(path, wxString::FromUTF8(p.name.data(), p.name.size()), p.cimType, p.value, v) && !v.IsNull())
                    list->push_back(v);
            }
            std::list<wxVariant>*& slot = results[path];
            delete slot;
            slot = list;
        }
        if (results.size() != 1000) state.SkipWithError("wrong answer");
        FreeWmiResults(results);
    }
}

// Ours: Execute of /bin/true (output pipe, read to its end, wait, exit code).
void BM_ExecuteTrue(benchmark::State& state)
{
    wxString output, errorText;
    unsigned long error = 0;
    for (auto _ : state) {
        if (!Execute("/bin/true", "", output, error, errorText)) state.SkipWithError("Execute failed");
    }
}

// Anchor: posix_spawn of /bin/true and waitpid.
void BM_PosixSpawnWaitpid(benchmark::State& state)
{
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}

} // namespace

BENCHMARK(BM_WqlQuery10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFilterLoop10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv, &SetUp);
}
