// Cost of compiling a module from a zip archive of 10, 1,000 and 10,000 entries through the
// module searcher that `require` calls: the first and the last entry of the archive, every
// entry of it once (per entry: linear when the figure stays flat as the archive grows), and
// the indexing of the archive. The anchor is luaL_loadfile of the same chunk from a file.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include "lua/ZipLoader.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

std::string ChunkText()
{
    std::string text = "local t = {}\n";
    for (int i = 0; i < 300; ++i) text += "function t.f" + std::to_string(i) + "(x) return x * " + std::to_string(i) + " end\n";
    return text + "return t\n";
}

struct Files {
    std::string dir, file, text;
    std::map<int, std::string> archives; // by number of entries
    Files() : text(ChunkText())
    {
        char pattern[] = "/tmp/vyk_bench_zip_XXXXXX";
        dir = mkdtemp(pattern);
        file = dir + "/mod.lua";
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ~Files()
    {
        for (const auto& a : archives) std::remove(a.second.c_str());
        std::remove(file.c_str());
        std::remove(dir.c_str());
    }
    // The archive of n entries m0.lua ... m<n-1>.lua, each holding the chunk, deflated.
    const std::string& Archive(int n)
    {
        std::string& path = archives[n];
        if (!path.empty()) return path;
        path = dir + "/mods" + std::to_string(n) + ".zip";
        wxFFileOutputStream out(path, "wb");
        wxZipOutputStream z(out);
        for (int i = 0; i < n; ++i) {
            z.PutNextEntry(wxString::Format("m%d.lua", i));
            z.Write(text.data(), text.size());
        }
        z.Close();
        return path;
    }
};

Files& TheFiles()
{
    static Files f;
    return f;
}

void BM_LoadFileAnchor(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadfile(L, TheFiles().file.c_str()) != LUA_OK) state.SkipWithError("load failed");
        lua_pop(L, 1);
    }
    lua_close(L);
}
BENCHMARK(BM_LoadFileAnchor);

int RegisterLoader(lua_State* L)
{
    return VykCore::RegisterZipLoader(L, static_cast<VykCore::CZipLoader*>(lua_touserdata(L, 1)));
}

// An interpreter with the loader's searchers, "callback" preloaded as a stub; the zip
// searcher (package.searchers[2]) is left in the global "zipsearch".
struct Interpreter {
    lua_State* L;
    explicit Interpreter(VykCore::CZipLoader* loader) : L(luaL_newstate())
    {
        luaL_openlibs(L);
        luaL_dostring(L, "package.preload.callback = function() return { searchers = {} } end");
        lua_pushcfunction(L, &RegisterLoader);
        lua_pushlightuserdata(L, loader);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
        luaL_dostring(L, "zipsearch = package.searchers[2]");
    }
    ~Interpreter() { lua_close(L); }
    bool Search(const char* module)
    {
        lua_getglobal(L, "zipsearch");
        lua_pushstring(L, module);
        const bool ok = lua_pcall(L, 1, 1, 0) == LUA_OK && lua_isfunction(L, -1);
        lua_pop(L, 1);
        return ok;
    }
};

void SearchOne(benchmark::State& state, bool last)
{
    const int n = int(state.range(0));
    VykCore::CZipLoader loader(wxString::FromUTF8(TheFiles().Archive(n).c_str()));
    Interpreter lua(&loader);
    const std::string module = "m" + std::to_string(last ? n - 1 : 0);
    for (auto _ : state)
        if (!lua.Search(module.c_str())) state.SkipWithError("load failed");
}
void BM_ZipFirstEntry(benchmark::State& state) { SearchOne(state, false); }
void BM_ZipLastEntry(benchmark::State& state) { SearchOne(state, true); }
BENCHMARK(BM_ZipFirstEntry)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ZipLastEntry)->Arg(10)->Arg(1000)->Arg(10000);

// Every entry of the archive once per iteration; the time per entry is reported as
// "per_entry" (seconds).
void BM_ZipEveryEntry(benchmark::State& state)
{
    const int n = int(state.range(0));
    VykCore::CZipLoader loader(wxString::FromUTF8(TheFiles().Archive(n).c_str()));
    Interpreter lua(&loader);
    for (auto _ : state)
        for (int i = 0; i < n; ++i)
            if (!lua.Search(("m" + std::to_string(i)).c_str())) state.SkipWithError("load failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.counters["per_entry"] = benchmark::Counter(double(state.iterations()) * n,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ZipEveryEntry)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IndexArchive(benchmark::State& state)
{
    const std::string& archive = TheFiles().Archive(int(state.range(0)));
    for (auto _ : state) {
        VykCore::CZipLoader loader(wxString::FromUTF8(archive.c_str()));
        benchmark::DoNotOptimize(loader.Find("m1"));
    }
}
BENCHMARK(BM_IndexArchive)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
