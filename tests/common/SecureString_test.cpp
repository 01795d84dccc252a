/*
 * Checks a string class that holds its text masked in memory, and an output stream that writes
 * text with a chosen line end. Text goes in through assign, is kept as UTF-8 and comes back as a
 * newly allocated clear buffer, which the caller returns through FreeContents with its size. The
 * stream tests write into memory and compare the exact bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <wx/mstream.h>

#include "common/SecureString.h"

namespace {

// Reads the secret back for comparison. The length n leaves out the terminator, so the buffer is
// released with n + 1 bytes. An empty secret gives a null pointer, which becomes an empty
// std::string here.
std::string Clear(const wxSecureString& s)
{
    char* p = nullptr;
    size_t n = 0;
    s.getContentsUtf8(p, n);
    std::string out = p ? std::string(p, n) : std::string();
    if (p) {
        EXPECT_EQ(p[n], '\0');
    }
    wxSecureString::FreeContents(p, n + 1);
    return out;
}

} // namespace

TEST(SecureString, AssignKeepsContentsMaskedAndReadsBack)
{
    struct Case { const char* text; } cases[] = {{"abc"}, {"p\xC3\xA4ss w\xE2\x82\xACrd"}, {"x"}};
    for (const auto& c : cases) {
        wxSecureString s;
        s.assign(c.text);
        const size_t n = std::strlen(c.text);
        ASSERT_EQ(s.Len(), n) << c.text;
        EXPECT_FALSE(s.IsEmpty());
        // Looks at the stored bytes themselves. For "x" the single byte has to differ, so a mask
        // that leaves a byte unchanged would be caught.
        EXPECT_NE(std::memcmp(s.StoredBytes(), c.text, n), 0) << "stored in the clear: " << c.text;
        EXPECT_EQ(Clear(s), c.text);
    }
}

TEST(SecureString, EmptyTextClearsEveryForm)
{
    // Whatever form the new text takes, an empty one never leaves the old secret behind.
    for (int form = 0; form < 5; ++form) {
        wxSecureString s;
        // Without an earlier secret, an assign that ignores empty or null input would pass
        // unnoticed.
        s.assign("old secret");
        switch (form) {
        case 0: s.assign(static_cast<const char*>(nullptr)); break;
        case 1: s.assign(""); break;
        case 2: s.assign(static_cast<const wchar_t*>(nullptr)); break;
        case 3: s.assign(L""); break;
        case 4: s.assign(wxString()); break;
        }
        EXPECT_TRUE(s.IsEmpty()) << "form " << form;
        EXPECT_EQ(s.StoredBytes(), nullptr) << "form " << form;
    }
}

// Both wide input and wxString end up as the same UTF-8, including a character beyond the 16-bit
// range, which takes four bytes.
TEST(SecureString, WideAndWxStringAssignAsUtf8)
{
    wxSecureString a, b;
    a.assign(L"gr\u00FC\u00DF \U0001F511");
    b.assign(wxString::FromUTF8("gr\xC3\xBC\xC3\x9F \xF0\x9F\x94\x91"));
    EXPECT_EQ(Clear(a), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x94\x91");
    EXPECT_EQ(Clear(b), Clear(a));
}

TEST(SecureString, EmptyStringHandsBackNothing)
{
    wxSecureString s;
    // Pointer and length start with junk values, so the checks prove that the calls reset them and
    // do not just leave them alone.
    char* p = reinterpret_cast<char*>(1);
    size_t n = 7;
    s.getContentsUtf8(p, n);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
    unsigned char* b = reinterpret_cast<unsigned char*>(1);
    n = 7;
    EXPECT_FALSE(s.getContentsBase64(b, n));
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(SecureString, CopiesAreIndependent)
{
    wxSecureString src;
    src.assign("hunter2");
    wxSecureString copy(src);
    EXPECT_EQ(Clear(copy), "hunter2");
    // Scrubbing the copy must not touch the source, which it would if both shared one buffer.
    copy.Scrub();
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(Clear(src), "hunter2");

    wxSecureString assigned;
    assigned.assign("previous");
    assigned = src;
    EXPECT_EQ(Clear(assigned), "hunter2");
    // Assigning an empty object has to clear the old secret, just as assigning empty text does.
    assigned = wxSecureString();
    EXPECT_TRUE(assigned.IsEmpty());
    EXPECT_EQ(Clear(src), "hunter2");
}

// The first value decodes to five bytes that begin with a zero, so the result has to be handled by
// its length and not as a C string.
TEST(SecureString, Base64Contents)
{
    struct Case { const char* b64; std::string bytes; } cases[] = {
        {"AAECAwQ=", std::string("\x00\x01\x02\x03\x04", 5)},
        {"TWFu", "Man"},
        {"AQ==", "\x01"},
    };
    for (const auto& c : cases) {
        wxSecureString s;
        s.assign(c.b64);
        unsigned char* out = nullptr;
        size_t n = 0;
        ASSERT_TRUE(s.getContentsBase64(out, n)) << c.b64;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.b64;
        // Decoded bytes are released with n alone, unlike the text buffer in Clear, which counts a
        // terminator.
        wxSecureString::FreeContents(out, n);
    }
    // Not Base64: still true, with what the decoder made of it, and nothing overruns.
    wxSecureString bad;
    bad.assign("!!!!");
    unsigned char* out = nullptr;
    size_t n = 99;
    EXPECT_TRUE(bad.getContentsBase64(out, n));
    EXPECT_LE(n, 4u);
    wxSecureString::FreeContents(out, n);
}

TEST(SecureTextOutputStream, LineEndsFollowMode)
{
    struct Case { wxEOL mode; const char* expect; } cases[] = {
        {wxEOL_UNIX, "a\nb"}, {wxEOL_DOS, "a\r\nb"}, {wxEOL_MAC, "a\rb"},
    };
    for (const auto& c : cases) {
        wxMemoryOutputStream mem;
        {
            // The inner scope ends the text stream before the memory stream is read.
            wxSecureTextOutputStream out(mem, c.mode, wxConvUTF8);
            out.WriteString(wxT("a\nb"));
        }
        std::string got(mem.GetOutputStreamBuffer()->GetBufferSize(), '\0');
        mem.CopyTo(&got[0], got.size());
        EXPECT_EQ(got, c.expect) << c.mode;
    }
}

TEST(SecureTextOutputStream, WritesUtf8AndRawBytes)
{
    wxMemoryOutputStream mem;
    {
        wxSecureTextOutputStream out(mem, wxEOL_UNIX, wxConvUTF8);
        out.WriteString(wxString::FromUTF8("\xC3\xA9\xF0\x9F\x94\x91"));
        // Write passes its bytes through as they are, after text that went through the UTF-8
        // converter.
        out.Write("\x01\x02", 2);
    }
    std::string got(mem.GetOutputStreamBuffer()->GetBufferSize(), '\0');
    mem.CopyTo(&got[0], got.size());
    EXPECT_EQ(got, "\xC3\xA9\xF0\x9F\x94\x91\x01\x02");
}
