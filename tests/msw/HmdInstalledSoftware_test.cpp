// Installed-software records: uninstall entries of both registry views, the host's packages
// against dpkg-query, and the installer's products with their patches.
#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "hmd/HmdTestSupport.h"
#include "msw/HmdInstalledSoftware.h"
#include "platform/InstallerStore.h"
#include "platform/PackageDatabase.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "../platform/PlatformRoot.h"

using namespace VykCore;
using namespace VykPlatform;

namespace {

// Each package tests one rule. alpha has a continuation line containing "Version: 9", which must
// not replace 1.2-3. removed has left just its configuration files behind and must not be listed.
// libboth is "Multi-Arch: same", so its identifier gets the architecture, libboth:i386, while its
// name stays plain; its entry also ends with the text, with no blank line after it.
const char kStatus[] =
    "Package: alpha\n"
    "Status: install ok installed\n"
    "Installed-Size: 12\n"
    "Maintainer: Alpha Team <alpha@example.org>\n"
    "Architecture: amd64\n"
    "Version: 1.2-3\n"
    "Description: first\n"
    " continued: Version: 9\n"
    "\n"
    "Package: removed\n"
    "Status: deinstall ok config-files\n"
    "Architecture: amd64\n"
    "Version: 0.1\n"
    "\n"
    "Package: libboth\n"
    "Status: install ok installed\n"
    "Multi-Arch: same\n"
    "Architecture: i386\n"
    "Version: 2:4.0\n";

// Replaces the host's package database with a small one under the test root. The previous folder
// is kept in m_saved, both to restore it in TearDown and for the test that compares with
// dpkg-query on the real database.
class HmdInstalledSoftware : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // Has to be read before SetPackageDatabaseFolder below, or the fixture's own folder would
        // be restored later.
        m_saved = PackageDatabaseFolder();
        const std::string db = m_dir + "/dpkg";
        ASSERT_EQ(0, mkdir(db.c_str(), 0700));
        ASSERT_EQ(0, mkdir((db + "/info").c_str(), 0700));
        ASSERT_TRUE(VykTest::WriteFile(db + "/status", kStatus));
        ASSERT_TRUE(VykTest::WriteFile(db + "/info/alpha.list", "/usr/bin/alpha\n"));
        // The time of a package's .list file serves as its install date. Months count from 0, so
        // this is 31 January 2024. Noon keeps the date clear of midnight, and tm_isdst = -1 leaves
        // daylight saving for mktime to work out. libboth has no such file and therefore no date.
        struct tm tm = {};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = 31;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        const utimbuf when = {mktime(&tm), mktime(&tm)};
        ASSERT_EQ(0, utime((db + "/info/alpha.list").c_str(), &when));
        SetPackageDatabaseFolder(db);
    }
    void TearDown() override
    {
        SetPackageDatabaseFolder(m_saved);
        PlatformRootTest::TearDown();
    }
    // Creates one uninstall key below the given root, so the same helper fills either registry
    // view. A failed ASSERT leaves this helper, not the test that called it.
    static void Entry(const char* root, const std::string& name, std::vector<std::pair<std::string, RegValue>> values)
    {
        RegistryKey k;
        ASSERT_TRUE(k.Open(std::string(root) + "\\" + name, RegOpen::Create));
        for (const auto& v : values) ASSERT_TRUE(k.SetValue(v.first, v.second));
    }
    // Passes the arguments as a count and a pointer. For an empty list the count is 0 and the
    // pointer may be null.
    bool Query(CHostMetaDataQueryResult& r, std::vector<wxString> args)
    {
        return GetHmdInstalledSoftware(r, int(args.size()), args.data());
    }
    // Looks a record up by identifier, which is not enough where two records share one; the "Full"
    // entries are told apart by key path instead.
    std::string V(const CHostMetaDataQueryResult& r, const char* id, const char* attr)
    {
        return HmdTest::Value(r, "installedSoftware", id, attr);
    }
    std::string m_saved;
};

RegValue Sz(const char* s)
{
    return RegValue::Sz(s);
}

} // namespace

TEST_F(HmdInstalledSoftware, UninstallEntries)
{
    // An entry needs both UninstallString and DisplayName to be listed. "NoUninstall" and "NoName"
    // each lack one of them. "System" has both, but the mere presence of SystemComponent keeps it
    // out, even with the value 0.
    const auto un = std::make_pair(std::string("UninstallString"), Sz("remove"));
    // DisplayVersion "3.1" takes precedence over the packed Version, which would read 1.2.3.
    // EstimatedSize is in kilobytes, so 100 becomes 102400 bytes.
    Entry(kUninstallKey, "Full", {un, {"DisplayName", Sz("Full product")}, {"DisplayVersion", Sz("3.1")},
                                  {"InstallDate", Sz("20240131")}, {"Publisher", Sz("Kestrova")},
                                  {"InstallLocation", Sz("/opt/full")}, {"ParentKeyName", Sz("Suite")},
                                  {"EstimatedSize", RegValue::Dword(100)}, {"Version", RegValue::Dword(0x01020003)}});
    // Without DisplayVersion the packed number is taken apart: in 0x0A000FA0 the top byte is 10,
    // the next 0 and the low 16 bits 0x0FA0 = 4000, giving 10.0.4000. A date that already has
    // dashes is kept. The empty location and the size stored as text yield no attribute.
    Entry(kUninstallKey, "Packed", {un, {"DisplayName", RegValue::ExpandSz("%VYK_HMD_NAME%")},
                                    {"Version", RegValue::Dword(0x0A000FA0)}, {"InstallDate", Sz("2024-01-31")},
                                    {"InstallLocation", Sz("")}, {"EstimatedSize", Sz("100")}});
    // With neither DisplayVersion nor Version, the major and minor numbers make up "5.2". The date
    // has seven digits, not eight, and is passed on unchanged.
    Entry(kUninstallKey, "Major", {un, {"DisplayName", Sz("m")}, {"VersionMajor", RegValue::Dword(5)},
                                   {"VersionMinor", RegValue::Dword(2)}, {"InstallDate", Sz("2024013")}});
    // A major number alone gives "5", with no dot. A numeric InstallDate is written out in decimal
    // and does not get the dashes that the same digits get as text.
    Entry(kUninstallKey, "MajorOnly", {un, {"DisplayName", Sz("m")}, {"VersionMajor", RegValue::Dword(5)},
                                       {"InstallDate", RegValue::Dword(20240131)}});
    // Binary data cannot be turned into a date: the attribute is left out and the type is logged,
    // but the entry itself is still listed.
    Entry(kUninstallKey, "OddDate", {un, {"DisplayName", Sz("o")}, {"InstallDate", RegValue::Binary("x")}});
    Entry(kUninstallKey, "System", {un, {"DisplayName", Sz("s")}, {"SystemComponent", RegValue::Dword(0)}});
    Entry(kUninstallKey, "NoUninstall", {{"DisplayName", Sz("n")}});
    Entry(kUninstallKey, "NoName", {un});
    Entry(kUninstallKeyWow64, "Full", {un, {"DisplayName", Sz("Full 32-bit")}});
    // Must be set before the query, which expands %VYK_HMD_NAME% in the display name of "Packed".
    setenv("VYK_HMD_NAME", "Expanded name", 1);

    CHostMetaDataQueryResult r;
    CLogCapture log;
    ASSERT_TRUE(Query(r, {}));
    unsetenv("VYK_HMD_NAME");
    EXPECT_EQ(2, r.GetCommandVersion());
    // Registry entries and packages form one list, sorted without regard to case, so alpha comes
    // before Full. "Full" appears twice, once for each registry view.
    EXPECT_EQ("installedSoftware/alpha installedSoftware/Full installedSoftware/Full installedSoftware/libboth:i386 "
              "installedSoftware/Major installedSoftware/MajorOnly installedSoftware/OddDate installedSoftware/Packed",
              HmdTest::Keys(r.GetHostMetaDatas()));
    struct Case {
        const char* id;
        const char* attr;
        std::string expected;
    } cases[] = {
        {"Full", "type", "msi"},
        {"Full", "name", "Full product"},
        {"Full", "version", "3.1"},
        {"Full", "installedDate", "2024-01-31"},
        {"Full", "manufacturer", "Kestrova"},
        {"Full", "installLocation", "/opt/full"},
        {"Full", "parent", "Suite"},
        {"Full", "size", "102400"},
        {"Packed", "name", "Expanded name"},
        {"Packed", "version", "10.0.4000"},
        {"Packed", "installedDate", "2024-01-31"},
        {"Packed", "installLocation", "<none>"},
        {"Packed", "size", "<none>"},
        {"Packed", "keyPath", std::string(kUninstallKey) + "\\Packed"},
        {"Major", "version", "5.2"},
        {"Major", "installedDate", "2024013"},
        {"MajorOnly", "version", "5"},
        {"MajorOnly", "installedDate", "20240131"},
        {"OddDate", "installedDate", "<none>"},
        {"OddDate", "version", "<none>"},
        {"alpha", "name", "alpha"},
        {"alpha", "version", "1.2-3"},
        {"alpha", "manufacturer", "Alpha Team <alpha@example.org>"},
        {"alpha", "size", "12288"},
        {"alpha", "installedDate", "2024-01-31"},
        {"alpha", "keyPath", std::string(kUninstallKey) + "\\alpha"},
        {"libboth:i386", "name", "libboth"},
        {"libboth:i386", "version", "2:4.0"},
        {"libboth:i386", "installedDate", "<none>"},
    };
    // "Full" is in both views; the record of the native view is the one checked here.
    const CHostMetaData* full = nullptr;
    // Picks the native view's record by its full key path, since the other view has the same
    // identifier and a different name.
    for (size_t i = 0; i < r.GetHostMetaDatas().Count(); ++i)
        if (r.GetHostMetaDatas().At(i)->GetAttribute("keyPath") == wxString(kUninstallKey) + "\\Full")
            full = r.GetHostMetaDatas().At(i);
    ASSERT_NE(nullptr, full);
    for (const Case& c : cases) {
        if (std::string(c.id) == "Full") {
            wxString v;
            EXPECT_EQ(c.expected, full->GetAttribute(c.attr, v) ? v.utf8_string() : std::string("<none>")) << c.attr;
        } else {
            EXPECT_EQ(c.expected, V(r, c.id, c.attr)) << c.id << " " << c.attr;
        }
    }
    EXPECT_TRUE(log.Has("Unsupported value type for HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                        "Uninstall\\OddDate\\InstallDate: 3"));
    // The entry of both views: two records, told apart by their key paths.
    std::vector<std::string> paths;
    for (size_t i = 0; i < r.GetHostMetaDatas().Count(); ++i)
        if (r.GetHostMetaDatas().At(i)->GetIdentifier() == "Full")
            paths.push_back(r.GetHostMetaDatas().At(i)->GetAttribute("keyPath").utf8_string());
    ASSERT_EQ(2u, paths.size());
    EXPECT_NE(paths[0], paths[1]);
}

TEST_F(HmdInstalledSoftware, SourceArguments)
{
    // The stored product appears in the MSI answer alone, so the two sources cannot be mistaken
    // for each other.
    ASSERT_TRUE(SaveInstallerProducts({InstallerProduct{"{00000000-0000-0000-0000-000000000001}", 4,
                                                        {{"ProductName", "Stored"}}, {}}}));
    CHostMetaDataQueryResult plain;
    ASSERT_TRUE(Query(plain, {}));
    // The hash has to be computed before it is read. Comparing hashes then shows that a registry
    // answer equals the one given with no arguments.
    plain.ComputeHash();
    // When several sources are given, the last one wins. The "source=" prefix is matched by case,
    // so "Source=msi" is ignored and the registry remains the default. The value is matched by
    // case too, but there "MSI" or nothing makes the whole query fail.
    struct Case {
        std::vector<wxString> args;
        bool answer;
        const char* source;   // "registry", "msi" or null
    } cases[] = {
        {{"source=registry"}, true, "registry"},
        {{"source=msi", "source=registry"}, true, "registry"},
        {{"source=registry", "source=msi"}, true, "msi"},
        {{"Source=msi", "other"}, true, "registry"},
        {{"source=MSI"}, false, nullptr},
        {{"source="}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CHostMetaDataQueryResult r;
        CLogCapture log;
        EXPECT_EQ(c.answer, Query(r, c.args));
        EXPECT_EQ(2, r.GetCommandVersion());
        if (!c.source) {
            EXPECT_EQ(0u, r.GetHostMetaDatas().Count());
            EXPECT_TRUE(log.Has("Unknown Installed Software Source specified: " + c.args[0]));
            continue;
        }
        r.ComputeHash();
        if (std::string(c.source) == "registry") EXPECT_EQ(plain.GetHash(), r.GetHash());
        else EXPECT_EQ("installedSoftware/{00000000-0000-0000-0000-000000000001}", HmdTest::Keys(r.GetHostMetaDatas()));
    }
}

TEST_F(HmdInstalledSoftware, NoUninstallSourceAtAll)
{
    // With neither a package database nor an uninstall key the query fails, which is different
    // from an empty list. One registry entry is enough to make it succeed, still without packages.
    SetPackageDatabaseFolder(m_dir + "/nothing");
    CHostMetaDataQueryResult r;
    EXPECT_FALSE(Query(r, {}));
    EXPECT_EQ(2, r.GetCommandVersion());
    Entry(kUninstallKey, "Only", {{"UninstallString", Sz("x")}, {"DisplayName", Sz("Only")}});
    CHostMetaDataQueryResult r2;
    EXPECT_TRUE(Query(r2, {}));
    EXPECT_EQ("installedSoftware/Only", HmdTest::Keys(r2.GetHostMetaDatas()));
}

TEST_F(HmdInstalledSoftware, AgreesWithDpkgQuery)
{
    // Goes back to the host's own database. The test registry holds no uninstall entries here, so
    // the answer consists of packages alone.
    SetPackageDatabaseFolder(m_saved);
    std::string out;
    if (!HmdTest::RunCommand("dpkg-query -W -f '${db:Status-Status} ${Package} ${Version}\\n' 2>/dev/null", out))
        GTEST_SKIP() << "dpkg-query cannot run here";
    // A multimap, because one package name can be installed for several architectures and the name
    // attribute does not include the architecture.
    std::multimap<std::string, std::string> peer;
    std::istringstream in(out);
    std::string status, name, version;
    while (in >> status >> name) {
        // The version is read as the rest of the line because it can be empty, as for a package
        // that is not installed; >> would then take the first word of the next line. The
        // separating space is removed afterwards.
        std::getline(in, version);
        if (!version.empty() && version[0] == ' ') version.erase(0, 1);
        if (status == "installed") peer.emplace(name, version);
    }
    // Two empty maps would compare equal and prove nothing.
    ASSERT_FALSE(peer.empty());
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(Query(r, {}));
    std::multimap<std::string, std::string> ours;
    for (size_t i = 0; i < r.GetHostMetaDatas().Count(); ++i) {
        const CHostMetaData* m = r.GetHostMetaDatas().At(i);
        ours.emplace(m->GetAttribute("name").utf8_string(), m->GetAttribute("version").utf8_string());
    }
    EXPECT_EQ(peer, ours);
}

TEST_F(HmdInstalledSoftware, InstallerProductsAndPatches)
{
    // One character above the longest name accepted, which is 259.
    const std::string longName(260, 'n');
    // Saved in the order B, A, C. The answer is sorted, so A comes first, and C is left out
    // because it is installed for a single user and not for the machine. Beta's patches are stored
    // with P2 ahead of P1 to show that their order is kept.
    ASSERT_TRUE(SaveInstallerProducts({
        InstallerProduct{"{B0000000-0000-0000-0000-000000000002}", kInstallContextMachine,
                         {{"ProductName", "Beta"}, {"VersionString", "2.0"}, {"InstallDate", "20231105"},
                          {"Publisher", "Kestrova"}, {"InstallLocation", "/opt/beta"}},
                         {InstallerPatch{"{P2000000-0000-0000-0000-000000000002}",
                                         {{"DisplayName", "Second fix"}, {"InstallDate", "20231201"},
                                          {"LocalPackage", "/var/cache/p2.msp"}, {"State", "1"}}},
                          InstallerPatch{"{P1000000-0000-0000-0000-000000000001}", {{"DisplayName", "First fix"}}}}},
        InstallerProduct{"{A0000000-0000-0000-0000-000000000001}", kInstallContextMachine,
                         {{"ProductName", longName}, {"Publisher", ""}}, {}},
        InstallerProduct{"{C0000000-0000-0000-0000-000000000003}", kInstallContextUserUnmanaged,
                         {{"ProductName", "Per user"}}, {}},
    }));
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(Query(r, {"source=msi"}));
    EXPECT_EQ("installedSoftware/{A0000000-0000-0000-0000-000000000001} "
              "installedSoftware/{B0000000-0000-0000-0000-000000000002}",
              HmdTest::Keys(r.GetHostMetaDatas()));
    EXPECT_EQ("Beta", V(r, "{B0000000-0000-0000-0000-000000000002}", "name"));
    EXPECT_EQ("2023-11-05", V(r, "{B0000000-0000-0000-0000-000000000002}", "installedDate"));
    EXPECT_EQ("/opt/beta", V(r, "{B0000000-0000-0000-0000-000000000002}", "installLocation"));
    EXPECT_EQ("<none>", V(r, "{A0000000-0000-0000-0000-000000000001}", "name")) << "longer than 259 characters";
    EXPECT_EQ("<none>", V(r, "{A0000000-0000-0000-0000-000000000001}", "manufacturer")) << "empty";
    EXPECT_EQ("msi", V(r, "{A0000000-0000-0000-0000-000000000001}", "type"));
    // The patch lists, in enumeration order, as the script sees them.
    const std::string lua = HmdTest::QueryFromLua(GetHmdInstalledSoftware, {"source=msi"}, R"(
        local out = {}
        for _, rec in ipairs(t[1]) do
            local patches = rec[2]
            out[#out + 1] = rec.attr.identifier .. ":" .. patches.tag .. "#" .. #patches
            for _, p in ipairs(patches) do
                local a = {}
                for _, at in ipairs(p[1]) do a[#a + 1] = at.attr.name .. "=" .. (at.attr.value or "") end
                out[#out + 1] = p.tag .. " " .. p.attr.identifier .. " " .. tostring(p.attr.type) .. " " .. table.concat(a, ",")
            end
        end
        return table.concat(out, "\n"))");
    // The patch's LocalPackage comes out as installLocation and its State as patchState. The
    // attributes stand in byte order, where the capital L of installLocation sorts before the
    // small e of installedDate.
    EXPECT_EQ("{A0000000-0000-0000-0000-000000000001}:InstalledPatches#0\n"
              "{B0000000-0000-0000-0000-000000000002}:InstalledPatches#2\n"
              "InstalledPatch {P2000000-0000-0000-0000-000000000002} nil installLocation=/var/cache/p2.msp,"
              "installedDate=2023-12-01,name=Second fix,patchState=1\n"
              "InstalledPatch {P1000000-0000-0000-0000-000000000001} nil name=First fix",
              lua);
}

TEST_F(HmdInstalledSoftware, DamagedInstallerStore)
{
    // The text is valid JSON, but the product code is a number where a string belongs. The store
    // is then refused as a whole, and the query fails with error 13, the Windows code for invalid
    // data, without returning part of a list.
    ASSERT_TRUE(VykTest::WriteFile(RootPath("installer.json"), "{\"products\": [{\"code\": 5}]}"));
    CHostMetaDataQueryResult r;
    CLogCapture log;
    EXPECT_FALSE(Query(r, {"source=msi"}));
    EXPECT_EQ(0u, r.GetHostMetaDatas().Count());
    EXPECT_TRUE(log.Has("Cannot list installed software through MSI: MsiEnumProductsEx error=13"));
}
