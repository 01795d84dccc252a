// One masked log line through a worker's log target (format, mask, append to the rotating
// file with open, one write and close) beside raw writes of the same bytes: the anchor is
// write(2) of the finished line to a file kept open in append mode; a second anchor opens,
// writes and closes per line, as the log files do so that rotation never loses a line.
#include "common/domain/Domain.h"
#include "logging/sinks/Log2Disk.h"
#include "logging/sinks/LogFormatter.h"
#include "logging/LogSensitive.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

using VykCore::CDom;

namespace {

std::string s_work;
CDom* s_dom = nullptr;
const wxString kMessage = "connecting to broker.example.com:8883 with password=s3cr3t-value";

wxLogRecordInfo Record()
{
    return wxLogRecordInfo("http/Client.cpp", 120, "VykCore::CClient::Connect", nullptr);
}

// The bytes the target writes for the message.
std::string FinishedLine()
{
    VykCore::CLogFormatter formatter;
    VykCore::CLogSensitive filter;
    wxString line = formatter.Format(wxLOG_Message, kMessage, Record()), masked;
    if (filter.HideSensitiveDetails(line, masked)) line = masked;
    const wxScopedCharBuffer utf8 = line.utf8_str();
    return std::string(utf8.data(), utf8.length()) + "\n";
}

void BM_LogLineToRotatingFile(benchmark::State& state)
{
    VykCore::CLog2Disk target;
    const wxLogRecordInfo info = Record();
    for (auto _ : state) target.LogRecord(wxLOG_Message, kMessage, info);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FinishedLine().size()));
}
BENCHMARK(BM_LogLineToRotatingFile);

void BM_RawWriteAnchor(benchmark::State& state)
{
    const std::string line = FinishedLine();
    const std::string path = s_work + "/anchor.log";
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_RawWriteAnchor);

void BM_RawOpenWriteCloseAnchor(benchmark::State& state)
{
    const std::string line = FinishedLine();
    const std::string path = s_work + "/anchor2.log";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_RawOpenWriteCloseAnchor);

bool SetUp()
{
    char pattern[] = "/tmp/vyk_bench_logfiles_XXXXXX";
    if (!mkdtemp(pattern)) return false;
    s_work = pattern;
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    wxLogNull quiet;   // the domain need not find the agent's modules
    s_dom = CDom::New("bench.logfiles");
    if (!s_dom) return false;
    s_dom->Set("app.path.work", s_work);
    s_dom->Set("app.background", true);
    s_dom->Set("vyk.log.maxSize", int64_t(100));
    s_dom->Set("vyk.log.maxFiles", int64_t(2));
    CDom::SetThreadDom(s_dom);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, SetUp);
    if (!s_work.empty()) {
        const std::string cmd = "rm -rf '" + s_work + "'";
        (void)std::system(cmd.c_str());
    }
    return rc;
}
