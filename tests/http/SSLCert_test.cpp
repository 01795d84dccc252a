// Certificates made by the openssl command; the command's own reading of each one is the
// reference for fingerprints and names.
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "TestSupport.h"
#include "http/TestPki.h"
#include "http/SSLCert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace VykCore;

namespace {

// Set once by SetUpTestSuite. Sh and Path build on it, so neither gives a usable result before
// that.
std::string g_dir;

// Runs a shell command in the certificate folder; its standard output.
std::string Sh(const std::string& cmd) { return VykTest::ShellIn(g_dir, cmd); }

// Strips line ends and spaces from the end but just spaces from the front; a blank string comes
// back empty. It takes the newline off the command's output and the indentation off its name
// lines.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

std::string Path(const std::string& name) { return g_dir + "/" + name; }

// The name as openssl prints it one entry a line in UTF-8, turned into "/type=value...".
std::string OpensslName(const std::string& pem, const char* which)
{
    // sep_multiline prints one entry a line, sname uses short type names, and -esc_msb leaves
    // UTF-8 bytes unescaped. The lines "C=US", "O=Acme Inc" and "CN=rsa.example" thus become
    // "/C=US/O=Acme Inc/CN=rsa.example".
    std::istringstream lines(Sh("openssl x509 -in " + pem + " -noout -" + which +
                                " -nameopt utf8,sep_multiline,sname,-esc_msb"));
    std::string line, out;
    std::getline(lines, line); // "subject=" / "issuer="
    while (std::getline(lines, line)) out += "/" + Trim(line);
    return out;
}

// The converted buffer can be a temporary, so the bytes are copied into the string within the same
// expression.
std::string Utf8(const wxString& s) { return std::string(s.utf8_str().data()); }

// The openssl command makes the certificates once for the suite, and the tests load them from
// files through CSSLCert. The set holds self-signed, chained, expired and altered ones, so each
// test picks the file whose property it needs.
class SSLCertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        // The name is then copied to g_dir, since the array ends with this function.
        char tmpl[] = "/tmp/vyk-cert-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        const std::string days = " -days 30";
        Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem" + days +
           " -subj '/C=US/O=Acme Inc/CN=rsa.example'");
        Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key -out ec.pem" +
           days + " -subj '/O=Elliptic/CN=ec.example'");
        Sh("openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout u.key -out utf8.pem" +
           days + " -subj '/C=DE/O=Müller Ö/CN=zoë.example'");
        // A chain of three: root, intermediate, leaf.
        VykTest::WriteFile(Path("ca.ext"), VykTest::CaExtensions());
        VykTest::WriteFile(Path("leaf.ext"), "basicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n");
        // The order matters: each issuer's key and certificate must exist before the next one can
        // be signed, from root to inter to leaf.
        VykTest::MakeCaCert(g_dir, "root", "/O=Chain/CN=Root CA", VykTest::RsaKeyOption());
        VykTest::MakeIssuedCert(g_dir, "inter", "/O=Chain/CN=Intermediate CA", "root", "ca.ext", VykTest::RsaKeyOption());
        VykTest::MakeIssuedCert(g_dir, "leaf", "/O=Chain/CN=leaf.example", "inter", "leaf.ext");
        // Expired and self-signed.
        VykTest::WriteOpensslCaConfig(g_dir, false);
        Sh("openssl req -new -newkey rsa:2048 -nodes -keyout exp.key -out exp.csr -subj '/CN=expired.example'");
        // Explicit dates put the whole validity period, January 2020, in the past, so no waiting
        // or clock change is needed.
        Sh("openssl ca -batch -config ca.cnf -selfsign -keyfile exp.key -in exp.csr -out expired.pem -notext "
           "-startdate 20200101000000Z -enddate 20200201000000Z");
        // A common name with a NUL in it: made as "good.example#evil.example", then the
        // '#' byte of the DER form turned into 0.
        Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout nul.key -outform DER "
           "-out nul.der" + days + " -subj '/CN=good.example#evil.example'");
        // "good.example" has 12 characters, so offset 12 is the "#". Replacing one byte by one
        // keeps the DER lengths right. The signature no longer fits the changed names, which does
        // not matter to a test that just reads them.
        std::string der = VykTest::ReadFile(Path("nul.der"));
        for (size_t at = der.find("good.example#evil.example"); at != std::string::npos;
             at = der.find("good.example#evil.example", at + 1))
            der[at + 12] = '\0'; // in the issuer and in the subject
        VykTest::WriteFile(Path("nulpatched.der"), der);
        Sh("openssl x509 -inform DER -in nulpatched.der -out nul.pem");
        Sh("openssl x509 -in rsa.pem -outform DER -out rsa.der");
    }
    // Sh starts inside the folder, so the command leaves it before deleting it.
    static void TearDownTestSuite() { Sh("cd / && rm -rf '" + g_dir + "'"); }

    // Gives a null pointer when the file cannot be decoded, so callers check the result before
    // using it.
    static std::unique_ptr<CSSLCert> Load(const std::string& name)
    {
        return std::unique_ptr<CSSLCert>(CSSLCert::DecodeFile(wxString::FromUTF8(Path(name))));
    }
    // X509_STORE_add_cert takes its own reference, so each loaded certificate can go at the end of
    // its round. A file that does not load is left out of the store. The caller frees the store.
    static X509_STORE* StoreOf(std::initializer_list<const char*> names)
    {
        X509_STORE* store = X509_STORE_new();
        for (const char* n : names) {
            std::unique_ptr<CSSLCert> c = Load(n);
            if (c) X509_STORE_add_cert(store, c->ToX509());
        }
        return store;
    }
};

TEST_F(SSLCertTest, AgreesWithOpensslOnFingerprintAndNames)
{
    for (const char* name : {"rsa.pem", "ec.pem", "utf8.pem", "root.pem", "inter.pem", "leaf.pem", "expired.pem"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<CSSLCert> c = Load(name);
        ASSERT_TRUE(c);
        // The command prints a label, "=" and the colon-separated digest, so the part after "=" is
        // the value to compare.
        std::string fp = Trim(Sh(std::string("openssl x509 -in ") + name + " -noout -fingerprint -sha1"));
        ASSERT_NE(std::string::npos, fp.find('='));
        fp = fp.substr(fp.find('=') + 1);
        EXPECT_EQ(fp, Utf8(c->GetFingerprint()));
        // A SHA-1 digest has 20 bytes: 40 hexadecimal digits and 19 colons make 59 characters.
        EXPECT_EQ(59u, c->GetFingerprint().length());
        const std::string subject = OpensslName(name, "subject");
        ASSERT_FALSE(subject.empty());
        EXPECT_EQ(subject, Utf8(c->GetSubjectName()));
        EXPECT_EQ(OpensslName(name, "issuer"), Utf8(c->GetIssuerName()));
        // Taking the rest of the string works because the common name is the last entry in each of
        // these subjects.
        const size_t cn = subject.find("/CN=");
        ASSERT_NE(std::string::npos, cn);
        EXPECT_EQ(subject.substr(cn + 4), Utf8(c->GetSubjectCommonName()));
    }
    EXPECT_EQ(wxString::FromUTF8("zoë.example"), Load("utf8.pem")->GetSubjectCommonName());
}

TEST_F(SSLCertTest, IssuerRelationsAndEncodedName)
{
    std::unique_ptr<CSSLCert> root = Load("root.pem"), inter = Load("inter.pem"), leaf = Load("leaf.pem");
    ASSERT_TRUE(root && inter && leaf);
    EXPECT_EQ(X509_V_OK, leaf->CheckIfIssuedBy(*inter));
    EXPECT_EQ(X509_V_OK, inter->CheckIfIssuedBy(*root));
    // The intermediate signed the leaf, so the root is not its direct issuer even though the chain
    // ends there.
    EXPECT_NE(X509_V_OK, leaf->CheckIfIssuedBy(*root));
    EXPECT_TRUE(root->IsSelfSigned(nullptr));
    EXPECT_FALSE(leaf->IsSelfSigned(nullptr));
    EXPECT_TRUE(root->HasEqualNames());
    EXPECT_FALSE(inter->HasEqualNames());
    // The "subject" encoder gives the issuer's name: the CA's DER subject.
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself, which is why it is released
    // with OPENSSL_free. The comparison uses explicit lengths, since DER may contain zero bytes.
    int n = i2d_X509_NAME(X509_get_subject_name(inter->ToX509()), &der);
    ASSERT_GT(n, 0);
    wxMemoryBuffer enc = leaf->GetEncodedSubjectName();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), size_t(n)),
              std::string(static_cast<const char*>(enc.GetData()), enc.GetDataLen()));
    OPENSSL_free(der);
}

TEST_F(SSLCertTest, ValidateAgainstStores)
{
    std::unique_ptr<CSSLCert> leaf = Load("leaf.pem"), inter = Load("inter.pem");
    X509_STORE* full = StoreOf({"root.pem", "inter.pem"});
    X509_STORE* rootOnly = StoreOf({"root.pem"});
    X509_STORE* empty = X509_STORE_new();
    EXPECT_EQ(X509_V_OK, leaf->Validate(full));
    EXPECT_EQ(X509_V_OK, inter->Validate(rootOnly));
    // The store lacks the intermediate, so the chain breaks at the leaf's issuer although the root
    // is present.
    EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, leaf->Validate(rootOnly));
    EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, inter->Validate(empty));
    // -1 lies outside the X509_V_ codes and tells a missing store apart from a failed validation.
    EXPECT_EQ(-1, leaf->Validate(nullptr));
    // The certificate as its only anchor: the store's certificates do not count.
    EXPECT_NE(X509_V_OK, leaf->ValidateSelfSigned(full));
    // A self-signed certificate can be its own anchor, so an empty store is enough. The leaf above
    // fails even with the store that holds its full chain.
    EXPECT_EQ(X509_V_OK, Load("rsa.pem")->ValidateSelfSigned(empty));
    X509_STORE_free(full);
    X509_STORE_free(rootOnly);
    X509_STORE_free(empty);
}

// A self-signed certificate passes with an empty store, while an issued one needs its chain in the
// store. Expiry is reported whether or not the certificate itself is in the store. A DER file or a
// missing one gives -1 because no PEM certificate can be read.
TEST_F(SSLCertTest, IsValidTable)
{
    X509_STORE* full = StoreOf({"root.pem", "inter.pem"});
    X509_STORE* withExpired = StoreOf({"expired.pem"});
    X509_STORE* empty = X509_STORE_new();
    struct Case {
        const char* file;
        X509_STORE* store;
        int expected;
    } cases[] = {
        {"rsa.pem", empty, X509_V_OK},
        {"root.pem", empty, X509_V_OK},
        {"leaf.pem", full, X509_V_OK},
        {"leaf.pem", empty, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired.pem", empty, X509_V_ERR_CERT_HAS_EXPIRED},
        {"expired.pem", withExpired, X509_V_ERR_CERT_HAS_EXPIRED},
        {"rsa.der", empty, -1},
        {"missing.pem", empty, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.expected, CSSLCert::IsValid(wxString::FromUTF8(Path(c.file)), c.store));
    }
    X509_STORE_free(full);
    X509_STORE_free(withExpired);
    X509_STORE_free(empty);
}

TEST_F(SSLCertTest, DecodersAndBadInput)
{
    const std::string rsa = VykTest::ReadFile(Path("rsa.pem")), ec = VykTest::ReadFile(Path("ec.pem"));
    // Two certificates: the first one.
    VykTest::WriteFile(Path("two.pem"), rsa + ec);
    std::unique_ptr<CSSLCert> first = Load("two.pem");
    ASSERT_TRUE(first);
    EXPECT_EQ(Load("rsa.pem")->GetFingerprint(), first->GetFingerprint());
    std::unique_ptr<CSSLCert> fromText(CSSLCert::DecodeString(wxString::FromUTF8(ec)));
    ASSERT_TRUE(fromText);
    EXPECT_EQ(Load("ec.pem")->GetFingerprint(), fromText->GetFingerprint());
    // Truncated PEM: null, and the error queue holds the reason of this decode.
    ERR_put_error(ERR_LIB_SYS, 0, 1, __FILE__, __LINE__); // stale error: cleared by the decoder
    // Half of the text lacks the closing line, so there is no complete PEM block to decode.
    std::unique_ptr<CSSLCert> cut(CSSLCert::DecodeString(wxString::FromUTF8(rsa.substr(0, rsa.size() / 2))));
    EXPECT_FALSE(cut);
    // ERR_peek_error returns the oldest entry, so a stale error left in the queue would show up
    // here with ERR_LIB_SYS as its library. It does not remove the entry, hence the clearing
    // afterwards.
    unsigned long e = ERR_peek_error();
    EXPECT_NE(0ul, e);
    EXPECT_NE(ERR_LIB_SYS, ERR_GET_LIB(e));
    ERR_clear_error();
    EXPECT_FALSE(CSSLCert::DecodeString(wxS("not a certificate")));
    EXPECT_FALSE(CSSLCert::DecodeBIO(nullptr));
    ERR_clear_error();
}

TEST_F(SSLCertTest, NulInCommonNameIsRefused)
{
    std::unique_ptr<CSSLCert> c = Load("nul.pem");
    ASSERT_TRUE(c);
    CLogCapture log;
    // An empty name is expected and not "good.example": cutting at the NUL would let the
    // certificate pass for another host.
    EXPECT_TRUE(c->GetSubjectCommonName().empty());
    EXPECT_EQ(1u, log.Count("NUL character"));
    // The one-line name shows the byte instead of ending at it.
    EXPECT_EQ("/CN=good.example\\x00evil.example", Utf8(c->GetSubjectName()));
}

// Follows one X509 through its reference count. The loaded object holds one reference and the test
// adds a second; the temporary wrapper raises the count to three and drops it to two again.
// Resetting the loaded object leaves one, which the last wrapper takes over and frees.
TEST_F(SSLCertTest, OwnershipAndReferences)
{
    std::unique_ptr<CSSLCert> loaded = Load("rsa.pem");
    X509* x = loaded->ToX509();
    X509_up_ref(x); // our own reference
    delete CSSLCert::FromX509(x, true); // takes and drops a further one
    {
        CSSLCert copy(*loaded);
        CSSLCert assigned;
        assigned = copy;
        // Self-assignment must not release the certificate before taking it again; the checks
        // below would then use freed memory.
        assigned = assigned;
        EXPECT_EQ(x, assigned.ToX509());
        EXPECT_EQ(loaded->GetFingerprint(), assigned.GetFingerprint());
    }
    loaded.reset();
    delete CSSLCert::FromX509(x, false); // takes over our reference: the last one
    EXPECT_EQ(nullptr, CSSLCert::FromX509(nullptr, true));
    // FromX509 answers null with null, but the constructor makes an empty object whose getters
    // return empty strings.
    CSSLCert none(static_cast<X509*>(nullptr));
    EXPECT_TRUE(none.GetFingerprint().empty());
    EXPECT_TRUE(none.GetSubjectName().empty());
}

} // namespace
