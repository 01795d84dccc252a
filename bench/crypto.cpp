// Container wrap/unwrap and password hashing beside the raw OpenSSL calls they are made of;
// and the whole-process unwrap of a large file beside the openssl command doing the same.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "common/crypto/CryptHash.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/SymmKeyOp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/mstream.h>

#include <wx/wfstream.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Times the container and password functions in process against bare EVP and PBKDF2 calls on equal
// sizes, then times unwrapping one large file as a complete child process. Provision has to run
// before any container work: it loads the passphrase into the current process, so both the
// benchmark run and the child mode call it. The in-process container cases share the random bytes
// of Plain, and the unwrap cases start from a container that WrapOnce makes from them. For the
// large file, Spawn runs the openssl command and this same program in turn, and main sends the
// child to UnwrapFile before the benchmark library sees its arguments.
extern char** environ;

using namespace VykCore;

namespace {

constexpr size_t kSize = 1 << 20;
// 32 characters and a terminator. The derivation calls pass a length of 32, so the terminator
// stays out of the key, while the passphrase file is written with %s and needs it. The Base64 text
// in Provision has to change together with this value.
const unsigned char kPass[33] = "bench-pass-phrase-0123456789abcd";

const std::vector<unsigned char>& Plain()
{
    // Built once, on the first call; later calls return the same bytes, so wrap and raw encryption
    // work on identical input.
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kSize);
        RAND_bytes(d.data(), static_cast<int>(d.size()));
        return d;
    }();
    return data;
}

bool Provision()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vyk_bench_XXXXXX";
    if (!mkdtemp(dir)) return false;
    const std::string path = std::string(dir) + "/secrets";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // Base64 of kPass.
    std::fputs("container.passphrase=YmLwI9vftSIecj7gmPKpc7XkZDWiPvY7Bvd0EFNqN8V=\n", f);
    // Closing flushes the line to disk before Load opens the file by path.
    std::fclose(f);
    chmod(path.c_str(), 0600);
    // The result is kept rather than returned at once, so the file and its directory are removed
    // whether loading worked or not.
    const bool ok = ProvisionedSecrets::Load(path);
    unlink(path.c_str());
    rmdir(dir);
    return ok;
}

// Minor page faults of the process so far.
long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A running total for the whole process, so callers take it once before the loop and subtract.
    return usage.ru_minflt;
}

// Reports the page faults per iteration taken since `start`.
void CountFaults(benchmark::State& state, long start)
{
    // kAvgIterations divides by the iteration count: 5120 new faults over 20 iterations show as
    // 256.
    state.counters["faults"] = benchmark::Counter(double(MinorFaults() - start), benchmark::Counter::kAvgIterations);
}

// Makes one format-2 container of Plain as the input for the unwrap cases. The bytes are copied
// out because the stream's buffer ends with the stream.
std::string WrapOnce()
{
    wxMemoryOutputStream out;
    Crypt_SymmKeyOp(Plain().data(), kSize, out, true, false, 2);
    std::string s(out.GetSize(), '\0');
    out.CopyTo(&s[0], s.size());
    return s;
}

// A stream that takes every byte and keeps none: the cost of the operation without the
// cost of the caller's storage.
class CountingStream : public wxOutputStream {
public:
    size_t taken = 0;

protected:
    size_t OnSysWrite(const void*, size_t size) override
    {
        taken += size;
        // Reporting the full size tells wxOutputStream that the write was complete; a smaller
        // number would count as a short write.
        return size;
    }
};

// range(0): 0 into a fresh memory stream per call, 1 into a stream that keeps nothing.
bool RunOp(benchmark::State& state, const void* data, size_t length, bool encrypt)
{
    // The stream is created inside the call in both modes, so growing the memory stream belongs to
    // the measured time.
    if (state.range(0) == 1) {
        CountingStream out;
        return Crypt_SymmKeyOp(data, length, out, encrypt, false, 2);
    }
    wxMemoryOutputStream out;
    return Crypt_SymmKeyOp(data, length, out, encrypt, false, 2);
}

void ContainerWrap(benchmark::State& state)
{
    const long faults = MinorFaults();
    for (auto _ : state) benchmark::DoNotOptimize(RunOp(state, Plain().data(), kSize, true));
    CountFaults(state, faults);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void ContainerUnwrap(benchmark::State& state)
{
    // Wrapped before the fault baseline and the loop, so only unwrapping is counted.
    const std::string stored = WrapOnce();
    const long faults = MinorFaults();
    for (auto _ : state) benchmark::DoNotOptimize(RunOp(state, stored.data(), stored.size(), false));
    CountFaults(state, faults);
    // Counts plaintext bytes, not the slightly longer container, so the rates of both directions
    // and of the raw cipher compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// Raw EVP AES-256-CBC over the same bytes into a buffer of the final size. range(0): 0 the
// cipher alone; 1 with the key derivation of format 2 (PBKDF2-HMAC-SHA-512, 1000
// iterations); 2 also with a fresh result buffer per call handed to a memory stream, as a
// one-shot call that returns its result must do.
void RawAes(benchmark::State& state, bool encrypt)
{
    // Argument 2 sets both flags, so it includes the derivation of argument 1.
    const bool derive = state.range(0) != 0;
    const bool fresh = state.range(0) == 2;
    // The spare 32 bytes hold the CBC padding. 1048576 is a multiple of 16, so encryption adds a
    // full block and yields 1048592 bytes.
    std::vector<unsigned char> out(kSize + 32);
    unsigned char salt[16] = {1, 2, 3};
    // The first 32 bytes are the AES-256 key, the last 16 the IV.
    unsigned char keyIv[48] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::string stored = encrypt ? std::string() : WrapOnce();
    // When decrypting, the ciphertext starts at byte 24 of the container, and bytes 8 to 23 are
    // the salt copied below.
    const unsigned char* in = encrypt ? Plain().data() : reinterpret_cast<const unsigned char*>(stored.data()) + 24;
    const int inLength = encrypt ? int(kSize) : int(stored.size() - 24);
    if (!encrypt) std::copy(stored.begin() + 8, stored.begin() + 24, salt);
    // Derived once up front so that argument 0, which skips the derivation in the loop, still has
    // its key.
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kPass), 32, salt, 16, 1000, EVP_sha512(), 48, keyIv);
    const long faults = MinorFaults();
    for (auto _ : state) {
        if (derive)
            PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kPass), 32, salt, 16, 1000, EVP_sha512(), 48, keyIv);
        int n = 0, m = 0;
        std::vector<unsigned char> buffer;
        // The allocation and the zero fill of resize happen inside the loop on purpose: they are
        // the cost of a fresh result.
        if (fresh) buffer.resize(kSize + 32);
        unsigned char* to = fresh ? buffer.data() : out.data();
        // Starts the context again with the same key and IV; after the final call it cannot simply
        // take more data.
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keyIv, keyIv + 32, encrypt ? 1 : 0);
        EVP_CipherUpdate(ctx, to, &n, in, inLength);
        // Writes behind the n bytes already produced. Encrypting gives n = 1048576 and m = 16;
        // decrypting holds the last block back for the padding check and ends with m = 0.
        EVP_CipherFinal_ex(ctx, to + n, &m);
        if (fresh) {
            wxMemoryOutputStream stream;
            stream.Write(to, size_t(n + m));
        }
        benchmark::DoNotOptimize(to);
    }
    CountFaults(state, faults);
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
// Used by both password benchmarks, so a change keeps the pair comparable.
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
        // 21 is the password's length without a terminator. The digest lookup by name is part of
        // the measured call.
        benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC("correct horse battery", 21, salt, 32, kIterations,
                                                   EVP_get_digestbyname("sha512"), 64, out));
    }
}

// ---------------------------------------------------------------------------------
// Whole-process unwrap of a large container file: this program's own child mode (read
// the file into memory, unwrap it into a file stream) beside "openssl enc -d" over the
// same file, both timed from spawn to exit in the same run, with their peak RSS.

constexpr size_t kLargeSize = size_t(256) << 20;
// Spawned as the first argument and matched in main, so both sides stay in step through this
// constant.
const char kUnwrapMode[] = "--unwrap-file";

// The child mode: unwraps the format-1 container at `in` into the file `out`.
int UnwrapFile(const char* in, const char* out)
{
    // The exit codes tell the stages apart: 3 for opening, sizing, reading or creating a file, 1
    // for a failed unwrap or close, 0 for success.
    const int fd = open(in, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return 3;
    const size_t size = size_t(st.st_size);
    // A plain new[] leaves the bytes unset, which spares a 256 MiB zero fill before the read; an
    // empty file still gets one byte.
    std::unique_ptr<unsigned char[]> data(new unsigned char[size ? size : 1]);
    size_t got = 0;
    while (got < size) {
        // read may return less than asked, so the loop goes on from got. Zero before the full size
        // means the file became shorter and counts as failure.
        const ssize_t n = read(fd, data.get() + got, size - got);
        if (n <= 0) return 3;
        got += size_t(n);
    }
    close(fd);
    wxFileOutputStream stream(out);
    if (!stream.IsOk()) return 3;
    // The conditional covers the whole && expression: the exit code is 0 only if the unwrap and
    // the close both succeed.
    return Crypt_SymmKeyOp(data.get(), size, stream, false, false, 1) && stream.Close() ? 0 : 1;
}

// ok starts as false, so each early return from Spawn reports a failed run.
struct ChildRun {
    double seconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

// Runs one command and waits for it. args is taken by value because argv points into its strings,
// which must stay alive and unmoved until the spawn.
ChildRun Spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); // openssl's advice on -pbkdf2
    // posix_spawnp searches PATH for a bare name such as openssl and uses a name with a slash as
    // it stands.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    // wait4 returns the usage of this one child, so the peak is not mixed with that of earlier
    // children.
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux gives ru_maxrss in KiB: 262144 becomes 256 MiB.
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Owns the temporary directory. rmdir removes only an empty one, so any other file put there must
// be deleted first, as MakeLargeFiles does with the plaintext.
struct LargeFiles {
    std::string dir, pass, container, out;
    bool ok = false;
    ~LargeFiles()
    {
        for (const std::string* f : {&pass, &container, &out}) unlink(f->c_str());
        rmdir(dir.c_str());
    }
};

// A 256 MiB plaintext wrapped by the openssl command in format 1.
bool MakeLargeFiles(LargeFiles& files)
{
    char dir[] = "/tmp/vyk_bench_XXXXXX";
    if (!mkdtemp(dir)) return false;
    files.dir = dir;
    files.pass = files.dir + "/pass";
    files.container = files.dir + "/container";
    files.out = files.dir + "/out";
    const std::string plain = files.dir + "/plain";
    FILE* f = std::fopen(files.pass.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%s\n", reinterpret_cast<const char*>(kPass));
    std::fclose(f);
    f = std::fopen(plain.c_str(), "w");
    if (!f) return false;
    std::vector<unsigned char> block(1 << 20);
    // 256 rounds of a 1 MiB block, so the whole plaintext is never in memory.
    for (size_t done = 0; done < kLargeSize; done += block.size()) {
        RAND_bytes(block.data(), int(block.size()));
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
    const ChildRun wrap = Spawn({"openssl", "enc", "-aes-256-cbc", "-md", "md5", "-pass", "file:" + files.pass,
                                 "-in", plain, "-out", files.container});
    unlink(plain.c_str());
    return wrap.ok;
}

void WholeProcessUnwrap256MiB(benchmark::State& state)
{
    LargeFiles files;
    if (!MakeLargeFiles(files)) {
        state.SkipWithError("no openssl command or no room for the files");
        return;
    }
    double ours = 0, theirs = 0, oursPeak = 0, theirsPeak = 0;
    for (auto _ : state) {
        const ChildRun openssl = Spawn({"openssl", "enc", "-d", "-aes-256-cbc", "-md", "md5", "-pass",
                                        "file:" + files.pass, "-in", files.container, "-out", files.out});
        // /proc/self/exe resolves to this same program in the child too. Its output replaces the
        // file that openssl has just written.
        const ChildRun own = Spawn({"/proc/self/exe", kUnwrapMode, files.container, files.out});
        if (!openssl.ok || !own.ok) {
            state.SkipWithError("an unwrap failed");
            return;
        }
        // Only this program's run becomes the benchmark time; the openssl run appears in the
        // counters.
        state.SetIterationTime(own.seconds);
        ours += own.seconds;
        theirs += openssl.seconds;
        oursPeak = std::max(oursPeak, own.peakMiB);
        theirsPeak = std::max(theirsPeak, openssl.peakMiB);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["openssl_ms"] = theirs / n * 1e3;
    // Below 1 means that this program was faster. Peaks are the maximum over the runs, times the
    // mean.
    state.counters["ratio"] = ours / theirs;
    state.counters["ours_peak_MiB"] = oursPeak;
    state.counters["openssl_peak_MiB"] = theirsPeak;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

} // namespace

BENCHMARK(ContainerWrap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawAesEncrypt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(ContainerUnwrap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawAesDecrypt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(PasswordHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawPbkdf2)->Unit(benchmark::kMicrosecond);
// Three fixed iterations, as each one starts two processes over 256 MiB. UseManualTime makes the
// library take the value given to SetIterationTime.
BENCHMARK(WholeProcessUnwrap256MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Has to come before RunBenchmarks, so that the child unwraps its file instead of starting the
    // benchmarks again.
    if (argc == 4 && std::strcmp(argv[1], kUnwrapMode) == 0) {
        wxInitializer init;
        // The passphrase loaded by the parent lives in the parent's memory, so the child loads its
        // own.
        if (!init.IsOk() || !Provision()) return 2;
        return UnwrapFile(argv[2], argv[3]);
    }
    return VykBench::RunBenchmarks(argc, argv, Provision);
}
