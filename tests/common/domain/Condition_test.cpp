/*
 * Checks the named conditions of a domain, which are counters kept by a Lua module and reached
 * through the domain's C++ calls. The module is loaded at the first such call, so tests that
 * replace it put their own version into package.preload before that. With such versions they check
 * how results are converted and how Lua errors are reported. The last two tests look at dom0,
 * where the creation and deletion of domains are counted, and at threads that wait on a domain.
 */
#include "DomAgentFixture.h"
#include "LogCapture.h"
#include "common/domain/DomainPrivate.h"
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace VykCore;

namespace {

class ConditionTest : public DomAgentTest {};

} // namespace

TEST_F(ConditionTest, RegisterRaiseQueryUnregister)
{
    unsigned long long count = 99;
    unsigned second = 7, third = 7;
    // A failed query leaves its outputs alone, so the odd starting values 99 and 7 must still be
    // there.
    EXPECT_FALSE(dom->ConditionQuery("c", count, &second, &third)) << "never seen";
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(second, 7u);

    EXPECT_TRUE(dom->ConditionRegister("c"));
    ASSERT_TRUE(dom->ConditionQuery("c", count, &second));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(second, 1u) << "registered";

    EXPECT_EQ(dom->ConditionRaise("c"), 1u);
    EXPECT_EQ(dom->ConditionRaise("c"), 2u);
    // Both extra outputs may be null when only the count is wanted.
    ASSERT_TRUE(dom->ConditionQuery("c", count, nullptr, nullptr));
    EXPECT_EQ(count, 2u);

    EXPECT_TRUE(dom->ConditionUnregister("c"));
    EXPECT_FALSE(dom->ConditionUnregister("c"));
    ASSERT_TRUE(dom->ConditionQuery("c", count, &second));
    EXPECT_EQ(count, 2u) << "the count survives, so readers never see it go back";
    EXPECT_EQ(second, 0u);

    // Names are bytes; conditions belong to their domain.
    const std::string odd("a\0b", 3);
    // The name is built with its length, so the zero byte is part of it. Cut at that byte it would
    // be "a", which the next query must not find.
    EXPECT_EQ(dom->ConditionRaise(odd), 1u);
    EXPECT_FALSE(dom->ConditionQuery("a", count));
    CLogCapture quiet;  // dom0 hears of the other domain
    CDom* other = CDom::New("agent.other");
    // With the path set, the failed query below comes from an unknown name and not from a module
    // that could not be found.
    other->Set("app.lua.path", AgentPath());
    EXPECT_FALSE(other->ConditionQuery("c", count));
    CDom::Delete("agent.other");
}

TEST_F(ConditionTest, ModuleIsLoadedOnceAndKeptAsGlobal)
{
    // The loader counts its own runs in a Lua global, which shows how often the module was really
    // loaded.
    RunInDom("requires = 0 "
             "package.preload['vyk.DomInternal.condition'] = function() requires = requires + 1 "
             "  return { query = function() return 5, 6, 7 end } end");
    unsigned long long count = 0;
    unsigned second = 0, third = 0;
    ASSERT_TRUE(dom->ConditionQuery("x", count, &second, &third));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(second, 6u);
    EXPECT_EQ(third, 7u);
    // A second require would now run the loader again and bring the count to 2. It stays at 1, so
    // the domain uses the table it got the first time.
    RunInDom("package.loaded['vyk.DomInternal.condition'] = nil");
    ASSERT_TRUE(dom->ConditionQuery("x", count));
    EXPECT_EQ(RunInDom("return tostring(requires)"), "1");
    EXPECT_EQ(RunInDom("return type(condition)"), "table");
}

TEST_F(ConditionTest, ResultsReadAsTheContractSays)
{
    // Returns values at the edges: negative numbers, a numeric string, strings and tables where
    // numbers are expected, 0 and nil.
    RunInDom("package.preload['vyk.DomInternal.condition'] = function() return {"
             "  query = function(n) if n == 'neg' then return -1, -1, 'x' end return '12', {} end,"
             "  raise = function() return -1 end,"
             "  register = function() return 0 end,"
             "  unregister = function() return nil end } end");
    unsigned long long count = 0;
    unsigned second = 9, third = 9;
    ASSERT_TRUE(dom->ConditionQuery("neg", count, &second, &third));
    // Negative numbers wrap: -1 fills all bits of the 64-bit count and reads as 0xFFFFFFFF in the
    // 32-bit outputs.
    EXPECT_EQ((long long)count, -1LL);
    EXPECT_EQ(second, 0xFFFFFFFFu);
    EXPECT_EQ(third, 0u) << "a non-number reads as 0";
    ASSERT_TRUE(dom->ConditionQuery("str", count, &second)) << "a numeric string is a number to Lua";
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(dom->ConditionRaise("r"), 0xFFFFFFFFu);
    EXPECT_TRUE(dom->ConditionRegister("r")) << "0 is true in Lua";
    // nil reads as false, as it does in Lua.
    EXPECT_FALSE(dom->ConditionUnregister("r"));
}

TEST_F(ConditionTest, MissingOrBadModuleGivesFailureValuesAndIsRetried)
{
    dom->Set("app.lua.path", "/nonexistent/?.lua");
    {
        CLogCapture log;
        EXPECT_EQ(dom->ConditionRaise("c"), 0u);
        EXPECT_FALSE(dom->ConditionRegister("c"));
        unsigned long long count = 0;
        EXPECT_FALSE(dom->ConditionQuery("c", count));
        // Three calls give three messages, so a failed load is not remembered and a later call can
        // still succeed.
        EXPECT_EQ(log.Count("vyk.DomInternal.condition"), 3u) << "each call tries the require again";
    }
    // This module loads without an error but is a number, so no function can be taken from it.
    RunInDom("package.preload['vyk.DomInternal.condition'] = function() return 42 end");
    {
        CLogCapture log;
        EXPECT_FALSE(dom->ConditionUnregister("c"));
        EXPECT_EQ(log.Count("DomPrivateData::DomPrivateData() - unexpected object type returned."), 1u);
    }
    // Once the module can be found, the same domain works.
    RunInDom("package.preload['vyk.DomInternal.condition'] = nil package.loaded['vyk.DomInternal.condition'] = nil");
    // The line above empties package.loaded as well as the preload, because require keeps the 42
    // there and would go on returning it.
    dom->Set("app.lua.path", AgentPath());
    EXPECT_EQ(dom->ConditionRaise("c"), 1u);
    EXPECT_TRUE(LuaLockFree());
}

TEST_F(ConditionTest, LuaErrorInModuleIsLoggedAndLeavesDomainUsable)
{
    RunInDom("package.preload['vyk.DomInternal.condition'] = function() return {"
             "  raise = function(n) error('raise failed for ' .. n) end,"
             "  query = function() error({}) end,"
             "  register = function() return true end } end");
    // The stack height is compared after the failed calls, as values left behind by each error
    // would pile up in a domain that lives long.
    const int top = DomStackTop();
    CLogCapture log;
    EXPECT_EQ(dom->ConditionRaise("c"), 0u);
    ASSERT_EQ(log.Count("DomPrivateData::ConditionRaise() - "), 1u);
    for (const CapturedRecord& r : log.records)
        if (r.msg.Contains("DomPrivateData::ConditionRaise() - ")) {
            EXPECT_EQ(r.level, wxLOG_Error);
            EXPECT_TRUE(r.msg.Contains("raise failed for c")) << r.msg;
            EXPECT_TRUE(r.msg.Contains("stack traceback")) << r.msg;
        }
    unsigned long long count = 0;
    EXPECT_FALSE(dom->ConditionQuery("c", count));
    EXPECT_EQ(log.Count("DomPrivateData::ConditionQuery() - "), 1u) << "a non-string error object too";
    EXPECT_FALSE(dom->ConditionUnregister("c")) << "a missing function is a Lua error";
    EXPECT_EQ(log.Count("DomPrivateData::ConditionUnregister() - "), 1u);
    EXPECT_EQ(DomStackTop(), top);
    EXPECT_TRUE(LuaLockFree());
    EXPECT_TRUE(dom->ConditionRegister("c"));
}

TEST_F(ConditionTest, DomainCreationAndDeletionRaiseOnDom0)
{
    CDom* dom0 = CDom::New(nullptr);
    std::string previousPath;
    // dom0 is not the fixture's own domain, so its path is saved here and restored or removed at
    // the end.
    const bool hadPath = dom0->Get("app.lua.path", previousPath);
    dom0->Set("app.lua.path", AgentPath());
    auto countOf = [&](const char* name) {
        // Stays 0 when the query fails, so a condition not yet raised counts as 0.
        unsigned long long n = 0;
        dom0->ConditionQuery(name, n);
        return n;
    };
    // dom0 may have counted other domains before, so only the differences are checked.
    const unsigned long long created = countOf("app.dom.created"), deleted = countOf("app.dom.deleted");
    CDom::New("agent.raised");
    CDom::New("agent.raised");
    EXPECT_EQ(countOf("app.dom.created"), created + 1) << "only a new domain counts";
    CDom::Delete("agent.raised");
    // The domain is already gone, so this call must not raise the condition a second time.
    CDom::Delete("agent.raised");
    EXPECT_EQ(countOf("app.dom.deleted"), deleted + 1);
    unsigned long long n = 0;
    EXPECT_FALSE(dom->ConditionQuery("app.dom.created", n)) << "raised on dom0 only";
    if (hadPath)
        dom0->Set("app.lua.path", previousPath);
    else
        dom0->SetNil("app.lua.path");
}

// A raise wakes one of the threads that wait on the domain, not all of them.
TEST_F(ConditionTest, RaiseWakesOneWaiter)
{
    const int kWaiters = 4;
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            // Waits with the largest possible value, so a return during the test means the thread
            // was woken.
            dom->ShouldExit(0xFFFFFFFFu);
            ++returned;
        });
    while (dom->Body()->WaiterCount() != size_t(kWaiters)) std::this_thread::yield();
    // Raised only once all four threads are in the list, since an earlier raise could find fewer
    // waiters and prove nothing.
    dom->ConditionRaise("one");
    while (returned.load() == 0) std::this_thread::yield();
    // The woken one has left the list; the others are still in it.
    while (dom->Body()->WaiterCount() != size_t(kWaiters - 1)) std::this_thread::yield();
    // Gives a second thread, if one was woken too, a chance to run and be counted before the
    // check.
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(dom->Body()->WaiterCount(), size_t(kWaiters - 1));
    // One wake for each of the three threads still waiting. Without them the joins below would not
    // return.
    for (int i = 1; i < kWaiters; ++i) dom->WakeMainThread();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(returned.load(), kWaiters);
}
