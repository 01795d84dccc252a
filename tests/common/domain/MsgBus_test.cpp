/*
 * Drives a domain's message bus through its C++ calls and checks the outcome both in the returned
 * values and in the Lua object behind them, the global msgBus of the domain state. An enqueue
 * hands out an id, a dequeue returns the message with that id, and a reply travels back under the
 * same queue and id. The bus is loaded by the first bus call, so a test has to make one before its
 * Lua snippets can touch msgBus. Tests with two threads mostly synchronise on the spy's call list
 * instead of sleeping, and the later tests cover failures, dumps and storage.
 */
#include "DomAgentFixture.h"
#include "LogCapture.h"
#include "threadMgr/Runnable.h"
#include <atomic>
#include <functional>
#include <string>
#include <thread>

using namespace VykCore;

namespace {

// Given as a timeout it leaves the end of the wait to a message, a wake-up, a shutdown or an
// answer that needs no wait. A test that passes it hangs instead of failing when none of these
// comes.
const unsigned kNoLimit = 0xFFFFFFFFu;

// Adds a call recorder to the domain fixture. The record lives in the Lua global calls of the
// domain state, so every thread that can run code there sees the same list.
class MsgBusTest : public DomAgentTest {
protected:
    // Loads the bus and records every method call as "method:second argument".
    void Spy()
    {
        // Asking for the length of an unused queue is enough to create msgBus; without it the
        // snippet below would index a nil global. The wrappers are set on the object itself and so
        // hide the class methods, which stay reachable through the metatable's __index. Each call
        // is recorded before it is forwarded, and a call without a second argument is recorded as
        // "nil".
        dom->MsgBusQueueLen("none");
        RunInDom("calls = {} local Bus = getmetatable(msgBus).__index "
                 "for _, m in ipairs{'enqueue','dequeue','getReply','reply','queueLen','terminate'} do "
                 "  msgBus[m] = function(self, ...) calls[#calls + 1] = m .. ':' .. tostring((select(2, ...))) "
                 "    return Bus[m](self, ...) end end");
    }
    // Gives the record in call order, joined by commas, for example
    // "dequeue:true,enqueue:hello,dequeue:false".
    std::string Calls() { return RunInDom("return table.concat(calls, ',')"); }
    // Waits (without a time limit) until the spy has seen n calls.
    void AwaitCalls(int n)
    {
        // The test is for equality, so n has to be the exact total since Spy(), counting the calls
        // of every thread. If the count can run past n before it is looked at, this loop does not
        // end.
        const std::string want = std::to_string(n);
        while (RunInDom("return tostring(#calls)") != want) std::this_thread::yield();
    }
};

// Runs a given function on a CRunnable thread, for tests that need Awaken() or requestExit(),
// which a std::thread does not have.
class BusWorker : public CRunnable {
public:
    explicit BusWorker(std::function<void()> body) : m_body(std::move(body)) {}
    // The thread is stopped here and not left to the base class, because m_body and the OnRun
    // override are gone by the time a base destructor runs.
    ~BusWorker() override { StopThread(nullptr); }
    const char* GetThreadName() override { return "busworker"; }
    void OnRun() override { m_body(); }

private:
    std::function<void()> m_body;
};

} // namespace

TEST_F(MsgBusTest, MessagesRepliesAndLengths)
{
    // The length 7 is given because the text holds a zero byte; built from the bare literal the
    // string would end after "one". The check after the dequeue shows that the zero survives the
    // way into Lua and back.
    const unsigned a = dom->MsgBusEnqueue("q", std::string("one\0two", 7), true);
    const unsigned b = dom->MsgBusEnqueue("q", "plain", false);
    ASSERT_NE(a, 0u);
    EXPECT_NE(b, a);
    // Both start at 9, a value that the bus does not return here, so the checks below prove that
    // the call wrote them.
    unsigned first = 9, second = 9;
    EXPECT_EQ(dom->MsgBusQueueLen("q", &first, &second), 2u);
    EXPECT_EQ(first, 1u) << "one reply awaited";
    EXPECT_EQ(second, 0u) << "a zero stays zero";
    EXPECT_EQ(dom->MsgBusQueueLen("other"), 0u);

    std::string message;
    unsigned id = 0;
    // A timeout of 0 is enough as the message is already there. Messages come out in the order
    // they went in, so this is a, and b stays in the queue.
    ASSERT_TRUE(dom->MsgBusDequeue("q", 0, message, id, false));
    EXPECT_EQ(message, std::string("one\0two", 7));
    EXPECT_EQ(id, a);

    std::string reply;
    bool gone = true, timedOut = true;
    EXPECT_TRUE(dom->MsgBusReply("q", a, "answer"));
    // Message b was enqueued without asking for a reply, so there is no exchange to answer,
    // although the message itself is still queued.
    EXPECT_FALSE(dom->MsgBusReply("q", b, "nobody asked"));
    ASSERT_TRUE(dom->MsgBusGetReply("q", a, 0, reply, gone, timedOut));
    EXPECT_EQ(reply, "answer");
    // With no time limit this returns only because a reply that has been taken counts as gone,
    // which ends the call without a wait.
    EXPECT_FALSE(dom->MsgBusGetReply("q", a, kNoLimit, reply, gone, timedOut)) << "taken already";
    EXPECT_TRUE(gone);

    // A poll that finds the reply still awaited ends the exchange: the later reply is dropped.
    const unsigned c = dom->MsgBusEnqueue("q", "polled", true);
    // Here gone stays false because the exchange was still open when it was polled. The second
    // poll below reports gone, since the first one closed it.
    EXPECT_FALSE(dom->MsgBusGetReply("q", c, 0, reply, gone, timedOut)) << "awaited";
    EXPECT_FALSE(gone);
    EXPECT_FALSE(dom->MsgBusReply("q", c, "too late"));
    EXPECT_FALSE(dom->MsgBusGetReply("q", c, 0, reply, gone, timedOut));
    EXPECT_TRUE(gone);

    // The queue still holds "plain" and "polled" at this point, so the length of 0 afterwards
    // comes from the terminate. The bus object itself stays loaded.
    dom->MsgBusTerminate("q");
    EXPECT_EQ(dom->MsgBusQueueLen("q"), 0u);
    EXPECT_FALSE(dom->MsgBusDequeue("q", 0, message, id, false));
    EXPECT_EQ(RunInDom("return type(msgBus)"), "table");
}

TEST_F(MsgBusTest, EmptyQueueWithoutWaitTriesTwiceWithoutWaiting)
{
    Spy();
    std::string message = "kept";
    unsigned id = 5;
    EXPECT_FALSE(dom->MsgBusDequeue("q", 0, message, id, false));
    // Both looks pass false, as no wait follows either of them. A reader with time to wait passes
    // true on its first look, as the next test shows.
    EXPECT_EQ(Calls(), "dequeue:false,dequeue:false");
    // A failed dequeue leaves the caller's message as it was, so callers must go by the return
    // value and not by an empty text.
    EXPECT_EQ(message, "kept");
}

TEST_F(MsgBusTest, WaitingReaderTakesMessageOfAnotherThread)
{
    Spy();
    // The writer starts only after the reader's first look is on record. If it enqueued earlier,
    // that look would find the message and the test would pass without any wait.
    std::thread writer([&] {
        AwaitCalls(1);  // the reader found nothing and is about to wait (or waits)
        dom->MsgBusEnqueue("q", "hello", false);  // the bus wakes the domain's waiters
    });
    std::string message;
    unsigned id = 0;
    EXPECT_TRUE(dom->MsgBusDequeue("q", kNoLimit, message, id, false));
    writer.join();
    EXPECT_EQ(message, "hello");
    // The order proves the path: a first look that announces a wait, the other thread's message,
    // and a second look after the wake-up that takes it.
    EXPECT_EQ(Calls(), "dequeue:true,enqueue:hello,dequeue:false");
}

TEST_F(MsgBusTest, MessageWithoutWakeUpIsTakenAfterTheTimeout)
{
    // The first look finds nothing; then the message lands without a wake-up.
    dom->MsgBusQueueLen("q");
    // The replaced dequeue finds nothing on its first call but stores 'quiet' before it returns.
    // WakeMainThread is nil during that enqueue, so the reader is not told. It can get the message
    // only by looking once more when its 20 ms are over, and giving up at the timeout without that
    // look would lose it.
    RunInDom("local Bus = getmetatable(msgBus).__index local first = true "
             "msgBus.dequeue = function(self, q, wait, flag) "
             "  if first then first = false local w = WakeMainThread WakeMainThread = nil "
             "    Bus.enqueue(self, q, 'quiet', false) WakeMainThread = w return nil end "
             "  return Bus.dequeue(self, q, wait, flag) end");
    std::string message;
    unsigned id = 0;
    EXPECT_TRUE(dom->MsgBusDequeue("q", 20, message, id, false));
    EXPECT_EQ(message, "quiet");
    EXPECT_FALSE(dom->MsgBusDequeue("q", 5, message, id, false)) << "nothing left: false after the timeout";
}

TEST_F(MsgBusTest, WorkerReaderIsWokenByItsAwaken)
{
    Spy();
    // Starts at -1 so that "not finished" differs from the results 0 and 1. The text in message is
    // a plain string shared with the worker, so it is read only after the join.
    std::atomic<int> taken{-1};
    std::string message;
    BusWorker worker([&] {
        unsigned id = 0;
        taken = dom->MsgBusDequeue("w", kNoLimit, message, id, false) ? 1 : 0;
    });
    worker.startWithDefaults();
    AwaitCalls(1);
    dom->MsgBusEnqueue("w", "for the worker", false);
    // The reader is a CRunnable here, and the message is put in the queue before Awaken(), so that
    // the look that follows the wake-up finds it.
    worker.Awaken();
    worker.join();
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(message, "for the worker");

    // Asked to exit, a waiting worker gives up.
    BusWorker leaving([&] {
        unsigned id = 0;
        taken = dom->MsgBusDequeue("w", kNoLimit, message, id, false) ? 1 : 0;
    });
    leaving.startWithDefaults();
    // The count goes on from the first worker: its dequeue, the enqueue and its second dequeue
    // make 3, so the fourth call is the first look of this worker. Only then is it asked to exit,
    // which makes the request meet a worker that has begun its dequeue.
    AwaitCalls(4);
    leaving.requestExit();
    leaving.join();
    EXPECT_EQ(taken.load(), 0);
}

TEST_F(MsgBusTest, ShutdownEndsWaitsAndStopsNewOnes)
{
    Spy();
    std::atomic<bool> taken{true};
    // This reader has no time limit and no message will come, so the join below returns only if
    // the shutdown request reaches the wait.
    std::thread reader([&] {
        std::string message;
        unsigned id = 0;
        taken = dom->MsgBusDequeue("q", kNoLimit, message, id, false);
    });
    AwaitCalls(1);
    dom->Body()->SetShutdownRequested(true);
    reader.join();
    EXPECT_FALSE(taken.load());

    bool timedOut = true;
    // Once shutdown is requested the answer is true at once, whatever the timeout, and it does not
    // count as a time-out. The unlimited waits below return for the same reason.
    EXPECT_TRUE(dom->ShouldExit(0, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(dom->ShouldExit(kNoLimit));
    std::string message;
    unsigned id = 0;
    EXPECT_FALSE(dom->MsgBusDequeue("q", kNoLimit, message, id, false));
    std::string reply;
    bool gone = false;
    // The bus still takes messages during shutdown. The asker gives up without waiting, and gone
    // stays false because the exchange existed and just had no reply yet.
    const unsigned asked = dom->MsgBusEnqueue("q", "m", true);
    EXPECT_FALSE(dom->MsgBusGetReply("q", asked, kNoLimit, reply, gone, timedOut));
    EXPECT_FALSE(gone);
}

TEST_F(MsgBusTest, WaitsOfTheShutdownTest)
{
    bool timedOut = false;
    // If the wake-up were remembered, the 5 ms wait below would end early and timedOut would stay
    // false.
    dom->WakeMainThread();  // nobody waits: not remembered
    EXPECT_FALSE(dom->ShouldExit(5, &timedOut));
    EXPECT_TRUE(timedOut);
    // A timeout of 0 is a poll, and a poll does not report a time-out, so timedOut is set back to
    // false here.
    EXPECT_FALSE(dom->ShouldExit(0, &timedOut));
    EXPECT_FALSE(timedOut);

    std::string reply;
    bool gone = true;
    const unsigned id = dom->MsgBusEnqueue("q", "m", true);
    EXPECT_FALSE(dom->MsgBusGetReply("q", id, 5, reply, gone, timedOut));
    EXPECT_FALSE(gone);
    EXPECT_TRUE(timedOut);
    // No exchange has this id, so the call reports gone without using its 5 ms, and timedOut is
    // cleared from the call before.
    EXPECT_FALSE(dom->MsgBusGetReply("q", id + 100, 5, reply, gone, timedOut));
    EXPECT_TRUE(gone);
    EXPECT_FALSE(timedOut);

    // A reply given while the asker waits ends the wait.
    const unsigned waited = dom->MsgBusEnqueue("q", "m2", true);
    // The spy is installed after the enqueue, so the list starts empty and the first recorded call
    // is the asker's getReply. The replier can then wait for exactly 1 call.
    Spy();
    std::thread replier([&] {
        AwaitCalls(1);
        EXPECT_TRUE(dom->MsgBusReply("q", waited, "late answer"));
    });
    EXPECT_TRUE(dom->MsgBusGetReply("q", waited, kNoLimit, reply, gone, timedOut));
    replier.join();
    EXPECT_EQ(reply, "late answer");
    EXPECT_FALSE(dom->MsgBusReply("q", id, "after the time-out")) << "that asker gave up";
}

// Askers that give up (a time-out, a poll) leave nothing behind: the replies that come
// afterwards are dropped, and the queue's bookkeeping stays as small as for one exchange.
TEST_F(MsgBusTest, AbandonedExchangesLeaveNothingBehind)
{
    std::string message, reply;
    unsigned id = 0, awaited = 9, ready = 9;
    bool gone = false, timedOut = false;
    // Counts the entries of the queue's replies table directly. The lengths reported by the bus
    // are checked as well, but they alone would not show an entry that is left over and no longer
    // counted.
    const auto count = [&] { return RunInDom("local n = 0 for _ in pairs(msgBus.queues.q.replies) do n = n + 1 end "
                                             "return tostring(n)"); };
    for (int i = 0; i < 3000; ++i) {
        const unsigned asked = dom->MsgBusEnqueue("q", "m", true);
        // One round in 100 waits 1 ms and gives up by time-out, 30 of the 3000, while the others
        // poll with 0. Both ways of giving up must drop the exchange, so the reply at the end of
        // the round is refused.
        EXPECT_FALSE(dom->MsgBusGetReply("q", asked, i % 100 == 0 ? 1 : 0, reply, gone, timedOut));
        ASSERT_FALSE(gone);
        ASSERT_TRUE(dom->MsgBusDequeue("q", 0, message, id, false));
        EXPECT_FALSE(dom->MsgBusReply("q", id, std::string(100, 'r')));
    }
    EXPECT_EQ(dom->MsgBusQueueLen("q", &awaited, &ready), 0u);
    EXPECT_EQ(awaited, 0u);
    EXPECT_EQ(ready, 0u);
    EXPECT_EQ(count(), "0");

    // A reply that comes between the last look and the give-up is handed over, not dropped.
    const unsigned asked = dom->MsgBusEnqueue("q", "m", true);
    // The second look reads its result first and stores the reply after that, so it still returns
    // "awaited". The reply can then be found only by the give-up step, which has to check for it
    // before it removes the entry.
    RunInDom("local Bus = getmetatable(msgBus).__index "
             "local looks = 0 msgBus.getReply = function(self, q, i) local r = Bus.getReply(self, q, i) "
             "  looks = looks + 1 if looks == 2 then Bus.reply(self, q, i, 'just in time') end return r end");
    EXPECT_TRUE(dom->MsgBusGetReply("q", asked, 0, reply, gone, timedOut));
    EXPECT_EQ(reply, "just in time");
    EXPECT_EQ(count(), "0");

    // A bus without the method keeps what it has; giving up is no error then.
    RunInDom("msgBus.getReply = nil getmetatable(msgBus).__index.abandon = nil");
    const unsigned kept = dom->MsgBusEnqueue("q", "m", true);
    CLogCapture log;
    EXPECT_FALSE(dom->MsgBusGetReply("q", kept, 0, reply, gone, timedOut));
    EXPECT_FALSE(gone);
    EXPECT_EQ(log.Count("MsgBusGetReply"), 0u);
    // Without abandon the exchange stays open after the asker has left, so this late reply is
    // accepted. In the loop above the same reply was refused.
    EXPECT_TRUE(dom->MsgBusReply("q", kept, "kept"));
}

TEST_F(MsgBusTest, FailuresOfTheBusObject)
{
    // With this path the bus module cannot be found. Each operation then logs the failed load
    // once, which makes 6 records for the 6 calls, and returns its failure value without touching
    // the caller's variables.
    dom->Set("app.lua.path", "/nonexistent/?.lua");
    std::string message = "kept", reply = "kept";
    unsigned id = 3, first = 7, second = 7;
    bool gone = false, timedOut = true;
    {
        CLogCapture log;
        EXPECT_EQ(dom->MsgBusEnqueue("q", "m", false), 0u);
        EXPECT_FALSE(dom->MsgBusDequeue("q", kNoLimit, message, id, false));
        EXPECT_FALSE(dom->MsgBusGetReply("q", 1, kNoLimit, reply, gone, timedOut));
        EXPECT_FALSE(dom->MsgBusReply("q", 1, "r"));
        EXPECT_EQ(dom->MsgBusQueueLen("q", &first, &second), 0u);
        dom->MsgBusTerminate("q");
        EXPECT_EQ(log.Count("vyk.DomInternal.msgBus"), 6u) << "the load is tried by every operation";
    }
    EXPECT_EQ(message, "kept");
    EXPECT_EQ(id, 3u);
    EXPECT_TRUE(timedOut) << "untouched when the bus cannot be loaded";
    EXPECT_EQ(first, 7u);

    // require looks in package.preload before it searches the path, so the module can be supplied
    // here although the path is still useless. The module has to be a function that makes the bus;
    // this one returns a string, which must be refused.
    RunInDom("package.preload['vyk.DomInternal.msgBus'] = function() return function() return 'no table' end end");
    {
        CLogCapture log;
        EXPECT_EQ(dom->MsgBusEnqueue("q", "m", false), 0u);
        EXPECT_EQ(log.Count("DomPrivateData::MsgBusInit() - unexpected object type returned."), 1u);
    }

    // Methods that raise or answer oddly.
    RunInDom("package.loaded['vyk.DomInternal.msgBus'] = nil "
             "package.preload['vyk.DomInternal.msgBus'] = function() return function() return setmetatable({}, {"
             "  __index = { queueLen = function() error('len failed') end, dequeue = function() return 42 end,"
             "              enqueue = function() error('full') end, getReply = function() return {} end } }) end end");
    // The calls below run into Lua errors and odd results. The stack height taken here is compared
    // at the end, as a value left behind by each failure would pile up in the long-lived domain
    // state.
    const int top = DomStackTop();
    CLogCapture log;
    EXPECT_EQ(dom->MsgBusQueueLen("q", &first, &second), 0u);
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(log.Count("DomPrivateData::MsgBusQueueLen() - "), 1u);
    EXPECT_TRUE(log.Count("len failed"));
    EXPECT_EQ(dom->MsgBusEnqueue("q", "m", false), 0u);
    EXPECT_EQ(log.Count("DomPrivateData::MsgBusEnqueue() - "), 1u);
    // The answer 42 is neither a message nor "nothing there". If it were taken as an empty queue,
    // this call would wait without end.
    EXPECT_FALSE(dom->MsgBusDequeue("q", kNoLimit, message, id, false)) << "an odd result ends without a wait";
    EXPECT_FALSE(dom->MsgBusGetReply("q", 1, kNoLimit, reply, gone, timedOut));
    // An unusable answer from getReply is reported as gone, so that a caller does not go on asking
    // for it.
    EXPECT_TRUE(gone);
    EXPECT_FALSE(dom->MsgBusReply("q", 1, "r")) << "a missing method is a Lua error";
    EXPECT_EQ(log.Count("DomPrivateData::MsgBusReply() - "), 1u);
    EXPECT_EQ(DomStackTop(), top);
    EXPECT_TRUE(LuaLockFree());
}

TEST_F(MsgBusTest, DumpOfTheDomainState)
{
    const wxString name = "Dom Object " + wxString::FromUTF8(dom->GetId().c_str());
    {
        CTraceMasks masks({"dumpmask"});
        CLogCapture log;
        dom->DumpAllLua("dumpmask", true, true, false);
        ASSERT_EQ(log.Count(name), 1u);
        for (const CapturedRecord& r : log.records)
            if (r.msg.Contains(name)) {
                EXPECT_EQ(r.mask, "dumpmask");
            }
        dom->DumpAllLua("othermask", true, true, false);
        EXPECT_EQ(log.Count(name), 1u) << "a mask that is not enabled logs nothing";
    }
    // The verbose flag of wxLog is global to the process, so it is saved here and put back after
    // the checks.
    const bool verbose = wxLog::GetVerbose();
    wxLog::SetVerbose(false);
    CLogCapture log;
    dom->DumpAllLua("", true, true, true);
    EXPECT_EQ(log.Count(name), 0u) << "no mask: only when verbose";
    wxLog::SetVerbose(true);
    dom->DumpAllLua("", false, false, false);
    EXPECT_EQ(log.Count(name), 1u);
    wxLog::SetVerbose(verbose);

    // A finaliser that fails during the dump's collection is logged; the dump goes on.
    // The collector stays off meanwhile, so that the dump's collection is the one that finds it.
    RunInDom("collectgarbage('stop') setmetatable({}, { __gc = function() error('finaliser fails') end })");
    dom->DumpAllLua("", false, false, false);
    RunInDom("collectgarbage('restart')");
    EXPECT_EQ(log.Count("finaliser fails"), 1u);
    EXPECT_TRUE(LuaLockFree());
}

TEST_F(MsgBusTest, WakeMainThreadOfTheDomainState)
{
    // Called from Lua code of the domain state (under its Lua lock), it ends a wait.
    std::atomic<bool> done{false};
    // The waker repeats its call until the wait has ended, because a wake-up that comes before
    // anybody waits is lost. The result false below tells that a wake-up ended the wait and not a
    // shutdown.
    std::thread waker([&] {
        while (!done) {
            RunInDom("WakeMainThread()");
            std::this_thread::yield();
        }
    });
    EXPECT_FALSE(dom->ShouldExit(kNoLimit));
    done = true;
    waker.join();
    // The function keeps a pointer as light userdata in its first upvalue. Replaced by 5, it must
    // raise an error instead of using the number as an address. This comes last, since
    // WakeMainThread is unusable in this domain state afterwards.
    EXPECT_EQ(RunInDom("debug.setupvalue(WakeMainThread, 1, 5) "
                       "return select(2, pcall(WakeMainThread))"),
              "upvalue 1 is not lightuserdata");
}

// A reader waits for its own queue: traffic on other queues (each with its wake-up) does not
// end the wait; the message of its own queue does.
TEST_F(MsgBusTest, ReadersWaitOutTrafficOfOtherQueues)
{
    struct Case {
        const char* what;
        std::function<bool(CDom*, std::string&)> wait;   // the reader's call
        std::function<void(CDom*)> serve;                 // gives what it waits for
    };
    // The lambdas capture this by reference because the id is known only inside the loop, after
    // the table of cases has been built.
    unsigned asked = 0;
    const Case cases[] = {
        {"dequeue",
         [](CDom* d, std::string& got) {
             unsigned id = 0;
             return d->MsgBusDequeue("mine", 60000, got, id, false);
         },
         [](CDom* d) { d->MsgBusEnqueue("mine", "for me", false); }},
        {"reply",
         [&asked](CDom* d, std::string& got) {
             bool gone = false, timedOut = false;
             return d->MsgBusGetReply("mine", asked, 60000, got, gone, timedOut);
         },
         [&asked](CDom* d) { d->MsgBusReply("mine", asked, "for me"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asked = dom->MsgBusEnqueue("mine", "question", true);
        std::string drained;
        unsigned id = 0;
        // The question has to leave the queue, or the reader of the "dequeue" case would take it
        // at once and not wait.
        dom->MsgBusDequeue("mine", 0, drained, id, false);  // the question; the reply stays awaited
        std::atomic<int> result{-1};
        std::string got;
        std::thread reader([&] { result = c.wait(dom, got) ? 1 : 0; });
        while (dom->Body()->WaiterCount() == 0) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
            // Each message is taken out again with a zero timeout. The reader is woken by traffic
            // up to 50 times but finds nothing in its own queue.
            dom->MsgBusEnqueue("other", "noise", false);
            dom->MsgBusDequeue("other", 0, drained, id, false);
        }
        dom->WakeMainThread();  // a plain wake-up as well
        // Still -1 means that the reader's call has not returned. An early return would have
        // stored 0, or 1 if it had taken a foreign message.
        EXPECT_EQ(result.load(), -1) << "still waiting after the traffic of another queue";
        c.serve(dom);
        reader.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_EQ(got, "for me");
    }
}

extern "C" {
#include <lualib.h>
int luaopen_vyk_core(lua_State* L);
}

// The dumps show every thread's values, but what reads as a password or a token is masked,
// as in any log line: a local of the calling script and a global of the domain state.
TEST_F(MsgBusTest, DumpsMaskSecrets)
{
    RunInDom("servicePassword = 'pw-of-the-domain'");
    // A second, separate Lua state plays the calling script. Its two locals are in scope while
    // DumpAllLua runs, so the dump of that thread meets them on the stack.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
    lua_pop(L, 1);
    lua_pushstring(L, dom->GetId().c_str());
    lua_setglobal(L, "id");
    CTraceMasks masks({"dumpmask"});
    CLogCapture log;
    ASSERT_EQ(luaL_dostring(L, "local apiToken = 'tok-of-the-script' local plain = 'seen' "
                               "SLB.Dom.FromID(id):DumpAllLua('dumpmask', true, true, true)"),
              LUA_OK)
        << lua_tostring(L, -1);
    lua_close(L);
    EXPECT_EQ(log.Count("Main Thread"), 1u);
    EXPECT_EQ(log.Count("seen"), 1u) << "other values are shown";
    EXPECT_EQ(log.Count("apiToken"), 1u) << "the name is shown";
    // The name is logged while the value is not, so the masking goes by the name and leaves the
    // entry visible.
    EXPECT_EQ(log.Count("tok-of-the-script"), 0u);
    EXPECT_EQ(log.Count("servicePassword"), 1u);
    EXPECT_EQ(log.Count("pw-of-the-domain"), 0u);
}

// A drained queue gives its storage back: numbering starts again once it is empty, and the
// tables that a burst of messages or replies grew are renewed.
TEST_F(MsgBusTest, DrainedQueuesReleaseTheirStorage)
{
    std::string message, reply;
    unsigned id = 0;
    bool gone = false, timedOut = false;
    dom->MsgBusEnqueue("burst", "first", false);
    // The text of a table contains its address, so comparing two such texts tells whether the
    // queue still uses the same table.
    const std::string items = RunInDom("return tostring(msgBus.queues.burst.items)");
    dom->MsgBusDequeue("burst", 0, message, id, false);
    // Head 1 and tail 0 describe an empty queue whose next message gets number 1 again.
    EXPECT_EQ(RunInDom("local q = msgBus.queues.burst return q.head .. ',' .. q.tail"), "1,0");
    EXPECT_EQ(RunInDom("return tostring(msgBus.queues.burst.items)"), items) << "a small queue keeps its table";

    for (int i = 0; i < 3000; ++i) dom->MsgBusEnqueue("burst", "m" + std::to_string(i), true);
    while (dom->MsgBusDequeue("burst", 0, message, id, false)) dom->MsgBusReply("burst", id, "r");
    EXPECT_NE(RunInDom("return tostring(msgBus.queues.burst.items)"), items);
    EXPECT_EQ(RunInDom("local q = msgBus.queues.burst return q.head .. ',' .. q.tail"), "1,0");
    const std::string replies = RunInDom("return tostring(msgBus.queues.burst.replies)");
    // A failed dequeue does not change id, so after the loop it still holds the id of the last
    // message. Ids are handed out one after another, so the range from id - 2999 to id covers the
    // 3000 exchanges of the burst.
    for (unsigned asked = id - 2999; asked <= id; ++asked)
        EXPECT_TRUE(dom->MsgBusGetReply("burst", asked, 0, reply, gone, timedOut));
    EXPECT_NE(RunInDom("return tostring(msgBus.queues.burst.replies)"), replies);
    EXPECT_EQ(RunInDom("return tostring(next(msgBus.queues.burst.replies))"), "nil");
}

namespace {

// A worker that makes a fresh interpreter again and again, as a thread that restarts its
// scripts does.
class ReplacingWorker : public CRunnable {
public:
    ~ReplacingWorker() override { StopThread(nullptr); }
    const char* GetThreadName() override { return "replacing"; }
    void OnRun() override
    {
        // TestDestroy lets a stop request end the loop between two interpreters. The counter goes
        // up after InitLua has returned, so made counts finished replacements only.
        for (int i = 0; i < 300 && !TestDestroy(0, nullptr); ++i) {
            InitLua(L"replacing", false);
            ++made;
        }
    }
    std::atomic<int> made{0};
};

} // namespace

// Dumps asked for while a thread replaces its interpreter reach only a whole, living one.
TEST_F(MsgBusTest, DumpWhileAThreadReplacesItsInterpreter)
{
    ReplacingWorker worker;
    worker.startWithDefaults();
    // The loop below dumps for as long as interpreters are being replaced. It also ends when the
    // worker stops early, and the final count of 300 then fails instead of the test hanging.
    CLogCapture log;
    while (worker.made.load() < 300 && worker.isRunning()) dom->DumpAllLua("bench.nomask", false, false, false);
    worker.join();
    EXPECT_EQ(worker.made.load(), 300);
}
