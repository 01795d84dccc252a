/*
 * Reads XML through Expat into objects whose members are bound to attribute names. FromXML resets
 * the object tree and feeds the stream in chunks; Expat's callbacks go through XMLParseRun to the
 * current object, which finds the target by element name, sets its attributes and makes it current
 * until its end tag. Bindings live in layouts shared by records of one kind plus a state byte per
 * attribute, until a record gets a map of its own; attribute methods therefore look for the map
 * first. Lists create their children while matching names, and own them.
 */
#include "xml/XMLObject.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
// Expat is built with DTD support (entity-expansion protection lives there).
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include <openssl/crypto.h>
#include <wx/mstream.h>

#include "common/StringUtil.h"
#include "xml/XMLText.h"
#include "logging/Log.h"

#include <wx/listimpl.cpp>

namespace VykCore {

// Expands to the list's code, for which wx/listimpl.cpp has to be included first.
WX_DEFINE_LIST(XMLObjectPtrList);

namespace {

const wchar_t kBaseElementName[] = L"-BaseXmlObject-";
// With full reads, the first 64 KB arrive in 32 chunks of this size.
const size_t kReadChunk = 2048;
// Past this much input the chunks are this size.
const size_t kGrowChunksAfter = 64 * 1024;
// Expat rescans a token that spans chunks from its start with every chunk, so a huge
// token read in small chunks costs quadratic time: while a token is pending the chunk
// grows with it (the pending bytes), which keeps the cost linear; the chunk never grows
// with the document itself.
const size_t kMaxChunk = 64 * 1024 * 1024;

// Entity expansion: Expat's protection stays on, with a tighter bound than its
// defaults; records never use more than a handful of entity references.
const float kMaxAmplification = 20.0f;
// Expat compares the ratio with its maximum only once this many bytes, direct and expanded
// together, have been processed, so short documents may exceed it.
const unsigned long long kAmplificationThreshold = 1024 * 1024;

// The three functions have to stay a set: a block from OpenSSL's allocator must be resized and
// released by the same allocator.
void* XmlMalloc(size_t n)
{
    return CRYPTO_malloc(n, OPENSSL_FILE, OPENSSL_LINE);
}
void* XmlRealloc(void* p, size_t n)
{
    return CRYPTO_realloc(p, n, OPENSSL_FILE, OPENSSL_LINE);
}
void XmlFree(void* p)
{
    CRYPTO_free(p, OPENSSL_FILE, OPENSSL_LINE);
}
const XML_Memory_Handling_Suite kMemorySuite = {XmlMalloc, XmlRealloc, XmlFree};

// A rough filter only: "-" is accepted at any place, so "1-2" passes, and so does an empty text.
// The callers deal with both.
bool OnlyNumberChars(const wxString& text)
{
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxUniChar c = *it;
        if (!((c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

} // namespace

// State of one FromXML call, reached from Expat's user data.
struct XMLParseRun {
    // The object FromXML was called on. This and the next two are set there before the first
    // callback can run.
    XMLObject* root;
    // The object that gets the next event. SetParent moves it down to a child, EndElementHandler
    // back up to the parent.
    XMLObject* current;
    // Created and freed by FromXML, not by this struct.
    XML_Parser parser;
    int depth = 0;     // elements open, known or not
    int skipDepth = 0; // elements open inside an element that found no taker
    // Scratch texts reused for every element and attribute (wiped after each use).
    wxString elementName, attrName, attrValue;

    XMLParseRun() = default;
    // Expat keeps this object's address as its user data, so the callbacks would miss a copy.
    XMLParseRun(const XMLParseRun&) = delete;
    XMLParseRun& operator=(const XMLParseRun&) = delete;
    // A parse ended by an exception may leave a value behind in the scratch texts.
    ~XMLParseRun()
    {
        Scrub(attrName);
        Scrub(attrValue);
    }

    static XMLParseRun& Of(XML_Parser p) { return *static_cast<XMLParseRun*>(XML_GetUserData(p)); }

    // XML_UseParserAsHandlerArg makes the first argument the parser itself rather than the user
    // data, so the run is fetched from the parser.
    static void XMLCALL Start(void* arg, const XML_Char* name, const XML_Char** atts)
    {
        XML_Parser p = static_cast<XML_Parser>(arg);
        XMLParseRun& run = Of(p);
        try {
            AssignParserName(run.elementName, name);
            run.current->StartElementHandler(p, run.elementName, atts);
        } catch (...) {
            run.AbortOnException();
        }
    }
    static void XMLCALL End(void* arg, const XML_Char* name)
    {
        XML_Parser p = static_cast<XML_Parser>(arg);
        XMLParseRun& run = Of(p);
        try {
            AssignParserName(run.elementName, name);
            run.current->EndElementHandler(p, run.elementName);
        } catch (...) {
            run.AbortOnException();
        }
    }
    static void XMLCALL Chars(void* arg, const XML_Char* s, int len)
    {
        XML_Parser p = static_cast<XML_Parser>(arg);
        XMLParseRun& run = Of(p);
        try {
            // While an element is being skipped, the object that found no taker for it is still
            // current and would otherwise collect the skipped text as its own.
            if (run.skipDepth == 0)
                run.current->CharacterDataHandler(s, len);
        } catch (...) {
            run.AbortOnException();
        }
    }

    // Nothing may unwind through Expat: an exception from a handler (memory, a
    // record's hook) ends the parse like any other abort.
    void AbortOnException() noexcept
    {
        try {
            // Rethrows the exception being handled to find out its type, so this method may be
            // called only from within a catch block.
            throw;
        } catch (const std::exception& e) {
            // Logging can throw as well, for example when memory is short, and leaving a noexcept
            // method that way would end the process.
            try {
                VYK_LOG(wxLOG_Error, "Aborting parsing at %s: %s", Position(), e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                VYK_LOG(wxLOG_Error, "Aborting parsing at %s: unexpected exception", Position());
            } catch (...) {
            }
        }
        // Expat may still deliver some events after XML_StopParser, so the handlers are removed
        // first; none of them then reaches a half-read record.
        XML_SetElementHandler(parser, nullptr, nullptr);
        XML_SetCharacterDataHandler(parser, nullptr);
        XML_StopParser(parser, XML_FALSE);
    }

    // Logs the reason, then stops the parser for good; the running XML_ParseBuffer
    // then fails with XML_ERROR_ABORTED.
    void Abort(const wxString& message)
    {
        VYK_LOG(wxLOG_Error, "%s", message);
        XML_SetElementHandler(parser, nullptr, nullptr);
        XML_SetCharacterDataHandler(parser, nullptr);
        XML_StopParser(parser, XML_FALSE);
    }
    wxString Position() const
    {
        // Expat's size and index types change width with its build options; the casts fix them to
        // what %lld reads.
        return wxString::Format("XML source line %lld, column %lld, byte %lld",
                                static_cast<long long>(XML_GetCurrentLineNumber(parser)),
                                static_cast<long long>(XML_GetCurrentColumnNumber(parser)),
                                static_cast<long long>(XML_GetCurrentByteIndex(parser)));
    }
    void ReportError(const char* lastChunk, size_t lastLen);
};

// ---------------------------------------------------------------------------------
// Attributes

unsigned long XMLAttributeNameHash::operator()(const wxString& name) const
{
    // Exactly 32 bits, so that overflow wraps the same way where unsigned long has 64 bits. The
    // hash influences the order in which the attribute table is walked, so changing it changes
    // that order.
    uint32_t hash = 0;
    auto step = [&hash](uint32_t unit) {
        hash += unit;
        hash += (hash << 10);
        hash ^= (hash >> 6);
    };
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        uint32_t c = static_cast<uint32_t>((*it).GetValue());
        // A character beyond 0xFFFF is hashed as its two surrogates, which gives the same result
        // for 16-bit and 32-bit wchar_t: 0x1F600 is stepped as 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            step(0xD800 + (c >> 10));
            step(0xDC00 + (c & 0x3FF));
        } else {
            step(c);
        }
    }
    hash += (hash << 3);
    hash ^= (hash >> 11);
    hash += (hash << 15);
    return hash;
}

void XMLAttribute::SetToDefault()
{
    // Only the state changes; HasDefault and the other flags of the declaration stay for the next
    // reset.
    m_flags &= ~Parsed;
    m_flags |= Null;
    switch (m_type) {
    case PT_MemoryBuffer:
        static_cast<wxMemoryBuffer*>(m_member)->SetDataLen(0);
        break;
    case PT_Bool:
        *static_cast<bool*>(m_member) = Has(HasDefault) ? m_default.b : false;
        break;
    case PT_Int:
        *static_cast<int*>(m_member) = Has(HasDefault) ? m_default.i : 0;
        break;
    case PT_Int64:
        *static_cast<long long*>(m_member) = Has(HasDefault) ? m_default.ll : 0;
        break;
    case PT_String:
        // Texts have no stored default to go back to; for them HasDefault has another meaning, set
        // in AddAttribute.
        static_cast<wxString*>(m_member)->Empty();
        break;
    case PT_SecureString:
        static_cast<wxSecureString*>(m_member)->Scrub();
        break;
    case PT_StringArray:
        static_cast<wxArrayString*>(m_member)->Empty();
        break;
    default:
        VYK_LOG(wxLOG_Error, "XMLAttribute::SetToDefault() - unknown type '%d'", static_cast<int>(m_type));
        break;
    }
}

void Tokenize(wxArrayString& out, const wxString& text, const wxString& delimiters)
{
    SplitString(text, delimiters, out);
}

// ---------------------------------------------------------------------------------
// Attribute layouts
//
// Records of one kind declare the same attributes in the same order, so what a
// declaration fixes (name, kind, default, the member's place in the record) is kept once
// per sequence of declarations, in a tree of layouts shared by the process: a record
// starts at the empty layout and every declaration moves it to the layout one step
// further, created on first use. The table order of a layout is the order the record's
// own table would walk after the same declarations (the table is replayed to find it).
// A record keeps only its layout and one byte of state per attribute.

struct XMLAttributeLayout {
    struct Entry {
        const wxString* name = nullptr; // interned, lives as long as the process
        _PrimitiveType type = PT_String;
        XMLAttribute::Default def{};
        uint32_t flags = 0;    // HasDefault, PrimaryKey
        // Relative rather than an address, so one layout serves each record of the kind: the
        // record's own address is added to reach the member.
        ptrdiff_t offset = 0;  // of the member from the record
    };
    // Layouts one step further from a layout; past this many (members outside the
    // record, defaults that differ per record) records make their own tables instead.
    static const int kMaxNext = 64;

    // Null only for the empty layout. Following these links back gives the whole sequence of
    // declarations, newest first.
    const XMLAttributeLayout* parent = nullptr;
    bool erase = false; // the step from the parent: the entry declared, or removed
    Entry step;
    std::vector<Entry> entries;  // in table order
    // Lets MoveTo carry the states over. If "name" is declared after "id" and the table puts it
    // first, entries are name, id and this is -1, 0.
    std::vector<int> fromParent; // per entry its position in the parent's, -1 when new
    // Lets a record reserve its state bytes once instead of growing with each declaration.
    std::atomic<size_t> hint{0}; // the most entries of any layout reached from here
    // Filled from the front without gaps and not cleared again, so a search may stop at the first
    // null.
    std::atomic<XMLAttributeLayout*> next[kMaxNext] = {};
    // Name -> position, open addressing over a power-of-two table keyed by the name's
    // length and a few of its characters; made when first asked for.
    struct IndexSlot {
        const wchar_t* chars = nullptr; // the interned name's
        size_t length = 0;
        int at = -1; // -1: free
    };
    mutable std::atomic<bool> indexReady{false};
    mutable std::vector<IndexSlot> index;

    static size_t NameKey(const wchar_t* name, size_t length)
    {
        // The formula below reads the last character, which an empty name does not have.
        if (length == 0)
            return 0;
        // Picks the first, last and middle characters. For "id" these are 'i', 'd' and, at 2 / 2 =
        // 1, 'd' again. Names with equal keys are told apart by the full comparison in Find.
        return length * 0x9E3779B1u ^ static_cast<size_t>(name[0]) * 0x85EBCA77u ^
               static_cast<size_t>(name[length - 1]) * 0xC2B2AE3Du ^ static_cast<size_t>(name[length / 2]) * 31u;
    }
    int FindName(const wchar_t* name) const
    {
        // A plain walk on purpose: it is also called with g_layoutLock held, where building the
        // index would lock the same mutex a second time.
        for (size_t i = 0; i < entries.size(); ++i)
            if (std::wcscmp(entries[i].name->wc_str(), name) == 0)
                return static_cast<int>(i);
        return -1;
    }
    int Find(const wxString& name) const
    {
        // The acquire pairs with the release in MakeIndex: once this reads true, the index is
        // complete and no longer changes.
        if (!indexReady.load(std::memory_order_acquire))
            MakeIndex();
        const wchar_t* chars = name.wc_str();
        const size_t length = name.length();
        const size_t mask = index.size() - 1;
        // Linear probing that wraps at the end through the mask. It ends for unknown names too,
        // because at least half of the slots are free.
        for (size_t slot = NameKey(chars, length) & mask;; slot = (slot + 1) & mask) {
            const IndexSlot& e = index[slot];
            if (e.at < 0)
                return -1;
            if (e.length == length && std::wmemcmp(e.chars, chars, length) == 0)
                return e.at;
        }
    }
    void MakeIndex() const;
    int FindOffset(ptrdiff_t offset) const
    {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].offset == offset)
                return static_cast<int>(i);
        return -1;
    }
};

namespace {

// The flags that change while a record lives, and so the ones kept in its state bytes. The others
// are fixed by the declaration and come from the layout.
const uint8_t kStateFlags = XMLAttribute::Parsed | XMLAttribute::Null;

// Guards the growth of the layout tree, the name set, the building of an index and the creation of
// a record's own table. It is not recursive, so code running under it must not call Find or Table.
std::mutex g_layoutLock;

const XMLAttributeLayout* EmptyLayout()
{
    // Not freed, so the layout pointers in records stay valid even while static objects are being
    // destroyed.
    static const XMLAttributeLayout* empty = new XMLAttributeLayout;
    return empty;
}

// One copy of every attribute name (under g_layoutLock).
const wxString* Intern(const wchar_t* name)
{
    // Elements of a std::set keep their address when others are inserted, so the returned pointer
    // stays good. A name seen before gives the existing copy.
    static std::set<wxString>* names = new std::set<wxString>;
    return &*names->insert(wxString(name)).first;
}

bool SameStep(const XMLAttributeLayout& layout, bool erase, const wchar_t* name,
              const XMLAttributeLayout::Entry& e)
{
    // Works only for layouts made by Step; the empty layout has no step name to compare.
    if (layout.erase != erase || std::wcscmp(layout.step.name->wc_str(), name) != 0)
        return false;
    // A removal is told by its name alone. A declaration must match in full, and the default is
    // compared byte by byte, including bytes its used member does not cover, so callers start from
    // an initialised Default.
    return erase || (layout.step.type == e.type && layout.step.flags == e.flags && layout.step.offset == e.offset &&
                     std::memcmp(&layout.step.def, &e.def, sizeof e.def) == 0);
}

// Replays the declarations that lead to `layout` into a table of the record kind's own
// (size 5, as every record's table is made); `value` gives each inserted entry's value.
template <class Value>
void Replay(const XMLAttributeLayout* layout, XMLAttributeMap& table, Value value)
{
    std::vector<const XMLAttributeLayout*> chain;
    for (const XMLAttributeLayout* l = layout; l && l->parent; l = l->parent)
        chain.push_back(l);
    // The chain was collected newest first and is replayed backwards, because the order of inserts
    // and erases can influence the order in which the table is walked.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->erase)
            table.erase(*(*it)->step.name);
        else
            table.insert(XMLAttributeMap::value_type(*(*it)->step.name, value(*(*it)->step.name)));
    }
}

// The layout one step from `from` when some record took that step before; null otherwise.
const XMLAttributeLayout* KnownStep(const XMLAttributeLayout* from, bool erase, const wchar_t* name,
                                    const XMLAttributeLayout::Entry& e)
{
    for (int i = 0; i < XMLAttributeLayout::kMaxNext; ++i) {
        // No lock is held here. The acquire pairs with the release store in Step, so a layout
        // found this way is fully built.
        const XMLAttributeLayout* n = from->next[i].load(std::memory_order_acquire);
        if (!n)
            break;
        if (SameStep(*n, erase, name, e))
            return n;
    }
    return nullptr;
}

// The layout one step from `from`; null when `from` has no room for another one.
const XMLAttributeLayout* Step(const XMLAttributeLayout* from, bool erase, const wchar_t* name,
                               const XMLAttributeLayout::Entry& e)
{
    // Usually ends here without the lock, once a first record of the kind has been made.
    if (const XMLAttributeLayout* known = KnownStep(from, erase, name, e))
        return known;
    XMLAttributeLayout* head = const_cast<XMLAttributeLayout*>(from);
    std::lock_guard<std::mutex> lock(g_layoutLock);
    int free = -1;
    // Searched again under the lock, since another thread may have added the same step after the
    // first look. Without this the step could be stored twice.
    for (int i = 0; i < XMLAttributeLayout::kMaxNext; ++i) {
        const XMLAttributeLayout* n = head->next[i].load(std::memory_order_acquire);
        if (!n) {
            free = i;
            break;
        }
        if (SameStep(*n, erase, name, e))
            return n;
    }
    // All kMaxNext places are taken. The callers answer null by giving the record a table of its
    // own.
    if (free < 0)
        return nullptr;
    std::unique_ptr<XMLAttributeLayout> made(new XMLAttributeLayout);
    made->parent = from;
    made->erase = erase;
    made->step = e;
    // The entry comes without a name, and the caller's characters may not live as long as the
    // layout.
    made->step.name = Intern(name);
    // Starts with the same size as the table made in Table(), so that both are walked in the same
    // order.
    XMLAttributeMap table(5);
    Replay(made.get(), table, [](const wxString&) { return XMLAttribute(); });
    for (XMLAttributeMap::iterator it = table.begin(); it != table.end(); ++it) {
        // A name known to the parent keeps its entry; the one unknown name is the step just
        // declared. After a removal there is no unknown name, and the erased one is simply
        // missing.
        const int old = from->FindName(it->first.wc_str());
        if (old >= 0) {
            made->entries.push_back(from->entries[static_cast<size_t>(old)]);
        } else {
            made->entries.push_back(made->step);
        }
        made->fromParent.push_back(old);
    }
    const size_t size = made->entries.size();
    made->hint.store(size, std::memory_order_relaxed);
    // Up to the first declaration (the empty layout is shared by every kind of record).
    for (const XMLAttributeLayout* l = from; l && l->parent; l = l->parent) {
        // Raises the hint along the way back. Once a record with 12 attributes has been built, the
        // next of its kind reserves 12 state bytes at its first declaration. A stale value costs
        // only a reallocation, so relaxed order is enough.
        auto& hint = const_cast<XMLAttributeLayout*>(l)->hint;
        if (hint.load(std::memory_order_relaxed) < size)
            hint.store(size, std::memory_order_relaxed);
    }
    // The last step: from here on other threads can reach the layout without the lock, so nothing
    // but its hint, next and index may change any more.
    head->next[free].store(made.get(), std::memory_order_release);
    return made.release();
}

} // namespace

void XMLAttributeLayout::MakeIndex() const
{
    std::lock_guard<std::mutex> lock(g_layoutLock);
    // Another thread may have built the index while this one waited for the lock.
    if (indexReady.load(std::memory_order_relaxed))
        return;
    // At least twice as many slots as entries, which keeps the probing short and guarantees a free
    // slot: 8 slots up to 4 entries, 16 for 5 to 8.
    size_t size = 8;
    while (size < 2 * entries.size())
        size *= 2;
    index.assign(size, IndexSlot());
    for (size_t i = 0; i < entries.size(); ++i) {
        const wxString& name = *entries[i].name;
        size_t slot = NameKey(name.wc_str(), name.length()) & (size - 1);
        // Has to probe exactly as Find does, or Find would stop at a free slot before reaching the
        // name.
        while (index[slot].at >= 0)
            slot = (slot + 1) & (size - 1);
        index[slot] = IndexSlot{name.wc_str(), name.length(), static_cast<int>(i)};
    }
    indexReady.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------
// Construction and the attribute table

XMLObject::XMLObject(bool keepCharacterData, bool strict)
    : m_strict(strict), m_keepCharData(keepCharacterData), m_traceSQL(LogTraceIsEnabled(L"SQL")),
      m_traceXML(LogTraceIsEnabled(L"XML")), m_layout(EmptyLayout())
{
}

XMLObject::~XMLObject()
{
    // Null unless the record was switched to a table of its own; deleting null does nothing.
    delete m_attributes.load();
    // A plain record does not own its children.
    m_children.DeleteContents(false);
    // Only unlinks what is left. A list has already deleted its children in its own destructor,
    // which runs before this one.
    m_children.Clear();
}

XMLAttribute XMLObject::Slot(size_t index) const
{
    const XMLAttributeLayout::Entry& e = m_layout->entries[index];
    // A temporary view of one attribute. Values written through m_member reach the record at once,
    // but changed flags are lost unless the caller stores them back in m_state.
    XMLAttribute a;
    a.m_type = e.type;
    a.m_member = const_cast<char*>(reinterpret_cast<const char*>(this)) + e.offset;
    a.m_default = e.def;
    a.m_flags = e.flags | m_state[index];
    return a;
}

int XMLObject::SlotOf(const void* member) const
{
    // An address that was not declared finds no entry and gives -1.
    return m_layout->FindOffset(static_cast<const char*>(member) - reinterpret_cast<const char*>(this));
}

void XMLObject::MoveTo(const XMLAttributeLayout* next)
{
    const size_t size = next->entries.size();
    const size_t hint = next->hint.load(std::memory_order_relaxed);
    if (m_state.capacity() < hint)
        m_state.reserve(hint);
    // The new states are put together aside because m_state is still being read and a new entry
    // can shift the old ones. Up to 64 attributes this needs no heap memory.
    uint8_t small[64];
    std::vector<uint8_t> large;
    uint8_t* states = small;
    if (size > sizeof small) {
        large.resize(size);
        states = large.data();
    }
    for (size_t i = 0; i < size; ++i) {
        // With fromParent -1, 0 and the old state Parsed, the result is Null, Parsed: the new
        // attribute starts as null and the old one keeps its state at its new place.
        const int from = next->fromParent[i];
        states[i] = from < 0 ? uint8_t(XMLAttribute::Null) : m_state[static_cast<size_t>(from)];
    }
    m_state.assign(states, states + size);
    m_layout = next;
}

XMLAttributeMap* XMLObject::Table() const
{
    if (XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire))
        return table;
    // Tested again under the lock so that two threads asking at once get the same table and
    // neither replaces the other's.
    std::lock_guard<std::mutex> lock(g_layoutLock);
    if (XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire))
        return table;
    std::unique_ptr<XMLAttributeMap> table(new XMLAttributeMap(5));
    Replay(m_layout, *table, [this](const wxString& name) {
        const int i = m_layout->FindName(name.wc_str());
        // A name that was declared and replaced later is missing from the final layout. It gets an
        // empty entry here, which a later step of the replay erases.
        return i >= 0 ? Slot(static_cast<size_t>(i)) : XMLAttribute();
    });
    // The compact form stays as it is (a reader on another thread may still walk it)
    // and is no longer used.
    m_attributes.store(table.get(), std::memory_order_release);
    return table.release();
}

const XMLAttributeMap& XMLObject::GetAttributes() const
{
    // Switches the record to its own table for good, even though the method is const.
    // EnumAttributes and VisitAttributes walk the attributes without that cost.
    return *Table();
}

void XMLObject::Declare(const wchar_t* name, _PrimitiveType kind, void* member, uint32_t flags,
                        XMLAttribute::Default def)
{
    XMLAttribute entry;
    entry.m_type = kind;
    entry.m_member = member;
    entry.m_default = def;
    // Each attribute is null until it is parsed or set. The layout gets the flags without this
    // mark, since it describes the declaration and not one record's state.
    entry.m_flags = flags | XMLAttribute::Null;
    if (!m_attributes.load(std::memory_order_acquire)) {
        XMLAttributeLayout::Entry e;
        e.type = kind;
        e.def = def;
        e.flags = flags;
        // Assumes that the member lies at this distance in each record of the kind; a member
        // elsewhere yields a layout that other records can hardly share.
        e.offset = static_cast<const char*>(member) - reinterpret_cast<const char*>(this);
        // A step another record took declared a name its layout did not have yet.
        if (const XMLAttributeLayout* next = KnownStep(m_layout, false, name, e)) {
            MoveTo(next);
            return;
        }
        // The first declaration under a name stays.
        if (m_layout->FindName(name) >= 0)
            return;
        // Null means that the layout has no place for another step; the code then falls through
        // and creates the record's own table.
        if (const XMLAttributeLayout* next = Step(m_layout, false, name, e)) {
            MoveTo(next);
            return;
        }
    }
    // The first declaration under a name stays; insert leaves it as it is.
    Table()->insert(XMLAttributeMap::value_type(wxString(name), entry));
}

void XMLObject::AddAttribute(const wchar_t* name, wxMemoryBuffer* member)
{
    Declare(name, PT_MemoryBuffer, member, 0);
}
void XMLObject::AddAttribute(const wchar_t* name, bool* member)
{
    Declare(name, PT_Bool, member, 0);
}
void XMLObject::AddAttribute(const wchar_t* name, bool* member, bool def)
{
    XMLAttribute::Default d{};
    d.b = def;
    Declare(name, PT_Bool, member, XMLAttribute::HasDefault, d);
}
void XMLObject::AddAttribute(const wchar_t* name, int* member)
{
    Declare(name, PT_Int, member, 0);
}
void XMLObject::AddAttribute(const wchar_t* name, int* member, int def, bool primaryKey)
{
    XMLAttribute::Default d{};
    d.i = def;
    Declare(name, PT_Int, member, XMLAttribute::HasDefault | (primaryKey ? uint32_t(XMLAttribute::PrimaryKey) : 0u), d);
}
void XMLObject::AddAttribute(const wchar_t* name, long long* member)
{
    Declare(name, PT_Int64, member, 0);
}
void XMLObject::AddAttribute(const wchar_t* name, long long* member, long long def, bool primaryKey)
{
    XMLAttribute::Default d{};
    d.ll = def;
    Declare(name, PT_Int64, member, XMLAttribute::HasDefault | (primaryKey ? uint32_t(XMLAttribute::PrimaryKey) : 0u),
            d);
}
void XMLObject::AddAttribute(const wchar_t* name, wxString* member, bool writeWhenEmpty)
{
    // For texts HasDefault carries the writeWhenEmpty choice, inverted. There is no default text
    // behind it.
    Declare(name, PT_String, member, writeWhenEmpty ? 0u : uint32_t(XMLAttribute::HasDefault));
}
void XMLObject::AddSecretAttribute(const wchar_t* name, wxString* member, bool writeWhenEmpty)
{
    // Stored and parsed like any other text; the flag is what IsSecretAttribute and the trace in
    // SetAttribute look at.
    Declare(name, PT_String, member,
            XMLAttribute::Secret | (writeWhenEmpty ? 0u : uint32_t(XMLAttribute::HasDefault)));
}
void XMLObject::AddAttribute(const wchar_t* name, wxSecureString* member)
{
    Declare(name, PT_SecureString, member, 0);
}
void XMLObject::AddAttribute(const wchar_t* name, wxArrayString* member, wchar_t separator)
{
    XMLAttribute::Default d{};
    // An array has no default value, so its separator travels in that place; SetAttribute hands it
    // to Parse.
    d.separator = separator;
    Declare(name, PT_StringArray, member, XMLAttribute::HasDefault, d);
}

void XMLObject::ReplaceAttribute(const wchar_t* oldName, const wchar_t* newName, int* member, int def,
                                 bool primaryKey)
{
    if (!m_attributes.load(std::memory_order_acquire)) {
        if (m_layout->FindName(oldName) >= 0) {
            // The removal is a step in the layout tree too, so records that replace the same
            // attribute go on sharing layouts. The empty entry is not compared for removals.
            const XMLAttributeLayout* next = Step(m_layout, true, oldName, XMLAttributeLayout::Entry());
            if (next)
                MoveTo(next);
            else
                Table()->erase(wxString(oldName));
        }
    } else {
        Table()->erase(wxString(oldName));
    }
    // Runs even when the old name was not declared, so the new attribute exists in either case.
    AddAttribute(newName, member, def, primaryKey);
}

XMLAttribute* XMLObject::FindByMember(const void* member) const
{
    // Creates the table when there is none, so callers first check whether the record still uses
    // the compact form.
    XMLAttributeMap* table = Table();
    for (XMLAttributeMap::iterator it = table->begin(); it != table->end(); ++it)
        if (it->second.m_member == member)
            return &it->second;
    return nullptr;
}

wxString XMLObject::GetAttributeName(const void* member) const
{
    if (const XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire)) {
        for (XMLAttributeMap::const_iterator it = table->begin(); it != table->end(); ++it)
            if (it->second.m_member == member)
                return it->first;
        return wxString();
    }
    const int i = SlotOf(member);
    return i >= 0 ? *m_layout->entries[static_cast<size_t>(i)].name : wxString();
}

void XMLObject::SetAttributeNull(const void* member, bool null)
{
    if (!m_attributes.load(std::memory_order_acquire)) {
        const int i = SlotOf(member);
        if (i < 0)
            return;
        // Setting null also puts the default into the member and drops the Parsed mark. Clearing
        // null changes only that one flag and leaves the value alone.
        XMLAttribute a = Slot(static_cast<size_t>(i));
        if (null)
            a.SetToDefault();
        else
            a.m_flags &= ~XMLAttribute::Null;
        m_state[static_cast<size_t>(i)] = static_cast<uint8_t>(a.m_flags & kStateFlags);
        return;
    }
    XMLAttribute* a = FindByMember(member);
    if (!a)
        return;
    if (null)
        a->SetToDefault();
    else
        a->m_flags &= ~XMLAttribute::Null;
}

bool XMLObject::AttributeWasParsed(const void* member) const
{
    if (!m_attributes.load(std::memory_order_acquire)) {
        const int i = SlotOf(member);
        // True only if the latest text given to SetAttribute was accepted and the attribute has
        // not been reset since.
        return i >= 0 && (m_state[static_cast<size_t>(i)] & XMLAttribute::Parsed) != 0;
    }
    const XMLAttribute* a = FindByMember(member);
    return a && a->Has(XMLAttribute::Parsed);
}

bool XMLObject::IsSecretAttribute(const void* member) const
{
    if (const XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire)) {
        for (XMLAttributeMap::const_iterator it = table->begin(); it != table->end(); ++it)
            if (it->second.m_member == member)
                return it->second.m_type == PT_SecureString || it->second.Has(XMLAttribute::Secret);
        return false;
    }
    const int i = SlotOf(member);
    if (i < 0)
        return false;
    const XMLAttributeLayout::Entry& e = m_layout->entries[static_cast<size_t>(i)];
    // An attribute is secret either by its type or by the flag from AddSecretAttribute.
    return e.type == PT_SecureString || (e.flags & XMLAttribute::Secret) != 0;
}

void XMLObject::SetToDefaults()
{
    if (XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire)) {
        for (XMLAttributeMap::iterator it = table->begin(); it != table->end(); ++it)
            it->second.SetToDefault();
    } else {
        for (size_t i = 0; i < m_state.size(); ++i) {
            XMLAttribute a = Slot(i);
            a.SetToDefault();
            m_state[i] = static_cast<uint8_t>(a.m_flags & kStateFlags);
        }
    }
    // Member records and lists are reset in depth. A list reaches this loop without children,
    // because its override deletes them first.
    for (XMLObjectPtrList::iterator it = m_children.begin(); it != m_children.end(); ++it)
        (*it)->SetToDefaults();
    // Without this, the next parse would look for the record's own element among its children.
    m_elementParsed = false;
    m_charData.clear();
}

// ---------------------------------------------------------------------------------
// Tree and enumeration

void XMLObject::AddChild(XMLObject* child)
{
    // Only links the object: a plain record leaves ownership with the caller, a list deletes what
    // was added. Null is ignored.
    if (child)
        m_children.Append(child);
}

bool XMLObject::HasChildElements() const
{
    return !m_children.empty();
}

bool XMLObject::IsCollection() const
{
    return false;
}

const wchar_t* XMLObject::GetElementName() const
{
    return kBaseElementName;
}

bool XMLObject::EnumAttributes(AttributeCallback cb, void* user) const
{
    if (const XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire)) {
        // The first false from the callback ends the walk and becomes the result; true means that
        // each attribute was visited.
        for (XMLAttributeMap::const_iterator it = table->begin(); it != table->end(); ++it)
            if (!cb(this, it->first.wc_str(), it->second.m_type, it->second.m_member, user))
                return false;
        return true;
    }
    const XMLAttributeLayout* layout = m_layout;
    for (size_t i = 0; i < layout->entries.size(); ++i) {
        const XMLAttributeLayout::Entry& e = layout->entries[i];
        if (!cb(this, e.name->wc_str(), e.type, reinterpret_cast<const char*>(this) + e.offset, user))
            return false;
    }
    return true;
}

bool XMLObject::VisitAttributes(VisitFn fn, void* user) const
{
    if (const XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire)) {
        for (XMLAttributeMap::const_iterator it = table->begin(); it != table->end(); ++it) {
            // The callback gets a copy, so it cannot change the flags of a const record.
            XMLAttribute a = it->second;
            if (!fn(user, it->first, a))
                return false;
        }
        return true;
    }
    for (size_t i = 0; i < m_layout->entries.size(); ++i) {
        XMLAttribute a = Slot(i);
        if (!fn(user, *m_layout->entries[i].name, a))
            return false;
    }
    return true;
}

bool XMLObject::VisitAttributes(VisitFn fn, void* user)
{
    if (XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire)) {
        for (XMLAttributeMap::iterator it = table->begin(); it != table->end(); ++it)
            if (!fn(user, it->first, it->second))
                return false;
        return true;
    }
    for (size_t i = 0; i < m_layout->entries.size(); ++i) {
        XMLAttribute a = Slot(i);
        const bool go = fn(user, *m_layout->entries[i].name, a);
        // The callback worked on a temporary, so its flags are stored back, and before the result
        // is looked at: otherwise a change made in the stopping call would be lost.
        m_state[i] = static_cast<uint8_t>(a.m_flags & kStateFlags);
        if (!go)
            return false;
    }
    return true;
}

bool XMLObject::EnumChildObjects(ChildCallback cb, void* user) const
{
    for (XMLObjectPtrList::const_iterator it = m_children.begin(); it != m_children.end(); ++it)
        if (!cb(this, *it, user))
            return false;
    return true;
}

void XMLObject::DeleteChildren()
{
    // Ownership is switched on for this one Clear, so this is right only for children made with
    // new. A child that is a member of the record must not be deleted this way.
    m_children.DeleteContents(true);
    m_children.Clear();
    m_children.DeleteContents(false);
}

// ---------------------------------------------------------------------------------
// Hooks

bool XMLObject::NameEquals(const wxString& name, const wchar_t* expected) const
{
    // A strict record compares with case; for a record that is not strict "PROXY" equals "Proxy".
    return m_strict ? name.IsSameAs(expected) : name.IsSameAs(expected, false);
}

bool XMLObject::TraceXML() const
{
    // The flag taken at construction comes first: a record made while the trace was off stays
    // silent even if it is switched on later.
    return m_traceXML && LogTraceIsEnabled(L"XML");
}

XMLObject* XMLObject::ElementNameMatches(const wxString& elementName)
{
    return NameEquals(elementName, GetElementName()) ? this : nullptr;
}

XMLObject* XMLObject::FindChildElement(const wxString& elementName)
{
    // A collection is asked itself, because it creates the child to return. A plain record asks
    // its children in the order they were added, and the first taker wins.
    if (IsCollection()) {
        if (XMLObject* o = ElementNameMatches(elementName))
            return o;
    } else {
        for (XMLObjectPtrList::iterator it = m_children.begin(); it != m_children.end(); ++it)
            if (XMLObject* o = (*it)->ElementNameMatches(elementName))
                return o;
    }
    OnUnhandledChildElement(elementName);
    return nullptr;
}

bool XMLObject::EndAttributes()
{
    // Hook that runs when the attributes of an element have been set. Returning false aborts the
    // whole parse, and the same holds for EndElement.
    return true;
}

bool XMLObject::EndElement()
{
    return true;
}

void XMLObject::OnUnhandledAttribute(const wxString& name, const wxString& value)
{
    if (TraceXML())
        VYK_TRACE(L"XML", "Attribute %.64s=\"%.64s\" being ignored by element <%.64s>", name, value,
                  GetElementName());
}

void XMLObject::OnUnhandledChildElement(const wxString& elementName)
{
    if (TraceXML())
        VYK_TRACE(L"XML", "Child element <%.64s> being ignored by element <%.64s>", elementName,
                  GetElementName());
}

bool XMLObject::SetAttribute(const wxString& name, const wxString& value)
{
    XMLAttribute* a = nullptr;
    XMLAttribute slot;
    int index = -1; // in the compact form
    if (XMLAttributeMap* table = m_attributes.load(std::memory_order_acquire)) {
        if (m_strict) {
            XMLAttributeMap::iterator it = table->find(name);
            if (it != table->end())
                a = &it->second;
        } else {
            for (XMLAttributeMap::iterator it = table->begin(); it != table->end(); ++it)
                if (it->first.IsSameAs(name, false)) {
                    a = &it->second;
                    break;
                }
        }
    } else {
        if (m_strict) {
            index = m_layout->Find(name);
        } else {
            // The index compares exact characters, so a record that is not strict walks the names
            // instead; the first match in table order is used.
            for (size_t i = 0; i < m_layout->entries.size() && index < 0; ++i)
                if (m_layout->entries[i].name->IsSameAs(name, false))
                    index = static_cast<int>(i);
        }
        if (index >= 0) {
            // A copy of the entry, whose flags go back into m_state at the end of the method.
            slot = Slot(static_cast<size_t>(index));
            a = &slot;
        }
    }
    if (TraceXML())
        VYK_TRACE(L"XML", "XMLObject::SetAttribute() - '%s' -> '%.64s'", name,
                  (a && (a->m_type == PT_SecureString || a->Has(XMLAttribute::Secret))) ? wxString() : value);
    // An unknown attribute is not an error: the hook is told and the parse goes on.
    if (!a) {
        OnUnhandledAttribute(name, value);
        return true;
    }
    bool ok;
    switch (a->m_type) {
    case PT_MemoryBuffer: ok = Parse(value, *static_cast<wxMemoryBuffer*>(a->m_member)); break;
    case PT_Bool: ok = Parse(value, *static_cast<bool*>(a->m_member)); break;
    case PT_Int: ok = Parse(value, *static_cast<int*>(a->m_member)); break;
    case PT_Int64: ok = Parse(value, *static_cast<long long*>(a->m_member)); break;
    case PT_String: ok = Parse(value, *static_cast<wxString*>(a->m_member)); break;
    case PT_SecureString: ok = Parse(value, *static_cast<wxSecureString*>(a->m_member)); break;
    case PT_StringArray:
        ok = Parse(value, *static_cast<wxArrayString*>(a->m_member), a->m_default.separator);
        break;
    default:
        VYK_LOG(wxLOG_Error, "XMLObject::SetAttribute() - unknown type '%d' for attribute '%.64s'",
                static_cast<int>(a->m_type), name);
        ok = false;
        break;
    }
    // Afterwards just one of the two marks is set. A refused text leaves the attribute null,
    // although its member may already have been changed.
    a->m_flags &= ~(XMLAttribute::Parsed | XMLAttribute::Null);
    a->m_flags |= ok ? XMLAttribute::Parsed : XMLAttribute::Null;
    if (index >= 0)
        m_state[static_cast<size_t>(index)] = static_cast<uint8_t>(a->m_flags & kStateFlags);
    // False makes SetAttributes stop and the parse end.
    return ok;
}

// ---------------------------------------------------------------------------------
// Attribute texts

bool XMLObject::Parse(const wxString& text, wxMemoryBuffer& out)
{
    // Emptied first, so that a refused text does not leave the old bytes behind.
    out.SetDataLen(0);
    bool ok = true;
    const std::string bytes = fromBase64String(text, &ok);
    if (!ok)
        return false; // refused rather than shortened
    out.AppendData(bytes.data(), bytes.size());
    return true;
}

bool XMLObject::Parse(const wxString& text, bool& out)
{
    // The written forms first; any other case of them is taken too.
    if (text == wxT("true")) {
        out = true;
        return true;
    }
    if (text == wxT("false")) {
        out = false;
        return true;
    }
    if (text.IsSameAs(wxT("true"), false)) {
        out = true;
        return true;
    }
    if (text.IsSameAs(wxT("false"), false)) {
        out = false;
        return true;
    }
    // Numbers count as well: "2" and "-1" give true, "0" and an empty text give false. Another
    // word, such as "yes", fails in the integer parser.
    int n;
    if (!Parse(text, n))
        return false;
    out = n != 0;
    return true;
}

bool XMLObject::Parse(const wxString& text, int& out)
{
    // An attribute written as empty counts as 0 and as parsed, not as an error.
    if (text.empty()) {
        out = 0;
        return true;
    }
    if (!OnlyNumberChars(text)) {
        VYK_LOG(wxLOG_Error, "Parse() - Bad integer value: %.64s", text);
        return false;
    }
    // Decimal digits after at most one leading "-", all of the text, within range.
    const wchar_t* c = text.wc_str();
    const size_t n = text.length();
    const bool negative = c[0] == '-';
    size_t i = negative ? 1 : 0;
    // A lone "-" has no digits.
    if (i == n)
        return false;
    // Wider than int, because the magnitude of INT_MIN, 2147483648, has to fit before the sign is
    // applied.
    long long v = 0;
    for (; i < n; ++i) {
        // Catches what the character filter let through, such as the second "-" in "--1" or the
        // one in "1-2".
        if (c[i] < '0' || c[i] > '9')
            return false;
        v = v * 10 + (c[i] - '0');
        // Checked at each digit, so v cannot overflow however long the text is.
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    v = negative ? -v : v;
    // 2147483648 gets this far: with a "-" it is INT_MIN and accepted, without one it is refused
    // here.
    if (v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool XMLObject::Parse(const wxString& text, long long& out)
{
    if (text.empty()) {
        out = 0;
        return true;
    }
    if (!OnlyNumberChars(text)) {
        VYK_LOG(wxLOG_Error, "Parse() - Bad int64 value: %.64s", text);
        return false;
    }
    // The leading decimal number with its sign; what follows is ignored; values out
    // of range saturate.
    wxString::const_iterator it = text.begin();
    bool negative = false;
    if (it != text.end() && *it == '-') {
        negative = true;
        ++it;
    }
    unsigned long long magnitude = 0;
    // The negative side reaches one further: 9223372036854775808 is the magnitude of LLONG_MIN.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    bool saturated = false;
    // Stops at the first character that is no digit, so "12-5" gives 12 and a lone "-" gives 0,
    // where the int version refuses both.
    for (; it != text.end() && *it >= '0' && *it <= '9'; ++it) {
        const unsigned digit = static_cast<unsigned>((*it).GetValue() - '0');
        // Tests before multiplying, since afterwards the overflow would have happened. With the
        // positive limit and a magnitude of 922337203685477580, digit 7 still fits, as (limit - 7)
        // / 10 is that same number, while for digit 8 the quotient is one less and the value
        // saturates.
        if (saturated || magnitude > (limit - digit) / 10) {
            saturated = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    // The sign is applied to the unsigned value, where wrapping is defined; negating the magnitude
    // of LLONG_MIN as a signed number would overflow.
    if (saturated)
        out = negative ? LLONG_MIN : LLONG_MAX;
    else
        out = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}

bool XMLObject::Parse(const wxString& text, _GUID& out)
{
    return VykCore::Parse(text, &out);
}

bool XMLObject::Parse(const wxString& text, wxString& out)
{
    out = text;
    return true;
}

bool XMLObject::Parse(const wxString& text, wxSecureString& out)
{
    out.assign(text);
    return true;
}

bool XMLObject::Parse(const wxString& text, wxArrayString& out, wchar_t separator)
{
    // The array is sized for its items up front: a record keeps its lists for as long
    // as it lives, and the array's own growth would leave most of it unused.
    size_t items = 0;
    // Counts runs of characters between separators, so "a,,b" gives 2. The count only sizes the
    // array and does not limit what Tokenize adds.
    bool inItem = false;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const bool delimiter = *it == separator;
        if (!delimiter && !inItem)
            ++items;
        inItem = !delimiter;
    }
    out.Clear();
    out.Alloc(items);
    Tokenize(out, text, wxString(separator));
    return true;
}

// ---------------------------------------------------------------------------------
// Parsing

namespace {

bool StartsLower(const wxString& name)
{
    // Looks at the first character alone, so a namespaced name is judged by its URI. The caller
    // rules out an empty name first.
    const wint_t c = static_cast<wint_t>(name.wc_str()[0]);
    // ASCII letters are tested directly, which does not depend on the locale; iswlower, which
    // does, is asked only for other characters.
    return c < 0x80 ? (c >= 'a' && c <= 'z') : std::iswlower(c) != 0;
}

} // namespace

bool XMLObject::SetAttributes(const char** attributes, wxString& name, wxString& value)
{
    // Expat passes names and values alternately in an array that ends with a null, hence the step
    // of two.
    for (const char** p = attributes; p && p[0]; p += 2) {
        // The name is never a secret: only the value's scratch text is wiped after use.
        AssignParserName(name, p[0]);
        AssignParserUtf8(value, p[1]);
        if (m_strict && (name.empty() || !StartsLower(name))) {
            VYK_LOG(wxLOG_Error, "Attribute '%.64s' of element '%s' does not begin with a lowercase letter.",
                    name, GetElementName());
            // Wiped before each return, because the text is reused for the next attribute and may
            // hold a secret. An exception in between is covered by the destructor of XMLParseRun.
            Scrub(value);
            return false;
        }
        const bool ok = SetAttribute(name, value);
        Scrub(value);
        if (!ok)
            return false;
    }
    // Reached only when no attribute was refused, so the hook sees them all; it also runs for an
    // element without attributes.
    return EndAttributes();
}

void XMLObject::SetParent(XMLObject* parent, XML_ParserStruct* parser)
{
    m_parent = parent;
    // From here on events go to this object; the parent stored above is the way back when its
    // element ends.
    XMLParseRun::Of(parser).current = this;
}

void XMLObject::StartElementHandler(XML_ParserStruct* parser, const wxString& name, const char** attributes)
{
    XMLParseRun& run = XMLParseRun::Of(parser);
    if (TraceXML())
        VYK_TRACE(L"XML", "Parsing XML Element <%.64s>", name);
    // Counted before anything else and for skipped elements too, because EndElementHandler counts
    // down for each end tag.
    if (++run.depth > MaxNestingDepth) {
        run.Abort(wxString::Format("Aborting parsing at %s: elements nested deeper than %d levels",
                                   run.Position(), MaxNestingDepth));
        return;
    }
    if (run.skipDepth > 0) {
        // Inside an element nobody takes: read and drop.
        ++run.skipDepth;
        if (TraceXML())
            VYK_TRACE(L"XML", "Child element <%.64s> being ignored by element <%.64s>", name, kBaseElementName);
        return;
    }
    XMLObject* target;
    // Only the object FromXML was called on can get here without its mark, since a child is marked
    // as soon as it is chosen. The first element therefore has to match that object, and later
    // ones are looked for below the current object.
    if (!m_elementParsed) {
        target = ElementNameMatches(name);
        if (target)
            m_elementParsed = true;
    } else {
        target = FindChildElement(name);
        // Done only after a match. Otherwise this object stays current and also gets the end event
        // of the skipped element.
        if (target)
            target->SetParent(this, parser);
    }
    if (!target) {
        // Stands for this element itself. With an unknown element a around b, the counter runs 1,
        // 2, 1, 0 over the four tags, and at 0 elements are matched again.
        run.skipDepth = 1;
        return;
    }
    // A list looks at this mark: before it, the list waits for its own element name, afterwards
    // for that of its children.
    target->m_elementParsed = true;
    if (!target->SetAttributes(attributes, run.attrName, run.attrValue))
        run.Abort(wxString::Format("Aborting parsing of element <%s> due to attribute errors at %s", name,
                                   run.Position()));
}

void XMLObject::EndElementHandler(XML_ParserStruct* parser, const wxString& name)
{
    XMLParseRun& run = XMLParseRun::Of(parser);
    if (TraceXML())
        VYK_TRACE(L"XML", "Finished XML Element </%.64s>", name);
    --run.depth;
    // Nothing was made current for a skipped element, so its end changes only the counters.
    if (run.skipDepth > 0) {
        --run.skipDepth;
        return;
    }
    if (!EndElement()) {
        run.Abort(wxString::Format("Aborting parsing at %s", run.Position()));
        return;
    }
    // The object the parse started with has no parent and stays current after its own end tag.
    run.current = m_parent ? m_parent : run.root;
}

void XMLObject::CharacterDataHandler(const char* text, int len)
{
    // Expat may deliver one text in several calls, so the pieces are appended.
    if (m_keepCharData)
        m_charData += FromParserUtf8(text, static_cast<size_t>(len));
}

void XMLObject::CollectSecretNames(wxArrayString& names, int depth) const
{
    // A list whose records contain a list of the same kind would otherwise create samples without
    // end.
    if (depth > 8)
        return;
    EnumAttributes(
        [](const XMLObject* object, const wchar_t* name, _PrimitiveType kind, const void* member, void* user) {
            // Namespaced names have the form "URI name", while the document shows a prefix, so
            // only the part after the last space is kept. A name without a space is kept whole.
            if (kind == PT_SecureString || object->IsSecretAttribute(member))
                static_cast<wxArrayString*>(user)->Add(wxString(name).AfterLast(' '));
            return true;
        },
        &names);
    for (XMLObjectPtrList::const_iterator it = m_children.begin(); it != m_children.end(); ++it)
        (*it)->CollectSecretNames(names, depth + 1);
    if (const XMLObjectList* list = dynamic_cast<const XMLObjectList*>(this)) {
        // Children not created yet: ask a fresh one what it would hold.
        if (XMLObject* sample = list->CreateListElement()) {
            sample->CollectSecretNames(names, depth + 1);
            delete sample;
        }
    }
}

void XMLParseRun::ReportError(const char* lastChunk, size_t lastLen)
{
    const XML_Error code = XML_GetErrorCode(parser);
    VYK_LOG(wxLOG_Error,
            "XML_ParseBuffer() failed.  Error code is %d (%s). Buffer contained the following XML text:",
            static_cast<int>(code), wxString::FromUTF8(XML_ErrorString(code)));
    // Collected from the whole tree, since the text around an error may belong to some other
    // record than the current one.
    wxArrayString secrets;
    root->CollectSecretNames(secrets, 0);

    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(parser, &offset, &size);
    if (context && size > 0 && offset >= 0 && offset <= size) {
        // Where the window starts inside the document, what precedes its first tag
        // may be the tail of a value: it is not shown.
        const bool fromStart = XML_GetCurrentByteIndex(parser) == offset;
        const std::string shown = MaskForLog(context, static_cast<size_t>(size), secrets, !fromStart);
        VYK_LOG(wxLOG_Error, "%s", LogSafeText(shown));
        VYK_LOG(wxLOG_Error, " %*s-- ** error location **", offset, "^");
    } else if (lastChunk && lastLen > 0) {
        // Expat gave no context. Where this chunk starts within the document is not known here, so
        // its beginning is treated as the possible tail of a value.
        const std::string shown = MaskForLog(lastChunk, lastLen, secrets, true);
        VYK_LOG(wxLOG_Error, "%s", LogSafeText(shown));
    }
}

int XMLObject::FromXML(wxInputStream& in, const char* namespaceSeparator)
{
    // Earlier content is gone even if the parse then fails; the object is left with its defaults
    // and what was read before the error.
    SetToDefaults();
    // A parent left from an earlier parse would become current at the end of this object's element
    // and draw the following events away from it.
    m_parent = nullptr;

    // With a null encoding Expat goes by the document itself. A separator turns on namespace
    // processing and joins URI and local name; null leaves names as written.
    XML_Parser parser = XML_ParserCreate_MM(nullptr, &kMemorySuite, namespaceSeparator);
    if (!parser) {
        VYK_LOG(wxLOG_Error, "XML_ParserCreate() failed.");
        return 1;
    }
    XMLParseRun run;
    run.root = this;
    run.current = this;
    run.parser = parser;
    // The run is a local of this call, which is enough because callbacks come only from the
    // XML_ParseBuffer calls below.
    XML_SetUserData(parser, &run);
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, &XMLParseRun::Start, &XMLParseRun::End);
    XML_SetCharacterDataHandler(parser, &XMLParseRun::Chars);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kMaxAmplification);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kAmplificationThreshold);

    int result = 0;
    // Stays false for input without a single byte, which then counts as success and leaves the
    // object at its defaults.
    bool fed = false;      // some bytes reached the parser
    bool finished = false; // the parser was told that the input ended
    const char* lastChunk = nullptr;
    size_t lastLen = 0;
    bool failed = false;
    size_t total = 0;
    while (!in.Eof()) {
        size_t chunk = kReadChunk;
        if (total >= kGrowChunksAfter) {
            // What Expat holds unparsed: the token in progress.
            const XML_Index at = XML_GetCurrentByteIndex(parser);
            // If the last event began at byte 100000 and 300000 bytes were read, 200000 are
            // pending and the next chunk has that size. With little pending it is 64 KB.
            const size_t pending = at >= 0 && static_cast<size_t>(at) <= total ? total - static_cast<size_t>(at) : 0;
            chunk = std::min(std::max(pending, kGrowChunksAfter), kMaxChunk);
        }
        // Expat takes the size as an int, which kMaxChunk keeps in range. The stream reads
        // straight into this buffer, so there is no copy in between.
        void* buf = XML_GetBuffer(parser, static_cast<int>(chunk));
        if (!buf) {
            VYK_LOG(wxLOG_Error, "XML_GetBuffer() failed.");
            result = 1;
            break;
        }
        in.Read(buf, chunk);
        // Streams may return less than was asked for; only the bytes that arrived are handed on.
        const size_t n = in.LastRead();
        total += n;
        // A stream that fails (rather than ends) is treated as ended: the parser then
        // tells whether what arrived was a whole document.
        const bool last = in.Eof() || (in.GetLastError() != wxSTREAM_NO_ERROR);
        // A read that brings nothing at the end is not passed on, so finished stays false and the
        // closing call after the loop ends the document.
        if (n > 0) {
            fed = true;
            lastChunk = static_cast<const char*>(buf);
            lastLen = n;
            finished = last;
            if (XML_ParseBuffer(parser, static_cast<int>(n), last) != XML_STATUS_OK) {
                failed = true;
                break;
            }
        }
        if (last)
            break;
    }
    // Input that ended without the parser being told (it ended on a chunk boundary)
    // is finished here, so that a truncated document is not taken for a whole one.
    if (!failed && result == 0 && fed && !finished) {
        // The closing call has no chunk of its own to show, so an error report relies on Expat's
        // context.
        lastChunk = nullptr;
        lastLen = 0;
        if (XML_ParseBuffer(parser, 0, XML_TRUE) != XML_STATUS_OK)
            failed = true;
    }
    if (failed) {
        // Has to come before XML_ParserFree, since the error code, position and context all belong
        // to the parser.
        run.ReportError(lastChunk, lastLen);
        // Callers get Expat's own code, and 0 is reserved for success. The 1 returned when a
        // parser or buffer cannot be made equals XML_ERROR_NO_MEMORY.
        result = static_cast<int>(XML_GetErrorCode(parser));
        if (result == 0)
            result = XML_ERROR_ABORTED;
    }
    XML_ParserFree(parser);
    return result;
}

int XMLObject::FromXML(const wxString& text, const char* namespaceSeparator)
{
    // The UTF-8 copy may hold secrets: it is wiped before it is released.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // Reads the copy in place, so utf8 has to outlive the stream.
    wxMemoryInputStream in(utf8.data(), utf8.length());
    const int result = FromXML(in, namespaceSeparator);
    // OPENSSL_cleanse is used because a plain memset just before the release could be dropped by
    // the optimiser.
    if (utf8.length() > 0)
        OPENSSL_cleanse(const_cast<char*>(utf8.data()), utf8.length());
    return result;
}

// ---------------------------------------------------------------------------------
// Lists

XMLObjectList::XMLObjectList(bool strict, bool unwrapped) : XMLObject(false, strict), m_unwrapped(unwrapped)
{
    // Unlike a plain record, a list owns its children from the start.
    m_children.DeleteContents(true);
}

XMLObjectList::~XMLObjectList()
{
    // Has to happen here: the base destructor switches ownership off before it clears, and the
    // children would leak.
    DeleteChildren();
}

void XMLObjectList::DeleteChildren()
{
    // Ownership stays on afterwards, where the base version switches it off again.
    m_children.DeleteContents(true);
    m_children.Clear();
}

void XMLObjectList::SetToDefaults()
{
    // An empty list is the default state, so parsing twice into one object does not add to the
    // records of the first time.
    DeleteChildren();
    XMLObject::SetToDefaults();
}

XMLObject* XMLObjectList::ElementNameMatches(const wxString& elementName)
{
    // Until the list's own element is open, that name is the one to match; an unwrapped list takes
    // child elements without it as well.
    if (!ElementWasParsed()) {
        if (NameEquals(elementName, GetElementName()))
            return this;
        if (!m_unwrapped)
            return nullptr;
    }
    if (!NameEquals(elementName, ChildElementName()))
        return nullptr;
    // A limit of 0 means none. With a limit of 2 the third child is refused: null makes the caller
    // skip that element, and the parse goes on.
    if (m_childLimit != 0 && static_cast<long long>(m_children.size()) >= m_childLimit) {
        VYK_LOG(wxLOG_Error, "XMLObjectList::ElementNameMatches() - Too many child elements encountered.");
        return nullptr;
    }
    // Matching has a side effect: a new record is created and owned by the list at once, so this
    // is to be called once per element. The record stays in the list even if its attributes are
    // then refused.
    XMLObject* child = CreateListElement();
    if (child)
        m_children.Append(child);
    return child;
}

} // namespace VykCore
