// Extraction of one archive (400 files, 6 MB, text and binary, made by the zip command) into a
// fresh folder: through "SLB.unzip" with an entry callback that accepts every entry, beside the
// unzip command on the same archive (target: within 2x of it).
#include "common/domain/Domain.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "ScriptLoop.h"
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Builds a tree of files with a Python script, zips it once, and times two ways of unpacking that
// zip. One Archive serves both benchmarks, and both write to its out folder, so each iteration
// clears that folder with the timer paused before it extracts. The ok flag turns true only after
// the folder, the script and the zip command have all succeeded. The folder name is kept as soon
// as the folder exists, so the destructor also removes a half-built tree.
struct Archive {
    std::string dir, zip, out;
    bool ok = false;
    Archive()
    {
        char pattern[] = "/tmp/vyk_bench_archive_XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        zip = dir + "/tree.zip";
        out = dir + "/out";
        // Files go round 20 folders, 20 in each. Every fourth is binary, growing from 8,000 bytes
        // (i = 0) to 11,960 (i = 396); the fixed seed keeps the contents repeatable.
        const std::string script =
            "import os, random\n"
            "random.seed(7)\n"
            "root = '" + dir + "/tree'\n"
            "for i in range(400):\n"
            "    d = os.path.join(root, 'd%d' % (i % 20))\n"
            "    os.makedirs(d, exist_ok=True)\n"
            "    with open(os.path.join(d, 'f%d.%s' % (i, 'bin' if i % 4 == 0 else 'txt')), 'wb') as f:\n"
            "        if i % 4 == 0: f.write(random.randbytes(8000 + i * 10))\n"
            "        else: f.write((' '.join(str(random.random()) for _ in range(900))).encode())\n";
        FILE* p = popen("python3", "w");
        if (!p) return;
        std::fputs(script.c_str(), p);
        // pclose waits for Python to exit, so zip starts only on a complete tree.
        if (pclose(p) != 0) return;
        ok = std::system(("cd '" + dir + "/tree' && zip -qr '" + zip + "' .").c_str()) == 0;
    }
    ~Archive()
    {
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    void Clear() const { (void)std::system(("rm -rf '" + out + "'").c_str()); }
};

Archive& TheArchive()
{
    static Archive archive;
    return archive;
}

void BM_SlbUnzipWithCallback(benchmark::State& state)
{
    const Archive& a = TheArchive();
    lua_State* L = VykBench::NewVykState();
    // The count restarts at each call; a failed Unzip returns false, which lua_tointeger turns
    // into 0.
    const char* setUp = "local zip, out = ... local n = 0\n"
                        "return function() n = 0\n"
                        "  local ok = SLB.unzip.Unzip(zip, out, function(e) if e then n = n + 1 end return true end)\n"
                        "  return ok and n end";
    if (!a.ok || !VykBench::LoadLoop(L, setUp, {a.zip.c_str(), a.out.c_str()})) {
        // The message lives in the Lua state, so it is handed over before lua_close.
        state.SkipWithError(a.ok ? lua_tostring(L, -1) : "no archive");
        lua_close(L);
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        a.Clear();
        state.ResumeTiming();
        // Index 1 is the loop function, the only value LoadLoop left on the stack. CallOnce adds
        // one result or error message, and the pop below removes either.
        const lua_Integer n = VykBench::CallOnce(L, 1) ? lua_tointeger(L, -1) : 0;
        lua_pop(L, 1);
        if (n != 400) {
            state.SkipWithError("extraction failed");
            break;
        }
    }
    lua_close(L);
}
BENCHMARK(BM_SlbUnzipWithCallback)->Unit(benchmark::kMillisecond);

void BM_UnzipCommandAnchor(benchmark::State& state)
{
    const Archive& a = TheArchive();
    if (!a.ok) {
        state.SkipWithError("no archive");
        return;
    }
    const std::string command = "unzip -qo '" + a.zip + "' -d '" + a.out + "'";
    for (auto _ : state) {
        state.PauseTiming();
        a.Clear();
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
            break;
        }
    }
}
BENCHMARK(BM_UnzipCommandAnchor)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Building the archive here lets a failure end the program with status 2 before any benchmark
    // runs.
    return VykBench::RunBenchmarks(argc, argv, [] {
        VykCore::CDom::New(nullptr);
        return TheArchive().ok;
    });
}
