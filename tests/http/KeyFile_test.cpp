#include <gtest/gtest.h>
#include "common/crypto/CryptTestSupport.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/SymmKeyOp.h"
#include "http/openssl/EvpWrappers.h"
#include "http/KeyFile.h"
#include "http/SSLCert.h"
#include "LogCapture.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <wx/mstream.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace VykCore;

namespace {

std::string Dir()
{
    static const std::string dir = [] {
        const std::string d = VykTest::TempDir() + "/keyfiles";
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

int Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A self-signed test certificate with its unencrypted key, made once by the openssl command.
const std::string& TestCredentials()
{
    static const std::string text = [] {
        const std::string key = Dir() + "/cred.key", crt = Dir() + "/cred.crt";
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vyk-test -days 2 "
              "-keyout " + key + " -out " + crt);
        return VykTest::ReadFile(crt) + VykTest::ReadFile(key);
    }();
    return text;
}

struct Material {
    std::unique_ptr<CEvpPkey> key;
    std::unique_ptr<CSSLCert> cert;
};

Material Load()
{
    Material m;
    const std::string& text = TestCredentials();
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    m.cert.reset(new CSSLCert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)));
    BIO_free(bio);
    bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    m.key.reset(CEvpPkey::FromEVP_PKEY(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), false));
    BIO_free(bio);
    return m;
}

// The Base64 data lines of the "MV PARAMETERS" block and its header line.
bool ParamsBlock(const std::string& file, std::string& header, std::string& base64)
{
    const std::string begin = "-----BEGIN MV PARAMETERS-----\n", end = "-----END MV PARAMETERS-----";
    const size_t b = file.find(begin), e = file.find(end);
    if (b == std::string::npos || e == std::string::npos) return false;
    std::string body = file.substr(b + begin.size(), e - b - begin.size());
    const size_t blank = body.find("\n\n");
    header = blank == std::string::npos ? std::string() : body.substr(0, blank);
    body = blank == std::string::npos ? body : body.substr(blank + 2);
    base64.clear();
    for (char c : body)
        if (c != '\n') base64 += c;
    return true;
}

std::string Unbase64(const std::string& in)
{
    std::string out(in.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::string();
    size_t pad = 0;
    while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string Base64Lines(const std::string& in)
{
    std::string b64(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out;
}

std::string Op(const std::string& in, bool encrypt, int format)
{
    wxMemoryOutputStream out;
    if (!Crypt_SymmKeyOp(in.data(), in.size(), out, encrypt, false, format)) return std::string();
    return std::string(static_cast<const char*>(out.GetOutputStreamBuffer()->GetBufferStart()), out.GetSize());
}

bool SameKey(const CEvpPkey* a, const CEvpPkey* b)
{
    return a && b && EVP_PKEY_eq(a->ToEVP_PKEY(), b->ToEVP_PKEY()) == 1;
}

bool NoTemporaries()
{
    DIR* d = opendir(Dir().c_str());
    bool none = true;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".new.") != std::string::npos) none = false;
    closedir(d);
    return none;
}

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(VykTest::ProvisionTestSecrets()); }
};

TEST_F(KeyFile, WrittenFileReadsBackWithVersion2AndIsRefusedWithVersion1)
{
    Material m = Load();
    ASSERT_TRUE(m.key && m.cert && m.cert->ToX509());
    const std::string path = Dir() + "/agent.key";
    ASSERT_TRUE(EncryptPrivateKey(wxString::FromUTF8(path), *m.key, *m.cert));

    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    const std::string file = VykTest::ReadFile(path);
    const size_t c = file.find("-----BEGIN CERTIFICATE-----"), k = file.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"),
                 p = file.find("-----BEGIN MV PARAMETERS-----");
    ASSERT_TRUE(c != std::string::npos && k != std::string::npos && p != std::string::npos);
    EXPECT_TRUE(c < k && k < p);

    bool encrypted = false;
    wxString error;
    std::unique_ptr<CEvpPkey> back(GetPrivateKey(file, &encrypted, 2, &error));
    EXPECT_TRUE(SameKey(back.get(), m.key.get())) << error;
    EXPECT_TRUE(encrypted);

    encrypted = true;
    back.reset(GetPrivateKey(file, &encrypted, 1, &error));
    EXPECT_EQ(nullptr, back);
    EXPECT_FALSE(encrypted);
    EXPECT_NE(wxNOT_FOUND, error.Find("version")) << error;
}

TEST_F(KeyFile, PassPhraseBlockHoldsA128CharacterPrintablePassPhraseThatOpensslAccepts)
{
    Material m = Load();
    const std::string path = Dir() + "/peer.key";
    ASSERT_TRUE(EncryptPrivateKey(wxString::FromUTF8(path), *m.key, *m.cert));
    const std::string file = VykTest::ReadFile(path);
    std::string header, base64;
    ASSERT_TRUE(ParamsBlock(file, header, base64));
    EXPECT_EQ("Version: 2", header);
    EXPECT_EQ(224u, base64.size());
    const std::string wrapped = Unbase64(base64);
    ASSERT_EQ(168u, wrapped.size());
    EXPECT_EQ("Salted__", wrapped.substr(0, 8));

    const std::string pass = Op(wrapped, false, 2);
    ASSERT_EQ(kKeyFilePassPhraseLength, pass.size());
    for (char ch : pass) {
        EXPECT_GE(ch, '!');
        EXPECT_LE(ch, '}');
    }

    // The openssl command opens the encrypted key with the unwrapped pass phrase.
    const std::string passFile = Dir() + "/peer.pass", pub = Dir() + "/peer.pub", ref = Dir() + "/ref.pub",
                      cred = Dir() + "/cred.key";
    VykTest::WriteFile(passFile, pass);
    ASSERT_EQ(0, Shell("openssl pkey -in " + path + " -passin file:" + passFile + " -pubout -out " + pub));
    ASSERT_EQ(0, Shell("openssl pkey -in " + cred + " -pubout -out " + ref));
    EXPECT_EQ(VykTest::ReadFile(ref), VykTest::ReadFile(pub));
    // And refuses a wrong one.
    VykTest::WriteFile(passFile, std::string(128, 'x'));
    EXPECT_NE(0, Shell("openssl pkey -in " + path + " -passin file:" + passFile + " -pubout -out " + pub));
}

// A file whose pass phrase sits in a format 1 container, as the openssl command writes it.
std::string Version1File(const std::string& header)
{
    const std::string pass(128, 'Q');
    const std::string passFile = Dir() + "/v1.pass", plain = Dir() + "/cred.key", enc = Dir() + "/v1.enc";
    VykTest::WriteFile(passFile, pass);
    Shell("openssl pkey -in " + plain + " -aes-256-cbc -passout file:" + passFile + " -out " + enc);
    const std::string wrapped = Op(pass, true, 1);
    EXPECT_EQ("Salted__", wrapped.substr(0, 8));
    std::string text = VykTest::ReadFile(enc) + "-----BEGIN MV PARAMETERS-----\n";
    if (!header.empty()) text += header + "\n\n";
    return text + Base64Lines(wrapped) + "-----END MV PARAMETERS-----\n";
}

TEST_F(KeyFile, Version1FilesAndBlocksWithoutAVersionHeader)
{
    Material m = Load();
    struct Case {
        const char* header;
        int version;
        bool readable;
    } cases[] = {
        {"Version: 1", 1, true},
        {"Version: 1", 2, false},
        {"Comment: old", 1, true},   // no version header: accepted, unwrapped as format 1
        {"", 1, true},
    };
    for (const Case& c : cases) {
        const std::string text = Version1File(c.header);
        bool encrypted = false;
        wxString error;
        std::unique_ptr<CEvpPkey> key(GetPrivateKey(text, &encrypted, c.version, &error));
        EXPECT_EQ(c.readable, SameKey(key.get(), m.key.get())) << c.header << " v" << c.version << ": " << error;
        EXPECT_EQ(c.readable, encrypted) << c.header;
        if (!c.readable) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST_F(KeyFile, TamperedOrMissingPassPhraseBlockGivesAClearError)
{
    Material m = Load();
    const std::string path = Dir() + "/tamper.key";
    ASSERT_TRUE(EncryptPrivateKey(wxString::FromUTF8(path), *m.key, *m.cert));
    const std::string file = VykTest::ReadFile(path);
    const size_t data = file.find("Version: 2\n\n") + 12;

    std::string garbled = file;   // a changed byte in the last cipher block
    const size_t end = file.find("-----END MV PARAMETERS-----");
    garbled[end - 10] = garbled[end - 10] == 'A' ? 'B' : 'A';
    std::string truncated = file;   // the block's data cut short
    truncated.erase(data + 10, end - data - 10);
    std::string missing = file.substr(0, file.find("-----BEGIN MV PARAMETERS-----"));

    for (std::string* text : {&garbled, &truncated, &missing}) {
        bool encrypted = false;
        wxString error;
        std::unique_ptr<CEvpPkey> key(GetPrivateKey(*text, &encrypted, 2, &error));
        EXPECT_EQ(nullptr, key);
        EXPECT_FALSE(error.empty());
    }
    wxString error;
    EXPECT_EQ(nullptr, GetPrivateKey(std::string("no key here"), nullptr, 2, &error));
    EXPECT_NE(wxNOT_FOUND, error.Find("no readable private key")) << error;
}

TEST_F(KeyFile, TextIsReadUpToItsFirstZeroByte)
{
    Material m = Load();
    const std::string path = Dir() + "/zero.key";
    ASSERT_TRUE(EncryptPrivateKey(wxString::FromUTF8(path), *m.key, *m.cert));
    std::string file = VykTest::ReadFile(path);
    std::string cut = file;
    cut.insert(file.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), 1, '\0');
    EXPECT_EQ(nullptr, GetPrivateKey(cut, nullptr, 2));
    std::unique_ptr<CEvpPkey> key(GetPrivateKey(file + std::string(1, '\0') + "garbage", nullptr, 2));
    EXPECT_TRUE(SameKey(key.get(), m.key.get()));
}

TEST_F(KeyFile, FailedWriteLeavesNoFileAndKeepsTheOldOne)
{
    Material m = Load();
    // The target is a folder: the rename fails, the temporary file is gone.
    const std::string folder = Dir() + "/a-folder";
    mkdir(folder.c_str(), 0700);
    EXPECT_FALSE(EncryptPrivateKey(wxString::FromUTF8(folder), *m.key, *m.cert));
    EXPECT_TRUE(NoTemporaries());
    struct stat st {};
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Without the container pass phrase nothing is written, an existing file stays as it was.
    const std::string path = Dir() + "/kept.key";
    VykTest::WriteFile(path, "old contents");
    ProvisionedSecrets::Clear();
    EXPECT_FALSE(EncryptPrivateKey(wxString::FromUTF8(path), *m.key, *m.cert));
    EXPECT_EQ("old contents", VykTest::ReadFile(path));
    const std::string fresh = Dir() + "/never.key";
    EXPECT_FALSE(EncryptPrivateKey(wxString::FromUTF8(fresh), *m.key, *m.cert));
    EXPECT_NE(0, stat(fresh.c_str(), &st));
    EXPECT_TRUE(NoTemporaries());
}

std::string Fingerprint(const std::string& certPath)
{
    TestCredentials();   // makes the certificate file
    const std::string out = Dir() + "/fp.txt";
    Shell("openssl x509 -in " + certPath + " -noout -fingerprint -sha1 -out " + out);
    std::string text = VykTest::ReadFile(out);
    const size_t eq = text.find('=');
    text = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void ProvisionBootstrap(const std::string& fingerprint)
{
    auto b64 = [](const std::string& s) {
        std::string lines = Base64Lines(s), one;
        for (char c : lines)
            if (c != '\n') one += c;
        return one;
    };
    const std::string path = VykTest::TempDir() + "/secrets-bootstrap";
    VykTest::WriteFile(path, "container.passphrase=" + b64(VykTest::TestPassPhrase()) + "\nbootstrap.credentials=" +
                                 b64(TestCredentials()) + "\nbootstrap.fingerprint=" + b64(fingerprint) + "\n");
    ASSERT_TRUE(ProvisionedSecrets::Load(wxString::FromUTF8(path)));
}

TEST_F(KeyFile, BootstrapCredentialsComeFromTheProvisionedSettings)
{
    Material m = Load();
    const std::string fp = Fingerprint(Dir() + "/cred.crt");
    ASSERT_EQ(59u, fp.size());
    ProvisionBootstrap(fp);
    EXPECT_EQ(wxString::FromUTF8(fp), GetBootstrapFingerprint());
    SecretBytes text;
    ASSERT_TRUE(BootstrapCredentialsText(text));
    EXPECT_EQ(TestCredentials(), std::string(text.begin(), text.end()));

    const std::string path = Dir() + "/bootstrap.pem";
    ASSERT_TRUE(WriteBootstrapCredentials(wxString::FromUTF8(path)));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const std::string file = VykTest::ReadFile(path);
    EXPECT_EQ(TestCredentials(), file);
    for (int version : {1, 2}) {
        bool encrypted = true;
        std::unique_ptr<CEvpPkey> key(GetPrivateKey(file, &encrypted, version));
        EXPECT_TRUE(SameKey(key.get(), m.key.get()));
        EXPECT_FALSE(encrypted);
    }
}

TEST_F(KeyFile, BootstrapCredentialsAreRefusedWithoutAMatchingFingerprint)
{
    std::string wrong = Fingerprint(Dir() + "/cred.crt");
    ASSERT_EQ(59u, wrong.size());
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    ProvisionBootstrap(wrong);
    const std::string path = Dir() + "/bootstrap-wrong.pem";
    EXPECT_FALSE(WriteBootstrapCredentials(wxString::FromUTF8(path)));
    struct stat st {};
    EXPECT_NE(0, stat(path.c_str(), &st));

    ProvisionedSecrets::Clear();
    EXPECT_TRUE(GetBootstrapFingerprint().empty());
    EXPECT_FALSE(WriteBootstrapCredentials(wxString::FromUTF8(path)));
    EXPECT_NE(0, stat(path.c_str(), &st));
}

TEST_F(KeyFile, BootstrapKeyNeverReachesTheLog)
{
    CLogCapture log;
    std::string wrong = Fingerprint(Dir() + "/cred.crt");
    ASSERT_EQ(59u, wrong.size());
    wrong[3] = wrong[3] == 'A' ? 'B' : 'A';
    ProvisionBootstrap(wrong);
    EXPECT_FALSE(WriteBootstrapCredentials(wxString::FromUTF8(Dir() + "/nowhere/x.pem")));
    ProvisionBootstrap(Fingerprint(Dir() + "/cred.crt"));
    EXPECT_FALSE(WriteBootstrapCredentials(wxString::FromUTF8(Dir() + "/nowhere/x.pem")));
    EXPECT_FALSE(log.records.empty());
    for (const CapturedRecord& r : log.records) EXPECT_EQ(wxNOT_FOUND, r.msg.Find("PRIVATE KEY")) << r.msg;
}

TEST(KeyFileTrace, FingerprintDebugLogsOnlyUnderItsMask)
{
    CLogCapture log;
    {
        CTraceMasks masks({"Other"});
        MV_Fingerprint_Debug("hidden %d", 1);
    }
    EXPECT_EQ(0u, log.Count("hidden"));
    {
        CTraceMasks masks({"FPrint"});
        MV_Fingerprint_Debug("shown %d %s", 7, "ab");
    }
    ASSERT_EQ(1u, log.Count("shown 7 ab"));
    for (const CapturedRecord& r : log.records)
        if (r.msg.Contains("shown")) {
            EXPECT_TRUE(r.hasMask);
            EXPECT_EQ("FPrint", r.mask);
        }
}

TEST(KeyFileHeader, VendorPemHeader)
{
    EXPECT_STREQ("MV PARAMETERS", GetVendorPemHeader());
}

} // namespace
