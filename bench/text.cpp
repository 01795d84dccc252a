// Throughput of the text encoders and decoders over a 64 KiB body.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <string>
#include <wx/strconv.h>
#include "common/StringUtil.h"

namespace {

// Byte i is i * 131 + (i >> 7), cut to eight bits: 0, 131, 6 for i = 0, 1, 2, and 129 at i = 128,
// where the shift first adds one. The pattern repeats after 32 KiB and holds every byte value, so
// the encoders also meet NUL bytes and bytes above 0x7F.
std::string Body()
{
    std::string s(64 * 1024, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 131 + (i >> 7));
    return s;
}

void BM_ToHex(benchmark::State& state)
{
    const std::string body = Body();
    for (auto _ : state) benchmark::DoNotOptimize(VykCore::toHexString(body));
    state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}

// The rate counts hex characters read, not bytes produced, so it can't be set directly against
// that of BM_ToHex.
void BM_FromHex(benchmark::State& state)
{
    const wxString hex = VykCore::toHexString(Body());
    for (auto _ : state) benchmark::DoNotOptimize(VykCore::fromHexString(hex));
    state.SetBytesProcessed(int64_t(state.iterations() * hex.length()));
}

void BM_ToBase64(benchmark::State& state)
{
    const std::string body = Body();
    for (auto _ : state) benchmark::DoNotOptimize(VykCore::toBase64StringASCII(body, true));
    state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}

void BM_FromBase64(benchmark::State& state)
{
    const std::string b64 = VykCore::toBase64StringASCII(Body(), true);
    // Passing c_str() without a length works because Base64 text holds no NUL, whatever the
    // encoded body held.
    for (auto _ : state) benchmark::DoNotOptimize(VykCore::FromBase64(b64.c_str()));
    state.SetBytesProcessed(int64_t(state.iterations() * b64.size()));
}

void BM_XMLSanitize(benchmark::State& state)
{
    const std::string body = Body();
    // ISO 8859-1 maps each byte to the character of the same number, so the conversion can't fail
    // on this body and text keeps 65,536 characters, control characters included.
    const wxString text(body.data(), wxConvISO8859_1, body.size());
    for (auto _ : state) benchmark::DoNotOptimize(VykCore::XMLSanitize(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.length()));
}

void BM_URLEncode(benchmark::State& state)
{
    const std::string body = Body();
    const wxString text(body.data(), wxConvISO8859_1, body.size());
    for (auto _ : state) benchmark::DoNotOptimize(VykCore::URLEncode(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.length()));
}

// Bytes that are mostly legal UTF-8 with a bad byte now and then, shown as log text: ours
// beside the framework's octal-escaping converter (the anchor).
std::string MostlyUtf8()
{
    // Each piece is 19 bytes and the loop stops at the first multiple past 64 KiB: 3,450 pieces,
    // 65,550 bytes. 0xFF never occurs in legal UTF-8, so each piece has exactly one bad byte.
    std::string s;
    while (s.size() < 64 * 1024) s += "caf\xC3\xA9 \xE2\x82\xAC text \\ \xFF ";
    return s;
}

void BM_BytesKeptAsText(benchmark::State& state)
{
    const std::string body = MostlyUtf8();
    for (auto _ : state) benchmark::DoNotOptimize(VykCore::BytesToWxStringKeepingBytes(body.data(), body.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}

void BM_BytesKeptAsTextAnchor(benchmark::State& state)
{
    const std::string body = MostlyUtf8();
    // Made once outside the loop, so only the conversion is timed.
    const wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_OCTAL);
    for (auto _ : state) benchmark::DoNotOptimize(wxString(body.data(), conv, body.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}

} // namespace

BENCHMARK(BM_ToHex);
BENCHMARK(BM_FromHex);
BENCHMARK(BM_ToBase64);
BENCHMARK(BM_FromBase64);
BENCHMARK(BM_XMLSanitize);
BENCHMARK(BM_URLEncode);
BENCHMARK(BM_BytesKeptAsText);
BENCHMARK(BM_BytesKeptAsTextAnchor);

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
