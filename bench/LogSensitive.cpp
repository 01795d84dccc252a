// Masking of log lines beside the same patterns run by the framework's regular
// expressions (the anchor), on a line with a secret and on a plain line.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <wx/regex.h>
#include "logging/LogSensitive.h"

namespace {

// Each benchmark receives its line as a captured argument, and the capture names secret and plain
// become the suffix by which the reporter sets BM_HideSensitive/secret beside
// BM_WxRegExAnchor/secret; the filter and the expressions are built before the timed loop, so only
// the masking is measured.
const wxString kSecretLine =
    "2026-12-27 13:00:00 [worker/42] | Info | http/Client.cpp:120:Send | connecting with password=s3cr3t!\tdone";
const wxString kPlainLine =
    "2026-12-27 13:00:00 [worker/42] | Info | http/Client.cpp:120:Send | connecting to server.example.com:443";

void BM_HideSensitive(benchmark::State& state, const wxString& line)
{
    VykCore::CLogSensitive filter;
    wxString out;
    for (auto _ : state) benchmark::DoNotOptimize(filter.HideSensitiveDetails(line, out));
}

void BM_WxRegExAnchor(benchmark::State& state, const wxString& line)
{
    // Group 1 runs up to a tab or line end: of kSecretLine it takes "s3cr3t!" and leaves "\tdone".
    wxRegEx password("password[:=] *([^\n\r\t]*)", wxRE_EXTENDED | wxRE_ICASE);
    wxRegEx token("token[:=] *([^\n\r\t]*)", wxRE_EXTENDED | wxRE_ICASE);
    for (auto _ : state) {
        wxString out = line;
        for (wxRegEx* re : {&password, &token}) {
            size_t start = 0, len = 0;
            // Both expressions search the untouched line, so their offsets must cut from line, not
            // from out, whose length an earlier replacement may have changed.
            if (re->Matches(line) && re->GetMatch(&start, &len, 1)) out.Replace(line.Mid(start, len), "*****");
        }
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK_CAPTURE(BM_HideSensitive, secret, kSecretLine);
BENCHMARK_CAPTURE(BM_WxRegExAnchor, secret, kSecretLine);
BENCHMARK_CAPTURE(BM_HideSensitive, plain, kPlainLine);
BENCHMARK_CAPTURE(BM_WxRegExAnchor, plain, kPlainLine);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
