/*
 * Lists installed software as "installedSoftware" records from one of two sources, picked by a
 * "source=" argument. The default source walks the uninstall keys of the registry and adds the
 * packages of the package database in the same record shape; the other reads the installer store
 * into InstalledItem values first and converts them afterwards, patches nested under their
 * product. Either source is known to be readable before the first record is added. Each record is
 * held by a unique_ptr while it is filled, then released to the record list, which takes it over.
 */
#include "msw/HmdInstalledSoftware.h"
#include "common/Utf8Text.h"
#include "msw/HmdRegistry.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/InstallerStore.h"
#include "platform/PackageDatabase.h"
#include "platform/Registry.h"

namespace VykCore {

const char* const kUninstallKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The view of the same key that 32-bit programs write to on a 64-bit system.
const char* const kUninstallKeyWow64 = "HKLM\\Software\\WOW6432node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

namespace {

using VykPlatform::RegValue;

// Installer property buffers hold 259 characters and the terminator; codes 38.
const size_t kPropertyChars = 259;
const size_t kCodeChars = 38;

// 20240131 becomes 2024-01-31; anything but eight digits stays as it is.
wxString DashedDate(const wxString& d)
{
    // Only length and digits are checked, not the calendar: "99999999" becomes "9999-99-99". An
    // empty date or one already containing dashes passes through unchanged.
    if (d.length() != 8) return d;
    for (wxString::const_iterator it = d.begin(); it != d.end(); ++it)
        if (*it < '0' || *it > '9') return d;
    return d.Left(4) + "-" + d.Mid(4, 2) + "-" + d.Mid(6);
}

// Finds a value by name, ignoring ASCII case as registry names do. The result points into the
// given vector, so it holds only as long as that vector is unchanged; when nothing is found, out
// keeps its old value.
bool GetValue(const std::vector<std::pair<std::string, RegValue>>& values, const char* name, const RegValue*& out)
{
    for (const auto& v : values) {
        if (v.first.size() != std::strlen(name)) continue;
        bool same = true;
        // The casts matter: tolower is undefined for negative values, which plain char can give
        // for bytes above 127.
        for (size_t i = 0; same && i < v.first.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(v.first[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) {
            out = &v.second;
            return true;
        }
    }
    return false;
}

bool ReadText(const std::vector<std::pair<std::string, RegValue>>& values, const char* name, wxString& out)
{
    const RegValue* v = nullptr;
    if (!GetValue(values, name, v)) return false;
    // Only the two text types count, and just the expandable one has its environment variables
    // replaced. For any other type the value is treated as absent and out stays untouched.
    if (v->type == VykPlatform::kRegSz)
        out = TextFromUtf8(v->text);
    else if (v->type == VykPlatform::kRegExpandSz)
        out = ExpandEnvironmentText(TextFromUtf8(v->text));
    else
        return false;
    return true;
}

bool ReadDword(const std::vector<std::pair<std::string, RegValue>>& values, const char* name, uint32_t& out)
{
    const RegValue* v = nullptr;
    // The type must be exactly a DWORD; a number stored as text is not converted.
    if (!GetValue(values, name, v) || v->type != VykPlatform::kRegDword) return false;
    out = static_cast<uint32_t>(v->number);
    return true;
}

// Here fullName serves the warning about an odd date only; the reported keyPath is built from
// keyPath and subkey.
void AddUninstallEntry(CHostMetaDatas& records, const std::string& keyPath, const std::string& fullName,
                       const std::string& subkey, const std::vector<std::pair<std::string, RegValue>>& values)
{
    const RegValue* any = nullptr;
    // Tests presence alone, not type or content: SystemComponent drops the entry whatever its
    // value, and an entry lacking either of the other two is dropped as well.
    if (GetValue(values, "SystemComponent", any) || !GetValue(values, "UninstallString", any) ||
        !GetValue(values, "DisplayName", any))
        return;
    std::unique_ptr<CHostMetaData> r(new CHostMetaData(L"installedSoftware", TextFromUtf8(subkey)));
    r->AppendAttribute(L"type", L"msi");
    wxString text;
    if (ReadText(values, "DisplayName", text)) r->AppendAttribute(L"name", text);
    uint32_t n = 0, minor = 0;
    // The first version source that can be read wins, even an empty DisplayVersion. The packed
    // Version holds major in the top 8 bits, minor in the next 8 and build in the low 16, so
    // 0x01020003 gives "1.2.3". VersionMajor is the last resort, with the minor number added if
    // there is one.
    if (ReadText(values, "DisplayVersion", text))
        r->AppendAttribute(L"version", text);
    else if (ReadDword(values, "Version", n))
        r->AppendAttribute(L"version", wxString::Format("%u.%u.%u", n >> 24, (n >> 16) & 0xFF, n & 0xFFFF));
    else if (ReadDword(values, "VersionMajor", n))
        r->AppendAttribute(L"version", ReadDword(values, "VersionMinor", minor) ? wxString::Format("%u.%u", n, minor)
                                                                                   : wxString::Format("%u", n));
    const RegValue* date = nullptr;
    if (GetValue(values, "InstallDate", date)) {
        if (date->type == VykPlatform::kRegSz || date->type == VykPlatform::kRegExpandSz) {
            if (ReadText(values, "InstallDate", text)) r->AppendAttribute(L"installedDate", DashedDate(text));
        } else if (date->type == VykPlatform::kRegDword) {
            r->AppendAttribute(L"installedDate", wxString::Format("%u", static_cast<uint32_t>(date->number)));
        } else {
            // An InstallDate of another type costs the record only this attribute; the rest is
            // still filled in and added.
            VYK_LOG(wxLOG_Warning, "Unsupported value type for %s\\%s: %d", TextFromUtf8(fullName), "InstallDate",
                    static_cast<int>(date->type));
        }
    }
    if (ReadText(values, "Publisher", text)) r->AppendAttribute(L"manufacturer", text);
    if (ReadText(values, "InstallLocation", text) && !text.empty()) r->AppendAttribute(L"installLocation", text);
    if (ReadText(values, "ParentKeyName", text)) r->AppendAttribute(L"parent", text);
    // The value is in kilobytes and the attribute in bytes. Widening before the multiplication
    // prevents overflow: 5000000 KB is 5120000000 bytes, more than 32 bits can hold.
    if (ReadDword(values, "EstimatedSize", n))
        r->AppendAttribute(L"size", wxString::Format("%lld", static_cast<long long>(n) * 1024));
    r->AppendAttribute(L"keyPath", TextFromUtf8(keyPath + "\\" + subkey));
    records.AddChild(r.release());
}

// An installed package as the uninstall entry the package manager would have written.
void AddPackageEntry(CHostMetaDatas& records, const std::string& keyPath, const VykPlatform::InstalledPackage& p)
{
    // Packages that can be installed for several architectures side by side get the architecture
    // in their identifier, as in "libfoo:amd64", so that the copies stay distinct. The name
    // attribute remains the bare package name.
    const std::string subkey = p.multiArchSame ? p.name + ":" + p.architecture : p.name;
    std::unique_ptr<CHostMetaData> r(new CHostMetaData(L"installedSoftware", TextFromUtf8(subkey)));
    r->AppendAttribute(L"type", L"msi");
    r->AppendAttribute(L"name", TextFromUtf8(p.name));
    if (!p.version.empty()) r->AppendAttribute(L"version", TextFromUtf8(p.version));
    std::tm tm;
    // The structure is read only after a successful conversion, and a time of 0 or less yields no
    // date. It counts years from 1900 and months from 0, so 124, 0 and 31 are written as
    // 2024-01-31. The day is that of the host's local time.
    if (p.installedTime > 0 && VykPlatform::LocalTimeOf(p.installedTime, tm))
        r->AppendAttribute(L"installedDate",
                           wxString::Format("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
    if (!p.maintainer.empty()) r->AppendAttribute(L"manufacturer", TextFromUtf8(p.maintainer));
    if (p.hasInstalledSize)
        r->AppendAttribute(L"size", wxString::Format("%llu", static_cast<unsigned long long>(p.installedSizeKb) * 1024));
    r->AppendAttribute(L"keyPath", TextFromUtf8(keyPath + "\\" + subkey));
    records.AddChild(r.release());
}

bool ReadUninstallKey(CHostMetaDatas& records, const char* path, bool withPackages)
{
    VykPlatform::RegistryKey key;
    const bool opened = key.Open(path);
    std::vector<VykPlatform::InstalledPackage> packages;
    const bool havePackages = withPackages && VykPlatform::ReadInstalledPackages(packages);
    // One readable source is enough: packages are reported even where the registry key does not
    // exist, and registry entries even where the package database cannot be read.
    if (!opened && !havePackages) return false;
    std::vector<std::string> subkeys;
    if (opened) key.SubKeys(subkeys);
    for (const std::string& name : subkeys) {
        VykPlatform::RegistryKey sub;
        std::vector<std::pair<std::string, RegValue>> values;
        // A subkey that cannot be opened or read is passed over, so a single bad entry does not
        // end the listing.
        if (!sub.Open(key.Path() + "\\" + name) || !sub.Values(values)) continue;
        AddUninstallEntry(records, path, sub.Path(), name, values);
    }
    // Empty unless the caller asked for packages and they could be read.
    for (const VykPlatform::InstalledPackage& p : packages) AddPackageEntry(records, path, p);
    return true;
}

wxString Property(const VykPlatform::InstallerProperties& props, const char* name)
{
    const std::string* v = VykPlatform::FindInstallerProperty(props, name);
    if (!v) return wxString();
    const wxString text = TextFromUtf8(*v);
    // An overlong property is given as empty, not cut short; AddIf then leaves its attribute out.
    // Code, by contrast, truncates.
    return text.length() > kPropertyChars ? wxString() : text;
}

wxString Code(const std::string& code)
{
    return TextFromUtf8(code).Left(kCodeChars);
}

void AddIf(CHostMetaData& r, const wchar_t* name, const wxString& value)
{
    // Leaves the attribute out altogether, so a consumer sees a missing property and an empty one
    // alike.
    if (!value.empty()) r.AppendAttribute(name, value);
}

} // namespace

bool GetInstalledItemFromMsi(std::list<InstalledItem>& out)
{
    // Collected in a local list, so that out is untouched if the listing fails.
    std::list<InstalledItem> items;
    try {
        std::vector<VykPlatform::InstallerProduct> products;
        uint32_t error = 0;
        // Thrown only to reach the handler below, which logs this failure and any exception from
        // the loop in the same way.
        if (!VykPlatform::LoadInstallerProducts(products, &error))
            throw std::runtime_error("MsiEnumProductsEx error=" + std::to_string(error));
        for (const VykPlatform::InstallerProduct& p : products) {
            // Products installed for a single user are left out, along with their patches.
            if (p.context != VykPlatform::kInstallContextMachine) continue;
            InstalledItem item;
            item.code = Code(p.code);
            item.installDate = Property(p.properties, "InstallDate");
            item.name = Property(p.properties, "ProductName");
            item.manufacturer = Property(p.properties, "Publisher");
            item.version = Property(p.properties, "VersionString");
            item.installLocation = Property(p.properties, "InstallLocation");
            for (const VykPlatform::InstallerPatch& t : p.patches) {
                InstalledItem patch;
                patch.code = Code(t.code);
                // For a patch, installLocation holds the LocalPackage property rather than a
                // folder of installed files.
                patch.installLocation = Property(t.properties, "LocalPackage");
                patch.installDate = Property(t.properties, "InstallDate");
                patch.patchState = Property(t.properties, "State");
                patch.name = Property(t.properties, "DisplayName");
                item.patches.push_back(patch);
            }
            items.push_back(item);
        }
    } catch (const std::exception& e) {
        VYK_LOG(wxLOG_Error, "Cannot list installed software through MSI: %s", e.what());
        return false;
    }
    // Moves the nodes to the end of out without copying them; what the caller already had there
    // stays in front.
    out.splice(out.end(), items);
    return true;
}

bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    // Set before anything can fail, so the version is present even when the query returns false.
    result.SetCommandVersion(2);
    bool msi = false;
    // Arguments without the "source=" prefix are ignored. When several name a source the last one
    // counts, but an unknown source ends the query at once.
    for (int i = 0; i < argc; ++i) {
        if (!argv[i].StartsWith("source=")) continue;
        // Skips the 7 characters of "source=".
        const wxString source = argv[i].Mid(7);
        if (source == "msi") {
            msi = true;
        } else if (source == "registry") {
            msi = false;
        } else {
            VYK_LOG(wxLOG_Error, "Unknown Installed Software Source specified: %s", argv[i]);
            return false;
        }
    }
    CHostMetaDatas& records = result.GetHostMetaDatas();
    if (msi) {
        std::list<InstalledItem> items;
        if (!GetInstalledItemFromMsi(items)) return false;
        for (const InstalledItem& item : items) {
            std::unique_ptr<CInstalledProduct> r(new CInstalledProduct(L"installedSoftware", item.code));
            r->AppendAttribute(L"type", L"msi");
            AddIf(*r, L"name", item.name);
            AddIf(*r, L"version", item.version);
            AddIf(*r, L"installedDate", DashedDate(item.installDate));
            AddIf(*r, L"installLocation", item.installLocation);
            AddIf(*r, L"manufacturer", item.manufacturer);
            for (const InstalledItem& p : item.patches) {
                // Patches carry no type attribute and go into the product's own patch list, so
                // they never appear as records at the top level.
                CInstalledPatch* patch = new CInstalledPatch;
                patch->SetIdentifier(p.code);
                AddIf(*patch, L"name", p.name);
                AddIf(*patch, L"installedDate", DashedDate(p.installDate));
                AddIf(*patch, L"installLocation", p.installLocation);
                AddIf(*patch, L"patchState", p.patchState);
                // The qualified name calls the base list's AddChild directly, whatever the patch
                // list class itself declares.
                r->GetPatches().XMLObjectList::AddChild(patch);
            }
            records.AddChild(r.release());
        }
        return true;
    }
    // This key together with the package database decides the outcome; a failure here comes before
    // any record is added.
    if (!ReadUninstallKey(records, kUninstallKey, true)) return false;
    // The result is ignored because the 32-bit key may well be absent. Packages are turned off
    // here, or each would be listed a second time under this path.
    ReadUninstallKey(records, kUninstallKeyWow64, false);
    return true;
}

} // namespace VykCore
