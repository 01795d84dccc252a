// Parsing a configuration-like document of 1 MiB into records, beside Expat with
// empty handlers over the same bytes (the anchor).
#include <benchmark/benchmark.h>
#include "BenchMain.h"

#include <expat.h>
#include <string>
#include <wx/mstream.h>

#include "xml/XMLObject.h"

using namespace VykCore;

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

const std::string& Document()
{
    static const std::string doc = [] {
        std::string s = "<Configuration version=\"3\">\n <Destinations>\n";
        for (int i = 0; s.size() < (1u << 20); ++i) {
            s += "  <Destination id=\"" + std::to_string(i) + "\" name=\"destination " + std::to_string(i) +
                 "\" appliesTo=\"servers &amp; workstations\" facility=\"20\" forwardLogs=\"true\""
                 " host=\"syslog" + std::to_string(i) + ".example.com\" port=\"514\" format=\"1\""
                 " password=\"s3cr&quot;et\" tags=\"a,b,c\" stamp=\"1700000000000\" unknown=\"x\"/>\n";
        }
        return s + " </Destinations>\n</Configuration>\n";
    }();
    return doc;
}

void BM_ExpatEmptyHandlers(benchmark::State& state)
{
    const std::string& doc = Document();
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
BENCHMARK(BM_ExpatEmptyHandlers)->Unit(benchmark::kMillisecond);

// The parse creates and fills one record per element; with `teardown` the timing
// also covers destroying them again.
void ParseIntoRecords(benchmark::State& state, bool teardown)
{
    const std::string& doc = Document();
    size_t records = 0;
    for (auto _ : state) {
        Configuration* config = new Configuration;
        wxMemoryInputStream in(doc.data(), doc.size());
        if (config->FromXML(in) != 0)
            state.SkipWithError("parse failed");
        records = config->destinations.Children().size();
        if (!teardown)
            state.PauseTiming();
        delete config;
        if (!teardown)
            state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records);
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
BENCHMARK(BM_ParseIntoRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIntoRecordsAndDestroy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
