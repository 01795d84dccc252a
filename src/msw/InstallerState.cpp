// Installer log reading and the installer-busy test, over the registry, file-share and named
// mutex stand-ins.
#include "msw/InstallerState.h"

#include <cerrno>
#include <cstring>
#include <vector>
#include <wx/string.h>
#include "common/StringUtil.h"
#include "platform/File.h"
#include "platform/FileShare.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"

namespace VykCore {

// InstallStatus reads the two agent keys; InstallerIsFree tests the two installer keys and then
// the mutex.
const char* const kAgentUpgradeKey = "HKEY_LOCAL_MACHINE\\Software\\Kestrova\\Caldrin Agent\\";
const char* const kAgentRebootMgrKey = "HKEY_LOCAL_MACHINE\\Software\\Kestrova\\Caldrin Agent\\RebootMgr\\";
const char* const kInstallerInProgressKey =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\InProgress";
const char* const kInstallerRollbackKey = "HKEY_LOCAL_MACHINE\\Software\\Policies\\Microsoft\\Windows\\Installer\\Rollback";
const char* const kInstallerMutexName = "_MSIExecute";

namespace {

const size_t kReadPiece = 64 * 1024;
const wxUniChar kReplacement(0xFFFD);

uint32_t Unit16(const unsigned char* p, bool little) { return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]; }

// Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t Unit32(const unsigned char* p, bool little)
{
    return little ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)
                  : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// UTF-16 of either order; a lone surrogate or a trailing odd byte becomes U+FFFD.
wxString FromUtf16(const unsigned char* p, size_t n, bool little)
{
    wxString out;
    out.reserve(n / 2);
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const uint32_t u = Unit16(p + i, little);
        // A high surrogate is paired only if two more whole bytes follow, which keeps the read of
        // the low unit inside the buffer.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
            const uint32_t low = Unit16(p + i + 2, little);
            if (low >= 0xDC00 && low < 0xE000) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra
                // step of 2 skips the low unit just used.
                out += wxUniChar(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A high surrogate without its partner costs one replacement; the unit after it is then
        // decoded on its own.
        out += (u >= 0xD800 && u < 0xE000) ? kReplacement : wxUniChar(u);
    }
    if (i < n) out += kReplacement;
    return out;
}

// UTF-32 of either order; values that are no character become U+FFFD.
wxString FromUtf32(const unsigned char* p, size_t n, bool little)
{
    wxString out;
    out.reserve(n / 4);
    size_t i = 0;
    for (; i + 3 < n; i += 4) {
        const uint32_t u = Unit32(p + i, little);
        out += (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) ? kReplacement : wxUniChar(u);
    }
    // One to three leftover bytes give a single replacement.
    if (i < n) out += kReplacement;
    return out;
}

wxString DecodeBytes(const std::string& bytes)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    auto starts = [&](std::initializer_list<unsigned char> bom) {
        if (n < bom.size()) return false;
        size_t i = 0;
        for (unsigned char c : bom)
            if (p[i++] != c) return false;
        return true;
    };
    // The UTF-32 little-endian mark begins with the UTF-16 one (FF FE), so it must be tested
    // first; otherwise such a file would be decoded as UTF-16.
    if (starts({0xFF, 0xFE, 0x00, 0x00})) return FromUtf32(p + 4, n - 4, true);
    if (starts({0x00, 0x00, 0xFE, 0xFF})) return FromUtf32(p + 4, n - 4, false);
    if (starts({0xFF, 0xFE})) return FromUtf16(p + 2, n - 2, true);
    if (starts({0xFE, 0xFF})) return FromUtf16(p + 2, n - 2, false);
    const size_t skip = starts({0xEF, 0xBB, 0xBF}) ? 3 : 0;
    // Returns early because, below, an empty result from FromUTF8 is taken to mean invalid bytes.
    if (n == skip) return wxString();
    const wxString utf8 = wxString::FromUTF8(bytes.data() + skip, n - skip);
    if (!utf8.empty()) return utf8;
    // Not UTF-8 (a mark notwithstanding): the fallback of one byte per character.
    return wxString(bytes.data() + skip, wxConvISO8859_1, n - skip);
}

bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

bool ReadNumber(const char* key, const char* name, uint64_t& value)
{
    VykPlatform::RegistryKey k;
    return k.Open(key) && k.GetNumber(name, value);
}

} // namespace

const char* InstallAlreadyRunningText()
{
    return "Another installation is already in progress. Complete that installation before proceeding with this "
           "install.";
}

std::string DecodeInstallLog(const std::string& bytes)
{
    const wxString text = DecodeBytes(bytes);
    wxString out, line;
    out.reserve(text.length() + 16);
    const size_t n = text.length();
    size_t start = 0;
    // Runs one step past the last character so that a final line without a terminator is also
    // written. "a\r\nb" gives "a\nb\n"; an empty text gives an empty result. The `end` flag, not
    // the zero character, marks the end, so a NUL in the log does not cut it short.
    for (size_t i = 0; i <= n; ++i) {
        const bool end = i == n;
        const wxUniChar c = end ? wxUniChar(0) : text[i];
        if (!end && c != '\n' && c != '\r') continue;
        if (end && start == n) break; // no unterminated last line
        out += XMLSanitize(text.Mid(start, i - start));
        out += '\n';
        // Steps over the "\n" of a "\r\n" pair, which would otherwise count as an additional empty
        // line.
        if (!end && c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    const wxScopedCharBuffer utf8 = out.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The registry is asked before the log, so a delayed upgrade wins over a restart the log reports.
// If a key or value is missing, or "RebootStatus" is 0, the log text decides.
std::string InstallStatus(const std::string& logText)
{
    if (VykPlatform::RegistryKeyExists(kAgentUpgradeKey) && VykPlatform::RegistryKeyExists(kAgentRebootMgrKey)) {
        uint64_t delay = 0, reboot = 0;
        if (ReadNumber(kAgentUpgradeKey, "DelayUpgrade", delay) && delay == 1 &&
            ReadNumber(kAgentRebootMgrKey, "RebootStatus", reboot) && reboot != 0)
            return "delayupgrade";
    }
    if (Contains(logText, "Scheduling reboot operation") || Contains(logText, "initiated a system restart"))
        return "reboot";
    // The spaces and the full stop are part of the match, so "Error 1903. " counts but the same
    // digits inside a longer number do not.
    if (Contains(logText, " 1903. ")) return "reboot";
    return "ok";
}

InstallLog ReadInstallLog(const std::string& path)
{
    InstallLog log;
    // c_str() would end at the NUL and open a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        log.error = EINVAL;
        return log;
    }
    int error = 0;
    const int fd = VykPlatform::OpenDenyingWriters(path.c_str(), &error);
    if (fd < 0) {
        // The open was refused because a writer holds its lock. This is a state of its own, not a
        // failure, so `error` stays 0; the other early returns keep the default state, Failed.
        if (error == EWOULDBLOCK) {
            log.state = InstallLogState::InProgress;
            return log;
        }
        // The platform's own code is translated so that `error` holds an errno value.
        log.error = error == VykPlatform::kNotRegularFile ? EISDIR : error;
        return log;
    }
    // Until the end or a read error: what was read counts.
    std::string bytes;
    std::vector<char> piece(kReadPiece);
    for (;;) {
        size_t got = 0;
        const bool ok = VykPlatform::ReadAll(fd, piece.data(), piece.size(), &got);
        // Appended before `ok` is checked, so the bytes read ahead of an error are kept. A piece
        // that is not full marks the end; a log of exactly 128 KiB takes two full reads and a
        // third that gets nothing.
        bytes.append(piece.data(), got);
        if (!ok || got < piece.size()) break;
    }
    VykPlatform::CloseFile(fd);
    log.state = InstallLogState::Read;
    log.text = DecodeInstallLog(bytes);
    // Works on the decoded text, since the phrases searched for would not be found in the raw
    // bytes of a UTF-16 log.
    log.status = InstallStatus(log.text);
    return log;
}

// Tests the registry first, which needs no waiting, then the mutex. The answer describes the
// moment of the call: nothing is held on return, so another installation can start afterwards.
// `message` is set only when the result is false.
bool InstallerIsFree(uint32_t timeoutMs, std::string& message)
{
    if (VykPlatform::RegistryKeyExists(kInstallerInProgressKey) || VykPlatform::RegistryKeyExists(kInstallerRollbackKey)) {
        message = InstallAlreadyRunningText();
        return false;
    }
    VykPlatform::NamedMutex mutex;
    if (!mutex.Open(kInstallerMutexName)) {
        message = "Failed to create/open MSI mutex";
        return false;
    }
    // If this call created the mutex, nobody else had it open and there is nothing to wait for.
    if (!mutex.AlreadyExisted()) return true;
    if (mutex.Wait(timeoutMs) == VykPlatform::MutexWait::Acquired) {
        // Ownership was taken only to learn that the mutex is free, so it is given back at once.
        mutex.Release();
        return true;
    }
    // Reached on a timeout and on any other wait result than Acquired.
    message = InstallAlreadyRunningText();
    return false;
}

} // namespace VykCore
