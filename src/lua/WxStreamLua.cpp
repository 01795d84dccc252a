// Members of the framework stream classes for Lua. Plain members go through the binding kit;
// the ones with logic of their own ("Read", "Write", seeking, "Reset", single bytes) are
// hand-written inside the kit's guard: C++ work and protected pushes inside, Lua errors raised
// by the guard afterwards.
#include "lua/WxStreamLua.h"

#include <algorithm>
#include <wx/mstream.h>
#include <cstdio>
#include <type_traits>
#include <string>
#include "lua/NumberArgs.h"

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// A read of many bytes grows its buffer as the bytes arrive, from this size on, so that a large
// count costs memory only for what the stream has.
constexpr size_t kFirstReadPart = size_t(1) << 20;
// Reads up to this size go through a buffer on the stack.
constexpr size_t kSmallRead = 16384;

using slb::PinnedGuard;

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

// Lua's "number expected, got TYPE" argument error for the value at idx.
int FailNumberExpected(lua_State* L, int idx)
{
    char text[64];
    std::snprintf(text, sizeof text, "number expected, got %s", luaL_typename(L, idx));
    return slb::FailArg(idx, text);
}

// The count that LastRead() reports: a read made in parts reports its total.
struct LastCount : wxStreamBase {
    static size_t wxStreamBase::*Member() { return &LastCount::m_lastcount; }
};

// The write-back bytes ("Ungetch", "Peek") of an input stream.
struct WriteBack : wxInputStream {
    static size_t wxInputStream::*Size() { return &WriteBack::m_wbacksize; }
    static size_t wxInputStream::*Current() { return &WriteBack::m_wbackcur; }
    static wxStreamError wxStreamBase::*Error() { return &WriteBack::m_lasterror; }
};

// A read from a memory input stream straight out of its buffer, as the framework would read it
// (a short read or none at the end is end of file), without its clearing and copying through a
// buffer of ours. False when the stream has write-back bytes or no plain buffer: the caller
// reads the usual way.
bool ReadMemory(lua_State* L, wxInputStream* self, size_t count, int* results)
{
    wxMemoryInputStream* mem = dynamic_cast<wxMemoryInputStream*>(self);
    if (!mem || self->*WriteBack::Size() > self->*WriteBack::Current()) return false;
    wxStreamBuffer* buffer = mem->GetInputStreamBuffer();
    if (!buffer || !buffer->GetBufferPos() || !buffer->GetBufferEnd()) return false;
    const char* pos = static_cast<const char*>(buffer->GetBufferPos());
    const size_t left = size_t(static_cast<const char*>(buffer->GetBufferEnd()) - pos);
    const size_t n = std::min(count, left);
    const bool wasOk = self->IsOk();
    if (n < count) self->*WriteBack::Error() = wxSTREAM_EOF;
    self->*LastCount::Member() = n;
    if (n == 0 || (!wasOk && self->GetLastError() != wxSTREAM_EOF)) {
        lua_pushnil(L);
        *results = 1;
        return true;
    }
    if (!slb::PushBytes(L, pos, n)) {
        *results = -1;
        return true;
    }
    buffer->SetIntPosition(buffer->GetIntPosition() + n);
    *results = 1;
    return true;
}

int ResetLua(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* S) -> int {
        wxStreamBase* self = MutableSelf<wxStreamBase>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        lua_Integer error = wxSTREAM_NO_ERROR;
        if (!lua_isnoneornil(S, 2) && !slb::GetEnum(S, 2, "wxStreamError", &error))
            return slb::FailArg(2, "wxStreamError expected");
        self->Reset(wxStreamError(error));
        return 0;
    });
}

// "SeekI" / "SeekO"(offset, mode): the new position, or -1.
template <class Stream, wxFileOffset (Stream::*Seek)(wxFileOffset, wxSeekMode)>
int SeekLua(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* S) -> int {
        Stream* self = MutableSelf<Stream>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        wxSeekMode mode = wxFromStart;
        if (!SeekModeAt(S, 3, &mode)) {
            static thread_local char text[64];
            std::snprintf(text, sizeof text, "wxSeekMode expected, got %s", luaL_typename(S, 3));
            return slb::FailArg(3, text);
        }
        wxFileOffset offset = 0;
        if (!lua_isnoneornil(S, 2)) {
            if (!lua_isnumber(S, 2)) return FailNumberExpected(S, 2);
            if (!NumberToIntChecked(lua_tonumber(S, 2), &offset)) return slb::FailArg(2, "offset out of range");
        }
        lua_pushnumber(S, lua_Number((self->*Seek)(offset, mode)));
        return 1;
    });
}

// A byte for "Ungetch" / "PutC" at idx: any number in the range of int (its low 8 bits count);
// false with the error pending otherwise.
bool ByteArg(lua_State* L, int idx, char* byte)
{
    int value = 0;
    if (!NumberToIntChecked(lua_tonumber(L, idx), &value)) {
        slb::Fail("byte value out of range");
        return false;
    }
    *byte = char(value);
    return true;
}

// "Ungetch"(stream, byte) and "PutC"(stream, byte), called with the stream first.
int UngetchLua(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* S) -> int {
        wxInputStream* self = MutableSelf<wxInputStream>(S);
        if (!self) return slb::Fail("Expected (non-const) Object SLB.wx.InputStream");
        char byte = 0;
        if (!ByteArg(S, 2, &byte)) return -1;
        lua_pushboolean(S, self->Ungetch(byte));
        return 1;
    });
}

int PutCLua(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* S) -> int {
        wxOutputStream* self = MutableSelf<wxOutputStream>(S);
        if (!self) return slb::Fail("Expected (non-const) Object SLB.wx.OutputStream");
        char byte = 0;
        if (!ByteArg(S, 2, &byte)) return -1;
        self->PutC(byte);
        return 0;
    });
}

int ReadLua(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* S) -> int {
        wxInputStream* self = MutableSelf<wxInputStream>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        const char* expected = "Integer value or wxOutputStream object expected";
        if (lua_gettop(S) < 2) return slb::FailArg(2, expected);
        if (lua_type(S, 2) != LUA_TNUMBER) {
            bool targetConst = false;
            wxOutputStream* target = slb::Get<wxOutputStream>(S, 2, &targetConst);
            if (!target || targetConst) return slb::FailArg(2, expected);
            self->Read(*target);
            lua_pushvalue(S, 1);
            return 1;
        }
        const lua_Number number = lua_tonumber(S, 2);
        if (!(number >= 1)) {
            lua_pushnil(S);
            return 1;
        }
        size_t count = 0;
        if (!NumberToIntChecked(number, &count)) return slb::FailArg(2, "byte count out of range");
        int results = 0;
        if (ReadMemory(S, self, count, &results)) return results;
        if (count <= kSmallRead) {
            // The common small read: no heap buffer.
            char small[kSmallRead];
            self->Read(small, count);
            const size_t got = self->LastRead();
            if (self->IsOk() || (got > 0 && self->GetLastError() == wxSTREAM_EOF)) {
                if (!slb::PushBytes(S, small, got)) return -1;
            } else {
                lua_pushnil(S);
            }
            return 1;
        }
        std::string buffer;
        size_t got = 0;
        for (size_t part = std::min(count, kFirstReadPart);;) {
            buffer.resize(got + part);
            self->Read(&buffer[got], part);
            const size_t last = self->LastRead();
            got += last;
            if (last < part || got == count) break;
            part = std::min(count - got, got);
        }
        self->*LastCount::Member() = got;
        if (self->IsOk() || (got > 0 && self->GetLastError() == wxSTREAM_EOF)) {
            if (!slb::PushBytes(S, buffer.data(), got)) return -1;
        } else {
            lua_pushnil(S);
        }
        return 1;
    });
}

int WriteLua(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* S) -> int {
        wxOutputStream* self = MutableSelf<wxOutputStream>(S);
        if (!self) return slb::Fail("Invalid object for this method");
        const char* expected = "String or wxInputStream object expected";
        if (lua_gettop(S) < 2) return slb::FailArg(2, expected);
        if (lua_type(S, 2) == LUA_TSTRING || lua_type(S, 2) == LUA_TNUMBER) {
            size_t len = 0;
            const char* data = slb::ToBytes(S, 2, &len);
            if (!data) return slb::Fail("not enough memory");
            self->Write(data, len);
            if (!self->IsOk()) {
                lua_pushnil(S);
                return 1;
            }
        } else {
            bool sourceConst = false;
            wxInputStream* source = slb::Get<wxInputStream>(S, 2, &sourceConst);
            if (!source || sourceConst) return slb::FailArg(2, expected);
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
        .CFunction("Ungetch", &VykCore::UngetchLua);
}

void Wrapper<wxOutputStream>::Register(Class<wxOutputStream>& c)
{
    c.Base<wxStreamBase>(&VykCore::DefineStreamBaseClass)
        .Method("Close", &wxOutputStream::Close)
        .Method("LastWrite", &wxOutputStream::LastWrite)
        .CFunction("PutC", &VykCore::PutCLua)
        .CFunction("SeekO", &VykCore::SeekLua<wxOutputStream, &wxOutputStream::SeekO>)
        .Method("Sync", &wxOutputStream::Sync)
        .Method("TellO", &wxOutputStream::TellO)
        .CFunction("Write", &VykCore::WriteLua);
}

} // namespace slb
} // namespace VykPlatform
