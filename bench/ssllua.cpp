// Scripts' costs in "SLB.ssl", each beside its anchor: a certificate's fingerprint through
// SLB.ssl.Cert beside the native CSSLCert call and raw X509_digest, and a TLS context made and
// collected through SLB.ssl.Context beside raw SSL_CTX_new/SSL_CTX_free.
#include "BenchMain.h"
#include "ScriptLoop.h"
#include "http/SSLCert.h"
#include "lua/VykApis.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// A self-signed P-256 certificate in PEM.
std::string MakePem()
{
    std::string pem;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (key && x) {
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, x);
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        pem.assign(data, size_t(n));
        BIO_free(out);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

const std::string& Pem()
{
    static const std::string pem = MakePem();
    return pem;
}

// Runs loop(n) (a function the script returns) for batches of n items.
void RunLoop(benchmark::State& state, const char* loop, int batch)
{
    lua_State* L = VykBench::NewVykState();
    lua_pushlstring(L, Pem().data(), Pem().size());
    lua_setglobal(L, "pem");
    if (!VykBench::LoadLoop(L, loop))
        state.SkipWithError(lua_tostring(L, -1));
    else
        VykBench::RunBatches(state, L, 1, batch);
    lua_close(L);
}

// Items: one cert:GetFingerprint() call (the method looked up once).
void BM_LuaCertFingerprint(benchmark::State& state)
{
    RunLoop(state,
            "local c = assert(SLB.ssl.Cert.DecodeString(pem)) local f = c.GetFingerprint "
            "return function(n) for _ = 1, n do assert(#f(c) == 59) end end",
            1000);
}
BENCHMARK(BM_LuaCertFingerprint);

// Anchor: the native call the member makes.
void BM_NativeCertFingerprint(benchmark::State& state)
{
    std::unique_ptr<VykCore::CSSLCert> cert(VykCore::CSSLCert::DecodeString(wxString::FromUTF8(Pem().c_str())));
    if (!cert) {
        state.SkipWithError("no certificate");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(cert->GetFingerprint());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeCertFingerprint);

// Anchor: the SHA-1 digest of the certificate alone, without the text.
void BM_RawX509Digest(benchmark::State& state)
{
    std::unique_ptr<VykCore::CSSLCert> cert(VykCore::CSSLCert::DecodeString(wxString::FromUTF8(Pem().c_str())));
    if (!cert) {
        state.SkipWithError("no certificate");
        return;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        X509_digest(cert->ToX509(), EVP_sha1(), md, &n);
        benchmark::DoNotOptimize(md);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawX509Digest);

// Items: one client context made by the script and collected.
void BM_LuaContextNewCollect(benchmark::State& state)
{
    RunLoop(state,
            "local ssl = SLB.ssl local Context, method = ssl.Context, ssl.TLS_client_method() "
            "return function(n) for _ = 1, n do local c = Context(method) c = nil end collectgarbage() end",
            100);
}
BENCHMARK(BM_LuaContextNewCollect);

// Anchor: a raw OpenSSL client context made and freed.
void BM_RawSslCtxNewFree(benchmark::State& state)
{
    for (auto _ : state) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        benchmark::DoNotOptimize(ctx);
        SSL_CTX_free(ctx);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSslCtxNewFree);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
