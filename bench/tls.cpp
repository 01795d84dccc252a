// A full TLS handshake (client verifying the server's certificate and host name) over a
// socket pair: once through our contexts (CSSLContext with the library's callbacks,
// connections from NewConnection), once through raw SSL_CTX/SSL calls with the same
// settings. Both sides run on this thread, driven in turn, so that both variants do the
// same work. The certificate authority and the server's certificate are made at start.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "http/openssl/EvpWrappers.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace VykCore;

namespace {

// SetUp fills these before any handshake. Both variants share one CA, one server certificate and
// one key, so they verify the same chain and differ only in how contexts and connections are made.
X509* g_ca = nullptr;
X509* g_cert = nullptr;
EVP_PKEY* g_key = nullptr;
std::unique_ptr<CSSLContext> g_ourClient, g_ourServer;
SSL_CTX* g_rawClient = nullptr;
SSL_CTX* g_rawServer = nullptr;

// Builds a certificate valid from a minute ago for an hour ahead. A null issuer makes it
// self-signed, and issuerKey must then be the subject's own key, as in the call for "bench CA".
// Returns null when signing fails; otherwise the caller owns the result.
X509* MakeCert(EVP_PKEY* subjectKey, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca)
{
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
    // The version field counts from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The subject has to be set before this, because a self-signed certificate copies its own
    // subject name as issuer.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    const char* constraints = ca ? "critical,CA:TRUE" : "CA:FALSE";
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, constraints);
    X509_add_ext(cert, e, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(e);
    if (!ca) {
        // The client checks the host name against this entry, so it must match the name both
        // handshake benchmarks connect with.
        e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:bench.example");
        X509_add_ext(cert, e, -1);
        X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (!X509_sign(cert, issuerKey, EVP_sha256())) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool SetUp()
{
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    g_key = EVP_EC_gen("P-256");
    if (!caKey || !g_key) return false;
    g_ca = MakeCert(caKey, "bench CA", nullptr, caKey, true);
    g_cert = g_ca ? MakeCert(g_key, "bench.example", g_ca, caKey, false) : nullptr;
    // The CA key is needed only to sign the two certificates; the contexts work with g_ca, g_cert
    // and g_key.
    EVP_PKEY_free(caKey);
    if (!g_cert) return false;

    g_ourServer.reset(new CSSLContext(TLS_server_method()));
    g_ourClient.reset(new CSSLContext(TLS_client_method()));
    // The extra reference goes with the wrapper, and the global keeps its own for the raw contexts
    // set up below.
    X509_up_ref(g_cert);
    CSSLCert cert(g_cert);
    X509_up_ref(g_ca);
    CSSLCert ca(g_ca);
    std::unique_ptr<CEvpPkey> key(CEvpPkey::FromEVP_PKEY(g_key, true));
    if (!g_ourServer->UseCertificate(cert) || !g_ourServer->UsePrivateKey(*key) || g_ourClient->AddCA(ca) != 1)
        return false;
    g_ourClient->SetVerify(SSL_VERIFY_PEER);

    g_rawServer = SSL_CTX_new(TLS_server_method());
    g_rawClient = SSL_CTX_new(TLS_client_method());
    // The certificate goes in before the key, so OpenSSL checks here that the two belong together.
    if (!g_rawServer || !g_rawClient || SSL_CTX_use_certificate(g_rawServer, g_cert) != 1 ||
        SSL_CTX_use_PrivateKey(g_rawServer, g_key) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(g_rawClient), g_ca) != 1)
        return false;
    // With no callback, OpenSSL's own chain verification decides, and an untrusted server
    // certificate ends the handshake.
    SSL_CTX_set_verify(g_rawClient, SSL_VERIFY_PEER, nullptr);
    return true;
}

// Drives both handshakes in turn until both are done; false when one fails.
bool Drive(SSL* client, SSL* server)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    // Both ends share one thread, so a blocking read would wait forever for a peer that never gets
    // its turn. Non-blocking sockets return WANT_READ instead, which hands the turn to the other
    // side.
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(client, fds[0]);
    SSL_set_fd(server, fds[1]);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool clientDone = false, serverDone = false, failed = false;
    // With TLS 1.3 two rounds are enough: the client sends its hello and wants to read, the server
    // answers and wants to read, then each finishes. The limit of 64 ends a handshake that makes
    // no progress. Any result but success or WANT_READ counts as failure.
    for (int i = 0; i < 64 && !(clientDone && serverDone) && !failed; ++i) {
        if (!clientDone) {
            const int r = SSL_do_handshake(client);
            clientDone = r == 1;
            failed = r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ;
        }
        if (!serverDone && !failed) {
            const int r = SSL_do_handshake(server);
            serverDone = r == 1;
            failed = r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ;
        }
    }
    SSL_free(client);
    SSL_free(server);
    // SSL_set_fd leaves the descriptors with the caller, so SSL_free doesn't close them.
    close(fds[0]);
    close(fds[1]);
    // OpenSSL's error queue belongs to the thread, and leftover entries could mislead
    // SSL_get_error in the next handshake.
    ERR_clear_error();
    return clientDone && serverDone && !failed;
}

void HandshakeOurContext(benchmark::State& state)
{
    // Creating the connections, the socket pair and the cleanup in Drive are all timed, in both
    // variants alike.
    for (auto _ : state) {
        SSL* client = g_ourClient->NewConnection("bench.example");
        SSL* server = g_ourServer->NewConnection();
        if (!client || !server || !Drive(client, server)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
}

void HandshakeRawOpenSSL(benchmark::State& state)
{
    for (auto _ : state) {
        SSL* client = SSL_new(g_rawClient);
        SSL* server = SSL_new(g_rawServer);
        // The first call only sends the name to the server; SSL_set1_host is what makes
        // verification compare it with the certificate.
        if (!client || !server || SSL_set_tlsext_host_name(client, "bench.example") != 1 ||
            SSL_set1_host(client, "bench.example") != 1 || !Drive(client, server)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
}

} // namespace

BENCHMARK(HandshakeOurContext)->Unit(benchmark::kMicrosecond);
BENCHMARK(HandshakeRawOpenSSL)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return VykBench::RunBenchmarks(argc, argv, SetUp); }
