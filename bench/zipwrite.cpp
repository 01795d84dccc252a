// Archiving a tree and extracting it again, ours beside the zip and unzip commands over the
// same tree (about 40 MiB in 400 files across 20 folders, half text-like, half poorly
// compressible), each timed whole. Extraction is into a fresh folder each time.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <cstdlib>
#include <random>
#include <string>
#include <wx/filename.h>
#include "zip/Zip.h"

namespace {

// Everything the benchmarks read or write lives under one temporary folder, dir: the source tree,
// both archives and each benchmark's own output. The destructor therefore only has to remove that
// folder.
struct Tree {
    std::string dir, src, ourZip, anchorZip;
    Tree()
    {
        char pattern[] = "/tmp/vyk_bench_zipwrite_XXXXXX";
        dir = mkdtemp(pattern);
        src = dir + "/src";
        ourZip = dir + "/ours.zip";
        anchorZip = dir + "/anchor.zip";
        // The fixed seed gives the same bytes on every run, so figures from different runs measure
        // the same input.
        std::mt19937 random(42);
        std::string text;
        const char* words[] = {"agent ", "event ", "status ", "config ", "value=", "12345 ", "\n", "module "};
        for (int f = 0; f < 20; ++f) {
            const std::string folder = src + "/d" + std::to_string(f) + "/sub";
            std::system(("mkdir -p '" + folder + "'").c_str());
            for (int i = 0; i < 20; ++i) {
                std::string data;
                data.reserve(100 * 1024);
                const bool textual = i % 2 == 0;
                // A text file can end up to 6 bytes over 102,400, since words are appended whole
                // and the longest has 7 characters. The other files draw single characters from 64
                // values (32 to 95), about 6 bits of chance per byte, so compression can save
                // roughly a quarter at best.
                while (data.size() < 100 * 1024) {
                    if (textual) data += words[random() % 8];
                    else data += char(random() % 64 + 32);
                }
                FILE* out = std::fopen((folder + "/f" + std::to_string(i) + ".dat").c_str(), "wb");
                std::fwrite(data.data(), 1, data.size(), out);
                std::fclose(out);
            }
        }
        VykCore::Zip(wxFileName(ourZip), wxFileName::DirName(src));
        // The cd makes the entry names relative to src. Both extraction sides read this one
        // archive, so they differ only in the extractor.
        std::system(("cd '" + src + "' && zip -qr '" + anchorZip + "' .").c_str());
    }
    ~Tree() { std::system(("rm -rf '" + dir + "'").c_str()); }
    void Clear(const std::string& dest) const { std::system(("rm -rf '" + dest + "'").c_str()); }
};

Tree& TheTree()
{
    // Built on the first call and removed at program exit. Each benchmark calls this before its
    // loop, which keeps the building of the tree out of the timings.
    static Tree tree;
    return tree;
}

void BM_ZipOurs(benchmark::State& state)
{
    const Tree& t = TheTree();
    const std::string out = t.dir + "/bench-ours.zip";
    for (auto _ : state)
        if (!VykCore::Zip(wxFileName(out), wxFileName::DirName(t.src))) state.SkipWithError("zip failed");
}
BENCHMARK(BM_ZipOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZipAnchor(benchmark::State& state)
{
    const Tree& t = TheTree();
    const std::string out = t.dir + "/bench-anchor.zip";
    // zip updates an archive that already exists, so the old one is deleted first to make each
    // pass a full write. That deletion and the shell's start are part of the timed figure.
    const std::string command = "cd '" + t.src + "' && rm -f '" + out + "' && zip -qr '" + out + "' .";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
}
BENCHMARK(BM_ZipAnchor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnzipOurs(benchmark::State& state)
{
    const Tree& t = TheTree();
    const std::string dest = t.dir + "/dest-ours";
    for (auto _ : state) {
        // Deleting the previous output is not extraction work, so the clock stops for it.
        state.PauseTiming();
        t.Clear(dest);
        state.ResumeTiming();
        if (!VykCore::Unzip(wxFileName(t.anchorZip), wxFileName::DirName(dest))) state.SkipWithError("unzip failed");
    }
}
BENCHMARK(BM_UnzipOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same archive again over the extracted tree: every file is found unchanged.
void BM_UnzipOursUnchanged(benchmark::State& state)
{
    const Tree& t = TheTree();
    const std::string dest = t.dir + "/dest-unchanged";
    // This untimed pass fills dest, so even the first timed pass meets files already in place.
    VykCore::Unzip(wxFileName(t.anchorZip), wxFileName::DirName(dest));
    for (auto _ : state)
        if (!VykCore::Unzip(wxFileName(t.anchorZip), wxFileName::DirName(dest))) state.SkipWithError("unzip failed");
}
BENCHMARK(BM_UnzipOursUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnzipAnchor(benchmark::State& state)
{
    const Tree& t = TheTree();
    const std::string dest = t.dir + "/dest-anchor";
    // The -o option overwrites without asking; a prompt would stall the run.
    const std::string command = "unzip -qo '" + t.anchorZip + "' -d '" + dest + "'";
    for (auto _ : state) {
        state.PauseTiming();
        t.Clear(dest);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
    }
}
BENCHMARK(BM_UnzipAnchor)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) { return VykBench::RunBenchmarks(argc, argv); }
