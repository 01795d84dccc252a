// Scripts' costs in "SLB.wx" and "SLB.Dom", each beside its anchor in plain Lua:
// 1 MiB read from a memory stream in 4 KiB reads beside string.sub over the same string,
// and a dom:Set/dom:Get pair beside a plain Lua table pair.
#include "common/domain/Domain.h"
#include "lua/VykApis.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "ScriptLoop.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// The loop f(n) in a state with the library's Lua API and the globals d (a domain) and s
// (1 MiB of bytes).
void RunLoop(benchmark::State& state, const char* loop, int batch, int64_t bytesPerItem)
{
    lua_State* L = VykBench::NewVykState();
    if (luaL_dostring(L, "d = SLB.Dom.New('bench.wxlua') s = ('0123456789abcdef'):rep(65536)") != LUA_OK ||
        !VykBench::LoadLoop(L, loop))
        state.SkipWithError("the script could not be set up");
    else
        VykBench::RunBatches(state, L, 1, batch, bytesPerItem);
    lua_close(L);
}

constexpr int64_t kMiB = 1 << 20;

// Items: 1 MiB read from a memory input stream in 4 KiB reads (the stream made once from a
// memory output stream holding the string, rewound for each item; the method looked up once,
// as the anchor holds string.sub in a local).
void BM_WxMemoryStreamRead4K(benchmark::State& state)
{
    RunLoop(state,
            "local wx = SLB.wx local out = wx.MemoryOutputStream() out:Write(s) "
            "local inp, start = wx.MemoryInputStream(out), wx.FromStart local read = inp.Read "
            "return function(n) for _ = 1, n do inp:SeekI(0, start) "
            "local total = 0 while true do local b = read(inp, 4096) if not b then break end total = total + #b end "
            "assert(total == #s) end end",
            1, kMiB);
}
BENCHMARK(BM_WxMemoryStreamRead4K);

// Anchor: the same 1 MiB cut into 4 KiB pieces with string.sub.
void BM_LuaStringSub4K(benchmark::State& state)
{
    RunLoop(state,
            "local sub = string.sub return function(n) for _ = 1, n do local total = 0 "
            "for i = 1, #s, 4096 do local b = sub(s, i, i + 4095) total = total + #b end "
            "assert(total == #s) end end",
            1, kMiB);
}
BENCHMARK(BM_LuaStringSub4K);

// Items: one dom:Set and one dom:Get of a number under a string name.
void BM_DomSetGetPair(benchmark::State& state)
{
    RunLoop(state, "local d = d return function(n) local v for i = 1, n do d:Set('bench.v', i) v = d:Get('bench.v') end return v end",
            1000, 0);
}
BENCHMARK(BM_DomSetGetPair);

// Anchor: the same pair on a plain Lua table.
void BM_LuaTablePair(benchmark::State& state)
{
    RunLoop(state, "local t = {} return function(n) local v for i = 1, n do t['bench.v'] = i v = t['bench.v'] end return v end",
            1000, 0);
}
BENCHMARK(BM_LuaTablePair);


// Items: one date-time formatted with "SLB.wx.DateTime.Format" in UTC (the object and the
// zone made once).
void BM_WxDateTimeFormat(benchmark::State& state)
{
    RunLoop(state,
            "local D = SLB.wx.DateTime local d = D():SetTimeT(1615705200) local utc = D.TimeZone.FromTZ(D.TZ.UTC) "
            "return function(n) for _ = 1, n do local s = d:Format('%Y-%m-%d %H:%M:%S', utc) end end",
            1000, 0);
}
BENCHMARK(BM_WxDateTimeFormat);

// Anchor: the same instant formatted with os.date in UTC.
void BM_LuaOsDate(benchmark::State& state)
{
    RunLoop(state,
            "local date = os.date return function(n) for _ = 1, n do local s = date('!%Y-%m-%d %H:%M:%S', 1615705200) end end",
            1000, 0);
}
BENCHMARK(BM_LuaOsDate);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv, [] { VykCore::CDom::New(nullptr); return true; });
}
