#pragma once
// One TLS connection of a test on a non-blocking socket: the socket and the OpenSSL connection
// (both closed with the object), the handshake, reads until a text arrived, whole writes.
#include "http/BioStream.h"
#include "http/SSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <wx/string.h>

#include <string>

namespace VykTest {

struct TlsConn {
    int fd = -1;
    SSL* ssl = nullptr;
    wxString error;
    ~TlsConn()
    {
        SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    bool Handshake(long timeoutSec = 15) { return VykCore::SSLHandshakeWithTimeout(ssl, timeoutSec, &error); }
    long VerifyResult() const { return SSL_get_verify_result(ssl); }
    // Reads until the text arrived (true), or the connection failed, ended or the time ran out.
    bool ReadUntil(const std::string& text, std::string& got, long timeoutSec = 15)
    {
        char buf[4096];
        for (;;) {
            if (got.find(text) != std::string::npos) return true;
            ERR_clear_error();
            const int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                got.append(buf, size_t(r));
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            if (!VykCore::BioWaitWithTimeout(SSL_get_rbio(ssl), e == SSL_ERROR_WANT_READ, e == SSL_ERROR_WANT_WRITE, timeoutSec))
                return false;
        }
    }
    bool Write(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            const int r = SSL_write(ssl, text.data() + done, int(text.size() - done));
            if (r > 0) {
                done += size_t(r);
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            if (!VykCore::BioWaitWithTimeout(SSL_get_rbio(ssl), e == SSL_ERROR_WANT_READ, e == SSL_ERROR_WANT_WRITE, 15)) return false;
        }
        return true;
    }
};

} // namespace VykTest
