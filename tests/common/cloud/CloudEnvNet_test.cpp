// The cloud-environment detection against Python servers playing the instance metadata
// service (169.254.169.254) and the Azure wire server (168.63.129.16). Each test runs itself
// again inside a user and network namespace of its own, where both addresses are on the
// loopback.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"
#include "common/cloud/CloudEnv.h"
#include "common/cloud/CloudEnvSupport.h"

using namespace VykCore;
using namespace CloudTest;

namespace {

// By default this is both the token the fake service hands out and the one it demands on later
// reads. Ec2Routes and Scenario take it separately, so a test can make the two differ.
const char kToken[] = "AQAEAFakeToken-Secret==";
// Placed in the user data by some tests, to show that its content stays out of the log.
const char kSecret[] = "hunter2-user-data-secret";

// Routes of an EC2 instance with one interface and no role; extra routes are added after.
std::string Ec2Routes(const std::string& extra = "", const std::string& token = kToken)
{
    // The extra routes go last on purpose: one that repeats a default key takes its place, which
    // is how tests swap in a failing row or a second interface. The token body ends with a line
    // break that has to be trimmed before the token is used.
    return std::string("\"PUT /latest/api/token\": {\"auth\": false, \"body\": \"") + token + "\\n\"},"
           "\"GET /latest/meta-data/instance-id\": {\"body\": \"i-0abc123\"},"
           "\"GET /latest/meta-data/ami-id\": {\"body\": \"ami-42\\n\"},"
           "\"GET /latest/meta-data/placement/availability-zone\": {\"body\": \"eu-west-1b\"},"
           "\"GET /latest/dynamic/instance-identity/document\": {\"body\": \"{\\n  \\\"region\\\" : \\\"eu-west-1\\\"\\n}\\n\"},"
           "\"GET /latest/meta-data/iam/security-credentials/\": {\"body\": \"role-a\\n\"},"
           "\"GET /latest/meta-data/network/interfaces/macs/\": {\"body\": \"0e:00:00:00:00:01/\\n\"}" +
           (extra.empty() ? "" : "," + extra);
}

std::string Scenario(const std::string& routes, const std::string& token = kToken)
{
    // The token given here is the one the service expects with each read, unless a route sets
    // "auth" to false.
    return "{\"token\": \"" + token + "\", \"routes\": {" + routes + "}}";
}

// What the default routes must turn into. The values are not the raw bodies: "ami-42" has lost its
// line break, and the identity document has lost the breaks inside it, leaving {  "region" :
// "eu-west-1"} with its spaces.
const std::map<std::string, std::string> kEc2Values = {
    {"ec2.instance-id", "i-0abc123"},
    {"ec2.ami-id", "ami-42"},
    {"ec2.placement.availability-zone", "eu-west-1b"},
    {"ec2.instance-identity-document", "{  \"region\" : \"eu-west-1\"}"},
};

// Only the second interface has a group ending in _workspacesMembers, which marks it as the
// user's. The text before that suffix, d-9067, is the directory id, and this interface's owner is
// the account. The first interface has an owner too, so picking the wrong one shows up as
// 111111111111.
const std::string kTwoInterfaces =
    "\"GET /latest/meta-data/network/interfaces/macs/\": {\"body\": \"0e:00:00:00:00:01/\\n0e:00:00:00:00:02/\\n\"},"
    "\"GET /latest/meta-data/network/interfaces/macs/0e:00:00:00:00:01/owner-id\": {\"body\": \"111111111111\"},"
    "\"GET /latest/meta-data/network/interfaces/macs/0e:00:00:00:00:01/security-groups\": {\"body\": \"sg-admin\\n\"},"
    "\"GET /latest/meta-data/network/interfaces/macs/0e:00:00:00:00:02/owner-id\": {\"body\": \"222222222222\"},"
    "\"GET /latest/meta-data/network/interfaces/macs/0e:00:00:00:00:02/security-groups\": "
    "{\"body\": \"sg-other\\nd-9067_workspacesMembers\\n\"}";

// SetUp and TearDown run both in the outer process and in the copy inside the namespace, but they
// do their work only in the copy, where the service addresses exist.
class CloudNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InNamespace()) return;
        ASSERT_TRUE(m_services.Ok()) << "the namespace's loopback could not carry the service addresses";
        ASSERT_FALSE(m_dir.Path().empty());
        ClearCloudEnvValues();
        // The host looks like EC2 through its UUID, and the second profile supplies the WorkSpaces
        // user alice.
        InstallCimv2(kEc2Uuid, kEc2Uuid, "Amazon EC2", {"C:\\Users\\admin", "D:\\Users\\alice"});
        // Some tests let a request stall, and each of those waits for the whole timeout, so one
        // second keeps the run short.
        SetCloudEnvRequestTimeout(1);
        // A working VMware Tools is present in every test, so a fallback leaves visible "vmware"
        // values and a successful AWS collection can be seen to skip them.
        SetVMwareToolsProgram(wxString::FromUTF8(WriteFakeTools(m_dir.Path(), OvfDocument())));
    }
    void TearDown() override
    {
        if (!InNamespace()) return;
        ClearCloudEnvValues();
        // Zero brings back the default timeout.
        SetCloudEnvRequestTimeout(0);
        SetVMwareToolsProgram("");
        RestoreCimv2();
    }
    // Sets the answers, starts the wanted servers and then empties the request list, so a test
    // sees only its own requests. A failed ASSERT in here leaves this method but not the test that
    // called it, which then goes on without a server.
    void Serve(const std::string& scenario, bool aws = true, bool azure = false)
    {
        m_services.SetScenario(scenario);
        if (aws) {
            ASSERT_TRUE(m_services.Start(kAwsAddress));
        }
        if (azure) {
            ASSERT_TRUE(m_services.Start(kAzureAddress));
        }
        m_services.ClearRequests();
    }
    // No record of the log holds the token or the user data's secret.
    static void ExpectNoSecrets(const CLogCapture& log)
    {
        // This sees only what was captured, so it proves the most in tests that switch on all
        // trace masks with "*".
        for (const CapturedRecord& r : log.records) {
            EXPECT_FALSE(r.msg.Contains(kToken)) << r.msg;
            EXPECT_FALSE(r.msg.Contains(kSecret)) << r.msg;
        }
    }
    MetadataServices m_services;
    VykTest::TempFolder m_dir{"vyk_cloud_net"};
};

} // namespace

TEST_F(CloudNet, Ec2CollectionThroughTheSessionToken)
{
    CLOUD_IN_NAMESPACE();
    Serve(Scenario(Ec2Routes()));
    CLogCapture log;
    CTraceMasks masks({"*"});
    ASSERT_TRUE(CollectEnvInfo(true));
    EXPECT_EQ(kEc2Values, Values("ec2"));
    EXPECT_TRUE(Values("aws-ws").empty()) << "one interface: not WorkSpaces";
    EXPECT_TRUE(Values("aws-as").empty());
    EXPECT_TRUE(Values("vmware").empty()) << "a successful AWS collection skips VMware";
    // Compared by length, which also shows that the line break after the token was removed.
    EXPECT_EQ(strlen(kToken), IMDSTokenLength());
    EXPECT_TRUE(log.Has("Got metadata token"));
    EXPECT_TRUE(log.Has("This is not an AWS workspace"));
    EXPECT_TRUE(log.Has("This is not an AWS AppStream"));
    ExpectNoSecrets(log);

    const auto requests = m_services.Requests();
    // The token, the AppStream question, the WorkSpaces question and the four EC2 rows make seven.
    // It is an ASSERT because the lines below index into the list.
    ASSERT_GE(requests.size(), 7u);
    // The token first: a PUT with the lifetime field and without a token.
    EXPECT_EQ((std::vector<std::string>{"PUT", "/latest/api/token", "120", "-", "-", "-"}), requests[0]);
    // A recorded request has six fields: method, path, token lifetime, token, and then the agent
    // and version that the Azure request sends. A "-" marks a field that was not sent.
    for (size_t i = 1; i < requests.size(); ++i) {
        ASSERT_EQ(6u, requests[i].size());
        EXPECT_EQ("GET", requests[i][0]);
        EXPECT_EQ("-", requests[i][2]) << requests[i][1];
        EXPECT_EQ(kToken, requests[i][3]) << requests[i][1] << ": every read carries the token";
    }
    // AppStream is asked first, then WorkSpaces, then the rows in order.
    EXPECT_EQ("/latest/meta-data/iam/security-credentials/", requests[1][1]);
    EXPECT_EQ("/latest/meta-data/network/interfaces/macs/", requests[2][1]);
    EXPECT_EQ("/latest/meta-data/instance-id", requests[3][1]);
    // The identity document is the last EC2 row, and with neither AppStream nor WorkSpaces
    // detected nothing may be asked after it.
    EXPECT_EQ("/latest/dynamic/instance-identity/document", requests.back()[1]);
}

TEST_F(CloudNet, WorkspacesRowsFromTheUsersInterface)
{
    CLOUD_IN_NAMESPACE();
    Serve(Scenario(Ec2Routes(kTwoInterfaces)));
    CLogCapture log;
    CTraceMasks masks({"*"});
    EXPECT_FALSE(DetectAWSWSAgent(true)) << "no token yet: the token comes with a collection";
    ASSERT_TRUE(CollectEnvInfo(true));
    EXPECT_EQ(kEc2Values, Values("ec2"));
    // All three come from the second interface and the Windows profiles: the directory from its
    // group name, the account from its owner, the user from D:\Users\alice.
    EXPECT_EQ((std::map<std::string, std::string>{{"ws.directory-id", "d-9067"},
                                                  {"ws.account-id", "222222222222"},
                                                  {"ws.user-id", "alice"}}),
              Values("aws-ws"));
    // The entry keeps the trailing slash with which the service lists it, as the trace below does.
    EXPECT_EQ("0e:00:00:00:00:02/", WorkspacesInterfaceEntry());
    EXPECT_TRUE(log.Has("This is an AWS workspace"));
    EXPECT_TRUE(log.Has("awsWsUserNetworkInterfaceMac was set to:0e:00:00:00:00:02/"));
    ExpectNoSecrets(log);
    // Between collections the detections use the token that the last one got.
    EXPECT_TRUE(DetectAWSWSAgent(true));
    EXPECT_FALSE(DetectAWSASAgent(true));
}

TEST_F(CloudNet, WorkspacesDetectionIncomplete)
{
    CLOUD_IN_NAMESPACE();
    std::string routes = kTwoInterfaces;
    // Turns the route for GET into one for PUT by replacing the first four characters, the quote
    // and the method. The scenario stays valid JSON, but the read of owner-id now finds no route
    // and gets a 404.
    routes.replace(routes.find("\"GET /latest/meta-data/network/interfaces/macs/0e:00:00:00:00:02/owner-id\""), 4,
                   "\"PUT");
    Serve(Scenario(Ec2Routes(routes)));
    CLogCapture log;
    CTraceMasks masks({"Cmd"});
    // The failed owner lookup costs only the WorkSpaces rows. The EC2 rows are still collected,
    // and the collection as a whole succeeds.
    EXPECT_TRUE(CollectEnvInfo(false));
    EXPECT_EQ(kEc2Values, Values("ec2"));
    EXPECT_TRUE(Values("aws-ws").empty());
    EXPECT_TRUE(log.Has("Detection of AWS workspace was not completed"));
    EXPECT_TRUE(log.Has("status 404 returned when query "
                        "http://169.254.169.254/latest/meta-data/network/interfaces/macs/0e:00:00:00:00:02/owner-id"));
}

TEST_F(CloudNet, AppStreamBeforeWorkspaces)
{
    CLOUD_IN_NAMESPACE();
    // AppStream shows itself by a role name containing PhotonInstance. The fleet type is written
    // here as FLEETTYPE but must be found and stored under appstream.fleetType, so the lookup
    // ignores case. The secret sits in the same object, where a trace of the whole body would
    // expose it.
    std::string routes = Ec2Routes(kTwoInterfaces +
                                   ",\"GET /latest/meta-data/iam/security-credentials/\": "
                                   "{\"body\": \"role-a\\nAmazonAppStreamPhotonInstance-x\\n\"},"
                                   "\"GET /latest/user-data\": {\"body\": \"{\\\"secret\\\": \\\"" +
                                   std::string(kSecret) + "\\\", \\\"FLEETTYPE\\\": \\\"ALWAYS_ON\\\"}\"}");
    Serve(Scenario(routes));
    CLogCapture log;
    CTraceMasks masks({"*"});
    ASSERT_TRUE(CollectEnvInfo(true));
    EXPECT_EQ(kEc2Values, Values("ec2"));
    EXPECT_EQ((std::map<std::string, std::string>{{"appstream.fleetType", "ALWAYS_ON"}}), Values("aws-as"));
    EXPECT_TRUE(Values("aws-ws").empty()) << "AppStream skips the WorkSpaces rows even on WorkSpaces";
    EXPECT_TRUE(log.Has("This is an AWS AppStream"));
    EXPECT_TRUE(log.Has("This is an AWS workspace"));
    ExpectNoSecrets(log);
    // The trace gives the size of the user data in place of its content.
    EXPECT_NE(0u, log.Count("bytes of user data"));
}

// Every failure of the AWS path ends in the VMware step (here: a fake VMware Tools with an OVF
// environment), keeping what was stored before the failing row.
TEST_F(CloudNet, AwsFailuresFallBackToVmware)
{
    CLOUD_IN_NAMESPACE();
    // Extra route for the rows that need AppStream detected; without it the user data would not be
    // read and those rows could not fail.
    const std::string appStream = "\"GET /latest/meta-data/iam/security-credentials/\": {\"body\": \"PhotonInstance\\n\"}";
    // The rows run in table order: instance-id, ami-id, availability-zone, then the document. A
    // failure at ami-id therefore leaves instance-id alone, and one at availability-zone leaves
    // two values. Failures in the user data come after all four, so those rows keep the complete
    // EC2 set. An empty trace means that no particular line is expected.
    struct Case {
        const char* what;
        std::string scenario;
        std::vector<std::string> ec2Keys;   // the "ec2" keys stored
        const char* trace;                  // a trace line expected, or empty
    } cases[] = {
        {"token refused with 403", Scenario(Ec2Routes("\"PUT /latest/api/token\": {\"auth\": false, \"status\": 403}")),
         {}, "status 403 returned when query api/token"},
        {"token request stalls", Scenario(Ec2Routes("\"PUT /latest/api/token\": {\"auth\": false, \"kind\": \"stall\"}")),
         {}, "failed to query api/token"},
        {"token answer garbage", Scenario(Ec2Routes("\"PUT /latest/api/token\": {\"auth\": false, \"kind\": \"garbage\"}")),
         {}, "failed to query api/token"},
        {"a token the service refuses (401)", Scenario(Ec2Routes(), "another-token"), {},
         "status 401 returned when query meta-data/instance-id"},
        {"a token with a carriage return", Scenario(Ec2Routes("", "bad\\rtoken")), {}, ""},
        {"a row stalls", Scenario(Ec2Routes("\"GET /latest/meta-data/ami-id\": {\"kind\": \"stall\"}")),
         {"ec2.instance-id"}, "failed to query meta-data/ami-id"},
        {"a row answers garbage", Scenario(Ec2Routes("\"GET /latest/meta-data/ami-id\": {\"kind\": \"garbage\"}")),
         {"ec2.instance-id"}, "failed to query meta-data/ami-id"},
        {"a row drips slower than the deadline",
         Scenario(Ec2Routes("\"GET /latest/meta-data/placement/availability-zone\": "
                            "{\"kind\": \"drip\", \"delay\": 0.4, \"body\": \"eu-west-1b-and-more\"}")),
         {"ec2.ami-id", "ec2.instance-id"}, "failed to query meta-data/placement/availability-zone"},
        {"a huge document",
         Scenario(Ec2Routes("\"GET /latest/dynamic/instance-identity/document\": {\"kind\": \"huge\", \"size\": 67108864}")),
         {"ec2.ami-id", "ec2.instance-id", "ec2.placement.availability-zone"},
         "failed to query dynamic/instance-identity/document"},
        {"a missing row", Scenario(Ec2Routes("\"GET /latest/meta-data/instance-id\": {\"status\": 404}")), {},
         "status 404 returned when query meta-data/instance-id"},
        {"user data that is not JSON",
         Scenario(Ec2Routes(appStream + ",\"GET /latest/user-data\": {\"body\": \"#!/bin/sh\\necho " +
                            std::string(kSecret) + "\\n\"}")),
         {"ec2.ami-id", "ec2.instance-id", "ec2.instance-identity-document", "ec2.placement.availability-zone"},
         "the user data is not JSON"},
        {"a fleet type that is no string",
         Scenario(Ec2Routes(appStream + ",\"GET /latest/user-data\": {\"body\": \"{\\\"fleetType\\\": 3}\"}")),
         {"ec2.ami-id", "ec2.instance-id", "ec2.instance-identity-document", "ec2.placement.availability-zone"}, ""},
        {"user data without a fleet type",
         Scenario(Ec2Routes(appStream + ",\"GET /latest/user-data\": {\"body\": \"[\\\"fleetType\\\"]\"}")),
         {"ec2.ami-id", "ec2.instance-id", "ec2.instance-identity-document", "ec2.placement.availability-zone"}, ""},
    };
    // The server is started once with no routes, and the loop then only changes its scenario.
    Serve("{}");
    for (const Case& c : cases) {
        m_services.SetScenario(c.scenario);
        ClearCloudEnvValues();
        CLogCapture log;
        CTraceMasks masks({"Cmd"});
        // The result is true although AWS failed, because the fake VMware Tools answers. A false
        // here would mean that the fallback did not run or failed itself.
        EXPECT_TRUE(CollectEnvInfo(false)) << c.what << ": the VMware step's outcome";
        const auto ec2 = Values("ec2");
        std::vector<std::string> keys;
        // The keys arrive in the map's order, so the expected lists are alphabetical and do not
        // follow the order of collection.
        for (const auto& e : ec2) keys.push_back(e.first);
        EXPECT_EQ(c.ec2Keys, keys) << c.what;
        for (const auto& e : ec2) {
            // A value kept from before the failure must be complete, not only present.
            EXPECT_EQ(kEc2Values.at(e.first), e.second) << c.what;
        }
        EXPECT_TRUE(Values("aws-as").empty()) << c.what;
        EXPECT_EQ("vm-4711", Values("vmware")["vmware.guestinfo.ovfenv.vcenterid"]) << c.what;
        if (c.trace[0]) {
            EXPECT_TRUE(log.Has(c.trace)) << c.what;
        }
        ExpectNoSecrets(log);
    }
}

TEST_F(CloudNet, NoMetadataServiceGoesStraightToVmware)
{
    CLOUD_IN_NAMESPACE();
    Serve("{}", false, false);   // nothing listens: every connection is refused
    CLogCapture log;
    CTraceMasks masks({"Cmd"});
    EXPECT_TRUE(CollectEnvInfo(true));
    EXPECT_TRUE(log.Has("failed to query api/token"));
    EXPECT_EQ(0u, IMDSTokenLength());
    EXPECT_TRUE(Values("ec2").empty());
    // The vCenter id, two adapter addresses and the computer name, as the default OVF document
    // provides them.
    EXPECT_EQ(4u, Values("vmware").size());
    // The Azure address has no server either, so the handler gives an empty text and says why in a
    // trace.
    EXPECT_EQ(wxString(), HandleAzureProp());
    EXPECT_TRUE(log.Has("Failed to query Azure Fabric: http://168.63.129.16/machine/?comp=goalstate"));
}

TEST_F(CloudNet, AzureGoalState)
{
    CLOUD_IN_NAMESPACE();
    // Escaped twice, once for C++ and once for the JSON scenario, so the server sends plain quotes
    // and line breaks. The accented letter checks the decoding: it is expected as the bytes C3 A9,
    // which a byte-by-byte conversion would turn into two characters.
    const std::string xml = "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?>\\n<GoalState><Incarnation>7</Incarnation>"
                            "<Container><RoleInstanceList><RoleInstance><InstanceId>dep.r_IN_0</InstanceId>"
                            "</RoleInstance></RoleInstanceList></Container><Name>caf\u00e9</Name></GoalState>";
    // Any outcome other than a complete answer with a good status must give an empty text. The
    // trace tells a refused status apart from a transfer that failed, and a body that is too large
    // counts as a failed transfer.
    struct Case {
        const char* what;
        std::string route;
        bool ok;
        const char* trace;
    } cases[] = {
        {"the goal state", "{\"body\": \"" + xml + "\"}", true, "Azure Fabric return GoalState XML successfully"},
        {"404", "{\"status\": 404}", false, "Azure Fabric return bad status 404"},
        {"a stall", "{\"kind\": \"stall\"}", false, "Failed to query Azure Fabric: http://168.63.129.16/machine/?comp=goalstate"},
        {"garbage", "{\"kind\": \"garbage\"}", false, "Failed to query Azure Fabric: http://168.63.129.16/machine/?comp=goalstate"},
        {"a huge body", "{\"kind\": \"huge\", \"size\": 33554432}", false, "Failed to query Azure Fabric: "},
    };
    Serve("{}", false, true);
    for (const Case& c : cases) {
        m_services.SetScenario("{\"routes\": {\"GET /machine/?comp=goalstate\": " + c.route + "}}");
        // Emptied for each row so that the count below covers one call.
        m_services.ClearRequests();
        CLogCapture log;
        CTraceMasks masks({"Cmd", "CloudEnv"});
        const wxString got = HandleAzureProp();
        if (c.ok) {
            EXPECT_TRUE(got.StartsWith("<?xml version=\"1.0\"")) << got;
            EXPECT_TRUE(got.Contains(wxString::FromUTF8("<Name>caf\xc3\xa9</Name>"))) << "decoded as UTF-8";
        } else {
            EXPECT_EQ(wxString(), got) << c.what;
        }
        EXPECT_TRUE(log.Has("HandleAzureProp()"));
        EXPECT_NE(0u, log.Count(c.trace)) << c.what;
        const auto requests = m_services.Requests();
        // Exactly one request, even after a stall or garbage: the query is not repeated.
        ASSERT_EQ(1u, requests.size()) << c.what;
        // The wire server is asked without a token, but with an agent name and a protocol version.
        EXPECT_EQ((std::vector<std::string>{"GET", "/machine/?comp=goalstate", "-", "-", "WaAgent-2.4.0.0 (2.4.0.0)",
                                            "2012-11-30"}),
                  requests[0]);
    }
    // The first argument goes both ways: the address comes in, and the full query address is left
    // in it even when the call fails. A caller that still needs the plain address must keep its
    // own copy. The output text changes only on success.
    wxString base = "http://168.63.129.16";
    wxString out = "untouched";
    m_services.SetScenario("{}");
    EXPECT_FALSE(GetAzureGoalStateXML(base, out));
    EXPECT_EQ("http://168.63.129.16/machine/?comp=goalstate", base);
    EXPECT_EQ("untouched", out);
}
