// Untrusted inputs of the system services: counter paths from scripts, the registry's store
// file and dump records read back. The first byte picks the reader.
#include "FuzzSupport.h"
#include "msw/PdhQuery.h"
#include "platform/CrashDump.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VykFuzz::QuietFramework();
    // A writable array, because mkdtemp replaces the X's in place; each process gets a folder of
    // its own.
    char dir[] = "/tmp/vyk_fuzz_sys_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_dir = dir;
    if (!VykPlatform::SetRoot(g_dir)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no reader to pick, and size - 1 would wrap round.
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        VykCore::Pdh::CounterPath p;
        // A path may be refused, but an accepted one must name both an object and a counter.
        if (VykCore::Pdh::ParseCounterPath(input, p) && (p.object.empty() || p.counter.empty())) std::abort();
        VykCore::Pdh::HQUERY q = nullptr;
        VykCore::Pdh::OpenQuery(&q);
        VykCore::Pdh::HCOUNTER c = nullptr;
        // c_str() ends at the first zero byte, so this call may see less of the input than
        // ParseCounterPath did.
        VykCore::Pdh::AddEnglishCounter(q, wxString::FromUTF8(input.c_str()), &c);
        VykCore::Pdh::CloseQuery(q);
        break;
    }
    case 1: {
        const std::string path = VykPlatform::RegistryPath();
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(input.data(), 1, input.size(), f);
        // Closing flushes the bytes, so the file is complete before the key is opened.
        std::fclose(f);
        VykPlatform::RegistryKey key;
        // Values are listed only when the key opens; damaged content that makes Open fail is a
        // normal outcome.
        if (key.Open("HKLM\\SOFTWARE\\x", VykPlatform::RegOpen::Existing)) {
            std::vector<std::pair<std::string, VykPlatform::RegValue>> values;
            key.Values(values);
        }
        break;
    }
    case 2: {
        // One fixed name, overwritten by each input of this kind, so the folder does not fill up.
        const std::string path = g_dir + "/record.dmp";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        VykPlatform::CrashRecord rec;
        VykPlatform::ReadCrashRecord(path, rec);
        break;
    }
    }
    return 0;
}
