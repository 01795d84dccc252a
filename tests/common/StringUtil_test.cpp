/*
 * Pins down the string helpers: number texts, hex, Base64, URL and XML handling, case mapping,
 * scrubbing, UTF-8 checks and ASCII comparison. Many tests walk a table of inputs with the
 * expected result, success flag and sometimes the number of log records, and name the failing
 * input in the message. Two small builders make byte strings and texts from numbers, so that NULs
 * and characters beyond ASCII can be written plainly. Where logging matters, a capture object is
 * created before the call and its records are read while it is still alive.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "LogCapture.h"
#include "common/StringUtil.h"

using namespace VykCore;

namespace {

// Takes ints because a braced list of char would reject a constant such as 0xFF as narrowing where
// char is signed. Zero bytes are kept, as push_back does not treat them as an end.
std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}

// Builds the text from code points, so it depends on neither the source encoding nor a
// NUL-terminated literal: U({'A', 0, 'B'}) keeps what follows the NUL.
wxString U(std::initializer_list<wxUniChar::value_type> list)
{
    wxString s;
    for (auto c : list) s += wxUniChar(c);
    return s;
}

} // namespace

TEST(StringUtil, NumberAndBooleanTexts)
{
    EXPECT_EQ("true", toString(true));
    EXPECT_EQ("false", toString(false));
    EXPECT_EQ("-42", toString(-42));
    // The most negative value has no positive counterpart in 64 bits, so a conversion that negates
    // first would go wrong here.
    EXPECT_EQ("-9223372036854775808", toString(int64_t(INT64_MIN)));
    EXPECT_EQ("18446744073709551615", toString(uint64_t(UINT64_MAX)));
}

TEST(StringUtil, SetJoinSkipsSeparatorWhileEmpty)
{
    WxStringSet onlyEmpty;
    onlyEmpty.insert("");
    EXPECT_EQ("", toString(onlyEmpty, ','));
    WxStringSet one;
    one.insert("a");
    EXPECT_EQ("a", toString(one, ','));
    WxStringSet two;
    two.insert("a");
    two.insert("b");
    const wxString joined = toString(two, ',');
    // Either order passes, so the test does not rely on how the set arranges its elements.
    EXPECT_TRUE(joined == "a,b" || joined == "b,a") << joined;
}

TEST(StringUtil, ToHex)
{
    EXPECT_EQ("0A:FF", toHexString(Bytes({0x0A, 0xFF})));
    // The second argument drops the colons; the digits stay upper case.
    EXPECT_EQ("0AFF", toHexString(Bytes({0x0A, 0xFF}), true));
    EXPECT_EQ("", toHexString(std::string()));
    EXPECT_EQ("00", toHexString(Bytes({0})));
    wxMemoryBuffer buf;
    buf.AppendByte(char(0x80));
    buf.AppendByte(1);
    EXPECT_EQ("80:01", toHexString(buf));
    // wxString form: UTF-8 bytes up to the first NUL.
    EXPECT_EQ("C3:A9", toHexString(U({0xE9})));
    EXPECT_EQ("41", toHexString(U({'A', 0, 'B'})));
}

// Bad pairs are left out while good ones are still decoded: "zz00zzg1" splits into zz, 00, zz and
// g1, and only 00 gives a byte. In "0x12" the pair "0x" is bad and "12" gives 0x12. An odd digit
// count yields no bytes, so "abc" does not even give 0xAB.
TEST(StringUtil, FromHexTable)
{
    struct Case {
        const char* text;
        std::string bytes;
        bool ok;
        size_t logs;
    } cases[] = {
        {"0a:ff", Bytes({0x0A, 0xFF}), true, 0},
        {"0A-FF", Bytes({0x0A, 0xFF}), true, 0},
        {"0AFF", Bytes({0x0A, 0xFF}), true, 0},
        {"", "", true, 0},
        {"abc", "", false, 1},     // odd length
        {"zz00", Bytes({0}), false, 1}, // bad pair skipped
        {"zz00zzg1", Bytes({0}), false, 1}, // many bad pairs: reported once
        {"+a0b", Bytes({0x0B}), false, 1}, // signs are not digits
        {" a0b", Bytes({0x0B}), false, 1},
        {"0x12", Bytes({0x12}), false, 1},
        {"--", "", true, 0},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
        // fails the check.
        bool ok = !c.ok;
        EXPECT_EQ(c.bytes, fromHexString(c.text, &ok)) << c.text;
        EXPECT_EQ(c.ok, ok) << c.text;
        EXPECT_EQ(c.logs, log.records.size()) << c.text;
        if (c.logs) {
            EXPECT_EQ(wxLOG_Error, log.records[0].level);
            EXPECT_EQ(wxString("fromHexString() - bad hex format: ") + c.text, log.records[0].msg);
            EXPECT_EQ("VykCore::fromHexString", log.records[0].func);
        }
        // The flag is optional. This call comes after the log checks, because for bad input it may
        // add a record of its own and upset the count.
        EXPECT_EQ(c.bytes, fromHexString(c.text));
    }
}

// Feeds 50000 bad pairs before one good one. The message quotes just the first 128 characters, and
// the good pair at the very end is still decoded.
TEST(StringUtil, LongBadHexIsReportedOnce)
{
    wxString text;
    for (int i = 0; i < 50000; ++i) text += "zz";
    text += "0a";
    CLogCapture log;
    bool ok = true;
    EXPECT_EQ(Bytes({0x0A}), fromHexString(text, &ok));
    EXPECT_FALSE(ok);
    ASSERT_EQ(1u, log.records.size());
    EXPECT_EQ(wxString("fromHexString() - bad hex format: ") + text.Left(128), log.records[0].msg);
}

TEST(StringUtil, HexRoundTripOfAllBytes)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    bool ok = false;
    EXPECT_EQ(all, fromHexString(toHexString(all), &ok));
    EXPECT_TRUE(ok);
    // Covers the other spelling as well: no separators and lower-case digits.
    EXPECT_EQ(all, fromHexString(toHexString(all, true).Lower()));
}

// Stricter than decoding: an empty text or a lone separator is not hex here, although
// fromHexString accepts "" and "--" as zero bytes.
TEST(StringUtil, IsHexString)
{
    struct Case {
        const char* text;
        bool hex;
    } cases[] = {{"", false}, {"-", false}, {"00:11", true}, {"0", false}, {"0g", false}, {"aB-cD", true}, {"+1", false}};
    for (const Case& c : cases) EXPECT_EQ(c.hex, isHexString(c.text)) << c.text;
}

// The three calls share one buffer. The first leaves 1 and 2 in it, so a later buf[0] of 1 shows
// that a refused call copied nothing. The length is stored even on refusal: "0A0B0C" gives 3 for a
// buffer of 2, and "zz0C" gives 1, the number of bytes that could be decoded.
TEST(StringUtil, ParseHex)
{
    CLogCapture log;
    unsigned char buf[2] = {0x55, 0x55};
    size_t len = 99;
    EXPECT_TRUE(ParseHex("01:02", buf, sizeof buf, &len));
    EXPECT_EQ(2u, len);
    EXPECT_EQ(1, buf[0]);
    EXPECT_EQ(2, buf[1]);
    // Too long: length stored, nothing copied.
    EXPECT_FALSE(ParseHex("0A0B0C", buf, sizeof buf, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(1, buf[0]);
    // Bad pair: refused although the rest would fit.
    EXPECT_FALSE(ParseHex("zz0C", buf, sizeof buf, &len));
    EXPECT_EQ(1u, len);
    EXPECT_EQ(1, buf[0]);
}

// With the second argument true, each 64-character line ends in a newline, and so does a shorter
// last one. 48 bytes fill one line exactly, giving 65 characters; 49 bytes give a full line plus a
// four-character group, 64 + 1 + 4 + 1 = 70.
TEST(StringUtil, Base64Encode)
{
    EXPECT_EQ("", toBase64StringASCII(std::string()));
    EXPECT_EQ("TWFu", toBase64StringASCII("Man"));
    EXPECT_EQ("TWE=", toBase64StringASCII("Ma"));
    EXPECT_EQ("TQ==", toBase64StringASCII("M"));
    EXPECT_EQ("TQ==\n", toBase64StringASCII("M", true));
    const std::string b48(48, 'x'), b49(49, 'x'), b480(480, '\xff');
    const std::string l48 = toBase64StringASCII(b48, true);
    EXPECT_EQ(65u, l48.size());
    EXPECT_EQ('\n', l48.back());
    const std::string l49 = toBase64StringASCII(b49, true);
    EXPECT_EQ(64u + 1 + 4 + 1, l49.size());
    EXPECT_EQ('\n', l49[64]);
    EXPECT_EQ(std::string::npos, toBase64StringASCII(b480, false).find('\n'));
    // The text is encoded by way of UTF-8: U+00E9 becomes the bytes C3 A9, which give "w6k=".
    EXPECT_EQ("w6k=", toBase64String(U({0xE9})));
    // Into the caller's memory: the one-line text, nothing written beyond its length.
    for (const std::string bytes : {"", "M", "Ma", "Man", "Many"}) {
        // Each started group of three bytes takes four characters: "Many" has 4 bytes, so (4 + 2)
        // / 3 * 4 = 8.
        const size_t room = (bytes.size() + 2) / 3 * 4;
        // The two extra '#' act as guards against writing too far, and they keep &out[0] valid
        // when the encoded text is empty.
        std::string out(room + 2, '#');
        EXPECT_EQ(room, toBase64Into(bytes.data(), bytes.size(), &out[0])) << bytes;
        EXPECT_EQ(toBase64StringASCII(bytes) + "##", out) << bytes;
    }
}

// On bad input the bytes of the groups completed so far are kept and the flag turns false.
// "TWFuTWE" gives "Man" and drops the unpadded tail, while "TQ===" gives "M" and then fails on the
// third '='. White space is skipped, even between padding characters.
TEST(StringUtil, Base64DecodeTable)
{
    struct Case {
        const char* text;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"  TWFu", "Man", true},
        {"TWFu\nTWE=\n", "ManMa", true},
        {"TWFu TWE=", "ManMa", true},
        {"TQ==", "M", true},
        {"TQ = =", "M", true},
        {"", "", true},
        {"TWFuTWE", "Man", false},   // unpadded tail
        {"TWFu!TWE=", "Man", false}, // character outside the alphabet
        {"TQ=", "", false},          // short padding
        {"T===", "", false},
        {"TWE=TWFu", "Ma", false},   // data after the padding
        {"TQ===", "M", false},
        {"=", "", false},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(c.bytes, FromBase64(c.text, &ok)) << c.text;
        EXPECT_EQ(c.ok, ok) << c.text;
        // Decoding into the caller's memory gives the same and stays within its room.
        const size_t length = strlen(c.text), room = length / 4 * 3;
        // The last four bytes are guards: they must still hold 0xA5 after the call, whatever the
        // input was.
        std::vector<unsigned char> buffer(room + 4, 0xA5);
        bool intoOk = !c.ok;
        const size_t n = FromBase64Into(c.text, length, buffer.data(), &intoOk);
        // The min keeps the range inside the buffer should the returned count be too large, so the
        // test reports a mismatch instead of reading past the end.
        EXPECT_EQ(c.bytes, std::string(buffer.begin(), buffer.begin() + std::min(n, room))) << c.text;
        EXPECT_EQ(c.ok, intoOk) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(4, 0xA5), std::vector<unsigned char>(buffer.begin() + room, buffer.end()))
            << c.text;
    }
    bool ok = false;
    // A null pointer counts as empty input and therefore as success.
    EXPECT_EQ("", FromBase64(nullptr, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ("", FromBase64(nullptr));
    // Non-ASCII characters and embedded NULs are bad input, not silently cut text.
    EXPECT_EQ("Man", fromBase64String(wxString("TWFu") + wxUniChar(0xE9), &ok));
    EXPECT_FALSE(ok);
    // "TQ==" after the NUL would decode to "M" on its own; the result must stop at "Man" and be
    // marked as failed.
    EXPECT_EQ("Man", fromBase64String(U({'T', 'W', 'F', 'u', 0, 'T', 'Q', '=', '='}), &ok));
    EXPECT_FALSE(ok);
}

// The data grows by one byte per round, after the checks, so its size equals len. Lengths 0 to 199
// pass through each remainder modulo 3 and, with line breaks on, the line ends at 48, 96, 144 and
// 192 bytes.
TEST(StringUtil, Base64RoundTrips)
{
    std::string data;
    for (int len = 0; len < 200; ++len) {
        for (bool lines : {false, true}) {
            bool ok = false;
            EXPECT_EQ(data, FromBase64(toBase64StringASCII(data, lines).c_str(), &ok)) << len;
            EXPECT_TRUE(ok);
        }
        data.push_back(char(len * 37 + 11));
    }
}

// Letters, digits and "-_.~" stay as they are; the other characters tried here become one %XX per
// UTF-8 byte, so U+1F600 takes four escapes. A NUL inside the text is encoded as %00 and does not
// end it.
TEST(StringUtil, URLEncode)
{
    EXPECT_EQ("a%20b%2F~", URLEncode("a b/~"));
    EXPECT_EQ("-_.~AZaz09", URLEncode("-_.~AZaz09"));
    EXPECT_EQ("%C3%A9", URLEncode(U({0xE9})));
    EXPECT_EQ("%F0%9F%98%80", URLEncode(U({0x1F600})));
    EXPECT_EQ("%25%2B%00", URLEncode(U({'%', '+', 0})));
}

// A '+' stays a plus sign and is not turned into a space. Decoding is all or nothing: when an
// escape is malformed or the decoded bytes are not valid UTF-8, the text keeps its old content.
TEST(StringUtil, URLDecodeTable)
{
    struct Case {
        wxString text;
        wxString result; // the text afterwards
        bool ok;
    } cases[] = {
        {"%41%42", "AB", true},
        {"a+b%20c", "a+b c", true},
        {"%c3%A9", U({0xE9}), true},
        {"%F0%9F%98%80", U({0x1F600}), true},
        {U({0xE9, '%', '2', '1'}), U({0xE9, '!'}), true},
        {"", "", true},
        {"100%", "100%", false},     // escape cut off
        {"%4", "%4", false},
        {"%zz", "%zz", false},
        {"%C3", "%C3", false},       // not UTF-8
        {"%C0%80", "%C0%80", false}, // overlong NUL
        {"%ED%A0%80", "%ED%A0%80", false}, // surrogate
    };
    for (const Case& c : cases) {
        // Decoding changes its argument in place, so the table entry is copied first.
        wxString text = c.text;
        EXPECT_EQ(c.ok, URLDecode(text)) << c.text;
        EXPECT_EQ(c.result, text) << c.text;
    }
}

TEST(StringUtil, URLRoundTrip)
{
    // The characters take one to four UTF-8 bytes each, and '&', '=' and the space have to be
    // escaped on the way.
    const wxString text = U({'a', ' ', 0xE9, 0x4E2D, 0x1F600, '&', '='});
    wxString back = URLEncode(text);
    EXPECT_TRUE(URLDecode(back));
    EXPECT_EQ(text, back);
}

// The table sits on the edges of the replaced ranges: 0x84 is replaced and 0x85 kept, 0xFDCF kept
// and 0xFDD0 replaced, 0xFDEF replaced and 0xFDF0 kept. The tab, line feed and carriage return
// survive among the control characters.
TEST(StringUtil, XMLSanitize)
{
    const wxUniChar::value_type R = 0xFFFD;
    struct Case {
        wxUniChar::value_type in, out;
    } cases[] = {
        {0x09, 0x09}, {0x0A, 0x0A}, {0x0D, 0x0D}, {0x20, 0x20}, {0x7E, 0x7E}, {0xE9, 0xE9},
        {0x85, 0x85}, {0xFDCF, 0xFDCF}, {0xFDF0, 0xFDF0}, {0xFFFD, 0xFFFD}, {0x1F600, 0x1F600},
        {0x10FFFF, 0x10FFFF}, {0x00, R}, {0x01, R}, {0x1F, R}, {0x7F, R}, {0x80, R}, {0x84, R},
        {0xFDD0, R}, {0xFDEF, R}, {0xFFFE, R}, {0xFFFF, R}, {0xD800, R}, {0xDFFF, R},
    };
    for (const Case& c : cases) {
        // The neighbours 'a' and 'b' show that one character is swapped for one other and nothing
        // around it is lost.
        EXPECT_EQ(U({'a', c.out, 'b'}), XMLSanitize(U({'a', c.in, 'b'}))) << std::hex << c.in;
    }
    EXPECT_EQ("", XMLSanitize(""));
}

// The last argument of Replace chooses between the first match and all matches. An empty search
// text changes nothing, and a null replacement deletes the matches, so "abab" without its 'a'
// becomes "bb".
TEST(StringUtil, Replacements)
{
    EXPECT_EQ("xbab", Replace("abab", L"a", L"x", false));
    EXPECT_EQ("xbxb", Replace("abab", L"a", L"x", true));
    EXPECT_EQ("abab", Replace("abab", L"", L"x", true));
    EXPECT_EQ("bb", Replace("abab", L"a", nullptr, true));
    EXPECT_EQ(U({'a', 0xA6, 'b', 0xA6}), ReplaceBars("a|b|"));
    EXPECT_EQ("Uryyb, Jbeyq! 123", R("Hello, World! 123"));
    EXPECT_EQ("Hello", R(R("Hello")));
    EXPECT_EQ(wxChar(0xE9), RChar(wxChar(0xE9)));
    // With true, the ampersand is doubled, the form in which wxWidgets labels show a literal '&'.
    EXPECT_EQ("a&&b", UTF8ToNative("a&b", true));
    EXPECT_EQ("a&b", UTF8ToNative("a&b", false));
}

// Goes beyond ASCII with Latin, Greek and a pair above U+FFFF, 0x10400 and 0x10428, which needs
// two units where wchar_t has 16 bits. The digit has no case and stays the same.
TEST(StringUtil, FullCaseMappingIgnoresProcessLocale)
{
    EXPECT_EQ(U({'a', 0xE4, 0x3B1, 0x10428}), LowerCase(U({'A', 0xC4, 0x391, 0x10400})));
    EXPECT_EQ(U({'A', 0xC4, 0x391, 0x10400, '1'}), UpperCase(U({'a', 0xE4, 0x3B1, 0x10428, '1'})));
}

// Looks at the old memory after the string has been emptied, which works only while the string
// still owns that memory. The secret has 27 characters, more than common library implementations
// keep inside the string object.
TEST(StringUtil, ScrubOverwritesStorage)
{
    std::string empty;
    Scrub(empty);
    EXPECT_TRUE(empty.empty());
    std::string secret("s3cr3t-password-long-enough");
    const size_t n = secret.size();
    const char* storage = secret.data();
    Scrub(secret);
    EXPECT_TRUE(secret.empty());
    // Has to be an ASSERT: if the string had moved to other storage, the next line would read
    // through a stale pointer.
    ASSERT_EQ(storage, secret.data());
    // Starts at the second byte because the first now holds the terminating NUL of the empty
    // string; the other 26 must be spaces.
    EXPECT_EQ(std::string(n - 1, ' '), std::string(storage + 1, n - 1));
    wxString text("secret");
    Scrub(text);
    EXPECT_TRUE(text.empty());
}

// A number without a known message, negative ones included, falls back to "Error " and the number
// itself.
TEST(StringUtil, ErrnoToString)
{
    EXPECT_EQ("No such file or directory", ErrnoToString(ENOENT));
    EXPECT_EQ("Error 123456", ErrnoToString(123456));
    EXPECT_EQ("Error -1", ErrnoToString(-1));
}

// Bad entries cover a stray continuation byte, overlong forms (C1 BF, E0 9F BF, F0 8F BF BF), a
// surrogate, a value above U+10FFFF, a five-byte form and incomplete sequences. Each leaves one
// log record.
TEST(StringUtil, LegalUtf8Table)
{
    struct Case {
        std::string bytes;
        bool legal;
        unsigned logged; // first byte of the bad sequence
    } cases[] = {
        {"plain", true, 0},
        {"\xC3\xA9", true, 0},
        {"\xE2\x82\xAC", true, 0},
        {"\xF0\x9F\x98\x80", true, 0},
        {"\xF4\x8F\xBF\xBF", true, 0},
        {"a\x80", false, 0x80},
        {"\xC1\xBF", false, 0xC1},
        {"\xE0\x9F\xBF", false, 0xE0},
        {"\xED\xA0\x80", false, 0xED},
        {"\xF0\x8F\xBF\xBF", false, 0xF0},
        {"\xF4\x90\x80\x80", false, 0xF4},
        {"\xF8\x88\x80\x80\x80", false, 0xF8},
        {"\xE2\x82", false, 0xE2}, // cut short
        {"\xC3\x28", false, 0xC3},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        EXPECT_EQ(c.legal, isLegalUTF8String(c.bytes)) << toHexString(c.bytes);
        ASSERT_EQ(c.legal ? 0u : 1u, log.records.size());
        if (!c.legal) {
            // The byte appears as an unsigned decimal number: 0xC1 is reported as 193, not as a
            // negative char value.
            EXPECT_EQ(wxString::Format("Illegal utf8 char found: %u", c.logged), log.records[0].msg);
        }
    }
    EXPECT_TRUE(isLegalUTF8String(U({0xE9, 0x1F600})));
}

// A missing key is created on first use, and adding 1 to "a" twice leaves one entry, so "a" ends
// with the two values 1 and -5.
TEST(StringUtil, AddToMapSet)
{
    MapStringToInt64Set map;
    AddToMapSet(map, "a", 1);
    AddToMapSet(map, "a", 1);
    AddToMapSet(map, "a", -5);
    AddToMapSet(map, "b", 7);
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ(2u, map["a"].size());
    EXPECT_EQ(1u, map["a"].count(-5));
    EXPECT_EQ(1u, map["b"].count(7));
}

namespace {

// The text as UTF-8 bytes, for comparison with expected bytes.
std::string Utf8Of(const wxString& text)
{
    // The length is taken from the buffer, so a NUL inside the text does not cut the result.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

} // namespace

// Legal UTF-8 passes unchanged, backslashes included. Once any byte is bad, each bad byte becomes
// a backslash and three octal digits, and existing backslashes are doubled so that they cannot be
// mistaken for escapes. For example, 0xE9 is 3 * 64 + 5 * 8 + 1 and becomes \351, while the legal
// C3 A9 in the same text stays.
TEST(StringUtil, BytesKeptAsTextLoseNothing)
{
    struct Case {
        std::string bytes;
        std::string shown; // UTF-8 of the resulting text
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\\b", "a\\b"},                                   // legal text stays as it is
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"bad \xFF byte", "bad \\377 byte"},
        {"a\\b\xFF", "a\\\\b\\377"},                         // escapes stay distinguishable
        {"x\xE9y \xC3\xA9", "x\\351y \xC3\xA9"},            // legal sequences around a bad byte
        {"\xE2\x82", "\\342\\202"},                         // a cut sequence
        {"\xC0\x80", "\\300\\200"},                         // an overlong form
        {"\xED\xA0\x80", "\\355\\240\\200"},                // a surrogate
        {"\xF4\x90\x80\x80", "\\364\\220\\200\\200"},       // above U+10FFFF
        {std::string("\xFF\0", 2), std::string("\\377\0", 5)},
    };
    for (const Case& c : cases) {
        const wxString text = BytesToWxStringKeepingBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(Utf8Of(text), c.shown) << c.bytes;
    }
    EXPECT_TRUE(BytesToWxStringKeepingBytes(nullptr, 0).empty());
}

TEST(StringUtil, KeptBytesGiveTextThatEncodesAgain)
{
    // Every single byte value and every pair: the text always has a UTF-8 form.
    for (int a = 0; a < 256; ++a) {
        // Steps of 17 give 0x00, 0x11 and so on up to 0xFF, one second byte for each upper
        // half-byte, so ASCII, continuation and lead bytes each follow every first byte.
        for (int b = 0; b < 256; b += 17) {
            const char bytes[2] = {char(a), char(b)};
            const wxString text = BytesToWxStringKeepingBytes(bytes, 2);
            ASSERT_FALSE(text.empty());
            // An empty result here would mean that the text could not be converted to UTF-8.
            ASSERT_FALSE(Utf8Of(text).empty()) << a << " " << b;
        }
    }
}

TEST(StringUtil, AsciiEqualNoCase)
{
    struct Case {
        const char* a;
        const char* b;
        size_t n;   // 0: the whole texts
        bool equal;
    } cases[] = {
        {"localhost", "LocalHost", 0, true},
        {"GMT", "gmt", 0, true},
        {"", "", 0, true},
        {"abc", "abcd", 0, false},
        {"abcd", "abc", 0, false},
        {"a[", "A{", 0, false},   // only letters fold: '[' and '{' differ by 0x20 as well
        {"\xc3\x84", "\xc3\xa4", 0, false},   // bytes beyond ASCII compare as they are
        {"www.Example.com", "WWW.EXAMPLE", 3, true},
        {"www.Example.com", "WWW.EXAMPLE", 11, true},
        {"www.Example.com", "WWW.EXAMPLE", 12, false},
        {"ab", "ab", 10, true},   // both end before n
        {"ab", "abc", 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        if (c.n) {
            EXPECT_EQ(c.equal, VykCore::AsciiEqualNoCaseN(c.a, c.b, c.n));
        } else {
            EXPECT_EQ(c.equal, VykCore::AsciiEqualNoCase(c.a, c.b));
        }
    }
}
