#pragma once
// The library's thin layer over OpenSSL: error texts, the cleansing allocator that
// OpenSSL is given at load, the host's thread hooks, text input for digests and the files
// that OpenSSL's readers are given.
#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include <utility>
#include "platform/Export.h"

struct evp_md_ctx_st;
struct evp_cipher_st;
struct bio_st;

namespace VykCore {

// Tag written behind the size in the header of every block the allocator hands out.
constexpr uint32_t SECURE_MARKER = 0x5EC0B10C;

// Header in front of every block handed to OpenSSL.
struct SecureBlockHeader {
    uint32_t size;
    uint32_t marker;
};

// The allocator functions given to OpenSSL (CRYPTO_set_mem_functions signature).
VYK_EXPORT void* Secure_Malloc(size_t size, const char* file, int line);
VYK_EXPORT void Secure_Free(void* ptr, const char* file, int line);
VYK_EXPORT void* Secure_Realloc(void* ptr, size_t size, const char* file, int line);

// True when OpenSSL accepted the cleansing allocator at load; false when another part
// of the process had already allocated through OpenSSL (OpenSSL's allocator stays then).
VYK_EXPORT bool OpenSSLCleansingAllocatorInstalled();
// Logs once per process that the cleansing allocator could not be installed.
void OpenSSLReportAllocatorState();

// Text of the next queued OpenSSL error of the calling thread (removed from the queue).
VYK_EXPORT wxString OpenSSLError();
// OpenSSL's one-line text of code (at most 255 characters), with " [extra]" appended
// when extra is not null.
VYK_EXPORT wxString OpenSSLError(unsigned long code, const char* extra);
// As OpenSSLError(), then clears the thread's whole error queue.
VYK_EXPORT wxString OpenSSLErrorFlush();

// Thread hooks for the host.
VYK_EXPORT void OpenSSLThreadSetup();
VYK_EXPORT void OpenSSLThreadShutdown();
// Number of locks of the hook array (0 when no array exists).
VYK_EXPORT int OpenSSLThreadLockCount();

// Feeds the UTF-8 bytes of text, up to its first zero character, into a digest.
// Text without a UTF-8 form is logged as a warning and feeds nothing (result 1).
VYK_EXPORT int EVP_DigestUpdate(evp_md_ctx_st* ctx, const wxString& text);

// A certificate, key or CA file opened for OpenSSL's readers. Only a regular file is opened
// (links followed); the open never blocks (a FIFO, a device), so nothing reads from a source
// without end. A refused or missing file queues an OpenSSL error on the calling thread that
// names the path and the reason.
class VYK_EXPORT CCredentialFile {
public:
    explicit CCredentialFile(const wxString& path);
    ~CCredentialFile();
    CCredentialFile(const CCredentialFile&) = delete;
    CCredentialFile& operator=(const CCredentialFile&) = delete;

    bool Ok() const { return m_fd >= 0; }
    // A name under which OpenSSL's own file functions open this very file.
    const char* Name() const { return m_name; }
    // A new BIO reading the file (the descriptor stays owned here); null when not Ok.
    bio_st* NewBIO() const;

private:
    int m_fd = -1;
    char m_name[48] = {};
};

// The bytes a memory BIO holds (not a copy: valid until the BIO changes); {nullptr, 0} when it
// holds none.
VYK_EXPORT std::pair<const char*, size_t> MemoryBytes(bio_st* bio);

// Cipher by name through the process-wide cache (see CEvpCipherCtx::GetCipherByName).
const evp_cipher_st* CipherCacheLookup(const char* name);

} // namespace VykCore
