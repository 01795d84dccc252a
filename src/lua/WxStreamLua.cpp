// Members of the framework stream classes for Lua. Plain members go through the binding kit;
// the ones with logic of their own ("Read", "Write", seeking, "Reset", single bytes) are
// hand-written and keep the kit's discipline: C++ work inside, Lua errors raised outside.
#include "lua/WxStreamLua.h"

#include <string>

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// Outcome of a hand-written member: its results, or a Lua argument error to raise.
struct Outcome {
    int badArg = 0;
    const char* argText = nullptr;
    int ArgError(int arg, const char* text)
    {
        badArg = arg;
        argText = text;
        return 0;
    }
};

template <class Fn>
int RunMember(lua_State* L, Fn fn)
{
    Outcome outcome;
    const int n = slb::CallInner(L, [&outcome, fn](lua_State* S) { return fn(S, outcome); });
    if (outcome.badArg) return luaL_argerror(L, outcome.badArg, outcome.argText);
    if (n < 0) return slb::RaisePending(L);
    return n;
}

template <class T>
T* MutableSelf(lua_State* L)
{
    bool isConst = false;
    T* self = slb::Get<T>(L, 1, &isConst);
    return isConst ? nullptr : self;
}

// The seek mode at idx: an enumeration value of "wxSeekMode"; absent means from the start.
bool SeekModeAt(lua_State* L, int idx, wxSeekMode* mode)
{
    lua_Integer value = wxFromStart;
    if (!lua_isnoneornil(L, idx) && !slb::GetEnum(L, idx, "wxSeekMode", &value)) return false;
    if (value < wxFromStart || value > wxFromEnd) return false;
    *mode = wxSeekMode(value);
    return true;
}

int ResetLua(lua_State* L)
{
    return RunMember(L, [](lua_State* S, Outcome& out) -> int {
        wxStreamBase* self = MutableSelf<wxStreamBase>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        lua_Integer error = wxSTREAM_NO_ERROR;
        if (!lua_isnoneornil(S, 2) && !slb::GetEnum(S, 2, "wxStreamError", &error))
            return out.ArgError(2, "wxStreamError expected");
        self->Reset(wxStreamError(error));
        return 0;
    });
}

// "SeekI" / "SeekO"(offset, mode): the new position, or -1.
template <class Stream, wxFileOffset (Stream::*Seek)(wxFileOffset, wxSeekMode)>
int SeekLua(lua_State* L)
{
    return RunMember(L, [](lua_State* S, Outcome& out) -> int {
        Stream* self = MutableSelf<Stream>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        wxSeekMode mode = wxFromStart;
        if (!SeekModeAt(S, 3, &mode)) return out.ArgError(3, "wxSeekMode expected");
        lua_pushnumber(S, lua_Number((self->*Seek)(wxFileOffset(luaL_optnumber(S, 2, 0)), mode)));
        return 1;
    });
}

bool UngetchByte(wxInputStream& self, int byte)
{
    return self.Ungetch(char(byte));
}

void PutCByte(wxOutputStream& self, int byte)
{
    self.PutC(char(byte));
}

int ReadLua(lua_State* L)
{
    return RunMember(L, [](lua_State* S, Outcome& out) -> int {
        wxInputStream* self = MutableSelf<wxInputStream>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        const char* expected = "Integer value or wxOutputStream object expected";
        if (lua_gettop(S) < 2) return out.ArgError(2, expected);
        if (lua_type(S, 2) != LUA_TNUMBER) {
            bool targetConst = false;
            wxOutputStream* target = slb::Get<wxOutputStream>(S, 2, &targetConst);
            if (!target || targetConst) return out.ArgError(2, expected);
            self->Read(*target);
            lua_pushvalue(S, 1);
            return 1;
        }
        const lua_Number count = lua_tonumber(S, 2);
        if (!(count >= 1)) {
            lua_pushnil(S);
            return 1;
        }
        std::string buffer(size_t(count), '\0');
        self->Read(&buffer[0], buffer.size());
        const size_t got = self->LastRead();
        if (self->IsOk() || (got > 0 && self->GetLastError() == wxSTREAM_EOF))
            lua_pushlstring(S, buffer.data(), got);
        else
            lua_pushnil(S);
        return 1;
    });
}

int WriteLua(lua_State* L)
{
    return RunMember(L, [](lua_State* S, Outcome& out) -> int {
        wxOutputStream* self = MutableSelf<wxOutputStream>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        const char* expected = "String or wxInputStream object expected";
        if (lua_gettop(S) < 2) return out.ArgError(2, expected);
        if (lua_type(S, 2) == LUA_TSTRING || lua_type(S, 2) == LUA_TNUMBER) {
            size_t len = 0;
            const char* data = lua_tolstring(S, 2, &len);
            self->Write(data, len);
            if (!self->IsOk()) {
                lua_pushnil(S);
                return 1;
            }
        } else {
            bool sourceConst = false;
            wxInputStream* source = slb::Get<wxInputStream>(S, 2, &sourceConst);
            if (!source || sourceConst) return out.ArgError(2, expected);
            self->Write(*source);
        }
        lua_pushvalue(S, 1);
        return 1;
    });
}

} // namespace

void DefineStreamBaseClass(lua_State* L)
{
    slb::Class<wxStreamBase> c(L, "SLB.wx.StreamBase", DefineStreamBaseClass);
    if (c.IsNew()) slb::Wrapper<wxStreamBase>::Register(c);
}

void DefineInputStreamClass(lua_State* L)
{
    slb::Class<wxInputStream> c(L, "SLB.wx.InputStream", DefineInputStreamClass);
    if (c.IsNew()) slb::Wrapper<wxInputStream>::Register(c);
}

void DefineOutputStreamClass(lua_State* L)
{
    slb::Class<wxOutputStream> c(L, "SLB.wx.OutputStream", DefineOutputStreamClass);
    if (c.IsNew()) slb::Wrapper<wxOutputStream>::Register(c);
}

} // namespace VykCore

namespace VykPlatform {
namespace slb {

void Wrapper<wxStreamBase>::Register(Class<wxStreamBase>& c)
{
    c.Method("GetLastError", &wxStreamBase::GetLastError)
        .Method("IsOk", &wxStreamBase::IsOk)
        .CFunction("Reset", &VykCore::ResetLua)
        .Method("GetSize", &wxStreamBase::GetSize)
        .Method("GetLength", &wxStreamBase::GetLength)
        .Method("IsSeekable", &wxStreamBase::IsSeekable)
        .Constant("NO_ERROR", wxSTREAM_NO_ERROR)
        .Constant("EOF", wxSTREAM_EOF)
        .Constant("WRITE_ERROR", wxSTREAM_WRITE_ERROR)
        .Constant("READ_ERROR", wxSTREAM_READ_ERROR);
}

void Wrapper<wxInputStream>::Register(Class<wxInputStream>& c)
{
    c.Base<wxStreamBase>(&VykCore::DefineStreamBaseClass)
        .Method("CanRead", &wxInputStream::CanRead)
        .Method("Eof", &wxInputStream::Eof)
        .Method("GetC", &wxInputStream::GetC)
        .Method("LastRead", &wxInputStream::LastRead)
        .Method("Peek", &wxInputStream::Peek)
        .CFunction("Read", &VykCore::ReadLua)
        .CFunction("SeekI", &VykCore::SeekLua<wxInputStream, &wxInputStream::SeekI>)
        .Method("TellI", &wxInputStream::TellI)
        .Static("Ungetch", &VykCore::UngetchByte);
}

void Wrapper<wxOutputStream>::Register(Class<wxOutputStream>& c)
{
    c.Base<wxStreamBase>(&VykCore::DefineStreamBaseClass)
        .Method("Close", &wxOutputStream::Close)
        .Method("LastWrite", &wxOutputStream::LastWrite)
        .Static("PutC", &VykCore::PutCByte)
        .CFunction("SeekO", &VykCore::SeekLua<wxOutputStream, &wxOutputStream::SeekO>)
        .Method("Sync", &wxOutputStream::Sync)
        .Method("TellO", &wxOutputStream::TellO)
        .CFunction("Write", &VykCore::WriteLua);
}

} // namespace slb
} // namespace VykPlatform
