#pragma once
// Helpers of the host-metadata tests: keys of a record list, Python peers, Lua checks of a
// result's table.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <lua.hpp>
#include <unistd.h>

#include "LuaTestSupport.h"
#include "TestSupport.h"
#include "hmd/HostMetaData.h"

namespace HmdTest {

// "type/identifier" of every record in list order, space-separated.
inline std::string Keys(const VykCore::CHostMetaDatas& l)
{
    std::string out;
    for (size_t i = 0; i < l.Count(); ++i) {
        if (i) out += ' ';
        out += (l.At(i)->GetType() + "/" + l.At(i)->GetIdentifier()).utf8_string();
    }
    return out;
}

// The first value of an attribute of the record (type, id); "<none>" without the record or
// the attribute.
inline std::string Value(const VykCore::CHostMetaDataQueryResult& r, const wxString& type, const wxString& id,
                         const wxString& attr)
{
    const VykCore::CHostMetaData* m = r.GetHostMetaDatas().Find(type, id);
    wxString v;
    if (!m || !m->GetAttribute(attr, v)) return "<none>";
    return v.utf8_string();
}

// Runs a command, collecting its standard output; true when it exited with 0.
inline bool RunCommand(const std::string& command, std::string& out)
{
    int status = -1;
    out = VykTest::CommandOutput(command, &status);
    return status == 0;
}

// Runs a Python 3 program, collecting its standard output; true when it exited with 0.
inline bool RunPython(const std::string& program, std::string& out)
{
    VykTest::TempFolder dir("vyk_py");
    const std::string path = dir.Path() + "/p.py";
    if (!VykTest::WriteFile(path, program)) return false;
    return RunCommand("python3 '" + path + "'", out);
}

using VykTest::LuaEval;

// Runs a query as a script would reach it: the result hashed and pushed as its Lua table,
// then the chunk (with the table as `t`) run over it. "false" when the query refused.
inline std::string QueryFromLua(VykCore::HostMetaDataQueryFn query, const std::vector<wxString>& args,
                                const std::string& body)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string out;
    {
        VykCore::CHostMetaDataQueryResult result;
        if (!query(result, static_cast<int>(args.size()), args.empty() ? nullptr : args.data())) {
            out = "false";
        } else {
            result.ComputeHash();
            out = result.toLua(L) ? LuaEval(L, body) : std::string("toLua failed");
        }
    }
    lua_close(L);
    return out;
}

} // namespace HmdTest
