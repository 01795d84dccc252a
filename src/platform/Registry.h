#pragma once
// The registry: a hierarchical store of keys and typed values kept in one file
// ("registry.json", mode 0600) under the platform root and replaced atomically on every change.
//
// A key path is a root key followed by subkey names separated by backslashes:
// "HKEY_LOCAL_MACHINE\SOFTWARE\Kestrova\Caldrin Agent" (the short forms HKLM, HKCU, HKCR, HKU and
// HKCC name the same roots; a trailing backslash is allowed). Key and value names compare without
// regard to the case of ASCII letters and keep the case they were created with. The empty value
// name is the key's default value.
//
// Every function takes the store's lock, so threads of one process may use it at once; the file
// is read again whenever another writer has replaced it. Failures carry a Windows error code
// (2: the key or value does not exist, 87: a malformed path, name or value, 13: the store file
// is damaged, 5 and others: the file could not be read or written) and a text naming the key.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "platform/Errors.h"
#include "platform/Export.h"

namespace VykPlatform {

enum RegType : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
    kRegQword = 11,
};

// One value. Texts (REG_SZ, REG_EXPAND_SZ, the parts of REG_MULTI_SZ, whose parts may be empty) are UTF-8 without NUL
// characters; REG_BINARY and REG_NONE hold bytes; REG_DWORD and REG_QWORD a number (a DWORD
// keeps its low 32 bits).
struct VYK_EXPORT RegValue {
    RegType type = kRegNone;
    std::string text;                  // REG_SZ, REG_EXPAND_SZ
    std::vector<std::string> strings;  // REG_MULTI_SZ
    uint64_t number = 0;               // REG_DWORD, REG_QWORD
    std::string bytes;                 // REG_BINARY, REG_NONE

    static RegValue Sz(const std::string& s);
    static RegValue ExpandSz(const std::string& s);
    static RegValue MultiSz(const std::vector<std::string>& parts);
    static RegValue Dword(uint32_t n);
    static RegValue Qword(uint64_t n);
    static RegValue Binary(const std::string& data);
    static RegValue None(const std::string& data = std::string());

    bool operator==(const RegValue& o) const;
    bool operator!=(const RegValue& o) const { return !(*this == o); }
};

enum class RegOpen { Existing, Create };

// A key of the store, named by its path. The object holds only the path: a key removed by
// someone else makes the later calls fail with code 2.
class VYK_EXPORT RegistryKey {
public:
    RegistryKey() = default;

    // Opens the key at path; RegOpen::Create makes it and its missing parents. False with
    // error set when the path is malformed, the key is missing (code 2) or the store fails.
    bool Open(const std::string& path, RegOpen mode = RegOpen::Existing, SystemError* error = nullptr);
    // The key's canonical path (root key in its long form), empty before a successful Open.
    const std::string& Path() const { return m_path; }
    bool IsOpen() const { return !m_path.empty(); }

    bool GetValue(const std::string& name, RegValue& out, SystemError* error = nullptr) const;
    bool SetValue(const std::string& name, const RegValue& value, SystemError* error = nullptr);
    // Removes a value; code 2 when there is none.
    bool DeleteValue(const std::string& name, SystemError* error = nullptr);
    // The names and values of the key in the order they were first set.
    bool Values(std::vector<std::pair<std::string, RegValue>>& out, SystemError* error = nullptr) const;
    // The names of the direct subkeys, in the order they were created.
    bool SubKeys(std::vector<std::string>& out, SystemError* error = nullptr) const;
    // Removes the subkey (a relative path) and everything below it; code 2 when it is missing.
    // A root key cannot be removed.
    bool DeleteSubKey(const std::string& relativePath, SystemError* error = nullptr);

    // Shortcuts for texts and numbers. GetText accepts REG_SZ and REG_EXPAND_SZ (unexpanded),
    // GetNumber REG_DWORD and REG_QWORD; another type fails with code 13.
    bool GetText(const std::string& name, std::string& out, SystemError* error = nullptr) const;
    bool GetNumber(const std::string& name, uint64_t& out, SystemError* error = nullptr) const;

private:
    std::string m_path;
};

// Whether the key at path exists.
VYK_EXPORT bool RegistryKeyExists(const std::string& path);
// The store's file, "" when no platform root is set.
VYK_EXPORT std::string RegistryPath();

} // namespace VykPlatform
