/*
 * Implements an OpenSSL filter BIO on top of zlib: ZlibWrite deflates into a 16 KiB buffer that
 * DrainOutput empties into the next BIO, and ZlibRead inflates what it pulls from there. Both
 * directions share one ZlibState per BIO, made by ZlibCreate and deleted by ZlibDestroy, but each
 * has its own z_stream, set up on first use. A writer has to flush at the end, since that is what
 * finishes the stream. After a retry the caller repeats the call, which goes on from the saved
 * state.
 */
#include "common/crypto/ZlibBio.h"

#include <openssl/bio.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace VykCore {

namespace {

constexpr size_t kBufferSize = 16384;

// The ready flags tell whether deflateInit or inflateInit has succeeded, so Reset ends just the
// streams that exist. The bytes of out from outPos up to outLen still wait for the next BIO.
struct ZlibState {
    z_stream def{};
    z_stream inf{};
    bool defReady = false;
    bool defFinished = false;
    bool infReady = false;
    bool infEnded = false;  // the stream's end was read
    bool infFailed = false; // damaged or truncated input
    // Compressed bytes produced but not yet taken by the next BIO.
    unsigned char out[kBufferSize];
    size_t outPos = 0;
    size_t outLen = 0;
    // Compressed bytes read from the next BIO, not yet inflated.
    unsigned char in[kBufferSize];

    ~ZlibState() { Reset(); }

    // Leaves the state as if new, so the next write or read sets up its stream again. A zeroed
    // z_stream also selects zlib's default allocator.
    void Reset()
    {
        if (defReady) deflateEnd(&def);
        if (infReady) inflateEnd(&inf);
        def = z_stream{};
        inf = z_stream{};
        defReady = defFinished = infReady = infEnded = infFailed = false;
        outPos = outLen = 0;
    }
};

ZlibState* StateOf(BIO* b)
{
    return static_cast<ZlibState*>(BIO_get_data(b));
}

int ZlibCreate(BIO* b)
{
    auto* state = new (std::nothrow) ZlibState;
    if (!state) return 0;
    BIO_set_data(b, state);
    BIO_set_init(b, 1);
    return 1;
}

int ZlibDestroy(BIO* b)
{
    delete StateOf(b);
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

// Hands pending compressed bytes to the next BIO: 1 when all were taken, 0 when the
// next BIO asks for a retry, -1 on an error.
int DrainOutput(BIO* b, ZlibState* s)
{
    BIO* next = BIO_next(b);
    while (s->outPos < s->outLen) {
        const int n = BIO_write(next, s->out + s->outPos, static_cast<int>(s->outLen - s->outPos));
        if (n <= 0) {
            if (BIO_should_retry(next)) {
                BIO_copy_next_retry(b);
                return 0;
            }
            return -1;
        }
        // A short write keeps the rest: if 600 of 1000 bytes are taken before a retry, outPos is
        // 600 and the next call starts there.
        s->outPos += static_cast<size_t>(n);
    }
    s->outPos = s->outLen = 0;
    return 1;
}

// One deflate step into the empty output buffer.
int DeflateStep(ZlibState* s, int flush)
{
    // Fills out from its start, so callers drain it completely first; otherwise pending compressed
    // bytes would be overwritten.
    s->def.next_out = s->out;
    s->def.avail_out = kBufferSize;
    const int rc = deflate(&s->def, flush);
    s->outPos = 0;
    s->outLen = kBufferSize - s->def.avail_out;
    return rc;
}

// Returns how many input bytes deflate took, not how many reached the next BIO. With 50000 bytes
// given, 30000 left in avail_in and a retry below, it returns 20000 and the caller sends the
// remainder later. It gives -1 when nothing was taken; the retry flag then tells a wait from an
// error.
int ZlibWrite(BIO* b, const char* data, int length)
{
    ZlibState* s = StateOf(b);
    BIO_clear_retry_flags(b);
    if (!s || !BIO_next(b) || s->defFinished || length < 0) return -1;
    if (!s->defReady) {
        if (deflateInit(&s->def, Z_DEFAULT_COMPRESSION) != Z_OK) return -1;
        s->defReady = true;
    }
    s->def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    s->def.avail_in = static_cast<uInt>(length);
    while (true) {
        const int drained = DrainOutput(b, s);
        const int consumed = length - static_cast<int>(s->def.avail_in);
        if (drained < 0) return consumed > 0 ? consumed : -1;
        if (drained == 0) return consumed > 0 ? consumed : -1;
        if (s->def.avail_in == 0) return length;
        if (DeflateStep(s, Z_NO_FLUSH) == Z_STREAM_ERROR) return -1;
    }
}

long ZlibFlush(BIO* b, ZlibState* s)
{
    BIO* next = BIO_next(b);
    if (s->infReady && !s->defReady) return BIO_ctrl(next, BIO_CTRL_FLUSH, 0, nullptr); // a reading filter
    if (!s->defReady) {
        // Nothing was written: the stream of no bytes.
        if (deflateInit(&s->def, Z_DEFAULT_COMPRESSION) != Z_OK) return -1;
        s->defReady = true;
    }
    if (!s->defFinished) {
        s->def.next_in = nullptr;
        s->def.avail_in = 0;
        // Z_FINISH may need several steps, since one yields at most 16384 bytes. defFinished is
        // tested after the drain, so the trailer is handed on before the loop ends. A retry leaves
        // through the return, and the next flush resumes.
        while (true) {
            const int drained = DrainOutput(b, s);
            if (drained <= 0) return drained;
            if (s->defFinished) break;
            const int rc = DeflateStep(s, Z_FINISH);
            if (rc == Z_STREAM_END) s->defFinished = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
        }
    } else if (DrainOutput(b, s) <= 0) {
        return 0;
    }
    return BIO_ctrl(next, BIO_CTRL_FLUSH, 0, nullptr);
}

// Fills the whole buffer if it can, reading from the next BIO as often as needed. Bytes already
// inflated are returned before the end or an error is reported; infEnded and infFailed bring those
// up on the next call.
int ZlibRead(BIO* b, char* out, int length)
{
    ZlibState* s = StateOf(b);
    BIO_clear_retry_flags(b);
    BIO* next = BIO_next(b);
    if (!s || !next || length < 0 || s->infFailed) return -1;
    if (s->infEnded || length == 0) return 0;
    if (!s->infReady) {
        if (inflateInit(&s->inf) != Z_OK) return -1;
        s->infReady = true;
    }
    s->inf.next_out = reinterpret_cast<Bytef*>(out);
    s->inf.avail_out = static_cast<uInt>(length);
    while (s->inf.avail_out > 0) {
        if (s->inf.avail_in == 0) {
            const int n = BIO_read(next, s->in, kBufferSize);
            if (n <= 0) {
                if (BIO_should_retry(next)) {
                    BIO_copy_next_retry(b);
                    break;
                }
                // The input ended (or failed) before the stream did.
                s->infFailed = true;
                break;
            }
            s->inf.next_in = s->in;
            s->inf.avail_in = static_cast<uInt>(n);
        }
        const int rc = inflate(&s->inf, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            s->infEnded = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            s->infFailed = true;
            break;
        }
    }
    const int produced = length - static_cast<int>(s->inf.avail_out);
    if (produced > 0) return produced;
    if (s->infEnded) return 0;
    return -1;
}

long ZlibCtrl(BIO* b, int cmd, long num, void* ptr)
{
    ZlibState* s = StateOf(b);
    BIO* next = BIO_next(b);
    if (!s || !next) return 0;
    switch (cmd) {
    case BIO_CTRL_RESET:
        s->Reset();
        return BIO_ctrl(next, cmd, num, ptr);
    case BIO_CTRL_FLUSH:
        BIO_clear_retry_flags(b);
        return ZlibFlush(b, s);
    case BIO_CTRL_WPENDING:
        return static_cast<long>(s->outLen - s->outPos) + BIO_ctrl(next, cmd, num, ptr);
    case BIO_CTRL_PENDING:
        return static_cast<long>(s->inf.avail_in) + BIO_ctrl(next, cmd, num, ptr);
    case BIO_CTRL_EOF:
        return s->infEnded ? 1 : 0;
    case BIO_CTRL_DUP:
        // Zero makes BIO_dup_chain fail instead of giving a copy without the stream's state.
        return 0;
    default:
        return BIO_ctrl(next, cmd, num, ptr);
    }
}

long ZlibCallbackCtrl(BIO* b, int cmd, BIO_info_cb* fp)
{
    BIO* next = BIO_next(b);
    return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

BIO_METHOD* g_method = nullptr;
std::once_flag g_methodOnce;

} // namespace

const BIO_METHOD* BIO_f_vyk_zlib()
{
    // A normal return counts as done for call_once, so if BIO_meth_new fails, g_method stays null
    // and later calls return null as well.
    std::call_once(g_methodOnce, [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "vyk zlib filter");
        if (!m) return;
        BIO_meth_set_write(m, ZlibWrite);
        BIO_meth_set_read(m, ZlibRead);
        BIO_meth_set_ctrl(m, ZlibCtrl);
        BIO_meth_set_create(m, ZlibCreate);
        BIO_meth_set_destroy(m, ZlibDestroy);
        BIO_meth_set_callback_ctrl(m, ZlibCallbackCtrl);
        g_method = m;
    });
    return g_method;
}

BIO* BIO_new_vyk_zlib()
{
    const BIO_METHOD* m = BIO_f_vyk_zlib();
    return m ? BIO_new(m) : nullptr;
}

} // namespace VykCore
