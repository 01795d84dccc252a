#pragma once
// Helpers of the cryptography tests: a private secrets file with a known container
// pass phrase, files and hex texts.
#include "common/ProvisionedSecrets.h"

#include <wx/buffer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Loads a secrets file holding TestPassPhrase() as the container pass phrase.
inline bool ProvisionTestSecrets()
{
    // Base64 of the pass phrase above.
    const std::string path = TempDir() + "/secrets";
    WriteFile(path, "# test secrets\ncontainer.passphrase=dnlrLXRlc3QtcGFzcy1waHJhc2UtMDEyMzQ1Njc4OSE=\n");
    return VykCore::ProvisionedSecrets::Load(path);
}

// Two lower-case hex digits per byte.
inline std::string Hex(const wxMemoryBuffer& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(b.GetData());
    for (size_t i = 0; i < b.GetDataLen(); ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

} // namespace VykTest
