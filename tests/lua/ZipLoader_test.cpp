#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <wx/filename.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include "TestSupport.h"
#include "logging/LogGrabber.h"
#include "common/Domain.h"
#include "lua/ZipLoader.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

using VykCore::CZipLoader;
using VykTest::ReadFile;
using VykTest::WriteFile;

namespace {

struct Entry {
    std::string name; // raw bytes of the entry name; a trailing "/" makes a folder
    std::string data;
};

// Writes a zip whose entry names are stored byte for byte as given.
void WriteZip(const std::string& path, const std::vector<Entry>& entries)
{
    wxFFileOutputStream file(path, "wb");
    ASSERT_TRUE(file.IsOk());
    wxZipOutputStream zip(file, -1, wxConvISO8859_1);
    for (const Entry& e : entries) {
        const wxString name(e.name.data(), wxConvISO8859_1, e.name.size());
        if (!e.name.empty() && e.name.back() == '/') {
            ASSERT_TRUE(zip.PutNextDirEntry(name));
            continue;
        }
        ASSERT_TRUE(zip.PutNextEntry(name));
        zip.Write(e.data.data(), e.data.size());
    }
    ASSERT_TRUE(zip.Close());
}

const CZipLoader* g_loader = nullptr;

int LoadCallbackForTest(lua_State* L)
{
    return VykCore::LoadCallbackLua(L, g_loader, 1);
}

int RegisterForTest(lua_State* L)
{
    return VykCore::RegisterZipLoader(L, static_cast<CZipLoader*>(lua_touserdata(L, 1)));
}

class ZipLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vyk_ziploader_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        SetPath(std::string(VYK_TEST_SOURCE_DIR) + "/lua/agent/?.lua");
        lua_register(L_, "LoadCallback", &LoadCallbackForTest);
    }
    void TearDown() override
    {
        lua_close(L_);
        g_loader = nullptr;
        wxFileName::Rmdir(dir_, wxPATH_RMDIR_RECURSIVE);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void SetPath(const std::string& path)
    {
        lua_getglobal(L_, "package");
        lua_pushstring(L_, path.c_str());
        lua_setfield(L_, -2, "path");
        lua_pop(L_, 1);
    }
    // Installs the loader (or only "callback" for null) as a protected call; "" or the error.
    std::string Register(CZipLoader* loader)
    {
        g_loader = loader;
        lua_pushcfunction(L_, &RegisterForTest);
        lua_pushlightuserdata(L_, loader);
        return Pop(lua_pcall(L_, 1, 0, 0));
    }
    // Runs Lua code; "" when it succeeds, else its error message.
    std::string Run(const std::string& code) { return Pop(luaL_dostring(L_, code.c_str())); }
    std::string Pop(int status)
    {
        if (status == LUA_OK) return std::string();
        std::string text = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "(no text)";
        lua_pop(L_, 1);
        return text.empty() ? "(empty error)" : text;
    }

    std::string dir_;
    lua_State* L_ = nullptr;
};

TEST(ZipLoaderNames, EntryNamesToModules)
{
    const std::pair<const char*, const char*> cases[] = {
        {"mod.lua", "mod"},         {"x/y.lua", "x.y"},   {"x/.lua", "x"},        {"a\\b\\c.lua", "a.b.c"},
        {"a\\b\\.lua", "a.b"},      {"init.lua", "init"}, {"x/init.lua", "x.init"}, {"X.LUA", ""},
        {"mod.lua.bak", ""},        {"lua", ""},          {".lua", ""},           {"../x.lua", "...x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CZipLoader::ModuleName(wxString::FromUTF8(c.first)), wxString::FromUTF8(c.second)) << c.first;
}

TEST_F(ZipLoaderTest, FirstArchiveWinsAndCallbackSeesEveryCopy)
{
    WriteZip(Path("a.zip"), {{"mod.lua", "return 'a'"}, {"x/", ""}, {"x/y.lua", "return ..."}, {"x/.lua", "return 'x'"},
                             {"X.LUA", "return 'upper'"}});
    WriteZip(Path("b.zip"), {{"mod.lua", "return 'b'"}, {"only_b.lua", "return 'b only'"}});
    const std::string list = Path("a.zip") + ";" + Path("missing.zip") + ";;" + Path("b.zip") + ";" + Path("a.zip");
    CZipLoader loader(wxString::FromUTF8(list));
    // The missing archive is remembered as indexed, so creating it later changes nothing.
    WriteZip(Path("missing.zip"), {{"late.lua", "return 'late'"}});
    ASSERT_EQ(Register(&loader), "");
    EXPECT_EQ(Run("assert(type(callback) == 'table' and type(callback.searchers) == 'table')"), "");
    EXPECT_EQ(Run("assert(package.searchers[2] ~= nil and #callback.searchers == 2)"), "");

    const char* good[] = {
        "assert(require 'mod' == 'a')",
        "assert(require 'x.y' == 'x.y')", // require passes the module name
        "assert(require 'x' == 'x')",
        "assert(require 'only_b' == 'b only')",
        "local t = LoadCallback('mod'); assert(#t == 2)"
        "  assert(t[1].name:match('/a%.zip$') and t[1].fn() == 'a')"
        "  assert(t[2].name:match('/b%.zip$') and t[2].fn() == 'b')",
        "local t = callback.find('mod'); assert(#t == 2 and t[1].fn() == 'a' and t[2].fn() == 'b')",
        "assert(#LoadCallback('nothing') == 0)",
    };
    for (const char* code : good) EXPECT_EQ(Run(code), "") << code;

    const std::pair<std::string, std::string> bad[] = {
        {"require 'X'", "not in '" + list + "'"},
        {"require 'late'", "not in '"},
        {"require [[" + Path("a.zip") + "]]", "not in '"},
        {"LoadCallback('')", "Invalid symbol name"},
        {"LoadCallback()", "Invalid symbol name"},
    };
    for (const auto& c : bad) EXPECT_NE(Run(c.first).find(c.second), std::string::npos) << c.first << " -> " << Run(c.first);
}

TEST_F(ZipLoaderTest, ChunksAreStreamedWhole)
{
    // Larger than one 16 KiB block of the reader, and a precompiled chunk.
    std::string big = "local t = {}\n";
    for (int i = 0; i < 4000; ++i) big += "t[#t + 1] = " + std::to_string(i) + "\n";
    big += "return #t";
    ASSERT_EQ(Run("dumped = string.dump(function() return 'binary' end)"), "");
    lua_getglobal(L_, "dumped");
    size_t len = 0;
    const char* dumped = lua_tolstring(L_, -1, &len);
    const std::string binary(dumped, len);
    lua_pop(L_, 1);
    WriteZip(Path("a.zip"), {{"big.lua", big}, {"bin.lua", binary}, {"bad.lua", "return +"}});
    CZipLoader loader(wxString::FromUTF8(Path("a.zip")));
    ASSERT_EQ(Register(&loader), "");
    EXPECT_EQ(Run("assert(require 'big' == 4000)"), "");
    EXPECT_EQ(Run("assert(require 'bin' == 'binary')"), "");
    // A syntax error names the archive and the module.
    EXPECT_NE(Run("require 'bad'").find(Path("a.zip") + ":bad\"]:1:"), std::string::npos) << Run("require 'bad'");
}

TEST_F(ZipLoaderTest, DamagedOrVanishedArchivesFailAsLuaErrors)
{
    // Letters that hardly compress, so that the middle of the archive is this entry's data.
    std::string letters;
    for (uint32_t x = 1, i = 0; i < 6000; ++i) letters += char('a' + (x = x * 1103515245u + 12345u) % 26);
    WriteZip(Path("good.zip"), {{"first.lua", "return 1"}, {"second.lua", "return '" + letters + "'"}});
    std::string whole = ReadFile(Path("good.zip"));
    // A damaged byte inside the second entry: still indexed, but its load must fail.
    whole[whole.size() / 2] ^= 0x55;
    ASSERT_TRUE(WriteFile(Path("cut.zip"), whole));
    ASSERT_TRUE(WriteFile(Path("junk.zip"), std::string(512, '\x5a')));
    ASSERT_TRUE(WriteFile(Path("empty.zip"), ""));
    WriteZip(Path("gone.zip"), {{"gone.lua", "return 'gone'"}});
    const std::string list = Path("junk.zip") + ";" + Path("empty.zip") + ";" + Path("cut.zip") + ";" + Path("gone.zip");
    CZipLoader loader(wxString::FromUTF8(list));
    ASSERT_EQ(Register(&loader), "");
    std::remove(Path("gone.zip").c_str());

    EXPECT_NE(Run("require 'gone'").find("file no longer exists '" + Path("gone.zip") + "'"), std::string::npos);
    const std::string second = Run("require 'second'");
    EXPECT_NE(second, "");
    ASSERT_NE(loader.Find("second"), nullptr);
    EXPECT_NE(second.find("error reading entry #1 ('second')"), std::string::npos) << second;
    EXPECT_EQ(Run("assert(require 'first' == 1)"), "");
    // The callback table reports the failure as an error too, not a partial success.
    EXPECT_NE(Run("LoadCallback('gone')"), "");

    // Replaced after indexing by a file that ends before the entry: a reading error.
    WriteZip(Path("gone.zip"), {});
    EXPECT_NE(Run("require 'gone'").find("error reading entry #0 ('gone')"), std::string::npos) << Run("require 'gone'");
}

TEST_F(ZipLoaderTest, HostileAndUndecodableNamesStayInsideTheIndex)
{
    WriteZip(Path("a.zip"), {{"../evil.lua", "return 'evil'"},
                             {"/abs/p.lua", "return 'abs'"},
                             {"\xff\xfe.lua", "return 'latin'"},
                             {"caf\xc3\xa9.lua", "return 'utf8'"},
                             {"win\\dir\\m.lua", "return 'backslashes'"},
                             {"ok.lua", "return 'ok'"}});
    CZipLoader loader(wxString::FromUTF8(Path("a.zip")));
    ASSERT_EQ(Register(&loader), "");
    // Nothing is extracted: every name is only a key of the index.
    EXPECT_EQ(Run("assert(require '...evil' == 'evil')"), "");
    EXPECT_EQ(Run("assert(require 'abs.p' == 'abs')"), "");
    EXPECT_EQ(Run("assert(require 'caf\\195\\169' == 'utf8')"), "");
    EXPECT_EQ(Run("assert(require 'ok' == 'ok')"), "");
    EXPECT_EQ(Run("assert(require 'win.dir.m' == 'backslashes')"), "");
    EXPECT_NE(Run("require '\\255\\254'"), "");
    EXPECT_FALSE(wxFileExists(Path("../evil.lua")));
}

TEST_F(ZipLoaderTest, DomainRegistersItsLoaderInAnotherInterpreter)
{
    WriteZip(Path("a.zip"), {{"mod.lua", "return 'from a'"}});
    VykCore::CDom::New(nullptr);
    VykCore::CDom* dom = VykCore::CDom::New("ziploader.register");
    dom->Set("app.lua.path", std::string(VYK_TEST_SOURCE_DIR) + "/lua/agent/?.lua");
    dom->Set("app.lua.zippath", Path("a.zip"));
    lua_pushlightuserdata(L_, dom);
    lua_pushcclosure(L_, [](lua_State* L) {
        return static_cast<VykCore::CDom*>(lua_touserdata(L, lua_upvalueindex(1)))->RegisterLoader(L);
    }, 1);
    EXPECT_EQ(Pop(lua_pcall(L_, 0, 0, 0)), "");
    EXPECT_EQ(Run("assert(require 'mod' == 'from a' and type(callback.searchers) == 'table')"), "");
    VykCore::CDom::Delete("ziploader.register");
}

TEST_F(ZipLoaderTest, WithoutArchivesCallbackIsStillRequired)
{
    ASSERT_EQ(Register(nullptr), "");
    EXPECT_EQ(Run("assert(type(callback.find) == 'function')"), "");
    EXPECT_EQ(Run("local t = LoadCallback('any'); assert(type(t) == 'table' and #t == 0)"), "");

    lua_close(L_);
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    SetPath(Path("?.lua"));
    CZipLoader loader(wxString::FromUTF8(Path("none.zip")));
    EXPECT_NE(Register(&loader).find("module 'callback' not found"), std::string::npos);
    EXPECT_NE(Register(nullptr).find("module 'callback' not found"), std::string::npos);
}

TEST_F(ZipLoaderTest, OneCallSetUpOfAnInterpreterOwningItsLoader)
{
    WriteZip(Path("a.zip"), {{"mod.lua", "return 'a'"}});
    EXPECT_EQ(VykCore::AttachedZipLoader(L_), nullptr);
    CZipLoader* loader = VykCore::AttachZipLoader(L_, wxString::FromUTF8(Path("a.zip")));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(VykCore::AttachZipLoader(L_, "other.zip"), loader); // the first list stays
    EXPECT_EQ(VykCore::AttachedZipLoader(L_), loader);
    EXPECT_EQ(loader->GetArchiveList(), wxString::FromUTF8(Path("a.zip")));
    ASSERT_TRUE(VykCore::InstallZipLoader(L_, loader));
    EXPECT_EQ(lua_gettop(L_), 0);
    EXPECT_EQ(Run("assert(require 'mod' == 'a' and type(callback) == 'table')"), "");
    EXPECT_EQ(Run("assert(select(2, debug.getupvalue(loadfile, 2)) == 'loadfile')"), ""); // patched
    // Closing the state (TearDown) deletes the loader; the sanitizer build checks that.
}

TEST_F(ZipLoaderTest, FailedSetUpIsLoggedAndStopsBeforeThePatch)
{
    SetPath(Path("?.lua"));
    wxString log;
    {
        VykCore::CLogGrabber grab(log);
        EXPECT_FALSE(VykCore::InstallZipLoader(L_, nullptr));
    }
    EXPECT_EQ(lua_gettop(L_), 0);
    EXPECT_TRUE(log.Contains("Installing the Lua module loader failed")) << log;
    EXPECT_TRUE(log.Contains("module 'callback' not found")) << log;
    EXPECT_EQ(Run("assert(select(2, debug.getupvalue(loadfile, 2)) == nil)"), "");
}

} // namespace
