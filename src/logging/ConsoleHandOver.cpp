#include "logging/ConsoleHandOver.h"
#include <mutex>
#include <wx/log.h>
#include "platform/Event.h"

namespace VykCore {

namespace {

// The handler and the lock that keeps it from being removed while it runs; never destroyed,
// since threads may log until the process ends.
struct WakeState {
    std::mutex lock;
    ConsoleWakeHandler handler = nullptr;
};

WakeState& Wake()
{
    static WakeState* state = new WakeState;
    return *state;
}

} // namespace

VykPlatform::VykEvent& ConsoleRecordsEvent()
{
    static VykPlatform::VykEvent* event = new VykPlatform::VykEvent(false);
    return *event;
}

void CConsoleApp::WakeUpIdle()
{
    ConsoleRecordsEvent().Set();
    WakeState& wake = Wake();
    std::lock_guard<std::mutex> g(wake.lock);
    if (wake.handler) wake.handler();
}

void SetConsoleWakeHandler(ConsoleWakeHandler handler)
{
    WakeState& wake = Wake();
    std::lock_guard<std::mutex> g(wake.lock);
    wake.handler = handler;
}

bool ConsoleHandOverActive()
{
    return dynamic_cast<CConsoleApp*>(wxApp::GetInstance()) != nullptr;
}

bool FlushConsoleRecords()
{
    const bool woken = ConsoleRecordsEvent().Consume();
    wxLog::FlushActive();
    return woken;
}

} // namespace VykCore
