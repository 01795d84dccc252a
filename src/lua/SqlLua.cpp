// SLB.sql.GetDbInfo(dom, path, encrypted): the database's description as a table, or nil, the
// code (0, 500 or 550) and the message.
#include "lua/SqlLua.h"
#include <memory>
#include "db/SqliteDatabase.h"
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

int CSqliteDatabase::GetDbInfo(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        CDom* dom = LuaToDom(L, 1);
        if (!dom) return slb::FailArg(1, "vyk.Dom object expected");
        // Only a string: converting a number in place could raise here.
        if (lua_type(L, 2) != LUA_TSTRING) return slb::FailArg(2, "SQLite database file name expected");
        size_t length = 0;
        const char* bytes = lua_tolstring(L, 2, &length);
        const wxString path = wxString::FromUTF8(bytes, length);
        if (length == 0 || path.empty() || path.find(wxUniChar(0)) != wxString::npos)
            return slb::FailArg(2, "SQLite database file name expected (UTF-8 text without NUL bytes)");
        const bool encrypted = lua_toboolean(L, 3) != 0;
        int code = 0;
        wxString message;
        std::unique_ptr<CDatabaseInfo> info(CSqliteDatabase::GetDbInfo(*dom, path, encrypted, code, message));
        if (info) return info->toLua(L) ? 1 : -1;
        lua_pushnil(L);
        lua_pushinteger(L, code);
        return slb::PushText(L, message) ? 3 : -1;
    });
}

void SqlLua_Init(lua_State* L)
{
    slb::Namespace sql(L, "SLB.sql");
    sql.CFunction("GetDbInfo", static_cast<int (*)(lua_State*)>(&CSqliteDatabase::GetDbInfo));
    sql.Close();
}

} // namespace VykCore
