-- The cloud-environment functions of SLB.sys: present, with the kit's conversions; the setters
-- feed the host-information report. Nothing here reaches the network.
local vyk = require "vyk_core"
local t = require "luacheck"
local sys = SLB.sys

for _, name in ipairs{"CollectEnvInfo", "HandleAzureProp", "DetectConnectorType", "DetectAzureAgent",
                      "DetectEC2Agent", "DetectAWSWSAgent", "DetectAWSASAgent", "SetConnectorMetadata",
                      "SetAzureProp"} do
    t.ok(type(sys[name]) == "function", name .. " is a function of SLB.sys")
end

t.ok(sys.DetectAWSWSAgent(false) == false, "not WorkSpaces off EC2")
t.ok(sys.DetectAWSASAgent(false) == false, "not AppStream off EC2")
t.ok(type(sys.DetectEC2Agent()) == "boolean", "DetectEC2Agent answers a boolean")
t.ok(type(sys.DetectAzureAgent()) == "boolean", "DetectAzureAgent answers a boolean")
local connector = sys.DetectConnectorType()
t.ok(type(connector) == "string", "DetectConnectorType answers a string")

t.ok(sys.SetConnectorMetadata("1.2", "meta data") == true, "SetConnectorMetadata answers true")
t.ok(select("#", sys.SetAzureProp("dep\\.1.role_IN_0")) == 0, "SetAzureProp answers nothing")
local report = SLB.GetHostInfo()
t.ok(report:find("azure.deployment-id: dep.1\r\n", 1, true), "the deployment id in the report")
t.ok(report:find("azure.instance-name: role_IN_0\r\n", 1, true), "the instance name in the report")
if connector ~= "" then
    t.ok(report:find("connector.metadata: meta data\r\n", 1, true), "the connector metadata in the report")
end
sys.SetAzureProp("nodot")
t.ok(SLB.GetHostInfo():find("azure.deployment-id: dep.1\r\n", 1, true), "an id without a dot changes nothing")
t.done()
