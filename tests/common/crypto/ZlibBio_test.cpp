/*
 * Packs text through the zlib filter BIO, compares the result with zlib's own uncompress, and
 * reads it back through the same kind of filter. Compress writes into a memory BIO under the
 * filter and returns the packed bytes, and Inflate reads such bytes back and reports whether the
 * stream ended well. Text makes repeatable input, and the second test damages a good stream to see
 * that reads then fail.
 */
#include <gtest/gtest.h>
#include "common/crypto/ZlibBio.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <zlib.h>

#include <string>

using namespace VykCore;

namespace {

std::string Compress(const std::string& in, size_t writeSize)
{
    BIO* sink = BIO_new(BIO_s_mem());
    BIO* chain = BIO_push(BIO_new_vyk_zlib(), sink);
    for (size_t pos = 0; pos < in.size(); pos += writeSize) {
        const int n = static_cast<int>(std::min(writeSize, in.size() - pos));
        // 300000 bytes at 7000 a time make 42 full writes and a last one of 6000.
        EXPECT_EQ(n, BIO_write(chain, in.data() + pos, n));
    }
    // The flush ends the stream, so it is needed even for empty input, where the loop writes
    // nothing.
    EXPECT_EQ(1, BIO_flush(chain));
    EXPECT_EQ(-1, BIO_write(chain, "x", 1)) << "a write after the stream ended";
    char* data = nullptr;
    const long length = BIO_get_mem_data(sink, &data);
    // The bytes are copied before BIO_free_all, since data points into the sink's buffer.
    std::string out(data, static_cast<size_t>(length));
    BIO_free_all(chain);
    return out;
}

// Reads everything through the inflating filter; false when a read reported an error.
bool Inflate(const std::string& in, size_t readSize, std::string& out)
{
    BIO* source = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
    BIO* chain = BIO_push(BIO_new_vyk_zlib(), source);
    out.clear();
    std::string buf(readSize, '\0');
    int n;
    while ((n = BIO_read(chain, &buf[0], static_cast<int>(readSize))) > 0) out.append(buf, 0, n);
    BIO_free_all(chain);
    // The last read tells the outcome: 0 is the end of the stream, a negative value an error.
    return n == 0;
}

std::string Text(size_t n)
{
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(s.size() % 977) + " of some repetitive text\n";
    s.resize(n);
    return s;
}

} // namespace

TEST(ZlibBio, StreamsMatchZlib)
{
    for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(300000)}) {
        SCOPED_TRACE(n);
        const std::string plain = Text(n);
        const std::string packed = Compress(plain, 7000);
        // An RFC 1950 stream that zlib itself reads back...
        std::string check(n + 1, '\0');
        // The spare byte keeps the buffer non-empty when n is 0.
        uLongf length = n + 1;
        ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&check[0]), &length,
                                   reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
        EXPECT_EQ(plain, check.substr(0, length));
        // ...and that the filter reads back in small and large reads, ignoring trailing bytes.
        for (size_t readSize : {size_t(1), size_t(8), size_t(65536)}) {
            std::string out;
            EXPECT_TRUE(Inflate(packed + "trailing", readSize, out));
            EXPECT_EQ(plain, out);
        }
    }
}

TEST(ZlibBio, DamagedOrTruncatedStreamsAreErrors)
{
    const std::string packed = Compress(Text(20000), 20000);
    std::string flipped = packed;
    flipped[packed.size() / 2] ^= 0x40;
    std::string badTrailer = packed;
    badTrailer[packed.size() - 1] ^= 1;
    const std::string cases[] = {packed.substr(0, packed.size() - 1), packed.substr(0, 2), flipped, badTrailer,
                                 "not zlib at all", ""};
    for (const std::string& input : cases) {
        std::string out;
        EXPECT_FALSE(Inflate(input, 4096, out)) << input.size();
    }
}
