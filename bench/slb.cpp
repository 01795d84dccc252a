// Cost of a method call through the binding kit, beside a hand-written lua_CFunction
// doing the same work (the anchor).
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <string>
#include "slb/Slb.h"
extern "C" {
#include <lualib.h>
}

namespace slb = VykPlatform::slb;

namespace {

// Times one Counter method called from a Lua loop by different routes: a hand-written C function,
// the binding, and the binding on a class that inherits the method. Each benchmark opens its own
// state, puts its object at stack index 1 and passes RunLoop the loop body as text. RunLoop
// compiles that text around the object and times batches of 1000 calls, so the Lua loop's own cost
// is in every figure. The objects are C++ locals that must outlive the loop.
struct Pad {
    long pad = 0;
    virtual ~Pad() = default;
};
struct Counter {
    long total = 0;
    virtual ~Counter() = default;
    long Add(int n) { return total += n; }
    size_t Len(const std::string& s) { return s.size(); }
};
// Pad comes first and has data and a virtual table, so the Counter part does not start at the
// object's address and a Derived pointer must be adjusted before Add runs.
struct Derived : Pad, Counter {};

void DefineCounter(lua_State* L)
{
    slb::Class<Counter> c(L, "SLB.BenchCounter", DefineCounter);
    c.Constructor<>().Method("Add", &Counter::Add).Method("Len", &Counter::Len);
}
void DefineDerived(lua_State* L)
{
    slb::Class<Derived> c(L, "SLB.BenchDerived", DefineDerived);
    c.Base<Counter>(DefineCounter).Constructor<>();
}

// The anchor: the same method written directly against the Lua API.
int PlainAdd(lua_State* L)
{
    Counter* c = *static_cast<Counter**>(luaL_checkudata(L, 1, "BenchPlain"));
    lua_pushnumber(L, lua_Number(c->Add(int(luaL_checkinteger(L, 2)))));
    return 1;
}

lua_State* NewState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    DefineDerived(L);
    // Drops the value the definition leaves, so that the caller's object lands at index 1, where
    // RunLoop looks for it.
    lua_pop(L, 1);
    return L;
}

void RunLoop(benchmark::State& state, lua_State* L, const char* body)
{
    // The object arrives as the chunk's argument and is kept as an upvalue, which spares the loop
    // a global lookup per call.
    const std::string code = std::string("local o = ...\nreturn function(n) for i = 1, n do ") + body + " end end";
    luaL_loadstring(L, code.c_str());
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    const int loop = lua_gettop(L);
    constexpr int kCalls = 1000;
    for (auto _ : state) {
        // lua_call consumes the function, so each batch pushes a fresh copy.
        lua_pushvalue(L, loop);
        lua_pushinteger(L, kCalls);
        lua_call(L, 1, 0);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_PlainCFunctionMethod(benchmark::State& state)
{
    lua_State* L = NewState();
    Counter counter;
    *static_cast<Counter**>(lua_newuserdata(L, sizeof(Counter*))) = &counter;
    luaL_newmetatable(L, "BenchPlain");
    lua_newtable(L);
    lua_pushcfunction(L, &PlainAdd);
    lua_setfield(L, -2, "Add");
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    RunLoop(state, L, "o:Add(1)");
    lua_close(L);
}
BENCHMARK(BM_PlainCFunctionMethod);

template <class T>
void WrappedLoop(benchmark::State& state, const char* body)
{
    lua_State* L = NewState();
    T object;
    slb::PushPointer(L, &object);
    RunLoop(state, L, body);
    lua_close(L);
}

void BM_WrappedMethod(benchmark::State& state) { WrappedLoop<Counter>(state, "o:Add(1)"); }
BENCHMARK(BM_WrappedMethod);
void BM_WrappedMethodThroughSecondBase(benchmark::State& state) { WrappedLoop<Derived>(state, "o:Add(1)"); }
BENCHMARK(BM_WrappedMethodThroughSecondBase);
void BM_WrappedMethodStringArgument(benchmark::State& state) { WrappedLoop<Counter>(state, "o:Len('a short string')"); }
BENCHMARK(BM_WrappedMethodStringArgument);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
