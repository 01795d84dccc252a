// The cloud-environment detection without a network: the host facts from WMI fixtures, the
// OVF environment of a fake VMware Tools, the Azure agent among the services, the setters.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"
#include "common/cloud/CloudEnv.h"
#include "common/cloud/CloudEnvSupport.h"
#include "common/domain/Domain.h"
#include "msw/SysUtilWindows.h"
#include "platform/Root.h"
#include "platform/ServiceTable.h"
#include "platform/PlatformRoot.h"

using namespace VykCore;
using namespace CloudTest;

namespace {

// Gives each test a host that is neither EC2 nor a known cloud: no stored values, a neutral BIOS
// UUID, an unknown manufacturer and a VMware Tools path where no program exists. A test then
// installs just the facts it is about, so whatever is detected comes from those.
class CloudDetect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearCloudEnvValues();
        ASSERT_FALSE(m_dir.Path().empty());
        InstallCimv2("00112233-4455-6677-8899-AABBCCDDEEFF", "", "Acme");
        SetVMwareToolsProgram(wxString::FromUTF8(m_dir.Path() + "/no-such-vmtoolsd"));
    }
    // The stored values, the tools path and the WMI fixture outlive the test object, so they are
    // put back here for the tests that follow in the same process.
    void TearDown() override
    {
        ClearCloudEnvValues();
        SetVMwareToolsProgram("");
        RestoreCimv2();
    }
    // Installs a fake VMware Tools program that prints the document and exits with the given code.
    // The path is returned so that a test can change the file's mode afterwards.
    std::string Tools(const std::string& document, int code = 0)
    {
        const std::string path = WriteFakeTools(m_dir.Path(), document, code);
        SetVMwareToolsProgram(wxString::FromUTF8(path));
        return path;
    }
    VykTest::TempFolder m_dir{"vyk_cloud"};
};

} // namespace

TEST_F(CloudDetect, TheTableNamesEachRowsHandler)
{
    const EnvInfoProperty* rows = EnvInfoProperties();
    size_t n = 0;
    // The table has no length of its own: a row with an empty category ends it, and that row must
    // have no handler either.
    for (; rows[n].category[0]; ++n) {
        const wxString category = rows[n].category;
        const bool handled = category == "ec2" || category == "aws-ws" || category == "aws-as" || category == "vmware";
        EXPECT_EQ(handled, rows[n].handler != nullptr) << rows[n].key;
    }
    EXPECT_EQ(16u, n);
    EXPECT_EQ(nullptr, rows[n].handler);
    // Positions in the table are part of the contract here. Tests below pass row numbers such as
    // 0, 4, 6 and 7 straight to the handlers, so moving a row breaks them.
    EXPECT_TRUE(rows[0].handler == &HandleEC2Prop);
    EXPECT_TRUE(rows[7].handler == &HandleASProp);
    EXPECT_TRUE(rows[8].handler == &HandleVMwareProp);
}

TEST_F(CloudDetect, Ec2FromTheBiosUuid)
{
    // An EC2 UUID starts with "ec2" in either case. Some firmware stores the first three fields
    // with their bytes reversed: 2C1B2AEC-4E3D-605F swaps back to EC2A1B2C-3D4E-5F60, which is
    // then recognised.
    struct Case {
        const char* uuid;
        const char* identifying;
        bool ec2;
    } cases[] = {
        {kEc2Uuid, kEc2Uuid, true},                                        // upper case, reported unchanged
        {"ec2a1b2c-3d4e-5f60-7182-93a4b5c6d7e8", "ec2a1b2c-3d4e-5f60-7182-93a4b5c6d7e8", true},
        {"2C1B2AEC-4E3D-605F-7182-93A4B5C6D7E8", "", true},                  // byte order swapped back
        {"00112233-4455-6677-8899-AABBCCDDEEFF", "", false},
        {"not-a-uuid", "", false},
        {"", "", false},                                                    // no product record
    };
    for (const Case& c : cases) {
        InstallCimv2(c.uuid, c.identifying, "");
        CLogCapture log;
        // The line checked below is a trace, so its mask has to be on before the detection runs.
        CTraceMasks masks({"CloudEnv"});
        EXPECT_EQ(c.ec2, DetectEC2Agent()) << c.uuid;
        wxString uuid;
        const bool read = GetBiosUuid(uuid);
        // The trace shows the UUID in lower case after a successful read; after a failed one it
        // shows whatever GetBiosUuid left in the variable.
        const wxString shown = read ? uuid.Lower() : uuid;
        EXPECT_TRUE(log.Has(wxString::Format("bios_uuid :%s is_ec2 : %d", shown, c.ec2 ? 1 : 0))) << c.uuid;
        if (c.ec2 && c.identifying[0]) {
            EXPECT_EQ(wxString(c.uuid), uuid) << "the UUID itself is not changed";
        }
    }
}

// Two separate gates are checked: being on EC2 at all, and holding a metadata token.
TEST_F(CloudDetect, AwsDetectionsOffEc2OrWithoutToken)
{
    CLogCapture log;
    CTraceMasks masks({"Cmd"});
    EXPECT_FALSE(DetectAWSWSAgent(false));
    EXPECT_FALSE(DetectAWSASAgent(false));
    EXPECT_EQ(0u, log.records.size()) << "off EC2 nothing is asked";
    // No collection got a token: every read stops before the network.
    EXPECT_EQ(0u, IMDSTokenLength());
    EXPECT_FALSE(DetectAWSWSAgent(true));
    EXPECT_FALSE(DetectAWSASAgent(true));
    // A preset value shows that a failing handler leaves its output alone.
    wxString value = "kept";
    EXPECT_FALSE(HandleEC2Prop(0, value, true));
    EXPECT_FALSE(HandleASProp(7, value, true));
    EXPECT_FALSE(HandleWSProp(4, value));
    EXPECT_EQ("kept", value);
    // One message for each refused read: the two detections and the three handler calls make five.
    EXPECT_GE(log.Count("Metadata token is not available"), 5u);
    // Rows outside the table, or of another kind.
    EXPECT_FALSE(HandleEC2Prop(16, value, true));
    // The table has 16 rows, so 16 is the end marker and 1000 lies far beyond it; both must be
    // refused without touching memory past the table.
    EXPECT_FALSE(HandleEC2Prop(1000, value, true));
    // Row 0 belongs to EC2, so the WorkSpaces handler has to turn it down.
    EXPECT_FALSE(HandleWSProp(0, value));
}

// The ID splits at dots that have no backslash before them. The first part is the deployment, and
// the rest is joined again as the instance name. In d.a\.b.c the parts are d, a.b and c, and the
// join gives a\.b.c, so the boundary between the parts stays visible.
TEST_F(CloudDetect, AzureInstanceIdSplit)
{
    struct Case {
        const char* id;
        const char* deployment;   // null: nothing stored
        const char* instance;
    } cases[] = {
        {"deploy1.role.0", "deploy1", "role.0"},
        {"de\\.ploy.role_IN_0", "de.ploy", "role_IN_0"},
        {"d.a\\.b.c", "d", "a\\.b.c"},     // a dot inside a part is escaped again when joined
        {"a.", "a", ""},
        {"nodots", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Without this the rows that expect nothing stored would still find the values of the row
        // before.
        ClearCloudEnvValues();
        CLogCapture log;
        SetAzureProp(wxString::FromUTF8(c.id));
        const auto v = Values("azure");
        if (!c.deployment) {
            EXPECT_TRUE(v.empty()) << c.id;
            EXPECT_TRUE(log.Has("Illegal Azure Instance ID (less than two parts).")) << c.id;
            continue;
        }
        EXPECT_EQ((std::map<std::string, std::string>{{"azure.deployment-id", c.deployment},
                                                      {"azure.instance-name", c.instance}}),
                  v)
            << c.id;
    }
}

TEST_F(CloudDetect, ConnectorTypeFromTheManufacturer)
{
    // The comparison ignores case, but part of a name is not enough: "Alibaba" alone gives no type
    // while "Alibaba Cloud" does.
    struct Case {
        const char* manufacturer;
        const char* type;
    } cases[] = {
        {"Google", "Google"},
        {"GOOGLE", "Google"},
        {"microsoft corporation", "Azure"},
        {"Alibaba Cloud", "AliCloud"},
        {"Alibaba", ""},
        {"Dell Inc.", ""},
        {"", ""},   // no record: the manufacturer cannot be read
    };
    for (const Case& c : cases) {
        CLogCapture quiet;
        ClearCloudEnvValues();
        // A type stored beforehand tells "nothing written" apart from "an empty type written".
        SetCloudEnvValue("connector.type", "earlier");
        InstallCimv2("", "", c.manufacturer);
        EXPECT_EQ(wxString(c.type), DetectConnectorType()) << c.manufacturer;
        const std::string expected = c.type[0] ? c.type : "earlier";
        EXPECT_EQ(expected, Values("connector")["connector.type"]) << "an empty type leaves the earlier value";
    }
}

// A collection begins by dropping what the setters stored, and it does so even when it then fails.
// Code that wants connector or Azure values beside the collected ones has to set them after
// CollectEnvInfo.
TEST_F(CloudDetect, ConnectorMetadataAndCollectionClearsSetters)
{
    EXPECT_TRUE(SetConnectorMetadata("2.1", "{\"k\":1}"));
    SetAzureProp("dep.inst");
    InstallCimv2("00112233-4455-6677-8899-AABBCCDDEEFF", "", "Google");
    DetectConnectorType();
    EXPECT_EQ((std::map<std::string, std::string>{{"connector.metadata", "{\"k\":1}"},
                                                  {"connector.metadata.version", "2.1"},
                                                  {"connector.type", "Google"}}),
              Values("connector"));
    EXPECT_EQ(2u, Values("azure").size());
    CLogCapture log;
    CTraceMasks masks({"Cmd"});
    EXPECT_FALSE(CollectEnvInfo(true)) << "not EC2 and no VMware Tools";
    EXPECT_TRUE(Values("connector").empty());
    EXPECT_TRUE(Values("azure").empty());
    EXPECT_TRUE(log.Has("unable to get ovfenv"));
}

TEST_F(CloudDetect, VmwareStepFromTheOvfEnvironment)
{
    // The smallest useful document: it has no vCenter id and no computer name. The missing id is
    // still stored, as an empty value, whereas the missing name gives no key at all.
    const std::string oneAdapter =
        "<Environment xmlns='http://schemas.dmtf.org/ovf/environment/1' xmlns:ve='http://www.vmware.com/schema/ovfenv'>"
        "<ve:EthernetAdapterSection><ve:Adapter ve:mac='00:50:56:ff:00:01'/></ve:EthernetAdapterSection></Environment>";
    // A failing row expects an empty map: output that is not a well-formed Environment element in
    // the OVF namespace, or a non-zero exit code, must store nothing, even if the document itself
    // was good.
    struct Case {
        const char* what;
        std::string document;
        int code;
        bool ok;
        std::map<std::string, std::string> values;
    } cases[] = {
        {"two adapters and the computer name", OvfDocument(), 0, true,
         {{"vmware.guestinfo.ovfenv.vcenterid", "vm-4711"},
          {"vmware.guestinfo.ovfenv.adapter.mac.0", "00:50:56:01:02:03"},
          {"vmware.guestinfo.ovfenv.adapter.mac.1", "00:50:56:0a:0b:0c"},
          {"vmware.guestinfo.ovfenv.vcloud.computername", "web-07"}}},
        {"no vCenter id, one adapter, no name", oneAdapter, 0, true,
         {{"vmware.guestinfo.ovfenv.vcenterid", ""}, {"vmware.guestinfo.ovfenv.adapter.mac.0", "00:50:56:ff:00:01"}}},
        {"not XML", "No value found\n", 0, false, {}},
        {"broken XML", "<Environment xmlns='http://schemas.dmtf.org/ovf/environment/1'><unclosed>", 0, false, {}},
        {"another root element", "<Other xmlns='http://schemas.dmtf.org/ovf/environment/1'/>", 0, false, {}},
        {"no namespace", "<Environment vCenterId='x'/>", 0, false, {}},
        {"tools fail", OvfDocument(), 1, false, {}},
        {"empty output", "", 0, false, {}},
    };
    for (const Case& c : cases) {
        ClearCloudEnvValues();
        Tools(c.document, c.code);
        CLogCapture log;
        // The BIOS UUID from SetUp is not an EC2 one, so the collection reaches the VMware step
        // without asking the metadata service.
        EXPECT_EQ(c.ok, CollectEnvInfo(false)) << c.what;
        EXPECT_EQ(c.values, Values("vmware")) << c.what;
        MapStringToString all;
        // The VMware step must not leave anything under the other categories.
        for (const char* cat : {"ec2", "aws-ws", "aws-as", "azure", "connector"}) {
            QueryEnvInfo(cat, false, all);
            EXPECT_TRUE(all.empty()) << c.what << " " << cat;
        }
    }
}

TEST_F(CloudDetect, VmwareToolsRunOnlyWhenRunnable)
{
    wxString text = "old";
    EXPECT_FALSE(HandleVMwareProp(0, text, true)) << "no program at the path";
    EXPECT_EQ("old", text);
    const std::string path = Tools(OvfDocument());
    ASSERT_TRUE(HandleVMwareProp(0, text, true));
    EXPECT_EQ(wxString::FromUTF8(OvfDocument()), text);
    // With no execute bit set even root cannot run the file, so this check holds for whichever
    // user runs the tests.
    chmod(path.c_str(), 0600);
    EXPECT_FALSE(HandleVMwareProp(0, text, true)) << "not executable";
    SetVMwareToolsProgram(wxString::FromUTF8(m_dir.Path()));
    EXPECT_FALSE(HandleVMwareProp(0, text, true)) << "a folder";

    // A failing run is traced only when asked to report errors.
    Tools(OvfDocument(), 3);
    // The same failing program runs twice, with a fresh log each time, so the flag alone explains
    // the difference in the trace.
    for (bool report : {false, true}) {
        CLogCapture log;
        CTraceMasks masks({"Cmd"});
        EXPECT_FALSE(HandleVMwareProp(0, text, report));
        EXPECT_EQ(report ? 1u : 0u, log.Count("Error executing ")) << report;
    }
    // Clearing the override brings back the built-in path.
    SetVMwareToolsProgram("");
    EXPECT_EQ(wxString(kVMwareToolsProgram), GetVMwareToolsProgram());
}

TEST_F(CloudDetect, WorkspacesUserProfileFromWmi)
{
    // Only profiles below D:\Users count. If several match, the last one wins, so bob and carol
    // give carol.
    struct Case {
        std::vector<std::string> profiles;
        bool found;
        const char* path;
    } cases[] = {
        {{"C:\\Users\\admin", "D:\\Users\\alice"}, true, "D:\\Users\\alice"},
        {{"D:\\Users\\bob", "D:\\Users\\carol"}, true, "D:\\Users\\carol"},   // the last one visited
        {{"C:\\Users\\admin", "D:\\Other\\x"}, false, ""},
        {{}, false, ""},
    };
    // Taken from row 6, the row HandleWSProp is given below, so both calls use the same query.
    const wxString query = EnvInfoProperties()[6].source;
    for (const Case& c : cases) {
        CLogCapture quiet;
        InstallCimv2("", "", "", c.profiles);
        wxString path;
        EXPECT_EQ(c.found, GetWorkspaceUserid(path, query));
        EXPECT_EQ(wxString(c.path), path);
        wxString user = "none";
        EXPECT_EQ(c.found, HandleWSProp(6, user));
        if (c.found) {
            // The user name is the last component of the profile path: D:\Users\alice gives alice.
            EXPECT_EQ(wxString(c.path).AfterLast('\\'), user);
        }
    }
    CLogCapture log;
    wxString path;
    // The query names no class, so it fails in WMI itself, unlike a valid query that finds no
    // profile.
    EXPECT_FALSE(GetWorkspaceUserid(path, "Select * From"));
    EXPECT_GE(log.records.size(), 1u) << "the WMI error is logged";
}

// Needs a platform root of its own, because the service table is read from a file below that root.
class CloudAzureAgent : public PlatformRootTest {};

TEST_F(CloudAzureAgent, FoundAmongTheServices)
{
    {
        CLogCapture quiet;
        CDom::New(nullptr);
    }
    // With systemd running the fixture file would not be consulted, and the rows below would test
    // the host instead.
    if (VykPlatform::ServiceTable::SystemdRuns())
        GTEST_SKIP() << "systemd runs here: the services come from it, not from the fixture table";
    // The agent is recognised by its spaced name in the display name or in the program path. The
    // first row matches through its display name, and the second has only the path to go by.
    struct Case {
        const char* table;
        bool azure;
    } cases[] = {
        {R"({"services":[{"name":"sshd"},{"name":"WindowsAzureGuestAgent","displayName":"Windows Azure Guest Agent"}]})",
         true},
        {R"({"services":[{"name":"x","binaryPathName":"/opt/Windows Azure Guest Agent/bin"}]})", true},
        {R"({"services":[{"name":"y","displayName":"windows azure guest agent"}]})", false},   // case counts
        {R"({"services":[{"name":"sshd"}]})", false},
        {R"({"services":[]})", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        // The table is rewritten for each row, so the detection has to read it anew on each call;
        // a remembered result would carry over from the row before.
        ASSERT_TRUE(VykTest::WriteFile(VykPlatform::RootPath("services.json"), c.table));
        CLogCapture quiet;
        EXPECT_EQ(c.azure, DetectAzureAgent()) << c.table;
    }
}

TEST_F(CloudDetect, RequestTimeoutSetting)
{
    EXPECT_EQ(kCloudEnvDefaultTimeout, GetCloudEnvRequestTimeout());
    for (int seconds : {1, 3, 120}) {
        SetCloudEnvRequestTimeout(seconds);
        EXPECT_EQ(seconds, GetCloudEnvRequestTimeout());
    }
    for (int reset : {0, -5}) {
        // A value other than the default comes first; otherwise a reset that did nothing would
        // pass too.
        SetCloudEnvRequestTimeout(7);
        SetCloudEnvRequestTimeout(reset);
        EXPECT_EQ(kCloudEnvDefaultTimeout, GetCloudEnvRequestTimeout()) << reset;
    }
}
