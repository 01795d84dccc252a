#include "lua/DomLuaState.h"
#include "common/domain/DomainPrivate.h"
#include "common/StringUtil.h"
#include "logging/Log.h"
#include "logging/LogSensitive.h"
#include "lua/DomBridge.h"
#include "lua/LuaInterpreter.h"
#include "lua/ZipLoader.h"
#include "platform/Heap.h"
#include <wx/log.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace VykCore {

namespace {

IDomInterpreter* MakeDomLuaState(DomPrivateData& body)
{
    return new CDomLuaState(body);
}

const bool s_factoryInstalled = (SetDomInterpreterFactory(MakeDomLuaState), true);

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

std::string NumberText(double n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, n);
    return buf;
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

// ---- the state ---------------------------------------------------------------

CDomLuaState::CDomLuaState(DomPrivateData& body) : m_body(body)
{
    (void)s_factoryInstalled;
    m_interp = new CLuaInterpreter(false, L"Dom.Lua");
    m_L = m_interp->L();
    lua_State* L = m_L;
    lua_pushlightuserdata(L, &body);
    lua_pushcclosure(L, WakeMainThreadLua, 1);
    lua_setglobal(L, "WakeMainThread");
    m_envRef = MakeTableRef(L, 8, nullptr);
    m_settingsRef = MakeTableRef(L, 20, "settings");
    m_sharedTablesRef = MakeTableRef(L, 4, "sharedTables");
}

// Called under the body's Lua lock.
CDomLuaState::~CDomLuaState()
{
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_settingsRef);
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_sharedTablesRef);
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_envRef);
    m_L = nullptr;
    m_zipLoader.store(nullptr);  // it dies with the interpreter
    delete m_interp;
    m_interp = nullptr;
}

lua_State* CDomLuaState::State() const
{
    return m_L;
}

int CDomLuaState::Top() const
{
    return lua_gettop(m_L);
}

int CDomLuaState::Ref(DomRef which) const
{
    switch (which) {
    case DomRef::Settings: return m_settingsRef;
    case DomRef::Environment: return m_envRef;
    case DomRef::SharedTables: return m_sharedTablesRef;
    }
    return LUA_NOREF;
}

// ---- variables ---------------------------------------------------------------

void CDomLuaState::PushSettingsTable()
{
    lua_rawgeti(m_L, LUA_REGISTRYINDEX, m_settingsRef);
}

bool CDomLuaState::ReadField(const char* name)
{
    return ReadField(name, std::strlen(name));
}

bool CDomLuaState::ReadField(const char* name, size_t length)
{
    PushSettingsTable();
    lua_pushlstring(m_L, name, length);
    lua_rawget(m_L, -2);
    return !lua_isnil(m_L, -1);
}

void CDomLuaState::RawStoreTop(const char* name)
{
    RawStoreTop(name, std::strlen(name));
}

void CDomLuaState::RawStoreTop(const char* name, size_t length)
{
    PushSettingsTable();
    lua_pushlstring(m_L, name, length);
    lua_pushvalue(m_L, -3);
    lua_rawset(m_L, -3);
    lua_pop(m_L, 2);
}

bool CDomLuaState::ReadValue(const char* name, size_t length, DomValue& out)
{
    DomLuaLock lock(m_body);
    lua_State* L = m_L;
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

bool CDomLuaState::PushInto(lua_State* to, const DomValue& v)
{
    switch (v.type) {
    case DomValue::Boolean: lua_pushboolean(to, v.boolean); return true;
    case DomValue::Handle: lua_pushlightuserdata(to, v.handle); return true;
    case DomValue::Number: lua_pushnumber(to, v.number); return true;
    case DomValue::String:
        if (!PushBytesProtected(to, v.text.data(), v.text.size())) lua_pushnil(to);
        return true;
    default: lua_pushnil(to); return false;
    }
}

bool CDomLuaState::StoreValue(const char* name, size_t length, const DomValue& v, bool packagePaths)
{
    DomLuaLock lock(m_body);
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

void CDomLuaState::ApplyPackagePaths()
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

bool CDomLuaState::TestAndSet(const char* name, bool value)
{
    if (!name) return false;
    DomLuaLock lock(m_body);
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
bool CDomLuaState::CompareAndSwap(const char* name, lua_State* from, int expectedIdx, int newIdx)
{
    if (!name || !from) return false;
    CasJob job{from, lua_absindex(from, expectedIdx), lua_absindex(from, newIdx), m_settingsRef, name, false};
    DomLuaLock lock(m_body);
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
        VYK_LOG(wxLOG_Error, "CDomLuaState::CompareAndSwap() - %s", wxString::FromUTF8(lua_tostring(L, -1) ? lua_tostring(L, -1) : "?"));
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

std::string CDomLuaState::GetSettings()
{
    std::vector<std::string> secrets;
    std::string out = "{";
    {
        DomLuaLock lock(m_body);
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
CZipLoader* CDomLuaState::MakeZipLoader(const std::string& archives)
{
    DomLuaLock lock(m_body);
    CZipLoader* loader = AttachZipLoader(m_L, wxString::FromUTF8(archives.data(), archives.size()));
    m_zipLoader.store(loader);
    InstallZipLoader(m_L, loader);
    return loader;
}


// ---- object calls and the dump --------------------------------------------

namespace {

// False where Lua cannot read the string as a number: after white space a number begins with a
// digit, a sign or a point (the conversion refuses "inf" and "nan"). Spares the conversion's
// attempt for the common text results (messages, values).
bool MayReadAsNumber(const char* s, size_t len)
{
    size_t i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i == len) return false;
    const char c = s[i];
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Copies result i of the call into out: its type, and what the readings need of it.
void ReadResult(const DomBridgeCall& call, int i, DomValue& out)
{
    lua_State* L = call.L();
    const int idx = call.Result(i);
    // Only what each type needs is asked of the state: the readings of numbers (the common
    // case: counts) take one call beside the type.
    out.boolean = true;
    out.numeric = false;
    out.number = 0;
    switch (lua_type(L, idx)) {
    case LUA_TNIL:
        out.type = DomValue::Nil;
        out.boolean = false;
        break;
    case LUA_TBOOLEAN:
        out.type = DomValue::Boolean;
        out.boolean = lua_toboolean(L, idx) != 0;
        break;
    case LUA_TLIGHTUSERDATA:
        out.type = DomValue::Handle;
        out.handle = lua_touserdata(L, idx);
        break;
    case LUA_TNUMBER:
        out.type = DomValue::Number;
        out.numeric = true;
        out.number = lua_tonumber(L, idx);
        break;
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);  // a string already: nothing allocated
        out.type = DomValue::String;
        out.numeric = MayReadAsNumber(s, len) && lua_isnumber(L, idx) != 0;
        out.number = out.numeric ? lua_tonumber(L, idx) : 0;
        out.text.assign(s, len);
        break;
    }
    default: out.type = DomValue::Other; break;
    }
}

} // namespace

bool CDomLuaState::LoadObject(const DomObjectSpec& spec, int& ref)
{
    return DomLoadObject(*this, ref, spec);
}

bool CDomLuaState::CallObject(const DomObjectSpec& spec, int& ref, const char* opName, const char* field,
                              DomCallMode mode, const DomBridgeArg* args, int nargs, DomValue* results, int nresults)
{
    DomBridgeCall call(*this, ref, spec, opName);
    if (!call.Loaded()) return false;
    const bool ran = mode == DomCallMode::MethodIfPresent
                         ? call.CallIfPresent(field, args, nargs, nresults)
                         : call.Call(field, mode == DomCallMode::Method, args, nargs, nresults);
    if (!ran) return false;
    for (int i = 0; i < nresults; ++i) ReadResult(call, i + 1, results[i]);
    return true;
}

void CDomLuaState::DumpState(const wxString& mask, bool globals, bool traceback, bool locals)
{
    std::string id;
    if (!m_body.Get("uuid", DomPrivateData::KindString, &id)) id = "<zero>";
    char name[128];
    std::snprintf(name, sizeof name, "Dom Object %s", id.c_str());
    std::string dump;
    {
        DomLuaLock lock(m_body);
        CLuaInterpreter::CollectGarbage(m_L);
        dump = CLuaInterpreter::DumpState(m_L, name, globals, traceback, locals);
    }
    // What the collection freed (a drained burst of messages, say) goes back to the system.
    VykPlatform::ReleaseFreeHeap();
    CLuaInterpreter::LogDump(mask, dump);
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

} // namespace VykCore
