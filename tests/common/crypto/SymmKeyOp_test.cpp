#include <gtest/gtest.h>
#include "common/crypto/CryptTestSupport.h"
#include "common/crypto/SymmKeyOp.h"
#include "LogCapture.h"

#include <wx/mstream.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

using namespace VykCore;

namespace {

class Container : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(VykTest::ProvisionTestSecrets()); }
};

// Runs one operation; the result, or nothing when it failed (the stream must then be empty).
bool Op(const std::string& in, bool encrypt, bool zlib, int format, std::string& result)
{
    wxMemoryOutputStream out;
    const bool ok = Crypt_SymmKeyOp(in.data(), in.size(), out, encrypt, zlib, format);
    result.assign(static_cast<const char*>(out.GetOutputStreamBuffer()->GetBufferStart()), out.GetSize());
    if (!ok) {
        EXPECT_EQ(0u, result.size()) << "a failed call wrote output";
    }
    return ok;
}

std::string Wrap(const std::string& in, int format, bool zlib = false)
{
    std::string out;
    EXPECT_TRUE(Op(in, true, zlib, format, out));
    return out;
}

std::string Inflate(const std::string& in)
{
    std::string out(in.size() * 4 + 1024, '\0');
    uLongf length = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(in.data()),
                   in.size()) != Z_OK)
        return std::string();
    out.resize(length);
    return out;
}

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

int Shell(const std::string& command)
{
    return std::system((command + " 2>/dev/null").c_str());
}

} // namespace

TEST_F(Container, LayoutAndRoundTrip)
{
    struct Case {
        size_t plain;
        int format;
        size_t size; // of the uncompressed container
    } cases[] = {
        {0, 2, 40}, {0, 1, 32}, {15, 2, 40}, {16, 2, 56}, {15, 1, 32}, {16, 1, 48}, {100000, 2, 100040},
    };
    for (const Case& c : cases) {
        for (bool zlib : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.plain << " bytes, format " << c.format << ", zlib " << zlib);
            const std::string plain = Pattern(c.plain);
            const std::string stored = Wrap(plain, c.format, zlib);
            const std::string container = zlib ? Inflate(stored) : stored;
            ASSERT_EQ(c.size, container.size());
            EXPECT_EQ("Salted__", container.substr(0, 8));
            std::string back;
            // An empty plaintext unwraps to nothing, which counts as a failure.
            EXPECT_EQ(c.plain > 0, Op(stored, false, zlib, c.format, back));
            EXPECT_EQ(c.plain > 0 ? plain : std::string(), back);
        }
    }
}

TEST_F(Container, FreshSaltEveryWrap)
{
    const std::string a = Wrap("secret", 2), b = Wrap("secret", 2);
    EXPECT_NE(a.substr(8, 16), b.substr(8, 16));
    EXPECT_NE(a, b);
}

TEST_F(Container, OtherFormatNumbersWorkAsFormatTwo)
{
    for (int format : {0, 3, -1}) {
        CLogCapture log;
        const std::string stored = Wrap("payload", format);
        EXPECT_EQ(40u, stored.size());
        std::string back;
        EXPECT_TRUE(Op(stored, false, false, 2, back));
        EXPECT_EQ("payload", back);
        EXPECT_EQ(format == 0, log.Has("Unexpected format.")) << format;
    }
}

TEST_F(Container, BadInputFailsWithItsMessage)
{
    const std::string good = Wrap(Pattern(100), 2);
    const std::string good1 = Wrap(Pattern(100), 1);
    const std::string zipped = Wrap(Pattern(100), 2, true);
    std::string tampered = good;
    tampered[tampered.size() - 1] ^= 0x55;
    struct Case {
        const char* what;
        std::string input;
        bool zlib;
        int format;
        const char* message;
    } cases[] = {
        {"10 bytes", "0123456789", false, 2, "Error reading salt from encrypted input file"},
        {"24 bytes without magic", std::string(24, 'x'), false, 2,
         "Error reading salt from encrypted input file - invalid magic number"},
        {"salt only", good.substr(0, 24), false, 2, nullptr},
        {"cut inside a block", good.substr(0, good.size() - 5), false, 2, "En(de)crypt I/O error"},
        {"last block damaged", tampered, false, 2, "En(de)crypt I/O error"},
        {"compressed read plain", zipped, false, 2,
         "Error reading salt from encrypted input file - invalid magic number"},
        {"plain read compressed", good, true, 2, "Error reading salt from encrypted input file"},
        {"compressed stream cut", zipped.substr(0, zipped.size() - 6), true, 2, "En(de)crypt I/O error"},
        {"compressed stream cut early", zipped.substr(0, 30), true, 2, nullptr},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        std::string out;
        EXPECT_FALSE(Op(c.input, false, c.zlib, c.format, out)) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.Has(c.message)) << c.what;
        }
    }
    // A format-1 container read as format 2 takes another salt and key; unless the last
    // block happens to decrypt to valid padding, it fails at the end.
    std::string out;
    if (Op(good1, false, false, 2, out)) {
        EXPECT_NE(Pattern(100), out);
    }
}

TEST_F(Container, CleanseOnlyOnSuccess)
{
    std::string plain = "wipe me";
    wxMemoryOutputStream out;
    ASSERT_TRUE(Crypt_SymmKeyOp_and_Cleanse(&plain[0], plain.size(), out, true, false, 2));
    EXPECT_EQ(std::string(7, '\0'), plain);

    std::string junk = "not a container at all, no";
    wxMemoryOutputStream none;
    EXPECT_FALSE(Crypt_SymmKeyOp_and_Cleanse(&junk[0], junk.size(), none, false, false, 2));
    EXPECT_EQ("not a container at all, no", junk);
}

TEST_F(Container, NeedsTheProvisionedPassPhrase)
{
    ProvisionedSecrets::Clear();
    CLogCapture log;
    std::string out;
    EXPECT_FALSE(Op("data", true, false, 2, out));
    EXPECT_TRUE(log.Has("The container pass phrase is not provisioned."));
}

// Format 1 is the openssl command's own layout, read and written both ways.
TEST_F(Container, FormatOneMatchesTheOpensslCommand)
{
    if (Shell("openssl version >/dev/null") != 0) GTEST_SKIP() << "no openssl command";
    const std::string dir = VykTest::TempDir();
    const std::string pass = dir + "/pass", plainFile = dir + "/plain", encFile = dir + "/enc",
                      decFile = dir + "/dec";
    VykTest::WriteFile(pass, VykTest::TestPassPhrase() + "\n");
    const std::string enc = "openssl enc -aes-256-cbc -md md5 -pass file:" + pass;
    for (size_t n : {size_t(1), size_t(16), size_t(20000)}) {
        const std::string plain = Pattern(n);
        // Ours, read by openssl.
        VykTest::WriteFile(encFile, Wrap(plain, 1));
        ASSERT_EQ(0, Shell(enc + " -d -in " + encFile + " -out " + decFile));
        EXPECT_EQ(plain, VykTest::ReadFile(decFile));
        // openssl's, read by us.
        VykTest::WriteFile(plainFile, plain);
        ASSERT_EQ(0, Shell(enc + " -in " + plainFile + " -out " + encFile));
        std::string back;
        EXPECT_TRUE(Op(VykTest::ReadFile(encFile), false, false, 1, back));
        EXPECT_EQ(plain, back);
    }
}

// Containers made outside the library (key and IV derived with Python's hashlib, AES by
// the openssl command): the seeds of the fuzz corpus. The first byte is the fuzz selector.
TEST_F(Container, ReadsContainersMadeElsewhere)
{
    const std::string dir = std::string(VYK_TEST_SOURCE_DIR) + "/../fuzz/corpus/container/";
    std::string compressedPlain;
    for (int i = 0; i < 20; ++i) compressedPlain += "compressed secret ";
    struct Case {
        const char* file;
        bool zlib;
        int format;
        std::string plain;
    } cases[] = {
        {"f2_short", false, 2, "secret"},
        {"f2_block", false, 2, std::string(16, 'A')},
        {"f2_zlib", true, 2, compressedPlain},
        {"f1_short", false, 1, "legacy"},
        {"f1_zlib", true, 1, "legacy compressed"},
    };
    for (const Case& c : cases) {
        const std::string stored = VykTest::ReadFile(dir + c.file);
        ASSERT_FALSE(stored.empty()) << c.file;
        std::string back;
        EXPECT_TRUE(Op(stored.substr(1), false, c.zlib, c.format, back)) << c.file;
        EXPECT_EQ(c.plain, back) << c.file;
    }
}

// Unwrapping streams the plaintext out in pieces; whatever makes a container fail (its
// last block, a wrong pass phrase, a wrong format) must still leave the stream untouched,
// also when the plaintext spans many pieces.
TEST_F(Container, LargeContainerFailsWithoutPartialOutput)
{
    // Decrypting garbled or wrongly keyed data ends in a valid padding by chance (about one
    // time in 256), and salts are random: each damage is tried on three fresh containers.
    // Every try must either fail with nothing written (Op checks that) and the error logged,
    // or give a whole result that is not the plaintext; at least one try of each must fail.
    const std::string plain = Pattern(700000);
    std::string back;
    ASSERT_TRUE(Op(Wrap(plain, 2), false, false, 2, back));
    EXPECT_EQ(plain, back);
    const struct {
        const char* what;
        std::string (*damage)(const std::string& good2, const std::string& good1);
        int format;
    } cases[] = {
        {"last byte damaged",
         [](const std::string& g, const std::string&) { std::string d = g; d[d.size() - 1] ^= 0x01; return d; }, 2},
        {"block before the last damaged",   // garbles its block and breaks the last block's padding
         [](const std::string& g, const std::string&) { std::string d = g; d[d.size() - 20] ^= 0x40; return d; }, 2},
        {"format 1 read as format 2", [](const std::string&, const std::string& g1) { return g1; }, 2},
        {"cut inside a block", [](const std::string& g, const std::string&) { return g.substr(0, g.size() - 3); }, 2},
    };
    for (const auto& c : cases) {
        int failures = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string input = c.damage(Wrap(plain, 2), Wrap(plain, 1));
            CLogCapture log;
            std::string out;
            if (Op(input, false, false, c.format, out)) {
                EXPECT_NE(plain, out) << c.what;
            } else {
                ++failures;
                EXPECT_TRUE(log.Has("En(de)crypt I/O error")) << c.what;
            }
        }
        EXPECT_GT(failures, 0) << c.what;
    }
    // Another pass phrase fails at the end as well.
    std::string goods[3];
    for (std::string& g : goods) g = Wrap(plain, 2);
    const std::string other = VykTest::TempDir() + "/other-secrets";
    VykTest::WriteFile(other, "container.passphrase=enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6eno=\n");
    ASSERT_TRUE(ProvisionedSecrets::Load(other));
    int failures = 0;
    for (const std::string& g : goods) {
        CLogCapture log;
        if (Op(g, false, false, 2, back)) {
            EXPECT_NE(plain, back);
        } else {
            ++failures;
            EXPECT_TRUE(log.Has("En(de)crypt I/O error"));
        }
    }
    EXPECT_GT(failures, 0);
}

// A compressed container may not inflate past 64 MiB: a small zlib stream of a huge
// container is refused early instead of inflated into memory.
TEST_F(Container, CompressedFormIsBounded)
{
    std::string container = "Salted__" + std::string(16, '\x11');
    container.resize(container.size() + (size_t(100) << 20), '\0');
    uLongf bound = compressBound(container.size());
    std::string bomb(bound, '\0');
    ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&bomb[0]), &bound,
                              reinterpret_cast<const Bytef*>(container.data()), container.size(), 9));
    bomb.resize(bound);
    ASSERT_LT(bomb.size(), 200000u);
    container.clear();
    container.shrink_to_fit();
    CLogCapture log;
    std::string out;
    EXPECT_FALSE(Op(bomb, false, true, 2, out));
    EXPECT_TRUE(log.Has("The compressed container inflates to more than 67108864 bytes; refused"));
    EXPECT_FALSE(log.Has("En(de)crypt I/O error"));

    // What could not be read back is not written either.
    const size_t most = 67108831; // the largest plaintext whose container fits
    std::string big(most + 1, 'x');
    CLogCapture wrapLog;
    EXPECT_FALSE(Op(big, true, true, 2, out));
    EXPECT_TRUE(wrapLog.Has("A compressed container may hold at most 67108831 bytes; 67108832 bytes of input refused"));
    // The uncompressed form has no such bound.
    EXPECT_TRUE(Op(big, true, false, 2, out));
    EXPECT_EQ(8 + 16 + big.size() + 16 - big.size() % 16, out.size());
}
