#pragma once
// Secrets provisioned with the installation (the container pass phrase and the other
// built-in secrets): read once from a file that only its owner may read, kept in
// memory that is wiped when released, never logged.
//
// File format: UTF-8 text, one "name=value" per line, the value in Base64; blank
// lines and lines starting with "#" are ignored. The file must be a regular file
// (not a symbolic link) owned by the process's effective user, without any access
// for group or others (mode 0600 or stricter).
#include <wx/string.h>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include "platform/Export.h"

namespace VykCore {

// Wipes every block it releases.
VYK_EXPORT void CleanseMemory(void* data, size_t length);

template <class T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) {}
    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    // Elements added by resize() are left uninitialised (no fill pass over a large buffer).
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    void deallocate(T* p, size_t n)
    {
        CleanseMemory(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const CleansingAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const CleansingAllocator<U>&) const { return false; }
};

// Bytes of a secret; wiped when released.
using SecretBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

// Name of the 32-byte pass phrase of the "Salted__" container.
VYK_EXPORT extern const char* const SECRET_CONTAINER_PASSPHRASE;   // "container.passphrase"
// Name of the 32-byte content key of the trusted-CA pattern file.
VYK_EXPORT extern const char* const SECRET_TRUSTCA_CONTENT_KEY;    // "trustca.contentkey"

// Secrets given by name, for a new secrets file.
using NamedSecrets = std::vector<std::pair<std::string, SecretBytes>>;
// Makes further secrets for a file being created (only then is it called); false, with a
// reason, fails the creation.
using SecretsGenerator = bool (*)(NamedSecrets& out, wxString* error);

class VYK_EXPORT ProvisionedSecrets {
public:
    // Reads the file and replaces the secrets held so far. On failure nothing held
    // changes and error (when given) tells why.
    static bool Load(const wxString& path, wxString* error = nullptr);
    // Creates the file with fresh random values for the generated secrets when it does
    // not exist (mode 0600, written in full under a temporary name, then renamed).
    // True when the file exists afterwards; an existing file is left as it is.
    static bool CreateIfMissing(const wxString& path, wxString* error = nullptr);
    // The same, with the secrets of the generator added to a file that is created.
    static bool CreateIfMissing(const wxString& path, SecretsGenerator generator, wxString* error = nullptr);
    // What the host calls once at start: CreateIfMissing, then Load.
    static bool Provision(const wxString& path, wxString* error = nullptr);
    static bool Provision(const wxString& path, SecretsGenerator generator, wxString* error = nullptr);
    // Copies a secret; false when it was not provisioned.
    static bool Get(const char* name, SecretBytes& out);
    // Drops every held secret (wiped).
    static void Clear();
};

} // namespace VykCore
