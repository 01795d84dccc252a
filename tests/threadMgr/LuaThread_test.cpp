/*
 * Runs CLuaThread workers and the Lua services of a domain with real interpreters, and checks
 * hand-over, refusal, interruption and shutdown. Each test gets a fresh domain whose Lua search
 * paths lead to the test scripts. Scripts and tests talk through domain variables: a script sets a
 * flag and the test polls it with WaitFor. A worker takes a script only once its previous run, the
 * initial one included, has ended, so the tests wait for isIdle before RunScript. Messages logged
 * on other threads are buffered by wxLog, hence FlushActive before they are counted.
 */
#include "threadMgr/LuaThread.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "platform/Event.h"
#include "platform/HandleRegistry.h"
#include "LogCapture.h"
#include <gtest/gtest.h>
#include <wx/log.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
extern "C" {
#include <lua.h>
}

using namespace VykCore;

namespace {

// Polls until the condition holds; false after a generous bound (no timing is asserted).
bool WaitFor(const std::function<bool()>& condition)
{
    // 2000 rounds of 5 ms give at least ten seconds. The check after the loop catches a condition
    // that came true during the last sleep.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Waits once in TestDestroy and records that it was awakened.
class Waiter : public CRunnable {
public:
    // The thread is stopped here, in the derived destructor, because OnRun still writes to
    // awakened, which is gone once this class is destroyed.
    ~Waiter() override { StopThread(nullptr); }
    const char* GetThreadName() override { return "waiter"; }
    // TestDestroy returns true for a stop request, so a waiter ended by its destructor leaves the
    // flag false and cannot pass for an awakened one.
    void OnRun() override { awakened = !TestDestroy(VykPlatform::kInfinite, nullptr); }
    std::atomic<bool> awakened{false};
};

class LuaThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CDom::New(nullptr);
        dom = CDom::New("luathread-test");
        const std::string lua = std::string(VYK_TEST_SOURCE_DIR) + "/lua/";
        // The system's folders too: the path patch needs lfs.
        dom->Set("app.lua.path", lua + "?.lua;" + lua + "agent/?.lua;" LUA_PATH_DEFAULT);
        dom->Set("app.lua.cpath", std::string(VYK_BUILD_DIR) + "/?.so;" LUA_CPATH_DEFAULT);
    }
    void TearDown() override
    {
        // Shutdown comes first so that services left running by a test are dealt with before their
        // domain is deleted. Workers are gone by now, as they belong to the test bodies.
        dom->Shutdown();
        CDom::Delete("luathread-test");
    }
    bool Flag(const char* name)
    {
        // A missing variable and one set to false give the same answer, so a test can wait for a
        // flag before the script has created it.
        bool value = false;
        return dom->Get(name, value) && value;
    }
    CDom* dom = nullptr;
};

} // namespace

TEST_F(LuaThreadTest, NameIsRequiredAndKeepsItsFirst64Bytes)
{
    EXPECT_THROW(CLuaThread("", "", dom), std::invalid_argument);
    EXPECT_THROW(CLuaThread("return", "", nullptr), std::invalid_argument);
    // This name has two characters but starts with a NUL, so it is empty as a C string and is
    // refused like "".
    EXPECT_THROW(CLuaThread("", std::string("\0x", 2), nullptr), std::invalid_argument);
    const struct {
        std::string name, kept;
    } cases[] = {
        {"w", "w"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(70, 'b'), std::string(64, 'b')},
    };
    for (const auto& c : cases) {
        // A named thread needs no domain. It is never started here, so it counts as not idle and
        // its idle time stays at zero.
        CLuaThread t("", c.name, nullptr);
        EXPECT_EQ(c.kept, t.GetThreadName());
        EXPECT_FALSE(t.isIdle());
        EXPECT_EQ(0u, t.IdleTime());
    }
}

TEST_F(LuaThreadTest, WorkerRunsHandedOverScriptsOneAtATime)
{
    CLogCapture log;
    CLuaThread worker("", "worker", dom);
    EXPECT_FALSE(worker.RunScript("return", 0)) << "not started: its empty run has not ended";
    worker.startWithDefaults();
    ASSERT_TRUE(WaitFor([&] { return worker.isIdle(); }));

    // Its interpreter: globals, package paths from the domain, the callback module.
    ASSERT_TRUE(worker.RunScript(
        "dom:Set('env.ok', dom0 ~= nil and dom:Get('uuid') == 'luathread-test' and type(callback) == 'table'"
        " and package.path:find('agent/?.lua', 1, true) ~= nil and package.cpath:find('" VYK_BUILD_DIR
        "', 1, true) ~= nil)",
        0));
    // The flag is set while the script is still running. The wait for isIdle after it is needed as
    // well, or the next hand-over could be refused.
    ASSERT_TRUE(WaitFor([&] { return Flag("env.ok"); }));
    ASSERT_TRUE(WaitFor([&] { return worker.isIdle(); }));

    // Busy: a second script is refused and the first one is kept.
    dom->Set("gate", false);
    // The script spins until the gate opens, so the worker is certain to be busy at the second
    // hand-over. Had the second script taken its place, gate.passed would end up false.
    ASSERT_TRUE(worker.RunScript("while not dom:Get('gate') do end dom:Set('gate.passed', true)", 0));
    EXPECT_FALSE(worker.RunScript("dom:Set('gate.passed', false)", 0));
    dom->Set("gate", true);
    ASSERT_TRUE(WaitFor([&] { return worker.isIdle() && Flag("gate.passed"); }));

    // The thread named at hand-over is awakened when the script ends.
    Waiter waiter;
    waiter.startWithDefaults();
    // The script fails, which shows that the waiting thread is awakened after an error too.
    // Otherwise the join below would never return.
    ASSERT_TRUE(worker.RunScript("error('fails on purpose')", waiter.GetHandle()));
    waiter.join();
    EXPECT_TRUE(waiter.awakened.load());
    ASSERT_TRUE(WaitFor([&] { return worker.isIdle(); }));

    // The four runs are the empty one, the environment check, the gate loop and the failing
    // script. The refused hand-overs are not counted, and last is non-zero because the final run
    // failed.
    const CLuaThread::Counters c = worker.GetCounters();
    EXPECT_EQ(4u, c.runs);   // the initial empty run included
    EXPECT_EQ(3u, c.passes);
    EXPECT_EQ(1u, c.failures);
    EXPECT_NE(0, c.last);
    worker.StopThread(nullptr);
    EXPECT_FALSE(worker.isRunning());
    wxLog::FlushActive();
    EXPECT_EQ(1u, log.Count("fails on purpose"));
    EXPECT_EQ(0u, log.Count(" failed: ")) << "module loader and path patch installed";
}

TEST_F(LuaThreadTest, WithoutTheCallbackModuleNoScriptRuns)
{
    const std::string lua = std::string(VYK_TEST_SOURCE_DIR) + "/lua/";
    // The service module is found, "callback" is not.
    dom->Set("app.lua.path", lua + "?.lua;" LUA_PATH_DEFAULT);
    CLogCapture log;
    CLuaThread worker("", "nocallback", dom);
    worker.startWithDefaults();
    ASSERT_TRUE(WaitFor([&] { return worker.isIdle(); }));
    // The hand-over is accepted although the interpreter could not be set up; the script itself is
    // then skipped and counted as a failure.
    ASSERT_TRUE(worker.RunScript("dom:Set('nocallback.ran', true)", 0));
    // The skipped script sets no flag, so the run count is what shows that its turn is over: one
    // for the initial run, one for this.
    ASSERT_TRUE(WaitFor([&] { return worker.isIdle() && worker.GetCounters().runs == 2; }));
    const CLuaThread::Counters c = worker.GetCounters();
    EXPECT_EQ(2u, c.failures);
    EXPECT_NE(0, c.last);
    EXPECT_FALSE(Flag("nocallback.ran"));
    worker.StopThread(nullptr);
    wxLog::FlushActive();
    // Both runs failed, yet the set-up error is logged once.
    EXPECT_EQ(1u, log.Count("Thread 'nocallback': cannot set up its Lua interpreter: Installing the Lua module loader"
                            " failed: module 'callback' not found"));
    EXPECT_EQ(0u, log.Count("Patching Lua path functions failed"));
}

TEST_F(LuaThreadTest, DestroyingAWorkerStopsAScriptThatNeverEnds)
{
    // Plain loops, and one that swallows every error it is given: destruction ends both.
    const char* scripts[] = {
        "dom:Set('loop.entered', true) while true do end",
        "dom:Set('loop.entered', true) while true do pcall(function() while true do end end) end",
    };
    for (const char* script : scripts) {
        CLogCapture log;
        dom->Set("loop.entered", false);
        auto* worker = new CLuaThread("", "looper", dom);
        worker->startWithDefaults();
        ASSERT_TRUE(WaitFor([&] { return worker->isIdle(); }));
        ASSERT_TRUE(worker->RunScript(script, 0));
        // The script must be inside its loop before the worker is deleted, or the stop could come
        // before there is anything to interrupt.
        ASSERT_TRUE(WaitFor([&] { return Flag("loop.entered"); }));
        delete worker;   // returns: the script is interrupted and the thread ends
        wxLog::FlushActive();
        EXPECT_EQ(0u, log.Count("gave up")) << script;
        // At least one interruption, not exactly one: the second script catches the error with
        // pcall and loops on, so it may have to be interrupted again.
        EXPECT_LE(1u, log.Count("script interrupted")) << script;
    }
}

TEST_F(LuaThreadTest, ServiceNamesThatCouldChangeTheChunkAreRefused)
{
    CLogCapture log;
    const char* refused[] = {"", "a b", "a;b", "x]]", "x]]os.exit()--", "[[x", "a=b", "a'b", "a\"b", "a\\b",
                             "a/b", "..", "a..b", ".a", "a.", "a\nb", "a\rb", "a\tb", "a\x01", "a\x7f"};
    for (const char* name : refused) {
        EXPECT_FALSE(dom->ServiceStart(wxString::FromUTF8(name))) << name;
        EXPECT_FALSE(dom->ServiceExists(wxString::FromUTF8(name))) << name;
    }
    // Each refused name gives one message from ServiceStart, 20 in all; ServiceExists adds none.
    EXPECT_EQ(sizeof refused / sizeof *refused, log.Count("CDom::ServiceStart() - invalid service name '"));
    EXPECT_EQ(0u, log.Count("a\n")) << "control characters are not written raw";
    // Only the validity check is called, so no service threads start. The last name holds UTF-8
    // letters outside ASCII, which are accepted.
    for (const char* name : {"policy", "services.steady", "vyk.Config-Base_2", "\xc3\xa9t\xc3\xa9"})
        EXPECT_TRUE(CDom::IsValidServiceName(wxString::FromUTF8(name))) << name;
}

TEST_F(LuaThreadTest, ServiceLifeFromStartToReaping)
{
    EXPECT_FALSE(dom->ServiceStop("unknown"));
    EXPECT_FALSE(dom->ServiceAwaken("unknown"));
    ASSERT_TRUE(dom->ServiceStart("services.steady"));
    ASSERT_TRUE(WaitFor([&] { return Flag("steady.running"); }));
    EXPECT_TRUE(dom->ServiceStart("services.steady")) << "a second start is no error";
    EXPECT_TRUE(dom->ServiceIsRunning("services.steady"));
    EXPECT_TRUE(dom->ServiceAwaken("services.steady"));
    ASSERT_TRUE(WaitFor([&] { return dom->Get("steady.wakeups") == "1"; }));
    EXPECT_TRUE(dom->ServiceStop("services.steady"));
    EXPECT_FALSE(dom->ServiceExists("services.steady"));
    // Still one start after two ServiceStart calls: the second found the service running and did
    // not launch another.
    EXPECT_EQ("1", dom->Get("steady.starts"));
    EXPECT_FALSE(Flag("steady.running")) << "main returned before the thread was reaped";

    // A missing module: the service ends at once, its error logged, and it is reaped.
    ASSERT_TRUE(dom->ServiceStart("services.missing"));
    ASSERT_TRUE(WaitFor([&] { return !dom->ServiceIsRunning("services.missing"); }));
    // A service that ended by itself keeps its entry until ServiceStop reaps it, so existing and
    // running are separate questions.
    EXPECT_TRUE(dom->ServiceExists("services.missing"));
    EXPECT_TRUE(dom->ServiceStop("services.missing"));
}

TEST_F(LuaThreadTest, StopLeavesAServiceThatIgnoresTheRequest)
{
    ASSERT_TRUE(dom->ServiceStart("services.stubborn"));
    ASSERT_TRUE(WaitFor([&] { return Flag("stubborn.running"); }));
    // The stop fails but keeps the entry, so that it can be repeated once the thread has ended;
    // the second call below then succeeds.
    EXPECT_FALSE(dom->ServiceStop("services.stubborn"));
    EXPECT_TRUE(dom->ServiceExists("services.stubborn"));
    dom->Set("stubborn.release", true);
    ASSERT_TRUE(WaitFor([&] { return !dom->ServiceIsRunning("services.stubborn"); }));
    EXPECT_TRUE(dom->ServiceStop("services.stubborn"));
}

TEST_F(LuaThreadTest, ShutdownSetsTheHostEventAndReapsServices)
{
    CLogCapture log;
    dom->InitiateShutdownW();   // no event variable: nothing set, nothing logged
    // Cleared so that the later check of this flag can only pass through the second
    // InitiateShutdownW.
    dom->Body()->SetShutdownRequested(false);

    auto event = std::make_shared<VykPlatform::VykEvent>(true);
    const uint32_t id = VykPlatform::Events().Add(event);
    // The event is passed as its registry number in a domain variable, which InitiateShutdownW
    // looks up.
    dom->Set("app.windows.service.stopEvent", int64_t(id));
    ASSERT_TRUE(dom->ServiceStart("services.steady"));
    ASSERT_TRUE(dom->ServiceStart("services.failing"));
    ASSERT_TRUE(WaitFor([&] { return Flag("steady.running"); }));
    dom->InitiateShutdownW();
    EXPECT_TRUE(event->IsSet());
    EXPECT_TRUE(dom->Body()->ShutdownRequested());
    dom->Shutdown();
    EXPECT_FALSE(dom->ServiceExists("services.steady"));
    EXPECT_FALSE(dom->ServiceExists("services.failing"));
    EXPECT_FALSE(Flag("steady.running"));
    dom->Shutdown();   // nothing left
    VykPlatform::Events().Remove(id);

    EXPECT_EQ(0u, log.Count("SetEvent() failed"));
    // None of these names an event: a number already removed, zero, a negative one, and 2^40,
    // whose low 32 bits are zero. Each must log one failure, four in all.
    for (int64_t bogus : {int64_t(id), int64_t(0), int64_t(-5), int64_t(1) << 40}) {
        dom->Set("app.windows.service.stopEvent", bogus);
        dom->InitiateShutdownW();
    }
    dom->SetNil("app.windows.service.stopEvent");
    EXPECT_EQ(4u, log.Count("SetEvent() failed"));
    EXPECT_EQ(0u, log.Count("did not terminate cleanly"));
}

TEST_F(LuaThreadTest, ShutdownAbandonsAServiceThatDoesNotEndAndHoldsNoLock)
{
    CLogCapture log;
    ASSERT_TRUE(dom->ServiceStart("services.stubborn"));
    ASSERT_TRUE(WaitFor([&] { return Flag("stubborn.running"); }));
    // Two polls keep the wait for the stubborn service short. The setting is static, not part of
    // this domain, so it is put back to 150 right after.
    DomPrivateData::SetShutdownPolls(2);
    dom->Shutdown();
    DomPrivateData::SetShutdownPolls(150);
    EXPECT_EQ(1u, log.Count("Service 'services.stubborn' in dom luathread-test did not terminate cleanly. "
                            "Memory leaks are likely."));
    // The entry is gone although its thread still runs, unlike after a failed ServiceStop, which
    // keeps it.
    EXPECT_FALSE(dom->ServiceExists("services.stubborn"));
    // Nothing stays locked: the domain starts services again, and the abandoned one still ends.
    ASSERT_TRUE(dom->ServiceStart("services.failing"));
    ASSERT_TRUE(WaitFor([&] { return !dom->ServiceIsRunning("services.failing"); }));
    // The abandoned thread still runs: found in the thread registry, it is joined once
    // released, so that it has ended before the test's process goes away.
    CRunnable* survivor = nullptr;
    CRunnable::ThreadForeach(
        [](CRunnable* t, void* user) {
            if (std::string(t->GetThreadName()) == "services.stubborn") *static_cast<CRunnable**>(user) = t;
        },
        &survivor);
    ASSERT_NE(nullptr, survivor);
    dom->Set("stubborn.release", true);
    // The flag is cleared by a thread that is still running, so join must follow. It also has to
    // end before TearDown deletes the domain whose variables it uses.
    ASSERT_TRUE(WaitFor([&] { return !Flag("stubborn.running"); }));
    survivor->join();
}
