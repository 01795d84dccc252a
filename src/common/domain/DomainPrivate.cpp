#include "common/domain/DomainPrivate.h"
#include "common/domain/DomInterpreter.h"
#include "common/domain/DomainStores.h"
#include "common/domain/Domain.h"
#include "threadMgr/Runnable.h"
#include "common/StringUtil.h"
#include "platform/Numeric.h"
#include "logging/Log.h"
#include "logging/LogSensitive.h"
#include "lua/LuaInterpreter.h"
#include "lua/ZipLoader.h"
#include "platform/Clock.h"
#include <wx/log.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

namespace VykCore {

namespace {

int WakeMainThreadLua(lua_State* L)
{
    if (lua_type(L, lua_upvalueindex(1)) != LUA_TLIGHTUSERDATA) return luaL_error(L, "upvalue 1 is not lightuserdata");
    auto* body = static_cast<DomPrivateData*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (body) body->WakeFromDomState();
    return 0;
}

int MakeTableRef(lua_State* L, int namedFields, const char* global)
{
    lua_createtable(L, 0, namedFields);
    if (global) {
        lua_pushvalue(L, -1);
        lua_setglobal(L, global);
    }
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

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

std::string NumberText(double n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, n);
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

// Lua's text conversion of a value, without metamethods.
std::string LuaValueText(lua_State* L, int idx)
{
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        return std::string(s, len);
    }
    case LUA_TNUMBER: return NumberText(lua_tonumber(L, idx));
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNIL: return "nil";
    default: {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s: %p", lua_typename(L, lua_type(L, idx)), lua_topointer(L, idx));
        return buf;
    }
    }
}

// Pushes bytes onto L under a protected call; false (nothing pushed) when that raised.
struct BytesJob {
    const char* data;
    size_t size;
};

int PushBytesStep(lua_State* L)
{
    const BytesJob* job = static_cast<const BytesJob*>(lua_touserdata(L, 1));
    lua_pushlstring(L, job->data, job->size);
    return 1;
}

bool PushBytesProtected(lua_State* L, const char* data, size_t size)
{
    if (!lua_checkstack(L, 3)) return false;
    BytesJob job{data, size};
    lua_pushcfunction(L, PushBytesStep);
    lua_pushlightuserdata(L, &job);
    if (lua_pcall(L, 1, 1, 0) == LUA_OK) return true;
    lua_pop(L, 1);
    return false;
}

} // namespace

// ---- body -----------------------------------------------------------------

DomPrivateData::DomPrivateData()
{
    m_stores = new DomStores;
    m_interp = new CLuaInterpreter(false, L"Dom.Lua");
    m_L = m_interp->L();
    lua_State* L = m_L;
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, WakeMainThreadLua, 1);
    lua_setglobal(L, "WakeMainThread");
    m_envRef = MakeTableRef(L, 8, nullptr);
    m_settingsRef = MakeTableRef(L, 20, "settings");
    m_sharedTablesRef = MakeTableRef(L, 4, "sharedTables");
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
    delete m_domInterp;
    m_domInterp = nullptr;
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_settingsRef);
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_sharedTablesRef);
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_envRef);
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_conditionRef);
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_msgBusRef);
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_configRef);
    m_L = nullptr;
    m_zipLoader.store(nullptr);  // it dies with the interpreter
    delete m_interp;
    m_interp = nullptr;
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
    m_top = lua_gettop(m_body.L());
}

DomLuaLock::~DomLuaLock()
{
    wxASSERT_MSG(lua_gettop(m_body.L()) == m_top, "lua_gettop(L()) == __lua_stack_top");
    m_body.LuaLock().unlock();
}

void DomPrivateData::PushSettingsTable()
{
    lua_rawgeti(m_L, LUA_REGISTRYINDEX, m_settingsRef);
}

bool DomPrivateData::ReadField(const char* name)
{
    return ReadField(name, std::strlen(name));
}

bool DomPrivateData::ReadField(const char* name, size_t length)
{
    PushSettingsTable();
    lua_pushlstring(m_L, name, length);
    lua_rawget(m_L, -2);
    return !lua_isnil(m_L, -1);
}

void DomPrivateData::RawStoreTop(const char* name)
{
    RawStoreTop(name, std::strlen(name));
}

void DomPrivateData::RawStoreTop(const char* name, size_t length)
{
    PushSettingsTable();
    lua_pushlstring(m_L, name, length);
    lua_pushvalue(m_L, -3);
    lua_rawset(m_L, -3);
    lua_pop(m_L, 2);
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
    DomLuaLock lock(*this);
    lua_State* L = m_L;
    const bool appName = IsAppName(name);
    if (appName && std::strcmp(name, "app.heapDebug") == 0) {
        lua_pushinteger(L, 0);
        RawStoreTop(name, length);
    } else if (appName && std::strcmp(name, "app.trace") == 0) {
        std::vector<std::string> masks;
        for (const wxString& mask : wxLog::GetTraceMasks()) masks.push_back(std::string(mask.utf8_str()));
        const std::string joined = JoinStrings(masks);
        lua_pushlstring(L, joined.data(), joined.size());
        RawStoreTop(name, length);
    }
    ReadField(name, length);
    bool exists = true;
    switch (lua_type(L, -1)) {
    case LUA_TNIL: exists = false; break;
    case LUA_TBOOLEAN:
        out.type = DomValue::Boolean;
        out.boolean = lua_toboolean(L, -1) != 0;
        break;
    case LUA_TLIGHTUSERDATA:
        out.type = DomValue::Handle;
        out.handle = lua_touserdata(L, -1);
        break;
    case LUA_TNUMBER:
        out.type = DomValue::Number;
        out.number = lua_tonumber(L, -1);
        break;
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        out.type = DomValue::String;
        out.text.assign(s, len);
        break;
    }
    default: out.type = DomValue::Other; break;
    }
    lua_pop(L, 2);
    return exists;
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
    // Into a Lua state, after the domain's lock is released; a string is pushed protected,
    // since v is alive here (nil when it cannot be made).
    lua_State* to = static_cast<lua_State*>(out);
    switch (v.type) {
    case DomValue::Boolean: lua_pushboolean(to, v.boolean); return exists;
    case DomValue::Handle: lua_pushlightuserdata(to, v.handle); return exists;
    case DomValue::Number: lua_pushnumber(to, v.number); return exists;
    case DomValue::String:
        if (!PushBytesProtected(to, v.text.data(), v.text.size())) lua_pushnil(to);
        return exists;
    default: lua_pushnil(to); return false;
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
    if (!appName) return StoreValue(name, length, v, false);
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
        MakeZipLoader(text);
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
    return StoreValue(name, length, v, paths);
}

bool DomPrivateData::StoreValue(const char* name, size_t length, const DomValue& v, bool packagePaths)
{
    DomLuaLock lock(*this);
    lua_State* L = m_L;
    switch (v.type) {
    case DomValue::Boolean: lua_pushboolean(L, v.boolean); break;
    case DomValue::Handle: lua_pushlightuserdata(L, v.handle); break;
    case DomValue::Number:
    case DomValue::Int64: lua_pushnumber(L, v.number); break;
    case DomValue::String: lua_pushlstring(L, v.text.data(), v.text.size()); break;
    default: lua_pushnil(L); break;
    }
    RawStoreTop(name, length);
    if (packagePaths) ApplyPackagePaths();
    return true;
}

void DomPrivateData::ApplyPackagePaths()
{
    auto read = [this](const char* name) {
        std::string out;
        ReadField(name);
        if (lua_type(m_L, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char* s = lua_tolstring(m_L, -1, &len);
            out.assign(s, len);
        }
        lua_pop(m_L, 2);
        return out;
    };
    const std::string bin = read("app.path.bin");
    const std::string luaPath = read("app.lua.path");
    const std::string luaCPath = read("app.lua.cpath");
    m_interp->SetPackagePaths(bin, luaPath, luaCPath);
}

bool DomPrivateData::TestAndSet(const char* name, bool value)
{
    if (!name) return false;
    DomLuaLock lock(*this);
    ReadField(name);
    const bool truth = lua_toboolean(m_L, -1) != 0;
    lua_pop(m_L, 2);
    if (truth != value) {
        lua_pushboolean(m_L, value);
        RawStoreTop(name);
    }
    return truth;
}

namespace {

// What the protected part of CompareAndSwap needs.
struct CasJob {
    lua_State* from;
    int expectedIdx, newIdx;
    int settingsRef;
    const char* name;
    bool equal;
};

// Pushes onto L a copy of the caller's value at idx (the value itself when the caller is L).
void PushCopy(const CasJob* job, lua_State* L, int idx, int cache)
{
    if (lua_isnoneornil(job->from, idx))
        lua_pushnil(L);
    else if (job->from == L)
        lua_pushvalue(L, idx);
    else
        PushLuaValue(job->from, idx, L, cache);
}

int CasStep(lua_State* L)
{
    CasJob* job = static_cast<CasJob*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, job->settingsRef);
    const int settings = lua_gettop(L);
    lua_pushstring(L, job->name);
    lua_rawget(L, settings);
    lua_newtable(L);
    const int cache = lua_gettop(L);
    PushCopy(job, L, job->expectedIdx, cache);
    job->equal = lua_rawequal(L, -1, settings + 1) != 0;
    lua_pop(L, 1);
    if (job->equal) {
        lua_pushstring(L, job->name);
        PushCopy(job, L, job->newIdx, cache);
        lua_rawset(L, settings);
    }
    lua_settop(L, settings - 1);
    return 0;
}

} // namespace

// The copy into the domain state runs under a protected call of that state: a memory error
// there neither escapes nor skips the lock's release.
bool DomPrivateData::CompareAndSwap(const char* name, lua_State* from, int expectedIdx, int newIdx)
{
    if (!name || !from) return false;
    CasJob job{from, lua_absindex(from, expectedIdx), lua_absindex(from, newIdx), m_settingsRef, name, false};
    DomLuaLock lock(*this);
    lua_State* L = m_L;
    if (!lua_checkstack(L, 8)) return false;
    if (from == L) {
        // The domain state itself: its indices shift by the call's own slots.
        lua_pushvalue(L, job.expectedIdx);
        lua_pushvalue(L, job.newIdx);
    }
    const int base = lua_gettop(L);
    lua_pushcfunction(L, CasStep);
    if (from == L) {
        lua_pushvalue(L, base - 1);
        lua_pushvalue(L, base);
        job.expectedIdx = 1;
        job.newIdx = 2;
    }
    lua_pushlightuserdata(L, &job);
    const int nargs = from == L ? 3 : 1;
    const bool ok = lua_pcall(L, nargs, 0, 0) == LUA_OK;
    if (!ok) {
        VYK_LOG(wxLOG_Error, "DomPrivateData::CompareAndSwap() - %s", wxString::FromUTF8(lua_tostring(L, -1) ? lua_tostring(L, -1) : "?"));
        lua_pop(L, 1);
    }
    if (from == L) lua_pop(L, 2);
    return ok && job.equal;
}

namespace {

const char kMaskedValue[] = "*****";

// A variable whose value never shows in a settings dump: the database key, and every name
// under which the log masking would hide a value ("password", "token").
bool SecretSettingName(const std::string& name)
{
    if (name == "app.db.key") return true;
    static const CLogSensitive masker;
    wxString probe = wxString::FromUTF8(name.data(), name.size()), hidden;
    if (probe.empty()) return false;
    probe << "=x";
    return masker.HideSensitiveDetails(probe, hidden);
}

// The line as the log would show it: what the log masking hides in it becomes "*****".
void MaskLikeLog(std::string& line)
{
    static const CLogSensitive masker;
    const wxString text = wxString::FromUTF8(line.data(), line.size());
    if (text.empty()) return; // not UTF-8: the log would not carry it either
    wxString hidden;
    if (!masker.HideSensitiveDetails(text, hidden)) return;
    const wxScopedCharBuffer utf8 = hidden.utf8_str();
    line.assign(utf8.data(), utf8.length());
}

// Every occurrence of the secret in text becomes "*****".
void MaskOccurrences(std::string& text, const std::string& secret)
{
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + sizeof kMaskedValue - 1))
        text.replace(at, secret.size(), kMaskedValue);
}

} // namespace

std::string DomPrivateData::GetSettings()
{
    std::vector<std::string> secrets;
    std::string out = "{";
    {
        DomLuaLock lock(*this);
        lua_State* L = m_L;
        bool first = true;
        PushSettingsTable();
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            if (!first) out += ",";
            first = false;
            const std::string name = LuaValueText(L, -2);
            std::string line = "\n\t[\"" + name + "\"] = ";
            if (SecretSettingName(name)) {
                if (lua_type(L, -1) == LUA_TSTRING) secrets.push_back(LuaValueText(L, -1));
                line += std::string("\"") + kMaskedValue + "\"";
            } else {
                if (lua_type(L, -1) == LUA_TSTRING)
                    line += "\"" + LuaValueText(L, -1) + "\"";
                else
                    line += LuaValueText(L, -1);
                MaskLikeLog(line);
            }
            out += line;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    out += "\n}";
    // A secret copied into another variable stays hidden there too.
    for (const std::string& secret : secrets)
        if (secret.size() >= 4) MaskOccurrences(out, secret);
    return out;
}

// The loader belongs to "Dom.Lua" and dies with it; its module searchers and the path patch
// are installed there (failures are logged by the installer).
void DomPrivateData::MakeZipLoader(const std::string& archives)
{
    DomLuaLock lock(*this);
    CZipLoader* loader = AttachZipLoader(m_L, wxString::FromUTF8(archives.data(), archives.size()));
    m_zipLoader.store(loader);
    InstallZipLoader(m_L, loader);
}

void DomPrivateData::SetShutdownRequested(bool on)
{
    m_shutdown.store(on);
    if (!on) return;
    std::lock_guard<std::mutex> g(m_wakeMutex);
    for (Waiter* w = m_waitHead; w; w = w->next) {
        w->woken = true;
        w->cv.notify_one();
    }
}

// A woken waiter is signalled after the wake lock is released, so that it does not wake into
// a held lock; it stays in being until every such signal is done (see Unlist).
DomPrivateData::Waiter* DomPrivateData::Mark(Waiter* w, uint64_t handedOn)
{
    w->woken = true;
    w->handedOn = handedOn;
    w->notifying.fetch_add(1, std::memory_order_relaxed);
    return w;
}

void DomPrivateData::Signal(Waiter* w)
{
    if (!w) return;
    w->cv.notify_one();
    w->notifying.fetch_sub(1, std::memory_order_release);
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
    EndUnlist(w, next);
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

void DomPrivateData::EndUnlist(Waiter& w, Waiter* next)
{
    Signal(next);
    while (w.notifying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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
                after[n++] = Mark(w, 0);
            } else {
                w->woken = true;
                w->handedOn = 0;
                w->cv.notify_one();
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
    auto done = [&] { return w.woken || m_shutdown.load(); };
    bool woken = true;
    if (deadline == UINT64_MAX) {
        w.cv.wait(g, done);
    } else {
        const uint64_t now = VykPlatform::MonotonicMillis();
        const uint64_t left = deadline > now ? deadline - now : 0;
        woken = w.cv.wait_for(g, std::chrono::milliseconds(left), done);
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
    EndUnlist(w, next);
    return woken;
}

// ---- deep copy between interpreters ---------------------------------------

namespace {

// Nesting beyond this is refused: the copy recurses on the native stack, which is small on
// worker threads.
const int kMaxCopyDepth = 200;

bool CopyValue(lua_State* from, int idx, lua_State* to, int cache, int depth);

bool CopyTable(lua_State* from, int idx, lua_State* to, int cache, int depth)
{
    const void* identity = lua_topointer(from, idx);
    lua_pushlightuserdata(to, const_cast<void*>(identity));
    lua_rawget(to, cache);
    if (!lua_isnil(to, -1)) return true;
    lua_pop(to, 1);
    lua_newtable(to);
    lua_pushlightuserdata(to, const_cast<void*>(identity));
    lua_pushvalue(to, -2);
    lua_rawset(to, cache);
    lua_pushnil(from);
    while (lua_next(from, idx)) {
        const int top = lua_gettop(from);
        CopyValue(from, top - 1, to, cache, depth + 1);
        if (lua_isnil(to, -1)) {
            // A key that cannot be copied: the pair is dropped.
            lua_pop(to, 1);
        } else {
            CopyValue(from, top, to, cache, depth + 1);
            lua_rawset(to, -3);
        }
        lua_pop(from, 1);
    }
    return true;
}

bool CopyValue(lua_State* from, int idx, lua_State* to, int cache, int depth)
{
    const int type = lua_type(from, idx);
    switch (type) {
    case LUA_TNIL: lua_pushnil(to); return true;
    case LUA_TBOOLEAN: lua_pushboolean(to, lua_toboolean(from, idx)); return true;
    case LUA_TNUMBER: lua_pushnumber(to, lua_tonumber(from, idx)); return true;
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(from, idx, &len);
        lua_pushlstring(to, s, len);
        return true;
    }
    case LUA_TTABLE:
        if (!lua_checkstack(to, 4) || !lua_checkstack(from, 4)) {
            VYK_LOG(wxLOG_Warning,
                    "Out of destination stack space attempting to copy a Lua table copied across interpreters");
            lua_pushnil(to);
            return true;
        }
        if (depth >= kMaxCopyDepth) {
            VYK_LOG(wxLOG_Warning, "Lua table nested too deeply to be copied across interpreters");
            lua_pushnil(to);
            return true;
        }
        return CopyTable(from, idx, to, cache, depth);
    default:
        VYK_LOG(wxLOG_Warning, "Unsupported Lua object type (%s) can't be copied across interpreters",
                lua_typename(from, type));
        lua_pushnil(to);
        return false;
    }
}

} // namespace

namespace {

struct CopyJob {
    lua_State* from;
    int index;
    int cache;
    bool table;  // a table copy through the cache (PushCachedTable)
    bool result;
};

// Arguments: the cache table and the job; the copy is the one result.
int CopyStep(lua_State* to)
{
    CopyJob* job = static_cast<CopyJob*>(lua_touserdata(to, 2));
    lua_pop(to, 1);
    job->result = job->table ? CopyTable(job->from, job->index, to, 1, 0) : CopyValue(job->from, job->index, to, 1, 0);
    return 1;
}

// Runs the copy under a protected call of to, so that a memory error (or an error of a
// finaliser that the allocation ran) comes back as false with nil pushed.
bool CopyProtected(CopyJob& job, lua_State* to)
{
    if (!lua_checkstack(to, 4)) {
        lua_pushnil(to);
        return false;
    }
    lua_pushcfunction(to, CopyStep);
    lua_pushvalue(to, job.cache);
    lua_pushlightuserdata(to, &job);
    if (lua_pcall(to, 2, 1, 0) == LUA_OK) return job.result;
    VYK_LOG(wxLOG_Warning, "Lua value could not be copied across interpreters: %s",
            wxString::FromUTF8(lua_tostring(to, -1) ? lua_tostring(to, -1) : "?"));
    lua_pop(to, 1);
    lua_pushnil(to);
    return false;
}

} // namespace

bool PushLuaValue(lua_State* from, int index, lua_State* to, int cacheIndex)
{
    if (!from || !to || from == to) return false;
    CopyJob job{from, lua_absindex(from, index), lua_absindex(to, cacheIndex), false, false};
    return CopyProtected(job, to);
}

bool PushCachedTable(lua_State* from, int index, lua_State* to, int cacheIndex)
{
    if (!from || !to || from == to || lua_type(from, index) != LUA_TTABLE) return false;
    if (!lua_checkstack(to, 4) || !lua_checkstack(from, 4)) {
        lua_pushnil(to);
        return true;
    }
    CopyJob job{from, lua_absindex(from, index), lua_absindex(to, cacheIndex), true, false};
    CopyProtected(job, to);
    return true;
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
