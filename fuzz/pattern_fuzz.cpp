// Parsing of decrypted trusted-CA pattern content: any bytes give false or a store whose
// certificate count matches what it holds, never a read past the content.
#include "common/crypto/TrustCAPatternLight.h"

#include <openssl/x509_vfy.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxLog::SetLogLevel(wxLOG_FatalError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so that the sanitizer sees any read past the end.
    std::vector<unsigned char> plain(data, data + size);
    VykCore::TrustCATarget target;
    target.store = X509_STORE_new();
    if (!target.store) return 0;
    const bool ok = VykCore::TrustCAPatternLight::ProcessPatternContent(plain.data(), plain.size(), target);
    const int held = X509_STORE_get0_objects(target.store) ? sk_X509_OBJECT_num(X509_STORE_get0_objects(target.store)) : 0;
    if (ok && size == 0) std::abort();
    if (static_cast<uint32_t>(held) > target.certificateCount) std::abort();
    X509_STORE_free(target.store);
    return 0;
}
