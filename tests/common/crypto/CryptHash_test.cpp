/*
 * Tests stored password texts and message digests. MakeVyHashedPassword writes a text of the form
 * $algorithm$iterations$salt$hash, with the count left out when it is 0; GetVyHashedPassword
 * splits such a text, and VerifyVyHashedPassword checks a password against it using only what the
 * text holds. Digest and DigestFile hash strings, streams and files into a buffer. Throughout, a
 * failing call must return false and leave the caller's output as it was, which the tests check
 * with marker values set beforehand.
 */
#include <gtest/gtest.h>
#include "common/crypto/CryptHash.h"
#include "common/crypto/CryptTestSupport.h"
#include "LogCapture.h"

#include <wx/mstream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace VykCore;
using VykTest::Hex;

namespace {

// 64 base64 characters without padding carry 48 bytes; the 44 below, with one padding sign, carry
// 32. Both lengths are accepted for pbkdf2, while the 16-byte salt in the failure test is refused.
const wxString kSalt48 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
const wxString kSalt32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

} // namespace

// Expected texts of variant "5" come from "openssl passwd -5" (salts up to 16
// characters, where both agree); pbkdf2 ones from Python's hashlib.
TEST(HashedPassword, KnownResults)
{
    struct Case {
        wxString algorithm;
        int iterations;
        wxString salt;
        wxString password;
        wxString expected;
    } cases[] = {
        {"5", 0, "saltstring", "Hello world!", "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
        {"5", 0, "abc", "secret", "$5$abc$qsg6EHbUzHQzF1POlD7zUwBINSELQxypPaeDcZe6vH0"},
        // The count is written but the hash always takes 5000 rounds.
        {"5", 1000, "abc", "secret", "$5$1000$abc$qsg6EHbUzHQzF1POlD7zUwBINSELQxypPaeDcZe6vH0"},
        {"5", 0, "abcdefghijklmnop", "secret", "$5$abcdefghijklmnop$i7zHaTeYqXlesRXJ8dXj6o.MEFQdzfIJpJpcWAtszs6"},
        {"5", 0, wxString::FromUTF8("s\xc3\xa4lz"), wxString::FromUTF8("p\xc3\xa4ssw\xc3\xb6rd"),
         wxString::FromUTF8("$5$s\xc3\xa4lz$GnQWk.fCHced5OzUBBjqlaR4sjyliP97XYdPxzg77E1")},
        {"pbkdf2", 1000, kSalt48, "secret",
         "$pbkdf2$1000$" + kSalt48 +
             "$5CeYI0gOxQOT6vCH6bq4yRbmAUN8N2ioaploElwiUgDn6hst9ZBRRgBwub2E9ASbAP3MoiIpMP3toYCzbDW7+A=="},
        {"pbkdf2", 1, kSalt32, "secret",
         "$pbkdf2$1$" + kSalt32 +
             "$514hmrxDP9NFa0wOV9PM0Y+hKqNLF2/7oHpnz8wmzUdPHWnzj68fyimTZCz3WmifT1Z34bZpx2e6iX2hWlwIXQ=="},
    };
    for (const Case& c : cases) {
        wxString result;
        ASSERT_TRUE(MakeVyHashedPassword(c.algorithm, c.iterations, c.salt, c.password, result)) << c.expected;
        EXPECT_EQ(c.expected, result);
        // The round trip passes no salt or count: both must be recovered from the stored text. One
        // extra character in the password has to make it fail.
        EXPECT_TRUE(VerifyVyHashedPassword(result, c.password));
        EXPECT_FALSE(VerifyVyHashedPassword(result, c.password + "x"));
    }
}

TEST(HashedPassword, LongSaltIsUsedInFull)
{
    wxString full, cut;
    ASSERT_TRUE(MakeVyHashedPassword("5", 0, "abcdefghijklmnopqrst", "secret", full));
    ASSERT_TRUE(MakeVyHashedPassword("5", 0, "abcdefghijklmnop", "secret", cut));
    // 20 characters of salt, 4 for "$5$" and the "$" after the salt, and 43 of hash: 67 in all.
    EXPECT_EQ(20u + 4 + 43, full.length());
    // The two salts share their first 16 characters, so equal hashes would mean the rest was
    // dropped. Only the part after the last "$" is compared, because the full texts differ by
    // their salts anyway.
    EXPECT_NE(full.AfterLast('$'), cut.AfterLast('$'));
}

TEST(HashedPassword, FailuresLeaveTheResultAlone)
{
    struct Case {
        wxString algorithm;
        int iterations;
        wxString salt;
        // Null where the test expects no particular log message, as for an unknown or empty
        // algorithm.
        const char* message;
    } cases[] = {
        {"pbkdf2", 1000, "AAECAwQFBgcICQoLDA0ODw==", "Incorrect salt length"}, // 16 bytes
        {"pbkdf2", 1000, "not base64!", "Incorrect salt length"},
        {"pbkdf2", 0, kSalt32, "PKCS5_PBKDF2_HMAC() failed."},
        {"6", 0, "abc", nullptr},
        {"", 0, "abc", nullptr},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        // Text that no call would produce, so clearing the result on failure would be noticed as
        // well as overwriting it.
        wxString result = "untouched";
        EXPECT_FALSE(MakeVyHashedPassword(c.algorithm, c.iterations, c.salt, "pw", result)) << c.salt;
        EXPECT_EQ("untouched", result);
        if (c.message) {
            EXPECT_TRUE(log.Has(c.message)) << c.salt;
        }
    }
}

// A stored hash chooses its own iteration count: past one million (up to INT_MAX, about
// 48 minutes of work) it is refused rather than computed, and verification fails.
TEST(HashedPassword, IterationCountIsBounded)
{
    wxString made;
    ASSERT_TRUE(MakeVyHashedPassword("pbkdf2", 1000, kSalt32, "pw", made));
    const wxString hash = made.AfterLast('$');
    // The first count past the limit and the largest int.
    for (int iterations : {1000001, 2147483647}) {
        CLogCapture log;
        const wxString stored = wxString::Format("$pbkdf2$%d$", iterations) + kSalt32 + "$" + hash;
        EXPECT_FALSE(VerifyVyHashedPassword(stored, "pw")) << iterations;
        // The hash was made with 1000 iterations, so verification would fail on a mismatch too.
        // The log line is what proves that the count was refused before any work was done.
        EXPECT_TRUE(log.Has(wxString::Format("Iteration count %d refused: at most 1000000 iterations are allowed.",
                                             iterations)))
            << iterations;
        wxString result = "untouched";
        // Making a hash obeys the same limit as verifying one.
        EXPECT_FALSE(MakeVyHashedPassword("pbkdf2", iterations, kSalt32, "pw", result));
        EXPECT_EQ("untouched", result);
    }
    // The bound itself is still accepted.
    wxString atBound;
    EXPECT_TRUE(MakeVyHashedPassword("pbkdf2", 1000000, kSalt32, "pw", atBound));
}

TEST(HashedPassword, Parsing)
{
    // Texts are split from the right: hash, salt, then a count if another "$" is left after the
    // leading one. So "$a$b$c$d$e" gives hash "e", salt "d", count text "c" and algorithm "a$b". A
    // count is read from its leading digits: "12ab" gives 12, "c" gives 0, and 99999999999 stops
    // at 2147483647. Empty parts are allowed, as in "$$$", but a text without the leading "$" or
    // with too few separators is rejected.
    struct Case {
        wxString text;
        bool ok;
        wxString algorithm;
        // 77 in an accepted row means that the text has no count field and the caller's value must
        // survive.
        int iterations; // the caller passes 77
        wxString salt, hash;
    } cases[] = {
        {"$pbkdf2$1000$c2FsdA$aGFzaA", true, "pbkdf2", 1000, "c2FsdA", "aGFzaA"},
        {"$5$abc$def", true, "5", 77, "abc", "def"},
        {"$a$b$c$d$e", true, "a$b", 0, "d", "e"},
        {"$5$12ab$salt$hash", true, "5", 12, "salt", "hash"},
        {"$5$99999999999$s$h", true, "5", 2147483647, "s", "h"},
        {"$$$", true, "", 77, "", ""},
        {"$5$abc", false, "", 77, "", ""},
        {"5$abc$def$", false, "", 77, "", ""},
        {"", false, "", 77, "", ""},
        {"$", false, "", 77, "", ""},
    };
    for (const Case& c : cases) {
        wxString algorithm = "-", salt = "-", hash = "-";
        int iterations = 77;
        ASSERT_EQ(c.ok, GetVyHashedPassword(c.text, algorithm, iterations, salt, hash)) << c.text;
        if (!c.ok) {
            // Joining the three markers checks in one comparison that none of the strings was
            // touched.
            EXPECT_EQ("-" "-" "-", algorithm + salt + hash) << "set on failure: " << c.text;
            continue;
        }
        EXPECT_EQ(c.algorithm, algorithm) << c.text;
        EXPECT_EQ(c.iterations, iterations) << c.text;
        EXPECT_EQ(c.salt, salt) << c.text;
        EXPECT_EQ(c.hash, hash) << c.text;
    }
    // A text that cannot be split counts as a wrong password, not as an error of its own.
    EXPECT_FALSE(VerifyVyHashedPassword("no dollars", "pw"));
}

TEST(Digests, TextsStreamsAndFiles)
{
    struct Case {
        const char* algorithm;
        wxString text;
        const char* hex;
    } cases[] = {
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"md5", wxString(L"abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"}, // up to the zero
    };
    for (const Case& c : cases) {
        wxMemoryBuffer result;
        ASSERT_TRUE(Digest(c.algorithm, c.text, result)) << c.algorithm;
        EXPECT_EQ(c.hex, Hex(result)) << c.algorithm;
    }
    wxMemoryBuffer fromText, fromStream;
    // One character, two bytes in UTF-8. Matching the stream of those two bytes below shows that
    // text is hashed in its UTF-8 form, whatever the locale or the width of wchar_t.
    ASSERT_TRUE(Digest("sha256", wxString::FromUTF8("\xc3\xa9"), fromText));
    wxMemoryInputStream in("\xc3\xa9", 2);
    ASSERT_TRUE(Digest("sha256", in, fromStream));
    EXPECT_EQ(Hex(fromText), Hex(fromStream));

    // A file larger than one read, under a non-ASCII name.
    const std::string path = VykTest::TempDir() + "/d\xc3\xafgest.bin";
    std::string content(10000, 'a');
    VykTest::WriteFile(path, content);
    wxMemoryBuffer fileDigest, textDigest;
    ASSERT_TRUE(DigestFile("sha512", wxString::FromUTF8(path.c_str()), fileDigest));
    ASSERT_TRUE(Digest("sha512", wxString(content), textDigest));
    EXPECT_EQ(64u, fileDigest.GetDataLen());
    EXPECT_EQ(Hex(textDigest), Hex(fileDigest));

    // One byte serves as the marker for all the failing calls that follow; the length check at the
    // end of the test covers them together.
    wxMemoryBuffer unchanged;
    unchanged.AppendByte(7);
    EXPECT_FALSE(Digest("no-such-digest", "abc", unchanged));
    EXPECT_FALSE(DigestFile("sha256", VykTest::TempDir() + "/missing", unchanged));
    EXPECT_FALSE(DigestFile("sha256", VykTest::TempDir(), unchanged)); // a folder cannot be read
    // A FIFO without a writer is refused at once rather than waited on for ever.
    const std::string fifo = VykTest::TempDir() + "/digest_fifo";
    // A FIFO left by an interrupted run would make mkfifo fail with EEXIST.
    unlink(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(DigestFile("sha256", wxString::FromUTF8(fifo.c_str()), unchanged));
    unlink(fifo.c_str());
    EXPECT_EQ(1u, unchanged.GetDataLen());
}
