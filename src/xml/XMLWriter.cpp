// Writing records as XML, copying them through their XML text.
#include "xml/XMLWriter.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <wx/mstream.h>

#include "common/StringUtil.h"
#include "logging/Log.h"
#include "xml/XMLObject.h"

namespace VykCore {

// ---------------------------------------------------------------------------------
// Streams

bool XMLSecureBytes::Reserve(size_t n)
{
    // Capacity doubles from 256, so a request for 1000 goes through 512 to 1024. The limit inside
    // the loop keeps the doubling from overflowing. When memory runs out, the old block and its
    // content stay valid.
    if (n <= m_capacity)
        return true;
    size_t capacity = m_capacity < 256 ? 256 : m_capacity;
    while (capacity < n) {
        if (capacity > (static_cast<size_t>(-1) >> 2))
            return false;
        capacity *= 2;
    }
    // The old block is wiped as it is left.
    char* moved = static_cast<char*>(
        OPENSSL_clear_realloc(m_data, m_capacity, capacity));
    if (!moved)
        return false;
    m_data = moved;
    m_capacity = capacity;
    return true;
}

// Takes all of the bytes or none. A failure is remembered in m_failed, so a caller may write a
// whole document and ask Failed() once at the end. Neither Clear nor Release resets it.
bool XMLSecureBytes::Append(const char* bytes, size_t n)
{
    if (n == 0)
        return true;
    // The first comparison catches a sum that wraps around, which Reserve would take for a small
    // request.
    if (m_size + n < m_size || !Reserve(m_size + n)) {
        m_failed = true;
        return false;
    }
    std::memcpy(m_data + m_size, bytes, n);
    m_size += n;
    return true;
}

// Wipes the used bytes but keeps the block for the next round; Release gives it back.
void XMLSecureBytes::Clear()
{
    if (m_data && m_size)
        OPENSSL_cleanse(m_data, m_size);
    m_size = 0;
}

void XMLSecureBytes::Release()
{
    if (m_data)
        OPENSSL_clear_free(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
}

// Returns 0 and sets the stream's error when there is no memory, so a part of a write is not
// reported as done.
size_t XMLSecureOutputStream::OnSysWrite(const void* buffer, size_t size)
{
    if (!m_bytes.Append(static_cast<const char*>(buffer), size)) {
        m_lasterror = wxSTREAM_WRITE_ERROR;
        return 0;
    }
    return size;
}

namespace {

const size_t kFlushAt = 64 * 1024;

// One character as UTF-8 into out (room for 4 bytes); returns the count.
inline size_t EncodeUtf8(uint32_t c, char* out)
{
    // A lone surrogate or a value past U+10FFFF has no UTF-8 form and becomes U+FFFD, which takes
    // three bytes.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = 0xFFFD;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    // U+20AC gives E2 82 AC: the top 4 bits, then 6 and 6.
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

} // namespace

void AppendUtf8(std::string& out, const wxString& text)
{
    const size_t n = text.length();
    const wchar_t* p = text.wc_str();
    // Plain ASCII (the common case) in two simple passes.
    uint32_t any = 0;
    // The OR of all characters stays below 0x80 only if each one does, so a single test after the
    // loop decides for the whole text.
    for (size_t i = 0; i < n; ++i)
        any |= static_cast<uint32_t>(p[i]);
    if (any < 0x80) {
        const size_t at = out.size();
        out.resize(at + n);
        char* o = &out[0] + at;
        for (size_t i = 0; i < n; ++i)
            o[i] = static_cast<char>(p[i]);
        return;
    }
    char chunk[256];
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        // Emptied while at least four bytes are still free, as the next character may need that
        // many.
        if (used > sizeof chunk - 4) {
            out.append(chunk, used);
            used = 0;
        }
        const uint32_t c = static_cast<uint32_t>(p[i]);
        if (c < 0x80)
            chunk[used++] = static_cast<char>(c);
        else
            used += EncodeUtf8(c, chunk + used);
    }
    out.append(chunk, used);
}

XMLTextOutputStream::XMLTextOutputStream(wxOutputStream& out, wxEOL mode)
    : wxSecureTextOutputStream(out, mode, wxConvUTF8), m_crlf(mode == wxEOL_DOS)
{
}

// Buffered text reaches m_output here at the latest, so this object has to be destroyed before the
// output is examined, and m_output has to outlive it.
XMLTextOutputStream::~XMLTextOutputStream()
{
    FlushPending();
}

// Clear also wipes the buffered bytes, which may include a secret's clear text.
void XMLTextOutputStream::FlushPending()
{
    if (m_pending.Size() > 0)
        m_output.Write(m_pending.Data(), m_pending.Size());
    m_pending.Clear();
}

void XMLTextOutputStream::WriteString(const wxString& text)
{
    const size_t n = text.length();
    if (n == 0)
        return;
    // At most four bytes a character (a line feed takes two).
    if (!m_pending.Reserve(m_pending.Size() + 4 * n)) {
        // With the waiting text written out, the buffer is empty and may be large enough as it is.
        // If it still cannot grow, the text is dropped and the stream marked as failed.
        FlushPending();
        if (!m_pending.Reserve(4 * n)) {
            m_output.Reset(wxSTREAM_WRITE_ERROR);
            return;
        }
    }
    const wchar_t* p = text.wc_str();
    // The loop writes without checking for room; it relies on the 4 * n bytes reserved above.
    char* out = m_pending.Data() + m_pending.Size();
    char* const start = out;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = static_cast<uint32_t>(p[i]);
        if (c < 0x80) {
            if (c == '\n' && m_crlf)
                *out++ = '\r';
            *out++ = static_cast<char>(c);
        } else {
            out += EncodeUtf8(c, out);
        }
    }
    // Until this call the new bytes lie past the buffer's size and do not count as content.
    m_pending.Commit(static_cast<size_t>(out - start));
    if (m_pending.Size() >= kFlushAt)
        FlushPending();
}

// ---------------------------------------------------------------------------------
// Escaping

namespace {

// Refuses U+007F to U+0084, U+FDD0 to U+FDEF, U+FFFE and U+FFFF, among others. TAB, LF and CR fail
// here too, but AppendQuoted handles them before it asks.
inline bool LegalXmlChar(uint32_t c)
{
    if (c >= 0x20 && c <= 0x7E)
        return true;
    if (c >= 0x85 && c <= 0xFDCF) {
        // A wide character of its own (not a UTF-16 code unit) that is a surrogate stands
        // alone: UTF-8 cannot carry it.
        return sizeof(wchar_t) == 2 || c < 0xD800 || c > 0xDFFF;
    }
    if (c >= 0xFDF0 && c <= 0xFFFD)
        return true;
    // Characters above U+FFFF are whole characters here and pass as they are.
    return sizeof(wchar_t) > 2 && c >= 0x10000 && c <= 0x10FFFF;
}

// Appends the escaped text; true when a character had to be replaced.
bool AppendQuoted(wxString& out, const wchar_t* p, size_t n, bool characterData)
{
    // For "a<b" the run "a" is copied at the "<", then "&lt;", and the "b" follows after the loop.
    bool replaced = false;
    size_t run = 0; // start of the pending run of characters copied as they are
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = static_cast<uint32_t>(p[i]);
        const wchar_t* repl = nullptr;
        switch (c) {
        // In an attribute a parser turns a raw TAB, LF or CR into a space, so they are written as
        // character references. In character data they and the quotes stay as they are.
        case '\t': repl = characterData ? nullptr : L"&#x9;"; break;
        case '\n': repl = characterData ? nullptr : L"&#xA;"; break;
        case '\r': repl = characterData ? nullptr : L"&#xD;"; break;
        case '"': repl = characterData ? nullptr : L"&quot;"; break;
        case '\'': repl = characterData ? nullptr : L"&apos;"; break;
        case '&': repl = L"&amp;"; break;
        case '<': repl = L"&lt;"; break;
        case '>': repl = L"&gt;"; break;
        default:
            if (!LegalXmlChar(c)) {
                // A reference would not help, since XML forbids these characters in that form as
                // well.
                repl = L"\xFFFD";
                replaced = true;
            }
            break;
        }
        if (!repl)
            continue;
        if (i > run)
            out.append(p + run, i - run);
        out.append(repl);
        run = i + 1;
    }
    if (n > run)
        out.append(p + run, n - run);
    return replaced;
}

bool AppendQuoted(wxString& out, const wxString& text, bool characterData)
{
    return AppendQuoted(out, text.wc_str(), text.length(), characterData);
}

// The next character of UTF-8 text (U+FFFD for a malformed sequence, which is skipped).
uint32_t NextUtf8(const unsigned char*& p, const unsigned char* end)
{
    const uint32_t c = *p++;
    if (c < 0x80)
        return c;
    int more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (more < 0 || end - p < more)
        return 0xFFFD;
    // The mask keeps the payload bits of the lead byte: 0x1F with one byte to follow, 0x0F with
    // two, 0x07 with three.
    uint32_t v = c & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0xFFFD;
        v = (v << 6) | (p[i] & 0x3F);
    }
    p += more;
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (v < least[more] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0xFFFD;
    return v;
}

// Escapes clear UTF-8 text (a secret's) into out without any other copy of it; the wide
// scratch is wiped.
bool AppendQuotedUtf8(wxString& out, const char* utf8, size_t len)
{
    // The chunk goes out at 254 characters, so the two units of a surrogate pair always find room.
    wchar_t chunk[256];
    size_t used = 0;
    bool replaced = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    const unsigned char* const end = p + len;
    while (p < end) {
        const uint32_t c = NextUtf8(p, end);
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            // U+1F600 gives 0xD800 + 0x3D and 0xDC00 + 0x200, the pair D83D DE00.
            chunk[used++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            chunk[used++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            chunk[used++] = static_cast<wchar_t>(c);
        }
        if (used >= sizeof chunk / sizeof chunk[0] - 2) {
            replaced |= AppendQuoted(out, chunk, used, false);
            used = 0;
        }
    }
    replaced |= AppendQuoted(out, chunk, used, false);
    // The whole array is wiped, as a last short chunk leaves characters of an earlier one behind
    // it.
    OPENSSL_cleanse(chunk, sizeof chunk);
    return replaced;
}

void WarnReplaced()
{
    VYK_LOG(wxLOG_Debug,
            "Warning - had to replace some ASCII control characters since they're not legal XML characters.");
}

void AppendDecimal(wxString& out, long long v)
{
    wchar_t digits[24];
    size_t i = sizeof digits / sizeof digits[0];
    // Negated as unsigned, because the smallest long long has no positive counterpart.
    unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    // Digits are filled in from the end, and a do loop makes 0 come out as "0". The longest result
    // is 19 digits and a sign, well within 24.
    do {
        digits[--i] = static_cast<wchar_t>(L'0' + m % 10);
        m /= 10;
    } while (m);
    if (v < 0)
        digits[--i] = L'-';
    out.append(digits + i, sizeof digits / sizeof digits[0] - i);
}

void AppendTabs(wxString& out, unsigned depth)
{
    out.append(static_cast<size_t>(depth), L'\t');
}

// The items of a text list as written in an attribute: the non-empty items joined by the
// separator alone, so that reading the text back (split at the separator, empty runs
// dropped) gives the same items.
wxString JoinForAttribute(const wxArrayString& items, wchar_t separator)
{
    wxString joined;
    // Items "a", "" and "b" with ";" give "a;b", where Print gives "a; ; b".
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].empty())
            continue;
        if (!joined.empty())
            joined += separator;
        joined += items[i];
    }
    return joined;
}

} // namespace

wxString XMLObject::QuoteString(const wxString& text, bool characterData)
{
    if (text.empty())
        return wxString();
    wxString out;
    out.reserve(text.length());
    if (AppendQuoted(out, text, characterData))
        WarnReplaced();
    // Escapes are longer than the characters they replace, so the text may have grown well beyond
    // its need; more than 8 spare characters are given back.
    if (out.capacity() > out.length() + 8)
        out.Shrink();
    return out;
}

// Joins with the separator and a space. BindValue builds the same text for a database column, so
// the two have to change together.
wxString XMLObject::Print(const wxArrayString& items, wchar_t separator)
{
    wxString text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!text.empty()) {
            text += separator;
            text += L' ';
        }
        text += items[i];
    }
    return text;
}

// ---------------------------------------------------------------------------------
// Writing

void XMLObject::BeforePrint() {}

// Collects the attributes in one line, each with a leading blank, and writes it once at the end or
// right after a secret. Unless `all` is set, values that match their default and empty ones are
// left out, as each kind decides below.
void XMLObject::PrintAttributes(wxTextOutputStream& out, bool all) const
{
    wxString line;
    line.reserve(256);
    bool secret = false;   // the line holds a secret's clear text: wiped after use
    bool replaced = false;
    VisitAttributes([&](const wxString& name, const XMLAttribute& a) {
        const bool hasDefault = a.Has(XMLAttribute::HasDefault);
        switch (a.m_type) {
        case PT_MemoryBuffer: {
            const wxMemoryBuffer& buf = *static_cast<const wxMemoryBuffer*>(a.m_member);
            if (!all && buf.GetDataLen() == 0)
                return true;
            line << L' ' << name << L"=\"";
            line += toBase64String(std::string(static_cast<const char*>(buf.GetData()), buf.GetDataLen()));
            break;
        }
        case PT_Bool: {
            const bool v = *static_cast<const bool*>(a.m_member);
            // Without a declared default the value is written even when it is false.
            if (!all && hasDefault && v == a.m_default.b)
                return true;
            line << L' ' << name << L"=\"" << (v ? L"true" : L"false");
            break;
        }
        case PT_Int: {
            const int v = *static_cast<const int*>(a.m_member);
            if (!all && hasDefault && v == a.m_default.i)
                return true;
            line << L' ' << name << L"=\"";
            AppendDecimal(line, v);
            break;
        }
        case PT_Int64: {
            const long long v = *static_cast<const long long*>(a.m_member);
            if (!all && hasDefault && v == a.m_default.ll)
                return true;
            line << L' ' << name << L"=\"";
            AppendDecimal(line, v);
            break;
        }
        case PT_String: {
            const wxString& v = *static_cast<const wxString*>(a.m_member);
            if (!all && hasDefault && v.empty())
                return true;
            line << L' ' << name << L"=\"";
            replaced |= AppendQuoted(line, v, false);
            break;
        }
        case PT_SecureString: {
            const wxSecureString& v = *static_cast<const wxSecureString*>(a.m_member);
            if (!all && v.IsEmpty())
                return true;
            line << L' ' << name << L"=\"";
            secret = true;
            char* clear = nullptr;
            size_t len = 0;
            v.getContentsUtf8(clear, len);
            if (clear) {
                // Growing the line could leave a copy behind in the freed block.
                line.reserve(line.length() + 6 * len + 64);
                // The 6 in the reservation is the length of the longest escapes, "&quot;" and
                // "&apos;", so one byte of the secret adds at most six characters.
                replaced |= AppendQuotedUtf8(line, clear, len);
                OPENSSL_cleanse(clear, len);
                wxSecureString::FreeContents(clear, len + 1);
            }
            break;
        }
        case PT_StringArray: {
            const wxArrayString& v = *static_cast<const wxArrayString*>(a.m_member);
            // A list holding one empty item counts as empty, since both would be written as the
            // same empty text.
            if (!all && (v.empty() || (v.size() == 1 && v[0].empty())))
                return true;
            line << L' ' << name << L"=\"";
            // Quoted after joining, so a separator such as "&" is escaped along with the items.
            replaced |= AppendQuoted(line, JoinForAttribute(v, a.m_default.separator), false);
            break;
        }
        default:
            VYK_LOG(wxLOG_Error, "PrintAttributes() - unknown type '%d' for attribute '%.64s'",
                    static_cast<int>(a.m_type), name);
            // Nothing of this attribute is in the line yet, so leaving before the closing quote
            // keeps the element well formed.
            return true;
        }
        line += L'"';
        // Plain attributes collected before the secret go out in the same write, which keeps the
        // order of the attributes.
        if (a.m_type == PT_SecureString) {
            // Out at once, so that no later growth of the line leaves the clear text behind.
            out.WriteString(line);
            Scrub(line);
        }
        return true;
    });
    if (replaced)
        WarnReplaced();
    if (!line.empty())
        out.WriteString(line);
    if (secret)
        Scrub(line);
}

// depth is already that of the children; ToXML adds the level before it calls this.
void XMLObject::PrintChildElements(wxTextOutputStream& out, unsigned depth, bool all) const
{
    for (XMLObjectPtrList::const_iterator it = m_children.begin(); it != m_children.end(); ++it)
        (*it)->ToXML(out, depth, all);
}

wxTextOutputStream& XMLObject::ToXML(wxTextOutputStream& out, unsigned depth, bool all)
{
    // Runs before anything is read from the object, so what an override changes is in the
    // attributes and children written below.
    BeforePrint();
    const wchar_t* name = GetElementName();
    wxString text;
    text.reserve(depth + 2 + std::wcslen(name));
    AppendTabs(text, depth);
    text << L'<' << name;
    out.WriteString(text);
    PrintAttributes(out, all);
    // An element with neither children nor character data closes itself with " />". Otherwise the
    // children come first, one tab deeper, then the character data and the end tag on its own
    // line.
    if (HasChildElements() || !m_charData.empty()) {
        out.WriteString(L">\n");
        PrintChildElements(out, depth + 1, all);
        text.clear();
        if (!m_charData.empty()) {
            if (AppendQuoted(text, m_charData, true))
                WarnReplaced();
            text << L'\n';
        }
        AppendTabs(text, depth);
        text << L"</" << name << L">\n";
        out.WriteString(text);
    } else {
        out.WriteString(L" />\n");
    }
    return out;
}

wxOutputStream& XMLObject::ToXML(wxOutputStream& out, unsigned depth, bool all)
{
    {
        // The inner block ends the life of the text stream, and with it flushes the buffer, before
        // out is returned. The cast selects the overload that does the writing.
        XMLTextOutputStream text(out, wxEOL_DOS);
        ToXML(static_cast<wxTextOutputStream&>(text), depth, all);
    }
    return out;
}

wxString XMLObject::toString(bool all)
{
    // The stream writes into bytes by reference, so bytes is declared first and outlives it.
    XMLSecureBytes bytes;
    {
        XMLSecureOutputStream out(bytes);
        ToXML(static_cast<wxOutputStream&>(out), 0, all);
    }
    if (bytes.Failed())
        VYK_LOG(wxLOG_Error, "toString() - out of memory writing element <%s>", GetElementName());
    // Data() may be null when nothing was written, as for an empty list, and the result is then
    // empty. After a failure it is the text that fitted.
    return wxString::FromUTF8(bytes.Data() ? bytes.Data() : "", bytes.Size());
}

wxTextOutputStream& XMLObjectList::ToXML(wxTextOutputStream& out, unsigned depth, bool all)
{
    // An empty list writes no bytes at all; TryCopyFrom has a case for this.
    if (m_children.empty() && GetCharacterData().empty())
        return out;
    // The visitor stops at the first attribute, so the result is true only when there is none.
    const bool noAttributes = VisitAttributes([](const wxString&, const XMLAttribute&) { return false; });
    // The children are written at the list's own depth with no element around them. A list with
    // attributes keeps its element, as they would have no place otherwise.
    if (m_unwrapped && noAttributes) {
        for (XMLObjectPtrList::iterator it = m_children.begin(); it != m_children.end(); ++it)
            (*it)->ToXML(out, depth, all);
        return out;
    }
    return XMLObject::ToXML(out, depth, all);
}

// ---------------------------------------------------------------------------------
// Copying

bool XMLObject::TryCopyFrom(XMLObject& source)
{
    // The copy passes through XML text held in a buffer that is wiped as it grows. source is not
    // const because ToXML runs its BeforePrint.
    XMLSecureBytes bytes;
    {
        XMLSecureOutputStream out(bytes);
        XMLObjectList* list = dynamic_cast<XMLObjectList*>(&source);
        if (list && list->IsUnwrapped() && !list->Children().empty()) {
            // Its children alone would be several documents: the copy reads them inside
            // the list's own element.
            XMLTextOutputStream text(out, wxEOL_DOS);
            // The qualified call goes past XMLObjectList's override, which would leave out the
            // list's element. text is destroyed at the end of this branch, so its buffer is
            // flushed before Failed() is asked.
            list->XMLObject::ToXML(static_cast<wxTextOutputStream&>(text), 0, false);
        } else {
            source.ToXML(static_cast<wxOutputStream&>(out), 0, false);
        }
    }
    // Checked before FromXML, so a text cut short is not parsed and this object keeps its old
    // content.
    if (bytes.Failed()) {
        VYK_LOG(wxLOG_Error, "CopyFrom() - no memory for the text of element <%s>; the copy is left unchanged",
                source.GetElementName());
        return false;
    }
    // No text means an empty list; there is no document to parse, and the copy of an empty list is
    // this object at its defaults.
    if (bytes.Size() == 0) {
        SetToDefaults();
        return true;
    }
    wxMemoryInputStream in(bytes.Data(), bytes.Size());
    const int result = FromXML(in);
    // A result of 0 is not enough: the text may parse without holding this object's element.
    if (result != 0 || !ElementWasParsed()) {
        VYK_LOG(wxLOG_Error,
                "CopyFrom() - the text of element <%s> does not read back into element <%s> (%d); the copy is "
                "left at its defaults",
                source.GetElementName(), GetElementName(), result);
        // Drops whatever was read before the failure, so that no half-filled copy remains.
        SetToDefaults();
        return false;
    }
    return true;
}

// Drops the result so that calls can be chained; use TryCopyFrom where a failed copy matters.
XMLObject& XMLObject::CopyFrom(XMLObject& source)
{
    TryCopyFrom(source);
    return *this;
}

} // namespace VykCore
