// Signed packages built here in the JAR signing layout, signed by the openssl command, with
// revocation lists made by "openssl ca -gencrl" and "openssl crl"; each package of the table
// gets its expected code.
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "common/crypto/PackageVerification.h"
#include "common/crypto/PkiTestSupport.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

using namespace VykCore;
using namespace VykTest;

namespace {

// Builds small signed packages on disk and checks the codes and messages that VerifyManifest and
// VerifyManifestEntry give for them. The suite setup makes a root, leaf certificates and
// revocation lists in one shared folder. Build lays out a package there from a PackageSpec and
// signs it; Manifest and Entry then run the two checks and turn success into code 0. Package
// folders share one parent, so each name given to Build has to be used once. Secrets are loaded
// again before each test, because one test replaces the signer name.
std::string B64(const EVP_MD* md, const std::string& data)
{
    unsigned char v[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), v, &n, md, nullptr);
    // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL,
    // hence the extra byte that resize drops. A SHA-256 digest of 32 bytes needs 11 groups: 45
    // bytes are reserved and 44 kept.
    std::string out(((n + 2) / 3) * 4 + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), v, static_cast<int>(n)));
    return out;
}

// How a test package is made.
struct PackageSpec {
    std::string signer = "signer";   // certificate and key base name
    // Name relative to the suite folder; Build passes it through Path().
    std::string extraCerts;          // a PEM file embedded beside the signer's certificate
    bool noCerts = false;            // no certificate embedded at all
    bool sha1 = false;               // SHA-1 digests only (an old package)
    // First in map order, which is a.lua, so lib/b.lua keeps its SHA-256 line.
    bool oneSha1Line = false;        // the first entry SHA-1, the others SHA-256
    bool swapNames = false;          // a.lua and lib/b.lua listed with each other's digest
    // Relative to the package root. The whole content is replaced, while the manifest keeps the
    // digest of the old one.
    std::string tamper;              // a file changed after signing
    // An entry is appended once the signature file holds the manifest's digest, so the signature
    // itself still verifies and only that digest disagrees.
    bool tamperManifest = false;     // the manifest changed after signing
};

const std::map<std::string, std::string>& PackageFiles()
{
    // lib/copy_of_a.lua has the bytes of a.lua, so two names share one digest. data.bin starts
    // with a NUL and needs the explicit length of 11; built from the bare literal, the string
    // would end before its first byte.
    static const std::map<std::string, std::string> files = {
        {"a.lua", "return 'a'\n"},
        {"lib/b.lua", "return 'b'\n"},
        {"lib/copy_of_a.lua", "return 'a'\n"},
        {"data.bin", std::string("\0\1\2binary\r\n", 11) + std::string(3000, 'z')},
    };
    return files;
}

// The certificates, keys and lists are static and made once for the suite, since key generation
// and the openssl runs are the slow part. Tests may add package folders but must leave the shared
// files as they are.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Has to come first: Save, Sh and Path all go through s_dir.
        s_dir = new TempFolder("vyk_pkgv");
        const std::string& d = s_dir->Path();
        EVP_PKEY* caKey = MakeKey();
        // With no issuer given, MakeCert signs the root with its own key. Save leaves ca.pem and
        // ca.key for the openssl commands below.
        X509* ca = MakeCert("/O=Vyk Test Maker Inc/CN=Package Root", caKey, nullptr, nullptr, true, 1);
        Save("ca", ca, caKey);
        // from and to are offsets in days from now: "expired" ended ten days ago and "future"
        // starts in ten days. The serial of "revoked" must stay equal to the one in index.txt.
        struct Leaf {
            const char* name;
            const char* subject;
            long serial, from, to;
            bool trusted;
        } leaves[] = {
            {"signer", "/C=US/O=Vyk Test Maker Inc/CN=Package Signing", 2, -1, 365, true},
            {"revoked", "/O=Vyk Test Maker Inc/CN=Revoked Signing", 3, -1, 365, true},
            {"expired", "/O=Vyk Test Maker Inc/CN=Old Signing", 4, -400, -10, true},
            {"future", "/O=Vyk Test Maker Inc/CN=Future Signing", 5, 10, 400, true},
            {"outsider", "/O=Other Corp/CN=Outsider Signing", 6, -1, 365, true},
            {"named", "/O=Vyk Test Maker Inc/CN=Only Named Here", 7, -1, 365, true},
            {"stranger", "/O=Vyk Test Maker Inc/CN=Self Made", 8, -1, 365, false},
        };
        EVP_PKEY* strangerCaKey = MakeKey();
        // This second root is never saved or put among the trust roots. Its leaf still carries the
        // expected organization, so "stranger" gets past the name check and can fail only on its
        // chain.
        X509* strangerCa = MakeCert("/O=Vyk Test Maker Inc/CN=Stranger Root", strangerCaKey, nullptr, nullptr, true, 1);
        for (const Leaf& l : leaves) {
            EVP_PKEY* k = MakeKey();
            X509* c = MakeCert(l.subject, k, l.trusted ? ca : strangerCa, l.trusted ? caKey : strangerCaKey, false,
                               l.serial, l.from, l.to);
            Save(l.name, c, k);
            X509_free(c);
            EVP_PKEY_free(k);
        }
        X509_free(strangerCa);
        EVP_PKEY_free(strangerCaKey);
        // The trust roots as a pattern and as a CA file.
        MkDir(d + "/trust");
        // PatternFile encrypts with PatternTestKey(), the same key that SetUp provisions as
        // trustca.contentkey.
        WriteFile(d + "/trust/trustCA100.ptn", PatternFile(0x10100064, PatternPlaintext({CertDer(ca)})));
        // Revocation lists of the root: one revoking "revoked" (serial 3), one current, one whose
        // next update has passed; a damaged one.
        WriteFile(d + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
                                 "default_md=sha256\ndefault_crl_days=30\n");
        // One tab-separated row of the openssl ca database: R for revoked, expiry, revocation
        // date, serial in hex, file name, subject. Serial 03 is what ties the row to the "revoked"
        // leaf.
        WriteFile(d + "/index.txt",
                  "R\t301231000000Z\t240101000000Z\t03\tunknown\t/O=Vyk Test Maker Inc/CN=Revoked Signing\n");
        WriteFile(d + "/crlnumber", "01\n");
        X509_free(ca);
        EVP_PKEY_free(caKey);
        Sh("openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem && "
           "openssl crl -in crl.pem -outform DER -out revoking.crl");
        // Made while index.txt still holds the revoked row, so this outdated list names serial 3
        // as well. The table relies on that when it expects -4 with old.crl.
        Sh("openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -crl_lastupdate 20240101000000Z "
           "-crl_nextupdate 20240201000000Z -out old.pem && openssl crl -in old.pem -outform DER -out old.crl");
        // Emptying the database makes the next list revoke nothing. It must follow the two runs
        // above, which need the row.
        WriteFile(d + "/index.txt", "");
        Sh("openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out none.pem && "
           "openssl crl -in none.pem -outform DER -out none.crl");
        WriteFile(d + "/damaged.crl", "\x30\x82\x05\x00 not a crl");
    }
    static void TearDownTestSuite() { delete s_dir; }
    // A failed ASSERT here keeps the test body from running without secrets. Loading before every
    // test also undoes the names that SignerNameIsAProvisionedSetting leaves behind.
    void SetUp() override { ASSERT_TRUE(ProvisionPkiSecrets(s_dir->Path())); }

    // Makes one level only, so a parent has to be created before its children. An existing folder
    // is left as it is.
    static void MkDir(const std::string& p) { mkdir(p.c_str(), 0700); }
    // The cd lets commands use bare names such as ca.cnf or signer.pem, and the relative paths
    // inside ca.cnf resolve there too.
    static std::string Sh(const std::string& cmd, int* status = nullptr)
    {
        return Shell("cd '" + s_dir->Path() + "' && " + cmd, status);
    }
    static X509* Load(const std::string& pem)
    {
        const std::string text = ReadFile(pem);
        BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return x;
    }
    // Writes the pair name.pem and name.key, which Build later passes as -signer and -inkey.
    static void Save(const std::string& name, X509* cert, EVP_PKEY* key)
    {
        WriteFile(s_dir->Path() + "/" + name + ".pem", CertPem(cert));
        WriteFile(s_dir->Path() + "/" + name + ".key", KeyPem(key));
    }
    static std::string Path(const std::string& name) { return s_dir->Path() + "/" + name; }

    // A package in a folder of its own; returns the folder.
    std::string Build(const std::string& name, const PackageSpec& spec)
    {
        const std::string root = Path("pkg_" + name);
        MkDir(root);
        MkDir(root + "/lib");
        MkDir(root + "/META-INF");
        // The blank line closes the main section; each entry added below ends with one too.
        std::string manifest = "Manifest-Version: 1.0\r\nCreated-By: vyk tests\r\n\r\n";
        bool first = true;
        std::map<std::string, std::string> digestOf;
        for (const auto& f : PackageFiles()) digestOf[f.first] = f.second;
        for (const auto& f : PackageFiles()) {
            std::string content = f.second;
            // Only the digest is taken from the other file; the file written below keeps its own
            // content. The signature is therefore correct over a manifest whose two entries are
            // wrong.
            if (spec.swapNames && f.first == "a.lua") content = PackageFiles().at("lib/b.lua");
            if (spec.swapNames && f.first == "lib/b.lua") content = PackageFiles().at("a.lua");
            const bool sha1 = spec.sha1 || (spec.oneSha1Line && first);
            manifest += "Name: " + f.first + "\r\n" + (sha1 ? "SHA1-Digest: " + B64(EVP_sha1(), content)
                                                            : "SHA-256-Digest: " + B64(EVP_sha256(), content)) +
                        "\r\n\r\n";
            first = false;
            WriteFile(root + "/" + f.first, f.second);
        }
        WriteFile(root + "/META-INF/MANIFEST.MF", manifest);
        // The chain of trust runs from the block, which signs this file, to this digest of the
        // whole manifest, and on to the file digests in the manifest. The manifest text must be
        // final before this point.
        const std::string sf = "Signature-Version: 1.0\r\nCreated-By: vyk tests\r\n" +
                               std::string(spec.sha1 ? "SHA1-Digest-Manifest: " + B64(EVP_sha1(), manifest)
                                                     : "SHA-256-Digest-Manifest: " + B64(EVP_sha256(), manifest)) +
                               "\r\n\r\n";
        WriteFile(root + "/META-INF/VYK.SF", sf);
        std::string opts = spec.noCerts ? " -nocerts" : "";
        if (!spec.extraCerts.empty()) opts += " -certfile " + Path(spec.extraCerts);
        int status = 0;
        // -binary signs the bytes exactly as they are in the file, without converting line ends.
        // The signature is detached, so the verifier needs VYK.SF beside the block. The signature
        // uses SHA-256 even for a sha1 package, where only the listed digests are SHA-1.
        Sh("openssl smime -sign -binary -md sha256 -outform DER -in '" + root + "/META-INF/VYK.SF' -signer " +
               spec.signer + ".pem -inkey " + spec.signer + ".key" + opts + " -out '" + root + "/META-INF/VYK.RSA'",
           &status);
        // EXPECT and not ASSERT, because an ASSERT macro cannot be used in a function that returns
        // a value.
        EXPECT_EQ(0, status) << name;
        // Both changes come after signing; made earlier, they would be covered by the signature or
        // overwritten.
        if (!spec.tamper.empty()) WriteFile(root + "/" + spec.tamper, "return 'evil'\n");
        if (spec.tamperManifest) WriteFile(root + "/META-INF/MANIFEST.MF", manifest + "Name: evil.lua\r\n\r\n");
        return root;
    }

    // Code 0 stands for a pass; otherwise it is the code the verifier set.
    struct Result {
        int code;
        std::string message;
    };
    static Result Manifest(const std::string& root, int caMode = 0, const std::string& crl = std::string(),
                           const std::string& trust = std::string())
    {
        // Start values that no expected result uses. They show that a passing call leaves both
        // outputs alone, and a failing call that forgot to set a code would return 12345 and match
        // no row.
        int code = 12345;
        std::string message = "unchanged";
        // Mode 2 takes a single PEM file as the trust root; the other modes used here take the
        // folder with the pattern file.
        const std::string t = trust.empty() ? (caMode == 2 ? Path("ca.pem") : Path("trust")) : trust;
        const bool ok = VerifyManifest(root + "/META-INF/VYK.RSA", root + "/META-INF/VYK.SF",
                                       root + "/META-INF/MANIFEST.MF", t, caMode, crl, &code, message);
        if (ok) {
            EXPECT_EQ(12345, code);
            EXPECT_EQ("unchanged", message);
            return {0, message};
        }
        return {code, message};
    }
    // Checks one file, named relative to the package root, against the manifest. It does not look
    // at the signature, so tests can rewrite the manifest without signing again.
    static Result Entry(const std::string& root, const std::string& file)
    {
        int code = 12345;
        std::string message = "unchanged";
        if (VerifyManifestEntry(root + "/META-INF/MANIFEST.MF", root + "/" + file, &code, message)) return {0, message};
        return {code, message};
    }

    static TempFolder* s_dir;
};
TempFolder* PackageTest::s_dir;

TEST_F(PackageTest, TableOfPackages)
{
    PackageSpec good;
    PackageSpec tampered;
    tampered.tamper = "lib/b.lua";
    PackageSpec swapped;
    swapped.swapNames = true;
    PackageSpec wrongSigner;
    // Its subject holds the expected name but its root is unknown, so the result is -4 and not the
    // -2 of a name mismatch.
    wrongSigner.signer = "stranger";
    PackageSpec namedElsewhere;
    // Trusted root, wrong organization. The extra certificate carries the expected name, so a
    // check that searched all embedded certificates would pass this package by mistake.
    namedElsewhere.signer = "outsider";
    namedElsewhere.extraCerts = "named.pem";
    PackageSpec revoked;
    revoked.signer = "revoked";
    PackageSpec sha1;
    sha1.sha1 = true;
    PackageSpec mixedTampered;
    // a.lua gets the SHA-1 line and lib/b.lua is the changed file, so its own SHA-256 line must
    // still be applied and give -6.
    mixedTampered.oneSha1Line = true;
    mixedTampered.tamper = "lib/b.lua";
    PackageSpec expired;
    expired.signer = "expired";
    PackageSpec future;
    future.signer = "future";
    PackageSpec manifestChanged;
    manifestChanged.tamperManifest = true;
    PackageSpec noCerts;
    noCerts.noCerts = true;

    // The manifest check covers the signature and the listing, not file contents: a tampered file
    // still gives 0 there and -6 from its entry. The rows also fix the lenient cases: an expired
    // signer passes while one not yet valid fails, and a missing or damaged revocation list counts
    // as no list.
    struct Case {
        const char* name;
        PackageSpec spec;
        std::string crl;
        int caMode;
        int manifestCode;
        std::map<std::string, int> entries; // every file not named here: expected 0 when the manifest passes
    } cases[] = {
        {"good", good, "", 0, 0, {}},
        {"good, CA file", good, "", 2, 0, {}},
        {"good, other CA modes", good, "", -1, 0, {}},
        {"tampered entry", tampered, "", 0, 0, {{"lib/b.lua", -6}}},
        {"swapped entry names", swapped, "", 0, 0, {{"a.lua", -6}, {"lib/b.lua", -6}}},
        {"wrong signer", wrongSigner, "", 0, -4, {}},
        {"signer named only in an extra certificate", namedElsewhere, "", 0, -2, {}},
        {"the same, CA file (no name check)", namedElsewhere, "", 2, 0, {}},
        {"revoked signer", revoked, "revoking.crl", 0, -4, {}},
        {"revoked signer, list past its next update", revoked, "old.crl", 0, -4, {}},
        {"revoked signer, CA file", revoked, "revoking.crl", 2, -4, {}},
        {"revoked signer without a list", revoked, "", 0, 0, {}},
        {"revoked signer, damaged list", revoked, "damaged.crl", 0, 0, {}},
        {"revoked signer, missing list", revoked, "missing.crl", 0, 0, {}},
        {"good, list without it", good, "none.crl", 0, 0, {}},
        {"good, list past its next update (used until 2030)", good, "old.crl", 0, 0, {}},
        {"SHA-1-only manifest", sha1, "", 0, 0, {}},
        {"one SHA-1 line does not downgrade the others", mixedTampered, "", 0, 0, {{"lib/b.lua", -6}}},
        {"expired signer", expired, "", 0, 0, {}},
        {"signer not yet valid", future, "", 0, -4, {}},
        {"manifest changed after signing", manifestChanged, "", 0, -7, {}},
        {"no embedded certificate", noCerts, "", 0, -2, {}},
    };
    // Gives each row its own folder, pkg_0 to pkg_21.
    int n = 0;
    for (const Case& c : cases) {
        const std::string root = Build(std::to_string(n++), c.spec);
        // An empty name has to stay empty, meaning no list; Path("") would give the suite folder
        // instead.
        const Result r = Manifest(root, c.caMode, c.crl.empty() ? "" : Path(c.crl));
        EXPECT_EQ(c.manifestCode, r.code) << c.name << ": " << r.message;
        if (r.code != 0) continue;
        for (const auto& f : PackageFiles()) {
            auto expected = c.entries.find(f.first);
            const Result e = Entry(root, f.first);
            // In the swapped row, for example, a.lua and lib/b.lua expect -6, while data.bin and
            // lib/copy_of_a.lua are not named and expect 0.
            EXPECT_EQ(expected == c.entries.end() ? 0 : expected->second, e.code)
                << c.name << " / " << f.first << ": " << e.message;
        }
    }
}

TEST_F(PackageTest, MessagesOfEachFailure)
{
    PackageSpec named;
    named.signer = "outsider";
    named.extraCerts = "named.pem";
    const std::string other = Build("msg_named", named);
    Result r = Manifest(other);
    // The signer's subject is listed; the extra certificate does not count.
    EXPECT_EQ("PKGV_ERR_SIGNATURE_CN:\n/O=Other Corp/CN=Outsider Signing", r.message);

    PackageSpec noCerts;
    noCerts.noCerts = true;
    // Without an embedded certificate there is no subject to list, so the message ends at the
    // colon.
    EXPECT_EQ("PKGV_ERR_SIGNATURE_CN:", Manifest(Build("msg_nocerts", noCerts)).message);

    const std::string root = Build("msg_good", PackageSpec());
    const std::string mf = root + "/META-INF/MANIFEST.MF";
    const std::string sf = root + "/META-INF/VYK.SF";
    // This file is missing from both the disk and the manifest; -9 instead of -6 shows that
    // existence is checked first.
    r = Entry(root, "lib/none.lua");
    EXPECT_EQ(-9, r.code);
    EXPECT_EQ("PKGV_ERR_FILE_NOT_EXIST:" + root + "/lib/none.lua", r.message);
    WriteFile(root + "/unlisted.lua", "return 'a'\n"); // equal to a listed file, but not listed
    r = Entry(root, "unlisted.lua");
    EXPECT_EQ(-6, r.code);
    EXPECT_EQ("PKGV_ERR_MANIFEST_ENTRY:" + mf + ":" + root + "/unlisted.lua", r.message);

    // Existence first, in the order block, signature file, manifest.
    WriteFile(root + "/META-INF/VYK.RSA", "damaged");
    // The block is already damaged at this point, so getting -9 for the signature file proves that
    // existence is tested before the block is parsed.
    std::remove(sf.c_str());
    int code = 0;
    std::string message;
    CLogCapture log;
    EXPECT_FALSE(VerifyManifest(root + "/META-INF/VYK.RSA", sf, mf, Path("trust"), 0, "", &code, message));
    EXPECT_EQ(-9, code);
    EXPECT_EQ("PKGV_ERR_FILE_NOT_EXIST:" + sf, message);
    EXPECT_TRUE(log.Has(wxString(message)));
    // With all three files present again, the check reaches the damaged block and returns -3.
    WriteFile(sf, "Signature-Version: 1.0\r\n");
    EXPECT_FALSE(VerifyManifest(root + "/META-INF/VYK.RSA", sf, mf, Path("trust"), 0, "", &code, message));
    EXPECT_EQ(-3, code);
    EXPECT_EQ(0u, message.find("PKGV_ERR_READ_SIGNATURE_BLOCK\n")) << message;

    // A PKCS#7 structure that is not signed data.
    PKCS7* data = PKCS7_new();
    PKCS7_set_type(data, NID_pkcs7_data);
    // A null pointer makes i2d_PKCS7 allocate the buffer, which has to be released with
    // OPENSSL_free. The block now parses, so the failure moves on from reading (-3) to processing
    // (-1).
    unsigned char* der = nullptr;
    const int derLength = i2d_PKCS7(data, &der);
    WriteFile(root + "/META-INF/VYK.RSA", std::string(reinterpret_cast<char*>(der), derLength > 0 ? derLength : 0));
    OPENSSL_free(der);
    PKCS7_free(data);
    EXPECT_FALSE(VerifyManifest(root + "/META-INF/VYK.RSA", sf, mf, Path("trust"), 0, "", &code, message));
    EXPECT_EQ(-1, code);
    EXPECT_EQ(0u, message.find("PKGV_ERR_PROCESS_SIGNATURE_BLOCK")) << message;

    // No trust roots.
    const std::string good = Build("msg_trust", PackageSpec());
    TempFolder empty("vyk_pkgv_empty");
    // A folder without a pattern file and, in mode 2, a CA file that does not exist are the same
    // kind of failure.
    EXPECT_EQ(-5, Manifest(good, 0, "", empty.Path()).code);
    EXPECT_EQ("PKGV_ERR_TRUSTCA_LOAD", Manifest(good, 2, "", empty.Path() + "/none.pem").message);

    // A signature over other bytes.
    WriteFile(good + "/META-INF/VYK.SF", ReadFile(good + "/META-INF/VYK.SF") + "X-Extra: 1\r\n");
    r = Manifest(good);
    EXPECT_EQ(-4, r.code);
    EXPECT_EQ(0u, r.message.find("PKGV_ERR_JAR_VERIFICATION\n")) << r.message;
}

TEST_F(PackageTest, TruncatedAndGarbageBlocksNeverPass)
{
    const std::string root = Build("cut", PackageSpec());
    const std::string path = root + "/META-INF/VYK.RSA";
    const std::string block = ReadFile(path);
    // Guards the arithmetic below: the cuts stay distinct and size() - 10 cannot wrap around.
    ASSERT_GT(block.size(), 100u);
    std::vector<std::string> variants = {std::string(), std::string("\x30"), std::string(64, '\xff'),
                                         std::string("\x30\x80") + std::string(200, '\0')};
    // Proper prefixes of a valid block, from one byte up to all but the last.
    for (size_t cut : {size_t(1), size_t(2), size_t(16), block.size() / 3, block.size() / 2, block.size() - 1})
        variants.push_back(block.substr(0, cut));
    std::string flipped = block;
    // Changes one bit and no length, so the encoding stays whole and the damage has to be found by
    // verifying.
    flipped[flipped.size() - 10] ^= 0x40; // inside the signature value
    variants.push_back(flipped);
    for (const std::string& v : variants) {
        WriteFile(path, v);
        const Result r = Manifest(root);
        EXPECT_NE(0, r.code) << v.size();
        // Which stage notices the damage depends on the variant, so any of the block-related codes
        // is accepted; a code for missing files or trust roots is not.
        EXPECT_TRUE(r.code == -3 || r.code == -1 || r.code == -2 || r.code == -4) << r.code << " " << r.message;
        EXPECT_EQ(0u, r.message.find("PKGV_ERR_")) << r.message;
    }
}

TEST_F(PackageTest, CallsOnSeveralThreadsShareNothing)
{
    const std::string good = Build("threads_good", PackageSpec());
    PackageSpec tampered;
    tampered.tamper = "a.lua";
    const std::string bad = Build("threads_bad", tampered);
    // The start value 1 equals neither expected sum, so a thread that never stored its result is
    // noticed.
    std::vector<int> codes(8, 1);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < codes.size(); ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            int sum = 0;
            for (int i = 0; i < 5; ++i) {
                const std::string& root = t % 2 ? bad : good;
                int code = 0;
                std::string message;
                // The manifest passes for both packages, so a failure here is an error. Adding 100
                // moves the sum off the expected value.
                if (!VerifyManifest(root + "/META-INF/VYK.RSA", root + "/META-INF/VYK.SF",
                                    root + "/META-INF/MANIFEST.MF", Path("trust"), 0, "", &code, message))
                    sum += 100;
                if (!VerifyManifestEntry(root + "/META-INF/MANIFEST.MF", root + "/a.lua", &code, message))
                    sum += code;
            }
            // Each thread writes only its own element, so no lock is needed.
            codes[t] = sum;
        });
    }
    for (std::thread& th : threads) th.join();
    // Odd threads use the tampered package: five rounds of -6 for a.lua give -30. Even threads add
    // nothing.
    for (size_t t = 0; t < codes.size(); ++t) EXPECT_EQ(t % 2 ? -30 : 0, codes[t]) << t;
}

TEST_F(PackageTest, SignerNameIsAProvisionedSetting)
{
    const std::string root = Build("name", PackageSpec());
    struct Case {
        std::string name;
        int code;
    } cases[] = {
        {"Vyk Test Maker Inc", 0},
        {"Maker", 0},                // a substring of the subject, as ever
        {"vyk test maker inc", -2}, // case counts
        {"Another Maker", -2},
        {"", -2},                    // not provisioned: no package passes the name check
    };
    for (const Case& c : cases) {
        // The same package is checked under each name, so only the setting varies. For the empty
        // name ProvisionPkiSecrets leaves out the package.signername line altogether.
        ASSERT_TRUE(ProvisionPkiSecrets(s_dir->Path(), c.name));
        EXPECT_EQ(c.code, Manifest(root).code) << c.name;
        // Mode 2 makes no name check, so the result is 0 whatever name is provisioned.
        EXPECT_EQ(0, Manifest(root, 2).code) << c.name;
    }
}

TEST_F(PackageTest, EntriesMatchTheirOwnNameAtAFolderBoundary)
{
    const char manifest[] =
        "Manifest-Version: 1.0\r\n\r\n"
        "Name: lib/b.lua\r\nSHA-256-Digest: BBBB\r\n\r\n"
        "Name: b.lua\r\nSHA-256-Digest: SHORT\r\n\r\n"
        "Name: very/long/folder/na\r\n me/c.lua\r\nSHA1-Digest: CCCC\r\n\r\n"
        "Name: twice.lua\r\nSHA-256-Digest: T1\r\n\r\n"
        "Name: twice.lua\r\nSHA-256-Digest: T2\r\n";
    std::vector<ManifestEntry> entries;
    // The length leaves out the literal's terminating NUL.
    ParseManifest(manifest, sizeof manifest - 1, entries);
    // Both entries for twice.lua are kept; the duplicate is dealt with at lookup, not by the
    // parser.
    ASSERT_EQ(5u, entries.size());
    // A line starting with a space continues the one before: the line break and that space are
    // dropped, joining "na" and "me".
    EXPECT_EQ("very/long/folder/name/c.lua", entries[2].name);
    EXPECT_EQ("CCCC", entries[2].sha1);
    struct Case {
        const char* path;
        const char* digest; // null: no entry
    } cases[] = {
        {"/pkg/lib/b.lua", "BBBB"},  {"lib/b.lua", "BBBB"},        {"/pkg/other/b.lua", "SHORT"},
        {"/pkg/xlib/b.lua", "SHORT"}, {"/pkg/notb.lua", nullptr},   {"/pkg/very/long/folder/name/c.lua", "CCCC"},
        {"/pkg/twice.lua", nullptr},  {"/pkg/lib/b.lua.bak", nullptr},
    };
    for (const Case& c : cases) {
        const ManifestEntry* e = FindManifestEntry(entries, c.path);
        if (!c.digest) {
            EXPECT_EQ(nullptr, e) << c.path;
            continue;
        }
        ASSERT_NE(nullptr, e) << c.path;
        EXPECT_EQ(c.digest, e->sha256.empty() ? e->sha1 : e->sha256) << c.path;
    }
}

TEST_F(PackageTest, HostileManifestsAndUnreadableFiles)
{
    const std::string root = Build("hostile", PackageSpec());
    const std::string mf = root + "/META-INF/MANIFEST.MF";
    // The correct digest of a.lua. Several rows place it where it must not count, so a plain text
    // search of the manifest would wrongly accept them.
    const std::string digest = B64(EVP_sha256(), PackageFiles().at("a.lua"));
    struct Case {
        const char* name;
        std::string manifest;
    } cases[] = {
        // The digest appears, but not in the entry of the file.
        {"digest in another line", "Name: a.lua\r\nSHA-256-Digest: AAAA\r\nX-Note: " + digest + "\r\n"},
        {"digest under another name", "Name: z.lua\r\nSHA-256-Digest: " + digest + "\r\n"},
        {"over-long line", "Name: a.lua\r\nSHA-256-Digest: " + std::string(100000, 'A') + digest + "\r\n"},
        {"NUL in the name", std::string("Name: a.lua\0x\r\nSHA-256-Digest: ", 32) + digest + "\r\n"},
        {"NUL in the digest", "Name: a.lua\r\nSHA-256-Digest: " + digest + std::string("\0", 1) + "\r\n"},
        {"no digest", "Name: a.lua\r\n\r\n"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        WriteFile(mf, c.manifest);
        EXPECT_EQ(-6, Entry(root, "a.lua").code) << c.name;
    }
    // The counterpart that must pass: the same digest in a proper entry, with bare LF line ends.
    // It shows that the rows above fail because of their manifests and not because of the file.
    WriteFile(mf, "Name: a.lua\nSHA-256-Digest: " + digest + "\n");
    EXPECT_EQ(0, Entry(root, "a.lua").code);
    // A path that cannot be read as a file fails its digest.
    WriteFile(mf, "Name: lib\r\nSHA-256-Digest: " + B64(EVP_sha256(), "") + "\r\n");
    // lib is a folder, so it exists and does not give -9. The manifest lists the digest of empty
    // data, which would match if a failed read were taken for an empty file.
    EXPECT_EQ(-6, Entry(root, "lib").code);
    std::remove(mf.c_str());
    // For an entry check a missing manifest counts as a missing entry, -6; the code -9 is kept for
    // the file being checked.
    EXPECT_EQ(-6, Entry(root, "a.lua").code);
}

} // namespace
