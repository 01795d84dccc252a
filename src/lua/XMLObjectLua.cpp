// Records as Lua tables: {tag = element name, [1] = character data, attr = {name = value
// text, [1] = first name, ...}, children from the next index on}.
#include <exception>
#include <string>
#include <vector>

#include <lua.hpp>
#include <openssl/crypto.h>

#include "common/StringUtil.h"
#include "logging/Log.h"
#include "slb/Slb.h"
#include "xml/XMLObject.h"

namespace VykCore {

namespace {

namespace slb = VykPlatform::slb;

// The texts of one record, gathered before anything reaches Lua.
struct LuaNode {
    std::string tag;
    std::string charData;
    std::vector<std::pair<std::string, std::string>> attrs; // name, value text, in table order
    std::vector<LuaNode> children;
    // Set by Gather as soon as a secure string is met; the destructor then scrubs every attribute
    // value of this node, not just the secret one.
    bool holdsSecret = false;

    LuaNode() = default;
    LuaNode(const LuaNode&) = delete;
    LuaNode& operator=(const LuaNode&) = delete;
    // The declared destructor suppresses the implicit move, so it is asked for here; with copying
    // deleted, the children vector can only move nodes. A moved-from node may keep holdsSecret
    // set, but its attrs are empty, so its destructor has nothing to scrub.
    LuaNode(LuaNode&&) = default;
    ~LuaNode()
    {
        if (holdsSecret)
            for (auto& a : attrs)
                Scrub(a.second);
    }
};

std::string Utf8(const wxString& text)
{
    const wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

// Lua's own text for an integral number is "%.14g", which turns large 64-bit values into
// rounded exponent forms: the exact decimal is given instead (the same text below 10^14).
std::string Decimal(long long v)
{
    return std::to_string(v);
}

// Fills node from object and recurses into the children, using no Lua call, so C++ exceptions may
// pass freely up to toLua. The root is at depth 0.
void Gather(const XMLObject& object, LuaNode& node, int depth)
{
    node.tag = Utf8(object.GetElementName());
    if (!object.GetCharacterData().empty())
        node.charData = Utf8(XMLSanitize(object.GetCharacterData()));
    // Room for every attribute up front: a short secret sits inside its string, and moving
    // the strings into a larger block would leave a copy in the old one.
    size_t count = 0;
    // Counts attributes that the second visit may leave out too, so the reserve is an upper bound.
    object.VisitAttributes([&](const wxString&, const XMLAttribute&) { return ++count, true; });
    node.attrs.reserve(count);
    object.VisitAttributes([&](const wxString& name, const XMLAttribute& a) {
        // A value is left out only when a default is declared and equals it: an int of 5 with
        // default 5 is skipped, while without a declared default it is written as "5".
        const bool hasDefault = a.Has(XMLAttribute::HasDefault);
        std::string value;
        switch (a.m_type) {
        case PT_MemoryBuffer: {
            const wxMemoryBuffer& b = *static_cast<const wxMemoryBuffer*>(a.m_member);
            if (b.GetDataLen() == 0)
                return true;
            // Raw bytes, zeros included; PushNode passes lengths, so nothing is cut off there.
            value.assign(static_cast<const char*>(b.GetData()), b.GetDataLen());
            break;
        }
        case PT_Bool: {
            const bool v = *static_cast<const bool*>(a.m_member);
            if (hasDefault && v == a.m_default.b)
                return true;
            value = v ? "true" : "false";
            break;
        }
        case PT_Int: {
            const int v = *static_cast<const int*>(a.m_member);
            if (hasDefault && v == a.m_default.i)
                return true;
            value = Decimal(v);
            break;
        }
        case PT_Int64: {
            const long long v = *static_cast<const long long*>(a.m_member);
            if (hasDefault && v == a.m_default.ll)
                return true;
            value = Decimal(v);
            break;
        }
        case PT_String: {
            const wxString& v = *static_cast<const wxString*>(a.m_member);
            // The default's own text is not compared: with a default declared, only an empty
            // string is left out.
            if (hasDefault && v.empty())
                return true;
            value = Utf8(XMLSanitize(v));
            break;
        }
        case PT_SecureString: {
            const wxSecureString& v = *static_cast<const wxSecureString*>(a.m_member);
            if (v.IsEmpty())
                return true;
            node.holdsSecret = true;
            char* clear = nullptr;
            size_t len = 0;
            v.getContentsUtf8(clear, len);
            // With no clear text returned, the attribute is still added, with an empty value.
            if (clear) {
                // Up to the first zero byte.
                value.reserve(len);
                value.assign(clear, std::char_traits<char>::length(clear));
                OPENSSL_cleanse(clear, len);
                wxSecureString::FreeContents(clear, len + 1);
            }
            break;
        }
        case PT_StringArray: {
            const wxArrayString& v = *static_cast<const wxArrayString*>(a.m_member);
            // Left out whether or not a default is declared. Two empty strings pass this test and
            // give an attribute with empty text.
            if (v.empty() || (v.size() == 1 && v[0].empty()))
                return true;
            if (v.size() == 1) {
                value = Utf8(XMLSanitize(v[0]));
                break;
            }
            wxString joined;
            for (size_t i = 0; i < v.size(); ++i) {
                // Empty items vanish from the joined text: "a", "", "b" with separator ',' becomes
                // "a,b", so positions are not kept.
                if (v[i].empty())
                    continue;
                if (!joined.empty())
                    joined += a.m_default.separator;
                joined += XMLSanitize(v[i]);
            }
            value = Utf8(joined);
            break;
        }
        default:
            // The visit's result is not checked, so this does not fail the record: attributes
            // gathered so far stay and the children are still gathered.
            VYK_LOG(wxLOG_Error, "Invalid XMLObject attribute type of element <%s>", object.GetElementName());
            return false;
        }
        node.attrs.emplace_back(Utf8(name), std::move(value));
        if (a.m_type == PT_SecureString)
            OPENSSL_cleanse(&value[0], value.capacity()); // what a short text leaves behind
        return true;
    });
    // A node at the maximum depth keeps its tag, text and attributes, but its children are dropped
    // without a message. This also bounds the recursion of PushNode.
    if (depth >= XMLObject::MaxNestingDepth)
        return;
    const XMLObjectPtrList& children = object.GetChildren();
    node.children.reserve(children.size());
    for (XMLObjectPtrList::const_iterator it = children.begin(); it != children.end(); ++it) {
        node.children.emplace_back();
        Gather(**it, node.children.back(), depth + 1);
    }
}

// Runs under lua_pcall (slb::Protect): raw pointers only in these frames.
void PushNode(lua_State* L, const LuaNode* node)
{
    // Checked at every level, because each parent's table stays on the stack while its children
    // are built.
    if (!lua_checkstack(L, 6))
        luaL_error(L, "toLua: Lua stack exhausted");
    lua_createtable(L, node->charData.empty() ? 0 : 1, 2);
    lua_pushlstring(L, node->tag.data(), node->tag.size());
    lua_setfield(L, -2, "tag");
    // Children start after the text: with text, two children get 2 and 3; without it, 1 and 2.
    int index = 1;
    if (!node->charData.empty()) {
        lua_pushlstring(L, node->charData.data(), node->charData.size());
        lua_rawseti(L, -2, index++);
    }
    lua_createtable(L, static_cast<int>(node->attrs.size()), static_cast<int>(node->attrs.size()));
    for (size_t i = 0; i < node->attrs.size(); ++i) {
        const auto* a = &node->attrs[i];
        lua_pushlstring(L, a->first.data(), a->first.size());
        lua_pushlstring(L, a->second.data(), a->second.size());
        // Names are string keys and the list below uses integer keys, so an attribute named "1"
        // does not clash with entry 1.
        lua_rawset(L, -3);
        lua_pushlstring(L, a->first.data(), a->first.size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, "attr");
    for (size_t i = 0; i < node->children.size(); ++i) {
        // Leaves the child's finished table on top, which the next call stores and pops.
        PushNode(L, &node->children[i]);
        lua_rawseti(L, -2, index++);
    }
}

void PushRoot(lua_State* L, void* ctx)
{
    PushNode(L, static_cast<const LuaNode*>(ctx));
}

} // namespace

bool XMLObject::toLua(lua_State* L) const
{
    // Lives in this frame until Protect has returned, so the pointers PushNode follows stay valid
    // and the destructors run whether or not Lua raised.
    LuaNode root;
    try {
        Gather(*this, root, 0);
    } catch (const std::exception& e) {
        // Turns a C++ exception into the kit's pending error; nothing has been pushed on the Lua
        // stack by then.
        slb::Fail(e.what());
        return false;
    }
    return slb::Protect(L, &PushRoot, &root);
}

} // namespace VykCore
