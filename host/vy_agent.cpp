// vy_agent: the host program of the agent core.
#include <wx/init.h>
#include <cstdio>
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk()) {
        std::fprintf(stderr, "vy_agent: cannot initialise the framework\n");
        return 2;
    }
    const char* script = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--script" && i + 1 < argc) script = argv[++i];
    }
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string self(argv[0]);
    std::string dir = self.substr(0, self.find_last_of('/') + 1);
    lua_getglobal(L, "package");
    lua_pushstring(L, (dir + "?.so").c_str());
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
    int rc = 0;
    if (script && luaL_dofile(L, script) != LUA_OK) {
        std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
        rc = 1;
    }
    lua_close(L);
    return rc;
}
