// A PAC resolution with a script loaded once (the sandboxed interpreter with its time limit and
// memory budget, the answer turned into a proxy list) beside the same script run in a plain
// duktape heap with a direct call of FindProxyForURL.
#include <duktape.h>
#include <string>
#include "BenchMain.h"
#include "common/PacScript.h"

namespace {

const char* kScript =
    "function FindProxyForURL(url, host) {\n"
    "  if (host.indexOf('.') < 0) return 'DIRECT';\n"
    "  var h = host.toLowerCase();\n"
    "  if (h.slice(-10) === '.corp.test') return 'DIRECT';\n"
    "  if (/^10\\./.test(h)) return 'DIRECT';\n"
    "  if (url.substring(0, 6) === 'https:') return 'PROXY s.example.test:3128';\n"
    "  return 'PROXY p.example.test:8080; PROXY q.example.test:8080; DIRECT';\n"
    "}\n";

void BM_PacSandboxCached(benchmark::State& state)
{
    VykCore::CPacScript pac;
    std::string error, answer, proxy;
    if (pac.Load(kScript, VykCore::PacLimits(), error) != VykCore::CPacScript::Ok) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string url = "http://www.example.test/path/index.html", host = "www.example.test";
    for (auto _ : state) {
        pac.FindProxyForURL(url, host, answer, error);
        VykCore::PacAnswerToProxy(answer, proxy);
        benchmark::DoNotOptimize(proxy);
    }
}
BENCHMARK(BM_PacSandboxCached);

void BM_PacDuktapeDirect(benchmark::State& state)
{
    duk_context* ctx = duk_create_heap_default();
    if (duk_peval_string(ctx, kScript) != 0) {
        state.SkipWithError("script");
        duk_destroy_heap(ctx);
        return;
    }
    duk_pop(ctx);
    const std::string url = "http://www.example.test/path/index.html", host = "www.example.test";
    std::string answer;
    for (auto _ : state) {
        duk_get_global_string(ctx, "FindProxyForURL");
        duk_push_string(ctx, url.c_str());
        duk_push_string(ctx, host.c_str());
        duk_pcall(ctx, 2);
        answer = duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
        benchmark::DoNotOptimize(answer);
    }
    duk_destroy_heap(ctx);
}
BENCHMARK(BM_PacDuktapeDirect);

} // namespace

int main(int argc, char** argv) { return VykBench::RunBenchmarks(argc, argv); }
