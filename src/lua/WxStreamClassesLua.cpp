// The framework's concrete streams for scripts: memory, file, counting, zlib and zip streams,
// and the filter and archive classes they name as parents.
//
// A filter stream (zlib, zip over a stream) reads or writes another stream that lives in its
// own userdata. The filter keeps that userdata reachable (its user value) and holds a pin on
// it: a collection, or a script that runs the other stream's finaliser itself, in any order,
// then only marks the other stream dead, and the stream is destroyed when the filter lets go
// of it, after the filter's own destructor (which may still write to it) has run.
#include "lua/WxStreamClassesLua.h"
#include "lua/WxStreamLua.h"
#include "zip/ZipOutputStream.h"
#include "slb/Slb.h"
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <wx/zstream.h>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

// A memory output stream of the script's own.
class wxMyMemoryOutputStream : public wxMemoryOutputStream {
public:
    wxMyMemoryOutputStream() = default;
};

// The bytes of a memory output stream, copied (the framework refuses to copy an empty one).
struct CopiedBytes {
    explicit CopiedBytes(const wxMemoryOutputStream& source)
    {
        const wxFileOffset n = source.GetLength();
        if (n > 0) {
            m_bytes.resize(size_t(n));
            source.CopyTo(&m_bytes[0], m_bytes.size());
        }
    }
    std::string m_bytes;
};

// A memory input stream over its own copy of a memory output stream's data.
class CLuaMemoryInputStream : private CopiedBytes, public wxMemoryInputStream {
public:
    explicit CLuaMemoryInputStream(const wxMemoryOutputStream& source)
        : CopiedBytes(source), wxMemoryInputStream(m_bytes.data(), m_bytes.size())
    {
    }
};

// A file input stream that can remove its file when it is destroyed; a closed file reads as
// an error, never as a framework assertion.
class wxMyFileInputStream : public wxFileInputStream {
public:
    explicit wxMyFileInputStream(const wxString& path) : wxFileInputStream(path), m_path(path) {}
    ~wxMyFileInputStream() override
    {
        if (!m_deleteOnClose) return;
        if (m_file && m_file->IsOpened()) m_file->Close();
        if (!m_path.empty() && wxFileName::FileExists(m_path)) wxRemoveFile(m_path);
    }
    void SetDeleteOnClose(bool on) { m_deleteOnClose = on; }
    void CloseFile()
    {
        if (m_file && m_file->IsOpened()) m_file->Close();
    }
    bool IsOk() const override { return m_file && m_file->IsOpened() && wxFileInputStream::IsOk(); }
    wxFileOffset GetLength() const override { return Opened() ? wxFileInputStream::GetLength() : wxInvalidOffset; }
    bool IsSeekable() const override { return Opened() && wxFileInputStream::IsSeekable(); }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        if (!Opened()) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
        return wxFileInputStream::OnSysRead(buffer, size);
    }
    wxFileOffset OnSysSeek(wxFileOffset pos, wxSeekMode mode) override
    {
        return Opened() ? wxFileInputStream::OnSysSeek(pos, mode) : wxInvalidOffset;
    }
    wxFileOffset OnSysTell() const override { return Opened() ? wxFileInputStream::OnSysTell() : wxInvalidOffset; }

private:
    bool Opened() const { return m_file && m_file->IsOpened(); }
    wxString m_path;
    bool m_deleteOnClose = false;
};

// A file output stream whose file could not be made, or is closed, fails its writes as a
// stream error, never as a framework assertion.
class CLuaFileOutputStream : public wxFileOutputStream {
public:
    explicit CLuaFileOutputStream(const wxString& path) : wxFileOutputStream(path) {}
    void Sync() override
    {
        if (Opened()) wxFileOutputStream::Sync();
    }
    bool Close() override { return Opened() ? wxFileOutputStream::Close() : true; }
    wxFileOffset GetLength() const override { return Opened() ? wxFileOutputStream::GetLength() : wxInvalidOffset; }
    bool IsSeekable() const override { return Opened() && wxFileOutputStream::IsSeekable(); }

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override
    {
        if (!Opened()) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        return wxFileOutputStream::OnSysWrite(buffer, size);
    }
    wxFileOffset OnSysSeek(wxFileOffset pos, wxSeekMode mode) override
    {
        return Opened() ? wxFileOutputStream::OnSysSeek(pos, mode) : wxInvalidOffset;
    }
    wxFileOffset OnSysTell() const override { return Opened() ? wxFileOutputStream::OnSysTell() : wxInvalidOffset; }

private:
    bool Opened() const { return m_file && m_file->IsOpened(); }
};

// The pin a filter holds on the userdata of the stream it reads or writes. As the first base
// of a filter it is released last, after the filter's own destructor.
class StreamPin {
public:
    explicit StreamPin(slb::ObjectHeader* header) : m_header(header) { slb::Pin(m_header); }
    ~StreamPin() { slb::Unpin(m_header); }
    StreamPin(const StreamPin&) = delete;
    StreamPin& operator=(const StreamPin&) = delete;

private:
    slb::ObjectHeader* m_header;
};

class CLuaZlibInputStream : private StreamPin, public wxZlibInputStream {
public:
    CLuaZlibInputStream(slb::ObjectHeader* pin, wxInputStream& source, int flags)
        : StreamPin(pin), wxZlibInputStream(source, flags)
    {
    }
};

class CLuaZlibOutputStream : private StreamPin, public wxZlibOutputStream {
public:
    CLuaZlibOutputStream(slb::ObjectHeader* pin, wxOutputStream& target, int level, int flags)
        : StreamPin(pin), wxZlibOutputStream(target, level, flags)
    {
    }
};

// The file of a zip stream made for a path: it outlives the zip stream's own destructor.
struct OwnedFile {
    OwnedFile() = default;
    explicit OwnedFile(const wxString& path) : m_file(new CLuaFileOutputStream(path)) {}
    std::unique_ptr<CLuaFileOutputStream> m_file;
};

// The zip stream: over another stream (pinned), or over a file of its own (no pin), which
// "Close" closes; a file that could not be made or is closed fails writes as a stream error.
class CLuaZipOutputStream : private OwnedFile, private StreamPin, public CZipOutputStream {
public:
    CLuaZipOutputStream(slb::ObjectHeader* pin, wxOutputStream& target, uint64_t maxSize, int level, bool closeTarget)
        : StreamPin(pin), CZipOutputStream(target, maxSize, level, closeTarget)
    {
    }
    // Over the library's archive file, which remembers a failed open or write and keeps the
    // framework's zip stream from writing on after it (that stream crashes when it is closed or
    // destroyed after a failed write).
    CLuaZipOutputStream(const wxString& path, uint64_t maxSize, int level)
        : StreamPin(nullptr), CZipOutputStream(path, maxSize, level)
    {
    }
};

} // namespace VykCore

// The script reaches these through their wx classes; no other type of theirs crosses.
namespace {

using namespace VykCore;

const char* const kInvalidObject = "Invalid object for this method";

// Text of "Expected (non-const) Object NAME" / "Expected (const) Object NAME", raised before
// anything is made (outer frame, no C++ object alive).
int RaiseExpected(lua_State* L, bool constAllowed, const char* className)
{
    return luaL_error(L, constAllowed ? "Expected (const) Object %s" : "Expected (non-const) Object %s", className);
}

// The stream of class T at idx, or null (missing, another class, dead; constant ones unless
// allowed).
template <class T>
T* StreamArg(lua_State* L, int idx, bool constAllowed)
{
    bool isConst = false;
    T* p = slb::Get<T>(L, idx, &isConst);
    if (!p || (isConst && !constAllowed)) return nullptr;
    return p;
}

// Defines the class T (once) without raising in the calling frame.
template <void (*Define)(lua_State*)>
bool DefineProtected(lua_State* L)
{
    return slb::Protect(L, [](lua_State* S, void*) {
        Define(S);
        lua_pop(S, 1);
    }, nullptr);
}

// Pushes a table that holds the value at idx (the filter's user value); protected.
bool PushKeeper(lua_State* L, int idx)
{
    lua_pushvalue(L, idx);
    const bool ok = slb::Protect(L, [](lua_State* S, void*) {
        lua_createtable(S, 1, 0);
        lua_pushvalue(S, -3);
        lua_rawseti(S, -2, 1);
    }, nullptr);
    lua_remove(L, ok ? -2 : -1);
    return ok;
}

// The new filter at the top takes the keeper below it as its user value; the keeper goes.
void AttachKeeper(lua_State* L)
{
    lua_pushvalue(L, -2);
    lua_setuservalue(L, -2);
    lua_remove(L, -2);
}

int NewMemoryInputStream(lua_State* L)
{
    lua_remove(L, 1); // the class table
    if (!StreamArg<wxMemoryOutputStream>(L, 1, true)) return RaiseExpected(L, true, "SLB.wx._MemoryOutputStream_");
    return slb::Guard(L, [](lua_State* L) -> int {
        const wxMemoryOutputStream* source = StreamArg<wxMemoryOutputStream>(L, 1, true);
        if (!DefineProtected<&DefineMemoryInputStreamClass>(L)) return -1;
        return slb::PushNew<CLuaMemoryInputStream>(L, *source) ? 1 : -1;
    });
}

int NewFileInputStream(lua_State* L)
{
    lua_remove(L, 1);
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) -> int {
        const wxString path = LuaToWxString(L, 1);
        if (!DefineProtected<&DefineFileInputStreamClass>(L)) return -1;
        return slb::PushNew<wxMyFileInputStream>(L, path) ? 1 : -1;
    });
}

int NewFileOutputStream(lua_State* L)
{
    lua_remove(L, 1);
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) -> int {
        const wxString path = LuaToWxString(L, 1);
        if (!DefineProtected<&DefineFileOutputStreamClass>(L)) return -1;
        return slb::PushNew<CLuaFileOutputStream>(L, path) ? 1 : -1;
    });
}

int ArgInt(lua_State* L, int idx, int def)
{
    return lua_isnoneornil(L, idx) ? def : slb::NumberToInt<int>(lua_tonumber(L, idx));
}

int NewZlibInputStream(lua_State* L)
{
    lua_remove(L, 1);
    if (!StreamArg<wxInputStream>(L, 1, false)) return RaiseExpected(L, false, "SLB.wx.InputStream");
    return slb::Guard(L, [](lua_State* L) -> int {
        wxInputStream* source = StreamArg<wxInputStream>(L, 1, false);
        const int flags = ArgInt(L, 2, wxZLIB_AUTO);
        if (flags < wxZLIB_NO_HEADER || flags > wxZLIB_AUTO) return slb::FailArg(2, "zlib flags 0 to 3 expected");
        if (!DefineProtected<&DefineZlibInputStreamClass>(L) || !PushKeeper(L, 1)) return -1;
        if (!slb::PushNew<CLuaZlibInputStream>(L, slb::HeaderAt(L, 1), *source, flags)) return -1;
        AttachKeeper(L);
        return 1;
    });
}

int NewZlibOutputStream(lua_State* L)
{
    lua_remove(L, 1);
    if (!StreamArg<wxOutputStream>(L, 1, false)) return RaiseExpected(L, false, "SLB.wx.OutputStream");
    return slb::Guard(L, [](lua_State* L) -> int {
        wxOutputStream* target = StreamArg<wxOutputStream>(L, 1, false);
        const int level = ArgInt(L, 2, -1);
        const int flags = ArgInt(L, 3, wxZLIB_ZLIB);
        if (level < -1 || level > 9) return slb::FailArg(2, "compression level -1 to 9 expected");
        if (flags < wxZLIB_NO_HEADER || flags > wxZLIB_GZIP) return slb::FailArg(3, "zlib flags 0 to 2 expected");
        if (!DefineProtected<&DefineZlibOutputStreamClass>(L) || !PushKeeper(L, 1)) return -1;
        if (!slb::PushNew<CLuaZlibOutputStream>(L, slb::HeaderAt(L, 1), *target, level, flags)) return -1;
        AttachKeeper(L);
        return 1;
    });
}

// SLB.wx.ZipOutputStream(target, maxSize, level, closeTarget) or (path, maxSize, level): a
// string first argument names a file, anything else must be an output stream.
int NewZipOutputStream(lua_State* L)
{
    lua_remove(L, 1);
    const bool toFile = lua_type(L, 1) == LUA_TSTRING;
    if (!toFile && !StreamArg<wxOutputStream>(L, 1, false)) return RaiseExpected(L, false, "SLB.wx.OutputStream");
    if (toFile) {
        return slb::Guard(L, [](lua_State* L) -> int {
            const wxString path = LuaToWxString(L, 1);
            const uint64_t maxSize = slb::NumberToInt<uint64_t>(lua_tonumber(L, 2));
            const int level = ArgInt(L, 3, -1);
            if (level < -1 || level > 9) return slb::FailArg(3, "compression level -1 to 9 expected");
            if (!DefineProtected<&DefineZipOutputStreamClass>(L)) return -1;
            return slb::PushNew<CLuaZipOutputStream>(L, path, maxSize, level) ? 1 : -1;
        });
    }
    return slb::Guard(L, [](lua_State* L) -> int {
        wxOutputStream* target = StreamArg<wxOutputStream>(L, 1, false);
        const uint64_t maxSize = slb::NumberToInt<uint64_t>(lua_tonumber(L, 2));
        const int level = ArgInt(L, 3, -1);
        const bool closeTarget = lua_toboolean(L, 4) != 0;
        if (level < -1 || level > 9) return slb::FailArg(3, "compression level -1 to 9 expected");
        if (!DefineProtected<&DefineZipOutputStreamClass>(L) || !PushKeeper(L, 1)) return -1;
        if (!slb::PushNew<CLuaZipOutputStream>(L, slb::HeaderAt(L, 1), *target, maxSize, level, closeTarget)) return -1;
        AttachKeeper(L);
        return 1;
    });
}

// A method's object: a non-constant T at argument 1, or null.
template <class T>
T* MutableSelf(lua_State* L)
{
    return StreamArg<T>(L, 1, false);
}

using slb::PinnedGuard;

// A non-empty UTF-8 text at idx, or false.
bool NonEmptyText(lua_State* L, int idx, wxString* out)
{
    if (lua_type(L, idx) != LUA_TSTRING) return false;
    *out = LuaToWxString(L, idx);
    return !out->empty();
}

// "AddFromMemory"(data, name, subfolder): the bytes as an entry, not marked as text.
int ZipAddFromMemory(lua_State* L)
{
    if (!MutableSelf<CLuaZipOutputStream>(L)) return luaL_error(L, "%s", kInvalidObject);
    luaL_checktype(L, 2, LUA_TSTRING);
    return PinnedGuard(L, [](lua_State* L) -> int {
        CLuaZipOutputStream* self = MutableSelf<CLuaZipOutputStream>(L);
        if (!self) return slb::Fail(kInvalidObject);
        wxString name, folder;
        if (!NonEmptyText(L, 3, &name) || !NonEmptyText(L, 4, &folder)) return slb::Fail("Expected wxString");
        size_t len = 0;
        const char* data = lua_tolstring(L, 2, &len);
        wxMemoryInputStream in(data, len);
        lua_pushboolean(L, self->AddFromStream(in, false, name, folder));
        return 1;
    });
}

// "AddFromStream"(source, text, name, subfolder): the source stays pinned while it is read, as
// it may be a stream routed to a script that could otherwise finalise it meanwhile.
int ZipAddFromStream(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* L) -> int {
        CLuaZipOutputStream* self = MutableSelf<CLuaZipOutputStream>(L);
        if (!self)
            return slb::FailFormat("Expected non-null object(%s) as first argument to method call", "SLB.wx.ZipOutputStream");
        wxInputStream* source = StreamArg<wxInputStream>(L, 2, false);
        if (!source) return slb::FailFormat("Expected (non-const) Object %s", "SLB.wx.InputStream");
        const bool text = lua_toboolean(L, 3) != 0;
        const wxString name = LuaToWxString(L, 4);
        const wxString folder = LuaToWxString(L, 5);
        lua_pushboolean(L, self->AddFromStream(*source, text, name, folder));
        return 1;
    });
}

// "Close" of a file input stream: the file closes, the stream object stays.
int FileInputClose(lua_State* L)
{
    return PinnedGuard(L, [](lua_State* L) -> int {
        wxMyFileInputStream* self = MutableSelf<wxMyFileInputStream>(L);
        if (!self) return slb::FailFormat("Expected non-null object(%s) as first argument to method call", "SLB.wx.FileInputStream");
        self->CloseFile();
        return 0;
    });
}

} // namespace

namespace VykCore {

void DefineFilterInputStreamClass(lua_State* L)
{
    slb::Class<wxFilterInputStream> c(L, "SLB.wx.FilterInputStream", DefineFilterInputStreamClass);
}

void DefineFilterOutputStreamClass(lua_State* L)
{
    slb::Class<wxFilterOutputStream> c(L, "SLB.wx.FilterOutputStream", DefineFilterOutputStreamClass);
}

void DefineArchiveOutputStreamClass(lua_State* L)
{
    slb::Class<wxArchiveOutputStream> c(L, "SLB.wx.ArchiveOutputStream", DefineArchiveOutputStreamClass);
}

void DefineZipOutputStreamBaseClass(lua_State* L)
{
    slb::Class<wxZipOutputStream> c(L, "SLB.wx.ZipOutputStreamBase", DefineZipOutputStreamBaseClass);
}

void DefineMemoryOutputStreamBaseClass(lua_State* L)
{
    slb::Class<wxMemoryOutputStream> c(L, "SLB.wx._MemoryOutputStream_", DefineMemoryOutputStreamBaseClass);
    c.Base<wxStreamBase>(DefineStreamBaseClass).Base<wxOutputStream>(DefineOutputStreamClass);
}

void DefineMemoryInputStreamClass(lua_State* L)
{
    slb::Class<CLuaMemoryInputStream> c(L, "SLB.wx.MemoryInputStream", DefineMemoryInputStreamClass);
    c.Base<wxStreamBase>(DefineStreamBaseClass).Base<wxInputStream>(DefineInputStreamClass).CallOperator(NewMemoryInputStream);
}

void DefineMemoryOutputStreamClass(lua_State* L)
{
    slb::Class<wxMyMemoryOutputStream> c(L, "SLB.wx.MemoryOutputStream", DefineMemoryOutputStreamClass);
    c.Base<wxStreamBase>(DefineStreamBaseClass)
        .Base<wxOutputStream>(DefineOutputStreamClass)
        .Base<wxMemoryOutputStream>(DefineMemoryOutputStreamBaseClass)
        .Constructor<>();
}

void DefineFileInputStreamClass(lua_State* L)
{
    slb::Class<wxMyFileInputStream> c(L, "SLB.wx.FileInputStream", DefineFileInputStreamClass);
    c.Base<wxStreamBase>(DefineStreamBaseClass)
        .Base<wxInputStream>(DefineInputStreamClass)
        .CallOperator(NewFileInputStream)
        .CFunction("Close", FileInputClose)
        .Method("SetDeleteOnClose", &wxMyFileInputStream::SetDeleteOnClose);
}

void DefineFileOutputStreamClass(lua_State* L)
{
    slb::Class<CLuaFileOutputStream> c(L, "SLB.wx.FileOutputStream", DefineFileOutputStreamClass);
    c.Base<wxStreamBase>(DefineStreamBaseClass).Base<wxOutputStream>(DefineOutputStreamClass).CallOperator(NewFileOutputStream);
}

void DefineCountingOutputStreamClass(lua_State* L)
{
    slb::Class<wxCountingOutputStream> c(L, "SLB.wx.CountingOutputStream", DefineCountingOutputStreamClass);
    c.Base<wxStreamBase>(DefineStreamBaseClass)
        .Base<wxOutputStream>(DefineOutputStreamClass)
        .Constructor<>()
        .Method("GetSize", [](const wxCountingOutputStream& s) { return double(s.GetLength()); });
}

void DefineZlibInputStreamClass(lua_State* L)
{
    slb::Class<CLuaZlibInputStream> c(L, "SLB.wx.ZlibInputStream", DefineZlibInputStreamClass);
    c.Base<wxFilterInputStream>(DefineFilterInputStreamClass)
        .Base<wxStreamBase>(DefineStreamBaseClass)
        .Base<wxInputStream>(DefineInputStreamClass)
        .CallOperator(NewZlibInputStream)
        .Static("CanHandleGZip", &wxZlibInputStream::CanHandleGZip);
}

void DefineZlibOutputStreamClass(lua_State* L)
{
    slb::Class<CLuaZlibOutputStream> c(L, "SLB.wx.ZlibOutputStream", DefineZlibOutputStreamClass);
    c.Base<wxStreamBase>(DefineStreamBaseClass)
        .Base<wxOutputStream>(DefineOutputStreamClass)
        .CallOperator(NewZlibOutputStream)
        .Static("CanHandleGZip", &wxZlibOutputStream::CanHandleGZip)
        .Constant("ZLIB_NO_HEADER", wxZLIB_NO_HEADER)
        .Constant("ZLIB_ZLIB", wxZLIB_ZLIB)
        .Constant("ZLIB_GZIP", wxZLIB_GZIP)
        .Constant("ZLIB_AUTO", wxZLIB_AUTO)
        .Constant("Z_DEFAULT_COMPRESSION", -1)
        .Constant("Z_NO_COMPRESSION", 0)
        .Constant("Z_BEST_SPEED", 1)
        .Constant("Z_BEST_COMPRESSION", 9);
}

CZipOutputStream* LuaToZipOutputStream(lua_State* L, int idx)
{
    return StreamArg<CLuaZipOutputStream>(L, idx, false);
}

void DefineZipOutputStreamClass(lua_State* L)
{
    slb::Class<CLuaZipOutputStream> c(L, "SLB.wx.ZipOutputStream", DefineZipOutputStreamClass);
    c.Base<wxZipOutputStream>(DefineZipOutputStreamBaseClass)
        .Base<wxArchiveOutputStream>(DefineArchiveOutputStreamClass)
        .Base<wxFilterOutputStream>(DefineFilterOutputStreamClass)
        .Base<wxStreamBase>(DefineStreamBaseClass)
        .Base<wxOutputStream>(DefineOutputStreamClass)
        .CallOperator(NewZipOutputStream)
        .CFunction("AddFromStream", ZipAddFromStream)
        .Method("AddFromLocalFile",
                [](CLuaZipOutputStream& z, const wxString& path, bool text, const wxString& folder, bool missingOk) {
                    return z.AddFromLocalFile(path, text, folder, missingOk);
                })
        .Method("AddFromString",
                [](CLuaZipOutputStream& z, const wxString& text, const wxString& name, const wxString& folder) {
                    return z.AddFromString(text, name, folder);
                })
        .CFunction("AddFromMemory", ZipAddFromMemory)
        .Method("AddEncryptedString",
                [](CLuaZipOutputStream& z, const wxString& text, const wxString& name, const wxString& folder) {
                    return z.AddEncryptedString(text, name, folder);
                })
        .Method("SetDefaultFolder", [](CLuaZipOutputStream& z, const wxString& folder) { z.SetDefaultFolder(folder); })
        .Method("Close", [](CLuaZipOutputStream& z) { return z.Close(); });
}

} // namespace VykCore
