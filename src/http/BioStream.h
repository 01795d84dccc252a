#pragma once
// Framework streams over OpenSSL BIO chains on non-blocking sockets, the timed wait on the
// socket under a chain, a BIO sink that writes into the trace log, and a BIO callback
// that hex-dumps the data passing through a BIO into such a sink.
#include <wx/stream.h>
#include <wx/string.h>
#include <cstdint>
#include "platform/Export.h"

struct bio_st;
struct bio_method_st;

namespace VykCore {

// Waits for the socket under the chain. True when it became ready, or (read-only wait)
// when the chain already holds pending bytes. False with *err = -1 when the chain has no
// socket, 0 on a timeout (a non-zero timeout also queues an OpenSSL "timeout" error), or
// the wait's error code.
VYK_EXPORT bool BioWaitWithTimeout(bio_st* bio, bool forRead, bool forWrite, long timeoutSec,
                                   unsigned long* err = nullptr);
// Clears both flags, then sets them from the BIO's retry flags; true when either is set.
VYK_EXPORT bool BioShouldRetry(bio_st* bio, bool& retryRead, bool& retryWrite);
// > 0 ready, 0 timed out, < 0 failed (code and text tell why). Any descriptor number.
VYK_EXPORT int NetSocketWait(int sock, bool forRead, bool forWrite, int timeoutSec, int& errCode,
                             wxString& errText);

class VYK_EXPORT CBioInputStream : public wxInputStream {
public:
    // The chain stays its owner's. The stream ends after contentLength bytes.
    CBioInputStream(bio_st* bio, uint64_t contentLength, long timeoutSec);
    ~CBioInputStream() override;

    bool CanRead() const override;

protected:
    wxFileOffset OnSysTell() const override { return wxFileOffset(m_read); }
    size_t OnSysRead(void* buffer, size_t size) override;

private:
    bio_st* m_pBIO;
    uint64_t m_read;
    uint64_t m_contentLength;
    long m_timeout;
};

class VYK_EXPORT CBioOutputStream : public wxOutputStream {
public:
    CBioOutputStream(bio_st* bio, long timeoutSec);
    ~CBioOutputStream() override;

    wxFileOffset GetLength() const override { return wxFileOffset(m_written); }
    void Sync() override;
    bool Close() override;

protected:
    wxFileOffset OnSysTell() const override { return wxFileOffset(m_written); }
    size_t OnSysWrite(const void* buffer, size_t size) override;

private:
    bio_st* m_pBIO;
    uint64_t m_written;
    long m_timeout;
};

// A new trace sink under the mask (a buffering BIO on top when buffered); caller owns it.
VYK_EXPORT bio_st* BIO_new_LogTrace(const wchar_t* mask, bool buffered);
// The process-wide trace sink method; null when it cannot be made (tried again next call).
const bio_method_st* BIO_s_LogTrace();
// Old-style BIO callback: dumps returning reads and writes into the BIO's callback
// argument (a BIO). Returns ret unchanged.
VYK_EXPORT long BioDumpCB(bio_st* bio, int oper, const char* argp, int argi, long argl, long ret);

} // namespace VykCore
