#pragma once
// The cloud-environment functions of "SLB.sys".
namespace VykPlatform {
namespace slb {
class Namespace;
}
} // namespace VykPlatform

namespace VykCore {
// Adds CollectEnvInfo, HandleAzureProp, DetectConnectorType, DetectAzureAgent, DetectEC2Agent,
// DetectAWSWSAgent, DetectAWSASAgent, SetConnectorMetadata and SetAzureProp, in that order,
// to the open namespace "SLB.sys".
void SysCloudLua_Init(VykPlatform::slb::Namespace& ns);
} // namespace VykCore
