/*
 * Gives access to registry keys named by a textual path such as HKCU\Software\Foo. SetName splits
 * the path into an index into kRoots and a subkey, and the other methods rebuild the full path
 * from these two. Methods that read or write values open the key on first use through OpenForUse
 * and share that handle until the key is closed, renamed or deleted. Renaming a key copies its
 * tree to a sibling and then deletes the source.
 */
#include "msw/RegKey.h"
#include "platform/Env.h"
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

namespace VykCore {

namespace {

struct RootName {
    const char* name;
    const char* shortName;
};
// m_root is an index into this table, and kClassesRoot has to stay the index of the
// HKEY_CLASSES_ROOT row, since DeleteSelf and Rename treat that root differently.
const RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", "HKCR"}, {"HKEY_CURRENT_USER", "HKCU"}, {"HKEY_LOCAL_MACHINE", "HKLM"},
    {"HKEY_USERS", "HKU"},         {"HKEY_CURRENT_CONFIG", "HKCC"},
};
const int kClassesRoot = 0;

bool SameName(const std::string& a, const char* b)
{
    // Equal lengths let the loop index both strings up to a.size(). The casts below matter because
    // toupper is undefined for negative char values.
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
    return true;
}

// %NAME% references replaced by the environment's values (unknown ones stay as they are).
std::string Expand(const std::string& text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        const size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        std::string value;
        const std::string name = text.substr(open + 1, close - open - 1);
        if (!name.empty() && VykPlatform::GetEnv(name.c_str(), value)) {
            out += value;
            i = close + 1;
        } else {
            // Only the opening percent sign is passed over, so the second one can still open a
            // reference. In "50%%TEMP%" the empty name keeps one percent sign, and the scan
            // resumes at the next, where %TEMP% is found and replaced.
            out += '%';
            i = open + 1;
        }
    }
    return out;
}

// Copies the values and subkeys of one key below another (made when missing).
bool CopyTree(const std::string& from, const std::string& to)
{
    VykPlatform::RegistryKey src, dst;
    if (!src.Open(from) || !dst.Open(to, VykPlatform::RegOpen::Create)) return false;
    std::vector<std::pair<std::string, VykPlatform::RegValue>> values;
    std::vector<std::string> subkeys;
    if (!src.Values(values) || !src.SubKeys(subkeys)) return false;
    for (const auto& v : values)
        if (!dst.SetValue(v.first, v.second)) return false;
    // Each level creates its target before listing the subkeys, so a target inside the source
    // would be listed and copied into itself without end. Rename avoids that by copying only to a
    // sibling.
    for (const std::string& s : subkeys)
        if (!CopyTree(from + "\\" + s, to + "\\" + s)) return false;
    return true;
}

} // namespace

wxRegKey::wxRegKey(const std::string& fullName)
{
    SetName(fullName);
}

void wxRegKey::SetName(const std::string& fullName)
{
    // The handle belongs to the old name. Open returns at once when a handle exists, so keeping it
    // would send later calls to the previous key.
    Close();
    m_name = fullName;
    m_root = -1;
    m_subkey.clear();
    const size_t sep = fullName.find('\\');
    const std::string root = fullName.substr(0, sep);
    for (int i = 0; i < int(sizeof kRoots / sizeof kRoots[0]); ++i)
        if (SameName(root, kRoots[i].name) || SameName(root, kRoots[i].shortName)) m_root = i;
    // With an unknown root the object stays unusable: m_root is -1, which the methods test before
    // touching the registry, and GetName returns the text as given.
    if (m_root < 0) return;
    // Trailing backslashes are stripped below, so "HKCU\Software\Foo\" and "HKCU\Software\Foo"
    // name the same key and DeleteSelf finds a real last component.
    if (sep != std::string::npos) m_subkey = fullName.substr(sep + 1);
    while (!m_subkey.empty() && m_subkey.back() == '\\') m_subkey.pop_back();
}

std::string wxRegKey::GetName(bool shortPrefix) const
{
    if (m_root < 0) return m_name;
    std::string name = shortPrefix ? kRoots[m_root].shortName : kRoots[m_root].name;
    if (!m_subkey.empty()) name += "\\" + m_subkey;
    return name;
}

std::string wxRegKey::FullPath() const
{
    return GetName(false);
}

bool wxRegKey::Open(AccessMode)
{
    if (IsOpened()) return true;
    return m_root >= 0 && m_key.Open(FullPath());
}

bool wxRegKey::OpenForUse() const
{
    // Opening on demand lets the const queries work on a key that was never opened explicitly.
    return const_cast<wxRegKey*>(this)->Open();
}

bool wxRegKey::Create(bool okIfExists)
{
    if (m_root < 0) return false;
    if (!okIfExists && Exists()) return false;
    Close();
    return m_key.Open(FullPath(), VykPlatform::RegOpen::Create);
}

bool wxRegKey::Close()
{
    m_key = VykPlatform::RegistryKey();
    return true;
}

bool wxRegKey::Exists() const
{
    return m_root >= 0 && VykPlatform::RegistryKeyExists(FullPath());
}

bool wxRegKey::DeleteKey(const std::string& subkey)
{
    // An empty name has to be refused: SetName would strip the trailing backslash, and the child
    // would be this key itself.
    if (subkey.empty()) return false;
    wxRegKey child(FullPath() + "\\" + subkey);
    return m_root >= 0 && child.DeleteSelf();
}

bool wxRegKey::DeleteSelf()
{
    if (m_root < 0) return false;
    // A key that does not exist counts as deleted.
    if (!Exists()) return true;
    // Roots are refused, and so are keys directly below them, except under HKEY_CLASSES_ROOT.
    // HKCU\Software is refused, while HKCU\Software\Foo and HKCR\.txt pass.
    if (m_subkey.empty() || (m_root != kClassesRoot && m_subkey.find('\\') == std::string::npos)) return false;
    Close();
    const size_t sep = m_subkey.rfind('\\');
    const std::string parentPath = sep == std::string::npos ? std::string(kRoots[m_root].name)
                                                            : std::string(kRoots[m_root].name) + "\\" + m_subkey.substr(0, sep);
    VykPlatform::RegistryKey parent;
    return parent.Open(parentPath) && parent.DeleteSubKey(m_subkey.substr(sep == std::string::npos ? 0 : sep + 1));
}

bool wxRegKey::DeleteValue(const std::string& name)
{
    return OpenForUse() && m_key.DeleteValue(name);
}

bool wxRegKey::Rename(const std::string& newName)
{
    if (m_root < 0 || m_subkey.empty() || newName.empty() || newName.find('\\') != std::string::npos) return false;
    if (!Exists()) return false;
    const size_t sep = m_subkey.rfind('\\');
    const std::string parent = sep == std::string::npos ? std::string() : m_subkey.substr(0, sep + 1);
    const std::string target = std::string(kRoots[m_root].name) + "\\" + parent + newName;
    if (VykPlatform::RegistryKeyExists(target)) return false;
    // DeleteSelf would refuse such a key, so checking before the copy avoids a duplicate whose
    // source cannot be removed.
    if (m_root != kClassesRoot && parent.empty()) return false; // keys right below a root stay
    if (!CopyTree(FullPath(), target)) return false;
    if (!DeleteSelf()) return false;
    // The object follows the key to its new name; the handle is opened again on next use.
    SetName(target);
    return true;
}

bool wxRegKey::RenameValue(const std::string& oldName, const std::string& newName)
{
    // An existing target is not overwritten, which also makes renaming a value to its own name
    // fail.
    if (!OpenForUse() || HasValue(newName)) return false;
    VykPlatform::RegValue value;
    // The old value is deleted only after the new one is written, so a failed write loses nothing.
    return m_key.GetValue(oldName, value) && m_key.SetValue(newName, value) && m_key.DeleteValue(oldName);
}

bool wxRegKey::HasSubKey(const std::string& name) const
{
    return m_root >= 0 && !name.empty() && VykPlatform::RegistryKeyExists(FullPath() + "\\" + name);
}

bool wxRegKey::HasValue(const std::string& name) const
{
    VykPlatform::RegValue value;
    return OpenForUse() && m_key.GetValue(name, value);
}

bool wxRegKey::HasValues() const
{
    std::vector<std::pair<std::string, VykPlatform::RegValue>> values;
    return OpenForUse() && m_key.Values(values) && !values.empty();
}

bool wxRegKey::HasSubKeys() const
{
    std::vector<std::string> subkeys;
    return OpenForUse() && m_key.SubKeys(subkeys) && !subkeys.empty();
}

bool wxRegKey::SetValue(const std::string& name, long value)
{
    // Only the low 32 bits are stored: -1 becomes 0xFFFFFFFF, which QueryValue turns back into -1.
    return OpenForUse() && m_key.SetValue(name, VykPlatform::RegValue::Dword(uint32_t(value)));
}

bool wxRegKey::SetValue(const std::string& name, const std::string& value)
{
    return OpenForUse() && m_key.SetValue(name, VykPlatform::RegValue::Sz(value));
}

bool wxRegKey::QueryValue(const std::string& name, std::string& value, bool raw) const
{
    VykPlatform::RegValue v;
    if (!OpenForUse() || !m_key.GetValue(name, v)) return false;
    // Plain text is returned as stored; raw matters only for the expandable type, where it keeps
    // the %NAME% references. Other types fail and leave value unchanged.
    if (v.type == VykPlatform::kRegSz) value = v.text;
    else if (v.type == VykPlatform::kRegExpandSz) value = raw ? v.text : Expand(v.text);
    else return false;
    return true;
}

bool wxRegKey::QueryValue(const std::string& name, long* value) const
{
    VykPlatform::RegValue v;
    // The number is read as signed 32-bit, so a stored 0xFFFFFFFF gives -1 even where long has 64
    // bits.
    if (!value || !OpenForUse() || !m_key.GetValue(name, v) || v.type != VykPlatform::kRegDword) return false;
    *value = long(int32_t(uint32_t(v.number)));
    return true;
}

} // namespace VykCore
