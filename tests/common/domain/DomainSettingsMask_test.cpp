// The settings dump and the Lua dumps never show the database key nor what the log masking hides.
#include "common/domain/Domain.h"
#include "lua/LuaInterpreter.h"
#include "LogCapture.h"
#include <gtest/gtest.h>
#include <string>
#include <wx/log.h>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

using namespace VykCore;

namespace {

// Fixture on dom0 and any named domains a test makes. The dom0 handle outlives a single test, so
// whatever a test sets on it has to be undone in TearDown.
class DomainSettingsMaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dom0 = CDom::New(nullptr);
        ASSERT_NE(dom0, nullptr);
    }
    void TearDown() override
    {
        // Enum lists named domains only, so this loop never reaches dom0 and its key is cleared
        // separately below.
        for (const std::string& id : CDom::Enum()) CDom::Delete(id.c_str());
        dom0->SetNil("app.db.key");
    }
    CDom* dom0 = nullptr;
};

const char kKey[] = "aes256:Zq81-very-secret-database-key";

TEST_F(DomainSettingsMaskTest, SettingsDumpHidesSecrets)
{
    struct Case {
        const char* name;
        const char* value;
        // True when the whole value must be replaced by five stars; false entries are still
        // listed, and the checks after the loop cover their text.
        bool hidden;
    };
    const Case cases[] = {
        {"app.db.key", kKey, true},
        {"app.proxy.password", "pw-1234", true},
        {"cloud.token", "tk-5678", true},
        {"app.PASSWORD", "pw-upper", true},
        {"app.name", "vyk", false},
        {"app.note", "see password=inline-9999 here", false}, // the value's own text is masked
        {"app.copy", kKey, false},                            // the key under another name
    };
    CDom* d = CDom::New("masks");
    for (const Case& c : cases) ASSERT_TRUE(d->Set(c.name, c.value)) << c.name;
    const std::string dump = d->GetSettings();
    for (const Case& c : cases) {
        EXPECT_NE(dump.find(std::string("[\"") + c.name + "\"]"), std::string::npos) << c.name << " listed";
        if (!c.hidden) continue;
        EXPECT_EQ(dump.find(c.value), std::string::npos) << c.name << ": " << dump;
        EXPECT_NE(dump.find(std::string("[\"") + c.name + "\"] = \"*****\""), std::string::npos) << dump;
    }
    EXPECT_EQ(dump.find("inline-9999"), std::string::npos) << dump;
    EXPECT_EQ(dump.find(kKey), std::string::npos) << "the key under another name: " << dump;
    EXPECT_NE(dump.find("\"vyk\""), std::string::npos);
}

TEST_F(DomainSettingsMaskTest, LuaDumpsHideTheKeyAndSecrets)
{
    // The domain has to know the key before the dump is logged: the Lua global holding it is
    // called "kept", a name that gives the masking no hint.
    ASSERT_TRUE(dom0->Set("app.db.key", kKey));
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string script = "kept = '";
    script += kKey;
    script += "' password = 'pw-in-lua' harmless = 'visible-value'";
    ASSERT_EQ(luaL_dostring(L, script.c_str()), LUA_OK);
    const std::string dump = CLuaInterpreter::DumpState(L, "masks", true, false, false);
    // Finding the key in the raw text proves that DumpState does not mask, so its absence from the
    // record below is the work of LogDump.
    ASSERT_NE(dump.find(kKey), std::string::npos) << "the raw dump has the key";
    CLogCapture capture;
    CTraceMasks masks({"dump.mask"});
    CLuaInterpreter::LogDump("dump.mask", dump);
    ASSERT_EQ(capture.records.size(), 1u);
    const wxString logged = capture.records[0].msg;
    EXPECT_FALSE(logged.Contains(wxString::FromUTF8(kKey))) << logged;
    EXPECT_FALSE(logged.Contains("pw-in-lua")) << logged;
    // Guards against masking that hides everything: an ordinary global must survive.
    EXPECT_TRUE(logged.Contains("visible-value")) << logged;
    lua_close(L);
}

} // namespace
