// The trusted-CA pattern loader over pattern files written here: which files are candidates,
// their order, the fall-back to older files, and the parsing of damaged or hostile content.
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "common/crypto/PkiTestSupport.h"
#include "common/crypto/TrustCAPatternLight.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace VykCore;
using namespace VykTest;

namespace {

// Each tag spells its own name in ASCII when read from the low byte up: 0x564E5450 is 50 54 4E 56,
// PTNV. The shorter names are filled up with zero bytes.
constexpr uint32_t CA = 0x00004143, PTN = 0x004E5450, PTNV = 0x564E5450, CMPR = 0x52504D43;

// Three root certificates and a leaf are made once for the suite, while each test gets its own
// folder. The leaf is issued by root 1, so whether a store verifies it tells which pattern file
// was loaded.
class TrustCAPatternTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (int i = 0; i < 3; ++i) {
            s_keys[i] = MakeKey();
            s_cas[i] = MakeCert("/O=Vyk Test Maker Inc/CN=Root " + std::to_string(i), s_keys[i], nullptr, nullptr,
                                true, 10 + i);
            // The DER form is what goes into the pattern files; the X509 objects stay here for
            // issuing the leaf.
            s_ders[i] = CertDer(s_cas[i]);
        }
        s_leafKey = MakeKey();
        s_leaf = MakeCert("/O=Vyk Test Maker Inc/CN=Leaf", s_leafKey, s_cas[1], s_keys[1], false, 99);
    }
    // The static members are raw OpenSSL pointers owned by the suite, so they are freed here once,
    // after the last test.
    static void TearDownTestSuite()
    {
        for (int i = 0; i < 3; ++i) {
            X509_free(s_cas[i]);
            EVP_PKEY_free(s_keys[i]);
        }
        X509_free(s_leaf);
        EVP_PKEY_free(s_leafKey);
    }
    // Provisions the content key before each test, because the last test takes it away and the
    // secrets are held process-wide.
    void SetUp() override { ASSERT_TRUE(ProvisionPkiSecrets(m_dir.Path())); }
    std::string Put(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir.Path() + "/" + name;
        WriteFile(path, content);
        return path;
    }
    // A store that verifies the leaf (issued by root 1).
    static bool VerifiesLeaf(X509_STORE* store)
    {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        // No untrusted certificates are passed, so the chain can be completed from the store
        // alone.
        X509_STORE_CTX_init(ctx, store, s_leaf, nullptr);
        // X509_verify_cert returns 1 for success and 0 or a negative number otherwise, so a plain
        // truth test would accept errors.
        const bool ok = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        return ok;
    }

    TempFolder m_dir{"vyk_trustca"};
    static X509* s_cas[3];
    static EVP_PKEY* s_keys[3];
    static std::string s_ders[3];
    static X509* s_leaf;
    static EVP_PKEY* s_leafKey;
};
// The definitions start out null, as static storage does, until SetUpTestSuite fills them.
X509* TrustCAPatternTest::s_cas[3];
EVP_PKEY* TrustCAPatternTest::s_keys[3];
std::string TrustCAPatternTest::s_ders[3];
X509* TrustCAPatternTest::s_leaf;
EVP_PKEY* TrustCAPatternTest::s_leafKey;

TEST_F(TrustCAPatternTest, LoadsTheNewestFileIntoAStore)
{
    // The number in the name has to agree with the version word: 0x64 is 100. The log line below
    // shows the word's parts, 0x10100064 as provision 1, build 1, version 100, and the compiler's
    // 0x00200003 as 0, 2 and 3.
    Put("trustCA100.ptn", PatternFile(0x10100064, PatternPlaintext({s_ders[0], s_ders[1], s_ders[2]}, 0x10100064,
                                                                      0x00200003)));
    TrustCAPatternLight pattern;
    CLogCapture log;
    ASSERT_TRUE(pattern.LoadPattern(m_dir.Path(), "trustCA"));
    ASSERT_NE(nullptr, pattern.GetStore());
    EXPECT_EQ(3u, pattern.GetCertificateCount());
    EXPECT_EQ(0x10100064u, pattern.GetPatternVersion());
    EXPECT_EQ(0x00200003u, pattern.GetCompilerVersion());
    EXPECT_TRUE(VerifiesLeaf(pattern.GetStore()));
    EXPECT_TRUE(log.Has("Using TrustCA Pattern provision=1, build=1, version=00100; Compiler provision=0, build=2, "
                        "version=3; Certificate count=3"));
    // A second load replaces the store; an empty folder leaves none.
    TempFolder empty("vyk_trustca_empty");
    // The same object is used again on purpose: a failed load must drop the earlier store and
    // count, not leave them to be taken for the new result.
    EXPECT_FALSE(pattern.LoadPattern(empty.Path(), "trustCA"));
    EXPECT_EQ(nullptr, pattern.GetStore());
    EXPECT_EQ(0u, pattern.GetCertificateCount());
    EXPECT_TRUE(log.Has("Load TrustCA pattern failed"));
}

TEST_F(TrustCAPatternTest, CandidatesAndTheirOrder)
{
    // The files share one content, so their names and headers decide what is listed.
    const std::string plain = PatternPlaintext({s_ders[1]});
    Put("trustCA100.ptn", PatternFile(0x10100064, plain));
    Put("trustCA5.ptn", PatternFile(0x20000005, plain));
    Put("TRUSTCA7.ptn", PatternFile(0x10000007, plain));   // the prefix matches without regard to case
    Put("trustCA99.ptn", PatternFile(0x10000062, plain));  // header says 98
    Put("trustCA100.ptn.bak", PatternFile(0x30000064, plain));
    Put("trustCAx.ptn", PatternFile(0x30000000, plain));
    Put("trustCA101.PTN", PatternFile(0x30000065, plain)); // listed, but ".ptn" is not as written
    Put(".trustCA102.ptn", PatternFile(0x30000066, plain)); // hidden
    Put("trustCA103.ptn", "short");                        // no whole header
    // A folder with a fitting name must not be taken for a file.
    mkdir((m_dir.Path() + "/trustCA104.ptn").c_str(), 0700);
    std::vector<TrustCACandidate> list;
    CTraceMasks masks({"TrustCAPatternLight"});
    CLogCapture log;
    ASSERT_TRUE(TrustCAPatternLight::GetPatternVersionList(m_dir.Path(), "trustCA", list));
    std::vector<std::string> names;
    // Strips the folder and its slash. The order is newest first: 0x20000005, 0x10100064,
    // 0x10000007, although the names say 5, 100 and 7.
    for (const TrustCACandidate& c : list) names.push_back(c.path.substr(m_dir.Path().size() + 1));
    // The whole version word decides, not the number in the name.
    EXPECT_EQ((std::vector<std::string>{"trustCA5.ptn", "trustCA100.ptn", "TRUSTCA7.ptn"}), names);
    EXPECT_TRUE(log.Has("version not match: trustCA99.ptn. file_ver:99, ptn_header.pattern_ver: 98"));
    TempFolder none("vyk_trustca_none");
    // A folder that does not exist counts as one without patterns: the call succeeds and empties
    // the list, which still held three entries.
    EXPECT_TRUE(TrustCAPatternLight::GetPatternVersionList(none.Path() + "/missing", "trustCA", list));
    EXPECT_TRUE(list.empty());
}

TEST_F(TrustCAPatternTest, FallsBackToAnOlderFileWithAWarning)
{
    // The older file holds root 1 and the newer one root 0, so the leaf verifies only if the older
    // file was really used.
    Put("trustCA1.ptn", PatternFile(0x10000001, PatternPlaintext({s_ders[1]})));
    const std::string newest = Put("trustCA2.ptn", PatternFile(0x10000002, PatternPlaintext({s_ders[0]}),
                                                               std::string(32, 'k'))); // another key
    TrustCAPatternLight pattern;
    CLogCapture log;
    ASSERT_TRUE(pattern.LoadPattern(m_dir.Path(), "trustCA"));
    EXPECT_TRUE(VerifiesLeaf(pattern.GetStore()));
    EXPECT_EQ(m_dir.Path() + "/trustCA1.ptn", pattern.GetLoadedPath());
    EXPECT_TRUE(log.Has("EVP_DecryptFinal_ex() failed"));
    // The load as a whole succeeds, so this warning is how an operator learns that the newest file
    // is not in use.
    EXPECT_TRUE(log.Has("Trusted-CA pattern " + wxString(newest) + " could not be loaded; using the older " +
                        wxString(m_dir.Path()) + "/trustCA1.ptn"));
}

TEST_F(TrustCAPatternTest, ContentThatDoesNotLoadWhole)
{
    const std::string ca = PatternCaItem({s_ders[1]});
    // The second argument is the number of items the section claims to have, here two, and it has
    // to match what follows.
    const std::string ptn = PatternSection(PTN, 2, PatternWordItem(PTNV, 0x10000001) + PatternWordItem(CMPR, 7));
    std::string cutLength; // a certificate length that runs past the end
    // The length says 5000 but three bytes follow it in the case below.
    PutLe32(cutLength, 5000);
    // Items known to the format but placed in the other section are skipped: in "CA inside the PTN
    // section" the two certificates there are not counted, and the count stays 1. Unknown tags,
    // wrong counts and lengths past the end refuse the whole content instead.
    struct Case {
        const char* name;
        std::string plain;
        bool loads;
        uint32_t count;
    } cases[] = {
        {"whole", PatternSection(CA, 1, ca) + ptn, true, 1},
        {"CA section only", PatternSection(CA, 1, ca), true, 1},
        // A passed-over item's body is stepped over, so the item after it is read right.
        {"PTNV inside the CA section", PatternSection(CA, 2, PatternWordItem(PTNV, 1) + ca) + ptn, true, 1},
        {"CA inside the PTN section",
         PatternSection(CA, 1, PatternCaItem({s_ders[0]})) +
             PatternSection(PTN, 2, PatternCaItem({s_ders[1], s_ders[2]}) + PatternWordItem(PTNV, 1)),
         true, 1},
        {"PTNV body of 8", PatternSection(CA, 1, ca) + PatternSection(PTN, 1, PatternItem(PTNV, 0, 8, "12345678")),
         false, 0},
        {"unknown section", PatternSection(CA, 1, ca) + PatternSection(0x11223344, 1, PatternWordItem(PTNV, 1)),
         false, 0},
        {"unknown item in PTN", PatternSection(CA, 1, ca) + PatternSection(PTN, 1, PatternWordItem(0x41414141, 1)),
         false, 0},
        {"more items than there are", PatternSection(CA, 3, ca), false, 0},
        {"certificate past the end", PatternSection(CA, 1, PatternItem(CA, 1, 0, cutLength + "abc")), false, 0},
        {"certificate that is no DER", PatternSection(CA, 1, PatternCaItem({"not a certificate"})), false, 0},
        {"entry count past the end", PatternSection(CA, 1, PatternItem(CA, 0xFFFFFFFF, 0, "")), false, 0},
        {"skipped body past the end", PatternSection(CA, 1, PatternItem(PTNV, 0, 0xFFFFFFF0, "1234")), false, 0},
        {"trailing bytes", PatternSection(CA, 1, ca) + "tail", false, 0},
        {"nothing", "", false, 0},
    };
    for (const Case& c : cases) {
        // A folder for each case leaves no older file to fall back on, which would hide a refusal.
        TempFolder dir("vyk_trustca_case");
        WriteFile(dir.Path() + "/trustCA1.ptn", PatternFile(0x10000001, c.plain));
        TrustCAPatternLight pattern;
        EXPECT_EQ(c.loads, pattern.LoadPattern(dir.Path(), "trustCA")) << c.name;
        EXPECT_EQ(c.loads, pattern.GetStore() != nullptr) << c.name;
        // A refused file must leave no certificates counted, even where valid ones came before the
        // damage.
        EXPECT_EQ(c.count, pattern.GetCertificateCount()) << c.name;
        TrustCATarget target;
        // The same plaintext goes straight to the parser, which shows that the result comes from
        // parsing and not from the header or the decryption.
        EXPECT_EQ(c.loads, TrustCAPatternLight::ProcessPatternContent(
                               reinterpret_cast<const unsigned char*>(c.plain.data()), c.plain.size(), target))
            << c.name;
    }
}

TEST_F(TrustCAPatternTest, PlaintextCutAtEveryBoundaryNeverLoads)
{
    // Section and item boundaries of the usual plaintext, each one inside a section.
    const std::string plain = PatternPlaintext({s_ders[0], s_ders[1]});
    // An item has a 12-byte header, and each certificate in it is preceded by a 4-byte length;
    // hence 12 + 2 * 4 plus both DER sizes.
    const size_t caItem = 12 + 2 * 4 + s_ders[0].size() + s_ders[1].size();
    // A section header takes 16 bytes.
    const size_t caEnd = 16 + caItem;
    // caEnd itself is left out because a CA section alone is valid content and loads. caEnd + 16
    // ends after the PTN section's header, and 16 more after its first item, a 12-byte header with
    // a 4-byte word.
    for (size_t cut : {size_t(1), size_t(15), size_t(16), size_t(16 + 12), size_t(16 + 12 + 4 + s_ders[0].size()),
                       caEnd - 1, caEnd + 1, caEnd + 16, caEnd + 16 + 16, plain.size() - 1}) {
        const std::string part = plain.substr(0, cut);
        TrustCATarget target;
        EXPECT_FALSE(TrustCAPatternLight::ProcessPatternContent(reinterpret_cast<const unsigned char*>(part.data()),
                                                                part.size(), target))
            << cut;
    }
    // The file cut anywhere: header, content block, last block.
    const std::string file = PatternFile(0x10000001, plain);
    // 19 is one byte short of the 20-byte header, 20 is the header alone, and 36 adds a single
    // 16-byte cipher block. The last two cuts remove the final block or just its last byte.
    for (size_t cut : {size_t(0), size_t(19), size_t(20), size_t(36), file.size() - 16, file.size() - 1}) {
        TempFolder dir("vyk_trustca_cut");
        WriteFile(dir.Path() + "/trustCA1.ptn", file.substr(0, cut));
        TrustCAPatternLight pattern;
        EXPECT_FALSE(pattern.LoadPattern(dir.Path(), "trustCA")) << cut;
    }
}

TEST_F(TrustCAPatternTest, HeaderSizesAndKeys)
{
    const std::string good = PatternFile(0x10000001, PatternPlaintext({s_ders[1]}));
    // Overwrites the first 8 bytes of a good file, the content's offset and size as little-endian
    // words. The version stays intact, so the file remains a candidate and fails for these fields.
    auto withSize = [&](uint32_t offset, uint32_t size) {
        std::string f = good;
        std::string le;
        PutLe32(le, offset);
        PutLe32(le, size);
        f.replace(0, 8, le);
        return f;
    };
    // 0xFFFFFFF0 + 16 wraps to 0 in 32 bits, so a bounds check on a 32-bit sum would let that
    // offset through. Both oversized values are multiples of 16, so the alignment rule is not what
    // stops them.
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"size 0", withSize(20, 0)},
        {"size not a multiple of 16", withSize(20, 17)},
        {"offset past the end", withSize(0xFFFFFFF0, 16)},
        {"size past the end", withSize(20, 0x7FFFFFF0)},
    };
    for (const Case& c : cases) {
        TempFolder dir("vyk_trustca_hdr");
        WriteFile(dir.Path() + "/trustCA1.ptn", c.file);
        TrustCAPatternLight pattern;
        EXPECT_FALSE(pattern.LoadPattern(dir.Path(), "trustCA")) << c.name;
    }
    // Without the provisioned key nothing loads.
    Put("trustCA1.ptn", good);
    // Provisions again with the content key left out. The file is the undamaged one, so the
    // missing key is the reason that the load fails.
    ASSERT_TRUE(ProvisionPkiSecrets(m_dir.Path(), TestSignerName(), false));
    TrustCAPatternLight pattern;
    CLogCapture log;
    EXPECT_FALSE(pattern.LoadPattern(m_dir.Path(), "trustCA"));
    // Exactly one message is expected, so the cause must be neither lost nor repeated.
    EXPECT_EQ(1u, log.Count("content key is not provisioned"));
}

} // namespace
