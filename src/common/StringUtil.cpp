/*
 * Converts text to and from hex, Base64 and percent-encoding, and checks, cleans, splits, compares
 * and wipes strings. Each of the two encodings, hex and Base64, has one core routine per direction
 * behind its public overloads; the Base64 cores pass their output to a callable, so the same loop
 * can fill a growing string or a caller's buffer. Several functions collect one code point per
 * wchar_t in a std::wstring before making the wxString, which needs a wchar_t wide enough for a
 * whole code point. The hex and Base64 decoders can return a partial result along with a false
 * flag, so callers that need complete data must look at the flag.
 */
#include "common/StringUtil.h"
#include "common/Utf8Text.h"
#include "logging/Log.h"
#include <cctype>
#include <clocale>
#include <cwctype>
#include <cstring>

namespace VykCore {

// ---------------------------------------------------------------- number texts

wxString toString(bool value) { return value ? wxString("true") : wxString("false"); }
// The overloads cover each integer type from int upwards, so a call matches one exactly. The
// format specifier has to fit the argument type, signedness included.
wxString toString(int value) { return wxString::Format("%d", value); }
wxString toString(unsigned int value) { return wxString::Format("%u", value); }
wxString toString(long value) { return wxString::Format("%ld", value); }
wxString toString(unsigned long value) { return wxString::Format("%lu", value); }
wxString toString(long long value) { return wxString::Format("%lld", value); }
wxString toString(unsigned long long value) { return wxString::Format("%llu", value); }

wxString toString(const WxStringSet& set, wxChar separator)
{
    wxString out;
    for (const wxString& s : set) {
        // The test is on the text so far, not on the position. With "," the strings "" and "a"
        // give "a" when the empty one comes first, but "a," when it comes last.
        if (!out.empty()) out += separator;
        out += s;
    }
    return out;
}

// ---------------------------------------------------------------- hex

namespace {

// Indexed by a four-bit value; hex output and percent escapes both read it, so both come out in
// upper case.
const char kHexDigits[] = "0123456789ABCDEF";

// The text without its "-" and ":" separators.
std::wstring StripHexSeparators(const wxString& text)
{
    std::wstring digits;
    digits.reserve(text.length());
    for (wxUniChar c : text) {
        if (c != '-' && c != ':') digits.push_back(wchar_t(c.GetValue()));
    }
    return digits;
}

void LogBadHex(const wxString& text)
{
    // The quoted text is cut at 128 characters, which keeps a long bad input from filling the log.
    LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::fromHexString",
              wxString::Format("fromHexString() - bad hex format: %.128s", text));
}

} // namespace

// Shared by the toHexString overloads. The early return for zero bytes is needed because count * 3
// - 1 would wrap round to a huge length. Three bytes give 3 * 3 - 1 = 8 characters with
// separators, as in "01:AB:FF", and 6 without.
static wxString HexOf(const void* bytes, size_t count, bool noSeparator)
{
    wxString out;
    if (!count) return out;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const size_t length = noSeparator ? count * 2 : count * 3 - 1;
    {
        // Writes straight into the string's own storage. The length must be set on the buffer, and
        // the inner block makes the buffer's destructor hand it over to the string before the
        // return.
        wxStringBufferLength buffer(out, length);
        wxChar* w = buffer;
        for (size_t i = 0; i < count; ++i) {
            if (i && !noSeparator) *w++ = wxT(':');
            *w++ = wxChar(kHexDigits[p[i] >> 4]);
            *w++ = wxChar(kHexDigits[p[i] & 0x0F]);
        }
        buffer.SetLength(length);
    }
    return out;
}

wxString toHexString(const std::string& bytes, bool noSeparator)
{
    return HexOf(bytes.data(), bytes.size(), noSeparator);
}

wxString toHexString(const wxMemoryBuffer& bytes, bool noSeparator)
{
    return HexOf(bytes.GetData(), bytes.GetDataLen(), noSeparator);
}

wxString toHexString(const wxString& text, bool noSeparator)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return HexOf(utf8.data(), strnlen(utf8.data(), utf8.length()), noSeparator);
}

std::string fromHexString(const wxString& text, bool* ok)
{
    bool valid = true;
    std::string out;
    if (!text.empty()) {
        // Separators are dropped wherever they stand, before pairs are formed, so "4-1" reads the
        // same as "41". The parity test below therefore counts digits only.
        const std::wstring digits = StripHexSeparators(text);
        if (digits.size() % 2) {
            LogBadHex(text);
            valid = false;
        } else {
            out.reserve(digits.size() / 2);
            for (size_t i = 0; i < digits.size(); i += 2) {
                const int hi = HexDigitValue(digits[i]), lo = HexDigitValue(digits[i + 1]);
                if (hi < 0 || lo < 0) {
                    if (valid) LogBadHex(text); // once per text, however many pairs are bad
                    valid = false;
                    // Decoding goes on with the next pair, so the later bytes keep their
                    // alignment: "0G:41" gives the single byte 0x41 and valid stays false.
                    continue;
                }
                out.push_back(char((hi << 4) | lo));
            }
        }
    }
    if (ok) *ok = valid;
    return out;
}

std::string fromHexString(const wxString& text) { return fromHexString(text, nullptr); }

bool ParseHex(const wxString& text, void* dest, size_t destSize, size_t* decodedLength)
{
    bool valid = false;
    const std::string bytes = fromHexString(text, &valid);
    // Stored before the checks, so a caller whose buffer was too small learns the size it needs.
    // For bad hex it is the number of bytes from the valid pairs, and dest is left untouched.
    if (decodedLength) *decodedLength = bytes.size();
    if (!valid || bytes.size() > destSize) return false;
    if (!bytes.empty()) memcpy(dest, bytes.data(), bytes.size());
    return true;
}

bool isHexString(const wxString& text)
{
    const std::wstring digits = StripHexSeparators(text);
    // Stricter than fromHexString on one point: a text with no digits at all is not hex here,
    // though it decodes there as a valid empty result.
    if (digits.empty() || digits.size() % 2) return false;
    for (wchar_t c : digits) {
        if (HexDigitValue(wxUniChar::value_type(c)) < 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------- Base64

namespace {

// The position of a character is its six-bit value. The encoder indexes this array and the decode
// table is built from it, so the two directions cannot drift apart.
const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const unsigned kB64LineLength = 64;

// 0..63 for the alphabet, kB64Space for white space, kB64Pad for "=", kB64Bad otherwise.
enum : unsigned char { kB64Bad = 0xFF, kB64Space = 0xFE, kB64Pad = 0xFD };

// Maps every possible byte to its meaning, so the decoder needs one lookup per character. The
// marker values lie above 63 and cannot be mistaken for a digit. The constructor fills the table
// during static initialization, so decoding belongs after that.
struct B64DecodeTable {
    unsigned char v[256];
    B64DecodeTable()
    {
        // Everything starts as bad and the accepted characters are then written over it; bytes
        // from 0x80 up therefore stay bad.
        memset(v, kB64Bad, sizeof v);
        for (unsigned i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<unsigned char>(i);
        for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) v[c] = kB64Space;
        v[static_cast<unsigned char>('=')] = kB64Pad;
    }
};
const B64DecodeTable kB64Decode;

} // namespace

// The one Base64 encoder: hands the (count + 2) / 3 * 4 characters to put, in order.
template <class Put>
static void EncodeBase64(const void* bytes, size_t count, Put put)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes form a 24-bit number that is cut into four six-bit indexes, highest first.
        // The bytes 01 02 03 give 0x010203, the indexes 0, 16, 8 and 3, and so "AQID".
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        put(kB64Alphabet[v >> 18]);
        put(kB64Alphabet[(v >> 12) & 63]);
        put(kB64Alphabet[(v >> 6) & 63]);
        put(kB64Alphabet[v & 63]);
    }
    // One or two bytes are left over; the bits they lack count as zero and "=" fills the group up
    // to four characters. A single byte 01 gives the indexes 0 and 16, hence "AQ==".
    if (i < count) {
        const bool two = i + 1 < count;
        const unsigned v = (unsigned(p[i]) << 16) | (two ? unsigned(p[i + 1]) << 8 : 0u);
        put(kB64Alphabet[v >> 18]);
        put(kB64Alphabet[(v >> 12) & 63]);
        put(two ? kB64Alphabet[(v >> 6) & 63] : '=');
        put('=');
    }
}

static std::string Base64Of(const void* bytes, size_t count, bool lines)
{
    std::string out;
    if (!count) return out;
    const size_t chars = (count + 2) / 3 * 4;
    // Room for all characters plus the line ends. For 100 bytes that is 102 / 3 * 4 = 136
    // characters and 136 / 64 + 1 = 3 newlines, for lines of 64, 64 and 8.
    out.reserve(chars + (lines ? chars / kB64LineLength + 1 : 0));
    unsigned column = 0;
    EncodeBase64(bytes, count, [&](char c) {
        out.push_back(c);
        if (lines && ++column == kB64LineLength) {
            out.push_back('\n');
            column = 0;
        }
    });
    // Ends a last line that is not full. When the last line has exactly 64 characters its newline
    // is already there and column is 0, so no empty line follows.
    if (lines && column) out.push_back('\n');
    return out;
}

size_t toBase64Into(const void* bytes, size_t count, char* out)
{
    size_t n = 0;
    EncodeBase64(bytes, count, [out, &n](char c) { out[n++] = c; });
    return n;
}

std::string toBase64StringASCII(const std::string& bytes, bool lines)
{
    return Base64Of(bytes.data(), bytes.size(), lines);
}

wxString toBase64String(const std::string& bytes, bool lines)
{
    // Going through a zero-terminated pointer loses nothing, because Base64 output holds no zero
    // character.
    return wxString::FromAscii(toBase64StringASCII(bytes, lines).c_str());
}

wxString toBase64String(const wxString& text, bool lines)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return wxString::FromAscii(
        Base64Of(utf8.data(), strnlen(utf8.data(), utf8.length()), lines).c_str());
}

// The one Base64 decoder: hands every decoded byte to put, in order, and tells whether
// the whole text was valid. put is called at most length / 4 * 3 times.
template <class Put>
static bool DecodeBase64(const char* text, size_t length, Put put)
{
    bool valid = true;
    if (!text) return valid;
    size_t i = 0;
    while (i < length && isspace(static_cast<unsigned char>(text[i]))) ++i;
    // group gathers six bits per digit, while n and pads count the digits and "=" signs of the
    // current group. Their sum stays below 4 until padding completes the last group; a full group
    // of four digits is put out at once and resets group and n.
    unsigned group = 0, n = 0, pads = 0;
    bool finished = false; // a padded last group was read: only white space may follow
    for (; i < length && valid; ++i) {
        const unsigned char v = kB64Decode.v[static_cast<unsigned char>(text[i])];
        if (v == kB64Space) continue;
        if (finished || v == kB64Bad) {
            valid = false;
        } else if (v == kB64Pad) {
            // Two digits are the least that can carry a byte, so "=" as the first or second
            // character of a group is an error.
            if (n + pads < 2) {
                valid = false;
            } else if (n + ++pads == 4) {
                // Moves the digits to where they would stand in a full 24-bit group. For "AQ=="
                // group is 16, shifted by 12 it becomes 0x10000, and the top byte is 01. Three
                // digits carry a second byte as well.
                group <<= 6 * pads;
                put(char(group >> 16));
                if (n == 3) put(char(group >> 8));
                finished = true;
            }
        } else if (pads) {
            valid = false; // data inside the padding
        } else {
            group = (group << 6) | v;
            if (++n == 4) {
                put(char(group >> 16));
                put(char(group >> 8));
                put(char(group));
                group = 0;
                n = 0;
            }
        }
    }
    // For example "AQI" without its "=" leaves n at 3. The finished test is needed because a
    // properly padded group also leaves n and pads above zero.
    if (valid && !finished && (n || pads)) valid = false; // a group cut short
    return valid;
}

std::string FromBase64(const char* text, size_t length, bool* ok)
{
    std::string out;
    if (text) out.reserve(length / 4 * 3);
    const bool valid = DecodeBase64(text, length, [&out](char c) { out.push_back(c); });
    if (ok) *ok = valid;
    return out;
}

size_t FromBase64Into(const char* text, size_t length, unsigned char* out, bool* ok)
{
    size_t count = 0;
    // Bytes go into out as they are decoded, so after a fault out already holds those of the
    // earlier groups, and the returned count covers just these.
    const bool valid = DecodeBase64(text, length, [out, &count](char c) { out[count++] = static_cast<unsigned char>(c); });
    if (ok) *ok = valid;
    return count;
}

std::string FromBase64(const char* text, bool* ok)
{
    return FromBase64(text, text ? strlen(text) : 0, ok);
}

std::string FromBase64(const char* text) { return FromBase64(text, nullptr); }

std::string fromBase64String(const wxString& text, bool* ok)
{
    std::string ascii;
    ascii.reserve(text.length());
    // A character beyond ASCII becomes the byte 0x80, which the decode table marks as bad. Simply
    // cutting it down to a char could turn it into a legal digit.
    for (wxUniChar c : text) ascii.push_back(c.IsAscii() ? char(c.GetValue()) : '\x80');
    return FromBase64(ascii.data(), ascii.size(), ok);
}

std::string fromBase64String(const wxString& text) { return fromBase64String(text, nullptr); }

// ---------------------------------------------------------------- URL

wxString URLEncode(const wxString& text)
{
    std::wstring out;
    out.reserve(text.length());
    char utf8[4];
    // Works on single bytes, so a character beyond ASCII gives several escapes: U+00E9 is C3 A9 in
    // UTF-8 and becomes "%C3%A9", while a space becomes "%20".
    auto escape = [&out](unsigned char b) {
        out.push_back(L'%');
        out.push_back(wchar_t(kHexDigits[b >> 4]));
        out.push_back(wchar_t(kHexDigits[b & 0x0F]));
    };
    for (wxUniChar ch : text) {
        const wxUniChar::value_type c = ch.GetValue();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(wchar_t(c));
        } else if (c < 0x80) {
            escape(static_cast<unsigned char>(c));
        } else {
            // A code point without a UTF-8 form (a lone surrogate) yields nothing.
            const size_t n = EncodeUtf8(c, utf8);
            for (size_t i = 0; i < n; ++i) escape(static_cast<unsigned char>(utf8[i]));
        }
    }
    return wxString(out);
}

bool URLDecode(wxString& text)
{
    // Decoding collects bytes rather than characters, since one character may be spread over
    // several escapes. A "+" is an ordinary character here and does not turn into a space.
    std::string bytes;
    bytes.reserve(text.length());
    char utf8[4];
    for (auto it = text.begin(); it != text.end(); ++it) {
        const wxUniChar::value_type c = (*it).GetValue();
        if (c == '%') {
            int hi = -1, lo = -1;
            // The second step is taken only when the first digit was good, so the iterator cannot
            // move past the end. In a text that ends in "%4", lo stays -1 and the function returns
            // false.
            if (++it != text.end()) hi = HexDigitValue((*it).GetValue());
            if (hi >= 0 && ++it != text.end()) lo = HexDigitValue((*it).GetValue());
            if (hi < 0 || lo < 0) return false;
            bytes.push_back(char((hi << 4) | lo));
        } else if (c < 0x80) {
            bytes.push_back(char(c));
        } else {
            const size_t n = EncodeUtf8(c, utf8);
            if (!n) return false;
            bytes.append(utf8, n);
        }
    }
    // This is the first point at which text can change, so the returns above leave the caller's
    // string as it was.
    return DecodeUtf8(bytes.data(), bytes.size(), text);
}

// ---------------------------------------------------------------- other texts

wxString XMLSanitize(const wxString& text)
{
    if (text.empty()) return text;
    std::wstring out;
    out.reserve(text.length());
    for (wxUniChar ch : text) {
        const wxUniChar::value_type c = ch.GetValue();
        const bool keep = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) ||
                          (c >= 0x85 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFDCF) ||
                          (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        // One character goes out for each that comes in, so the length in characters stays the
        // same.
        out.push_back(keep ? wchar_t(c) : wchar_t(0xFFFD));
    }
    return wxString(out);
}

wxString Replace(const wxString& text, const wchar_t* find, const wchar_t* replacement, bool all)
{
    wxString out(text);
    // A null or empty find skips the replacement and the plain copy is returned; a null
    // replacement deletes what was found.
    if (find && *find) out.Replace(find, replacement ? replacement : L"", all);
    return out;
}

wxString ReplaceBars(const wxString& text)
{
    static const wxString brokenBar(wxUniChar(0x00A6));
    wxString out(text);
    out.Replace("|", brokenBar, true);
    return out;
}

wxChar RChar(wxChar c)
{
    // The remainder wraps the second half of the alphabet to the first: "p" is letter 15, 15 + 13
    // = 28, and 28 % 26 = 2 gives "c". Since 13 is half of 26, a second pass restores the text.
    if (c >= 'a' && c <= 'z') return wxChar('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') return wxChar('A' + (c - 'A' + 13) % 26);
    return c;
}

wxString R(const wxString& text)
{
    std::wstring out;
    out.reserve(text.length());
    for (wxUniChar c : text) out.push_back(RChar(wxChar(c.GetValue())));
    return wxString(out);
}

void Scrub(std::string& bytes)
{
    if (bytes.empty()) return;
    memset(&bytes[0], ' ', bytes.size());
    bytes.clear();
}

void Scrub(wxString& text)
{
    if (text.empty()) return;
    // Same length in place: the characters are overwritten where they lie.
    const size_t n = text.length();
    text.replace(0, n, n, wxUniChar(' '));
    text.clear();
}

namespace {

// A UTF-8 character-class locale for case mapping, made once; null when the system has
// none, and then the process locale is used.
locale_t CaseLocale()
{
    // Initialized on first use, which the language makes safe between threads, and kept until the
    // process ends, so callers must not free it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

// Shared by LowerCase and UpperCase. The mapping is strictly one character to one, so the length
// in characters never changes, and a letter whose upper case would take two characters cannot
// expand.
template <bool Upper>
wxString MapCase(const wxString& text)
{
    const locale_t locale = CaseLocale();
    std::wstring out;
    out.reserve(text.length());
    for (wxUniChar ch : text) {
        const wint_t c = wint_t(ch.GetValue());
        wint_t m;
        if (locale) m = Upper ? towupper_l(c, locale) : towlower_l(c, locale);
        else m = Upper ? towupper(c) : towlower(c);
        out.push_back(wchar_t(m));
    }
    return wxString(out);
}

} // namespace

wxString LowerCase(const wxString& text) { return MapCase<false>(text); }

wxString UpperCase(const wxString& text) { return MapCase<true>(text); }

// No encoding is converted here. Doubling matters for wxWidgets labels, where a single "&" marks
// the shortcut letter: "R&D" becomes "R&&D" and is shown as typed.
wxString UTF8ToNative(const wxString& text, bool escapeAmpersands)
{
    if (!escapeAmpersands) return text;
    wxString out(text);
    out.Replace("&", "&&", true);
    return out;
}

wxString ErrnoToString(int errnoValue)
{
    // The glibc call gives a fixed, untranslated message and null for a number it does not know,
    // so the result does not depend on the locale.
    const char* msg = strerrordesc_np(errnoValue);
    if (!msg) return wxString::Format("Error %d", errnoValue);
    return wxString::FromUTF8(msg, strnlen(msg, 511));
}

bool isLegalUTF8String(const char* bytes, size_t length)
{
    // The result is the index of the first bad byte, or length when there is none; only in the
    // former case may bytes[bad] be read.
    const size_t bad = FindInvalidUtf8(bytes, length);
    if (bad == length) return true;
    LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::isLegalUTF8String",
              wxString::Format("Illegal utf8 char found: %u", unsigned(static_cast<unsigned char>(bytes[bad]))));
    return false;
}

bool isLegalUTF8String(const std::string& bytes) { return isLegalUTF8String(bytes.data(), bytes.size()); }

bool isLegalUTF8String(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // A text that cannot be converted shows up as an empty buffer. Without this check it would
    // pass as legal, because zero bytes contain no illegal sequence.
    if (!text.empty() && !utf8.length()) {
        LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::isLegalUTF8String", "Illegal utf8 char found: 0");
        return false;
    }
    return isLegalUTF8String(utf8.data(), utf8.length());
}

wxString BytesToWxStringKeepingBytes(const char* bytes, size_t length)
{
    if (!bytes || length == 0) return wxString();
    size_t bad = FindInvalidUtf8(bytes, length);
    // The bytes were checked just above, so the unchecked conversion may be used. Backslashes stay
    // single on this path, as there are no escapes to tell them from.
    if (bad == length) return wxString::FromUTF8Unchecked(bytes, length);
    std::wstring out;
    out.reserve(length + 16);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        // The legal run [i, bad): decoded, backslashes doubled.
        while (i < bad) {
            const unsigned char b = p[i];
            if (b < 0x80) {
                out.push_back(wchar_t(b));
                if (b == '\\') out.push_back(L'\\');
                ++i;
                continue;
            }
            // The run was found legal, so the lead byte alone gives the length and the following
            // bytes are sure to be there. For E2 82 AC, c goes from 0x02 to 0x82 to 0x20AC.
            uint32_t c;
            size_t n;
            if (b < 0xE0) {
                c = b & 0x1F;
                n = 2;
            } else if (b < 0xF0) {
                c = b & 0x0F;
                n = 3;
            } else {
                c = b & 0x07;
                n = 4;
            }
            for (size_t k = 1; k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
            out.push_back(wchar_t(c));
            i += n;
        }
        if (i >= length) break;
        // One byte of an illegal sequence; the scan starts again at the next byte.
        const unsigned char b = p[i++];
        // Always three octal digits, taken as two, three and three bits from the top: the byte E9
        // becomes "\351".
        out.push_back(L'\\');
        out.push_back(wchar_t(L'0' + (b >> 6)));
        out.push_back(wchar_t(L'0' + ((b >> 3) & 7)));
        out.push_back(wchar_t(L'0' + (b & 7)));
        // The search result counts from i, so i is added to make it an index into the whole input.
        // If the rest is legal, bad equals length and the next run finishes the text.
        bad = i + FindInvalidUtf8(bytes + i, length - i);
    }
    // The explicit size keeps zero characters inside the text, which a conversion from a plain
    // pointer would cut off.
    return wxString(out.data(), out.size());
}

void AddToMapSet(MapStringToInt64Set& map, const wxString& key, int64_t value)
{
    map[key].insert(value);
}

namespace {

// The non-empty runs of text between separator characters, each handed to add(begin, end).
template <class Text, class Add>
void SplitRuns(const Text& text, const Text& separators, Add add)
{
    // Positions are handed out instead of copies, so each caller cuts pieces of its own string
    // type. For ",a,,b" split at "," they are [1, 2) and [4, 5). With no separators the whole text
    // is one piece, and an empty text gives none.
    size_t pos = 0;
    while (pos < text.size()) {
        pos = text.find_first_not_of(separators, pos);
        if (pos == Text::npos) break;
        size_t end = text.find_first_of(separators, pos);
        if (end == Text::npos) end = text.size();
        add(pos, end);
        pos = end;
    }
}

} // namespace

std::string EscapeControlChars(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be negative
    // and count as control characters. A line feed comes out as "\x0A".
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

wxString EscapeControlChars(const wxString& text)
{
    wxString out;
    for (wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        if (v < 0x20 || v == 0x7F)
            out += wxString::Format("\\x%02X", unsigned(v));
        else
            out += c;
    }
    return out;
}

std::vector<std::string> SplitString(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    // Null separators count as an empty set, so a non-empty text comes back as one piece.
    SplitRuns(text, std::string(separators ? separators : ""),
              [&](size_t begin, size_t end) { pieces.push_back(text.substr(begin, end - begin)); });
    return pieces;
}

void SplitString(const wxString& text, const wxString& separators, wxArrayString& out)
{
    SplitRuns(text, separators, [&](size_t begin, size_t end) { out.Add(text.substr(begin, end - begin)); });
}

std::string JoinStrings(const std::vector<std::string>& pieces)
{
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Goes by position, so empty pieces keep their comma: "" and "a" give ",a", unlike the set
        // form of toString.
        if (i) out += ",";
        out += pieces[i];
    }
    return out;
}

namespace {
// Changes only A to Z and returns every other byte as it is, so the bytes of UTF-8 sequences are
// compared exactly.
inline unsigned char AsciiLower(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
} // namespace

bool AsciiEqualNoCaseN(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
        // The bytes at i are equal at this point, so a zero in a means that both texts end here.
        // If just one had ended, the line above would have returned false. With n = 2, "Abc" and
        // "abD" are equal because the third byte is never read.
        if (!a[i]) return true;
    }
    return true;
}

bool AsciiEqualNoCase(const char* a, const char* b)
{
    // The largest size_t stands for no limit, so the terminating zero has to stop the loop, and
    // both texts must have one.
    return AsciiEqualNoCaseN(a, b, size_t(-1));
}

} // namespace VykCore
