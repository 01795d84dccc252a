/*
 * Builds sorted lists of host records, each a type, an identifier and named attributes, merges
 * records that have the same key, and computes one SHA-1 over a whole list. A record can keep its
 * texts joined as UTF-8 bytes, with a flag that its changing methods clear; the list makes these
 * bytes when a record is added, and hashing falls back to the texts where the flag is clear.
 * Beside its linked list, the record list keeps an index of the nodes for binary search and for
 * fetching ahead. The hash depends on the order of records and attributes, so insertion keeps both
 * sorted.
 */
#include "hmd/HostMetaData.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <vector>
#include <openssl/evp.h>
#include <wx/filename.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/StringUtil.h"
#include "logging/Log.h"

namespace VykCore {

// ---------------------------------------------------------------------------------
// Attribute

CHostMetaDataAttribute::CHostMetaDataAttribute()
{
    // Attributes are registered by member address, and SetAttributeNull later names them by the
    // same address. Each object must therefore register its own members, which is why the copy
    // constructors delegate to the default constructor before they assign.
    AddAttribute(L"name", &m_name, false);
    AddAttribute(L"value", &m_value, L',');
}
CHostMetaDataAttribute::~CHostMetaDataAttribute() = default;

CHostMetaDataAttribute::CHostMetaDataAttribute(CHostMetaDataAttribute& other) : CHostMetaDataAttribute()
{
    *this = other;
}

CHostMetaDataAttribute& CHostMetaDataAttribute::operator=(CHostMetaDataAttribute& other)
{
    if (this != &other) {
        CopyFrom(other);
        m_name = other.m_name;
        m_value = other.m_value;
    }
    return *this;
}

// Replaces all values with one. Empty() keeps the array's memory, so the reservation below matters
// only for an array that has never held anything.
void CHostMetaDataAttribute::SetSingleValue(const wxString& v)
{
    m_value.Empty();
    // Room for just the one value: the array's first growth would make room for sixteen,
    // and a result holds tens of thousands of attributes, nearly all of one value.
    if (m_value.capacity() == 0)
        m_value.reserve(1);
    m_value.Add(v);
    SetAttributeNull(&m_value, false);
}

// Adds without looking for a duplicate; MergeAttributes checks that before it calls. Neither this
// nor SetSingleValue clears the m_digestCurrent of a record that holds the attribute, so whoever
// changes an attribute in place must have the record's bytes made again.
void CHostMetaDataAttribute::AddValue(const wxString& v)
{
    m_value.Add(v);
    SetAttributeNull(&m_value, false);
}

// ---------------------------------------------------------------------------------
// Attribute list

CHostMetaDataAttributes::CHostMetaDataAttributes() : XMLObjectList(true, false) {}
CHostMetaDataAttributes::~CHostMetaDataAttributes() = default;

void CHostMetaDataAttributes::AddChild(XMLObject* child)
{
    AddChild(static_cast<CHostMetaDataAttribute*>(child));
}

// Keeps the list ordered by name and then by single value, both compared with case, by walking to
// the first element that must come after the child. Equal elements stay in order of arrival: with
// (a,1), (b,2), (b,4) in the list, a new (b,2) passes the first two and goes in before (b,4). A
// null child is ignored.
void CHostMetaDataAttributes::AddChild(CHostMetaDataAttribute* child)
{
    if (!child)
        return;
    const wxString& name = child->GetName();
    const wxString first = child->GetSingleValue();
    for (XMLObjectPtrList::compatibility_iterator node = m_children.GetFirst(); node; node = node->GetNext()) {
        const CHostMetaDataAttribute* a = static_cast<const CHostMetaDataAttribute*>(node->GetData());
        const int c = a->GetName().compare(name);
        if (c < 0)
            continue;
        if (c == 0 && a->GetSingleValue().compare(first) <= 0)
            continue;
        m_children.Insert(node, child);
        return;
    }
    m_children.Append(child);
}

// Gives the first attribute of that exact name, or null. The list still holds the attribute, so
// the caller must not delete it.
CHostMetaDataAttribute* CHostMetaDataAttributes::GetAttribute(const wxString& name) const
{
    for (XMLObjectPtrList::compatibility_iterator node = m_children.GetFirst(); node; node = node->GetNext()) {
        CHostMetaDataAttribute* a = static_cast<CHostMetaDataAttribute*>(node->GetData());
        if (a->GetName() == name)
            return a;
    }
    return nullptr;
}

// The result tells a missing attribute from one with an empty value. On a miss out is cleared, so
// that no text from an earlier call survives in it.
bool CHostMetaDataAttributes::GetAttribute(const wxString& name, wxString& out) const
{
    if (const CHostMetaDataAttribute* a = GetAttribute(name)) {
        out = a->GetSingleValue();
        return true;
    }
    out.clear();
    return false;
}

namespace {

// The hash's UTF-8 form of a text of length characters (UTF-32 code points): its characters
// up to the first NUL, written to out, which has room for 4 bytes per character. The number
// of bytes written, or npos when a character has no UTF-8 form: the framework's converter
// writes a lone surrogate in the three-byte form and refuses only what lies beyond U+10FFFF.
const size_t kNoUtf8 = static_cast<size_t>(-1);

// The SSE2 loads take four characters per register, so this path relies on a wchar_t of 32 bits.
// It handles only the leading run of plain ASCII; the first block with anything else is left whole
// to the loop below, which goes on to the end.
size_t HashUtf8(const wchar_t* chars, size_t length, char* out)
{
    size_t i = 0;
#ifdef __SSE2__
    // Runs of characters 1 to 0x7F, eight at a time.
    const __m128i zero = _mm_setzero_si128();
    const __m128i limit = _mm_set1_epi32(0x80);
    for (; i + 8 <= length; i += 8) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + i + 4));
        // Signed compares: a value beyond 0x7FFFFFFF is negative and leaves the run too.
        const __m128i ok = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(lo, zero), _mm_cmplt_epi32(lo, limit)),
                                         _mm_and_si128(_mm_cmpgt_epi32(hi, zero), _mm_cmplt_epi32(hi, limit)));
        // The mask has one bit per byte of the register, so 0xFFFF means that all eight characters
        // passed both bounds. Otherwise i still stands at the start of this block and nothing of
        // it has been written.
        if (_mm_movemask_epi8(ok) != 0xFFFF)
            break;
        // Narrows eight 32-bit values to 16 and then to 8 bits. Both packs saturate, which changes
        // nothing for values below 0x80. Eight bytes are stored, one per character, so i is the
        // output position as well.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
    }
#endif
    size_t used = i;
    for (; i < length; ++i) {
        const uint32_t c = static_cast<uint32_t>(chars[i]);
        if (c == 0)
            break;
        if (c < 0x80) {
            out[used++] = static_cast<char>(c);
            continue;
        }
        char* o = out + used;
        // The lead byte carries the top bits and each further byte six more. U+00E9 gives 0xC0 | 3
        // and 0x80 | 0x29, the bytes C3 A9; U+20AC takes the next branch and gives E2 82 AC.
        if (c < 0x800) {
            o[0] = static_cast<char>(0xC0 | (c >> 6));
            o[1] = static_cast<char>(0x80 | (c & 0x3F));
            used += 2;
        } else if (c < 0x10000) {
            o[0] = static_cast<char>(0xE0 | (c >> 12));
            o[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o[2] = static_cast<char>(0x80 | (c & 0x3F));
            used += 3;
        } else if (c <= 0x10FFFF) {
            o[0] = static_cast<char>(0xF0 | (c >> 18));
            o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o[3] = static_cast<char>(0x80 | (c & 0x3F));
            used += 4;
        } else {
            // Bytes of the characters before this one may already be in out, so a caller must
            // leave its fill count alone when it gets this value. A character beyond a NUL is not
            // looked at and cannot cause it.
            return kNoUtf8;
        }
    }
    return used;
}

// The bytes of one record while they are made, kept from record to record.
struct DigestScratch {
    // The vector's size serves as capacity and used as the fill, so a shorter record after a
    // longer one needs no new memory.
    std::vector<char> buf;
    size_t used = 0;

    // False when the text has no UTF-8 form.
    bool Add(const wxString& text)
    {
        // Texts follow one another with no separator or length between them, just as DigestFeed
        // joins them, and an empty text adds nothing. Both ways of hashing must keep to this to
        // give the same bytes.
        const size_t length = text.length();
        if (length == 0)
            return true;
        if (buf.size() < used + 4 * length)
            buf.resize(std::max(2 * buf.size(), used + 4 * length));
        // The room was made for the worst case of four bytes per character: with a buffer of 100,
        // 90 used and 5 characters to come, 110 are needed and the buffer grows to 200.
        const size_t n = HashUtf8(text.wc_str(), length, buf.data() + used);
        if (n == kNoUtf8)
            return false;
        used += n;
        return true;
    }
};

} // namespace

// ---------------------------------------------------------------------------------
// Record

CHostMetaData::CHostMetaData()
{
    AddAttribute(L"type", &m_type, false);
    AddAttribute(L"identifier", &m_identifier, false);
    XMLObject::AddChild(&m_attributes);
}

CHostMetaData::CHostMetaData(const wxString& type, const wxString& identifier) : CHostMetaData()
{
    SetType(type);
    SetIdentifier(identifier);
}

CHostMetaData::~CHostMetaData() = default;

CHostMetaData::CHostMetaData(CHostMetaData& other) : CHostMetaData()
{
    *this = other;
}

// The kept bytes are not copied. The copy is hashed from its texts until MakeDigest runs on it,
// which adding it to a record list does.
CHostMetaData& CHostMetaData::operator=(CHostMetaData& other)
{
    if (this != &other) {
        m_digestCurrent = false;
        CopyFrom(other);
        m_type = other.m_type;
        m_identifier = other.m_identifier;
    }
    return *this;
}

// Type and identifier are the sort key of the record list. A record already in a list is not moved
// when they change, so set them before adding it.
void CHostMetaData::SetType(const wxString& value)
{
    m_digestCurrent = false;
    m_type = value;
    SetAttributeNull(&m_type, false);
}

void CHostMetaData::SetIdentifier(const wxString& value)
{
    m_digestCurrent = false;
    m_identifier = value;
    SetAttributeNull(&m_identifier, false);
}

// What the object model changes in a record (its attributes read from XML or a row, its
// children read, the defaults) drops the kept bytes first.
bool CHostMetaData::SetAttribute(const wxString& name, const wxString& value)
{
    m_digestCurrent = false;
    return XMLObject::SetAttribute(name, value);
}

XMLObject* CHostMetaData::ElementNameMatches(const wxString& elementName)
{
    m_digestCurrent = false;
    return XMLObject::ElementNameMatches(elementName);
}

XMLObject* CHostMetaData::FindChildElement(const wxString& elementName)
{
    m_digestCurrent = false;
    return XMLObject::FindChildElement(elementName);
}

bool CHostMetaData::SQLLoad(wxSQLite3ResultSet& row)
{
    m_digestCurrent = false;
    return XMLObject::SQLLoad(row);
}

void CHostMetaData::SetToDefaults()
{
    m_digestCurrent = false;
    XMLObject::SetToDefaults();
}

// Despite the name, the attribute goes to its sorted place, and a second one of the same name is
// added as an element of its own. The list receives the new object. The kept bytes stay dropped
// until the next MakeDigest, so a run of appends does not rebuild them each time.
void CHostMetaData::AppendAttribute(const wxString& name, const wxString& value)
{
    m_digestCurrent = false;
    CHostMetaDataAttribute* a = new CHostMetaDataAttribute;
    a->SetName(name);
    a->SetSingleValue(value);
    m_attributes.AddChild(a);
}

// A null name or value is stored as empty text.
void CHostMetaData::AppendAttribute(const wchar_t* name, const wxString& value)
{
    AppendAttribute(wxString(name ? name : L""), value);
}

void CHostMetaData::AppendAttribute(const wchar_t* name, const wchar_t* value)
{
    AppendAttribute(wxString(name ? name : L""), wxString(value ? value : L""));
}

bool CHostMetaData::GetAttribute(const wxString& name, wxString& out) const
{
    return m_attributes.GetAttribute(name, out);
}

wxString CHostMetaData::GetAttribute(const wxString& name) const
{
    wxString out;
    m_attributes.GetAttribute(name, out);
    return out;
}

// Takes over the single value of each of the other record's attributes: a name not yet here
// becomes a new attribute, a known name gains the value unless it has it. With os=a here and
// cpu=x, os=b there, the result is cpu=x and os with the values a and b. The other record is not
// changed.
void CHostMetaData::MergeAttributes(const CHostMetaData& other)
{
    m_digestCurrent = false;
    const XMLObjectPtrList& theirs = other.m_attributes.Children();
    for (XMLObjectPtrList::compatibility_iterator on = theirs.GetFirst(); on; on = on->GetNext()) {
        const CHostMetaDataAttribute* oa = static_cast<const CHostMetaDataAttribute*>(on->GetData());
        const wxString v = oa->GetSingleValue();
        const wxString& name = oa->GetName();
        CHostMetaDataAttribute* found = nullptr;
        const XMLObjectPtrList& mine = m_attributes.Children();
        for (XMLObjectPtrList::compatibility_iterator n = mine.GetFirst(); n; n = n->GetNext()) {
            CHostMetaDataAttribute* a = static_cast<CHostMetaDataAttribute*>(n->GetData());
            // The search relies on the name order that AddChild keeps: once a name sorts after the
            // wanted one, no later element can match.
            const int c = a->GetName().compare(name);
            if (c == 0) {
                found = a;
                break;
            }
            if (c > 0)
                break;
        }
        // The new attribute is in the list for the next round. If the other record has ip=1 and
        // ip=2 and this one has no ip, the first makes the attribute and the second adds its value
        // to it.
        if (!found) {
            AppendAttribute(name, v);
            continue;
        }
        // The comparison respects case, so values that differ only in case are both kept.
        if (found->GetValue().Index(v, true) == wxNOT_FOUND)
            found->AddValue(v);
    }
    // The bytes must be made after the last change: AddValue does not pass through the record, and
    // the flag was cleared at the start.
    MakeDigest();
}

// Joins type, identifier and then each attribute's name and values in list order. Type cpu,
// identifier 0 and the attribute mhz=3000 give the 11 bytes cpu0mhz3000. The flag is cleared first
// and set only at the end, so a record whose conversion stops halfway does not count as current.
void CHostMetaData::MakeDigest()
{
    m_digestCurrent = false;
    // One buffer per thread, so records made on different threads do not write to the same bytes.
    static thread_local DigestScratch scratch;
    scratch.used = 0;
    bool ok = scratch.Add(m_type) && scratch.Add(m_identifier);
    const XMLObjectPtrList& attrs = m_attributes.Children();
    for (XMLObjectPtrList::compatibility_iterator n = attrs.GetFirst(); ok && n; n = n->GetNext()) {
        const CHostMetaDataAttribute* a = static_cast<const CHostMetaDataAttribute*>(n->GetData());
        ok = scratch.Add(a->GetName());
        const wxArrayString& values = a->GetValue();
        for (size_t v = 0; ok && v < values.size(); ++v)
            ok = scratch.Add(values[v]);
    }
    if (!ok) {
        // The hash converts this record's texts itself, and reports the one it cannot.
        std::string().swap(m_digest);
        return;
    }
    // Copies only the filled part; the scratch buffer keeps its larger size for the next record.
    m_digest.assign(scratch.buf.data(), scratch.used);
    m_digestCurrent = true;
}

namespace {

// The framework's case-insensitive comparison (each character through towlower, the
// difference of the first that differ, a proper prefix first), with ASCII letters lowered
// in place: the sorted search compares keys that share long prefixes.
int CmpNoCase(const wxString& a, const wxString& b)
{
    const wchar_t* p = a.wc_str();
    const wchar_t* q = b.wc_str();
    const size_t n = a.length(), m = b.length();
    const size_t k = n < m ? n : m;
    for (size_t i = 0; i < k; ++i) {
        wint_t x = static_cast<wint_t>(p[i]), y = static_cast<wint_t>(q[i]);
        if (x == y)
            continue;
        // ASCII skips the library call. Above it towlower follows the process's locale, so the
        // order of such keys depends on that locale and must not change while a sorted list is in
        // use.
        x = x < 0x80 ? (x >= 'A' && x <= 'Z' ? x + 32 : x) : towlower(x);
        y = y < 0x80 ? (y >= 'A' && y <= 'Z' ? y + 32 : y) : towlower(y);
        if (x != y)
            return static_cast<int>(x) - static_cast<int>(y);
    }
    // Reached when the shorter text is a prefix of the longer one, case aside: Disk against disk2
    // gives -1.
    return n == m ? 0 : (n < m ? -1 : 1);
}

} // namespace

// Negative when this record sorts before the given key, positive when after. The identifier counts
// only when the types are equal but for case.
int CHostMetaData::CmpTypeAndIdentifier(const wxString& type, const wxString& identifier) const
{
    const int c = CmpNoCase(m_type, type);
    if (c != 0)
        return c;
    return CmpNoCase(m_identifier, identifier);
}

// ---------------------------------------------------------------------------------
// Record list

CHostMetaDatas::CHostMetaDatas() : XMLObjectList(true, false) {}
CHostMetaDatas::~CHostMetaDatas() = default;

CHostMetaDatas::CHostMetaDatas(CHostMetaDatas& other) : CHostMetaDatas()
{
    CopyFrom(other);
}

CHostMetaDatas& CHostMetaDatas::operator=(CHostMetaDatas& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

void CHostMetaDatas::DeleteChildren()
{
    // The index holds iterators into the list, so it goes before the nodes do. An empty list
    // counts as sorted.
    m_index.clear();
    m_sorted = true;
    XMLObjectList::DeleteChildren();
}

void CHostMetaDatas::Clear()
{
    DeleteChildren();
}

// Runs at the start of each method that reads the index, and costs a few comparisons while the
// index holds or a full walk when it does not. It compares only the count and the two end nodes,
// so a change in the middle that keeps these must go through this class. It writes members
// although it is const, so callers on several threads need a lock even for lookups.
void CHostMetaDatas::SyncIndex() const
{
    // The list may have been changed behind the index (the XML reader appends, a caller may
    // clear it): the index holds only while it still spans exactly the list's nodes.
    if (m_index.size() == m_children.size() &&
        (m_index.empty() || (m_index.front() == m_children.GetFirst() && m_index.back() == m_children.GetLast())))
        return;
    m_index.clear();
    m_index.reserve(m_children.size());
    m_sorted = true;
    const CHostMetaData* previous = nullptr;
    for (XMLObjectPtrList::compatibility_iterator n = m_children.GetFirst(); n; n = n->GetNext()) {
        m_index.push_back(n);
        const CHostMetaData* r = static_cast<const CHostMetaData*>(n->GetData());
        // Equal neighbours still count as sorted; only a record that sorts before its predecessor
        // clears the flag.
        if (previous && m_sorted && previous->CmpTypeAndIdentifier(r->GetType(), r->GetIdentifier()) > 0)
            m_sorted = false;
        previous = r;
    }
}

namespace {

// Scratch lists of one block of records, kept from block to block.
struct TextWalk {
    std::vector<const CHostMetaData*> records;
    std::vector<size_t> first;  // first[i] .. first[i + 1]: record i's attributes in attributes
    std::vector<XMLObjectPtrList::compatibility_iterator> cursor;
    std::vector<const CHostMetaDataAttribute*> attributes;
    std::vector<const wxString*> texts;
};

// The records, their attribute lists and the attributes lie all over the heap. They are read
// in passes whose fetches do not wait on one another (every record, then the first attribute
// of every record, then the second...), so that many are under way at once instead of one
// chain of list nodes after another; then where every text is, in order; last the texts
// themselves, each fetched a few texts before it is handed on. A block is small enough for
// what the passes read again to stay in the nearest caches.
void WalkBlock(const XMLObjectPtrList::compatibility_iterator* nodes, size_t n, TextWalk& w,
               void (*fn)(void* ctx, const wxString& text), void* ctx)
{
    const size_t kAhead = 8;
    w.records.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n)
            __builtin_prefetch(&*nodes[i + kAhead]);
        w.records[i] = static_cast<const CHostMetaData*>(nodes[i]->GetData());
    }
    // One entry more than there are records, so that the last one has an end too. Attribute counts
    // of 2, 0 and 3 give first = 0, 2, 2, 5.
    w.first.resize(n + 1);
    w.cursor.resize(n);
    size_t total = 0;
    size_t deepest = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const char* ahead = reinterpret_cast<const char*>(&w.records[i + kAhead]->GetAttributes().Children());
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        const XMLObjectPtrList& attrs = w.records[i]->GetAttributes().Children();
        const size_t count = attrs.GetCount();
        w.first[i] = total;
        total += count;
        deepest = count > deepest ? count : deepest;
        w.cursor[i] = attrs.GetFirst();
    }
    w.first[n] = total;
    w.attributes.assign(total, nullptr);
    // Each round takes one attribute from every record that still has one. With the counts 2, 0
    // and 3, round 0 fills slots 0 and 2, round 1 slots 1 and 3, and round 2 slot 4. The bound on
    // first[i + 1] keeps a record from writing into its neighbour's slots.
    for (size_t level = 0; level < deepest; ++level) {
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n && w.cursor[i + kAhead])
                __builtin_prefetch(&*w.cursor[i + kAhead]);
            XMLObjectPtrList::compatibility_iterator node = w.cursor[i];
            if (!node || w.first[i] + level >= w.first[i + 1])
                continue;
            w.attributes[w.first[i] + level] = static_cast<const CHostMetaDataAttribute*>(node->GetData());
            w.cursor[i] = node->GetNext();
        }
    }
    // Only addresses are gathered here, pointing into the records themselves, so fn must not
    // change or delete a record of the block while it runs.
    w.texts.clear();
    for (size_t i = 0; i < n; ++i) {
        const CHostMetaData* r = w.records[i];
        w.texts.push_back(&r->GetType());
        w.texts.push_back(&r->GetIdentifier());
        for (size_t k = w.first[i]; k < w.first[i + 1]; ++k) {
            if (k + kAhead < total && w.attributes[k + kAhead]) {
                __builtin_prefetch(&w.attributes[k + kAhead]->GetName());
                __builtin_prefetch(&w.attributes[k + kAhead]->GetValue());
            }
            const CHostMetaDataAttribute* a = w.attributes[k];
            if (!a)
                continue;
            w.texts.push_back(&a->GetName());
            const wxArrayString& values = a->GetValue();
            for (size_t v = 0; v < values.size(); ++v)
                w.texts.push_back(&values[v]);
        }
    }
    const size_t count = w.texts.size();
    // Two distances, because finding a text's characters means reading its string object first:
    // the object is fetched 16 texts ahead and its characters 8 ahead.
    for (size_t j = 0; j < count; ++j) {
        if (j + 2 * kAhead < count)
            __builtin_prefetch(w.texts[j + 2 * kAhead]);
        if (j + kAhead < count)
            __builtin_prefetch(w.texts[j + kAhead]->wc_str());
        fn(ctx, *w.texts[j]);
    }
}

} // namespace

// Hands over the texts in the order of the hash, but reads them from the records and never from
// the kept bytes.
void CHostMetaDatas::ForEachText(void (*fn)(void* ctx, const wxString& text), void* ctx) const
{
    SyncIndex();
    const size_t n = m_index.size();
    const size_t kBlock = 128;
    TextWalk walk;
    // The scratch lists live outside the loop and keep their memory between blocks. A list of 300
    // records is walked as 128, 128 and 44.
    for (size_t base = 0; base < n; base += kBlock)
        WalkBlock(m_index.data() + base, n - base < kBlock ? n - base : kBlock, walk, fn, ctx);
}

// Calls bytes once for a record whose kept bytes are current, and text once per text for any
// other, in list order. The callbacks must not change the list, because the loop holds a pointer
// into the index.
void CHostMetaDatas::ForEachDigestRun(void (*bytes)(void* ctx, const char* data, size_t length),
                                      void (*text)(void* ctx, const wxString& text), void* ctx) const
{
    SyncIndex();
    const size_t n = m_index.size();
    const XMLObjectPtrList::compatibility_iterator* nodes = m_index.data();
    // Three fetches per record, each waiting on the one before: its list node, the record's
    // bytes member, the bytes. Each is started a few records before it is needed.
    const size_t kNode = 24, kRecord = 16, kBytes = 8;
    // At record 0 this starts on the node of record 24, the member of record 16 and the bytes of
    // record 8, so each fetch can find the result of the one before it already at hand.
    for (size_t i = 0; i < n; ++i) {
        if (i + kNode < n)
            __builtin_prefetch(&*nodes[i + kNode]);
        if (i + kRecord < n)
            __builtin_prefetch(&static_cast<const CHostMetaData*>(nodes[i + kRecord]->GetData())->m_digest);
        if (i + kBytes < n) {
            const CHostMetaData* ahead = static_cast<const CHostMetaData*>(nodes[i + kBytes]->GetData());
            if (ahead->m_digestCurrent) {
                const char* data = ahead->m_digest.data();
                __builtin_prefetch(data);
                if (ahead->m_digest.size() > 64)
                    __builtin_prefetch(data + 64);
            }
        }
        const CHostMetaData* r = static_cast<const CHostMetaData*>(nodes[i]->GetData());
        if (r->m_digestCurrent) {
            bytes(ctx, r->m_digest.data(), r->m_digest.size());
            continue;
        }
        // The order must stay that of MakeDigest, or the hash would depend on whether a record
        // happened to have its bytes kept.
        text(ctx, r->GetType());
        text(ctx, r->GetIdentifier());
        const XMLObjectPtrList& attrs = r->GetAttributes().Children();
        for (XMLObjectPtrList::compatibility_iterator a = attrs.GetFirst(); a; a = a->GetNext()) {
            const CHostMetaDataAttribute* at = static_cast<const CHostMetaDataAttribute*>(a->GetData());
            text(ctx, at->GetName());
            const wxArrayString& values = at->GetValue();
            for (size_t v = 0; v < values.size(); ++v)
                text(ctx, values[v]);
        }
    }
}

// Null when the index is out of range. The record remains the list's.
CHostMetaData* CHostMetaDatas::At(size_t index) const
{
    SyncIndex();
    return index < m_index.size() ? static_cast<CHostMetaData*>(m_index[index]->GetData()) : nullptr;
}

// Gives the place of a record with this key, ignoring case, and sets equal; otherwise gives the
// place where such a record belongs. In a, c, e a search for d looks at c, then at e, and ends
// with 2. Among several equal records it gives whichever the halving meets first.
size_t CHostMetaDatas::Position(const wxString& type, const wxString& identifier, bool& equal) const
{
    SyncIndex();
    equal = false;
    // Records that arrive already in order are placed with one comparison. The shortcut needs
    // m_sorted, since in an unsorted list the last record says nothing about the others.
    if (m_sorted && !m_index.empty() &&
        static_cast<const CHostMetaData*>(m_index.back()->GetData())->CmpTypeAndIdentifier(type, identifier) < 0)
        return m_index.size();
    // Signed, because hi becomes -1 for an empty list or for a key that sorts before the first
    // record.
    long lo = 0;
    long hi = static_cast<long>(m_index.size()) - 1;
    while (hi >= lo) {
        const long mid = (lo + hi) / 2;
        const int c = static_cast<const CHostMetaData*>(m_index[static_cast<size_t>(mid)]->GetData())
                          ->CmpTypeAndIdentifier(type, identifier);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid - 1;
        } else {
            equal = true;
            return static_cast<size_t>(mid);
        }
    }
    return static_cast<size_t>(lo);
}

void CHostMetaDatas::AddChild(XMLObject* child)
{
    AddChild(static_cast<CHostMetaData*>(child));
}

void CHostMetaDatas::AddChild(CHostMetaData* child)
{
    if (!child)
        return;
    // Made here so that hashing later finds the bytes ready. A change to the record after this
    // clears its flag, and it is then hashed from its texts.
    child->MakeDigest();
    bool equal = false;
    const size_t pos = Position(child->GetType(), child->GetIdentifier(), equal);
    if (pos >= m_index.size()) {
        m_index.push_back(m_children.Append(child));
        return;
    }
    // Both containers get the node at the same place, which spares the next SyncIndex a rebuild. A
    // record with an equal key is not refused; the new one goes in before the one found.
    XMLObjectPtrList::compatibility_iterator node = m_children.Insert(m_index[pos], child);
    m_index.insert(m_index.begin() + static_cast<long>(pos), node);
}

// The search ignores case but the result does not: if it lands on Disk when disk was asked for,
// the answer is null.
CHostMetaData* CHostMetaDatas::Find(const wxString& type, const wxString& identifier) const
{
    bool equal = false;
    const size_t pos = Position(type, identifier, equal);
    if (!equal)
        return nullptr;
    CHostMetaData* r = static_cast<CHostMetaData*>(m_index[pos]->GetData());
    return r->GetType() == type && r->GetIdentifier() == identifier ? r : nullptr;
}

// Takes over the child in either case. When it is merged into an existing record it is deleted
// here, so the caller must not use the pointer afterwards.
void CHostMetaDatas::MergeChild(CHostMetaData* child)
{
    if (!child)
        return;
    if (CHostMetaData* existing = Find(child->GetType(), child->GetIdentifier())) {
        existing->MergeAttributes(*child);
        delete child;
        return;
    }
    AddChild(child);
}

// ---------------------------------------------------------------------------------
// Result

CHostMetaDataQueryResult::CHostMetaDataQueryResult()
{
    AddAttribute(L"commandVersion", &m_commandVersion, 0);
    AddAttribute(L"hash", &m_hash, false);
    AddAttribute(L"hashAlg", &m_hashAlg, false);
    XMLObject::AddChild(&m_records);
}

CHostMetaDataQueryResult::~CHostMetaDataQueryResult() = default;

CHostMetaDataQueryResult::CHostMetaDataQueryResult(CHostMetaDataQueryResult& other) : CHostMetaDataQueryResult()
{
    *this = other;
}

CHostMetaDataQueryResult& CHostMetaDataQueryResult::operator=(CHostMetaDataQueryResult& other)
{
    if (this != &other) {
        CopyFrom(other);
        m_id = other.m_id;
        m_commandVersion = other.m_commandVersion;
        m_hash = other.m_hash;
        m_hashAlg = other.m_hashAlg;
    }
    return *this;
}

namespace {

// Feeds texts to a digest as UTF-8 through one buffer: the digest sees the same bytes as
// when each text were fed on its own (its UTF-8 form up to its first NUL; nothing for a text
// that has no UTF-8 form), in far fewer calls.
class DigestFeed {
public:
    // The context is borrowed and must already be initialised. The destructor does not flush, so
    // Finish must be called before the digest is finalised.
    explicit DigestFeed(EVP_MD_CTX* ctx) : m_ctx(ctx) {}
    // A copy would carry the same pending bytes and feed them to the context a second time.
    DigestFeed(const DigestFeed&) = delete;
    DigestFeed& operator=(const DigestFeed&) = delete;

    // A text given by its characters (UTF-32 code points) and length.
    void Add(const wchar_t* chars, size_t length)
    {
        // Up to 4096 characters fit an empty buffer even at four bytes each; longer texts go piece
        // by piece.
        if (length > kCapacity / 4) {
            AddLong(chars, length);
            return;
        }
        // Reserves for the worst case before converting: with 16000 bytes pending, 100 characters
        // could reach 16400, over the 16384 there are, so the buffer is emptied first.
        if (m_used + length * 4 > kCapacity)
            Flush();
        const size_t n = HashUtf8(chars, length, m_buf + m_used);
        if (n == kNoUtf8) {
            // The whole text contributes nothing.
            Invalid();
            // m_used has not moved, so whatever was converted before the bad character is
            // overwritten by the next text.
            return;
        }
        m_used += n;
    }

    // Bytes already in the hash's form.
    void AddBytes(const char* data, size_t length)
    {
        // Large runs skip the copy. The flush before them keeps the bytes in order.
        if (length > kCapacity / 2) {
            Flush();
            if (::EVP_DigestUpdate(m_ctx, data, length) != 1)
                m_ok = false;
            return;
        }
        if (m_used + length > kCapacity)
            Flush();
        std::memcpy(m_buf + m_used, data, length);
        m_used += length;
    }

    // False if any update failed since construction; one failure is remembered even when later
    // updates succeed.
    bool Finish()
    {
        Flush();
        return m_ok;
    }

private:
    static const size_t kCapacity = 16384;

    void Flush()
    {
        if (m_used && ::EVP_DigestUpdate(m_ctx, m_buf, m_used) != 1)
            m_ok = false;
        m_used = 0;
    }
    // A text longer than the buffer holds: checked whole first (a text that cannot be
    // converted adds nothing), then converted a buffer at a time.
    void AddLong(const wchar_t* chars, size_t length)
    {
        // Pieces already given to the digest cannot be taken back, so the whole text is checked
        // first. This also finds the first NUL, where the text ends for the hash.
        size_t end = 0;
        for (; end < length && chars[end] != 0; ++end) {
            if (static_cast<uint32_t>(chars[end]) > 0x10FFFF) {
                Invalid();
                return;
            }
        }
        const size_t kPiece = kCapacity / 4;
        for (size_t at = 0; at < end; at += kPiece) {
            // The first round empties what earlier texts left, each later one the piece before it,
            // and the last piece stays pending. A text of 10000 characters goes as 4096, 4096 and
            // 1808.
            Flush();
            const size_t n = end - at < kPiece ? end - at : kPiece;
            m_used = HashUtf8(chars + at, n, m_buf);
        }
    }
    // Only logs and leaves m_ok alone: a text that cannot be converted does not make the hash
    // fail.
    static void Invalid() { VYK_LOG(wxLOG_Warning, "Invalid UTF8 data passed to EVP_DigestUpdate()"); }

    EVP_MD_CTX* m_ctx;
    char m_buf[kCapacity];
    size_t m_used = 0;
    bool m_ok = true;
};

} // namespace

// Hashes the records alone, not the result's own attributes; with no records it is the digest of
// no bytes. On failure it returns false and leaves the earlier hash and algorithm name as they
// were.
bool CHostMetaDataQueryResult::ComputeHash()
{
    EVP_MD_CTX* ctx = ::EVP_MD_CTX_new();
    if (!ctx)
        return false;
    const EVP_MD* md = ::EVP_sha1();
    if (!md || ::EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        ::EVP_MD_CTX_free(ctx);
        return false;
    }
    bool ok = true;
    {
        DigestFeed feed(ctx);
        // The lambdas capture nothing, so they convert to plain function pointers, and the feed
        // travels through the context argument.
        m_records.ForEachDigestRun(
            [](void* f, const char* data, size_t length) { static_cast<DigestFeed*>(f)->AddBytes(data, length); },
            [](void* f, const wxString& text) { static_cast<DigestFeed*>(f)->Add(text.wc_str(), text.length()); },
            &feed);
        ok = feed.Finish();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || ::EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
        ::EVP_MD_CTX_free(ctx);
        return false;
    }
    ::EVP_MD_CTX_free(ctx);
    SetHash(toHexString(std::string(reinterpret_cast<const char*>(digest), length)).Upper());
    // The name belongs to the library and is not freed here.
    const char* name = ::EVP_MD_get0_name(md);
    SetHashAlg(wxString::FromUTF8(name ? name : ""));
    return true;
}

// ---------------------------------------------------------------------------------
// Lists, query, capability

CHostMetaDataQueryResults::CHostMetaDataQueryResults() : XMLObjectList(true, false) {}
CHostMetaDataQueryResults::~CHostMetaDataQueryResults() = default;

CHostMetaDataQuery::CHostMetaDataQuery()
{
    AddAttribute(L"query", &m_query, false);
    // The numbering in the names starts at one: m_args[0] is arg1.
    for (int i = 0; i < kArguments; ++i)
        AddAttribute(wxString::Format("arg%d", i + 1).wc_str(), &m_args[i], false);
}
CHostMetaDataQuery::~CHostMetaDataQuery() = default;

CHostMetaDataQuery::CHostMetaDataQuery(CHostMetaDataQuery& other) : CHostMetaDataQuery()
{
    *this = other;
}

CHostMetaDataQuery& CHostMetaDataQuery::operator=(CHostMetaDataQuery& other)
{
    if (this != &other) {
        CopyFrom(other);
        m_id = other.m_id;
        m_query = other.m_query;
        for (int i = 0; i < kArguments; ++i)
            m_args[i] = other.m_args[i];
    }
    return *this;
}

CHostMetaDataQuerys::CHostMetaDataQuerys() : XMLObjectList(true, false) {}
CHostMetaDataQuerys::~CHostMetaDataQuerys() = default;

CHostMetaDataQueryCapability::CHostMetaDataQueryCapability(const wchar_t* command, int version, bool canMonitor)
{
    AddAttribute(L"command", &m_command, false);
    AddAttribute(L"version", &m_version, 0);
    AddAttribute(L"canMonitor", &m_canMonitor, false);
    XMLObject::AddChild(&m_attributes);
    // A null command or a version of 0 is not passed to its setter, whereas canMonitor is set even
    // when false.
    if (command)
        SetCommand(command);
    if (version != 0)
        SetVersion(version);
    SetCanMonitor(canMonitor);
}
CHostMetaDataQueryCapability::~CHostMetaDataQueryCapability() = default;

CHostMetaDataQueryCapability::CHostMetaDataQueryCapability(CHostMetaDataQueryCapability& other)
    : CHostMetaDataQueryCapability()
{
    *this = other;
}

CHostMetaDataQueryCapability& CHostMetaDataQueryCapability::operator=(CHostMetaDataQueryCapability& other)
{
    if (this != &other) {
        CopyFrom(other);
        m_command = other.m_command;
        m_version = other.m_version;
        m_canMonitor = other.m_canMonitor;
    }
    return *this;
}

void CHostMetaDataQueryCapability::AppendAttribute(const wchar_t* name, const wchar_t* value)
{
    // A null name or value is left unset here, unlike in CHostMetaData::AppendAttribute, which
    // stores empty text. Both are set before the attribute is added, since its place in the list
    // depends on them.
    CHostMetaDataAttribute* a = new CHostMetaDataAttribute;
    if (name)
        a->SetName(name);
    if (value)
        a->SetSingleValue(value);
    m_attributes.AddChild(a);
}

CHostMetaDataQueryCapabilitys::CHostMetaDataQueryCapabilitys() : XMLObjectList(true, false) {}

// The hash covers the records the query has filled in, so it comes after it. The return value
// speaks for the query alone: true does not promise that a hash was made.
bool RunHostMetaDataQuery(HostMetaDataQueryFn query, CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    if (!query || !query(result, argc, argv))
        return false;
    result.ComputeHash();
    return true;
}
CHostMetaDataQueryCapabilitys::~CHostMetaDataQueryCapabilitys() = default;

// With / as the separator, pid 1234 and the path /opt/app give /opt/app/1234, or just 1234 without
// the path. A null path counts as empty and leaves the separator in front.
wxString FormatHmdProcessIdentifier(bool withPath, unsigned long pid, const wchar_t* path)
{
    if (withPath)
        return wxString::Format("%s%c%lu", path ? path : L"", wxFileName::GetPathSeparator(), pid);
    return wxString::Format("%lu", pid);
}

} // namespace VykCore
