/*
 * Implements domain handles: the registry that maps ids to them, the choice of dom0, the current
 * domain of a thread, and typed access to variables. Handles share a counted body, and variable
 * calls are passed to it with a kind tag that tells how to read the untyped pointer. Where locks
 * nest, the registry lock comes first, then the dom0 lock, then a domain's Lua lock; keep that
 * order in new code. Conditions about created and deleted domains are raised in dom0 only after
 * the registry lock is released.
 */
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "logging/Log.h"
#include <wx/thread.h>
#include <wx/utils.h>
#include <wx/platinfo.h>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace VykCore {

namespace {

// Process-wide state; allocated once and never destroyed, so that handles that outlive
// static destruction (threads still ending, the host's dom0) find it intact.
struct DomRegistry {
    std::recursive_mutex lock;
    // The map owns its handles through raw pointers, and Delete frees them. A dom0 made for a null
    // id is not entered. The key order gives Enum its sorted result.
    std::map<std::string, CDom*> byId;
};

DomRegistry& Registry()
{
    static DomRegistry* registry = new DomRegistry;
    return *registry;
}

std::recursive_mutex& Dom0LockRef()
{
    // The lock must be recursive: NewEntry holds it while the constructor of the new dom0 takes it
    // again.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// Writers hold the dom0 lock; readers may load the pointer without it, but that alone does not
// keep the handle alive.
std::atomic<CDom*> s_dom0{nullptr};
std::atomic<CDom::ConditionRaiseFn> s_raiseHook{nullptr};
// Borrowed, not counted: setting it adds no handle to the body.
thread_local CDom* t_threadDom = nullptr;

// Force the registry and locks into being during static initialisation.
const bool s_staticInit = (Registry(), Dom0LockRef(), true);

// The floors below the domain reach the calling thread's domain through IDomain.
const bool s_current = (IDomain::SetCurrentFunction([]() -> IDomain* { return CDom::This(); }), true);

int RunningOsId()
{
    static const int id = int(wxGetOsVersion());
    return id;
}

bool IsNilId(const char* id)
{
    // id must not be null; both callers test that first. The comparison is case-sensitive.
    return std::strcmp(id, "nil") == 0;
}

// Raises name in dom0 under the dom0 lock and dom0's Lua lock.
void RaiseInDom0(const char* name)
{
    // Holding this lock during the whole raise keeps dom0 alive, because its destructor needs the
    // same lock before it can release the body.
    std::lock_guard<std::recursive_mutex> d0(Dom0Lock());
    CDom* dom0 = s_dom0.load();
    if (!dom0) return;
    std::lock_guard<std::recursive_mutex> lua(dom0->Body()->LuaLock());
    dom0->RaiseCondition(name);
}

} // namespace

std::recursive_mutex& DomRegistryLock()
{
    return Registry().lock;
}

std::recursive_mutex& Dom0Lock()
{
    return Dom0LockRef();
}

// ---- handle ---------------------------------------------------------------

CDom::CDom() : CDom(true) {}

CDom::CDom(bool mayBecomeDom0) : wxObject()
{
    (void)s_staticInit;
    if (mayBecomeDom0) {
        std::lock_guard<std::recursive_mutex> g(Dom0Lock());
        // The first eligible handle becomes dom0 and later ones leave it in place. Copies never
        // apply, as the copy constructor does not come through here.
        if (!s_dom0.load()) s_dom0.store(this);
    }
    m_refData = CreateRefData();
}

CDom::CDom(const CDom& other) : wxObject(), IDomain()
{
    // The pointer is copied directly and counted by the body itself, so the framework's own count
    // stays out of it.
    m_refData = other.m_refData;
    Body()->AddHandle();
}

IDomain* CDom::NewHandle() const
{
    // The caller owns the new handle and must delete it.
    return new CDom(*this);
}

CDom& CDom::operator=(const CDom& other)
{
    // Handles that already share a body need no change, which also covers self-assignment.
    if (other.m_refData == m_refData) return *this;
    // The new body is counted before the old one is released, so it cannot die in between.
    other.Body()->AddHandle();
    Release();
    m_refData = other.m_refData;
    return *this;
}

CDom::~CDom()
{
    {
        std::lock_guard<std::recursive_mutex> g(Dom0Lock());
        // The pointer is cleared before the body is released, so a later raise finds no dom0
        // instead of a dying one. The next eligible handle to be constructed takes the place.
        if (s_dom0.load() == this) s_dom0.store(nullptr);
    }
    Release();
}

// The body's own atomic count decides its life; the framework's non-atomic count is left
// alone (m_refData is cleared before the base destructor could touch it).
void CDom::Release()
{
    DomPrivateData* body = static_cast<DomPrivateData*>(m_refData);
    m_refData = nullptr;
    // DropHandle tells the one caller that gave up the last handle, and that caller deletes the
    // body.
    if (body && body->DropHandle()) delete body;
}

wxObjectRefData* CDom::CreateRefData() const
{
    return new DomPrivateData;
}

DomPrivateData* CDom::Body() const
{
    return static_cast<DomPrivateData*>(m_refData);
}

std::string CDom::GetId() const
{
    std::string id;
    Get("uuid", id);
    return id;
}

// ---- registry -------------------------------------------------------------

CDom* CDom::New(const char* id, CDom* out, bool* created, bool lookupOnly)
{
    return NewEntry(id, out, created, lookupOnly, true);
}

CDom* CDom::NewEntry(const char* id, CDom* out, bool* created, bool lookupOnly, bool mayBecomeDom0)
{
    bool localCreated = false;
    if (!created) created = &localCreated;
    *created = false;

    if (!id) {
        if (CDom* dom0 = s_dom0.load()) return dom0;
        std::lock_guard<std::recursive_mutex> g(Dom0Lock());
        // The test is repeated under the lock because another thread may have made dom0 since the
        // first look. The constructor stores the new handle in s_dom0, so its pointer is not
        // needed here.
        if (!s_dom0.load()) new CDom;  // becomes dom0; never deleted by the library
        return s_dom0.load();
    }

    CDom* result = nullptr;
    {
        std::lock_guard<std::recursive_mutex> reg(Registry().lock);
        auto& byId = Registry().byId;
        if (IsNilId(id)) {
            // The id "nil" stands for dom0, which is not looked up in the map.
            result = s_dom0.load();
        } else {
            auto it = byId.find(id);
            if (it != byId.end()) result = it->second;
        }
        if (lookupOnly) return nullptr;
        *created = (result == nullptr);
        if (!result) {
            result = new CDom(mayBecomeDom0);
            // The id is set and the paths are copied while the registry lock is held, so no lookup
            // through the registry meets a half-prepared domain.
            result->Set("uuid", std::string(id));
            byId[id] = result;
            CDom* dom0 = s_dom0.load();
            // With no dom0 before, the new domain may just have become dom0 itself and has nothing
            // to inherit.
            if (dom0 && dom0 != result) {
                for (const char* name : {"app.lua.path", "app.lua.cpath", "app.path.bin", "app.lua.zippath"}) {
                    std::string value;
                    // Variables that dom0 lacks are skipped. The copy is made once, so later
                    // changes in dom0 do not reach this domain.
                    if (dom0->Get(name, value)) result->Set(name, value);
                }
            }
        }
        if (out) *out = *result;
    }
    // Raised outside the block, so the hook and the Lua code it calls do not run under the
    // registry lock.
    if (*created) RaiseInDom0("app.dom.created");
    return result;
}

CDom* CDom::FromID(const char* id, CDom* out)
{
    if (!id || IsNilId(id)) return s_dom0.load();
    std::lock_guard<std::recursive_mutex> reg(Registry().lock);
    auto it = Registry().byId.find(id);
    if (it == Registry().byId.end()) return nullptr;
    // Assigning under the lock gives out its own share of the body, which survives a later Delete
    // of this id. The returned raw pointer has no such protection.
    if (out) *out = *it->second;
    return it->second;
}

void CDom::Delete(const char* id)
{
    if (!id) return;
    {
        std::lock_guard<std::recursive_mutex> reg(Registry().lock);
        auto it = Registry().byId.find(id);
        if (it == Registry().byId.end()) return;
        CDom* dom = it->second;
        // The entry goes before the handle is deleted, so the map never holds a dangling pointer.
        // Copies held elsewhere keep the body alive.
        Registry().byId.erase(it);
        delete dom;  // a body whose last handle this was dies here, under the registry lock
    }
    RaiseInDom0("app.dom.deleted");
}

std::vector<std::string> CDom::Enum()
{
    std::lock_guard<std::recursive_mutex> reg(Registry().lock);
    std::vector<std::string> ids;
    ids.reserve(Registry().byId.size());
    for (const auto& entry : Registry().byId) ids.push_back(entry.first);
    return ids;
}

CDom* CDom::Dom0()
{
    return s_dom0.load();
}

CDom* CDom::SetThreadDom(CDom* dom)
{
    // The previous pointer is returned so that a caller can restore it when nested use ends.
    CDom* previous = t_threadDom;
    t_threadDom = dom;
    return previous;
}

CDom* CDom::ThreadDom()
{
    return t_threadDom;
}

CDom* CDom::This()
{
    // An explicitly set domain wins over the one the running thread object carries. The main
    // thread uses dom0 silently; other threads get it with a debug line.
    if (t_threadDom) return t_threadDom;
    if (CDom* own = RunnableDom()) return own;
    if (wxThread::IsMain()) return s_dom0.load();
    // Texts made once: worker threads without a domain come here at every start.
    static const wxString component(wxLOG_COMPONENT);
    static const wxString warning("Warning: CDom::This() called from thread without active Dom object. Using dom0.");
    if (wxLog::IsLevelEnabled(wxLOG_Debug, component))
        LogString(wxLOG_Debug, __FILE__, __LINE__, __PRETTY_FUNCTION__, warning);
    return s_dom0.load();
}

// ---- conditions -----------------------------------------------------------

CDom::ConditionRaiseFn CDom::SetConditionRaiseHook(ConditionRaiseFn fn)
{
    return s_raiseHook.exchange(fn);
}

void CDom::RaiseCondition(const char* name)
{
    // Loading the hook once keeps the null test and the call on the same function.
    if (ConditionRaiseFn fn = s_raiseHook.load()) fn(*this, name);
}

// ---- operating system -----------------------------------------------------

bool CDom::IsProtectingOS(int mask) const
{
    // One common bit is enough, so on Linux both the Linux and the Unix test are true, as
    // wxOS_UNIX includes the Linux bit.
    return (RunningOsId() & mask) != 0;
}

bool CDom::IsProtectingWindows() const { return IsProtectingOS(wxOS_WINDOWS); }
bool CDom::IsProtectingLinux() const { return IsProtectingOS(wxOS_UNIX_LINUX); }
bool CDom::IsProtectingUnix() const { return IsProtectingOS(wxOS_UNIX); }

// ---- variables ------------------------------------------------------------

bool CDom::Get(const std::string& name, bool& out) const
{
    // The kind must match the type behind the pointer, since the body receives no other type
    // information.
    return Body()->Get(name.c_str(), DomPrivateData::KindBool, &out);
}

bool CDom::Get(const std::string& name, int64_t& out) const
{
    return Body()->Get(name.c_str(), DomPrivateData::KindInt64, &out);
}

bool CDom::Get(const std::string& name, std::string& out) const
{
    return Body()->Get(name.c_str(), DomPrivateData::KindString, &out);
}

std::string CDom::Get(const std::string& name) const
{
    std::string out;
    // The success flag is dropped, so use the two-argument form to tell an unset variable from an
    // empty one.
    Get(name, out);
    return out;
}

wxString CDom::GetWxString(const wxString& name) const
{
    std::string value;
    if (!Get(std::string(name.utf8_str()), value)) return wxString();
    // Conversion stops at the first NUL byte, and text that is not valid UTF-8 gives an empty
    // string.
    return wxString::FromUTF8(value.c_str());
}

bool CDom::Set(const std::string& name, bool value)
{
    return Body()->Set(name.c_str(), DomPrivateData::KindBool, &value, 0);
}

bool CDom::Set(const std::string& name, const char* value)
{
    // A null pointer is refused and leaves the variable as it was; SetNil is the call for removing
    // one.
    if (!value) return false;
    return Body()->Set(name.c_str(), DomPrivateData::KindString, value, std::strlen(value));
}

bool CDom::Set(const std::string& name, const std::string& value)
{
    // The explicit size lets a value contain NUL bytes, whereas the name is passed as a C string
    // and ends at its first one.
    return Body()->Set(name.c_str(), DomPrivateData::KindString, value.data(), value.size());
}

bool CDom::Set(const std::string& name, int64_t value)
{
    return Body()->Set(name.c_str(), DomPrivateData::KindInt64, &value, 0);
}

bool CDom::SetWx(const wxString& name, int64_t value)
{
    return Set(std::string(name.utf8_str()), value);
}

bool CDom::SetWx(const wxString& name, const wxString& value)
{
    const wxScopedCharBuffer utf8 = value.utf8_str();
    // Using the buffer's length keeps text after an embedded NUL.
    return Set(std::string(name.utf8_str()), std::string(utf8.data(), utf8.length()));
}

bool CDom::SetNil(const std::string& name)
{
    return Body()->Set(name.c_str(), DomPrivateData::KindNil, nullptr, 0);
}

bool CDom::TestAndSet(const std::string& name, bool value)
{
    return Body()->TestAndSet(name.c_str(), value);
}

std::string CDom::GetSettings() const
{
    return Body()->GetSettings();
}

} // namespace VykCore
