/*
 * Hands the native cloud detection and metadata functions straight to a Lua namespace that the
 * caller has already opened and closes afterwards, so scripts reach them with no wrapper written
 * here.
 */
#include "lua/SysCloudLua.h"
#include "common/cloud/CloudEnv.h"
#include "slb/Slb.h"

namespace VykCore {

void SysCloudLua_Init(VykPlatform::slb::Namespace& ns)
{
    ns.Function("CollectEnvInfo", &CollectEnvInfo)
        .Function("HandleAzureProp", &HandleAzureProp)
        .Function("DetectConnectorType", &DetectConnectorType)
        .Function("DetectAzureAgent", &DetectAzureAgent)
        .Function("DetectEC2Agent", &DetectEC2Agent)
        .Function("DetectAWSWSAgent", &DetectAWSWSAgent)
        .Function("DetectAWSASAgent", &DetectAWSASAgent)
        .Function("SetConnectorMetadata", &SetConnectorMetadata)
        .Function("SetAzureProp", &SetAzureProp);
}

} // namespace VykCore
