#pragma once
// Lua classes of the framework's concrete streams under "SLB.wx": memory, file, counting,
// zlib and zip streams and the filter and archive classes they have as parents. Each definer
// builds its class once per Lua state and leaves the class metatable on the stack.
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

VYK_EXPORT void DefineFilterInputStreamClass(lua_State* L);
VYK_EXPORT void DefineFilterOutputStreamClass(lua_State* L);
VYK_EXPORT void DefineArchiveOutputStreamClass(lua_State* L);
VYK_EXPORT void DefineZipOutputStreamBaseClass(lua_State* L);
VYK_EXPORT void DefineMemoryInputStreamClass(lua_State* L);
VYK_EXPORT void DefineMemoryOutputStreamBaseClass(lua_State* L);
VYK_EXPORT void DefineMemoryOutputStreamClass(lua_State* L);
VYK_EXPORT void DefineFileInputStreamClass(lua_State* L);
VYK_EXPORT void DefineFileOutputStreamClass(lua_State* L);
VYK_EXPORT void DefineCountingOutputStreamClass(lua_State* L);
VYK_EXPORT void DefineZlibInputStreamClass(lua_State* L);
VYK_EXPORT void DefineZlibOutputStreamClass(lua_State* L);
VYK_EXPORT void DefineZipOutputStreamClass(lua_State* L);

class CZipOutputStream;
// The non-constant "SLB.wx.ZipOutputStream" object at idx, or null. Never raises.
VYK_EXPORT CZipOutputStream* LuaToZipOutputStream(lua_State* L, int idx);

} // namespace VykCore
