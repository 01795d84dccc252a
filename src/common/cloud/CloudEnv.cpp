/*
 * Keeps the property table and a process-wide map of collected values, both behind one re-entrant
 * lock. Collectors walk the table, run a row's handler and store the result under the row's key;
 * readers then copy out the rows of one category. The table alone decides what a reader can see: a
 * stored key that belongs to no row is never copied out.
 */
#include "common/cloud/CloudEnv.h"

namespace VykCore {

namespace {

// The table's handlers share one signature; the WorkSpaces handler takes no report-errors
// flag (its reads always report).
bool WSHandler(size_t row, wxString& value, bool)
{
    return HandleWSProp(row, value);
}

// The order matters twice: handlers get a row's index, and walks stop at the first empty category,
// so new rows go above the last one. Flags 3 is kEnvInfoFromMap plus kEnvInfoSeries.
const EnvInfoProperty kProperties[] = {
    {L"ec2", L"ec2.instance-id", L"meta-data/instance-id", 1, &HandleEC2Prop},
    {L"ec2", L"ec2.ami-id", L"meta-data/ami-id", 1, &HandleEC2Prop},
    {L"ec2", L"ec2.placement.availability-zone", L"meta-data/placement/availability-zone", 1, &HandleEC2Prop},
    {L"ec2", L"ec2.instance-identity-document", L"dynamic/instance-identity/document", 1, &HandleEC2Prop},
    {L"aws-ws", L"ws.directory-id", L"meta-data/network/interfaces/macs/", 1, &WSHandler},
    {L"aws-ws", L"ws.account-id", L"meta-data/network/interfaces/macs/", 1, &WSHandler},
    {L"aws-ws", L"ws.user-id", L"Select * From Win32_UserProfile Where LocalPath Like 'D:\\\\Users%'", 1, &WSHandler},
    {L"aws-as", L"appstream.fleetType", L"user-data", 1, &HandleASProp},
    {L"vmware", L"vmware.guestinfo.ovfenv.vcenterid", L"guestinfo.ovfenv.vcenterid", 1, &HandleVMwareProp},
    {L"vmware", L"vmware.guestinfo.ovfenv.adapter.mac", L"guestinfo.ovfenv.adapter.mac", 3, &HandleVMwareProp},
    {L"vmware", L"vmware.guestinfo.ovfenv.vcloud.computername", L"guestinfo.ovfenv.vcloud.computername", 1, &HandleVMwareProp},
    {L"azure", L"azure.deployment-id", L"deployment-id", 1, nullptr},
    {L"azure", L"azure.instance-name", L"instance-name", 1, nullptr},
    {L"connector", L"connector.type", L"", 1, nullptr},
    {L"connector", L"connector.metadata.version", L"", 1, nullptr},
    {L"connector", L"connector.metadata", L"", 1, nullptr},
    {L"", L"", L"", 0, nullptr},
};

struct State {
    std::recursive_mutex lock;
    MapStringToString values;
};

State& TheState()
{
    static State* s = new State; // created at first use, kept for the life of the process
    return *s;
}

} // namespace

const EnvInfoProperty* EnvInfoProperties()
{
    return kProperties;
}

std::recursive_mutex& CloudEnvLock()
{
    return TheState().lock;
}

// Replaces an earlier value of the same key. A caller that already holds the lock may call this,
// since the mutex is recursive.
void SetCloudEnvValue(const wxString& key, const wxString& value)
{
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    s.values[key] = value;
}

void ClearCloudEnvValues()
{
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    s.values.clear();
}

void QueryEnvInfo(const wxString& category, bool allOrNothing, MapStringToString& out)
{
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    // Cleared before the walk, so an unknown category gives an empty map.
    out.clear();
    bool missing = false;
    for (const EnvInfoProperty* row = kProperties; row->category[0]; ++row) {
        if (category != row->category) continue;
        const wxString key = row->key;
        if (row->flags & kEnvInfoSeries) {
            // Stops at the first gap: with ".0", ".1" and ".3" stored, ".3" is not copied. An
            // empty series does not count as missing.
            for (int i = 0;; ++i) {
                const wxString item = key + wxString::Format(".%i", i);
                const auto it = s.values.find(item);
                if (it == s.values.end()) break;
                out[item] = it->second;
            }
            continue;
        }
        const auto it = s.values.find(key);
        if (it != s.values.end()) {
            out[key] = it->second;
        } else {
            missing = true;
            if (allOrNothing) break;
        }
    }
    // The break above can leave rows copied before the missing one; they are dropped here.
    if (allOrNothing && missing) out.clear();
}

} // namespace VykCore
