// Envelopes, signed configurations and detached signatures, checked against the openssl
// command in both directions: our envelopes opened by "openssl smime/cms -decrypt", the
// command's signed and enveloped data opened by us, its detached signatures verified by us
// with the same verdict as its own verification.
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "common/crypto/PkiTestSupport.h"
#include "http/openssl/EvpWrappers.h"
#include "http/Pkcs7.h"
#include "http/SSLCert.h"

#include <openssl/x509.h>
#include <wx/mstream.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

using namespace VykCore;
using namespace VykTest;

namespace {

// Fixture with one folder, one set of keys and one set of certificates, built once and shared by
// the whole suite through static members. Most certificates exist twice: as X509 pointers handed
// to the library and as PEM files named on the openssl command line. Tests write their own scratch
// files into the same folder and some names are reused, so a file has to be read back before a
// later step overwrites it.
class Pkcs7Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempFolder("vyk_pkcs7");
        const std::string& d = s_dir->Path();
        s_caKey = MakeKey();
        s_ca = MakeCert("/O=Vyk Test Maker Inc/CN=Test Root", s_caKey, nullptr, nullptr, true, 1);
        s_signerKey = MakeKey();
        s_signer = MakeCert("/O=Vyk Test Maker Inc/CN=Config Signer", s_signerKey, s_ca, s_caKey, false, 2);
        s_expiredKey = MakeKey();
        s_expired = MakeCert("/O=Vyk Test Maker Inc/CN=Old Signer", s_expiredKey, s_ca, s_caKey, false, 3, -400, -30);
        s_recipientKey = MakeKey(true);
        s_recipient = MakeCert("/CN=Agent", s_recipientKey, nullptr, nullptr, false, 4);
        s_otherKey = MakeKey();
        s_other = MakeCert("/CN=Stranger", s_otherKey, nullptr, nullptr, true, 5);
        WriteFile(d + "/ca.pem", CertPem(s_ca));
        WriteFile(d + "/signer.pem", CertPem(s_signer));
        WriteFile(d + "/signer.key", KeyPem(s_signerKey));
        WriteFile(d + "/expired.pem", CertPem(s_expired));
        WriteFile(d + "/expired.key", KeyPem(s_expiredKey));
        WriteFile(d + "/recipient.pem", CertPem(s_recipient));
        WriteFile(d + "/recipient.key", KeyPem(s_recipientKey));
        WriteFile(d + "/other.pem", CertPem(s_other));
        WriteFile(d + "/other.key", KeyPem(s_otherKey));
        // A self-signed manager certificate that signs configurations itself.
        s_managerKey = MakeKey();
        s_manager = MakeCert("/O=Vyk Test Maker Inc/CN=Manager", s_managerKey, nullptr, nullptr, true, 6);
        // Shares the key, subject and issuer setting with s_manager; the serial and the past
        // validity period are what differ. A refusal of this signer therefore comes down to its
        // dates and not to a wrong key.
        s_oldManager = MakeCert("/O=Vyk Test Maker Inc/CN=Manager", s_managerKey, nullptr, nullptr, true, 7, -400, -30);
        WriteFile(d + "/manager.pem", CertPem(s_manager));
        WriteFile(d + "/manager.key", KeyPem(s_managerKey));
        WriteFile(d + "/oldmanager.pem", CertPem(s_oldManager));
        (void)system(("mkdir -p '" + d + "/hashed' && cp '" + d + "/ca.pem' '" + d + "/hashed/' && openssl rehash '" +
                      d + "/hashed' >/dev/null 2>&1")
                         .c_str());
    }
    static void TearDownTestSuite()
    {
        // X509_free and EVP_PKEY_free accept null, so this also works when set-up stopped half
        // way. Wrappers made by Cert and Key hold references of their own, which is why the suite
        // can drop its own here.
        for (X509* c : {s_ca, s_signer, s_expired, s_recipient, s_other, s_manager, s_oldManager}) X509_free(c);
        for (EVP_PKEY* k : {s_caKey, s_signerKey, s_expiredKey, s_recipientKey, s_otherKey, s_managerKey})
            EVP_PKEY_free(k);
        delete s_dir;
    }
    // Runs before each test. A failed assertion in SetUp makes the framework skip the test body,
    // so no test works on missing secrets.
    void SetUp() override { ASSERT_TRUE(ProvisionPkiSecrets(s_dir->Path())); }

    static std::string P(const std::string& name) { return s_dir->Path() + "/" + name; }
    // Changes into the fixture's folder first, so the arguments can use bare file names. The exit
    // status is reported through the optional pointer; callers without one judge a command by its
    // output or by the file it leaves.
    static std::string Openssl(const std::string& args, int* status = nullptr)
    {
        return Shell("cd '" + s_dir->Path() + "' && openssl " + args, status);
    }
    static std::string Zlib(const std::string& in)
    {
        // compressBound gives the worst-case size, so the output cannot run out of room. compress2
        // takes n as the capacity and returns the real length in it; without the resize below the
        // stream would be followed by unused zero bytes.
        uLongf n = compressBound(in.size());
        std::string out(n, '\0');
        compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6);
        out.resize(n);
        return out;
    }
    // What the managing server sends: data signed by signer (key), compressed, enveloped for
    // the agent.
    static std::string ServerConfiguration(const std::string& data, const std::string& signer = "manager")
    {
        // The steps leave config.xml, config.p7, config.z and config.env behind. Some tests read
        // config.p7 back as the bare signed data, and the next call replaces it.
        WriteFile(P("config.xml"), data);
        // With -nodetach the data travels inside the signature, and -binary keeps its line ends as
        // they are. Otherwise the content and the digest that come back would differ from the data
        // passed in.
        Openssl("smime -sign -nodetach -binary -md sha256 -outform DER -in config.xml -signer " + signer +
                ".pem -inkey " + signer + ".key -out config.p7");
        WriteFile(P("config.z"), Zlib(ReadFile(P("config.p7"))));
        Openssl("smime -encrypt -binary -aes256 -outform DER -in config.z -out config.env recipient.pem");
        return ReadFile(P("config.env"));
    }
    // Returns the 32 raw digest bytes, not hexadecimal text, because the digest from PKCS7_Unwrap
    // is compared in that form.
    static std::string Sha256(const std::string& data)
    {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
        return std::string(reinterpret_cast<char*>(md), n);
    }

    static TempFolder* s_dir;
    // s_ca issues s_signer and s_expired. The others are made without an issuer, so trusting s_ca
    // says nothing about them.
    static X509 *s_ca, *s_signer, *s_expired, *s_recipient, *s_other, *s_manager, *s_oldManager;
    static EVP_PKEY *s_caKey, *s_signerKey, *s_expiredKey, *s_recipientKey, *s_otherKey, *s_managerKey;
};

TempFolder* Pkcs7Test::s_dir;
X509 *Pkcs7Test::s_ca, *Pkcs7Test::s_signer, *Pkcs7Test::s_expired, *Pkcs7Test::s_recipient, *Pkcs7Test::s_other,
    *Pkcs7Test::s_manager, *Pkcs7Test::s_oldManager;
EVP_PKEY *Pkcs7Test::s_caKey, *Pkcs7Test::s_signerKey, *Pkcs7Test::s_expiredKey, *Pkcs7Test::s_recipientKey,
    *Pkcs7Test::s_otherKey, *Pkcs7Test::s_managerKey;

// The certificate as the library's type (its own reference).
std::unique_ptr<CSSLCert> Cert(X509* x)
{
    return std::unique_ptr<CSSLCert>(CSSLCert::FromX509(x, true));
}
std::unique_ptr<CEvpPkey> Key(EVP_PKEY* k)
{
    // The flag asks for a reference of its own. The same key is wrapped again by later tests and
    // freed in TearDownTestSuite, so a wrapper that took over the suite's reference would leave a
    // dangling pointer.
    return std::unique_ptr<CEvpPkey>(CEvpPkey::FromEVP_PKEY(k, true));
}

TEST_F(Pkcs7Test, WrapOpensByOpensslAndCleansesTheInput)
{
    for (const char* tool : {"smime", "cms"}) {
        // Built anew in each round because the wrap overwrites it. The NUL byte and the CRLF show
        // that the payload is treated as bytes with a length: stopping at a NUL or converting line
        // ends would break the comparison with the decrypted text.
        std::string data = "<config secret=\"s3cr3t\">" + std::string(5000, 'x') + std::string(1, '\0') + "\r\n</config>";
        const std::string original = data;
        // The stack stores just the pointer. sk_X509_free releases the stack and leaves the
        // certificate alone, while sk_X509_pop_free would release the suite's s_recipient as well.
        STACK_OF(X509)* recipients = sk_X509_new_null();
        sk_X509_push(recipients, s_recipient);
        wxMemoryOutputStream out;
        ASSERT_TRUE(PKCS7_Wrap(&data[0], data.size(), true, out, recipients));
        sk_X509_free(recipients);
        // Compares the full length, so one byte left over from the secret would fail the test.
        EXPECT_EQ(std::string(data.size(), '\0'), data);
        std::string der(out.GetSize(), '\0');
        out.CopyTo(&der[0], der.size());
        WriteFile(P("wrapped.der"), der);
        EXPECT_EQ(original, Openssl(std::string(tool) +
                                    " -decrypt -binary -inform DER -in wrapped.der -recip recipient.pem -inkey "
                                    "recipient.key"))
            << tool;
        // AES-256-CBC is the content cipher.
        EXPECT_NE(std::string::npos, Openssl("cms -cmsout -print -inform DER -in wrapped.der").find("aes-256-cbc"));
    }
}

// Wiping depends on the flag and not on the outcome: with true the 12 bytes of "secret bytes" are
// zeros after the failure, with false "kept" is untouched.
TEST_F(Pkcs7Test, WrapWithoutRecipientsFailsAndStillCleanses)
{
    std::string data = "secret bytes";
    wxMemoryOutputStream out;
    EXPECT_FALSE(PKCS7_Wrap(&data[0], data.size(), true, out, nullptr));
    EXPECT_EQ(std::string(data.size(), '\0'), data);
    EXPECT_EQ(0u, out.GetSize());
    std::string kept = "kept";
    EXPECT_FALSE(PKCS7_Wrap(&kept[0], kept.size(), false, out, nullptr));
    EXPECT_EQ("kept", kept);
    // An output that takes nothing is a failure, not a success.
    class RefusingStream : public wxOutputStream {
    protected:
        size_t OnSysWrite(const void*, size_t) override
        {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
    } refusing;
    // A proper recipient is supplied this time, so the refused write is what remains to make the
    // wrap fail.
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, s_recipient);
    EXPECT_FALSE(PKCS7_Wrap(&kept[0], kept.size(), false, refusing, recipients));
    sk_X509_free(recipients);
}

// Walks the server's layers backwards: decrypt the envelope, inflate the result, check the
// signature against the expected signer, then hand out the content and its SHA-256 digest.
TEST_F(Pkcs7Test, UnwrapsTheServersSignedConfiguration)
{
    const std::string data = "<SecurityConfiguration version=\"7\">" + std::string(20000, 'a') + "</SecurityConfiguration>";
    const std::string envelope = ServerConfiguration(data);
    ASSERT_FALSE(envelope.empty());
    auto key = Key(s_recipientKey);
    auto cert = Cert(s_recipient);
    auto signer = Cert(s_manager);
    std::string content, digest, error;
    CLogCapture log;
    ASSERT_TRUE(PKCS7_Unwrap(envelope, content, digest, error, key.get(), cert.get(), signer.get())) << error;
    EXPECT_EQ(data, content);
    EXPECT_EQ(Sha256(data), digest);
    EXPECT_EQ("", error);
    // A signer certificate was given, so the notice about an unverified signature must not appear.
    EXPECT_EQ(0u, log.Count("not verif"));

    // Signed data alone needs no key.
    content.clear();
    // Emptied together with the content so that results of the first call cannot satisfy the
    // checks below.
    digest.clear();
    // This file was left by ServerConfiguration and is neither compressed nor encrypted, so both
    // the key and the recipient certificate may be null.
    ASSERT_TRUE(PKCS7_Unwrap(ReadFile(P("config.p7")), content, digest, error, nullptr, nullptr, signer.get()));
    EXPECT_EQ(data, content);
    EXPECT_EQ(Sha256(data), digest);
}

TEST_F(Pkcs7Test, OurEnvelopeOfCmsSignedDataUnwraps)
{
    // The command's CMS signed data, compressed and enveloped by us: the whole road back.
    const std::string data = "<SecurityConfiguration/>";
    WriteFile(P("cms.xml"), data);
    Openssl("cms -sign -nodetach -binary -md sha256 -outform DER -in cms.xml -signer manager.pem -inkey manager.key "
            "-out cms.p7");
    std::string compressed = Zlib(ReadFile(P("cms.p7")));
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, s_recipient);
    wxMemoryOutputStream out;
    // What goes into the envelope is the zlib stream of the signed data, the same nesting that
    // ServerConfiguration produces. The flag is false, so the input is not wiped.
    ASSERT_TRUE(PKCS7_Wrap(&compressed[0], compressed.size(), false, out, recipients));
    sk_X509_free(recipients);
    std::string envelope(out.GetSize(), '\0');
    out.CopyTo(&envelope[0], envelope.size());
    auto key = Key(s_recipientKey);
    auto cert = Cert(s_recipient);
    auto signer = Cert(s_manager);
    std::string content, digest, error;
    ASSERT_TRUE(PKCS7_Unwrap(envelope, content, digest, error, key.get(), cert.get(), signer.get())) << error;
    EXPECT_EQ(data, content);
    EXPECT_EQ(Sha256(data), digest);
}

// A null signer means that no particular signer is expected: data signed by the stranger still
// comes back with its digest, and the missing check is logged once.
TEST_F(Pkcs7Test, UnwrapWithoutSignerReturnsTheContentWithAWarning)
{
    const std::string data = "<c/>";
    const std::string envelope = ServerConfiguration(data, "other");
    auto key = Key(s_recipientKey);
    auto cert = Cert(s_recipient);
    std::string content, digest, error;
    CLogCapture log;
    ASSERT_TRUE(PKCS7_Unwrap(envelope, content, digest, error, key.get(), cert.get(), nullptr));
    EXPECT_EQ(data, content);
    EXPECT_EQ(Sha256(data), digest);
    EXPECT_EQ(1u, log.Count("without verifying its signature"));
}

// On failure the content is emptied, the digest keeps its former value, and the error text is
// logged exactly once. Callers must therefore go by the return value and not by the digest.
TEST_F(Pkcs7Test, UnwrapFailuresLeaveNoContent)
{
    const std::string data = "<c>payload</c>";
    const std::string byOther = ServerConfiguration(data, "other");
    // Has to be read before the next ServerConfiguration call, which writes its own config.p7.
    const std::string signedByOther = ReadFile(P("config.p7"));
    // ServerConfiguration derives both file names from the signer's name. Set-up wrote
    // oldmanager.pem, and the key file is added here; it holds the manager's key, which both
    // certificates share.
    WriteFile(P("oldmanager.key"), KeyPem(s_managerKey));
    const std::string byExpired = ServerConfiguration(data, "oldmanager");
    auto key = Key(s_recipientKey);
    auto cert = Cert(s_recipient);
    auto manager = Cert(s_manager);
    auto expired = Cert(s_oldManager);
    // Two signers: signed by both the manager and the stranger.
    WriteFile(P("two.xml"), data);
    // Each pair of -signer and -inkey adds one signer to the same signed data, so this has two
    // signatures over one content.
    Openssl("smime -sign -nodetach -binary -outform DER -in two.xml -signer manager.pem -inkey manager.key "
            "-signer other.pem -inkey other.key -out two.p7");
    const std::string twoSigners = ReadFile(P("two.p7"));
    ASSERT_FALSE(twoSigners.empty());
    struct Case {
        const char* name;
        std::string der;
        CSSLCert* signer;
        const char* error;
    } cases[] = {
        {"signed by a stranger", byOther, manager.get(), "Error processing PKCS7 data: "},
        {"signed data by a stranger", signedByOther, manager.get(), "Error processing PKCS7 data: "},
        // The certificate's validity period counts here.
        {"expired signer", byExpired, expired.get(), "Error processing PKCS7 data: "},
        {"two signers", twoSigners, nullptr, "PKCS7 data is not signed or has multiple signers"},
        {"garbage", "\x30\x82\x01\x00garbage", nullptr, "Error processing PKCS7 data: "},
        {"empty", "", nullptr, "Error processing PKCS7 data: "},
        {"truncated", byOther.substr(0, byOther.size() / 2), nullptr, "Error processing PKCS7 data: "},
    };
    for (const Case& c : cases) {
        // Primed with old values, so that clearing the content and leaving the digest alone can
        // both be observed.
        std::string content = "left over", digest = "old", error;
        CLogCapture log;
        EXPECT_FALSE(PKCS7_Unwrap(c.der, content, digest, error, key.get(), cert.get(), c.signer)) << c.name;
        EXPECT_EQ("", content) << c.name;
        EXPECT_EQ("old", digest) << c.name;
        // A result of 0 from find means that the message begins with the expected text; whatever
        // detail follows the prefix is left open.
        EXPECT_EQ(0u, error.find(c.error)) << c.name << ": " << error;
        EXPECT_EQ(1u, log.Count(wxString::FromUTF8(error.c_str()))) << c.name;
    }
}

TEST_F(Pkcs7Test, UnwrapOfAnEnvelopeWithoutKeyIsNotLogged)
{
    const std::string envelope = ServerConfiguration("<c/>");
    auto cert = Cert(s_recipient);
    auto key = Key(s_recipientKey);
    // The first round leaves out the key and the second the certificate. Either gap gives the same
    // message, and here the log stays empty, unlike the failures in the test above.
    for (int i = 0; i < 2; ++i) {
        std::string content, digest, error;
        CLogCapture log;
        EXPECT_FALSE(PKCS7_Unwrap(envelope, content, digest, error, i ? key.get() : nullptr, i ? nullptr : cert.get(),
                                  nullptr));
        EXPECT_EQ("Unable to access the private key. The agent will have to be deactivated and then re-activated.",
                  error);
        EXPECT_TRUE(log.records.empty());
    }
}

TEST_F(Pkcs7Test, UnwrapRefusesACompressionBomb)
{
    // 80 MiB of zeros compress to some 80 KiB; inflating stops at the bound.
    const std::string bomb = Zlib(std::string(size_t(80) << 20, '\0'));
    WriteFile(P("bomb.z"), bomb);
    // The zeros are enveloped without being signed. That is enough, because the size bound is
    // reached while inflating, before signed data would be looked for.
    Openssl("smime -encrypt -binary -aes256 -outform DER -in bomb.z -out bomb.env recipient.pem");
    const std::string envelope = ReadFile(P("bomb.env"));
    ASSERT_FALSE(envelope.empty());
    auto key = Key(s_recipientKey);
    auto cert = Cert(s_recipient);
    std::string content, digest, error;
    EXPECT_FALSE(PKCS7_Unwrap(envelope, content, digest, error, key.get(), cert.get(), nullptr));
    EXPECT_NE(std::string::npos, error.find("inflates to more than")) << error;
    EXPECT_EQ("", content);
    // A damaged stream inside the envelope fails the same way.
    WriteFile(P("bad.z"), "\x78\x9c garbage that is no deflate stream");
    // The two leading bytes form a valid zlib header (0x789c is 30876, or 31 times 996), so the
    // damage lies in the deflate data. The following space opens a stored block whose length "ga"
    // and complement "rb" do not match.
    Openssl("smime -encrypt -binary -aes256 -outform DER -in bad.z -out bad.env recipient.pem");
    EXPECT_FALSE(PKCS7_Unwrap(ReadFile(P("bad.env")), content, digest, error, key.get(), cert.get(), nullptr));
    EXPECT_NE(std::string::npos, error.find("damaged")) << error;
}

// Runs each signature through PKCS7_Verify and then, except for one row, through the openssl
// command, and expects the same verdict. The signatures are detached, so the data is passed
// separately. An expired signer passes here, whereas PKCS7_Unwrap refuses one.
TEST_F(Pkcs7Test, VerifyAgreesWithOpenssl)
{
    const std::string data = std::string("line one\r\nline two\n") + std::string(1, '\0') + "binary";
    WriteFile(P("data.bin"), data);
    // One added byte is enough to change the digest, so the signature over data.bin no longer
    // fits.
    WriteFile(P("tampered.bin"), data + "!");
    Openssl("smime -sign -binary -outform DER -in data.bin -signer signer.pem -inkey signer.key -out data.sig");
    Openssl("cms -sign -binary -outform DER -in data.bin -signer expired.pem -inkey expired.key -out expired.sig");
    Openssl("smime -sign -binary -outform DER -in data.bin -signer other.pem -inkey other.key -out other.sig");
    const std::string dir = s_dir->Path();
    struct Case {
        const char* name;
        const char* sig;
        const char* dataFile;
        std::string ca;
        bool ok;
        const char* error;
    } cases[] = {
        {"CA file", "data.sig", "data.bin", dir + "/ca.pem", true, ""},
        {"hashed folder", "data.sig", "data.bin", dir + "/hashed/", true, ""},
        {"expired signer", "expired.sig", "data.bin", dir + "/ca.pem", true, ""},
        {"other bytes", "data.sig", "tampered.bin", dir + "/ca.pem", false, "PKCS7 verification failed ("},
        {"untrusted signer", "other.sig", "data.bin", dir + "/ca.pem", false, "PKCS7 verification failed ("},
        {"folder named as a file", "data.sig", "data.bin", dir + "/hashed", false, "Unable to load certificates '"},
    };
    for (const Case& c : cases) {
        // Stale text shows that the content is set on both paths: to the verified data on success,
        // to nothing on failure.
        std::string content = "stale", error = "stale";
        const bool ok = PKCS7_Verify(ReadFile(P(c.sig)), ReadFile(P(c.dataFile)), wxString::FromUTF8(c.ca.c_str()),
                                     content, &error);
        EXPECT_EQ(c.ok, ok) << c.name << ": " << error;
        EXPECT_EQ(0u, error.find(c.error)) << c.name << ": " << error;
        EXPECT_EQ(c.ok ? ReadFile(P(c.dataFile)) : std::string(), content) << c.name;
        // The final slash is what marks a folder for PKCS7_Verify. The command has separate
        // options for files and folders, so this row has no counterpart to compare with.
        if (std::string(c.name) == "folder named as a file") continue;
        int status = 0;
        const std::string opts = c.ca.back() == '/' ? "-CApath " + c.ca : "-CAfile " + c.ca;
        // -no_check_time matches the acceptance of the expired signer, and -purpose any drops the
        // command's own demand for an e-mail signing certificate. Without them the two sides would
        // apply different rules.
        Openssl(std::string("smime -verify -binary -no_check_time -purpose any -inform DER -in ") + c.sig +
                    " -content " + c.dataFile + " " + opts + " -out /dev/null",
                &status);
        EXPECT_EQ(c.ok, status == 0) << "openssl disagrees: " << c.name;
    }
    // Without an error pointer.
    std::string content;
    // The error pointer is optional; the call must fail in the same way without writing through
    // it.
    EXPECT_FALSE(PKCS7_Verify("junk", data, wxString::FromUTF8((dir + "/ca.pem").c_str()), content, nullptr));
    std::string error;
    EXPECT_FALSE(PKCS7_Verify("junk", data, wxString::FromUTF8((dir + "/ca.pem").c_str()), content, &error));
    EXPECT_EQ("Invalid PKCS7 data", error);
}

// The CA argument has a third form beside file and folder: a path with a "*", matched against
// pattern files that carry the trusted certificates.
TEST_F(Pkcs7Test, VerifyAgainstTheTrustedCAPattern)
{
    TempFolder patterns("vyk_pkcs7_ptn");
    WriteFile(patterns.Path() + "/trustCA100.ptn", PatternFile(0x10100064, PatternPlaintext({CertDer(s_ca)})));
    const std::string data = "signed package index";
    WriteFile(P("index.bin"), data);
    Openssl("smime -sign -binary -outform DER -in index.bin -signer signer.pem -inkey signer.key -out index.sig");
    const std::string sig = ReadFile(P("index.sig"));
    // Each spelling has to find trustCA100.ptn, so both the prefix and the extension are matched
    // without regard to case.
    for (const char* name : {"/trustCA*.ptn", "/TRUSTCA*.PTN", "/trustca*.Ptn"}) {
        std::string content, error;
        EXPECT_TRUE(PKCS7_Verify(sig, data, wxString::FromUTF8((patterns.Path() + name).c_str()), content, &error))
            << name << ": " << error;
        EXPECT_EQ(data, content);
    }
    // The prefix is taken as written up to the "*": no file begins with "trustCAX".
    std::string content, error;
    // trustCA100.ptn has a "1" where this prefix has an "X", so nothing matches. Finding no file
    // is an error that quotes the path as it was given.
    const std::string missing = patterns.Path() + "/trustCAX*.ptn";
    EXPECT_FALSE(PKCS7_Verify(sig, data, wxString::FromUTF8(missing.c_str()), content, &error));
    EXPECT_EQ("Unable to load certificates '" + missing + "'", error);
}

} // namespace
