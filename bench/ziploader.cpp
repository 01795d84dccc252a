// Cost of compiling a module from a zip archive (first and last of 64 entries: the stream
// reads the headers of every entry before it), beside luaL_loadfile of the same text from
// disk (the anchor).
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "lua/ZipLoader.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

const int kEntries = 64;

struct Fixture {
    std::string dir, zip, file, text;
    Fixture()
    {
        char pattern[] = "/tmp/vyk_bench_zip_XXXXXX";
        dir = mkdtemp(pattern);
        zip = dir + "/mods.zip";
        file = dir + "/mod.lua";
        text = "local t = {}\n";
        for (int i = 0; i < 300; ++i) text += "function t.f" + std::to_string(i) + "(x) return x * " + std::to_string(i) + " end\n";
        text += "return t\n";
        wxFFileOutputStream out(zip, "wb");
        wxZipOutputStream z(out);
        for (int i = 0; i < kEntries; ++i) {
            z.PutNextEntry(wxString::Format("m%d.lua", i));
            z.Write(text.data(), text.size());
        }
        z.Close();
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ~Fixture()
    {
        std::remove(zip.c_str());
        std::remove(file.c_str());
        std::remove(dir.c_str());
    }
};

Fixture& Files()
{
    static Fixture f;
    return f;
}

void BM_LoadFileAnchor(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadfile(L, Files().file.c_str()) != LUA_OK) state.SkipWithError("load failed");
        lua_pop(L, 1);
    }
    lua_close(L);
}
BENCHMARK(BM_LoadFileAnchor);

int LoadOne(lua_State* L)
{
    const VykCore::CZipLoader* loader = static_cast<const VykCore::CZipLoader*>(lua_touserdata(L, 1));
    const VykCore::ZipModuleLocations* where = loader->Find(lua_tostring(L, 2));
    loader->LoadChunk(L, where->front(), lua_tostring(L, 2));
    return 1;
}

void LoadFromZip(benchmark::State& state, const char* module)
{
    lua_State* L = luaL_newstate();
    VykCore::CZipLoader loader(wxString::FromUTF8(Files().zip.c_str()));
    for (auto _ : state) {
        lua_pushcfunction(L, &LoadOne);
        lua_pushlightuserdata(L, &loader);
        lua_pushstring(L, module);
        if (lua_pcall(L, 2, 1, 0) != LUA_OK) state.SkipWithError("load failed");
        lua_pop(L, 1);
    }
    lua_close(L);
}
void BM_ZipFirstEntry(benchmark::State& state) { LoadFromZip(state, "m0"); }
void BM_ZipLastEntry(benchmark::State& state) { LoadFromZip(state, "m63"); }
BENCHMARK(BM_ZipFirstEntry);
BENCHMARK(BM_ZipLastEntry);

void BM_IndexArchive(benchmark::State& state)
{
    for (auto _ : state) {
        VykCore::CZipLoader loader(wxString::FromUTF8(Files().zip.c_str()));
        benchmark::DoNotOptimize(loader.Find("m1"));
    }
}
BENCHMARK(BM_IndexArchive);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
