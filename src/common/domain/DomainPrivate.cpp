#include "common/domain/DomainPrivate.h"
#include "common/domain/DomInterpreter.h"
#include "common/domain/DomainStores.h"
#include "common/domain/Domain.h"
#include "threadMgr/Runnable.h"
#include "common/StringUtil.h"
#include "platform/Numeric.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/WakeWord.h"
#include <wx/log.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace VykCore {

namespace {

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Whether a variable name is one of the names under "app.", some of which act when read or
// written.
inline bool IsAppName(const char* name)
{
    return name[0] == 'a' && name[1] == 'p' && name[2] == 'p' && name[3] == '.';
}

// A number as the interpreter writes it.
std::string NumberText(double n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14g", n);
    return buf;
}

// Lua's own reading of a numeric string: decimal or hexadecimal, surrounding spaces allowed.
bool ParseNumericString(const std::string& text, double& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    out = std::strtod(begin, &end);
    if (end == begin) return false;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
    return end == begin + text.size();
}

bool ToBool(const DomValue& v)
{
    if (v.type == DomValue::Nil) return false;
    if (v.type == DomValue::Boolean) return v.boolean;
    return true;
}

std::string ToText(const DomValue& v)
{
    if (v.type == DomValue::String) return v.text;
    if (v.type == DomValue::Number) return NumberText(v.number);
    return std::string();
}

int64_t ToInt64(const DomValue& v)
{
    if (v.type == DomValue::Number) return VykPlatform::SaturateToInt64(v.number);
    double n = 0;
    if (v.type == DomValue::String && ParseNumericString(v.text, n)) return VykPlatform::SaturateToInt64(n);
    return 0;
}

} // namespace

// ---- body -----------------------------------------------------------------

DomPrivateData::DomPrivateData()
{
    m_stores = new DomStores;
    m_domInterp = NewDomInterpreter(*this);
}

DomPrivateData::~DomPrivateData()
{
    // Services hold handles, so none is normally left; whatever is, is asked to end and reaped.
    RequestServicesExit();
    SetHostStopEvent();
    ReapServices();
    CloseDomStores(*this);
    delete m_stores;
    m_stores = nullptr;
    std::lock_guard<std::recursive_mutex> g(m_luaLock);
    delete m_domInterp;  // closes the state, and with it the objects it kept
    m_domInterp = nullptr;
}

DomPrivateData::TableStatus DomPrivateData::TableInit(lua_State* from, int nameIdx, int tableIdx,
                                                     std::string* error)
{
    return TableStatus(m_domInterp->TableInit(from, nameIdx, tableIdx, error));
}

DomPrivateData::TableStatus DomPrivateData::TableNewindex(lua_State* from, int nameIdx, int keyIdx, int valueIdx,
                                                         std::string* error)
{
    return TableStatus(m_domInterp->TableNewindex(from, nameIdx, keyIdx, valueIdx, error));
}

DomPrivateData::TableStatus DomPrivateData::TableIndex(lua_State* from, int nameIdx, int keyIdx, std::string* error)
{
    return TableStatus(m_domInterp->TableIndex(from, nameIdx, keyIdx, error));
}

DomPrivateData::TableStatus DomPrivateData::TableKeys(lua_State* from, int nameIdx, std::string* error)
{
    return TableStatus(m_domInterp->TableKeys(from, nameIdx, error));
}

DomPrivateData::TableStatus DomPrivateData::TableLen(lua_State* from, int nameIdx, std::string* error)
{
    return TableStatus(m_domInterp->TableLen(from, nameIdx, error));
}

DomLuaLock::DomLuaLock(DomPrivateData& body) : m_body(body)
{
    m_body.LuaLock().lock();
    m_top = m_body.DomInterpreter().Top();
}

DomLuaLock::~DomLuaLock()
{
    wxASSERT_MSG(m_body.DomInterpreter().Top() == m_top, "lua_gettop(L()) == __lua_stack_top");
    m_body.LuaLock().unlock();
}

bool DomPrivateData::GetValue(const char* name, DomValue& out)
{
    if (!name) {
        out = DomValue();
        return false;
    }
    return GetValue(name, std::strlen(name), out);
}

bool DomPrivateData::GetValue(const char* name, size_t length, DomValue& out)
{
    out = DomValue();
    if (!name) return false;
    if (!IsAppName(name)) return m_domInterp->ReadValue(name, length, out);
    // Names that are filled when read, in the same hold of the lock as the read.
    std::lock_guard<std::recursive_mutex> lock(m_luaLock);
    if (std::strcmp(name, "app.heapDebug") == 0) {
        DomValue zero;
        zero.type = DomValue::Number;
        m_domInterp->StoreValue(name, length, zero, false);
    } else if (std::strcmp(name, "app.trace") == 0) {
        std::vector<std::string> masks;
        for (const wxString& mask : wxLog::GetTraceMasks()) masks.push_back(std::string(mask.utf8_str()));
        DomValue joined;
        joined.type = DomValue::String;
        joined.text = JoinStrings(masks);
        m_domInterp->StoreValue(name, length, joined, false);
    }
    return m_domInterp->ReadValue(name, length, out);
}

bool DomPrivateData::Get(const char* name, int kind, void* out)
{
    if (!name || !out) return false;
    if (kind != KindLuaState && kind != KindBool && kind != KindString && kind != KindInt64) return false;
    DomValue v;
    const bool exists = GetValue(name, v);
    switch (kind) {
    case KindBool: *static_cast<bool*>(out) = ToBool(v); return exists;
    case KindString: *static_cast<std::string*>(out) = ToText(v); return exists;
    case KindInt64: *static_cast<int64_t*>(out) = ToInt64(v); return exists;
    default: break;
    }
    // Into a Lua state, after the domain's lock is released.
    m_domInterp->PushInto(static_cast<lua_State*>(out), v);
    switch (v.type) {
    case DomValue::Boolean:
    case DomValue::Handle:
    case DomValue::Number:
    case DomValue::String: return exists;
    default: return false;
    }
}

bool DomPrivateData::Set(const char* name, int kind, const void* value, size_t length)
{
    if (!name) return false;
    DomValue v;
    switch (kind) {
    case KindBool:
        v.type = DomValue::Boolean;
        v.boolean = value && *static_cast<const bool*>(value);
        break;
    case KindHandle:
        v.type = DomValue::Handle;
        v.handle = value ? *static_cast<void* const*>(value) : nullptr;
        break;
    case KindNumber:
        v.type = DomValue::Number;
        v.number = value ? *static_cast<const double*>(value) : 0;
        break;
    case KindString:
        v.type = DomValue::String;
        if (value) v.text.assign(static_cast<const char*>(value), length);
        break;
    case KindInt64:
        v.type = DomValue::Int64;
        v.number = value ? double(*static_cast<const int64_t*>(value)) : 0;
        break;
    default: v.type = DomValue::Nil; break;
    }
    return SetValue(name, v);
}

bool DomPrivateData::SetValue(const char* name, const DomValue& v)
{
    if (!name) return false;
    return SetValue(name, std::strlen(name), v);
}

bool DomPrivateData::SetValue(const char* name, size_t length, const DomValue& v)
{
    if (!name) return false;
    const bool appName = IsAppName(name);
    if (!appName) return m_domInterp->StoreValue(name, length, v, false);
    const std::string& text = v.type == DomValue::String ? v.text : std::string();

    if (std::strcmp(name, "app.heapDebug") == 0) return true;

    if (StartsWith(name, "app.trace")) {
        const std::vector<std::string> pieces = SplitString(text, ", ;");
        const char mode = name[9];
        if (mode == '\0') {
            wxLog::ClearTraceMasks();
            for (const std::string& p : pieces) wxLog::AddTraceMask(wxString::FromUTF8(p.c_str()));
        } else if (mode == '+') {
            for (const std::string& p : pieces) wxLog::AddTraceMask(wxString::FromUTF8(p.c_str()));
        } else if (mode == '-') {
            for (const std::string& p : pieces) wxLog::RemoveTraceMask(wxString::FromUTF8(p.c_str()));
        }
        return true;
    }

    if (std::strcmp(name, "app.lua.zippath") == 0) {
        // The first value makes the loader; later ones are ignored.
        if (m_zipLoaderMade.exchange(true)) return true;
        m_domInterp->MakeZipLoader(text);
    }

    if (std::strcmp(name, "app.event.magnitude") == 0 &&
        (v.type == DomValue::Number || v.type == DomValue::Int64)) {
        std::lock_guard<std::recursive_mutex> g(m_eventLock);
        const int64_t m = VykPlatform::SaturateToInt64(v.number);
        if (m >= 1 && m <= 19) {
            m_eventRowLimit = uint32_t(10) << m;
            m_eventCommitMask = (uint32_t(1) << m) - 1;
        }
    }

    const bool paths = std::strcmp(name, "app.path.bin") == 0 || std::strcmp(name, "app.lua.cpath") == 0 ||
                       std::strcmp(name, "app.lua.path") == 0;
    return m_domInterp->StoreValue(name, length, v, paths);
}

bool DomPrivateData::TestAndSet(const char* name, bool value)
{
    return name && m_domInterp->TestAndSet(name, value);
}

bool DomPrivateData::CompareAndSwap(const char* name, lua_State* from, int expectedIdx, int newIdx)
{
    return name && from && m_domInterp->CompareAndSwap(name, from, expectedIdx, newIdx);
}

std::string DomPrivateData::GetSettings()
{
    return m_domInterp->GetSettings();
}

void DomPrivateData::SetShutdownRequested(bool on)
{
    m_shutdown.store(on);
    if (!on) return;
    std::lock_guard<std::mutex> g(m_wakeMutex);
    for (Waiter* w = m_waitHead; w; w = w->next) Signal(Mark(w, w->handedOn));
}

// A woken waiter is signalled after the wake lock is released, so that it does not wake into
// a held lock. The signal touches only the address of its word: the waiter, awake already or
// woken by it, goes on without waiting for the waker to be done (the woken thread often runs
// first, on the waker's own processor).
DomPrivateData::Waiter* DomPrivateData::Mark(Waiter* w, uint64_t handedOn)
{
    w->woken = true;
    w->handedOn = handedOn;
    w->wakeWord.fetch_add(1, std::memory_order_relaxed);
    // A waiter that is awake looks at woken under the lock before it sleeps again.
    return w->asleep ? w : nullptr;
}

void DomPrivateData::Signal(Waiter* w)
{
    if (w) VykPlatform::WakeOneOnWord(&w->wakeWord);
}

void DomPrivateData::Enlist(Waiter& w)
{
    std::lock_guard<std::mutex> g(m_wakeMutex);
    EnlistLocked(w);
}

void DomPrivateData::EnlistLocked(Waiter& w)
{
    w.since = m_wakeCount;
    w.prev = m_waitTail;
    w.next = nullptr;
    if (m_waitTail)
        m_waitTail->next = &w;
    else
        m_waitHead = &w;
    m_waitTail = &w;
}

void DomPrivateData::Unlist(Waiter& w)
{
    Waiter* next = nullptr;
    {
        std::lock_guard<std::mutex> g(m_wakeMutex);
        next = UnlistLocked(w);
    }
    Signal(next);
}

DomPrivateData::Waiter* DomPrivateData::UnlistLocked(Waiter& w)
{
    if (w.prev)
        w.prev->next = w.next;
    else
        m_waitHead = w.next;
    if (w.next)
        w.next->prev = w.prev;
    else
        m_waitTail = w.prev;
    w.prev = w.next = nullptr;
    // A plain wake-up that landed here and was not used goes to the next waiter.
    return w.woken && w.handedOn ? WakeOneLocked(w.handedOn) : nullptr;
}

// Marks the first waiter not woken yet that was enlisted before the wake-up numbered before.
DomPrivateData::Waiter* DomPrivateData::WakeOneLocked(uint64_t before)
{
    for (Waiter* w = m_waitHead; w; w = w->next) {
        if (w->woken || w->since >= before) continue;
        return Mark(w, before);
    }
    return nullptr;
}

void DomPrivateData::WakeMainThread()
{
    Waiter* w = nullptr;
    {
        std::lock_guard<std::mutex> g(m_wakeMutex);
        w = WakeOneLocked(++m_wakeCount);
    }
    Signal(w);
}

void DomPrivateData::WakeFromDomState()
{
    if (m_busCallDepth > 0)
        m_busWakeAsked = true;
    else
        WakeMainThread();
}

void DomPrivateData::WakeQueue(const std::string& queue)
{
    // Signalled after the lock: the first few; any further ones under it.
    const size_t kAfter = 8;
    Waiter* after[kAfter];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(m_wakeMutex);
        bool any = false;
        for (Waiter* w = m_waitHead; w; w = w->next) {
            if (!w->queue || *w->queue != queue) continue;
            any = true;
            if (w->woken) continue;
            if (n < kAfter) {
                if (Waiter* sleeper = Mark(w, 0)) after[n++] = sleeper;
            } else {
                Signal(Mark(w, 0));
            }
        }
        if (!any) after[n++] = WakeOneLocked(++m_wakeCount);
    }
    for (size_t i = 0; i < n; ++i) Signal(after[i]);
}

void DomPrivateData::HandOn(Waiter& w)
{
    Waiter* next = nullptr;
    {
        std::lock_guard<std::mutex> g(m_wakeMutex);
        if (!w.handedOn) return;
        const uint64_t seq = w.handedOn;
        w.handedOn = 0;
        next = WakeOneLocked(seq);
    }
    Signal(next);
}

void DomPrivateData::ClearHandedOn(Waiter& w)
{
    std::lock_guard<std::mutex> g(m_wakeMutex);
    w.handedOn = 0;
}

bool DomPrivateData::WaitAs(Waiter& w, uint64_t deadline)
{
    std::unique_lock<std::mutex> g(m_wakeMutex);
    return WaitAsLocked(w, deadline, g);
}

bool DomPrivateData::WaitAsLocked(Waiter& w, uint64_t deadline, std::unique_lock<std::mutex>& g)
{
    bool woken = true;
    while (!w.woken && !m_shutdown.load()) {
        uint32_t ms = VykPlatform::kInfinite;
        if (deadline != UINT64_MAX) {
            const uint64_t now = VykPlatform::MonotonicMillis();
            if (now >= deadline) {
                woken = false;
                break;
            }
            const uint64_t left = deadline - now;
            ms = left < VykPlatform::kInfinite ? uint32_t(left) : VykPlatform::kInfinite - 1;
        }
        // A wake-up between the look and the sleep has changed the word: no sleep then.
        const uint32_t seen = w.wakeWord.load(std::memory_order_relaxed);
        w.asleep = true;
        g.unlock();
        VykPlatform::SleepOnWord(&w.wakeWord, seen, ms);
        g.lock();
        w.asleep = false;
    }
    w.woken = false;
    return woken;
}

size_t DomPrivateData::WaiterCount()
{
    std::lock_guard<std::mutex> g(m_wakeMutex);
    size_t n = 0;
    for (Waiter* w = m_waitHead; w; w = w->next) ++n;
    return n;
}

uint64_t DomPrivateData::WakeTicket()
{
    std::lock_guard<std::mutex> g(m_wakeMutex);
    return m_wakeCount;
}

bool DomPrivateData::WaitForWake(uint32_t ms)
{
    return WaitForWake(ms, WakeTicket());
}

bool DomPrivateData::WaitForWake(uint32_t ms, uint64_t ticket)
{
    const uint64_t deadline = ms == 0xFFFFFFFFu ? UINT64_MAX : VykPlatform::MonotonicMillis() + ms;
    Waiter w(nullptr);
    bool woken = false;
    Waiter* next = nullptr;
    {
        // Enlisting, the look at the ticket, the wait and leaving the list go under one hold
        // of the wake lock (the wait releases it meanwhile): wakers then meet it far less.
        std::unique_lock<std::mutex> g(m_wakeMutex);
        EnlistLocked(w);
        // A wake-up given since the ticket was taken counts as this wait's.
        if (m_wakeCount != ticket) w.woken = true;
        w.handedOn = 0;
        woken = WaitAsLocked(w, deadline, g);
        // A wake-up that marks w after the wait took its own is handed on.
        next = UnlistLocked(w);
    }
    Signal(next);
    return woken;
}

// ---- the shutdown test -------------------------------------------------------

namespace {

const uint32_t kNoWaitLimit = 0xFFFFFFFFu;

} // namespace

bool DomPrivateData::ShouldExit(uint32_t ms, bool* timedOut)
{
    return ShouldExitFrom(ms, timedOut, WakeTicket());
}

bool DomPrivateData::ShouldExitFrom(uint32_t ms, bool* timedOut, uint64_t ticket)
{
    if (timedOut) *timedOut = false;
    if (ShutdownRequested()) return true;
    if (CRunnable* worker = CRunnable::This()) return worker->TestDestroy(ms, timedOut);
    if (ms == 0) return ShutdownRequested();
    if (!WaitForWake(ms, ticket) && timedOut && ms != kNoWaitLimit) *timedOut = true;
    return ShutdownRequested();
}

bool CDom::ShouldExit(unsigned int ms, bool* timedOut) const
{
    return Body()->ShouldExit(ms, timedOut);
}

void CDom::WakeMainThread()
{
    Body()->WakeMainThread();
}

} // namespace VykCore
