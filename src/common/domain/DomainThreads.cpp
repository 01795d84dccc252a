// Connects worker threads to domains: the thread layer reaches CDom through its hooks,
// filled here once at library start-up (fields that other parts fill are kept; the Lua
// side fills its own, see lua/DomLua.cpp).
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/domain/DomInterpreter.h"
#include "threadMgr/Runnable.h"

#include "platform/EventLog.h"
#include "logging/Log.h"
#include <string>
#include <vector>

namespace VykCore {

namespace {

CDom* DomCopy(CDom* dom)
{
    return dom ? new CDom(*dom) : nullptr;
}

void DomDelete(CDom* dom)
{
    delete dom;
}

bool DomReadInt64(CDom* dom, const char* name, int64_t* value)
{
    return dom && name && value && dom->Get(name, *value);
}

bool DomReadText(CDom* dom, const char* name, wxString* value)
{
    if (!dom || !name || !value) return false;
    std::string text;
    if (!dom->Get(name, text)) return false;
    *value = wxString::FromUTF8(text.data(), text.size());
    return true;
}

void DomWake(CDom* dom)
{
    if (dom) dom->Body()->WakeMainThread();
}

// The domain's shutdown test (a worker sleeps in its own TestDestroy).
bool DomShouldExit(CDom* dom, uint32_t ms)
{
    return dom && dom->ShouldExit(ms, nullptr);
}

} // namespace

// A worker's report through its domain's agent-event path; a worker without a domain writes
// the event-log entry under the source "vyk" and the error line, and stores no agent event.
static void DomAgentEvent(CDom* dom, uint32_t eventLogId, uint32_t agentEventId, const wxString& text)
{
    if (dom) {
        dom->AgentEventWriteAndLogText(eventLogId, agentEventId, text, 0);
        return;
    }
    if (eventLogId == 0) return;
    std::vector<std::string> strings;
    if (!text.empty()) strings.push_back(std::string(text.utf8_str()));
    VykPlatform::ReportEvent("vyk", VykPlatform::kEventLogError, uint16_t(eventLogId / 1000),
                             eventLogId | 0xC0000000u, strings);
    if (!text.empty()) VYK_LOG(wxLOG_Error, "Error event %d: %s", int(eventLogId), text);
}

bool InstallRunnableHooks()
{
    RunnableHooks hooks = GetRunnableHooks();
    hooks.domCopy = DomCopy;
    hooks.domDelete = DomDelete;
    hooks.domReadInt64 = DomReadInt64;
    hooks.domReadText = DomReadText;
    hooks.domThis = CDom::This;
    hooks.domWake = DomWake;
    hooks.domShouldExit = DomShouldExit;
    hooks.agentEvent = DomAgentEvent;
    SetRunnableHooks(hooks);
    return true;
}

namespace {
const bool s_hooksInstalled = InstallRunnableHooks();
} // namespace

// A worker thread's own domain, when the calling thread is one and has a domain.
CDom* RunnableDom()
{
    (void)s_hooksInstalled;
    CRunnable* self = CRunnable::This();
    return self ? self->GetDom() : nullptr;
}

// ---- the dump of every interpreter ----------------------------------------

namespace {

struct DumpRequest {
    const wxString* mask;
    bool globals, traceback, locals;
};

// Every thread is asked, whatever its domain; a thread's interpreter is reached under the
// thread's own lock, so that it cannot be replaced or deleted meanwhile.
void AskThreadForDump(CRunnable* thread, void* user)
{
    const DumpRequest* r = static_cast<const DumpRequest*>(user);
    if (!thread) return;
    if (thread->RequestLogState(*r->mask, r->globals, r->traceback, r->locals)) thread->Awaken();
}

} // namespace

void DomPrivateData::DumpAllLua(const wxString& mask, bool globals, bool traceback, bool locals)
{
    const DumpRequest request{&mask, globals, traceback, locals};
    CRunnable::ThreadForeach(AskThreadForDump, const_cast<DumpRequest*>(&request));
    m_domInterp->DumpState(mask, globals, traceback, locals);
}

void CDom::DumpAllLua(const wxString& mask, bool globals, bool traceback, bool locals)
{
    Body()->DumpAllLua(mask, globals, traceback, locals);
}

} // namespace VykCore
