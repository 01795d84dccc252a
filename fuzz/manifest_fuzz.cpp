// Manifest parsing and entry lookup over hostile text: the first line is the path looked up,
// the rest the manifest. Whatever entry is found names the end of the path at a folder
// boundary; nothing reads past the input.
#include "common/crypto/PackageVerification.h"

#include <wx/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxLog::SetLogLevel(wxLOG_FatalError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const void* nl = std::memchr(text, '\n', size);
    const size_t pathLength = nl ? static_cast<const char*>(nl) - text : size;
    const std::string path(text, pathLength);
    const size_t rest = nl ? size - pathLength - 1 : 0;
    std::vector<char> manifest(text + size - rest, text + size); // exact copy for the sanitizer
    std::vector<VykCore::ManifestEntry> entries;
    VykCore::ParseManifest(manifest.data(), manifest.size(), entries);
    for (const VykCore::ManifestEntry& e : entries)
        if (e.name.size() > manifest.size()) std::abort();
    const VykCore::ManifestEntry* found = VykCore::FindManifestEntry(entries, path);
    if (found) {
        const std::string& n = found->name;
        if (n.empty() || n.size() > path.size() || path.compare(path.size() - n.size(), n.size(), n) != 0)
            std::abort();
        if (n.size() < path.size()) {
            const char before = path[path.size() - n.size() - 1];
            if (before != '/' && before != '\\' && n[0] != '/' && n[0] != '\\') std::abort();
        }
    }
    return 0;
}
