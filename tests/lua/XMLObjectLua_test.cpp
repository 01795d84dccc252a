// Records as Lua tables.
#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "LuaTestSupport.h"
#include "xml/XmlTestRecords.h"

using namespace XmlTest;

namespace {

struct LuaState {
    lua_State* L = luaL_newstate();
    LuaState() { luaL_openlibs(L); }
    ~LuaState() { lua_close(L); }
};

// The scripts refer to the table made by the preceding toLua as t.
std::string Eval(lua_State* L, const char* body) { return VykTest::LuaEval(L, body); }

} // namespace

TEST(XMLObjectLua, BooleanAtDefaultIsLeftOut)
{
    LuaState s;
    Kinds k;
    // Count is set explicitly, but to its default, and so it is left out like an untouched one.
    k.SetCount(16);
    ASSERT_TRUE(k.toLua(s.L));
    EXPECT_EQ(Eval(s.L, "return t.tag"), "Kinds");
    EXPECT_EQ(Eval(s.L, "return tostring(t.attr.flag)"), "nil");
    EXPECT_EQ(Eval(s.L, "return tostring(t.attr.count)"), "nil");
    EXPECT_EQ(Eval(s.L, "return tostring(t[1])"), "nil");
    lua_settop(s.L, 0);

    Kinds only;
    // plain attributes (no default) are always there; make the walk hold just one more
    only.SetFlag(false);
    ASSERT_TRUE(only.toLua(s.L));
    // t.attr holds each attribute twice: its name in the array part and its value under that name.
    // Equal counts mean that neither part has an entry the other lacks.
    EXPECT_EQ(Eval(s.L, "local n = 0 for k, v in pairs(t.attr) do if type(k) == 'string' then n = n + 1 end end "
                        "return tostring(n == #t.attr)"),
              "true");
    lua_settop(s.L, 0);
}

TEST(XMLObjectLua, ValuesAsStringsInTableOrder)
{
    LuaState s;
    Kinds k;
    k.SetFlag(false);
    k.plainFlag = true;
    k.SetBig(LLONG_MAX);
    k.SetID(-3);
    // XML does not allow the control character U+0001, so it comes out as U+FFFD, the bytes EF BF
    // BD in UTF-8.
    k.SetName(L"n\x01");
    k.SetSecret(L"sec");
    wxArrayString items;
    items.Add(L"x");
    // The empty item disappears when the list is joined: "x,y", not "x,,y".
    items.Add(L"");
    items.Add(L"y");
    k.SetItems(items);
    wxMemoryBuffer b;
    // The zero byte in the middle shows that the blob arrives as raw bytes with its full length.
    b.AppendData("a\0b", 3);
    k.SetBlob(b);
    ASSERT_TRUE(k.toLua(s.L));
    EXPECT_EQ(Eval(s.L, "return t.attr.plainFlag"), "true");
    EXPECT_EQ(Eval(s.L, "return t.attr.flag"), "false");
    // exact, not Lua's rounded number text
    EXPECT_EQ(Eval(s.L, "return t.attr.big"), "9223372036854775807");
    EXPECT_EQ(Eval(s.L, "return t.attr.id"), "-3");
    EXPECT_EQ(Eval(s.L, "return t.attr.name"), "n\xEF\xBF\xBD");
    EXPECT_EQ(Eval(s.L, "return t.attr.secret"), "sec");
    EXPECT_EQ(Eval(s.L, "return t.attr.items"), "x,y");
    EXPECT_EQ(Eval(s.L, "return t.attr.blob"), std::string("a\0b", 3));
    EXPECT_EQ(Eval(s.L, "return type(t.attr.plainInt)"), "string");
    // the array part names the attributes in table order
    std::string order;
    k.VisitAttributes([&](const wxString& name, const XMLAttribute&) {
        const std::string n(name.utf8_str());
        // The walk visits count as well, but it is at its default here and thus missing from the
        // table.
        if (n != "count")
            order += n + " ";
        return true;
    });
    EXPECT_EQ(Eval(s.L, "local o = '' for i = 1, #t.attr do o = o .. t.attr[i] .. ' ' end return o"), order);
}

TEST(XMLObjectLua, ListChildrenAndCharacterData)
{
    LuaState s;
    Entries list;
    ASSERT_EQ(list.FromXML(wxString(L"<Entries><Entry key='a'/><Entry key='b'/><Entry key='c'/></Entries>")), 0);
    ASSERT_TRUE(list.toLua(s.L));
    // Three children in the array part, and an attr table that exists but holds nothing at all.
    EXPECT_EQ(Eval(s.L, "return #t .. ' ' .. #t.attr .. ' ' .. tostring(next(t.attr))"), "3 0 nil");
    EXPECT_EQ(Eval(s.L, "return t[1].attr.key .. t[2].attr.key .. t[3].attr.key .. t[3].tag"), "abcEntry");
    lua_settop(s.L, 0);

    Holder h;
    ASSERT_EQ(h.FromXML(wxString(L"<Holder title='x'><Options level='2'/>text\x7f</Holder>")), 0);
    ASSERT_TRUE(h.toLua(s.L));
    // Character data takes the first place although it follows Options in the source, and child
    // records come after it. U+007F is replaced as well.
    EXPECT_EQ(Eval(s.L, "return t[1]"), "text\xEF\xBF\xBD");
    // Entries appears although the source has no such element, so an empty child record is still
    // given to Lua.
    EXPECT_EQ(Eval(s.L, "return t[2].tag .. t[2].attr.level .. t[3].tag"), "Options2Entries");
}
