// The diagnostic package of a typical work folder (the crash snapshot, the crash record with two
// dumps of 8 MB and 1 MB, the thread list, the profiler dump), written by a script through
// "SLB.diag".CoreDiagnostics("DUMP", zip) into a package file, beside `zip -r` of the same files
// (target: within 2x of it). Each run starts from the same folder: the crash record that a
// package consumes is put back, untimed.
#include "common/domain/Domain.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "ScriptLoop.h"
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct WorkFolder {
    std::string dir, work, diag, stage, record;
    bool ok = false;
    WorkFolder()
    {
        char pattern[] = "/tmp/vyk_bench_diag_XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        work = dir + "/work";
        diag = work + "/diag";
        stage = dir + "/stage";
        record = "time=1700000000\n[Files]\n0=" + dir + "/dumps/agent.dmp\n1=" + dir + "/dumps/agent-small.dmp\n";
        // Dumps: half random bytes, half repeating structures, like a process's memory.
        const std::string script =
            "import os, random\n"
            "random.seed(3)\n"
            "d = '" + dir + "'\n"
            "os.makedirs(d + '/dumps'); os.makedirs(d + '/work/diag')\n"
            "def dump(path, size):\n"
            "    with open(path, 'wb') as f:\n"
            "        while size > 0:\n"
            "            n = min(65536, size)\n"
            "            f.write(random.randbytes(n // 2) + (b'\\x00\\x10 heap block ' * (n // 32))[: n - n // 2])\n"
            "            size -= n\n"
            "dump(d + '/dumps/agent.dmp', 8 << 20)\n"
            "dump(d + '/dumps/agent-small.dmp', 1 << 20)\n"
            "open(d + '/work/diag/vyrconfig.p7', 'wb').write(b'Salted__' + random.randbytes(12000))\n"
            "open(d + '/work/diag/agent.ini', 'w').write(''.join('key%d=value %d\\n' % (i, i) for i in range(60)))\n";
        FILE* p = popen("python3", "w");
        if (!p) return;
        std::fputs(script.c_str(), p);
        if (pclose(p) != 0) return;
        // The same files laid out as the package holds them, for the anchor.
        ok = std::system(("mkdir -p '" + stage + "/Snapshot' '" + stage + "/CrashDump' '" + stage + "/logs' && cp '" +
                          diag + "/vyrconfig.p7' '" + diag + "/agent.ini' '" + stage + "/Snapshot/' && cp '" + dir +
                          "/dumps/'*.dmp '" + stage + "/CrashDump/' && echo 'vy_agent threads:' > '" + stage +
                          "/AgentThreads.txt' && touch '" + stage + "/logs/vyk.trace'")
                             .c_str()) == 0;
        ok = ok && Restore();
    }
    ~WorkFolder()
    {
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    bool Restore() const
    {
        FILE* f = std::fopen((diag + "/lastCrash.ini").c_str(), "w");
        if (!f) return false;
        std::fputs(record.c_str(), f);
        std::fclose(f);
        return std::system(("cp -p '" + stage + "/Snapshot/vyrconfig.p7' '" + diag + "/'").c_str()) == 0 &&
               std::system(("cp -p '" + stage + "/Snapshot/agent.ini' '" + diag + "/'").c_str()) == 0;
    }
};

WorkFolder& Folder()
{
    static WorkFolder folder;
    return folder;
}

void BM_DiagnosticPackage(benchmark::State& state)
{
    const WorkFolder& w = Folder();
    lua_State* L = VykBench::NewVykState();
    const char* setUp = "local path = ...\n"
                        "return function()\n"
                        "  local zip = SLB.wx.ZipOutputStream(path, 100000000, -1)\n"
                        "  local done = SLB.diag.CoreDiagnostics('DUMP', zip)\n"
                        "  return zip:Close() and done end";
    const std::string package = w.dir + "/package.zip";
    if (!w.ok || !VykBench::LoadLoop(L, setUp, {package.c_str()})) {
        state.SkipWithError(w.ok ? lua_tostring(L, -1) : "no work folder");
        lua_close(L);
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!w.Restore()) state.SkipWithError("cannot restore the crash record");
        state.ResumeTiming();
        const bool done = VykBench::CallOnce(L, 1) && lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        if (!done) {
            state.SkipWithError("package failed");
            break;
        }
    }
    lua_close(L);
    // The dumps are in (their random halves alone do not compress below 4.5 MB).
    FILE* f = std::fopen((w.dir + "/package.zip").c_str(), "rb");
    long size = 0;
    if (f && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (f) std::fclose(f);
    if (size < 4500000) state.SkipWithError("the package lacks the dumps");
    state.counters["package_bytes"] = double(size);
}
BENCHMARK(BM_DiagnosticPackage)->Unit(benchmark::kMillisecond);

void BM_ZipCommandAnchor(benchmark::State& state)
{
    const WorkFolder& w = Folder();
    if (!w.ok) {
        state.SkipWithError("no work folder");
        return;
    }
    const std::string command = "cd '" + w.stage + "' && rm -f ../anchor.zip && zip -qr ../anchor.zip .";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("zip failed");
            break;
        }
    }
    FILE* f = std::fopen((w.dir + "/anchor.zip").c_str(), "rb");
    long size = 0;
    if (f && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (f) std::fclose(f);
    state.counters["package_bytes"] = double(size);
}
BENCHMARK(BM_ZipCommandAnchor)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv, [] {
        VykCore::CDom* dom0 = VykCore::CDom::New(nullptr);
        if (!dom0 || !Folder().ok) return false;
        dom0->Set("app.path.work", Folder().work);
        dom0->Set("app.path.ini", Folder().dir + "/agent.ini");
        return true;
    });
}
