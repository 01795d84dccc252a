// Signed-package verification and trusted-CA pattern loading beside their anchors:
//  - a package whose one payload file is 10 MiB, verified whole (signature block, manifest
//    digest, the payload's entry) by this program's own child mode, beside "openssl cms
//    -verify" of a detached signature over the same payload; both timed from spawn to exit;
//  - a pattern file of 200 CA certificates loaded into a store, beside adding the same 200
//    DER certificates to a raw X509_STORE.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "Spawn.h"
#include "../tests/common/crypto/PkiTestSupport.h"
#include "common/crypto/PackageVerification.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/TrustCAPatternLight.h"

#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace VykCore;
using namespace VykTest;

namespace {

// 10 << 20 is 10,485,760 bytes. Both the payload's size and the throughput figures come from this
// constant, so they change together.
constexpr size_t kPayload = size_t(10) << 20;
constexpr int kCas = 200;
// The benchmarks pass this as the first argument when they spawn this program again, and main
// compares argv[1] with it to tell a child from a normal run.
const char kChildMode[] = "--verify-package";

// Stays empty until the temporary directory exists; main relies on that to decide whether there is
// anything to remove.
std::string g_dir;
std::string g_self;
// Filled once by SetUp and used for both the pattern file and the raw store, so the two loading
// benchmarks handle identical certificates.
std::vector<std::string> g_ders;

// Returns the Base64 text of the data's SHA-256 digest, not of the data itself. For the 32 digest
// bytes the buffer is ((32 + 2) / 3) * 4 + 1 = 45 characters: 44 of text and one for the NUL that
// EVP_EncodeBlock appends. The resize to the returned length drops that NUL.
std::string B64(const std::string& data)
{
    unsigned char v[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), v, &n, EVP_sha256(), nullptr);
    std::string out(((n + 2) / 3) * 4 + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), v, static_cast<int>(n)));
    return out;
}

bool Run(const std::string& cmd)
{
    // The cd happens in the command's own shell, so relative file names work there while this
    // process keeps its working directory.
    return std::system(("cd '" + g_dir + "' && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The package, its trust (a pattern and a CA file), the 200-CA pattern.
bool SetUp()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vyk_bench_pkgv_XXXXXX";
    if (!mkdtemp(dir)) return false;
    g_dir = dir;
    if (!ProvisionPkiSecrets(g_dir)) return false;
    EVP_PKEY* caKey = MakeKey();
    X509* ca = MakeCert("/O=Vyk Test Maker Inc/CN=Bench Root", caKey, nullptr, nullptr, true, 1);
    EVP_PKEY* key = MakeKey();
    X509* signer = MakeCert("/O=Vyk Test Maker Inc/CN=Bench Signing", key, ca, caKey, false, 2);
    WriteFile(g_dir + "/ca.pem", CertPem(ca));
    WriteFile(g_dir + "/signer.pem", CertPem(signer));
    WriteFile(g_dir + "/signer.key", KeyPem(key));
    mkdir((g_dir + "/trust").c_str(), 0700);
    WriteFile(g_dir + "/trust/trustCA1.ptn", PatternFile(0x10000001, PatternPlaintext({CertDer(ca)})));
    std::string payload(kPayload, '\0');
    // Deterministic filler, so each run gets the same payload: index 0 gives 0, index 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(g_dir + "/payload.bin", payload);
    // The files form a chain: the manifest holds the payload's digest, VYK.SF holds the manifest's
    // digest, and VYK.RSA signs VYK.SF. Each must therefore be final before the next is made, and
    // changing one byte of an earlier file breaks the later ones.
    const std::string manifest =
        "Manifest-Version: 1.0\r\n\r\nName: payload.bin\r\nSHA-256-Digest: " + B64(payload) + "\r\n\r\n";
    WriteFile(g_dir + "/MANIFEST.MF", manifest);
    WriteFile(g_dir + "/VYK.SF", "Signature-Version: 1.0\r\nSHA-256-Digest-Manifest: " + B64(manifest) + "\r\n\r\n");
    // The first command signs the small VYK.SF for our verification; the second signs the whole
    // payload directly, for the OpenSSL anchors.
    if (!Run("openssl smime -sign -binary -outform DER -in VYK.SF -signer signer.pem -inkey signer.key -out VYK.RSA") ||
        !Run("openssl cms -sign -binary -outform DER -in payload.bin -signer signer.pem -inkey signer.key "
             "-out payload.sig"))
        return false;
    X509_free(signer);
    EVP_PKEY_free(key);
    for (int i = 0; i < kCas; ++i) {
        X509* c = MakeCert("/O=Vyk Test Maker Inc/CN=Root " + std::to_string(i), caKey, nullptr, nullptr, true, 100 + i);
        g_ders.push_back(CertDer(c));
        X509_free(c);
    }
    X509_free(ca);
    // Freed only here because the loop above still signs all the extra roots with this key.
    EVP_PKEY_free(caKey);
    mkdir((g_dir + "/many").c_str(), 0700);
    WriteFile(g_dir + "/many/trustCA1.ptn", PatternFile(0x10000001, PatternPlaintext(g_ders)));
    wxLog::SetLogLevel(wxLOG_Warning);
    return true;
}

// The child: verifies the package in pattern mode and its payload entry; 0 when both pass.
int VerifyPackage(const std::string& dir)
{
    wxLog::SetLogLevel(wxLOG_Error);
    // Leaves before any secret or package file is read, so the start-only benchmark measures
    // process startup alone.
    if (dir == "--start-only") return 0;
    // The child shares no memory with the parent that ran SetUp, so it loads the secrets from disk
    // itself. Exit code 3 means the child could not be prepared, 1 that verification failed.
    if (!ProvisionedSecrets::Load(dir + "/secrets")) return 3;
    int code = 0;
    std::string message;
    if (!VerifyManifest(dir + "/VYK.RSA", dir + "/VYK.SF", dir + "/MANIFEST.MF", dir + "/trust", 0, "", &code,
                        message))
        return 1;
    return VerifyManifestEntry(dir + "/MANIFEST.MF", dir + "/payload.bin", &code, message) ? 0 : 1;
}

// Spawns one child per iteration and stops at the first that fails. Benchmarks using it must be
// registered with UseManualTime, since the reported time is the one set here.
void Timed(benchmark::State& state, const std::vector<std::string>& args)
{
    for (auto _ : state) {
        const VykBench::ChildRun run = VykBench::SpawnTimed(args);
        if (!run.ok) {
            state.SkipWithError("the verification failed");
            return;
        }
        state.SetIterationTime(run.seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void PackageVerifyOurs(benchmark::State& state)
{
    Timed(state, {g_self, kChildMode, g_dir});
}

// The floor of any child of this program: start (the library and its dependencies loaded,
// the framework initialised) and exit.
void ProcessStartOurs(benchmark::State& state)
{
    Timed(state, {g_self, kChildMode, "--start-only"});
}

void PackageVerifyOpensslCms(benchmark::State& state)
{
    // The CA file holds the root that issued the signer, and the verified content goes to
    // /dev/null so that writing 10 MiB to disk is not part of the time.
    Timed(state, {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", g_dir + "/payload.sig", "-content",
                  g_dir + "/payload.bin", "-CAfile", g_dir + "/ca.pem", "-out", "/dev/null"});
}

// The same work in this process: our whole verification beside the calls "openssl cms
// -verify" makes (decode the signature, verify it over the content file against the CA file).
void PackageVerifyOursInProcess(benchmark::State& state)
{
    for (auto _ : state) {
        int code = 0;
        std::string message;
        if (!VerifyManifest(g_dir + "/VYK.RSA", g_dir + "/VYK.SF", g_dir + "/MANIFEST.MF", g_dir + "/trust", 0, "",
                            &code, message) ||
            !VerifyManifestEntry(g_dir + "/MANIFEST.MF", g_dir + "/payload.bin", &code, message)) {
            state.SkipWithError("the verification failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void CmsVerifyInProcess(benchmark::State& state)
{
    // Everything is opened, decoded and built anew in each iteration, as a fresh command would do;
    // the result is checked after the frees so that a failure releases the objects too.
    for (auto _ : state) {
        BIO* in = BIO_new_file((g_dir + "/payload.sig").c_str(), "rb");
        CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_load_locations(store, (g_dir + "/ca.pem").c_str(), nullptr);
        BIO* content = BIO_new_file((g_dir + "/payload.bin").c_str(), "rb");
        BIO* out = BIO_new(BIO_s_null());
        const int ok = CMS_verify(cms, nullptr, store, content, out, CMS_BINARY);
        BIO_free(out);
        BIO_free(content);
        X509_STORE_free(store);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        if (ok != 1) {
            state.SkipWithError("cms verification failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void PatternLoad200(benchmark::State& state)
{
    for (auto _ : state) {
        TrustCAPatternLight pattern;
        // The count is compared as well, so a partial load cannot pass as a fast one.
        if (!pattern.LoadPattern(g_dir + "/many", "trustCA") || pattern.GetCertificateCount() != kCas) {
            state.SkipWithError("the pattern did not load");
            return;
        }
        benchmark::DoNotOptimize(pattern.GetStore());
    }
}

void RawStoreAdd200(benchmark::State& state)
{
    for (auto _ : state) {
        X509_STORE* store = X509_STORE_new();
        for (const std::string& der : g_ders) {
            // d2i_X509 advances the pointer it is given, so each certificate needs its own copy.
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            X509_STORE_add_cert(store, cert);
            // The store holds its own reference, so this drops only ours; X509_STORE_free releases
            // the rest.
            X509_free(cert);
        }
        benchmark::DoNotOptimize(store);
        X509_STORE_free(store);
    }
}

} // namespace

BENCHMARK(PackageVerifyOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PackageVerifyOpensslCms)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ProcessStartOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PackageVerifyOursInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(CmsVerifyInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(PatternLoad200)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawStoreAdd200)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // Must come before the benchmark run, so that a child never runs SetUp or creates a directory
    // of its own.
    if (argc == 3 && std::strcmp(argv[1], kChildMode) == 0) {
        wxInitializer init;
        return init.IsOk() ? VerifyPackage(argv[2]) : 3;
    }
    char self[4096];
    // readlink adds no terminator, so the length it returns is what bounds the string below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    g_self.assign(self, static_cast<size_t>(n));
    const int rc = VykBench::RunBenchmarks(argc, argv, &SetUp);
    // Also reached when SetUp fails after creating the directory, so a partial setup is removed
    // too.
    if (!g_dir.empty()) (void)std::system(("rm -rf '" + g_dir + "'").c_str());
    return rc;
}
