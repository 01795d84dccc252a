#pragma once
// A registry key named by its full name ("HKEY_LOCAL_MACHINE\SOFTWARE\Vendor" or with the short
// root names HKLM, HKCU, HKCR, HKU, HKCC), in the manner of the framework's registry key: the
// key opens on demand, values are texts (REG_SZ, REG_EXPAND_SZ) or 32-bit numbers (REG_DWORD).
// Names and texts are UTF-8. The store is the registry of src/platform/Registry.h.
#include <string>
#include "platform/Registry.h"
#include "platform/Export.h"

namespace VykCore {

class VYK_EXPORT wxRegKey {
public:
    enum AccessMode { Read = 0, Write = 1 };

    explicit wxRegKey(const std::string& fullName = std::string());

    void SetName(const std::string& fullName);
    // The full name with the root key in its short (HKLM) or long form.
    std::string GetName(bool shortPrefix = true) const;

    bool Open(AccessMode mode = Read);
    bool Create(bool okIfExists = true);
    bool Close();
    bool IsOpened() const { return m_key.IsOpen(); }
    bool Exists() const;

    // Removes the subkey and everything below it; a missing one is no failure.
    bool DeleteKey(const std::string& subkey);
    // Removes the key and everything below it. A root key and the keys right below a root
    // (other than HKEY_CLASSES_ROOT) are never removed. A missing key is no failure.
    bool DeleteSelf();
    bool DeleteValue(const std::string& name);
    // Gives the key another name under the same parent (a name without backslashes); false
    // when a key of that name exists.
    bool Rename(const std::string& newName);
    bool RenameValue(const std::string& oldName, const std::string& newName);

    bool HasSubKey(const std::string& name) const;
    bool HasValue(const std::string& name) const;
    bool HasValues() const;
    bool HasSubKeys() const;
    bool IsEmpty() const { return !HasSubKeys() && !HasValues(); }

    bool SetValue(const std::string& name, long value);
    bool SetValue(const std::string& name, const std::string& value);
    // A text value (REG_EXPAND_SZ with its %NAME% references expanded unless raw).
    bool QueryValue(const std::string& name, std::string& value, bool raw = false) const;
    // A REG_DWORD value as a signed 32-bit number.
    bool QueryValue(const std::string& name, long* value) const;

private:
    bool OpenForUse() const;
    std::string FullPath() const; // root in its long form and the subkey

    int m_root = -1; // index of the root key, -1 when the name has no known root
    std::string m_name;
    std::string m_subkey;
    mutable VykPlatform::RegistryKey m_key;
};

} // namespace VykCore
