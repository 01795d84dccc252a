// Parsing a configuration-like document of 1 MiB and of 64 MiB into records, beside
// Expat with empty handlers over the same bytes (the anchor). The program counts the
// bytes it holds on the heap (every allocation of the process passes through the
// counting functions below), so the parse reports its peak above what was held before
// it, as a multiple of the input, and what the records keep.
#include <benchmark/benchmark.h>
#include "BenchMain.h"

#include <expat.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <wx/mstream.h>

#include "xml/XMLObject.h"

using namespace VykCore;

// ---------------------------------------------------------------------------------
// Counting allocator: the C library's own functions underneath, the usable size of
// every block added to and taken from a running total.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<long long> g_held{0};
std::atomic<long long> g_peak{0};

void Count(void* p, bool add)
{
    if (!p) return;
    const long long n = static_cast<long long>(malloc_usable_size(p));
    if (!add) {
        g_held.fetch_sub(n, std::memory_order_relaxed);
        return;
    }
    const long long now = g_held.fetch_add(n, std::memory_order_relaxed) + n;
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Starts a new peak at what is held now; returns that.
long long ResetPeak()
{
    const long long now = g_held.load();
    g_peak.store(now);
    return now;
}

} // namespace

extern "C" {
void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    Count(p, true);
    return p;
}
void* calloc(size_t n, size_t size)
{
    void* p = __libc_calloc(n, size);
    Count(p, true);
    return p;
}
void* realloc(void* old, size_t n)
{
    const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    if (p || n == 0) {
        g_held.fetch_sub(before, std::memory_order_relaxed);
        Count(p, true);
    }
    return p;
}
void free(void* p)
{
    Count(p, false);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t n)
{
    void* p = __libc_memalign(alignment, n);
    Count(p, true);
    return p;
}
void* aligned_alloc(size_t alignment, size_t n)
{
    return memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    void* p = memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

class Destination : public XMLObject {
public:
    Destination()
    {
        AddAttribute(L"id", &id, 0, true);
        AddAttribute(L"name", &name, false);
        AddAttribute(L"appliesTo", &appliesTo, false);
        AddAttribute(L"facility", &facility, 16);
        AddAttribute(L"forwardLogs", &forwardLogs, false);
        AddAttribute(L"host", &host, false);
        AddAttribute(L"port", &port, 0);
        AddAttribute(L"format", &format, 0);
        AddAttribute(L"password", &password);
        AddAttribute(L"tags", &tags, L',');
        AddAttribute(L"stamp", &stamp, 0LL);
    }
    const wchar_t* GetElementName() const override { return L"Destination"; }
    int id = 0, facility = 0, port = 0, format = 0;
    bool forwardLogs = false;
    long long stamp = 0;
    wxString name, appliesTo, host;
    wxSecureString password;
    wxArrayString tags;
};

class Destinations : public XMLObjectList {
public:
    const wchar_t* GetElementName() const override { return L"Destinations"; }
    const wchar_t* ChildElementName() const override { return L"Destination"; }
    XMLObject* CreateListElement() const override { return new Destination; }
};

class Configuration : public XMLObject {
public:
    Configuration()
    {
        AddAttribute(L"version", &version, 0);
        AddChild(&destinations);
    }
    const wchar_t* GetElementName() const override { return L"Configuration"; }
    int version = 0;
    Destinations destinations;
};

std::string MakeDocument(size_t size)
{
    std::string s = "<Configuration version=\"3\">\n <Destinations>\n";
    s.reserve(size + 1024);
    for (int i = 0; s.size() < size; ++i) {
            s += "  <Destination id=\"" + std::to_string(i) + "\" name=\"destination " + std::to_string(i) +
                 "\" appliesTo=\"servers &amp; workstations\" facility=\"20\" forwardLogs=\"true\""
                 " host=\"syslog" + std::to_string(i) + ".example.com\" port=\"514\" format=\"1\""
                 " password=\"s3cr&quot;et\" tags=\"a,b,c\" stamp=\"1700000000000\" unknown=\"x\"/>\n";
    }
    return s + " </Destinations>\n</Configuration>\n";
}

// range(0): the size in MiB, 1 or 64.
const std::string& Document(const benchmark::State& state)
{
    static const std::string small = MakeDocument(size_t(1) << 20);
    if (state.range(0) == 1) return small;
    static const std::string large = MakeDocument(size_t(64) << 20);
    return large;
}

void BM_ExpatEmptyHandlers(benchmark::State& state)
{
    const std::string& doc = Document(state);
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
        const int ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
        benchmark::DoNotOptimize(ok);
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ExpatEmptyHandlers)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// The parse creates and fills one record per element; with `teardown` the timing
// also covers destroying them again.
void ParseIntoRecords(benchmark::State& state, bool teardown)
{
    const std::string& doc = Document(state);
    size_t records = 0;
    long long peak = 0, kept = 0;
    for (auto _ : state) {
        const long long floor = ResetPeak();
        Configuration* config = new Configuration;
        wxMemoryInputStream in(doc.data(), doc.size());
        if (config->FromXML(in) != 0)
            state.SkipWithError("parse failed");
        records = config->destinations.Children().size();
        peak = std::max(peak, g_peak.load() - floor);
        kept = g_held.load() - floor;
        if (!teardown)
            state.PauseTiming();
        delete config;
        if (!teardown)
            state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records);
    // The heap's peak during the parse above what was held before it, per input byte.
    state.counters["peak_over_input"] = static_cast<double>(peak) / static_cast<double>(doc.size());
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    // What one record keeps once the parse is done.
    state.counters["bytes_per_record"] = records ? static_cast<double>(kept) / static_cast<double>(records) : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_ParseIntoRecords(benchmark::State& state)
{
    ParseIntoRecords(state, false);
}
void BM_ParseIntoRecordsAndDestroy(benchmark::State& state)
{
    ParseIntoRecords(state, true);
}
// One attribute value of range(0) MiB: the reader's chunks grow with the pending token,
// so the time stays linear in its size.
class Holder : public XMLObject {
public:
    Holder() { AddAttribute(L"title", &title, false); }
    const wchar_t* GetElementName() const override { return L"Holder"; }
    wxString title;
};

void BM_ParseHugeAttribute(benchmark::State& state)
{
    const std::string doc = "<Holder title=\"" + std::string(size_t(state.range(0)) << 20, 'z') + "\"/>";
    for (auto _ : state) {
        Holder h;
        wxMemoryInputStream in(doc.data(), doc.size());
        if (h.FromXML(in) != 0 || h.title.length() + 18 != doc.size())
            state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseHugeAttribute)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ParseIntoRecords)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIntoRecordsAndDestroy)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
