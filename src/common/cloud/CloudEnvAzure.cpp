// Azure (its guest agent among the services, the wire server's goal state, the instance id)
// and the cloud connector (its type from the system manufacturer, the metadata callers hand in).
#include "common/cloud/CloudEnv.h"
#include "common/cloud/CloudEnvPrivate.h"

#include <wx/arrstr.h>

#include "hmd/HostMetaData.h"
#include "msw/HmdServices.h"
#include "msw/SysUtilWindows.h"

namespace VykCore {

// A failed service query reads the same as an absent agent. The dynamic_cast skips children that
// are not attributes, and the match is a substring test, so a longer value that contains the
// agent's name counts as well.
bool DetectAzureAgent()
{
    CHostMetaDataQueryResult result;
    if (!GetHmdServices(result, 0, nullptr)) return false;
    bool azure = false;
    const CHostMetaDatas& records = result.GetHostMetaDatas();
    for (size_t i = 0; i < records.Count(); ++i)
        for (const XMLObject* child : records.At(i)->GetAttributes().Children())
            if (const CHostMetaDataAttribute* a = dynamic_cast<const CHostMetaDataAttribute*>(child))
                if (a->GetSingleValue().Contains("Windows Azure Guest Agent")) azure = true;
    return azure;
}

// baseUrl goes in as the server's root and comes back with the query path appended, on failure
// too, so a second call needs a fresh root. xml is written only on success.
bool GetAzureGoalStateXML(wxString& baseUrl, wxString& xml)
{
    baseUrl += "/machine/?comp=goalstate";
    CloudReply reply;
    if (!CloudRequest("GET", baseUrl,
                      {{"x-ms-guest-agent-name", "WaAgent-2.4.0.0 (2.4.0.0)"}, {"x-ms-version", "2012-11-30"}}, false,
                      reply)) {
        CLOUD_TRACE("Failed to query Azure Fabric: %s", baseUrl);
        return false;
    }
    // CloudRequest returns true for a completed exchange whatever its status, a 404 included, so
    // the status needs its own test.
    if (!reply.Success()) {
        CLOUD_TRACE("Azure Fabric return bad status %d", reply.status);
        return false;
    }
    wxString text;
    if (!CloudText(reply.body, text)) {
        CLOUD_TRACE("the goal state of %s (%u bytes) is not UTF-8 text", baseUrl, unsigned(reply.body.size()));
        return false;
    }
    xml = text;
    VYK_TRACE("CloudEnv", "Azure Fabric return GoalState XML successfully");
    return true;
}

wxString HandleAzureProp()
{
    CLOUD_TRACE("HandleAzureProp()");
    wxString base = "http://168.63.129.16";
    wxString xml;
    if (!GetAzureGoalStateXML(base, xml)) return wxString();
    return xml;
}

// The first dot ends the deployment id and the rest is the instance name: "d1.web.0" gives "d1"
// and "web.0". A backslash keeps a dot from splitting, and wxJoin puts the backslash back into the
// parts it joins.
void SetAzureProp(const wxString& instanceId)
{
    CLOUD_TRACE("SetAzureProp():%s", instanceId);
    wxArrayString parts = wxSplit(instanceId, '.', '\\');
    if (parts.size() < 2) {
        VYK_LOG(wxLOG_Error, "Illegal Azure Instance ID (less than two parts).");
        return;
    }
    // One hold covers both stores, so a thread that takes the same lock finds an id and a name
    // from the same call.
    std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
    SetCloudEnvValue("azure.deployment-id", parts[0]);
    parts.RemoveAt(0);
    SetCloudEnvValue("azure.instance-name", wxJoin(parts, '.', '\\'));
}

wxString DetectConnectorType()
{
    static const struct {
        const char* manufacturer;
        const char* type;
    } kTypes[] = {{"Google", "Google"}, {"Microsoft Corporation", "Azure"}, {"Alibaba Cloud", "AliCloud"}};
    wxString manufacturer, type;
    // The whole manufacturer text must match, apart from case. If the query fails or no row fits,
    // type stays empty and connector.type is not touched.
    if (GetSystemManufacturer(manufacturer))
        for (const auto& t : kTypes)
            if (manufacturer.IsSameAs(t.manufacturer, false)) type = t.type;
    if (!type.empty()) {
        CLOUD_TRACE("Fast detect connector type: %s", type);
        SetCloudEnvValue("connector.type", type);
    }
    return type;
}

bool SetConnectorMetadata(const wxString& version, const wxString& metadata)
{
    std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
    SetCloudEnvValue("connector.metadata.version", version);
    SetCloudEnvValue("connector.metadata", metadata);
    return true;
}

} // namespace VykCore
