#pragma once
// Helpers of the cryptography tests: a private secrets file with a known container
// pass phrase and a temporary folder.
#include "common/crypto/ProvisionedSecrets.h"
#include "TestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace VykTest {

// 32 printable bytes, so that the openssl command can take it from a file.
inline const std::string& TestPassPhrase()
{
    static const std::string pass = "vyk-test-pass-phrase-0123456789!";
    return pass;
}

inline std::string TempDir()
{
    static std::string dir = [] {
        char name[] = "/tmp/vyk_crypt_XXXXXX";
        const char* made = mkdtemp(name);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// Loads a secrets file holding TestPassPhrase() as the container pass phrase.
inline bool ProvisionTestSecrets()
{
    // Base64 of the pass phrase above.
    const std::string path = TempDir() + "/secrets";
    WriteFile(path, "# test secrets\ncontainer.passphrase=dnlrLXRlc3QtcGFzcy1waHJhc2UtMDEyMzQ1Njc4OSE=\n");
    return VykCore::ProvisionedSecrets::Load(path);
}

} // namespace VykTest
