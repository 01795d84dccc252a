// Container wrap/unwrap and password hashing beside the raw OpenSSL calls they are made of.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "common/CryptHash.h"
#include "common/ProvisionedSecrets.h"
#include "common/SymmKeyOp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/mstream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace VykCore;

namespace {

constexpr size_t kSize = 1 << 20;
const unsigned char kPass[33] = "bench-pass-phrase-0123456789abcd";

const std::vector<unsigned char>& Plain()
{
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kSize);
        RAND_bytes(d.data(), static_cast<int>(d.size()));
        return d;
    }();
    return data;
}

bool Provision()
{
    char dir[] = "/tmp/vyk_bench_XXXXXX";
    if (!mkdtemp(dir)) return false;
    const std::string path = std::string(dir) + "/secrets";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // Base64 of kPass.
    std::fputs("container.passphrase=YmVuY2gtcGFzcy1waHJhc2UtMDEyMzQ1Njc4OWFiY2Q=\n", f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
    const bool ok = ProvisionedSecrets::Load(path);
    unlink(path.c_str());
    rmdir(dir);
    return ok;
}

std::string WrapOnce()
{
    wxMemoryOutputStream out;
    Crypt_SymmKeyOp(Plain().data(), kSize, out, true, false, 2);
    std::string s(out.GetSize(), '\0');
    out.CopyTo(&s[0], s.size());
    return s;
}

void ContainerWrap(benchmark::State& state)
{
    for (auto _ : state) {
        wxMemoryOutputStream out;
        benchmark::DoNotOptimize(Crypt_SymmKeyOp(Plain().data(), kSize, out, true, false, 2));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void ContainerUnwrap(benchmark::State& state)
{
    const std::string stored = WrapOnce();
    for (auto _ : state) {
        wxMemoryOutputStream out;
        benchmark::DoNotOptimize(Crypt_SymmKeyOp(stored.data(), stored.size(), out, false, false, 2));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// Raw EVP AES-256-CBC over the same bytes into a buffer of the final size. range(0): 0 the
// cipher alone; 1 with the key derivation of format 2 (PBKDF2-HMAC-SHA-512, 1000
// iterations); 2 also with a fresh result buffer per call handed to a memory stream, as a
// one-shot call that returns its result must do.
void RawAes(benchmark::State& state, bool encrypt)
{
    const bool derive = state.range(0) != 0;
    const bool fresh = state.range(0) == 2;
    std::vector<unsigned char> out(kSize + 32);
    unsigned char salt[16] = {1, 2, 3};
    unsigned char keyIv[48] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::string stored = encrypt ? std::string() : WrapOnce();
    const unsigned char* in = encrypt ? Plain().data() : reinterpret_cast<const unsigned char*>(stored.data()) + 24;
    const int inLength = encrypt ? int(kSize) : int(stored.size() - 24);
    if (!encrypt) std::copy(stored.begin() + 8, stored.begin() + 24, salt);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kPass), 32, salt, 16, 1000, EVP_sha512(), 48, keyIv);
    for (auto _ : state) {
        if (derive)
            PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kPass), 32, salt, 16, 1000, EVP_sha512(), 48, keyIv);
        int n = 0, m = 0;
        std::vector<unsigned char> buffer;
        if (fresh) buffer.resize(kSize + 32);
        unsigned char* to = fresh ? buffer.data() : out.data();
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keyIv, keyIv + 32, encrypt ? 1 : 0);
        EVP_CipherUpdate(ctx, to, &n, in, inLength);
        EVP_CipherFinal_ex(ctx, to + n, &m);
        if (fresh) {
            wxMemoryOutputStream stream;
            stream.Write(to, size_t(n + m));
        }
        benchmark::DoNotOptimize(to);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void RawAesEncrypt(benchmark::State& state)
{
    RawAes(state, true);
}
void RawAesDecrypt(benchmark::State& state)
{
    RawAes(state, false);
}

const wxString kSalt = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr int kIterations = 10000;

void PasswordHash(benchmark::State& state)
{
    for (auto _ : state) {
        wxString result;
        benchmark::DoNotOptimize(MakeVyHashedPassword("pbkdf2", kIterations, kSalt, "correct horse battery", result));
    }
}

void RawPbkdf2(benchmark::State& state)
{
    unsigned char salt[32];
    for (int i = 0; i < 32; ++i) salt[i] = static_cast<unsigned char>(i);
    unsigned char out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC("correct horse battery", 21, salt, 32, kIterations,
                                                   EVP_get_digestbyname("sha512"), 64, out));
    }
}

} // namespace

BENCHMARK(ContainerWrap)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawAesEncrypt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(ContainerUnwrap)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawAesDecrypt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(PasswordHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawPbkdf2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv, Provision);
}
