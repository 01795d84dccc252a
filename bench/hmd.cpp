// Host-metadata queries beside the system's own tools over the same data:
// - the listen-port and connection queries over 10,000 open sockets beside `ss -tan`;
// - the directory listing of a 100,000-file tree beside `find -printf` of the same names;
// - hashing a 10,000-record result beside a raw SHA-1 of the same bytes, alone and with the
//   building of the records;
// - the services query beside `systemctl list-units` (only where systemd runs).
#include <benchmark/benchmark.h>
#include "BenchMain.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <wx/log.h>

#include "common/domain/Domain.h"
#include "hmd/queries/HmdQueries.h"
#include "hmd/HostMetaData.h"
#include "msw/ConnectionTables.h"
#include "msw/HmdServices.h"
#include "platform/ServiceTable.h"

// Times calls made inside this process against child processes or a plain digest over like data,
// with the same argument on both sides where a pair takes one. The sockets and the file tree are
// costly, so a benchmark asks for them before its timed loop and they stay in globals for later
// benchmarks. The tool side goes through RunQuiet, so its figures include starting the program and
// waiting for its end. For the hash group, BuildRecords makes synthetic records and FillResult
// also flattens them into the bytes that the raw digest reads. main supplies a setup step that
// makes a domain, and removes the tree once the benchmarks are over.
extern "C" char** environ;

namespace {

using namespace VykCore;

// Runs a program with its output thrown away; true when it exited with 0.
bool RunQuiet(const std::vector<const char*>& args)
{
    // These actions are carried out in the child, so this process keeps its own output while the
    // tool still has to write its rows.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp wants an array of non-const pointers ended by a null, hence the cast and the
    // extra element. The strings themselves are not copied and must outlive the call.
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, not through errno. The program is looked up in
    // PATH, so a bare name such as "ss" is enough.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    // Waiting here puts the tool's whole run inside the caller's timing and leaves no zombie
    // behind after each iteration.
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so WIFEXITED is tested first and such an end
    // counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- 10,000 sockets: 5,000 listeners and 2,500 connections (both ends) on loopback ----

std::vector<int> g_sockets;

// The sockets stay open after the call, so the benchmarks that use them look at one and the same
// set. The first 5,000 entries of g_sockets are the listeners, in the order of ports; the
// connection ends follow in pairs.
bool OpenSockets()
{
    if (!g_sockets.empty()) return true;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // 10,000 descriptors plus those already open need more than a common soft limit. The soft
    // limit may not pass the hard one: with a soft limit of 1024 and a hard one of 4096 this asks
    // for 4096, and a later socket call then fails.
    if (rl.rlim_cur < 12000) {
        rl.rlim_cur = rl.rlim_max < 12000 ? rl.rlim_max : 12000;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<uint16_t> ports;
    for (int i = 0; i < 5000; ++i) {
        // Close-on-exec keeps the thousands of descriptors out of the tools started by RunQuiet;
        // otherwise ss would itself hold every socket it lists.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in sa is still 0, so the kernel picks a free one for each listener. A backlog
        // of 4 is plenty, as no listener gets more than one connection from here.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) return false;
        socklen_t n = sizeof sa;
        // Reads back the port the kernel chose; the connecting loop needs it.
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
        ports.push_back(ntohs(sa.sin_port));
        g_sockets.push_back(fd);
    }
    // Each of the first 2,500 listeners gets one connection, which adds two descriptors: 5,000 + 2
    // * 2,500 = 10,000.
    for (int i = 0; i < 2500; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(ports[size_t(i)]);
        // One thread can play both ends because the kernel completes a loopback connection from
        // the listen queue, before accept4 is called.
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
        const int s = accept4(g_sockets[size_t(i)], nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) return false;
        g_sockets.push_back(c);
        g_sockets.push_back(s);
    }
    return true;
}

// The hash is part of the timed work. With argument 0 the count is 0, so the query is told of no
// arguments although the pointer is still passed.
void BM_ListenPorts(benchmark::State& state)
{
    if (!OpenSockets()) {
        state.SkipWithError("cannot open 10,000 sockets");
        return;
    }
    const wxString detailed = L"detailed";
    for (auto _ : state) {
        CHostMetaDataQueryResult r;
        GetHmdListenPorts(r, state.range(0) ? 1 : 0, &detailed);
        r.ComputeHash();
        benchmark::DoNotOptimize(r.GetHash());
    }
}

void BM_TcpConnections(benchmark::State& state)
{
    if (!OpenSockets()) {
        state.SkipWithError("cannot open 10,000 sockets");
        return;
    }
    for (auto _ : state) {
        // New vectors in each iteration keep the cost of growing them in the figure.
        std::vector<CConnectionTableEntryEx> v4;
        std::vector<CConnectionTableEntryExV6> v6;
        DoGetTcpTable(false, state.range(0) != 0, v4, v6);
        benchmark::DoNotOptimize(v4.data());
    }
}

// Anchor: ss over the same sockets, every TCP row numerically (with owners: -p).
void BM_SsTan(benchmark::State& state)
{
    if (!OpenSockets()) {
        state.SkipWithError("cannot open 10,000 sockets");
        return;
    }
    const char* flags = state.range(0) ? "-tanp" : "-tan";
    for (auto _ : state)
        if (!RunQuiet({"ss", flags})) state.SkipWithError("ss failed");
}

// ---- a tree of 100,000 files (100 folders of 1,000) ----

std::string g_tree;

// Makes empty files named like d0/file0.txt up to d99/file999.txt.
bool MakeTree()
{
    if (!g_tree.empty()) return true;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vyk_bench_tree_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_tree = tmpl;
    for (int d = 0; d < 100; ++d) {
        const std::string dir = g_tree + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0700) != 0) return false;
        for (int f = 0; f < 1000; ++f) {
            const std::string path = dir + "/file" + std::to_string(f) + ".txt";
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            close(fd);
        }
    }
    return true;
}

void BM_DirectoryListing(benchmark::State& state)
{
    if (!MakeTree()) {
        state.SkipWithError("cannot make the tree");
        return;
    }
    // The pattern is searched for as a name ending in ".txt"; argument 1 turns it on, as in
    // BM_FindPrintf.
    const wxString args[] = {wxString::FromUTF8(g_tree.c_str()), state.range(0) ? L"\\.txt$" : L"", L"-1"};
    for (auto _ : state) {
        CHostMetaDataQueryResult r;
        GetHmdDirectoryListing(r, 3, args);
        benchmark::DoNotOptimize(r.GetHostMetaDatas().Count());
    }
}

// Anchor: find printing the same relative names, each followed by "|" (with a name test:
// the same pattern).
void BM_FindPrintf(benchmark::State& state)
{
    if (!MakeTree()) {
        state.SkipWithError("cannot make the tree");
        return;
    }
    for (auto _ : state) {
        // find's -regex must match the whole path, hence the leading ".*" in its pattern. Without
        // the pattern the 100 folders are printed too, giving 100,100 names; with it only the
        // 100,000 files.
        if (state.range(0))
            RunQuiet({"find", g_tree.c_str(), "-mindepth", "1", "-regextype", "posix-extended", "-regex", ".*\\.txt$",
                      "-printf", "%P|"});
        else
            RunQuiet({"find", g_tree.c_str(), "-mindepth", "1", "-printf", "%P|"});
    }
}

// ---- hashing 10,000 records (and 1,000, whose records stay in the caches) ----

// The records of a listen-port query, built the way the query builds them.
void BuildRecords(CHostMetaDataQueryResult& r, int records)
{
    for (int i = 0; i < records; ++i) {
        // Numbering from 10000 makes each identifier distinct and, up to 90,000 records, keeps the
        // port at five digits, so records have equal text length.
        const wxString id = wxString::Format("tcp/127.0.0.1/%d", 10000 + i);
        CHostMetaData* m = new CHostMetaData(L"listenPort", id);
        m->AppendAttribute(L"ipVersion", L"4");
        m->AppendAttribute(L"localAddress", L"127.0.0.1");
        m->AppendAttribute(L"port", wxString::Format("%d", 10000 + i));
        m->AppendAttribute(L"process", L"vy_agent");
        m->AppendAttribute(L"path", L"/opt/vyk/bin/vy_agent");
        m->AppendAttribute(L"protocol", L"tcp");
        r.GetHostMetaDatas().AddChild(m);
    }
}

void FillResult(CHostMetaDataQueryResult& r, std::string& bytes, int records)
{
    BuildRecords(r, records);
    for (size_t i = 0; i < r.GetHostMetaDatas().Count(); ++i) {
        const CHostMetaData* m = r.GetHostMetaDatas().At(i);
        bytes += m->GetType().utf8_string() + m->GetIdentifier().utf8_string();
        const XMLObjectPtrList& attrs = m->GetAttributes().Children();
        for (auto a = attrs.GetFirst(); a; a = a->GetNext()) {
            const auto* at = static_cast<const CHostMetaDataAttribute*>(a->GetData());
            bytes += at->GetName().utf8_string();
            for (size_t v = 0; v < at->GetValue().size(); ++v) bytes += at->GetValue()[v].utf8_string();
        }
    }
}

void BM_ComputeHash(benchmark::State& state)
{
    CHostMetaDataQueryResult r;
    std::string bytes;
    FillResult(r, bytes, int(state.range(0)));
    for (auto _ : state) {
        r.ComputeHash();
        benchmark::DoNotOptimize(r.GetHash());
    }
    // The flattened bytes serve here only to state a throughput on the same basis as BM_RawSha1.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Anchor: one SHA-1 over the same bytes, already laid out in memory.
void BM_RawSha1(benchmark::State& state)
{
    CHostMetaDataQueryResult r;
    std::string bytes;
    FillResult(r, bytes, int(state.range(0)));
    // Sized for the largest digest OpenSSL has; SHA-1 fills 20 bytes and n receives that length.
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int n = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The whole path of a query's result: records built fresh, then hashed (ours); the same
// records built, then one SHA-1 over their bytes laid out beforehand (the anchor). Also the
// heap taken per record.
void BM_BuildAndHash(benchmark::State& state)
{
    const int records = int(state.range(0));
    double perRecord = 0;
    for (auto _ : state) {
        // Read before the result exists, so the result object's own heap use is spread over the
        // records as well.
        const size_t before = mallinfo2().uordblks;
        CHostMetaDataQueryResult r;
        BuildRecords(r, records);
        // Taken before ComputeHash so that nothing the hashing allocates is counted. Each
        // iteration overwrites the figure, and the last one is reported.
        perRecord = double(mallinfo2().uordblks - before) / records;
        r.ComputeHash();
        benchmark::DoNotOptimize(r.GetHash());
    }
    state.counters["heap_bytes_per_record"] = perRecord;
}

void BM_BuildAndHashAnchor(benchmark::State& state)
{
    const int records = int(state.range(0));
    std::string bytes;
    {
        // The inner scope destroys this result before timing starts, leaving only the flat bytes,
        // so the timed loop does not run beside a second set of records.
        CHostMetaDataQueryResult r;
        FillResult(r, bytes, records);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        // Destroyed at the end of each iteration, so freeing the records is timed here just as in
        // BM_BuildAndHash.
        CHostMetaDataQueryResult r;
        BuildRecords(r, records);
        unsigned int n = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
}

// ---- services ----

void BM_Services(benchmark::State& state)
{
    if (!VykPlatform::ServiceTable::SystemdRuns()) {
        state.SkipWithError("systemd does not run here: no services to compare with systemctl");
        return;
    }
    for (auto _ : state) {
        CHostMetaDataQueryResult r;
        GetHmdServices(r, 0, nullptr);
        benchmark::DoNotOptimize(r.GetHostMetaDatas().Count());
    }
}

void BM_SystemctlListUnits(benchmark::State& state)
{
    if (!VykPlatform::ServiceTable::SystemdRuns()) {
        state.SkipWithError("systemd does not run here");
        return;
    }
    // "--all" brings in inactive units too, and "--no-pager" keeps systemctl from handing its
    // output to a pager.
    for (auto _ : state) RunQuiet({"systemctl", "list-units", "--all", "--type=service", "--no-pager"});
}

} // namespace

// Each Arg registers a separate run whose value the function reads through state.range(0): a 0 or
// 1 switch here, a record count for the hash group.
BENCHMARK(BM_ListenPorts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpConnections)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsTan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectoryListing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPrintf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeHash)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSha1)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndHash)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndHashAnchor)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Services)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemctlListUnits)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, [] {
        // Silences wxWidgets logging only while the domain is being made; logging resumes when the
        // lambda returns.
        wxLogNull quiet;
        return VykCore::CDom::New(nullptr) != nullptr;
    });
    // g_tree is empty when no directory benchmark was run, for example under a filter, and then
    // there is nothing to remove.
    if (!g_tree.empty()) RunQuiet({"rm", "-rf", g_tree.c_str()});
    return rc;
}
