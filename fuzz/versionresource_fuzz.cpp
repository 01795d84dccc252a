// Reads arbitrary bytes as a PE file's version resource: headers, section table, resource
// directories and version blocks are all taken from the input.
#include "FuzzSupport.h"
#include <cstddef>
#include <cstdint>

#include "hmd/VersionResource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VykFuzz::QuietFramework();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VykCore::VersionResource vr;
    VykCore::ParseVersionResource(data, size, vr);
    wxString s;
    for (const auto& t : vr.translations) vr.Find(t.first, t.second, L"CompanyName", s);
    return 0;
}
