/*
 * Checks the readers of machine facts (BIOS UUID, manufacturer, install time and boot time), which
 * get their answers from the ROOT\CIMV2 namespace. The fixture tests replace that process-wide
 * registration, either with a provider filled by hand or with the Linux providers reading files
 * from a temporary folder. The install time is kept between calls, so it has to be forgotten
 * whenever the source behind it changes. The peer tests use the providers registered at that
 * moment and compare with /proc, /sys and command-line tools, skipping where the machine does not
 * offer the fact.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"
#include "msw/SysUtilWindows.h"
#include "msw/WmiQuery.h"
#include "msw/SysUtilWindowsPrivate.h"
#include "platform/Wmi.h"

using namespace VykCore;
using namespace VykPlatform;

namespace {

// ROOT\CIMV2 replaced by a fixture for one test; the Linux providers come back afterwards.
class HostFactsFixture : public ::testing::Test {
protected:
    // Some tests call this again in their body to get an empty provider; objects added before that
    // call are then no longer behind the namespace.
    void SetUp() override
    {
        provider = std::make_shared<WmiFixedProvider>();
        auto ns = std::make_shared<WmiNamespace>();
        ns->AddProvider(provider);
        RegisterWmiNamespace("ROOT\\CIMV2", ns);
        // Without this an install time kept by an earlier test would be returned and the new
        // provider would not be asked.
        ForgetSystemInstallTime();
    }
    void TearDown() override
    {
        // The registration outlives the fixture object, and the peer tests in this program need
        // the real providers back.
        RegisterWmiNamespace("ROOT\\CIMV2", MakeLinuxCimv2());
        ForgetSystemInstallTime();
    }
    // The UUID goes into both the object path and the property, so each distinct UUID makes a
    // distinct object. The serial number is what the EC2 rule compares with the UUID.
    void Product(const char* uuid, const char* serial)
    {
        WmiObject o;
        o.className = "Win32_ComputerSystemProduct";
        o.path = std::string("Win32_ComputerSystemProduct.UUID=\"") + uuid + "\"";
        o.Add("IdentifyingNumber", kCimString, WmiValue::Text(serial));
        o.Add("Name", kCimString, WmiValue::Text("Box"));
        o.Add("UUID", kCimString, WmiValue::Text(uuid));
        provider->AddObject(o);
    }
    // Both times are expected in the WMI datetime text form that WmiDateTimeOf produces, not as
    // plain seconds. The path ending in "=@" is the WMI form for a class with a single instance.
    void OperatingSystem(const std::string& installed, const std::string& booted)
    {
        WmiObject o;
        o.className = "Win32_OperatingSystem";
        o.path = "Win32_OperatingSystem=@";
        o.Add("InstallDate", kCimDatetime, WmiValue::Text(installed));
        o.Add("LastBootUpTime", kCimDatetime, WmiValue::Text(booted));
        provider->AddObject(o);
    }
    std::shared_ptr<WmiFixedProvider> provider;
};

// Trailing line ends and blanks are cut so that the result can be compared, or its length checked,
// as it is.
std::string Output(const char* command)
{
    std::string out = VykTest::CommandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

} // namespace

TEST(SwapUuidByteOrder, ReversesTheBytesOfAGroup)
{
    // The unit is a pair of hex digits, and the digits inside a pair keep their order and case:
    // "AbCd" becomes "CdAb". Empty text, a single pair and the odd-length "abc" come back as they
    // were. The twelve-digit case pins an order of its own, 67 45 ab 89 23 01, which is not a
    // plain reversal.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"00112233", "33221100"}, {"4455", "5544"}, {"AbCd", "CdAb"}, {"", ""},  {"ab", "ab"},
                 {"abc", "abc"},           {"abcdef", "efcdab"}, {"0123456789ab", "6745ab892301"}};
    for (const Case& c : cases) {
        wxString g = c.in;
        SwapUuidByteOrder(g);
        EXPECT_EQ(g, c.out) << c.in;
    }
}

TEST_F(HostFactsFixture, BiosUuidByteOrderAndTheEc2Rule)
{
    // Normally the first three groups are swapped and the last two kept: 00112233-4455-6677
    // becomes 33221100-5544-7766. The second case keeps its text because the serial equals the
    // UUID apart from case; the third has the same UUID with another serial and is swapped. Four
    // groups fail with a log line, yet the text is still handed out. Dashes at the ends do not
    // count as groups.
    struct Case {
        const char* uuid;
        const char* serial;
        bool ok;
        const char* out;
        const char* log;
    } cases[] = {
        {"00112233-4455-6677-8899-AABBCCDDEEFF", "S1", true, "33221100-5544-7766-8899-AABBCCDDEEFF", nullptr},
        {"EC2AB123-4455-6677-8899-AABBCCDDEEFF", "ec2ab123-4455-6677-8899-aabbccddeeff", true,
         "EC2AB123-4455-6677-8899-AABBCCDDEEFF", nullptr},
        {"ec2ab123-4455-6677-8899-aabbccddeeff", "S2", true, "23b12aec-5544-7766-8899-aabbccddeeff", nullptr},
        {"00112233-4455-6677-8899", "S3", false, "00112233-4455-6677-8899", "The uuid is not expected [00112233-4455-6677-8899]."},
        {"--a-b-c-d-e--", "S4", true, "a-b-c-d-e", nullptr},
    };
    for (const Case& c : cases) {
        // Gives each case a provider of its own, otherwise the products of the earlier cases would
        // still be listed.
        SetUp();
        Product(c.uuid, c.serial);
        CLogCapture log;
        // A starting value that no case expects, so a reader that leaves the text alone is
        // noticed, also in the failing case.
        wxString uuid = "before";
        EXPECT_EQ(GetBiosUuid(uuid), c.ok) << c.uuid;
        EXPECT_EQ(uuid, c.out) << c.uuid;
        if (c.log) {
            EXPECT_TRUE(log.Has(c.log)) << c.uuid;
        }
    }
}

TEST_F(HostFactsFixture, WithoutWmiEveryReaderFailsAndTheInstallTimeIsReadAgainLater)
{
    // Registering a null pointer takes the namespace away, so connecting to it fails.
    RegisterWmiNamespace("ROOT\\CIMV2", nullptr);
    CLogCapture log;
    wxString text = "untouched";
    wxDateTime when(1, wxDateTime::Jan, 2000);
    const wxDateTime before = when;
    EXPECT_FALSE(GetBiosUuid(text));
    EXPECT_FALSE(GetSystemManufacturer(text));
    EXPECT_FALSE(GetSystemInstallTime(when));
    EXPECT_FALSE(GetLastBootTime(when));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(when, before);
    // One line for each of the four readers called above. This also shows that the failed install
    // time read did try to connect.
    EXPECT_EQ(log.Count("Failed to connect to namespace ROOT\\CIMV2"), 4u);

    // The install time is read on the next call, then kept for good.
    SetUp();
    OperatingSystem(WmiDateTimeOf(1600000000), WmiDateTimeOf(1700000000, 500000));
    ASSERT_TRUE(GetSystemInstallTime(when));
    EXPECT_EQ(when.GetTicks(), 1600000000);
    // With the namespace gone again, the second install time can come only from the kept value.
    // The boot time is not kept, so its reader fails at this point.
    RegisterWmiNamespace("ROOT\\CIMV2", nullptr);
    wxDateTime again;
    ASSERT_TRUE(GetSystemInstallTime(again));
    EXPECT_EQ(again, when);
    EXPECT_FALSE(GetLastBootTime(again));
}

TEST_F(HostFactsFixture, ManufacturerAndBootTime)
{
    WmiObject cs;
    cs.className = "Win32_ComputerSystem";
    cs.path = "Win32_ComputerSystem.Name=\"BOX\"";
    cs.Add("Manufacturer", kCimString, WmiValue::Text("Amazon EC2"));
    provider->AddObject(cs);
    OperatingSystem(WmiDateTimeOf(1600000000), WmiDateTimeOf(1700000000, 500000));
    wxString manufacturer;
    ASSERT_TRUE(GetSystemManufacturer(manufacturer));
    EXPECT_EQ(manufacturer, "Amazon EC2");
    wxDateTime boot;
    ASSERT_TRUE(GetLastBootTime(boot));
    // wxDateTime counts in milliseconds: 1700000000 seconds and 500000 microseconds make
    // 1700000000500. GetTicks would drop the half second, so the raw value is compared.
    EXPECT_EQ(boot.GetValue().GetValue(), 1700000000500LL);
}

TEST_F(HostFactsFixture, LinuxProvidersOverFixtureFacts)
{
    VykTest::TempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string dmi = dir.Path() + "/dmi";
    ASSERT_EQ(mkdir(dmi.c_str(), 0755), 0);
    // The files end in a line feed like the kernel's own, and the UUID is in lower case. The
    // expectations below have neither, so the trimming and the change to upper case are covered
    // too.
    ASSERT_TRUE(VykTest::WriteFile(dmi + "/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4a4d32\n"));
    ASSERT_TRUE(VykTest::WriteFile(dmi + "/product_serial", "CZ1234\n"));
    ASSERT_TRUE(VykTest::WriteFile(dmi + "/sys_vendor", "Dell Inc.\n"));
    // The btime line stands between others, so it has to be found by its name and not by its
    // place.
    ASSERT_TRUE(VykTest::WriteFile(dir.Path() + "/stat", "cpu  1 2 3\nbtime 1700000123\nprocesses 5\n"));
    // One account for each outcome: root's home does not match the query's path, bob's is the
    // temporary folder itself, ghost's does not exist, and the last line has no fields. Only bob
    // is left.
    ASSERT_TRUE(VykTest::WriteFile(dir.Path() + "/passwd",
                                   "root:x:0:0:root:/root:/bin/bash\nbob:x:1000:1000::" + dir.Path() +
                                       ":/bin/sh\nghost:x:1001:1001::/no/such/home:/bin/sh\nbroken line\n"));
    WmiLinuxSources src;
    src.dmiFolder = dmi;
    src.procStat = dir.Path() + "/stat";
    src.passwd = dir.Path() + "/passwd";
    RegisterWmiNamespace("ROOT\\CIMV2", MakeLinuxCimv2(src));

    // The kernel's text of the UUID is the order GetBiosUuid produces from the table's order.
    wxString uuid;
    ASSERT_TRUE(GetBiosUuid(uuid));
    EXPECT_EQ(uuid, "4C4C4544-0042-3510-8052-B4C04F4A4D32");
    wxString vendor;
    ASSERT_TRUE(GetSystemManufacturer(vendor));
    EXPECT_EQ(vendor, "Dell Inc.");
    wxDateTime boot;
    ASSERT_TRUE(GetLastBootTime(boot));
    EXPECT_EQ(boot.GetTicks(), 1700000123);

    // Home folders that exist, with their account's SID.
    wxString error;
    wxStringToWxVariantListPtrMap results;
    bool timedOut = false;
    const std::string query = "select LocalPath, SID from Win32_UserProfile where LocalPath like '" + dir.Path() + "%'";
    // kWbemSFalse is the expected code here although a row does come back, so it must not be read
    // as a failure.
    ASSERT_EQ(QueryWMI("ROOT\\CIMV2", query, 5000, false, false, error, results, timedOut, 0), kWbemSFalse);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.begin()->second->front().GetString(), wxString::FromUTF8(dir.Path().c_str()));
    // The values follow the order of the select list, LocalPath first and SID last. User id 1000
    // appears as the last part of the SID.
    EXPECT_EQ(results.begin()->second->back().GetString(), "S-1-22-1-1000");
    // The map holds pointers to the value lists, and this call releases them.
    FreeWmiResults(results);

    // Without the facts: no UUID, no manufacturer.
    src.dmiFolder = dir.Path() + "/none";
    // The changed folder is put to use by registering a new set of providers built from it.
    RegisterWmiNamespace("ROOT\\CIMV2", MakeLinuxCimv2(src));
    uuid = "untouched";
    EXPECT_FALSE(GetBiosUuid(uuid));
    EXPECT_EQ(uuid, "untouched");
    EXPECT_FALSE(GetSystemManufacturer(vendor));
}

TEST(HostFactsPeers, BootTimeAgreesWithProcStatAndUptime)
{
    const std::string stat = VykTest::ReadFile("/proc/stat");
    // The leading line feed ties the match to the start of a line. The 7 added below is the length
    // of this search text, which leads to the first digit.
    const size_t at = stat.find("\nbtime ");
    if (at == std::string::npos) GTEST_SKIP() << "/proc/stat has no btime here";
    const long long btime = std::atoll(stat.c_str() + at + 7);
    wxDateTime boot;
    ASSERT_TRUE(GetLastBootTime(boot));
    EXPECT_EQ(boot.GetTicks(), btime);

    const std::string up = Output("uptime -s 2>/dev/null");
    // A full "YYYY-MM-DD HH:MM:SS" has 19 characters; a missing tool or another format ends in a
    // skip.
    if (up.size() != 19) GTEST_SKIP() << "uptime -s gave no time: " << up;
    std::tm tm{};
    ASSERT_TRUE(strptime(up.c_str(), "%Y-%m-%d %H:%M:%S", &tm));
    // uptime prints local time without saying whether summer time applies; -1 makes mktime work
    // that out, where a fixed 0 could be an hour off.
    tm.tm_isdst = -1;
    const long long fromUptime = static_cast<long long>(mktime(&tm));
    // uptime counts from /proc/uptime, which rounds: the two agree to a couple of seconds.
    EXPECT_LE(std::llabs(fromUptime - btime), 2) << up;
}

TEST(HostFactsPeers, DmiFactsAgreeWithTheSystem)
{
    const std::string vendor = VykTest::ReadFile("/sys/class/dmi/id/sys_vendor");
    if (vendor.empty()) GTEST_SKIP() << "/sys/class/dmi/id is not readable in this machine";
    wxString manufacturer;
    ASSERT_TRUE(GetSystemManufacturer(manufacturer));
    // The file's text still has its line feed, so one is added to the trimmed value before
    // comparing.
    EXPECT_EQ(manufacturer + "\n", wxString::FromUTF8(vendor.c_str()));
    const std::string uuidFile = VykTest::ReadFile("/sys/class/dmi/id/product_uuid");
    // The manufacturer has been checked by now; a skip at this point leaves out just the UUID
    // part.
    if (uuidFile.empty()) GTEST_SKIP() << "product_uuid is readable by root only";
    wxString uuid;
    ASSERT_TRUE(GetBiosUuid(uuid));
    EXPECT_EQ(uuid.Lower() + "\n", wxString::FromUTF8(uuidFile.c_str()).Lower());
    const std::string fromDmidecode = Output("dmidecode -s system-uuid 2>/dev/null");
    if (!fromDmidecode.empty()) {
        EXPECT_EQ(uuid.Lower(), wxString::FromUTF8(fromDmidecode.c_str()).Lower());
    }
}

TEST(HostFactsPeers, InstallTimeIsTheRootFolderBirth)
{
    wxDateTime installed;
    // Forces a fresh read, so the result does not depend on which tests ran before in this
    // process.
    ForgetSystemInstallTime();
    ASSERT_TRUE(GetSystemInstallTime(installed)) << "neither the root folder's birth nor /etc/machine-id told";
    EXPECT_LE(installed.GetTicks(), time(nullptr));
    EXPECT_GT(installed.GetTicks(), 0);
}
