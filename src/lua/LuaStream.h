#pragma once
// String streams for Lua scripts: an input stream over a text and an output stream that
// collects a text, each of which can instead be routed to a Lua function ("SetFn").
#include <wx/sstream.h>
#include "platform/Export.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace VykCore {

class VYK_EXPORT CLuaStreamBase {
public:
    virtual ~CLuaStreamBase();
    CLuaStreamBase(const CLuaStreamBase&) = delete;
    CLuaStreamBase& operator=(const CLuaStreamBase&) = delete;

    // Lua method "SetFn"(stream, function): routes the stream to the function.
    static int SetFn(lua_State* L);
    bool IsRouted() const { return m_state && m_fnRef != LUA_NOREF; }

protected:
    CLuaStreamBase() = default;
    // The thread to call the routing function in: the attaching one while it can run calls.
    lua_State* CallState() const;
    // Calls the routing function with the one argument on top of L's stack, through the
    // recording error handler. Leaves one value: the result, or the error value on failure.
    // The argument is consumed. Returns false on failure.
    bool CallRouted(lua_State* L);

    int m_fnRef = LUA_NOREF;
    lua_State* m_state = nullptr;
    // Keeps the state (it may be a coroutine) alive while the stream holds it.
    int m_threadRef = LUA_NOREF;

private:
    void Release();
};

// Unrouted: yields the UTF-8 bytes of its text. Routed: each read calls the function with the
// number of bytes wanted; a string result supplies the bytes (at most that many), a number
// result counts zero bytes, anything else ends the stream. A failing function throws
// std::runtime_error with the script's error text.
class VYK_EXPORT CLuaStringInputStream : public CLuaStreamBase, public wxStringInputStream {
public:
    CLuaStringInputStream();
    explicit CLuaStringInputStream(const wxString& text);
    ~CLuaStringInputStream() override;
    wxFileOffset GetLength() const override;

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset pos, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override;
};

// Unrouted: collects the written UTF-8 bytes as text. Routed: each write calls the function
// with the bytes as one string; a number result is the count written (kept within the size),
// anything else, or a failing function, counts 0.
class VYK_EXPORT CLuaStringOutputStream : public CLuaStreamBase, public wxStringOutputStream {
public:
    CLuaStringOutputStream();
    ~CLuaStringOutputStream() override;

protected:
    wxFileOffset OnSysTell() const override;
    size_t OnSysWrite(const void* buffer, size_t size) override;
};

VYK_EXPORT void LuaStream_Init(lua_State* L);
VYK_EXPORT void DefineLuaStreamBaseClass(lua_State* L);
VYK_EXPORT void DefineLuaStringInputStreamClass(lua_State* L);
VYK_EXPORT void DefineLuaStringOutputStreamClass(lua_State* L);
VYK_EXPORT void DefineStringOutputStreamClass(lua_State* L);

} // namespace VykCore
