// The Lua string streams and their Lua classes.
#include "lua/LuaStream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
extern "C" {
#include <lauxlib.h>
}
#include "lua/WxStreamLua.h"
#include "slb/Slb.h"

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// Message handler of routed calls: keeps strings and numbers as they are and describes any
// other error value, so the caller always finds a text.
int RecordError(lua_State* L)
{
    if (lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER) return 1;
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    return 1;
}

size_t ClampCount(lua_Number n, size_t size)
{
    if (!(n > 0)) return 0;
    if (n >= lua_Number(size)) return size;
    return size_t(n);
}

} // namespace

CLuaStreamBase::~CLuaStreamBase()
{
    Release();
}

void CLuaStreamBase::Release()
{
    if (m_state) {
        if (m_fnRef != LUA_NOREF) luaL_unref(m_state, LUA_REGISTRYINDEX, m_fnRef);
        if (m_threadRef != LUA_NOREF) luaL_unref(m_state, LUA_REGISTRYINDEX, m_threadRef);
    }
    m_fnRef = LUA_NOREF;
    m_threadRef = LUA_NOREF;
    m_state = nullptr;
}

int CLuaStreamBase::SetFn(lua_State* L)
{
    bool isConst = false;
    if (!slb::Get<CLuaStreamBase>(L, 1, &isConst) || isConst) return luaL_error(L, "Invalid object for this method");
    if (!lua_isfunction(L, 2)) return luaL_argerror(L, 2, "Function expected");
    lua_pushvalue(L, 2);
    const int fnRef = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushthread(L);
    const int threadRef = luaL_ref(L, LUA_REGISTRYINDEX);
    // The references may have run a collection, and with it a finaliser that ended the stream:
    // the object is looked up again.
    CLuaStreamBase* self = slb::Get<CLuaStreamBase>(L, 1);
    if (!self) {
        luaL_unref(L, LUA_REGISTRYINDEX, fnRef);
        luaL_unref(L, LUA_REGISTRYINDEX, threadRef);
        return luaL_error(L, "Invalid object for this method");
    }
    self->Release();
    self->m_fnRef = fnRef;
    self->m_threadRef = threadRef;
    self->m_state = L;
    return 0;
}

lua_State* CLuaStreamBase::CallState() const
{
    // A coroutine that attached the function may be suspended or dead by now; Lua runs no
    // call in such a thread, so the call goes to the main thread of the same state.
    if (lua_status(m_state) == LUA_OK) return m_state;
    lua_rawgeti(m_state, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(m_state, -1);
    lua_pop(m_state, 1);
    return main;
}

bool CLuaStreamBase::CallRouted(lua_State* L)
{
    const int handler = lua_gettop(L); // where the argument is now
    lua_pushcfunction(L, &RecordError);
    lua_insert(L, handler);
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_fnRef);
    lua_insert(L, handler + 1); // handler, function, argument
    const bool ok = lua_pcall(L, 1, 1, handler) == LUA_OK;
    lua_remove(L, handler);
    return ok;
}

// ---- input ----

CLuaStringInputStream::CLuaStringInputStream() : wxStringInputStream(wxString()) {}
CLuaStringInputStream::CLuaStringInputStream(const wxString& text) : wxStringInputStream(text) {}
CLuaStringInputStream::~CLuaStringInputStream() = default;

wxFileOffset CLuaStringInputStream::GetLength() const
{
    return IsRouted() ? wxInvalidOffset : wxStringInputStream::GetLength();
}

wxFileOffset CLuaStringInputStream::OnSysSeek(wxFileOffset pos, wxSeekMode mode)
{
    return IsRouted() ? wxStreamBase::OnSysSeek(pos, mode) : wxStringInputStream::OnSysSeek(pos, mode);
}

wxFileOffset CLuaStringInputStream::OnSysTell() const
{
    return IsRouted() ? wxStreamBase::OnSysTell() : wxStringInputStream::OnSysTell();
}

size_t CLuaStringInputStream::OnSysRead(void* buffer, size_t size)
{
    if (!IsRouted()) return wxStringInputStream::OnSysRead(buffer, size);
    lua_State* L = CallState();
    if (!lua_checkstack(L, 4)) throw std::runtime_error("Lua stack overflow in a routed input stream");
    lua_pushnumber(L, lua_Number(size));
    if (!CallRouted(L)) {
        // The error value is a string or a number (RecordError); a number's text is made
        // without raising.
        const char* text = slb::ToBytes(L, -1, nullptr);
        std::runtime_error error(text ? text : "error in a routed input stream");
        lua_pop(L, 1);
        m_lasterror = wxSTREAM_READ_ERROR;
        throw error;
    }
    size_t count = 0;
    if (lua_type(L, -1) == LUA_TSTRING) {
        size_t len = 0;
        const char* data = lua_tolstring(L, -1, &len);
        count = std::min(len, size);
        std::memcpy(buffer, data, count);
    } else if (lua_isnumber(L, -1)) {
        // A count without bytes: the bytes are zeros rather than whatever the buffer held.
        count = ClampCount(lua_tonumber(L, -1), size);
        std::memset(buffer, 0, count);
    }
    lua_pop(L, 1);
    if (count == 0) m_lasterror = wxSTREAM_EOF;
    return count;
}

// ---- output ----

CLuaStringOutputStream::CLuaStringOutputStream() : wxStringOutputStream(nullptr, wxConvUTF8) {}
CLuaStringOutputStream::~CLuaStringOutputStream() = default;

wxFileOffset CLuaStringOutputStream::OnSysTell() const
{
    return IsRouted() ? wxStreamBase::OnSysTell() : wxStringOutputStream::OnSysTell();
}

size_t CLuaStringOutputStream::OnSysWrite(const void* buffer, size_t size)
{
    if (!IsRouted()) return wxStringOutputStream::OnSysWrite(buffer, size);
    lua_State* L = CallState();
    // Bytes that cannot be handed to the function (no memory) count 0, as a failing function does.
    if (!lua_checkstack(L, 4) || !slb::PushBytes(L, static_cast<const char*>(buffer), size)) return 0;
    CallRouted(L); // a failure leaves its error value in the result's place
    const size_t count = lua_type(L, -1) == LUA_TNUMBER ? ClampCount(lua_tonumber(L, -1), size) : 0;
    lua_pop(L, 1);
    return count;
}

// ---- Lua classes ----

void DefineLuaStreamBaseClass(lua_State* L)
{
    slb::Class<CLuaStreamBase> c(L, "SLB.CLuaStreamBase", DefineLuaStreamBaseClass);
    c.CFunction("SetFn", &CLuaStreamBase::SetFn);
}

void DefineLuaStringInputStreamClass(lua_State* L)
{
    slb::Class<CLuaStringInputStream> c(L, "SLB.LuaStringInputStream", DefineLuaStringInputStreamClass);
    c.Base<wxStreamBase>(&DefineStreamBaseClass)
        .Base<wxInputStream>(&DefineInputStreamClass)
        .Base<CLuaStreamBase>(&DefineLuaStreamBaseClass)
        .Constructor<const wxString&>();
}

void DefineStringOutputStreamClass(lua_State* L)
{
    slb::Class<wxStringOutputStream> c(L, "SLB.wx.StringOutputStream", DefineStringOutputStreamClass);
    c.Base<wxStreamBase>(&DefineStreamBaseClass)
        .Base<wxOutputStream>(&DefineOutputStreamClass)
        .Constructor<>()
        .Method("GetString", &wxStringOutputStream::GetString);
}

void DefineLuaStringOutputStreamClass(lua_State* L)
{
    slb::Class<CLuaStringOutputStream> c(L, "SLB.LuaStringOutputStream", DefineLuaStringOutputStreamClass);
    c.Base<wxStreamBase>(&DefineStreamBaseClass)
        .Base<wxOutputStream>(&DefineOutputStreamClass)
        .Base<CLuaStreamBase>(&DefineLuaStreamBaseClass)
        .Base<wxStringOutputStream>(&DefineStringOutputStreamClass)
        .Constructor<>();
}

void LuaStream_Init(lua_State* L)
{
    DefineLuaStreamBaseClass(L);
    lua_pop(L, 1);
    DefineLuaStringInputStreamClass(L);
    lua_pop(L, 1);
    DefineLuaStringOutputStreamClass(L);
    lua_pop(L, 1);
}

} // namespace VykCore
