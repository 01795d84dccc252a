// 1 MiB of TLS application data read through CBioInputStream over an SSL BIO chain on a
// non-blocking socket, beside raw SSL_read of the same bytes on a blocking socket. The
// peer is an in-process TLS server thread (raw SSL calls) with a throwaway key and
// certificate made at start.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "http/BioStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace VykCore;

namespace {

constexpr size_t kSize = 1 << 20;
SSL_CTX* g_server = nullptr;
SSL_CTX* g_client = nullptr;

bool SetUp()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    if (!X509_sign(cert, key, EVP_sha256())) return false;
    g_server = SSL_CTX_new(TLS_server_method());
    g_client = SSL_CTX_new(TLS_client_method());
    if (!g_server || !g_client || SSL_CTX_use_certificate(g_server, cert) != 1 ||
        SSL_CTX_use_PrivateKey(g_server, key) != 1)
        return false;
    X509_free(cert);
    EVP_PKEY_free(key);
    return true;
}

// A TLS connection over a socket pair: the server thread answers each request byte
// with kSize bytes of application data until the client closes.
struct Connection {
    int fd[2] = {-1, -1};
    SSL* ssl = nullptr;
    std::thread server;

    bool Open()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return false;
        int serverFd = fd[1];
        server = std::thread([serverFd] {
            SSL* s = SSL_new(g_server);
            SSL_set_fd(s, serverFd);
            std::vector<char> data(kSize, 'd');
            if (SSL_accept(s) == 1) {
                char req;
                while (SSL_read(s, &req, 1) == 1) {
                    size_t sent = 0;
                    while (sent < kSize) {
                        int w = SSL_write(s, data.data() + sent, int(kSize - sent));
                        if (w <= 0) break;
                        sent += size_t(w);
                    }
                }
            }
            SSL_free(s);
        });
        ssl = SSL_new(g_client);
        SSL_set_fd(ssl, fd[0]);
        return SSL_connect(ssl) == 1;
    }
    bool Request() { return SSL_write(ssl, "r", 1) == 1; }
    ~Connection()
    {
        if (ssl) SSL_shutdown(ssl);
        if (fd[0] >= 0) shutdown(fd[0], SHUT_RDWR);
        if (server.joinable()) server.join();
        SSL_free(ssl);
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

void BioStreamRead(benchmark::State& state)
{
    Connection c;
    if (!c.Open()) {
        state.SkipWithError("TLS connection failed");
        return;
    }
    fcntl(c.fd[0], F_SETFL, fcntl(c.fd[0], F_GETFL) | O_NONBLOCK);
    BIO* chain = BIO_new(BIO_f_ssl());
    BIO_set_ssl(chain, c.ssl, BIO_NOCLOSE);
    std::vector<char> buf(16384);
    for (auto _ : state) {
        // The request is written by the SSL object; with a non-blocking socket a tiny
        // write of one record goes out at once.
        if (!c.Request()) {
            state.SkipWithError("request failed");
            break;
        }
        CBioInputStream in(chain, kSize, 10);
        size_t got = 0;
        while (in.IsOk()) {
            in.Read(buf.data(), buf.size());
            got += in.LastRead();
        }
        if (got != kSize) {
            state.SkipWithError("short read");
            break;
        }
    }
    BIO_free_all(chain); // the filter also holds a reference on the socket BIO
    fcntl(c.fd[0], F_SETFL, fcntl(c.fd[0], F_GETFL) & ~O_NONBLOCK);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void RawSslRead(benchmark::State& state)
{
    Connection c;
    if (!c.Open()) {
        state.SkipWithError("TLS connection failed");
        return;
    }
    std::vector<char> buf(16384);
    for (auto _ : state) {
        if (!c.Request()) {
            state.SkipWithError("request failed");
            break;
        }
        size_t got = 0;
        while (got < kSize) {
            int r = SSL_read(c.ssl, buf.data(), int(std::min(buf.size(), kSize - got)));
            if (r <= 0) break;
            got += size_t(r);
        }
        if (got != kSize) {
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

} // namespace

BENCHMARK(BioStreamRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawSslRead)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return VykBench::RunBenchmarks(argc, argv, SetUp); }
