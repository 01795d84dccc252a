// Hostile bytes as an archive and as an installer log: the central directory, every entry's
// data and local extra field are read without a crash or overrun; a log always decodes to UTF-8
// lines each ended by "\n".
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "msw/InstallerState.h"
#include "zip/ZipDirectory.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VykFuzz::QuietFramework();
    using namespace VykCore;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    static const std::string path = "/tmp/vyk_archive_fuzz_" + std::to_string(getpid()) + ".zip";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ZipDirectory directory;
    if (ReadZipDirectory(wxString::FromUTF8(path.c_str()), directory)) {
        CZipLocalExtraReader extras;
        extras.Open(wxString::FromUTF8(path.c_str()));
        std::vector<char> buffer(4096);
        for (const ZipEntryPlace& place : directory.entries) {
            if (extras.Read(place).size() > 0xffff) abort();
            CZipEntryReader reader;
            if (!reader.Open(wxString::FromUTF8(path.c_str()), place)) continue;
            uint64_t total = 0;
            for (size_t got; (got = reader.Read(buffer.data(), buffer.size())) > 0;) total += got;
            if (reader.AtEnd() && total != place.size) abort();
        }
    }
    std::remove(path.c_str());

    const std::string text = DecodeInstallLog(bytes);
    if (!text.empty() && (text.back() != '\n' || wxString::FromUTF8(text.data(), text.size()).empty())) abort();
    return 0;
}
