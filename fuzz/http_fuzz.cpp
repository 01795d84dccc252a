// Feeds arbitrary bytes as what a peer sent into the HTTP message layer: the first byte
// chooses a request (request line, header block, body) or a response (status line, header
// block, body, gzip and deflate included), the rest arrives on a socket whose peer then closes.
#include "FuzzSupport.h"
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <wx/mstream.h>

#include "http/HTTPClient.h"
#include "http/HTTPServer.h"

using namespace VykCore;

namespace {

class FuzzClient : public CHTTPClient {
public:
    FuzzClient() : CHTTPClient(nullptr, false) {}
    void Attach(int fd) { m_bio = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(fd, BIO_CLOSE)); }
    using CHTTPClient::ReadOneLine;
    using CHTTPClient::ReadStatus;
};

// A socket pair holding the bytes, its writing end closed; -1 when it cannot be made.
int Feed(const uint8_t* data, size_t size)
{
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return -1;
    int big = 1 << 20;
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t off = 0;
    while (off < size) {
        const ssize_t n = write(fd[1], data + off, size - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    close(fd[1]);
    fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
    return fd[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VykFuzz::QuietFramework();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const int fd = Feed(data + 1, size - 1);
    if (fd < 0) return 0;
    wxMemoryOutputStream body;
    int status = 0;
    wxString text;
    if (mode & 1) {
        CHTTPServer server;
        server.SetSocketTimeoutWithoutLimit(1);
        if (!server.Accept(uint64_t(fd))) {
            close(fd);
            return 0;
        }
        for (int i = 0; i < 4 && server.ReadCommand(); ++i) {
            if (!server.ReadHeaders() || !server.ReadContent(body, status, text)) break;
            server.ShouldCloseConnection();
            wxMemoryOutputStream sink;
            delete server.AttachResponseContentFilters(sink);
        }
    } else {
        FuzzClient client;
        client.SetSocketTimeoutWithoutLimit(1);
        client.Attach(fd);
        if (mode & 2) {
            wxString line;
            while (client.ReadOneLine(line) && !line.empty()) {
            }
        } else if (client.ReadStatus() && client.ReadHeaders()) {
            client.ReadContent(body, status, text);
        }
    }
    ERR_clear_error();
    return 0;
}
