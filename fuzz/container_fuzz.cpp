// Unwrapping of untrusted "Salted__" containers, plain and compressed, in both formats;
// and every wrap must unwrap to its input.
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/SymmKeyOp.h"

#include <wx/log.h>
#include <wx/mstream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxLog::SetLogLevel(wxLOG_FatalError); // the messages of refused inputs would drown the run
    char dir[] = "/tmp/vyk_fuzz_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string path = std::string(dir) + "/secrets";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) std::abort();
    // The pass phrase of the seed corpus: "vyk-test-pass-phrase-0123456789!".
    std::fputs("container.passphrase=dnlrLXRlc3QtcGFzcy1waHJhc2UtMDEyMzQ1Njc4OSE=\n", f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
    if (!VykCore::ProvisionedSecrets::Load(path)) std::abort();
    unlink(path.c_str());
    rmdir(dir);
    return 0;
}

// First byte: bit 0 format 1 (else 2), bit 1 compressed, bit 2 wrap and unwrap instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int format = (data[0] & 1) ? 1 : 2;
    const bool zlib = (data[0] & 2) != 0;
    const bool roundTrip = (data[0] & 4) != 0;
    ++data;
    --size;
    wxMemoryOutputStream out;
    const bool ok = VykCore::Crypt_SymmKeyOp(data, size, out, roundTrip, zlib, format);
    if (!ok && out.GetSize() != 0) std::abort(); // a failure wrote output
    if (!roundTrip) return 0;
    if (!ok) std::abort();
    std::string stored(out.GetSize(), '\0');
    out.CopyTo(&stored[0], stored.size());
    wxMemoryOutputStream back;
    const bool unwrapped = VykCore::Crypt_SymmKeyOp(stored.data(), stored.size(), back, false, zlib, format);
    if (size == 0) return unwrapped ? (std::abort(), 0) : 0; // nothing comes back from an empty plaintext
    if (!unwrapped || back.GetSize() != size) std::abort();
    std::string plain(size, '\0');
    back.CopyTo(&plain[0], size);
    if (std::memcmp(plain.data(), data, size) != 0) std::abort();
    return 0;
}
