// The console hand-over: a record that a thread without a target of its own logs wakes the
// main thread (the event and the wake handler, on the logging thread), and the main thread
// hands the queued records over in their order.
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "logging/ConsoleHandOver.h"
#include "platform/Event.h"
#include <atomic>
#include <memory>
#include <thread>
#include <wx/thread.h>

namespace {

std::atomic<int> g_wakes{0};
std::atomic<bool> g_wokenOnMain{false};

void CountWake()
{
    ++g_wakes;
    if (wxThread::IsMain()) g_wokenOnMain = true;
}

// The console application object in place of the test program's for the test's life.
class ConsoleApp {
public:
    ConsoleApp() : m_previous(wxApp::GetInstance()), m_app(new VykCore::CConsoleApp) { wxApp::SetInstance(m_app.get()); }
    ~ConsoleApp()
    {
        m_app.reset();
        wxApp::SetInstance(m_previous);
    }

private:
    wxAppConsole* m_previous;
    std::unique_ptr<VykCore::CConsoleApp> m_app;
};

} // namespace

TEST(ConsoleHandOver, RecordOfAnotherThreadWakesTheMainThreadAndArrivesInOrder)
{
    CLogCapture capture;
    ConsoleApp app;
    VykCore::FlushConsoleRecords(); // nothing waits now
    VykCore::SetConsoleWakeHandler(CountWake);
    std::thread worker([] {
        for (int i = 1; i <= 3; ++i) wxLogMessage("line %d", i);
    });
    worker.join();
    EXPECT_TRUE(VykCore::ConsoleRecordsEvent().Wait(10000)) << "the main thread is woken";
    VykCore::ConsoleRecordsEvent().Set(); // Wait took it
    EXPECT_GE(g_wakes.load(), 3);
    EXPECT_FALSE(g_wokenOnMain.load()) << "the handler runs on the logging thread";
    EXPECT_EQ(0u, capture.Count("line ")) << "queued until the main thread hands them over";
    EXPECT_TRUE(VykCore::FlushConsoleRecords());
    ASSERT_EQ(3u, capture.records.size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wxString::Format("line %d", i + 1), capture.records[i].msg);
    EXPECT_FALSE(VykCore::ConsoleRecordsEvent().IsSet()) << "the hand-over took the event";

    // Without a handler only the event tells.
    VykCore::SetConsoleWakeHandler(nullptr);
    const int wakes = g_wakes.load();
    std::thread([] { wxLogMessage("line 4"); }).join();
    EXPECT_TRUE(VykCore::ConsoleRecordsEvent().IsSet());
    EXPECT_EQ(wakes, g_wakes.load());
    EXPECT_TRUE(VykCore::FlushConsoleRecords());
    EXPECT_TRUE(capture.Has("line 4"));
}
