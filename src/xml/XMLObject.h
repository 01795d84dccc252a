#pragma once
// The XML object model: records whose typed attributes are bound to their own
// members, filled from XML documents with Expat (SAX), with null / parsed tracking
// per attribute, child records and record lists.
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>
#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/hashmap.h>
#include <wx/list.h>
#include <wx/stream.h>
#include <wx/string.h>
#include <wx/txtstrm.h>

#include "common/GuidUtil.h"
#include "common/SecureString.h"
#include "platform/Export.h"

struct XML_ParserStruct;
struct lua_State;
class wxSQLite3Database;
class wxSQLite3Statement;
class wxSQLite3ResultSet;

namespace VykCore {

// Kinds of attribute values; the number is stored in every attribute.
enum _PrimitiveType : int32_t {
    PT_MemoryBuffer = 0, // wxMemoryBuffer, Base64 in XML
    PT_Bool = 1,         // bool, "true" / "false"
    PT_Int = 2,          // int (32-bit), decimal
    PT_Int64 = 3,        // long long, decimal
    PT_String = 4,       // wxString
    PT_SecureString = 5, // wxSecureString, the clear text in XML
    PT_StringArray = 6,  // wxArrayString, items joined by a separator character
};

// One entry of a record's attribute table.
struct VYK_EXPORT XMLAttribute {
    enum Flags : uint32_t {
        HasDefault = 1,
        Parsed = 2, // the value came from the last XML parse or SQL load
        PrimaryKey = 4,
        Null = 8,
        // The value is a secret kept in a plain text member: traces and parse-error
        // reports never show it.
        Secret = 16,
    };

    _PrimitiveType m_type = PT_String;
    void* m_member = nullptr; // the bound member inside the record (not owned)
    union Default {
        bool b;
        int i;
        long long ll;
        wchar_t separator; // kind 6
    } m_default{};
    uint32_t m_flags = 0;

    bool Has(uint32_t flag) const { return (m_flags & flag) != 0; }
    // Clears parsed, sets null and puts the member back to its default.
    void SetToDefault();
};

// Hash of attribute names: the framework's string hash computed over UTF-16 code
// units in 32-bit arithmetic, so that the table's bucket order (and with it every
// walk over a record's attributes: XML output, Lua tables, SQL columns) is the one
// the agent has always produced, independent of the width of `unsigned long`.
struct VYK_EXPORT XMLAttributeNameHash {
    XMLAttributeNameHash() = default;
    XMLAttributeNameHash(const XMLAttributeNameHash&) = default;
    XMLAttributeNameHash& operator=(const XMLAttributeNameHash&) = default;
    unsigned long operator()(const wxString& name) const;
};

// Name -> attribute; constructed with size 5 by every record.
WX_DECLARE_HASH_MAP_WITH_DECL(wxString, XMLAttribute, XMLAttributeNameHash, wxStringEqual, XMLAttributeMap,
                              class VYK_EXPORT);

class XMLObject;
// The declared attributes shared by every record that declared the same ones (names,
// kinds, defaults, where the members sit), in table order.
struct XMLAttributeLayout;
// List of record pointers (node class wxXMLObjectPtrListNode). Deletes its elements
// only while DeleteContents(true) is in effect.
WX_DECLARE_USER_EXPORTED_LIST(XMLObject, XMLObjectPtrList, VYK_EXPORT);

// Splits text at any of the delimiter characters and appends the non-empty runs in
// order; nothing is trimmed.
VYK_EXPORT void Tokenize(wxArrayString& out, const wxString& text, const wxString& delimiters);

class VYK_EXPORT XMLObject {
public:
    typedef bool (*AttributeCallback)(const XMLObject* object, const wchar_t* name, _PrimitiveType kind,
                                      const void* member, void* user);
    typedef bool (*ChildCallback)(const XMLObject* object, const XMLObject* child, void* user);

    // Deepest element nesting a document may have; deeper documents fail to parse.
    static const int MaxNestingDepth = 256;

    virtual ~XMLObject();

    // Copies go through the XML text of the source, never member by member.
    XMLObject(const XMLObject&) = delete;
    XMLObject& operator=(const XMLObject&) = delete;

    // Appends a fixed child record (not owned by a plain record; owned by a list).
    virtual void AddChild(XMLObject* child);
    // Calls cb for every attribute in table order; false as soon as cb says false.
    virtual bool EnumAttributes(AttributeCallback cb, void* user) const;
    virtual bool EnumChildObjects(ChildCallback cb, void* user) const;
    virtual const wchar_t* GetElementName() const;
    virtual bool HasChildElements() const;
    virtual bool IsCollection() const;
    // Every attribute null, not parsed and at its default; children likewise; the
    // element-was-parsed flag and the character data cleared.
    virtual void SetToDefaults();

    // Parses a document into this record. 0 on success, otherwise Expat's error code
    // (1 when the parser could not be set up). A non-null separator turns namespace
    // processing on: names arrive as URI, separator, local name.
    int FromXML(wxInputStream& in, const char* namespaceSeparator = nullptr);
    int FromXML(const wxString& text, const char* namespaceSeparator = nullptr);

    bool AttributeWasParsed(const void* member) const;
    // Whether the attribute bound to the member holds a secret (of the secret-text kind,
    // or a text declared secret).
    bool IsSecretAttribute(const void* member) const;
    bool ElementWasParsed() const { return m_elementParsed; }
    const wxString& GetCharacterData() const { return m_charData; }
    const XMLObjectPtrList& GetChildren() const { return m_children; }
    // The attribute table, walked in its own (bucket) order by every writer. A record
    // keeps its attributes in a compact form shared with the records of its kind; the
    // first call makes the record's own table, which from then on holds its attributes.
    const XMLAttributeMap& GetAttributes() const;
    bool IsStrict() const { return m_strict; }
    bool TracesSQL() const { return m_traceSQL; }

    // Walks the attributes in table order, each in full (name, kind, member, default,
    // flags), until fn(name, attribute) returns false; false then. The non-const form keeps
    // what fn leaves in the Parsed and Null flags.
    template <class Fn> bool VisitAttributes(Fn&& fn) const
    {
        return VisitAttributes(&Trampoline<const XMLAttribute, Fn>, &fn);
    }
    template <class Fn> bool VisitAttributes(Fn&& fn)
    {
        return VisitAttributes(&Trampoline<XMLAttribute, Fn>, &fn);
    }

    // ---- Writing ----
    // The record as tab-indented XML; `all` writes attributes that hold nothing worth
    // writing too. The byte form writes UTF-8 with CR LF line ends.
    virtual wxTextOutputStream& ToXML(wxTextOutputStream& out, unsigned depth = 0, bool all = false);
    virtual wxOutputStream& ToXML(wxOutputStream& out, unsigned depth = 0, bool all = false);
    // The attribute part of the start tag (a space before each attribute).
    virtual void PrintAttributes(wxTextOutputStream& out, bool all) const;
    virtual void PrintChildElements(wxTextOutputStream& out, unsigned depth, bool all) const;
    // The written form at depth 0 (CR LF line ends).
    wxString toString(bool all = false);

    static wxString QuoteAttribute(const wxString& text) { return QuoteString(text, false); }
    static wxString QuoteCharData(const wxString& text) { return QuoteString(text, true); }
    // The items, each after the first preceded by the separator and a space.
    static wxString Print(const wxArrayString& items, wchar_t separator);

    // Makes this record a copy of the source through its XML text (the text is held in
    // wiped memory only). When the copy fails (no memory, or the text does not parse back
    // into this record), the failure is logged and this record is left at its defaults
    // (or unchanged when nothing could be allocated). TryCopyFrom tells whether it worked.
    XMLObject& CopyFrom(XMLObject& source);
    bool TryCopyFrom(XMLObject& source);
    XMLObject& operator=(XMLObject& source) { return CopyFrom(source); }

    // ---- Lua ----
    // Pushes {tag=, [1]=character data, attr={...}, children...}; true when pushed. False
    // when the table could not be made: nothing is pushed and the Lua error is pending
    // (inside a binding guard: return -1).
    bool toLua(lua_State* L) const;

    // ---- SQLite ----
    // The table is the element name plus "s", the columns are the attribute names. A
    // database prefix must be an identifier (letters, digits, "_", not starting with a
    // digit); any other prefix throws wxSQLite3Exception (-1).
    virtual wxString GetSQLDeleteStatement(const wchar_t* prefix = nullptr) const;
    virtual wxString GetSQLInsertStatement(const wchar_t* prefix = nullptr) const;
    virtual wxString GetSQLLoadStatement(const wchar_t* prefix = nullptr) const;
    virtual wxString GetSQLUpdateStatement(const wchar_t* prefix = nullptr) const;
    virtual int SQLDelete(wxSQLite3Statement& statement) const;
    virtual int SQLDelete(wxSQLite3Database& db, const wchar_t* prefix) const;
    virtual int SQLInsert(wxSQLite3Database& db, wxSQLite3Statement& statement);
    virtual int SQLInsert(wxSQLite3Database& db, const wchar_t* prefix);
    // Loads the current row. False when the row does not fit (an unknown kind) or a hook says so.
    virtual bool SQLLoad(wxSQLite3ResultSet& row);
    // Loads the row with this record's key; false (record at its defaults) when there is none.
    virtual bool SQLLoad(wxSQLite3Database& db, const wchar_t* prefix);
    virtual int SQLUpdate(wxSQLite3Statement& statement) const;
    virtual int SQLUpdate(wxSQLite3Database& db, const wchar_t* prefix) const;

    // Attribute text parsers; the target is written only on success.
    static bool Parse(const wxString& text, wxMemoryBuffer& out);
    static bool Parse(const wxString& text, bool& out);
    static bool Parse(const wxString& text, int& out);
    static bool Parse(const wxString& text, long long& out);
    static bool Parse(const wxString& text, _GUID& out);
    static bool Parse(const wxString& text, wxString& out);
    static bool Parse(const wxString& text, wxSecureString& out);
    static bool Parse(const wxString& text, wxArrayString& out, wchar_t separator);

protected:
    explicit XMLObject(bool keepCharacterData = false, bool strict = true);

    // Declaring attributes (once per member, from the record's constructor). A second
    // declaration under a name already present is ignored.
    void AddAttribute(const wchar_t* name, wxMemoryBuffer* member);
    void AddAttribute(const wchar_t* name, bool* member);
    void AddAttribute(const wchar_t* name, bool* member, bool def);
    void AddAttribute(const wchar_t* name, int* member);
    void AddAttribute(const wchar_t* name, int* member, int def, bool primaryKey = false);
    void AddAttribute(const wchar_t* name, long long* member);
    void AddAttribute(const wchar_t* name, long long* member, long long def, bool primaryKey = false);
    void AddAttribute(const wchar_t* name, wxString* member, bool writeWhenEmpty);
    // A text attribute whose value is a secret (masked wherever values are logged).
    void AddSecretAttribute(const wchar_t* name, wxString* member, bool writeWhenEmpty);
    void AddAttribute(const wchar_t* name, wxSecureString* member);
    void AddAttribute(const wchar_t* name, wxArrayString* member, wchar_t separator);
    void ReplaceAttribute(const wchar_t* oldName, const wchar_t* newName, int* member, int def, bool primaryKey);

    wxString GetAttributeName(const void* member) const;
    // true: null and back to the default; false: not null, value and parsed kept.
    void SetAttributeNull(const void* member, bool null);

    virtual void DeleteChildren();
    virtual XMLObject* ElementNameMatches(const wxString& elementName);
    virtual bool EndAttributes();
    virtual bool EndElement();
    virtual XMLObject* FindChildElement(const wxString& elementName);
    virtual void OnUnhandledAttribute(const wxString& name, const wxString& value);
    virtual void OnUnhandledChildElement(const wxString& elementName);
    virtual bool SetAttribute(const wxString& name, const wxString& value);

    // Called before every element that ToXML writes.
    virtual void BeforePrint();
    static wxString QuoteString(const wxString& text, bool characterData);

    // Element names compare exactly when strict, ignoring case otherwise.
    bool NameEquals(const wxString& name, const wchar_t* expected) const;
    bool TraceXML() const;

    XMLObjectPtrList m_children;

private:
    friend struct XMLParseRun;

    typedef bool (*VisitFn)(void* fn, const wxString& name, XMLAttribute& a);
    template <class A, class Fn> static bool Trampoline(void* fn, const wxString& name, XMLAttribute& a)
    {
        A& entry = a;
        return (*static_cast<std::remove_reference_t<Fn>*>(fn))(name, entry);
    }
    bool VisitAttributes(VisitFn fn, void* user) const;
    bool VisitAttributes(VisitFn fn, void* user);

    XMLAttribute* FindByMember(const void* member) const;
    void Declare(const wchar_t* name, _PrimitiveType kind, void* member, uint32_t flags,
                 XMLAttribute::Default def = XMLAttribute::Default{});
    // Compact form: the attribute at a position of the layout, and storing its state back.
    XMLAttribute Slot(size_t index) const;
    int SlotOf(const void* member) const;
    // Moves to the layout one declaration further on, carrying the states over.
    void MoveTo(const XMLAttributeLayout* next);
    // Makes the record's own table from the compact form (once).
    XMLAttributeMap* Table() const;
    // name and value are scratch texts of the parse, reused for every pair.
    bool SetAttributes(const char** attributes, wxString& name, wxString& value);
    void StartElementHandler(XML_ParserStruct* parser, const wxString& name, const char** attributes);
    void EndElementHandler(XML_ParserStruct* parser, const wxString& name);
    void CharacterDataHandler(const char* text, int len);
    void SetParent(XMLObject* parent, XML_ParserStruct* parser);
    // Names of secret attributes of this record, its children and the records its
    // lists create (for masking them in error reports).
    void CollectSecretNames(wxArrayString& names, int depth) const;

    bool m_strict;
    bool m_keepCharData;
    bool m_elementParsed = false;
    bool m_traceSQL;
    bool m_traceXML;
    wxString m_charData;
    const XMLAttributeLayout* m_layout;
    // Per declared attribute, in layout order: its Parsed and Null flags.
    std::vector<uint8_t> m_state;
    // The record's own table once it has one; the attributes then live there.
    mutable std::atomic<XMLAttributeMap*> m_attributes{nullptr};
    XMLObject* m_parent = nullptr;
};

// Base of every list of records of one type. Owns its children.
class VYK_EXPORT XMLObjectList : public XMLObject {
public:
    ~XMLObjectList() override;

    bool IsCollection() const override { return true; }
    void SetToDefaults() override;

    virtual const wchar_t* ChildElementName() const = 0;
    // A new child record, owned by the caller.
    virtual XMLObject* CreateListElement() const = 0;

    XMLObjectPtrList& Children() { return m_children; }
    const XMLObjectPtrList& Children() const { return m_children; }
    // 0: no limit.
    long long GetChildLimit() const { return m_childLimit; }
    void SetChildLimit(long long limit) { m_childLimit = limit; }
    bool IsUnwrapped() const { return m_unwrapped; }

    using XMLObject::ToXML;
    // Nothing for an empty list; only the children for an unwrapped list without attributes.
    wxTextOutputStream& ToXML(wxTextOutputStream& out, unsigned depth = 0, bool all = false) override;
    XMLObjectList& operator=(XMLObjectList& source)
    {
        CopyFrom(source);
        return *this;
    }

    // Rows of the children, through one statement prepared from the first child's text
    // (no database prefix). 0 for an empty list.
    using XMLObject::SQLInsert;
    using XMLObject::SQLUpdate;
    using XMLObject::SQLDelete;
    using XMLObject::SQLLoad;
    virtual int SQLInsert(wxSQLite3Database& db);
    int SQLInsert(wxSQLite3Database& db, wxSQLite3Statement& statement) override;
    virtual int SQLUpdate(wxSQLite3Database& db) const;
    int SQLUpdate(wxSQLite3Statement& statement) const override;
    virtual int SQLDelete(wxSQLite3Database& db) const;
    int SQLDelete(wxSQLite3Statement& statement) const override;
    // Every row of the list's table, one child per row (the old children are deleted).
    virtual bool SQLLoad(wxSQLite3Database& db);
    // One child per remaining row of the result set.
    bool SQLLoad(wxSQLite3ResultSet& rows) override;

protected:
    explicit XMLObjectList(bool strict = true, bool unwrapped = false);

    void DeleteChildren() override;
    XMLObject* ElementNameMatches(const wxString& elementName) override;

    long long m_childLimit = 0;
    bool m_unwrapped;
};

} // namespace VykCore

// The five accessors of one attribute of a record, for the attribute bound to
// `member` with the accessor stem `Stem`:
//   AttrStem() the XML name, GetStem() the value, SetStem(v) stores and clears null,
//   SetStemNull(b) null and default (true) or present (false), HasStem() parsed.
// Value kinds (bool, int, long long, and enumerations kept in an int member):
#define VYK_XML_VALUE_ACCESSORS(Type, Stem, member)                                                 \
    wxString Attr##Stem() const { return GetAttributeName(&(member)); }                            \
    Type Get##Stem() const { return static_cast<Type>(member); }                                   \
    void Set##Stem(Type value)                                                                     \
    {                                                                                              \
        member = static_cast<decltype(member)>(value);                                             \
        SetAttributeNull(&(member), false);                                                        \
    }                                                                                              \
    void Set##Stem##Null(bool null) { SetAttributeNull(&(member), null); }                         \
    bool Has##Stem() const { return AttributeWasParsed(&(member)); }

// Text kinds: the setter takes a wxString, wide text or UTF-8 text.
#define VYK_XML_STRING_ACCESSORS(Stem, member)                                                      \
    wxString Attr##Stem() const { return GetAttributeName(&(member)); }                            \
    const wxString& Get##Stem() const { return member; }                                           \
    void Set##Stem(const wxString& value)                                                          \
    {                                                                                              \
        member = value;                                                                            \
        SetAttributeNull(&(member), false);                                                        \
    }                                                                                              \
    void Set##Stem(const wchar_t* value) { Set##Stem(value ? wxString(value) : wxString()); }      \
    void Set##Stem(const char* value) { Set##Stem(value ? wxString::FromUTF8(value) : wxString()); } \
    void Set##Stem##Null(bool null) { SetAttributeNull(&(member), null); }                         \
    bool Has##Stem() const { return AttributeWasParsed(&(member)); }

// Secret text: the setter takes the same three forms and keeps the text masked.
#define VYK_XML_SECRET_ACCESSORS(Stem, member)                                                      \
    wxString Attr##Stem() const { return GetAttributeName(&(member)); }                            \
    const wxSecureString& Get##Stem() const { return member; }                                     \
    void Set##Stem(const wxSecureString& value)                                                    \
    {                                                                                              \
        member = value;                                                                            \
        SetAttributeNull(&(member), false);                                                        \
    }                                                                                              \
    void Set##Stem(const wxString& value)                                                          \
    {                                                                                              \
        member.assign(value);                                                                      \
        SetAttributeNull(&(member), false);                                                        \
    }                                                                                              \
    void Set##Stem(const wchar_t* value)                                                           \
    {                                                                                              \
        member.assign(value);                                                                      \
        SetAttributeNull(&(member), false);                                                        \
    }                                                                                              \
    void Set##Stem(const char* value)                                                              \
    {                                                                                              \
        member.assign(value);                                                                      \
        SetAttributeNull(&(member), false);                                                        \
    }                                                                                              \
    void Set##Stem##Null(bool null) { SetAttributeNull(&(member), null); }                         \
    bool Has##Stem() const { return AttributeWasParsed(&(member)); }

// Other kinds held by reference (wxArrayString, wxMemoryBuffer).
#define VYK_XML_REF_ACCESSORS(Type, Stem, member)                                                   \
    wxString Attr##Stem() const { return GetAttributeName(&(member)); }                            \
    const Type& Get##Stem() const { return member; }                                               \
    void Set##Stem(const Type& value)                                                              \
    {                                                                                              \
        member = value;                                                                            \
        SetAttributeNull(&(member), false);                                                        \
    }                                                                                              \
    void Set##Stem##Null(bool null) { SetAttributeNull(&(member), null); }                         \
    bool Has##Stem() const { return AttributeWasParsed(&(member)); }
