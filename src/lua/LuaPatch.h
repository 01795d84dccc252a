#pragma once
// Paths from Lua scripts are UTF-8; the path-taking functions of Lua's standard library
// and of LuaFileSystem take the multibyte encoding of the process's locale. The patch
// wraps those functions so that their path argument is converted first.
#include <string>
#include "platform/Export.h"
struct lua_State;

class VYK_EXPORT LuaPatchForWin {
public:
    LuaPatchForWin() = delete;

    // Lua function without arguments or results: wraps loadfile, dofile, os.execute and the
    // path functions of "lfs", then reloads the loaded "pl" modules. Raises a Lua error on a
    // missing function or module, so run it as a protected call.
    static int LuaPatch(lua_State* L);
    // The body of every wrapper; upvalues: the wrapped function, its name, the argument number.
    static int PreprocessedFunction(lua_State* L);

    // UTF-8 text in the encoding of the process's locale, which on this platform is UTF-8:
    // valid text comes back unchanged, text that is not valid UTF-8 converts to "".
    static std::string ToCurrentLocaleEncoding(const char* utf8);
    static std::string ToCurrentLocaleEncoding(const std::string& utf8);
};

// Lua module "vyk_core.pathpatch": requiring it patches the requiring interpreter.
VYK_EXPORT_C int luaopen_vyk_core_pathpatch(lua_State* L);
