/*
 * Builds a small zip archive in a temporary folder, names it in a domain's settings and checks
 * that a separate Lua state can require a module out of it. Control runs from the settings to the
 * domain's loader, then to the state that the loader is registered in.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <wx/filename.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include "common/Domain.h"
#include "lua/DomZipLoader.h"
#include "lua/ZipLoader.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

// A worker's interpreter of a domain with archives finds the domain's modules; the loader is
// the one the domain made from its first "app.lua.zippath".
TEST(DomZipLoader, WorkerInterpreterSharesTheDomainsLoader)
{
    char pattern[] = "/tmp/vyk_domzip_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, archive = dir + "/m.zip";
    {
        // The inner scope destroys the zip stream before the file stream, which completes the
        // archive before the loader is asked for.
        wxFFileOutputStream file(archive, "wb");
        wxZipOutputStream zip(file);
        zip.PutNextEntry("shared/mod.lua");
        // 17 is the byte length of the chunk: 7 for "return " and 10 for the quoted text.
        zip.Write("return 'from zip'", 17);
    }
    const std::string agent = std::string(VYK_TEST_SOURCE_DIR) + "/lua/agent/?.lua";
    VykCore::CDom* dom = VykCore::CDom::New("domzip_test");
    ASSERT_NE(dom, nullptr);
    // No archive path is set yet, so the domain has no loader.
    EXPECT_EQ(VykCore::DomZipLoader(dom), nullptr);
    dom->Set("app.lua.path", agent);
    dom->Set("app.lua.cpath", std::string("/usr/lib/x86_64-linux-gnu/lua/5.2/?.so"));
    dom->Set("app.lua.zippath", archive);
    // A second value under the same key, for a file that was never created; the list below still
    // names just the first archive.
    dom->Set("app.lua.zippath", dir + "/other.zip");
    VykCore::CZipLoader* loader = VykCore::DomZipLoader(dom);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->GetArchiveList(), wxString::FromUTF8(archive));

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, agent.c_str());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);
    EXPECT_TRUE(VykCore::DomRegisterLoader(L, dom));
    // The dot in the module name becomes a slash, so "shared.mod" is found as the entry
    // shared/mod.lua.
    EXPECT_EQ(luaL_dostring(L, "assert(require 'shared.mod' == 'from zip' and callback ~= nil)"), LUA_OK)
        << lua_tostring(L, -1);
    lua_close(L);

    VykCore::CDom::Delete("domzip_test");
    wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

} // namespace
