/*
 * Presents OpenSSL BIOs as wxWidgets input and output streams, and log tracing as a BIO. The
 * stream methods share one loop: try the BIO call, ask BioShouldRetry which direction it is
 * waiting for, wait for the socket under the timeout, and try again. An end or error is stored in
 * m_lasterror, after which the stream does no further transfers. The second half builds a
 * write-only BIO that turns written text into trace records, and a callback that dumps another
 * BIO's traffic into such a sink.
 */
#include "http/BioStream.h"
#include "http/openssl/OpenSSLSupport.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "platform/SocketWait.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <wx/debug.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace VykCore {

namespace {

// The library's reason code of a timed-out wait.
constexpr int kTimeoutReason = 138;
constexpr int kLogTraceType = 1025; // a source/sink type
const wchar_t* const kBioMask = L"Bio";

} // namespace

// Both flags are always set, even for a null BIO. A retry wanted for neither reading nor writing
// returns false, because there would be nothing to wait for on the socket.
bool BioShouldRetry(bio_st* bio, bool& retryRead, bool& retryWrite)
{
    retryRead = false;
    retryWrite = false;
    if (bio && BIO_should_retry(bio)) {
        retryRead = BIO_should_read(bio) != 0;
        retryWrite = BIO_should_write(bio) != 0;
    }
    return retryRead || retryWrite;
}

// Returns a positive number when the socket is ready, 0 on timeout and -1 on error; errCode and
// errText are filled only for -1 and otherwise cleared.
int NetSocketWait(int sock, bool forRead, bool forWrite, int timeoutSec, int& errCode, wxString& errText)
{
    if (!forRead && !forWrite) {
        errCode = -1;
        errText = wxS("Socket wait without read or write flag set");
        return -1;
    }
    errCode = 0;
    errText.clear();
    // From here to the matching kProfRunning event there is no early return, so the thread is not
    // left marked as blocked.
    profiler_event(kProfBlockNet);
    const VykPlatform::SocketWaitResult w = VykPlatform::WaitSocket(sock, forRead, forWrite, timeoutSec);
    int result = w.result;
    if (result < 0 || (result > 0 && w.sysError != 0)) {
        // A failed wait, or a descriptor that is not open.
        errCode = w.sysError;
        errText = DoSysErrString((unsigned long)w.sysError, L"select");
        result = -1;
    } else if (result > 0) {
        // A socket also becomes ready when it has failed, for instance after a refused connection,
        // so its pending error is checked before success is reported.
        if (w.pendingError != 0) {
            errCode = w.pendingError;
            errText = DoSysErrString((unsigned long)w.pendingError, L"select socket");
            result = -1;
        } else if (w.exception) {
            errCode = -1;
            errText = wxS("Socket select exception");
            result = -1;
        }
    }
    profiler_event(kProfRunning);
    return result;
}

// True means ready. On false, err tells the cases apart: 0 for a timeout, -1 for a BIO without a
// descriptor, otherwise the code from the wait. It is left untouched on success.
bool BioWaitWithTimeout(bio_st* bio, bool forRead, bool forWrite, long timeoutSec, unsigned long* err)
{
    int fd = -1;
    if (bio) BIO_get_fd(bio, &fd);
    if (fd < 0) {
        if (err) *err = (unsigned long)-1;
        return false;
    }
    // Bytes already held inside the BIO chain, such as decrypted data, do not make the socket
    // readable again, so waiting on it could time out with data at hand.
    if (forRead && !forWrite && BIO_pending(bio) > 0) return true;
    int code = 0;
    wxString text;
    // A long can exceed an int, so large values are capped; negative ones become 0, which only
    // polls.
    const int timeout = timeoutSec > INT_MAX ? INT_MAX : timeoutSec < 0 ? 0 : int(timeoutSec);
    const int r = NetSocketWait(fd, forRead, forWrite, timeout, code, text);
    if (r < 0) {
        VYK_LOG(wxLOG_Error, "BioWaitWithTimeout() - Error on select (%ld: %s)", long(code), text);
        if (err) *err = (unsigned long)(long)code;
        return false;
    }
    if (r == 0) {
        // Zero seconds is a poll, as CanRead makes it, and finding nothing is then no event worth
        // tracing or queuing as an error.
        if (timeoutSec != 0) {
            VYK_TRACE(kBioMask,
                      "BioWaitWithTimeout() - timed out after %ld seconds. This could be normal or the "
                      "connection peer may be slow/stuck.",
                      timeoutSec);
            ERR_raise_data(ERR_LIB_SYS, kTimeoutReason, "Suspicious timeout error(%s)", strerror(ETIMEDOUT));
        }
        // Lets the caller tell a timeout from a failure, which has a non-zero code.
        if (err) *err = 0;
        return false;
    }
    return true;
}

// ---- input ----

CBioInputStream::CBioInputStream(bio_st* bio, uint64_t contentLength, long timeoutSec)
    : m_pBIO(bio), m_read(0), m_contentLength(contentLength), m_timeout(timeoutSec)
{
    wxASSERT_MSG(bio != nullptr, "b != 0");
}

// The BIO is not freed here and has to outlive the stream.
CBioInputStream::~CBioInputStream() {}

bool CBioInputStream::CanRead() const
{
    return BioWaitWithTimeout(m_pBIO, true, false, 0);
}

// Makes at most one successful BIO_read, so fewer bytes than asked for may come back. The request
// is cut to what is left of the content length: with 8 of 10 bytes read, a request for 4 asks for
// 2, leaving whatever follows on the connection unread.
size_t CBioInputStream::OnSysRead(void* buffer, size_t size)
{
    if (!m_pBIO) {
        wxFAIL_MSG("BIO not set");
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }
    if (m_lasterror != wxSTREAM_NO_ERROR || size == 0) return 0;
    // The comparison keeps the unsigned subtraction from wrapping around.
    uint64_t left = m_contentLength > m_read ? m_contentLength - m_read : 0;
    if (left > size) left = size;
    const int n = left > uint64_t(INT_MAX) ? INT_MAX : int(left);
    for (;;) {
        VYK_TRACE(kBioMask, "Trying to read %u bytes...", unsigned(n));
        const int r = BIO_read(m_pBIO, buffer, n);
        VYK_TRACE(kBioMask, "BIO_read returned %d", r);
        if (r == 0) {
            VYK_TRACE(kBioMask, "Peer closed socket - setting EOF");
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        if (r > 0) {
            m_read += uint64_t(r);
            if (m_read < m_contentLength) return size_t(r);
            VYK_TRACE(kBioMask, "Read %llu bytes - setting EOF", (unsigned long long)m_read);
            // The last bytes are returned together with the end mark, so no extra read is needed
            // that could block on a connection kept open.
            m_lasterror = wxSTREAM_EOF;
            return size_t(r);
        }
        bool rr, rw;
        if (!BioShouldRetry(m_pBIO, rr, rw)) {
            VYK_LOG(wxLOG_Error, "CBioInputStream::Read() - BIO_read() returned an error: %.256s", OpenSSLError());
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
        // The direction comes from the BIO, not from this method: a TLS read may have to wait
        // until the socket can be written. A timeout counts as a read error.
        if (!BioWaitWithTimeout(m_pBIO, rr, rw, m_timeout)) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
    }
}

// ---- output ----

CBioOutputStream::CBioOutputStream(bio_st* bio, long timeoutSec) : m_pBIO(bio), m_written(0), m_timeout(timeoutSec)
{
    wxASSERT_MSG(bio != nullptr, "b != 0");
}

CBioOutputStream::~CBioOutputStream() {}

// A failed flush shows in m_lasterror, not in the return value.
bool CBioOutputStream::Close()
{
    Sync();
    return true;
}

// May write only part of the buffer and returns that count. Unlike in OnSysRead, a result of 0 is
// not an end but goes through the retry check.
size_t CBioOutputStream::OnSysWrite(const void* buffer, size_t size)
{
    if (!m_pBIO) {
        wxFAIL_MSG("BIO not set");
        m_lasterror = wxSTREAM_WRITE_ERROR;
        return 0;
    }
    if (m_lasterror != wxSTREAM_NO_ERROR || size == 0) return 0;
    const int n = size > size_t(INT_MAX) ? INT_MAX : int(size);
    for (;;) {
        VYK_TRACE(kBioMask, "Trying to write %u bytes...", unsigned(n));
        const int r = BIO_write(m_pBIO, buffer, n);
        VYK_TRACE(kBioMask, "BIO_write returned %d", r);
        if (r > 0) {
            m_written += uint64_t(r);
            return size_t(r);
        }
        bool rr, rw;
        if (!BioShouldRetry(m_pBIO, rr, rw)) {
            VYK_LOG(wxLOG_Error, "CBioOutputStream::OnSysWrite() - BIO_write() returned %ld on a write of %ld bytes: %.128s",
                    long(r), long(size), OpenSSLError());
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        if (!BioWaitWithTimeout(m_pBIO, rr, rw, m_timeout)) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
    }
}

// Pushes out what a buffering BIO in the chain still holds. That can block like a write, hence the
// same retry loop.
void CBioOutputStream::Sync()
{
    if (!m_pBIO) {
        m_lasterror = wxSTREAM_WRITE_ERROR;
        return;
    }
    if (m_lasterror != wxSTREAM_NO_ERROR) return;
    for (;;) {
        VYK_TRACE(kBioMask, "Trying to flush output...");
        const int r = int(BIO_flush(m_pBIO));
        VYK_TRACE(kBioMask, "BIO_flush returned %d", r);
        if (r == 1) return;
        bool rr, rw;
        if (!BioShouldRetry(m_pBIO, rr, rw)) {
            VYK_LOG(wxLOG_Error, "CBioOutputStream::Sync() - BIO_flush() %.128s", OpenSSLError());
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return;
        }
        if (!BioWaitWithTimeout(m_pBIO, rr, rw, m_timeout)) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return;
        }
    }
}

// ---- trace sink ----

namespace {

// Guards the creation of g_method, which is built once and then shared by all trace BIOs.
std::mutex g_methodLock;
BIO_METHOD* g_method = nullptr;

// The data slot of each trace BIO holds its own heap-allocated mask, or null before one is set.
wxString* MaskOf(BIO* b) { return static_cast<wxString*>(BIO_get_data(b)); }

int lt_create(BIO* b)
{
    BIO_set_data(b, nullptr);
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

int lt_destroy(BIO* b)
{
    if (!b) return 0;
    delete MaskOf(b);
    BIO_set_data(b, nullptr);
    return 1;
}

// BIO_CTRL_SET replaces the mask with a copy of the wide string in ptr, or clears it for null; the
// caller's string may go away afterwards. Other commands, flush among them, answer 0.
long lt_ctrl(BIO* b, int cmd, long, void* ptr)
{
    if (cmd != BIO_CTRL_SET) return 0;
    delete MaskOf(b);
    BIO_set_data(b, ptr ? new wxString(static_cast<const wchar_t*>(ptr)) : nullptr);
    return 1;
}

int lt_write(BIO* b, const char* data, int len)
{
    const wxString* mask = MaskOf(b);
    if (!mask || !data || len < 2) return 0;
    // Data (decrypted traffic among it) reaches the log only while the mask is active, and
    // then through the ordinary trace record, which the log targets mask like any line.
    if (LogTraceIsEnabled(*mask)) {
        // A record may end in a zero byte (the TLS message trace writes one): the text stops there.
        const void* nul = std::memchr(data, '\0', size_t(len));
        // For the five bytes "abc", line feed, zero, n is first 4 and then 3, so the record is
        // "abc" without a line break of its own.
        int n = nul ? int(static_cast<const char*>(nul) - data) : len;
        if (n > 0 && data[n - 1] == '\n') --n;
        wxString text = wxString::FromUTF8(data, size_t(n));
        // FromUTF8 returns an empty string for invalid input; the text is then taken byte by byte
        // as ISO 8859-1 so that it still shows up.
        if (text.empty() && n > 0) text = wxString(data, wxConvISO8859_1, size_t(n));
        LogTrace(*mask, __FILE__, __LINE__, "VykCore::lt_write", text);
    }
    // The full length is reported even when tracing is off, so the writer takes the data as
    // consumed and does not try again.
    return len;
}

int lt_puts(BIO* b, const char* text)
{
    return text ? lt_write(b, text, int(strlen(text))) : 0;
}

} // namespace

// A failed attempt leaves g_method null, so the next call tries again.
const bio_method_st* BIO_s_LogTrace()
{
    std::lock_guard<std::mutex> lock(g_methodLock);
    if (g_method) return g_method;
    BIO_METHOD* m = BIO_meth_new(kLogTraceType, "RERar::LogTrace");
    if (!m) return nullptr;
    if (!BIO_meth_set_create(m, lt_create) || !BIO_meth_set_destroy(m, lt_destroy) ||
        !BIO_meth_set_ctrl(m, lt_ctrl) || !BIO_meth_set_write(m, lt_write) || !BIO_meth_set_puts(m, lt_puts)) {
        BIO_meth_free(m);
        return nullptr;
    }
    g_method = m;
    return g_method;
}

// The caller owns the result. With buffering it is a chain of two BIOs, to be released with
// BIO_free_all, and small writes are gathered before they reach the log.
bio_st* BIO_new_LogTrace(const wchar_t* mask, bool buffered)
{
    const BIO_METHOD* m = BIO_s_LogTrace();
    if (!m) return nullptr;
    BIO* sink = BIO_new(m);
    if (!sink) return nullptr;
    // lt_ctrl only reads and copies the mask, which is why the const can be cast away.
    BIO_ctrl(sink, BIO_CTRL_SET, 0, const_cast<wchar_t*>(mask));
    if (!buffered) return sink;
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf) {
        BIO_free(sink);
        return nullptr;
    }
    return BIO_push(buf, sink);
}

// The destination is the BIO stored as callback argument; without one nothing is printed. OpenSSL
// uses the returned value as the result of the operation, so ret has to be passed back unchanged.
long BioDumpCB(bio_st* bio, int oper, const char* argp, int argi, long, long ret)
{
    BIO* out = bio ? reinterpret_cast<BIO*>(BIO_get_callback_arg(bio)) : nullptr;
    if (!out) return ret;
    // Only the calls made after a read or write has finished are dumped, as the byte count is not
    // known before.
    if (oper == (BIO_CB_READ | BIO_CB_RETURN) || oper == (BIO_CB_WRITE | BIO_CB_RETURN)) {
        const bool read = oper == (BIO_CB_READ | BIO_CB_RETURN);
        BIO_printf(out, read ? "read from %p [%p] (%d bytes => %ld (0x%lX))\n" : "write to %p [%p] (%d bytes => %ld (0x%lX))\n",
                   static_cast<void*>(bio), static_cast<const void*>(argp), argi, ret, (unsigned long)ret);
        if (ret > 0 && argp) BIO_dump_indent(out, argp, int(ret), 2);
    }
    return ret;
}

} // namespace VykCore
