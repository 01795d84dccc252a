/*
 * Checks the text report that GetHostInfo builds from host names, the processor count, cloud
 * values and WMI objects. The fixture swaps the ROOT\CIMV2 namespace for a provider with one known
 * UUID and one known install date, so those two lines can be compared exactly. Cloud values and
 * the registered namespace outlive a test, which is why both are reset before and after it. The
 * tests split the report with Lines, then either walk it in order or count lines by prefix.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "common/cloud/CloudEnv.h"
#include "msw/SysUtilWindowsPrivate.h"
#include "platform/HostNames.h"
#include "platform/Wmi.h"
#include "protocol/HostInfo.h"

using namespace VykCore;
using namespace VykPlatform;

namespace {

// The report's lines without their CR LF; false when a line does not end in CR LF.
bool Lines(const wxString& report, std::vector<wxString>& lines)
{
    lines.clear();
    size_t pos = 0;
    while (pos < report.length()) {
        const size_t lf = report.find('\n', pos);
        // The test for lf == 0 must come before report[lf - 1], since the unsigned index would
        // wrap. For "A\r\nB" the first round stores "A", the second finds no LF and returns false
        // with "A" still in the vector.
        if (lf == wxString::npos || lf == 0 || report[lf - 1] != '\r') return false;
        lines.push_back(report.Mid(pos, lf - 1 - pos));
        pos = lf + 1;
    }
    return true;
}

size_t CountPrefix(const std::vector<wxString>& lines, const wxString& prefix)
{
    size_t n = 0;
    for (const wxString& l : lines)
        if (l.StartsWith(prefix)) ++n;
    return n;
}

class HostInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearCloudEnvValues();
        auto provider = std::make_shared<WmiFixedProvider>();
        WmiObject product;
        product.className = "Win32_ComputerSystemProduct";
        product.path = "Win32_ComputerSystemProduct=@";
        product.Add("UUID", kCimString, WmiValue::Text("00112233-4455-6677-8899-AABBCCDDEEFF"));
        provider->AddObject(product);
        WmiObject os;
        os.className = "Win32_OperatingSystem";
        os.path = "Win32_OperatingSystem=@";
        // 1600000000 seconds after the epoch is 2020-09-13T12:26:40Z, and 123000 microseconds give
        // the .123 in the expected line.
        os.Add("InstallDate", kCimDatetime, WmiValue::Text(WmiDateTimeOf(1600000000, 123000)));
        provider->AddObject(os);
        auto ns = std::make_shared<WmiNamespace>();
        ns->AddProvider(provider);
        RegisterWmiNamespace("ROOT\\CIMV2", ns);
        ForgetSystemInstallTime();
    }
    void TearDown() override
    {
        ClearCloudEnvValues();
        RegisterWmiNamespace("ROOT\\CIMV2", MakeLinuxCimv2());
        ForgetSystemInstallTime();
    }
};

} // namespace

TEST_F(HostInfoTest, LinesInOrderEachEndingInCrLf)
{
    std::vector<wxString> lines;
    ASSERT_TRUE(Lines(GetHostInfo(), lines));
    std::string shortName;
    ASSERT_TRUE(PhysicalDnsHostName(shortName));
    size_t i = 0;
    if (i < lines.size() && (lines[i].StartsWith("Domain: ") || lines[i].StartsWith("Workgroup: "))) ++i;
    // The optional first line has been skipped, so six lines must follow. Checking i + 5 here
    // keeps each lines[i++] below within the vector.
    ASSERT_LT(i + 5, lines.size());
    EXPECT_EQ(lines[i++], "Hostname-Normalized: " + wxString::FromUTF8(shortName.c_str()));
    EXPECT_TRUE(lines[i++].StartsWith("Hostname-NB: "));
    EXPECT_TRUE(lines[i++].StartsWith("Hostname: "));
    EXPECT_EQ(lines[i++], wxString::Format("NumCores: %ld", sysconf(_SC_NPROCESSORS_ONLN)));
    // The first three groups appear with their bytes reversed: 00112233 becomes 33221100, 4455
    // becomes 5544 and 6677 becomes 7766, while the last two groups keep their order.
    EXPECT_EQ(lines[i++], "Bios-Uuid: 33221100-5544-7766-8899-AABBCCDDEEFF");
    EXPECT_EQ(lines[i++], "OsInstallationTime: 2020-09-13T12:26:40.123Z");
    EXPECT_EQ(i, lines.size()) << "no property lines before any collection";
}

TEST_F(HostInfoTest, CloudPropertiesByCategory)
{
    SetCloudEnvValue("ec2.instance-id", "i-0abc");
    SetCloudEnvValue("ec2.ami-id", "ami-1");
    SetCloudEnvValue("ec2.placement.availability-zone", "eu-west-1a");
    // An empty value still counts as set: its line is expected below with nothing after the colon.
    SetCloudEnvValue("vmware.guestinfo.ovfenv.vcenterid", "");
    SetCloudEnvValue("vmware.guestinfo.ovfenv.adapter.mac.0", "00:50:56:00:00:01");
    SetCloudEnvValue("vmware.guestinfo.ovfenv.adapter.mac.1", "00:50:56:00:00:02");
    std::vector<wxString> lines;
    ASSERT_TRUE(Lines(GetHostInfo(), lines));
    EXPECT_EQ(CountPrefix(lines, "ec2."), 0u) << "three of four ec2 values: none printed";
    EXPECT_EQ(CountPrefix(lines, "vmware.guestinfo.ovfenv.vcenterid: "), 1u);
    EXPECT_EQ(CountPrefix(lines, "vmware.guestinfo.ovfenv.adapter.mac."), 2u);

    // This fourth value completes the ec2 group, so the count goes from none to four in the next
    // report.
    SetCloudEnvValue("ec2.instance-identity-document", "{\"a\": 1}");
    ASSERT_TRUE(Lines(GetHostInfo(), lines));
    EXPECT_EQ(CountPrefix(lines, "ec2."), 4u);
    EXPECT_EQ(CountPrefix(lines, "ec2.instance-id: i-0abc"), 1u);
    // The property lines come before the installation time, which ends the report.
    EXPECT_TRUE(lines.back().StartsWith("OsInstallationTime: "));
}

TEST_F(HostInfoTest, OnlyTheProcessorLineIsCertain)
{
    // Without a namespace the UUID and install date have no source and their lines are left out
    // whole, not printed empty. The core count does not depend on WMI and stays.
    RegisterWmiNamespace("ROOT\\CIMV2", nullptr);
    std::vector<wxString> lines;
    ASSERT_TRUE(Lines(GetHostInfo(), lines));
    EXPECT_EQ(CountPrefix(lines, "NumCores: "), 1u);
    EXPECT_EQ(CountPrefix(lines, "Bios-Uuid: "), 0u);
    EXPECT_EQ(CountPrefix(lines, "OsInstallationTime: "), 0u);
}
