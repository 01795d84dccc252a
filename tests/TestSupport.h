#pragma once
// Small helpers of the tests: whole-file reads and writes, shell commands' output, hex texts of
// bytes.
#include <wx/buffer.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// Runs a shell command; what it printed on standard output. *status, when given, is the
// command's wait status (-1 when it could not be started).
inline std::string CommandOutput(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// The same without the line ends at its end (a one-line answer).
inline std::string CommandText(const std::string& command)
{
    std::string out = CommandOutput(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Name and id (the first and third fields) of each entry of an account database ("passwd",
// "group"), as getent lists it.
inline std::vector<std::pair<std::string, std::string>> GetentNamesAndIds(const char* database)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(CommandOutput(std::string("getent ") + database));
    std::string line;
    while (std::getline(lines, line)) {
        std::stringstream ss(line);
        std::string name, pw, id;
        if (std::getline(ss, name, ':') && std::getline(ss, pw, ':') && std::getline(ss, id, ':'))
            out.emplace_back(name, id);
    }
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
