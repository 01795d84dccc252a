/*
 * Gives OpenSSL, at library load, an allocator that puts a small header before each block and
 * wipes the contents on free, then creates the cipher cache. The other functions turn queued
 * errors into text, feed wxString text to digests, look up ciphers and open credential files for
 * OpenSSL's readers. A file that cannot be opened is reported through the same per-thread error
 * queue that OpenSSLError reads, so the reason is fetched there. The allocator state and the cache
 * are process-wide, and lookups in the cache hold its lock.
 */
#include "http/openssl/OpenSSLSupport.h"
#include "logging/Log.h"
#include "platform/Env.h"
#include "platform/File.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <wx/debug.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace VykCore {

namespace {

// These globals have constant initial values, so static initialisation that runs after the
// load-time constructor does not overwrite what it stored.
bool g_allocatorInstalled = false;
bool g_allocatorTried = false;

std::once_flag g_valgrindOnce;
bool g_valgrind = false;

bool ZeroFillBlocks()
{
    // The environment is consulted once, at the first allocation. Only GetEnv's result counts; the
    // text of the variable is ignored.
    std::call_once(g_valgrindOnce, [] {
        std::string value;
        g_valgrind = VykPlatform::GetEnv("VALGRIND", value);
    });
    return g_valgrind;
}

SecureBlockHeader* HeaderOf(void* ptr)
{
    // Valid only for pointers that Secure_Malloc returned: the header is the 8 bytes just before
    // them.
    return reinterpret_cast<SecureBlockHeader*>(static_cast<unsigned char*>(ptr) - sizeof(SecureBlockHeader));
}

// Process-wide cache of ciphers fetched by name; owns them.
struct CipherCache {
    std::recursive_mutex lock;
    std::map<std::string, EVP_CIPHER*> ciphers;
    ~CipherCache()
    {
        for (auto& entry : ciphers) EVP_CIPHER_free(entry.second);
    }
};

CipherCache* g_cipherCache = nullptr;

void DestroyCipherCache()
{
    delete g_cipherCache;
    // With the pointer null, a lookup made later during exit returns null instead of reaching the
    // deleted cache.
    g_cipherCache = nullptr;
}

// Runs when the library is loaded, before any other code of the library calls OpenSSL.
// OpenSSL is initialised right after the allocator is in place so that its own exit
// handler is registered before ours: the cache is then freed while OpenSSL still stands.
__attribute__((constructor(101))) void InstallOpenSSLSupport()
{
    g_allocatorTried = true;
    g_allocatorInstalled = CRYPTO_set_mem_functions(Secure_Malloc, Secure_Realloc, Secure_Free) == 1;
    OPENSSL_init_crypto(0, nullptr);
    g_cipherCache = new CipherCache;
    std::atexit(DestroyCipherCache);
}

std::recursive_mutex* g_threadLocks = nullptr;
int g_threadLockCount = 0;

} // namespace

void* Secure_Malloc(size_t size, const char*, int)
{
    // The header records 32 bits of size: a larger block could not be wiped or
    // reallocated whole, so it is refused.
    if (size > UINT32_MAX - sizeof(SecureBlockHeader)) return nullptr;
    const bool zero = ZeroFillBlocks();
    void* block = std::malloc(size + sizeof(SecureBlockHeader));
    if (!block) return nullptr;
    if (zero) std::memset(block, 0, size + sizeof(SecureBlockHeader));
    auto* header = static_cast<SecureBlockHeader*>(block);
    header->size = static_cast<uint32_t>(size);
    header->marker = SECURE_MARKER;
    return header + 1;
}

void Secure_Free(void* ptr, const char*, int)
{
    if (!ptr) return;
    SecureBlockHeader* header = HeaderOf(ptr);
    if (header->marker != SECURE_MARKER) {
        wxASSERT(header->marker == SECURE_MARKER);
        std::free(ptr);
        return;
    }
    // OPENSSL_cleanse is used because a compiler may drop a plain memset just before free. The
    // header is wiped too, so the marker does not survive in the released block.
    if (header->size != 0) OPENSSL_cleanse(header, header->size + sizeof(SecureBlockHeader));
    std::free(header);
}

void* Secure_Realloc(void* ptr, size_t size, const char* file, int line)
{
    if (size == 0) {
        Secure_Free(ptr, file, line);
        return nullptr;
    }
    // A new block is taken every time, even when shrinking, so that the old one can be wiped
    // whole. If this allocation fails, the old block stays valid.
    void* fresh = Secure_Malloc(size, file, line);
    if (!fresh || !ptr) return fresh;
    SecureBlockHeader* old = HeaderOf(ptr);
    if (old->marker != SECURE_MARKER) {
        wxASSERT(old->marker == SECURE_MARKER);
        Secure_Free(fresh, file, line);
        return nullptr;
    }
    // Copies the smaller of both sizes: growing from 16 to 64 bytes copies 16, and so does
    // shrinking from 64 to 16.
    std::memcpy(fresh, ptr, size < old->size ? size : old->size);
    Secure_Free(ptr, file, line);
    return fresh;
}

bool OpenSSLCleansingAllocatorInstalled()
{
    return g_allocatorInstalled;
}

void OpenSSLReportAllocatorState()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_allocatorTried && !g_allocatorInstalled)
            VYK_LOG(wxLOG_Warning, "OpenSSL had already allocated memory when the library was loaded; "
                                   "its own allocator stays in use and freed blocks are not wiped.");
    });
}

wxString OpenSSLError(unsigned long code, const char* extra)
{
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    // ISO 8859-1 maps every byte to a character, so the conversion cannot fail on bytes that are
    // not UTF-8.
    wxString text(buffer, wxConvISO8859_1);
    if (extra) text << " [" << wxString(extra, wxConvUTF8) << "]";
    return text;
}

wxString OpenSSLError()
{
    // The error's data (the host and port of a failed connect, a proxy's answer...) follows
    // the standard text after a colon, as in OpenSSL's own error lines.
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    wxString text = OpenSSLError(code, nullptr);
    // The data belongs to OpenSSL's error queue, so it is copied into the text before anything
    // else changes the queue.
    if (data && *data && (flags & ERR_TXT_STRING)) text << ":" << wxString::FromUTF8(data);
    return text;
}

wxString OpenSSLErrorFlush()
{
    wxString text = OpenSSLError();
    ERR_clear_error();
    return text;
}

void OpenSSLThreadSetup()
{
    // A repeated setup replaces the earlier array instead of leaking it; the first time this
    // deletes null.
    delete[] g_threadLocks;
    g_threadLockCount = 1;
    g_threadLocks = new std::recursive_mutex[g_threadLockCount];
}

void OpenSSLThreadShutdown()
{
    delete[] g_threadLocks;
    g_threadLocks = nullptr;
    g_threadLockCount = 0;
}

int OpenSSLThreadLockCount()
{
    return g_threadLocks ? g_threadLockCount : 0;
}

int EVP_DigestUpdate(evp_md_ctx_st* ctx, const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (utf8.length() == 0 && !text.empty()) {
        VYK_LOG(wxLOG_Warning, "Invalid UTF8 data passed to EVP_DigestUpdate()");
        return 1;
    }
    // Counts bytes only up to the first zero: "ab", a zero and "cd" feed 2 bytes, although the
    // buffer's length is 5.
    return ::EVP_DigestUpdate(ctx, utf8.data(), strnlen(utf8.data(), utf8.length()));
}

const EVP_CIPHER* CipherCacheLookup(const char* name)
{
    if (!name || !g_cipherCache) return nullptr;
    // Held across the fetch as well, so two threads asking for the same new name cannot both fetch
    // it and leave one cipher without an owner.
    std::lock_guard<std::recursive_mutex> guard(g_cipherCache->lock);
    auto found = g_cipherCache->ciphers.find(name);
    if (found != g_cipherCache->ciphers.end()) return found->second;
    if (std::strcmp(name, "AES-128-SIV") == 0 || std::strcmp(name, "AES-128-CBC-CTS") == 0 ||
        std::strcmp(name, "CAMELLIA-128-CBC-CTS") == 0) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        // The cache owns the cipher, so callers must not free it. A failed fetch is not stored and
        // is tried again next time.
        if (cipher) g_cipherCache->ciphers.emplace(name, cipher);
        return cipher;
    }
    // These ciphers come from OpenSSL's own table and need no freeing, so they are not put in the
    // cache.
    return EVP_get_cipherbyname(name);
}

CCredentialFile::CCredentialFile(const wxString& path)
{
    const wxScopedCharBuffer name = path.utf8_str();
    int error = 0;
    m_fd = VykPlatform::OpenRegularFile(name.data(), VykPlatform::Links::Follow, &error);
    if (m_fd < 0) {
        const std::string reason = VykPlatform::FileErrorText(error);
        // kNotRegularFile is the platform layer's own code and not an errno value, so it is queued
        // as EINVAL; the message still carries the specific reason.
        ERR_raise_data(ERR_LIB_SYS, error == VykPlatform::kNotRegularFile ? EINVAL : error, "%s: %s", name.data(),
                       reason.c_str());
        return;
    }
    // Opening the descriptor's entry opens the file checked here, whatever the path names now.
    std::snprintf(m_name, sizeof m_name, "/proc/self/fd/%d", m_fd);
}

CCredentialFile::~CCredentialFile()
{
    if (m_fd >= 0) VykPlatform::CloseFile(m_fd);
}

bio_st* CCredentialFile::NewBIO() const
{
    // BIO_NOCLOSE leaves the descriptor open when the BIO is freed, so this object must outlive
    // the BIO. BIOs made from one object share a single read position.
    return m_fd >= 0 ? BIO_new_fd(m_fd, BIO_NOCLOSE) : nullptr;
}

std::pair<const char*, size_t> MemoryBytes(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || !data) return {nullptr, 0};
    return {data, static_cast<size_t>(n)};
}

} // namespace VykCore
