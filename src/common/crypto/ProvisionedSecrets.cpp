/*
 * Creates a secrets file once, reads it back strictly and holds the decoded values in one
 * process-wide map. Creation collects fixed random secrets and optional generated ones in a single
 * buffer and writes that as Base64 lines; loading checks the opened file, parses it into a local
 * map and swaps this in, so a failed load leaves the held secrets as they were. Provision runs the
 * two in that order, and Get finds nothing until a load has succeeded. The map is touched only
 * under StoreLock, while file work and parsing happen outside it.
 */
#include "common/crypto/ProvisionedSecrets.h"
#include "common/StringUtil.h"
#include "platform/File.h"
#include "platform/Memory.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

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
// These names are written to each new file and are also reserved: a generator that supplies one of
// them makes the creation fail.
const GeneratedSecret kGenerated[] = {
    {SECRET_CONTAINER_PASSPHRASE, 32},
    {SECRET_TRUSTCA_CONTENT_KEY, 32},
};

// In bytes: a file of exactly 1048576 bytes is still read, one byte more is refused before any
// buffer is allocated.
constexpr uint64_t kMaxFileSize = 1 << 20;

// Memory of the held secrets, of the file's text and of every value on its way: pages of its
// own, left out of core dumps (a crashing agent's core file holds no pass phrase), wiped when
// released.
template <class T>
struct UndumpedAllocator {
    using value_type = T;
    UndumpedAllocator() = default;
    template <class U>
    UndumpedAllocator(const UndumpedAllocator<U>&) {}
    T* allocate(size_t n)
    {
        // Without this check a huge n would wrap in the multiplication and yield a block smaller
        // than the container believes it has.
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = VykPlatform::AllocateUndumped(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { VykPlatform::FreeUndumped(p, n * sizeof(T)); }
    // The allocator has no state, so any instance may release what another allocated, and
    // containers can hand over their storage instead of copying secrets.
    template <class U>
    bool operator==(const UndumpedAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const UndumpedAllocator<U>&) const { return false; }
};
using HeldBytes = std::vector<unsigned char, UndumpedAllocator<unsigned char>>;

using SecretMap = std::map<std::string, HeldBytes>;

std::recursive_mutex& StoreLock()
{
    static std::recursive_mutex lock;
    return lock;
}

SecretMap& Store()
{
    static SecretMap secrets;
    return secrets;
}

void SetError(wxString* error, const wxString& text)
{
    if (error) *error = text;
}

// Both the parser and the creation use this rule. It keeps '=', '#', blanks and line ends out of
// names, so that a written name reads back unchanged.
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

bool ReadWhole(int fd, const VykPlatform::FileInfo& info, HeldBytes& content, wxString* error)
{
    // The mask 077 picks the group and other bits: 0640 leaves 040 and is refused, while 0600 and
    // 0400 leave 0 and pass.
    if (!info.ownedByMe || (info.permissions & 077) != 0) {
        SetError(error, "the secrets file must belong to this process's user and have mode 0600");
        return false;
    }
    if (info.size > kMaxFileSize) {
        SetError(error, "the secrets file is too large");
        return false;
    }
    content.resize(static_cast<size_t>(info.size));
    size_t done = 0;
    int readError = 0;
    if (!VykPlatform::ReadAll(fd, content.data(), content.size(), &done, &readError)) {
        SetError(error, "cannot read the secrets file: " + ErrnoToString(readError));
        return false;
    }
    // Drops the tail when fewer bytes arrived than the size promised, so the parser never sees
    // filler bytes.
    content.resize(done);
    return true;
}

// On failure out may already hold the entries of earlier lines, so the caller must pass a map it
// can throw away.
bool Parse(const HeldBytes& content, SecretMap& out, wxString* error)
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
        // Advanced before the skip below, which would otherwise loop forever on a blank line.
        // After a last line without a newline pos becomes length + 1, which also ends the loop.
        pos = end + 1;
        if (lineEnd == lineStart || text[lineStart] == '#') continue;
        // The first '=' separates, so padding stays in the value: "a=QUI=" gives the name "a" and
        // the text "QUI=", whose 4 characters reserve 3 bytes and decode to 2.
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
        HeldBytes value(encodedLength / 4 * 3);
        bool valid = false;
        value.resize(FromBase64Into(text + eqPos + 1, encodedLength, value.data(), &valid));
        if (!valid || value.empty()) {
            SetError(error, "the value of \"" + wxString(name) + "\" in the secrets file is not Base64");
            return false;
        }
        // Moving passes on the undumped block itself; no further copy of the secret is made.
        out.emplace(name, std::move(value));
    }
    return true;
}

} // namespace

void CleanseMemory(void* data, size_t length)
{
    if (data && length) OPENSSL_cleanse(data, length);
}

bool ProvisionedSecrets::Load(const wxString& path, wxString* error)
{
    // Never through a link, never waiting on a FIFO: only a regular file is read.
    int openError = 0;
    VykPlatform::FileInfo info;
    const int fd = VykPlatform::OpenRegularFile(path.utf8_str(), VykPlatform::Links::Refuse, &openError, &info);
    if (fd < 0) {
        SetError(error, openError == VykPlatform::kNotRegularFile
                            ? wxString("the secrets file is not a regular file")
                            : "cannot open the secrets file: " + ErrnoToString(openError));
        return false;
    }
    HeldBytes content;
    const bool read = ReadWhole(fd, info, content, error);
    // Closed before the result is examined, so that neither outcome leaks the descriptor.
    VykPlatform::CloseFile(fd);
    if (!read) return false;
    SecretMap parsed;
    if (!Parse(content, parsed, error)) return false;
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    // The former secrets end up in parsed, which was declared before the guard and so is destroyed
    // after the lock is released.
    Store().swap(parsed);
    return true;
}

bool ProvisionedSecrets::CreateIfMissing(const wxString& path, wxString* error)
{
    return CreateIfMissing(path, nullptr, error);
}

bool ProvisionedSecrets::CreateIfMissing(const wxString& path, SecretsGenerator generator, wxString* error)
{
    const wxScopedCharBuffer target = path.utf8_str();
    int examineError = 0;
    // Existence is enough here; the content of a present file is first judged by Load.
    if (VykPlatform::PathExists(target, &examineError)) return true;
    // Only ENOENT means missing. Any other error, such as a denied folder, leaves the question
    // open, so nothing is created.
    if (examineError != ENOENT) {
        SetError(error, "cannot examine the secrets file: " + ErrnoToString(examineError));
        return false;
    }
    HeldBytes content;
    const char header[] = "# Provisioned secrets of this installation. Keep this file private.\n";
    // The - 1 leaves out the string's terminating zero byte.
    content.insert(content.end(), header, header + sizeof header - 1);
    auto append = [&content](const std::string& name, const unsigned char* value, size_t size) {
        const std::string prefix = name + "=";
        content.insert(content.end(), prefix.begin(), prefix.end());
        const size_t at = content.size();
        // Base64 with padding takes 4 characters for every 3 bytes begun: 32 bytes give 34 / 3 =
        // 11 groups, so 44 characters. The position is kept as an offset because resize may move
        // the buffer.
        content.resize(at + (size + 2) / 3 * 4);
        toBase64Into(value, size, reinterpret_cast<char*>(content.data() + at));
        content.push_back('\n');
    };
    HeldBytes value;
    for (const GeneratedSecret& secret : kGenerated) {
        value.resize(secret.size);
        if (RAND_priv_bytes(value.data(), static_cast<int>(value.size())) != 1) {
            SetError(error, "the random generator failed");
            return false;
        }
        append(secret.name, value.data(), value.size());
    }
    if (generator) {
        NamedSecrets extra;
        if (!generator(extra, error)) return false;
        std::map<std::string, int> names;
        for (const GeneratedSecret& secret : kGenerated) names[secret.name] = 1;
        for (const auto& secret : extra) {
            // The built-in names start at 1 and a new name at 0, so the increment returns 0 only
            // for a first use. A second "x" returns 1 and is refused, as "container.passphrase" is
            // at once.
            if (!ValidName(secret.first) || secret.second.empty() || names[secret.first]++ != 0) {
                SetError(error, "a generated secret has an invalid or repeated name, or no value");
                return false;
            }
            append(secret.first, secret.second.data(), secret.second.size());
        }
    }
    // Written in full under a temporary name that every failure removes; a file that appeared
    // meanwhile is never replaced.
    int writeError = 0;
    // EEXIST counts as success: another process created the file first, its values stand and the
    // ones drawn here are dropped.
    if (!VykPlatform::WriteFileAtomic(target, content.data(), content.size(), 0600, VykPlatform::Existing::Keep,
                                      &writeError) &&
        writeError != EEXIST) {
        SetError(error, "cannot write the secrets file: " + ErrnoToString(writeError));
        return false;
    }
    return true;
}

bool ProvisionedSecrets::Provision(const wxString& path, wxString* error)
{
    // Loading reads the file even when it was just created, so the held values are those on disk
    // whichever process wrote them.
    return CreateIfMissing(path, error) && Load(path, error);
}

bool ProvisionedSecrets::Provision(const wxString& path, SecretsGenerator generator, wxString* error)
{
    return CreateIfMissing(path, generator, error) && Load(path, error);
}

// Copies under the lock, so the result stays valid after a later Load or Clear. When false is
// returned, out is unchanged.
bool ProvisionedSecrets::Get(const char* name, SecretBytes& out)
{
    if (!name) return false;
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    auto found = Store().find(name);
    if (found == Store().end()) return false;
    out.assign(found->second.begin(), found->second.end());
    return true;
}

void ProvisionedSecrets::Clear()
{
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    Store().clear();
}

} // namespace VykCore
