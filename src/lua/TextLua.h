#pragma once
// Root functions of SLB over the text toolbox. Strings are UTF-8, byte strings pass
// unchanged. A text argument that is not UTF-8, bad hex and bad Base64 give nil and a
// message instead of a shortened or empty result.
struct lua_State;

namespace VykCore {
int ErrnoToStringLua(lua_State* L); // (integer) -> string
int FromBase64Lua(lua_State* L);    // (string) -> bytes | nil, message
int FromHexLua(lua_State* L);       // (string) -> bytes | nil, message
int NewGUIDLua(lua_State* L);       // () -> string of 36 lower-case characters
int ReplaceBarsLua(lua_State* L);   // (string) -> string | nil, message
int ToBase64Lua(lua_State* L);      // (bytes [, lines]) -> string
int ToHexLua(lua_State* L);         // (bytes [, compact]) -> string
int ToLowerLua(lua_State* L);       // (string [, full]) -> string | nil, message
int ToUpperLua(lua_State* L);       // (string [, full]) -> string | nil, message
int XMLSanitizeLua(lua_State* L);   // (string) -> string | nil, message
} // namespace VykCore
