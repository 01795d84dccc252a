#pragma once
// Lua classes of the framework's stream base, input and output streams: "SLB.wx.StreamBase",
// "SLB.wx.InputStream", "SLB.wx.OutputStream". Each definer builds its class once per Lua
// state, whoever asks first, and leaves the class metatable on the stack.
#include <wx/stream.h>
#include "platform/Export.h"
#include "slb/Slb.h"

namespace VykPlatform {
namespace slb {
template <>
struct Wrapper<wxStreamBase> {
    VYK_EXPORT static void Register(Class<wxStreamBase>& c);
};
template <>
struct Wrapper<wxInputStream> {
    VYK_EXPORT static void Register(Class<wxInputStream>& c);
};
template <>
struct Wrapper<wxOutputStream> {
    VYK_EXPORT static void Register(Class<wxOutputStream>& c);
};
} // namespace slb
} // namespace VykPlatform

namespace VykCore {
VYK_EXPORT void DefineStreamBaseClass(lua_State* L);
VYK_EXPORT void DefineInputStreamClass(lua_State* L);
VYK_EXPORT void DefineOutputStreamClass(lua_State* L);
} // namespace VykCore
