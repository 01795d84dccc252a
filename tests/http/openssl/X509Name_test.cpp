/*
 * Checks how X509NameText turns an X509_NAME into one line of /key=value text. Each test builds a
 * name entry by entry, converts it and compares bytes, so that a split UTF-8 character shows up as
 * well as a wrong length.
 */
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "http/openssl/X509Name.h"

using namespace VykCore;

namespace {

struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

} // namespace

TEST(X509Name, TextKeepsUtf8AndMarksNul)
{
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    const std::string cn = "Gr\xc3\xbc\xc3\x9f" "e";
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(cn.data()), int(cn.size()), -1, 0));
    const std::string org("a\0b", 3);
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(org.data()), int(org.size()), -1, 0));
    std::string text;
    ASSERT_TRUE(X509NameText(name.get(), text));
    EXPECT_EQ("/CN=" + cn + "/O=a\\x00b", text);

    // text still holds the previous result, so the empty string proves that a null name clears it.
    EXPECT_TRUE(X509NameText(nullptr, text));
    EXPECT_EQ("", text);
}

TEST(X509Name, LongTextIsCutAtACharacter)
{
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    std::string value;
    while (value.size() < kX509NameLimit) value += "\xc3\xa9";
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "OU", V_ASN1_UTF8STRING,
                                                reinterpret_cast<const unsigned char*>(value.data()), int(value.size()), -1, 0));
    std::string text;
    ASSERT_TRUE(X509NameText(name.get(), text));
    EXPECT_LE(text.size(), kX509NameLimit);
    EXPECT_GT(text.size(), kX509NameLimit - 2);
    EXPECT_EQ("/OU=\xc3\xa9", text.substr(0, 6));
    // 0xC3 is the first byte of the two-byte character; at the end of the text it would mean the
    // cut had split one.
    EXPECT_NE(0xC3, static_cast<unsigned char>(text.back()));
}
