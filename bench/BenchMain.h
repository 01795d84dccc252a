#pragma once
// The main of every benchmark program: the framework is initialised for the whole run,
// an optional set-up step runs next (false ends the program with status 2, as does a
// framework that did not start), then the benchmarks named on the command line.
//
// Pairs are measured in one interleaved run: unless the command line says otherwise, every
// benchmark runs 3 times, the runs of all benchmarks in random order
// (--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true), and only the
// aggregates are shown. After the table, each pair (ours beside its anchor) that ran gets
// one line "ours / anchor = ratio": the medians of the repetitions compared per item when
// both count items (SetItemsProcessed, so that a batch of 1,000 stands beside 1,000 items of
// its anchor), otherwise per iteration, in real time.
//
// A pair is found by name: an anchor named after ours with "Anchor" or "_Anchor..." added
// (BM_X beside BM_XAnchor, BM_X_Anchor_Raw, BM_XAnchorTool), or a line of kPairs below.
// Arguments must agree (BM_X/secret is paired with BM_XAnchor/secret), unless the anchor has
// none: then it stands beside every run of ours.
#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace VykBench {

// Pairs whose names follow no convention: ours, then its anchor.
inline const std::vector<std::pair<std::string, std::string>>& Pairs()
{
    static const std::vector<std::pair<std::string, std::string>> pairs = {
        {"BM_HideSensitive", "BM_WxRegExAnchor"},
        {"BM_RunScript", "BM_PlainPcallAnchor"},
        {"BM_CreateInterpreter", "VykBench::BM_NewStateAnchor"},
        {"BM_CachedUserLookup", "BM_Getpwuid_r"},
        {"BM_SlbUnzipWithCallback", "BM_UnzipCommandAnchor"},
        {"BioStreamRead", "RawSslRead"},
        {"BM_CollectEnvInfoNothingAnswers", "BM_BareRefusedConnect"},
        {"BM_HandleAzurePropRefused", "BM_BareRefusedConnect"},
        {"ContainerWrap", "RawAesEncrypt"},
        {"ContainerUnwrap", "RawAesDecrypt"},
        {"PasswordHash", "RawPbkdf2"},
        {"BM_DiagnosticPackage", "BM_ZipCommandAnchor"},
        {"BM_DomainVariableRoundTrip", "BM_RawFieldPair"},
        {"BM_PushLuaValueNested1000", "BM_RawCopyLoopNested1000"},
        {"BM_EventStoreAppend", "BM_RawSqlCipherAppend"},
        {"BM_EventStoreReadLuaReader", "BM_RawSelectLoop"},
        {"BM_EventStoreReadLuaReader", "BM_RawSelectLoopLuaReader"},
        {"BM_ListenPorts", "BM_SsTan"},
        {"BM_TcpConnections", "BM_SsTan"},
        {"BM_DirectoryListing", "BM_FindPrintf"},
        {"BM_ComputeHash", "BM_RawSha1"},
        {"BM_Services", "BM_SystemctlListUnits"},
        {"BM_HmdLuaCall", "BM_HmdNativeAnchor"},
        {"BM_RunningProcessesQuery", "BM_PsAnchor"},
        {"BM_InstalledSoftwareQuery", "BM_DpkgQueryAnchor"},
        {"BM_ServerKeepAlive_Ours", "BM_ServerKeepAlive_Nginx"},
        {"BM_Download100MiB_Ours", "BM_Download100MiB_Curl"},
        {"BM_HttpsGet1MiB_Lua", "BM_HttpsGet1MiB_Curl"},
        {"BM_LogLineToRotatingFile", "BM_RawWriteAnchor"},
        {"BM_LogLineToRotatingFile", "BM_RawOpenWriteCloseAnchor"},
        {"BM_ClientPublishQos0", "BM_MosquittoPubQos0"},
        {"BM_CommandRoundTrip", "BM_RawPubSubRoundTrip"},
        {"BM_LuaPublishQos0", "BM_MosquittoPubQos0"},
        {"BM_MsgBusRoundTrip", "BM_RawCondVarPingPong"},
        {"BM_ConditionRaiseWithWaiters", "BM_RawNotifyOneWithWaiters"},
        {"PackageVerifyOurs", "PackageVerifyOpensslCms"},
        {"PackageVerifyOursInProcess", "CmsVerifyInProcess"},
        {"PatternLoad200", "RawStoreAdd200"},
        {"BM_PacSandboxCached", "BM_PacDuktapeDirect"},
        {"BM_ShutdownTenIdleServices", "BM_JoinTenIdleServicesAnchor"},
        {"BM_ServiceStartToFirstLine", "VykBench::BM_NewStateAnchor"},
        {"BM_RunEmptyScriptOnIdleWorker", "VykBench::BM_NewStateAnchor"},
        {"BM_DefineDomClassInBareState", "VykBench::BM_NewStateAnchor"},
        {"BM_SharedTableNewindexIndex", "BM_RawLuaTablePair"},
        {"BM_WrappedMethod", "BM_PlainCFunctionMethod"},
        {"BM_WrappedMethodThroughSecondBase", "BM_PlainCFunctionMethod"},
        {"BM_WrappedMethodStringArgument", "BM_PlainCFunctionMethod"},
        {"BM_OpenKeyedStore", "BM_Anchor_RawSqlCipherOpen"},
        {"BM_LuaCertFingerprint", "BM_NativeCertFingerprint"},
        {"BM_LuaCertFingerprint", "BM_RawX509Digest"},
        {"BM_LuaContextNewCollect", "BM_RawSslCtxNewFree"},
        {"BM_CounterSampleProcessorMemory", "BM_ReadProcStatAndVmstat"},
        {"BM_ServiceStatus", "BM_SystemctlShow"},
        {"BM_SyslogSend", "BM_RawUdpSend"},
        {"BM_RunnableStartJoin", "BM_BareWxThreadStartJoin"},
        {"BM_ProfilerEvent", "BM_ClockGettime"},
        {"HandshakeOurContext", "HandshakeRawOpenSSL"},
        {"BM_WqlQuery10k", "BM_PlainFilterLoop10k"},
        {"BM_ExecuteTrue", "BM_PosixSpawnWaitpid"},
        {"BM_WxMemoryStreamRead4K", "BM_LuaStringSub4K"},
        {"BM_DomSetGetPair", "BM_LuaTablePair"},
        {"BM_WxDateTimeFormat", "BM_LuaOsDate"},
        {"BM_ParseIntoRecords", "BM_ExpatEmptyHandlers"},
        {"BM_ParseIntoRecordsAndDestroy", "BM_ExpatEmptyHandlers"},
        {"BM_ZipFirstEntry", "BM_LoadFileAnchor"},
        {"BM_ZipOurs", "BM_ZipAnchor"},
        {"BM_UnzipOurs", "BM_UnzipAnchor"},
        {"BM_UnzipOursUnchanged", "BM_UnzipAnchor"},
    };
    return pairs;
}

// Collects the runs while the console shows them; prints the ratios of the pairs at the end.
class PairReporter : public benchmark::ConsoleReporter {
public:
    PairReporter() : benchmark::ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The median of the repetitions when there are several, else the one run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((!median && run.run_type != Run::RT_Iteration) || run.error_occurred || run.iterations <= 0) continue;
            // The function's name, and what follows it (the arguments, a captured name).
            const std::string name = run.run_name.str();
            Measure& m = m_measures[name];
            if (m.median) continue;
            if (median) m.samples.clear();
            m.median = median;
            const size_t slash = name.find('/');
            m.function = name.substr(0, slash);
            m.rest = slash == std::string::npos ? std::string() : name.substr(slash);
            Sample s;
            s.perIteration = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && items->second.value > 0) s.perItem = 1.0 / items->second.value;
            m.samples.push_back(s);
            m.runs = median ? size_t(run.repetitions) : m.samples.size();
        }
    }

    void Finalize() override
    {
        benchmark::ConsoleReporter::Finalize();
        bool any = false;
        for (const auto& entry : m_measures) {
            const std::string& name = entry.first;
            const Measure& ours = entry.second;
            for (const std::string& anchorFunction : AnchorsOf(ours.function)) {
                // An anchor without arguments stands beside every argument of ours.
                auto a = m_measures.find(anchorFunction + ours.rest);
                if (a == m_measures.end()) a = m_measures.find(anchorFunction);
                if (a == m_measures.end()) continue;
                if (!any) Print("\nRatios (median real time, repetitions interleaved):\n");
                any = true;
                PrintRatio(name, ours, a->first, a->second);
            }
        }
    }

private:
    struct Sample {
        double perIteration = 0, perItem = 0;
    };
    struct Measure {
        std::string function, rest;
        std::vector<Sample> samples;
        bool median = false;   // samples holds the median of the repetitions
        size_t runs = 0;
    };

    // The anchors of ours that ran, by kPairs and by the naming convention.
    std::vector<std::string> AnchorsOf(const std::string& ours) const
    {
        std::vector<std::string> out;
        for (const auto& p : Pairs())
            if (p.first == ours) out.push_back(p.second);
        for (const auto& m : m_measures) {
            const std::string& f = m.second.function;
            if (f.size() <= ours.size() || f.compare(0, ours.size(), ours) != 0) continue;
            const size_t tail = f[ours.size()] == '_' ? ours.size() + 1 : ours.size();
            if (f.compare(tail, 6, "Anchor") == 0 && std::find(out.begin(), out.end(), f) == out.end())
                out.push_back(f);
        }
        return out;
    }

    void Print(const char* text) { GetOutputStream().write(text, std::streamsize(std::strlen(text))).flush(); }

    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    void PrintRatio(const std::string& oursName, const Measure& ours, const std::string& anchorName,
                    const Measure& anchor)
    {
        const auto hasItems = [](const Measure& m) {
            return std::all_of(m.samples.begin(), m.samples.end(), [](const Sample& s) { return s.perItem > 0; });
        };
        const bool perItem = hasItems(ours) && hasItems(anchor);
        const bool oneSided = !perItem && (hasItems(ours) || hasItems(anchor));
        const auto values = [perItem](const Measure& m) {
            std::vector<double> v;
            for (const Sample& s : m.samples) v.push_back(perItem ? s.perItem : s.perIteration);
            return v;
        };
        const double o = Median(values(ours)), a = Median(values(anchor));
        char line[512];
        std::snprintf(line, sizeof line, "  %s / %s = %.2fx (%s, %zu/%zu runs)\n", oursName.c_str(),
                      anchorName.c_str(), a > 0 ? o / a : 0.0,
                      perItem ? "per item" : oneSided ? "per iteration; only one counts items" : "per iteration",
                      ours.runs, anchor.runs);
        Print(line);
    }

    std::map<std::string, Measure> m_measures;
};

inline bool HasFlag(int argc, char** argv, const char* flag)
{
    const size_t n = std::strlen(flag);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag, n) == 0 && (argv[i][n] == '=' || argv[i][n] == 0)) return true;
    return false;
}

// Runs the benchmarks named on the command line with the defaults of an interleaved run (each
// kept only when the command line has no word on it) and the ratios of the pairs at the end.
inline void RunInterleaved(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=3";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    if (!HasFlag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions);
    if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
    if (!HasFlag(argc, argv, "--benchmark_display_aggregates_only") &&
        !HasFlag(argc, argv, "--benchmark_report_aggregates_only"))
        args.push_back(aggregates);
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    // Another display format (json, csv) is left to the library, without the ratio lines.
    const bool console = !HasFlag(argc, argv, "--benchmark_format") ||
                         std::find_if(argv + 1, argv + argc, [](const char* a) {
                             return std::strcmp(a, "--benchmark_format=console") == 0;
                         }) != argv + argc;
    if (console) {
        PairReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
}

inline int RunBenchmarks(int argc, char** argv, bool (*setUp)() = nullptr)
{
    wxInitializer init;
    if (!init.IsOk() || (setUp && !setUp())) return 2;
    RunInterleaved(argc, argv);
    return 0;
}

} // namespace VykBench
