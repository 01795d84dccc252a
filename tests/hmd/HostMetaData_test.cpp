// Host-metadata records: order, merging, hash, XML and Lua forms.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>
#include <openssl/evp.h>
#include <wx/sstream.h>

#include "TestSupport.h"
#include "hmd/HostMetaData.h"
#include "hmd/HmdTestSupport.h"
#include "common/StringUtil.h"
#include "http/openssl/OpenSSLSupport.h"

using namespace VykCore;
using HmdTest::Keys;
using HmdTest::RunPython;

namespace {

// The record comes from new and goes straight into a list by AddChild, MergeChild or Append; no
// caller deletes it or keeps it in an automatic variable.
CHostMetaData* Rec(const wxString& type, const wxString& id)
{
    return new CHostMetaData(type, id);
}

// Hashes the bytes in one call and prints them the way GetHash does: upper-case hex pairs joined
// by colons, so the 20 bytes of SHA-1 give 40 digits and 19 colons, 59 characters. It goes through
// neither the records nor the project's hex helper, so expected values stay independent of both.
std::string Sha1Hex(const std::string& bytes)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
    std::string out;
    // Room for a colon, two digits and the closing NUL, which is the longest piece printed per
    // byte.
    char hex[4];
    for (unsigned i = 0; i < n; ++i) {
        // The first byte goes without a colon, so the separator stands between pairs and not in
        // front.
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", d[i]);
        out += hex;
    }
    return out;
}

// Writes the attributes in list order as name=value; with several values of one attribute parted
// by a bar. The bar keeps one value "x,y" (v=x,y;) apart from the two values x and y (v=x|y;),
// which the XML form cannot do.
std::string Attrs(const CHostMetaData& r)
{
    std::string out;
    const XMLObjectPtrList& l = r.GetAttributes().Children();
    for (auto n = l.GetFirst(); n; n = n->GetNext()) {
        // The child list hands out base pointers; the cast holds because an attribute list
        // contains only CHostMetaDataAttribute objects here.
        const auto* a = static_cast<const CHostMetaDataAttribute*>(n->GetData());
        out += a->GetName().utf8_string() + "=";
        for (size_t i = 0; i < a->GetValue().size(); ++i)
            out += (i ? "|" : "") + a->GetValue()[i].utf8_string();
        out += ";";
    }
    return out;
}

// The hash of the records fed text by text through the digest's text update, in record
// order: type, identifier, then each attribute's name and values.
wxString TextByTextHash(const CHostMetaDatas& records)
{
    // Serves as the reference for ComputeHash: no buffering or kept bytes, just one digest call
    // per text.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || !EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr)) {
        // Freeing a null context does nothing, so this one branch covers both a failed allocation
        // and a failed initialisation.
        EVP_MD_CTX_free(ctx);
        // An empty string can't equal a computed hash of 59 characters, so a failure here shows up
        // as a failed comparison in the test.
        return wxString();
    }
    for (size_t i = 0; i < records.Count(); ++i) {
        const CHostMetaData* m = records.At(i);
        // The qualified name picks the two-argument update that takes a wxString, not the OpenSSL
        // function of the same name, which wants a pointer and a length.
        VykCore::EVP_DigestUpdate(ctx, m->GetType());
        VykCore::EVP_DigestUpdate(ctx, m->GetIdentifier());
        const XMLObjectPtrList& l = m->GetAttributes().Children();
        for (auto n = l.GetFirst(); n; n = n->GetNext()) {
            const auto* a = static_cast<const CHostMetaDataAttribute*>(n->GetData());
            VykCore::EVP_DigestUpdate(ctx, a->GetName());
            // Values follow each other with nothing between them; an attribute without values adds
            // its name alone.
            for (size_t v = 0; v < a->GetValue().size(); ++v) VykCore::EVP_DigestUpdate(ctx, a->GetValue()[v]);
        }
    }
    unsigned char d[20];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    // Upper case is needed because the hash of a result is kept in upper case and the tests
    // compare the strings exactly.
    return toHexString(std::string(reinterpret_cast<char*>(d), n)).Upper();
}

} // namespace

TEST(HostMetaData, RecordsComeOutSortedIgnoringCase)
{
    CHostMetaDataQueryResult r;
    CHostMetaDatas& l = r.GetHostMetaDatas();
    // The types differ in case on purpose, and "servic" is a prefix of "service": the type must
    // decide before the identifier, so servic/zz stays ahead of Service/A although zz sorts after
    // A.
    const char* keys[][2] = {{"service", "b"}, {"Service", "A"}, {"file", "z"}, {"service", "ab"},
                             {"servic", "zz"}, {"SERVICE", "c"}, {"file", "Y"}};
    for (auto& k : keys) l.AddChild(Rec(k[0], k[1]));
    EXPECT_EQ("file/Y file/z servic/zz Service/A service/ab service/b SERVICE/c", Keys(l));

    // Equal keys (ignoring case) go before the equal record the search met; Find is exact.
    l.AddChild(Rec("file", "y"));
    // The new file/y equals file/Y when case is ignored, so it is inserted rather than refused,
    // and both spellings stay in the list.
    EXPECT_EQ("file/y file/Y file/z servic/zz Service/A service/ab service/b SERVICE/c", Keys(l));
    EXPECT_NE(nullptr, l.Find("Service", "A"));
    // Service/A is in the list, and the ordering would call it equal to service/a, but Find also
    // wants the same case.
    EXPECT_EQ(nullptr, l.Find("service", "a"));
    EXPECT_EQ(nullptr, l.Find("service", "zz"));
    EXPECT_EQ(8u, l.Count());
}

TEST(HostMetaData, ManyRecordsInAnyOrderAreSortedAndFound)
{
    CHostMetaDatas l;
    for (int i = 0; i < 2000; ++i) {
        // 7919 shares no factor with 2000, so k takes each number from 0 to 1999 once, in a
        // scattered order: 0, 1919, 1838 and so on. The largest product, 1999 * 7919, is under 16
        // million and fits an int.
        const int k = (i * 7919) % 2000;
        l.AddChild(Rec("t", wxString::Format("%05d", k)));
    }
    ASSERT_EQ(2000u, l.Count());
    // The identifiers are padded to five digits, so their text order is the order of the numbers
    // and the record at position i must carry i.
    for (size_t i = 0; i < l.Count(); ++i) ASSERT_EQ(wxString::Format("%05d", int(i)), l.At(i)->GetIdentifier());
    for (int k = 0; k < 2000; k += 37) EXPECT_NE(nullptr, l.Find("t", wxString::Format("%05d", k)));
    // The list read back from XML keeps the document's order and is still searched right.
    CHostMetaDatas copy(l);
    ASSERT_EQ(2000u, copy.Count());
    EXPECT_NE(nullptr, copy.Find("t", "01999"));
    // "00000a" extends "00000" and sorts before "00001", so it belongs at position 1. That holds
    // only if the copied list is searched by its own records.
    copy.AddChild(Rec("t", "00000a"));
    EXPECT_EQ("00000a", copy.At(1)->GetIdentifier());
}

TEST(HostMetaData, AttributeOrderAndMerging)
{
    // Each case appends the pairs of mine to one record and those of theirs to another, merges the
    // second into the first and compares the text Attrs gives. With theirs empty the merge adds
    // nothing and the case shows the insertion order alone.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> mine, theirs;
        const char* expected;
    } cases[] = {
        {"equal names ordered by first value", {{"n", "b"}, {"n", "a"}}, {}, "n=a;n=b;"},
        {"names by code unit, upper before lower", {{"b", "1"}, {"B", "1"}, {"a", "1"}}, {}, "B=1;a=1;b=1;"},
        {"equal name and value keep insertion order", {{"n", "v"}, {"n", "v"}}, {}, "n=v;n=v;"},
        {"merge adds a missing attribute", {{"a", "1"}}, {{"b", "x"}}, "a=1;b=x;"},
        {"merge appends a new value", {{"pid", "1"}}, {{"pid", "2"}}, "pid=1|2;"},
        {"merge keeps one copy of a value", {{"pid", "1"}}, {{"pid", "1"}}, "pid=1;"},
        {"merge is case-sensitive on values", {{"p", "abc"}}, {{"p", "ABC"}}, "p=abc|ABC;"},
        {"merge is case-sensitive on names", {{"p", "1"}}, {{"P", "2"}}, "P=2;p=1;"},
    };
    for (const Case& c : cases) {
        CHostMetaData a("t", "i"), b("t", "i");
        for (auto& kv : c.mine) a.AppendAttribute(wxString(kv.first), wxString(kv.second));
        for (auto& kv : c.theirs) b.AppendAttribute(wxString(kv.first), wxString(kv.second));
        // The merge looks for an attribute of the same name, case included: p=1 with pid-like
        // value 2 under the same name becomes two values of one attribute, while P stays an
        // attribute of its own and sorts before p.
        a.MergeAttributes(b);
        EXPECT_EQ(c.expected, Attrs(a)) << c.what;
    }

    // Only the first value of a merged attribute is taken.
    CHostMetaData a("t", "i"), b("t", "i");
    // Built by hand because AppendAttribute makes an attribute from a single value; the second
    // value needs AddValue.
    CHostMetaDataAttribute* two = new CHostMetaDataAttribute;
    two->SetName(L"m");
    two->SetSingleValue(L"x");
    two->AddValue(L"y");
    b.GetAttributes().AddChild(two);
    a.MergeAttributes(b);
    EXPECT_EQ("m=x;", Attrs(a));

    // GetAttribute gives the first of several attributes of one name.
    CHostMetaData g("t", "i");
    // "2" goes in first, yet attributes of one name are ordered by first value, so "1" stands in
    // front and is what GetAttribute returns.
    g.AppendAttribute(L"k", L"2");
    g.AppendAttribute(L"k", L"1");
    EXPECT_EQ("1", g.GetAttribute("k"));
    // The preset text shows that a lookup which fails empties the output instead of leaving the
    // caller's old value in it.
    wxString out = "x";
    EXPECT_FALSE(g.GetAttribute("K", out));
    EXPECT_TRUE(out.empty());
}

TEST(HostMetaData, MergeChildMergesOnlyExactKeys)
{
    CHostMetaDatas l;
    CHostMetaData* a = Rec("listenPort", "tcp/0.0.0.0/80");
    a->AppendAttribute(L"processId", L"10");
    l.AddChild(a);
    CHostMetaData* b = Rec("listenPort", "tcp/0.0.0.0/80");
    b->AppendAttribute(L"processId", L"11");
    // The record passes to the list here too. Its key is already present, so the list keeps its
    // one record, which gains the value 11 beside 10; b must not be used after the call.
    l.MergeChild(b);
    ASSERT_EQ(1u, l.Count());
    EXPECT_EQ("processId=10|11;", Attrs(*l.At(0)));
    // In sort order this key equals the one present, but merging needs an exact match, so the
    // record becomes a second entry.
    l.MergeChild(Rec("ListenPort", "tcp/0.0.0.0/80"));
    EXPECT_EQ(2u, l.Count()) << "a key that differs in case is inserted beside, not merged";
}

TEST(HostMetaData, HashIsSha1OfTheTextsWithoutSeparators)
{
    // Empty result: SHA-1 of no bytes, and the algorithm still named.
    CHostMetaDataQueryResult empty;
    // Computing the hash of no records still succeeds and gives the digest of empty input, not an
    // empty string.
    ASSERT_TRUE(empty.ComputeHash());
    EXPECT_EQ("DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09", empty.GetHash().utf8_string());
    EXPECT_EQ("SHA1", empty.GetHashAlg().utf8_string());
    EXPECT_EQ(59u, empty.GetHash().length());

    // Each inner list is flat: type, identifier, then name and value in turns. The loop starts at
    // 2 and steps by 2, and a last name without a value would be skipped by the i + 1 test.
    auto hashOf = [](std::initializer_list<std::vector<const wchar_t*>> recs) {
        CHostMetaDataQueryResult r;
        for (const auto& rec : recs) {
            CHostMetaData* m = new CHostMetaData(rec[0], rec[1]);
            for (size_t i = 2; i + 1 < rec.size(); i += 2) m->AppendAttribute(rec[i], rec[i + 1]);
            r.GetHostMetaDatas().AddChild(m);
        }
        r.ComputeHash();
        return r.GetHash();
    };
    // Both records feed the bytes abc, as ab then c or as a then bc. Texts carry no separators or
    // lengths, so different records can share a hash, and adding a separator would change the hash
    // of every result.
    EXPECT_EQ(hashOf({{L"ab", L"c"}}), hashOf({{L"a", L"bc"}}));
    EXPECT_EQ(Sha1Hex("abc").c_str(), hashOf({{L"ab", L"c"}}));

    // One value "a,b" differs from the two values a and b only in the hash (the XML is alike).
    CHostMetaDataQueryResult one, two;
    CHostMetaData* r1 = new CHostMetaData("t", "i");
    r1->AppendAttribute(L"v", L"a,b");
    one.GetHostMetaDatas().AddChild(r1);
    CHostMetaData* r2 = new CHostMetaData("t", "i");
    // AppendAttribute would keep "a,b" as one value, so the pair of values is put together through
    // SetSingleValue and AddValue.
    CHostMetaDataAttribute* av = new CHostMetaDataAttribute;
    av->SetName(L"v");
    av->SetSingleValue(L"a");
    av->AddValue(L"b");
    r2->GetAttributes().AddChild(av);
    two.GetHostMetaDatas().AddChild(r2);
    one.ComputeHash();
    two.ComputeHash();
    EXPECT_NE(one.GetHash(), two.GetHash());
    // The feed is t, i, v and "a,b"; for the other result it is t, i, v, a, b, without the comma.
    EXPECT_EQ(Sha1Hex("tiva,b").c_str(), one.GetHash());
    EXPECT_EQ(Sha1Hex("tivab").c_str(), two.GetHash());
    // The hashes differ and would show in the XML, so hash and algorithm are nulled on both sides
    // before the record texts are compared.
    one.SetHashNull(true);
    two.SetHashNull(true);
    one.SetHashAlgNull(true);
    two.SetHashAlgNull(true);
    EXPECT_EQ(one.toString(), two.toString());
    // Neither the command version nor the id is hashed.
    one.SetCommandVersion(7);
    // Computing again also fills in the hash that was nulled above, and the new command version
    // leaves it unchanged.
    one.ComputeHash();
    EXPECT_EQ(Sha1Hex("tiva,b").c_str(), one.GetHash());
}

TEST(HostMetaData, HashFeedsTheSameBytesAsTheTextDigest)
{
    // Texts beyond ASCII, a NUL inside a text, a text with no UTF-8 form, texts longer than
    // any buffer: the hash equals feeding each text alone through the digest's text update.
    wxString withNul = wxString(L"ab");
    // A wide literal ends at its first NUL, so the NUL has to be appended as a character of its
    // own.
    withNul.append(1, wxUniChar(0));
    withNul += L"cd";
    wxString surrogate = L"x";
    surrogate.append(1, wxUniChar(0xD800));
    // U+20AC takes three bytes in UTF-8, so these 70000 characters become 210000 bytes.
    const wxString longText(wxUniChar(0x20AC), 70000);
    const wxString longAscii('q', 200000);
    const wxString texts[] = {L"caf\u00e9", L"\U0001F600", withNul, surrogate, longText, L"", longAscii, L"end"};

    CHostMetaDataQueryResult r;
    CHostMetaData* m = new CHostMetaData(texts[0], texts[1]);
    // The eight texts give the type, the identifier and three name and value pairs (i = 2, 4 and
    // 6). The pair at 4 has an empty value, which must add no bytes.
    for (size_t i = 2; i + 1 < sizeof texts / sizeof texts[0]; i += 2) m->AppendAttribute(texts[i], texts[i + 1]);
    r.GetHostMetaDatas().AddChild(m);
    ASSERT_TRUE(r.ComputeHash());
    // The record's own order (attributes sorted by name) decides the feed order.
    EXPECT_EQ(TextByTextHash(r.GetHostMetaDatas()), r.GetHash());

    // A text beyond U+10FFFF has no UTF-8 form: it adds nothing, the texts around it do.
    CHostMetaDataQueryResult bad;
    wxString beyond = L"z";
    beyond.append(1, wxUniChar(0x110000));
    // The identifier is z plus a character that can't be encoded. The whole text drops out, the z
    // included, which leaves the type a and the attribute name b with its empty value: the bytes
    // ab.
    bad.GetHostMetaDatas().AddChild(new CHostMetaData(L"a", beyond));
    bad.GetHostMetaDatas().At(0)->AppendAttribute(L"b", L"");
    ASSERT_TRUE(bad.ComputeHash());
    EXPECT_EQ(Sha1Hex("ab").c_str(), bad.GetHash());
}

TEST(HostMetaData, HashKeepsTheBytesWhereverARunOfAsciiEnds)
{
    // ASCII runs of every length around the converter's blocks of characters, ended or broken
    // at every position by a character beyond ASCII, above U+FFFF, a NUL or a character with
    // no UTF-8 form; each text alone and all in one result.
    const wchar_t specials[] = {0xE9, 0x20AC, 0x1F600, 0, 0x7F, 0x80, 0x110000};
    std::vector<wxString> texts;
    // The lengths add up to 106 positions, and with seven characters for each position this gives
    // 742 texts.
    for (size_t length : {1, 7, 8, 9, 15, 16, 17, 33}) {
        for (size_t at = 0; at < length; ++at) {
            for (wchar_t c : specials) {
                wxString t;
                // The letters run through the alphabet by position, so bytes that are lost,
                // doubled or moved change the hash; a run of one letter would hide a swap.
                for (size_t i = 0; i < length; ++i) t.append(1, wxUniChar(i == at ? c : L'a' + i % 26));
                texts.push_back(t);
            }
        }
    }
    // Texts around and beyond what the converter's buffer holds, broken early, midway or last.
    for (size_t length : {4095, 4096, 4097, 16384, 16385, 40001}) {
        // The explicit size_t keeps the three list elements of one type, which the braced list
        // needs.
        for (size_t at : {size_t(0), length / 2, length - 1}) {
            for (wchar_t c : specials) {
                wxString t('x', length);
                t[at] = wxUniChar(c);
                texts.push_back(t);
            }
        }
    }
    CHostMetaDataQueryResult all;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Padding to five digits makes the sorted record order equal the order of the texts in the
        // joint result.
        const wxString id = wxString::Format("%05zu", i);
        CHostMetaDataQueryResult one;
        CHostMetaData* m = new CHostMetaData(L"t", id);
        m->AppendAttribute(L"n", texts[i]);
        one.GetHostMetaDatas().AddChild(m);
        ASSERT_TRUE(one.ComputeHash());
        // ASSERT stops at the first text that differs, and its index leads back to the length,
        // position and character used.
        ASSERT_EQ(TextByTextHash(one.GetHostMetaDatas()), one.GetHash()) << "text " << i;
        CHostMetaData* copy = new CHostMetaData(L"t", id);
        // The text is both name and value here, so in the joint result each special text is
        // followed directly by another and then by the next record.
        copy->AppendAttribute(texts[i], texts[i]);
        all.GetHostMetaDatas().AddChild(copy);
    }
    ASSERT_TRUE(all.ComputeHash());
    EXPECT_EQ(TextByTextHash(all.GetHostMetaDatas()), all.GetHash());
}

TEST(HostMetaData, HashOfManyRecordsFeedsEveryTextInRecordOrder)
{
    // Records in several blocks of the walk, with none to many attributes and attributes of
    // none to several values: the hash equals feeding each text alone, record after record.
    CHostMetaDataQueryResult r;
    for (int i = 0; i < 700; ++i) {
        CHostMetaData* m = new CHostMetaData(L"rec", wxString::Format("id%04d", i));
        // A record has i % 7 attributes, from 0 to 6, and attribute a has (i + a) % 4 values, from
        // 0 to 3. Record 9, for example, gets attr0 with one value and attr1 with two, and record
        // 8 gets a single attribute with no value.
        for (int a = 0; a < i % 7; ++a) {
            CHostMetaDataAttribute* at = new CHostMetaDataAttribute;
            at->SetName(wxString::Format("attr%d", a));
            for (int v = 0; v < (i + a) % 4; ++v) at->AddValue(wxString::Format(L"v%d.%d\u00e9", i, v));
            m->GetAttributes().AddChild(at);
        }
        r.GetHostMetaDatas().AddChild(m);
    }
    ASSERT_TRUE(r.ComputeHash());
    EXPECT_EQ(TextByTextHash(r.GetHostMetaDatas()), r.GetHash());
}

TEST(HostMetaData, PythonHashlibAgreesOnAFixedResult)
{
    CHostMetaDataQueryResult r;
    // Records and attributes go in unsorted, while the Python list below has them in sorted order:
    // environmentVariable, service, user, and within sshd dependsOn, displayName, running. The
    // hashes agree only if the lists sort themselves.
    CHostMetaData* s = new CHostMetaData("service", "sshd");
    s->AppendAttribute(L"displayName", L"OpenSSH server \u00e9");
    s->AppendAttribute(L"running", L"true");
    // One value that contains a comma, so the Python side also feeds it as a single text with the
    // comma in it.
    s->AppendAttribute(L"dependsOn", L"network,syslog");
    r.GetHostMetaDatas().AddChild(s);
    CHostMetaData* u = new CHostMetaData("user", "root");
    u->AppendAttribute(L"user", L"S-1-22-1-0");
    r.GetHostMetaDatas().AddChild(u);
    CHostMetaData* e = new CHostMetaData("environmentVariable", "HOME");
    e->AppendAttribute(L"value", L"/root");
    r.GetHostMetaDatas().AddChild(e);
    r.SetCommandVersion(3);
    ASSERT_TRUE(r.ComputeHash());
    // The doubled backslash leaves the escape for Python to decode, and end='' drops the line
    // break so that the output can be compared with the hash as it is.
    const std::string py =
        "import hashlib\n"
        "recs = [('environmentVariable','HOME',[('value',['/root'])]),\n"
        "        ('service','sshd',[('dependsOn',['network,syslog']),('displayName',['OpenSSH server \\u00e9']),"
        "('running',['true'])]),\n"
        "        ('user','root',[('user',['S-1-22-1-0'])])]\n"
        "h = hashlib.sha1()\n"
        "for t, i, attrs in recs:\n"
        "    h.update(t.encode()); h.update(i.encode())\n"
        "    for n, vs in attrs:\n"
        "        h.update(n.encode())\n"
        "        for v in vs: h.update(v.encode())\n"
        "print(':'.join('%02X' % b for b in h.digest()), end='')\n";
    std::string out;
    ASSERT_TRUE(RunPython(py, out));
    EXPECT_EQ(out, r.GetHash().utf8_string());
}

TEST(HostMetaData, XmlFormNestsAndReadsBackInDocumentOrder)
{
    CHostMetaDataQueryResult r;
    CHostMetaData* a = new CHostMetaData("t", "b");
    a->AppendAttribute(L"v", L"x,y");
    // Appended after v but sorted before it; the XML must show n first.
    a->AppendAttribute(L"n", L"1");
    r.GetHostMetaDatas().AddChild(a);
    r.GetHostMetaDatas().AddChild(new CHostMetaData("t", "a"));
    r.SetCommandVersion(2);
    r.ComputeHash();
    const wxString xml = r.toString();

    // Python's XML parser sees the nesting the managing server reads.
    VykTest::TempFolder dir;
    const std::string path = dir.Path() + "/r.xml";
    ASSERT_TRUE(VykTest::WriteFile(path, xml.utf8_string()));
    std::string out;
    // Record t/a has no attributes, and find then gives None or an element without children. Both
    // count as false, so the loop falls back to an empty list.
    ASSERT_TRUE(RunPython("import xml.etree.ElementTree as E\n"
                          "r = E.parse('" + path + "').getroot()\n"
                          "out = [r.tag, r.get('commandVersion'), r.get('hashAlg'), str(len(r.get('hash')))]\n"
                          "for m in r.find('HostMetaDatas'):\n"
                          "    out.append(m.tag + ':' + m.get('type') + '/' + m.get('identifier'))\n"
                          "    for a in (m.find('Attributes') or []): out.append(a.get('name') + '=' + a.get('value'))\n"
                          "print(' '.join(out), end='')\n",
                          out));
    EXPECT_EQ("HostMetaDataQueryResult 2 SHA1 59 HostMetaData:t/a HostMetaData:t/b n=1 v=x,y", out);

    // Read back: document order is kept; a value with a comma comes back as two values.
    CHostMetaDataQueryResult back;
    // FromXML returns 0 on success.
    ASSERT_EQ(0, back.FromXML(xml));
    ASSERT_EQ(2u, back.GetHostMetaDatas().Count());
    EXPECT_EQ("t/a t/b", Keys(back.GetHostMetaDatas()));
    EXPECT_EQ("n=1;v=x|y;", Attrs(*back.GetHostMetaDatas().At(1)));
    EXPECT_EQ(2, back.GetCommandVersion());
    // This is the hash carried in the XML. Computing it again on back would feed x and y without
    // the comma, since the value was split on reading, and would give another hash.
    EXPECT_EQ(r.GetHash(), back.GetHash());

    // Copies keep the order of records and attributes.
    CHostMetaDataQueryResult copy(r);
    EXPECT_EQ(r.toString(), copy.toString());
    EXPECT_EQ(0, copy.GetID());
}

TEST(HostMetaData, QueryAndCapabilityRecords)
{
    // With a null command and version 0 neither attribute is written, which the two searches for
    // the attribute names check.
    CHostMetaDataQueryCapability bare(nullptr, 0, false);
    EXPECT_FALSE(bare.HasCommand());
    const wxString xml = bare.toString();
    EXPECT_EQ(wxNOT_FOUND, xml.Find("command=")) << xml;
    EXPECT_EQ(wxNOT_FOUND, xml.Find("version=")) << xml;

    CHostMetaDataQueryCapabilitys caps;
    CHostMetaDataQueryCapability* c = new CHostMetaDataQueryCapability(L"GetServices", 3, true);
    c->AppendAttribute(L"arg", L"detailed");
    // A null name is accepted and the attribute is kept: both attributes are counted after the
    // round trip.
    c->AppendAttribute(nullptr, L"v");
    caps.AddChild(c);
    CHostMetaDataQueryCapabilitys back;
    ASSERT_EQ(0, back.FromXML(caps.toString()));
    ASSERT_EQ(1u, back.Children().size());
    auto* bc = static_cast<CHostMetaDataQueryCapability*>(back.Children().GetFirst()->GetData());
    EXPECT_EQ("GetServices", bc->GetCommand());
    EXPECT_EQ(3, bc->GetVersion());
    EXPECT_TRUE(bc->GetCanMonitor());
    EXPECT_EQ(2u, bc->GetAttributes().Children().size());

    CHostMetaDataQuerys qs;
    // The list element is spelled HostMetaDataQueries although its class is CHostMetaDataQuerys;
    // the XML name is the one that must stay.
    ASSERT_EQ(0, qs.FromXML(wxString("<HostMetaDataQueries><HostMetaDataQuery id=\"4\" query=\"GetFileInfo\" "
                                     "arg1=\"/etc\" arg16=\"x\"/></HostMetaDataQueries>")));
    ASSERT_EQ(1u, qs.Children().size());
    auto* q = static_cast<CHostMetaDataQuery*>(qs.Children().GetFirst()->GetData());
    EXPECT_EQ("GetFileInfo", q->GetQuery());
    EXPECT_EQ(4, q->GetID());
    const wxString qx = q->toString();
    EXPECT_NE(wxNOT_FOUND, qx.Find("arg16=\"x\"")) << qx;
    // The equals sign in the searched text keeps arg1 from matching arg16.
    EXPECT_NE(wxNOT_FOUND, qx.Find("arg1=\"/etc\"")) << qx;
}

TEST(HostMetaData, LuaTableOfAResult)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    CHostMetaDataQueryResult r;
    CHostMetaData* a = new CHostMetaData("t", "b");
    a->AppendAttribute(L"v", L"x,y");
    // "empty" sorts before "v", so it is the first attribute in the table. Its empty value is left
    // out there and reads as nil in Lua.
    a->AppendAttribute(L"empty", L"");
    r.GetHostMetaDatas().AddChild(a);
    r.SetCommandVersion(2);
    r.ComputeHash();
    ASSERT_TRUE(r.toLua(L));
    // Every element is a table with its name in tag, its XML attributes in attr and its children
    // at 1, 2 and on. tostring is needed around values that may be nil, because table.concat
    // raises an error on them.
    const std::string out = HmdTest::LuaEval(L,
        "local recs = t[1]\n"
        "local rec = recs[1]\n"
        "local attrs = rec[1]\n"
        "return table.concat({t.tag, t.attr.commandVersion, t.attr.hashAlg, tostring(t.attr.id), recs.tag, "
        "tostring(#recs), rec.attr.type, rec.attr.identifier, attrs.tag, tostring(#attrs), attrs[1].attr.name, "
        "tostring(attrs[1].attr.value), attrs[2].attr.name, attrs[2].attr.value}, ' ')");
    EXPECT_EQ("HostMetaDataQueryResult 2 SHA1 nil HostMetaDatas 1 t b Attributes 2 empty nil v x,y", out);
    lua_close(L);
}

TEST(HostMetaData, KeyOrderIsTheFrameworksCaseInsensitiveOrder)
{
    // The record order agrees in sign with wxString::CmpNoCase for every pair of keys.
    const wchar_t* keys[] = {L"",  L"a",      L"A",     L"ab",     L"aB",  L"b",        L"_",     L"[",
                             L"Z", L"\u00c9t\u00e9", L"\u00e9t\u00e9", L"\u00e9", L"\u0130", L"i", L"\U0001F600", L"z9"};
    for (const wchar_t* a : keys)
        for (const wchar_t* b : keys) {
            CHostMetaData r(L"t", a);
            // Both sides have type t, so the identifier decides. Only the sign is compared, as the
            // size of the result is no part of the rule.
            const int ours = r.CmpTypeAndIdentifier(L"t", b);
            const int theirs = wxString(a).CmpNoCase(b);
            EXPECT_EQ(ours < 0, theirs < 0) << wxString(a) << " / " << wxString(b);
            EXPECT_EQ(ours == 0, theirs == 0) << wxString(a) << " / " << wxString(b);
        }
}

TEST(HostMetaData, AListChangedBehindItsIndexIsSearchedRight)
{
    CHostMetaDatas l;
    l.AddChild(Rec("t", "b"));
    l.AddChild(Rec("t", "d"));
    l.AddChild(Rec("t", "f"));
    // A lookup before the change, so that whatever the list keeps for searching is in use when the
    // nodes change under it.
    ASSERT_NE(nullptr, l.Find("t", "b"));
    // The same number of records, but other nodes: one removed in front, one appended.
    l.Children().DeleteNode(l.Children().GetFirst());
    // The list goes from b, d, f to d, f, h. The count is 3 before and after, so comparing counts
    // alone could not reveal the change.
    l.Children().Append(Rec("t", "h"));
    l.AddChild(Rec("t", "a"));
    EXPECT_EQ("t/a t/d t/f t/h", Keys(l));
    EXPECT_NE(nullptr, l.Find("t", "h"));
    EXPECT_EQ(nullptr, l.Find("t", "b"));
    // Emptied through the child list, not through the record list's own Clear; the next insertion
    // must not reach for records that are gone.
    l.Children().Clear();
    l.AddChild(Rec("t", "z"));
    EXPECT_EQ("t/z", Keys(l));
}

TEST(HostMetaData, AListReadOutOfOrderIsSearchedAsItStands)
{
    // Read from XML the list keeps the document's order; insertion then searches it as it is.
    CHostMetaDatas l;
    ASSERT_EQ(0, l.FromXML(wxString("<HostMetaDatas><HostMetaData type=\"t\" identifier=\"z\"/>"
                                     "<HostMetaData type=\"t\" identifier=\"a\"/></HostMetaDatas>")));
    EXPECT_EQ("t/z t/a", Keys(l));
    // The new record lands in front of z, and the two records read from XML keep their places:
    // insertion does not sort the list again.
    l.AddChild(Rec("t", "b"));
    EXPECT_EQ("t/b t/z t/a", Keys(l));
    // An ordered list takes a key after its last record at the end.
    CHostMetaDatas m;
    m.AddChild(Rec("t", "a"));
    m.AddChild(Rec("t", "z"));
    // Type T equals t when case is ignored, so the identifier decides and zz goes after z.
    m.AddChild(Rec("T", "zz"));
    EXPECT_EQ("t/a t/z T/zz", Keys(m));
}

TEST(HostMetaData, KeptBytesFollowEveryChangeOfARecord)
{
    // A record added to a list keeps the bytes the hash takes from it; every way of changing
    // a record afterwards leaves the hash equal to feeding its texts one by one.
    using Change = void (*)(CHostMetaDatas& l);
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"nothing", [](CHostMetaDatas&) {}},
        {"SetType", [](CHostMetaDatas& l) { l.At(1)->SetType(L"t\u00e9"); }},
        {"SetIdentifier", [](CHostMetaDatas& l) { l.At(1)->SetIdentifier("other"); }},
        {"AppendAttribute", [](CHostMetaDatas& l) { l.At(0)->AppendAttribute(L"aa", L"new"); }},
        {"attribute SetName", [](CHostMetaDatas& l) { l.At(1)->GetAttributes().GetAttribute(L"b")->SetName(L"z"); }},
        {"attribute AddValue", [](CHostMetaDatas& l) { l.At(1)->GetAttributes().GetAttribute(L"b")->AddValue(L"w"); }},
        {"value array", [](CHostMetaDatas& l) { l.At(1)->GetAttributes().GetAttribute(L"b")->GetValueArray()[0] = "q"; }},
        {"attribute added to the list",
         [](CHostMetaDatas& l) {
             // Added to the attribute list directly, without going through the record, which still
             // has to notice that its bytes are out of date.
             CHostMetaDataAttribute* a = new CHostMetaDataAttribute;
             a->SetName(L"c");
             a->SetSingleValue(L"cv");
             l.At(2)->GetAttributes().AddChild(a);
         }},
        {"attributes deleted", [](CHostMetaDatas& l) { l.At(2)->GetAttributes().SetToDefaults(); }},
        {"MergeChild",
         [](CHostMetaDatas& l) {
             // The key matches record 1, so this merges instead of inserting: b gains a second
             // value and the attribute new is added.
             CHostMetaData* m = new CHostMetaData(L"t", L"id1");
             m->AppendAttribute(L"b", L"merged");
             m->AppendAttribute(L"new", L"n");
             l.MergeChild(m);
         }},
        {"MergeAttributes",
         [](CHostMetaDatas& l) {
             // Its key differs from that of record 1 on purpose: MergeAttributes takes over
             // attributes only and leaves type and identifier alone.
             CHostMetaData other(L"x", L"y");
             other.AppendAttribute(L"b", L"more");
             l.At(1)->MergeAttributes(other);
         }},
        {"assignment",
         [](CHostMetaDatas& l) {
             // Type and identifier equal those of record 1, so the hash can change only through
             // the attributes the assignment brings.
             CHostMetaData other(L"t", L"id1");
             other.AppendAttribute(L"k", L"from the copy");
             *l.At(1) = other;
         }},
        {"read from XML",
         [](CHostMetaDatas& l) {
             l.At(1)->FromXML(L"<HostMetaData type=\"t\" identifier=\"xml\"><Attributes>"
                              L"<Attribute name=\"x\" value=\"1,2\"/></Attributes></HostMetaData>");
         }},
        {"defaults", [](CHostMetaDatas& l) { l.At(0)->SetToDefaults(); }},
        {"cleared and refilled",
         [](CHostMetaDatas& l) {
             l.Clear();
             l.AddChild(new CHostMetaData(L"only", L"one"));
         }},
    };
    for (const auto& c : cases) {
        CHostMetaDataQueryResult r;
        CHostMetaDatas& l = r.GetHostMetaDatas();
        for (int i = 0; i < 3; ++i) {
            CHostMetaData* m = new CHostMetaData(L"t", wxString::Format("id%d", i));
            m->AppendAttribute(L"b", wxString::Format(L"v%d\u20ac", i));
            // Appended after b but sorted before it, so the kept bytes must follow the sorted
            // order and not the order of the calls.
            m->AppendAttribute(L"a", L"first");
            l.AddChild(m);
        }
        for (size_t i = 0; i < l.Count(); ++i) {
            // Digest gives a pointer to the kept bytes, and null would mean that none are kept.
            // For record 1 they are t, id1, a, first, b and v1 with the euro sign, run together in
            // UTF-8.
            const std::string* kept = l.At(i)->Digest();
            ASSERT_TRUE(kept) << c.name;
            EXPECT_EQ(wxString::Format(L"tid%dafirstbv%d\u20ac", int(i), int(i)).utf8_string(), *kept);
        }
        // Hashing before the change puts the kept bytes to use, so a stale copy would show in the
        // second hash.
        ASSERT_TRUE(r.ComputeHash());
        const wxString before = r.GetHash();
        c.change(l);
        ASSERT_TRUE(r.ComputeHash()) << c.name;
        EXPECT_EQ(TextByTextHash(l), r.GetHash()) << c.name;
        // The case "nothing" is the control. Every other change must also move the hash, or the
        // comparison with the reference could pass without the change having taken effect.
        if (std::string(c.name) != "nothing") {
            EXPECT_NE(before, r.GetHash()) << c.name;
        }
        // Copies of the result read their records back: the same hash.
        CHostMetaDataQueryResult copy(r);
        // The copy computes its own hash from the records it read. This works because no value in
        // the cases contains a comma; such a value would come back as two and lose the comma from
        // the feed.
        ASSERT_TRUE(copy.ComputeHash());
        EXPECT_EQ(r.GetHash(), copy.GetHash()) << c.name;
    }
}
