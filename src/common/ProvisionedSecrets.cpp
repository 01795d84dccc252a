/*
 * Keeps named secrets in one process-wide map, filled from a private text file of "name=Base64"
 * lines. Provision first creates that file with random values if nothing is at the path, then
 * reads it back through Load, so new and old files pass the same checks. Load replaces the whole
 * map at once, and Get hands out copies. The map is shared by all callers and is touched only
 * under StoreLock.
 */
#include "common/ProvisionedSecrets.h"
#include "common/StringUtil.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace VykCore {

const char* const SECRET_CONTAINER_PASSPHRASE = "container.passphrase";
const char* const SECRET_TRUSTCA_CONTENT_KEY = "trustca.contentkey";

namespace {

// Secrets that CreateIfMissing draws at random, with their sizes in bytes.
struct GeneratedSecret {
    const char* name;
    size_t size;
};
// Names here must satisfy ValidName, or Load would refuse the file that CreateIfMissing has just
// written.
const GeneratedSecret kGenerated[] = {
    {SECRET_CONTAINER_PASSPHRASE, 32},
    {SECRET_TRUSTCA_CONTENT_KEY, 32},
};

constexpr off_t kMaxFileSize = 1 << 20;

using SecretMap = std::map<std::string, SecretBytes>;

// Local to the function, so it exists on first use even if a static initialiser elsewhere calls in
// early.
std::recursive_mutex& StoreLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Hold StoreLock for as long as the returned reference, or an iterator from it, is in use.
SecretMap& Store()
{
    static SecretMap secrets;
    return secrets;
}

void SetError(wxString* error, const wxString& text)
{
    if (error) *error = text;
}

bool ValidName(const std::string& name)
{
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Examines the open descriptor rather than the path, so the checks hold for the very file that is
// then read.
bool ReadWhole(int fd, SecretBytes& content, wxString* error)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetError(error, "cannot examine the secrets file: " + ErrnoToString(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, "the secrets file is not a regular file");
        return false;
    }
    // Any group or other bit refuses the file: 0640 fails, while 0600 and 0400 pass.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        SetError(error, "the secrets file must belong to this process's user and have mode 0600");
        return false;
    }
    if (st.st_size > kMaxFileSize) {
        SetError(error, "the secrets file is too large");
        return false;
    }
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetError(error, "cannot read the secrets file: " + ErrnoToString(errno));
            return false;
        }
        // The file shrank after fstat; the resize below drops the unread tail.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return true;
}

// Fills out entry by entry, so after a failure it may hold the earlier lines; Load therefore
// passes a scratch map.
bool Parse(const SecretBytes& content, SecretMap& out, wxString* error)
{
    const char* text = reinterpret_cast<const char*>(content.data());
    const size_t length = content.size();
    size_t pos = 0;
    int lineNo = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\n') ++end;
        ++lineNo;
        size_t lineEnd = end;
        if (lineEnd > pos && text[lineEnd - 1] == '\r') --lineEnd;
        const size_t lineStart = pos;
        // Advance before the skip below, or a blank or comment line would loop for ever.
        pos = end + 1;
        // A comment needs "#" in the first column; after a leading space the line counts as an
        // entry and is refused.
        if (lineEnd == lineStart || text[lineStart] == '#') continue;
        // The first "=" splits the line, which leaves Base64 padding at the end in the value.
        const void* eq = std::memchr(text + lineStart, '=', lineEnd - lineStart);
        if (!eq) {
            SetError(error, wxString::Format("line %d of the secrets file has no '='", lineNo));
            return false;
        }
        const size_t eqPos = static_cast<const char*>(eq) - text;
        const std::string name(text + lineStart, eqPos - lineStart);
        if (!ValidName(name)) {
            SetError(error, wxString::Format("line %d of the secrets file has an invalid name", lineNo));
            return false;
        }
        if (out.count(name)) {
            SetError(error, "the secrets file names \"" + wxString(name) + "\" twice");
            return false;
        }
        const size_t encodedLength = lineEnd - eqPos - 1;
        // Sized for the full text, then cut to the decoded count: 44 characters reserve 33 bytes,
        // of which a 32-byte secret keeps 32.
        SecretBytes value(encodedLength / 4 * 3);
        bool valid = false;
        value.resize(FromBase64Into(text + eqPos + 1, encodedLength, value.data(), &valid));
        if (!valid || value.empty()) {
            SetError(error, "the value of \"" + wxString(name) + "\" in the secrets file is not Base64");
            return false;
        }
        out.emplace(name, std::move(value));
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void CleanseMemory(void* data, size_t length)
{
    // OPENSSL_cleanse rather than memset, which a compiler may drop when the memory is not read
    // again.
    if (data && length) OPENSSL_cleanse(data, length);
}

bool ProvisionedSecrets::Load(const wxString& path, wxString* error)
{
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = open(path.utf8_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetError(error, "cannot open the secrets file: " + ErrnoToString(errno));
        return false;
    }
    SecretBytes content;
    const bool read = ReadWhole(fd, content, error);
    close(fd);
    if (!read) return false;
    // Parsing goes to a local map, so a bad file leaves the secrets loaded before in place.
    SecretMap parsed;
    if (!Parse(content, parsed, error)) return false;
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    Store().swap(parsed);
    return true;
}

bool ProvisionedSecrets::CreateIfMissing(const wxString& path, wxString* error)
{
    const wxScopedCharBuffer target = path.utf8_str();
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as present; the contents are
    // left for Load to judge.
    if (lstat(target, &st) == 0) return true;
    if (errno != ENOENT) {
        SetError(error, "cannot examine the secrets file: " + ErrnoToString(errno));
        return false;
    }
    SecretBytes content;
    const char header[] = "# Provisioned secrets of this installation. Keep this file private.\n";
    content.insert(content.end(), header, header + sizeof header - 1);
    for (const GeneratedSecret& secret : kGenerated) {
        SecretBytes value(secret.size);
        if (RAND_priv_bytes(value.data(), static_cast<int>(value.size())) != 1) {
            SetError(error, "the random generator failed");
            return false;
        }
        const std::string prefix = std::string(secret.name) + "=";
        content.insert(content.end(), prefix.begin(), prefix.end());
        const size_t at = content.size();
        // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 34 / 3 * 4 =
        // 44. Resize before taking the data pointer, since growing may move the buffer.
        content.resize(at + (value.size() + 2) / 3 * 4);
        toBase64Into(value.data(), value.size(), reinterpret_cast<char*>(content.data() + at));
        content.push_back('\n');
    }
    // The file is completed under a temporary name in the same directory, because a hard link
    // cannot cross file systems.
    const std::string temp = std::string(target.data()) + ".new." + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetError(error, "cannot create the secrets file: " + ErrnoToString(errno));
        return false;
    }
    // fchmod sets the exact mode whatever the umask took away, and fsync comes before the link, so
    // the final name does not appear on a half-written file.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, reinterpret_cast<const char*>(content.data()), content.size()) &&
              fsync(fd) == 0;
    // Saved now because close and unlink may overwrite errno.
    const int writeErrno = errno;
    // close stands first in the expression so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    // link() never replaces a file that appeared meanwhile.
    if (ok && link(temp.c_str(), target) != 0 && errno != EEXIST) {
        SetError(error, "cannot create the secrets file: " + ErrnoToString(errno));
        unlink(temp.c_str());
        return false;
    }
    // After a successful link the data lives on under the target name. After EEXIST this run's
    // values are dropped, and Provision goes on to load the file that got there first.
    unlink(temp.c_str());
    if (!ok) {
        SetError(error, "cannot write the secrets file: " + ErrnoToString(writeErrno));
        return false;
    }
    return true;
}

bool ProvisionedSecrets::Provision(const wxString& path, wxString* error)
{
    return CreateIfMissing(path, error) && Load(path, error);
}

// Leaves out untouched when it returns false; the copy made under the lock outlives a later Load
// or Clear.
bool ProvisionedSecrets::Get(const char* name, SecretBytes& out)
{
    if (!name) return false;
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    auto found = Store().find(name);
    if (found == Store().end()) return false;
    out = found->second;
    return true;
}

void ProvisionedSecrets::Clear()
{
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    Store().clear();
}

} // namespace VykCore
