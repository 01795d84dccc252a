#pragma once
// Hand-over of the records that threads without a log target of their own log: the framework
// queues them for the main thread's target (the host's console), and only the main thread
// can deliver them. A console host installs CConsoleApp as the framework's application
// object: every record queued sets ConsoleRecordsEvent() (an eventfd that the host's poll can
// wait on) and calls the wake handler, so that the main thread delivers the records as they
// come, in their order, with FlushConsoleRecords.
#include <wx/app.h>
#include "platform/Export.h"

namespace VykPlatform {
class VykEvent;
}

namespace VykCore {

// The framework calls WakeUpIdle whenever a record of another thread is queued for the main
// thread (and when events are queued): the console host's wake-up.
class VYK_EXPORT CConsoleApp : public wxAppConsole {
public:
    void WakeUpIdle() override;
};

// Auto-reset event, set whenever records wait for the main thread; lives to the process's end.
VYK_EXPORT VykPlatform::VykEvent& ConsoleRecordsEvent();

// Called on the logging thread after the event is set (it must neither log nor block). One
// handler at a time; null removes it, after a call of the previous one in progress ended.
using ConsoleWakeHandler = void (*)();
VYK_EXPORT void SetConsoleWakeHandler(ConsoleWakeHandler handler);

// Whether the framework's application object is a CConsoleApp (a console host's).
VYK_EXPORT bool ConsoleHandOverActive();

// Main thread: takes the event and hands the queued records to the main thread's target.
// True when the event was set.
VYK_EXPORT bool FlushConsoleRecords();

} // namespace VykCore
