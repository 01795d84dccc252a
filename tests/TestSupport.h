#pragma once
// Small helpers of the tests: whole-file reads and writes, hex texts of bytes.
#include <wx/buffer.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace VykTest {

// Writes the content as the whole file, then gives it the mode. True when the file
// could be written and closed.
inline bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = false;
    if (f) {
        ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
        ok = std::fclose(f) == 0 && ok;
    }
    chmod(path.c_str(), mode);
    return ok;
}

// The file's bytes; empty when it cannot be read.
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

// A fresh folder below /tmp for one test, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const char* prefix = "vyk_test")
    {
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(&pattern[0])) m_path = pattern;
    }
    ~TempFolder()
    {
        if (m_path.empty()) return;
        const std::string cmd = "rm -rf '" + m_path + "'";
        (void)std::system(cmd.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // Empty when the folder could not be made.
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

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
