#pragma once
// The main of every benchmark program: the framework is initialised for the whole run,
// an optional set-up step runs next (false ends the program with status 2, as does a
// framework that did not start), then the benchmarks named on the command line.
#include <benchmark/benchmark.h>
#include <wx/init.h>

namespace VykBench {

inline int RunBenchmarks(int argc, char** argv, bool (*setUp)() = nullptr)
{
    wxInitializer init;
    if (!init.IsOk() || (setUp && !setUp())) return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace VykBench
