/*
 * Lists the Win32 services of the service table as metadata records, each built up in stages. Name
 * and running state come from the listing; then come the configuration and, with the argument
 * "detailed", the description, failure actions and security. A service that cannot be opened or
 * whose configuration cannot be read keeps the attributes gathered so far and is still added. The
 * calling thread's domain object, which names owners and groups, and an open service table are
 * both required before anything is listed.
 */
#include "msw/HmdServices.h"
#include "common/Utf8Text.h"

#include <memory>
#include <string>
#include <vector>

#include "common/domain/Domain.h"
#include "common/HostCred.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/ServiceTable.h"

namespace VykCore {

namespace {

using VykPlatform::ServiceTable;

// The fixed block the description and the failure actions are read into.
const size_t kInfoBlock = 8192;

// Indexed directly by the state number, as the two tables below are by start type and action type.
// The bounds tested at their uses (8, 5 and 3) must change along with the tables.
const wchar_t* const kStateNames[] = {L"unknown",         L"stopped",      L"starting", L"stopping",
                                      L"running",         L"continuePending", L"pausePending", L"paused"};
const wchar_t* const kStartNames[] = {L"boot", L"system", L"automatic", L"manual", L"disabled"};
const wchar_t* const kActionNames[] = {L"None", L"Restart", L"Reboot", L"RunCommand"};

// Shows the 32 bits as a signed number, so 0xFFFFFFFF becomes -1.
wxString Signed(uint32_t v)
{
    return wxString::Format("%d", static_cast<int>(v));
}

// Bytes of the text as a terminated UTF-16 string.
size_t Utf16Bytes(const wxString& text)
{
    // Starts at 1 for the terminator, and characters beyond 16 bits count as two units: "ab" gives
    // 3 units, 6 bytes.
    size_t units = 1;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        units += static_cast<uint32_t>((*it).GetValue()) >= 0x10000 ? 2 : 1;
    return units * 2;
}

void LogError(uint32_t code, const wxString& text)
{
    // The finished text is passed as an argument, so a "%" in a service name is not read as a
    // format.
    VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8(code, "%s", static_cast<const char*>(text.utf8_str())));
}

void AddConfig(CHostMetaData& r, const VykPlatform::ServiceConfig& c, bool detailed)
{
    r.AppendAttribute(L"binaryPathName", TextFromUtf8(c.binaryPathName));
    r.AppendAttribute(L"startType", Signed(c.startType));
    r.AppendAttribute(L"serviceType", Signed(c.serviceType));
    r.AppendAttribute(L"serviceStartName", TextFromUtf8(c.serviceStartName));
    if (!detailed)
        return;
    // The number itself is already recorded above; a start type outside the table just goes
    // without its friendly name.
    if (c.startType < 5)
        r.AppendAttribute(L"startTypeFriendly", kStartNames[c.startType]);
    if (!c.loadOrderGroup.empty())
        r.AppendAttribute(L"loadOrderGroup", TextFromUtf8(c.loadOrderGroup));
    // The list ends at its first empty entry, as a double-NUL-terminated list does.
    wxString deps;
    for (const std::string& d : c.dependencies) {
        if (d.empty())
            break;
        if (!deps.empty())
            deps += ',';
        deps += TextFromUtf8(d);
    }
    if (!deps.empty())
        r.AppendAttribute(L"dependsOn", deps);
}

void AddFailureActions(CHostMetaData& r, const VykPlatform::ServiceFailureActions& fa)
{
    const wxString reboot = TextFromUtf8(fa.rebootMessage), command = TextFromUtf8(fa.command);
    // The structure with its pointers and the action array, then the texts.
    size_t size = 40 + fa.actions.size() * 8;
    if (fa.hasRebootMessage)
        size += Utf16Bytes(reboot);
    if (fa.hasCommand)
        size += Utf16Bytes(command);
    // All or nothing: if the data would not fit the block, not one failure attribute is written.
    // Three actions and the command "ab" take 40 + 24 + 6 = 70 bytes, far below the limit of 8192.
    if (size > kInfoBlock)
        return;
    r.AppendAttribute(L"resetFailCountAfter", Signed(fa.resetPeriod));
    if (fa.hasRebootMessage)
        r.AppendAttribute(L"rebootMessage", reboot);
    if (fa.hasCommand)
        r.AppendAttribute(L"runProgram", command);
    for (size_t i = 0; i < fa.actions.size(); ++i) {
        const VykPlatform::ServiceFailureAction& a = fa.actions[i];
        // A type outside the table is written as its number instead of a name.
        const wxString type = a.type >= 0 && a.type <= 3 ? wxString(kActionNames[a.type]) : Signed(uint32_t(a.type));
        // The third action and those after it share one attribute name, so that name may be
        // appended several times. The value is the delay, then the type, such as "60000,Restart".
        const wchar_t* name = i == 0 ? L"firstFailure" : i == 1 ? L"secondFailure" : L"subsequentFailures";
        r.AppendAttribute(name, Signed(a.delay) + "," + type);
    }
}

void AddSecurity(CHostMetaData& r, CDom& dom, const ServiceTable& table, const std::string& name)
{
    const wxString service = TextFromUtf8(name);
    fksec::sd sd;
    uint32_t rc = table.QuerySecurity(name, sd);
    // An identifier that cannot be written fails the step as the kit's conversion would.
    if (rc == 0 && (!sd.Owner().IsValid() || !sd.Group().IsValid()))
        rc = 1337;
    // A failure is logged and costs just the five security attributes; the record keeps the rest.
    if (rc != 0) {
        LogError(rc, wxString::Format("Error accessing security information for %s", service));
        return;
    }
    // The call fills one more text than is needed here; spare takes it and is not used.
    wxString ownerId, ownerName, groupId, groupName, descriptor, spare;
    dom.GetSecurityInfo(service, sd, ownerId, ownerName, groupId, groupName, descriptor, spare);
    r.AppendAttribute(L"group", groupId);
    r.AppendAttribute(L"groupFriendly", groupName);
    r.AppendAttribute(L"owner", ownerId);
    r.AppendAttribute(L"ownerFriendly", ownerName);
    r.AppendAttribute(L"permissions", descriptor);
}

} // namespace

bool GetHmdServices(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    // Required even without "detailed", although the security step is the one that uses it.
    CDom* dom = CDom::This();
    if (!dom) {
        VYK_LOG(wxLOG_Error, "GetHmdServices() - failed to get current domain object");
        return false;
    }
    uint32_t error = 0;
    std::unique_ptr<ServiceTable> table = ServiceTable::Open(error);
    if (!table) {
        VYK_LOG(wxLOG_Warning, "3602|%lu", static_cast<unsigned long>(error));
        return false;
    }
    bool detailed = false;
    for (int i = 0; i < argc; ++i)
        if (argv[i] == L"detailed")
            detailed = true;
    std::vector<VykPlatform::ServiceStatus> services;
    // A failed listing is not logged: the query returns true with no records.
    if (table->List(services) == 0) {
        for (const VykPlatform::ServiceStatus& s : services) {
            // Drivers are not listed.
            if ((s.serviceType & (VykPlatform::kServiceWin32OwnProcess | VykPlatform::kServiceWin32ShareProcess)) == 0)
                continue;
            // A plain pointer until AddChild takes it, so every way out of this loop body from
            // here on must pass it on or the record is lost.
            CHostMetaData* r = new CHostMetaData(L"service", TextFromUtf8(s.name));
            r->AppendAttribute(L"displayName", TextFromUtf8(s.displayName));
            // Anything but stopped counts as running, including starting, stopping and paused.
            r->AppendAttribute(L"running", s.currentState == VykPlatform::kServiceStopped ? L"false" : L"true");
            if (detailed) {
                r->AppendAttribute(L"processId", Signed(s.processId));
                r->AppendAttribute(L"state", Signed(s.currentState));
                if (s.currentState < 8)
                    r->AppendAttribute(L"stateFriendly", kStateNames[s.currentState]);
            }
            const uint32_t open = table->Check(s.name);
            // The record is kept with what the listing gave, and the error is logged.
            if (open != 0) {
                LogError(open, wxString::Format("Error opening service %s", TextFromUtf8(s.name)));
                result.GetHostMetaDatas().AddChild(r);
                continue;
            }
            // Without its configuration a service gives nothing more of what the open service holds.
            VykPlatform::ServiceConfig config;
            // Unlike a failed open, this is not logged.
            if (table->QueryConfig(s.name, config) != 0) {
                result.GetHostMetaDatas().AddChild(r);
                continue;
            }
            AddConfig(*r, config, detailed);
            if (detailed) {
                bool has = false;
                std::string description;
                // No description gives an empty attribute, whereas one too long for the block
                // gives none. Besides the text, 8 bytes are counted, so up to 4091 UTF-16 units
                // fit: 8 + 4092 * 2 = 8192 with the terminator.
                if (table->QueryDescription(s.name, has, description) == 0) {
                    const wxString text = TextFromUtf8(description);
                    if (!has)
                        r->AppendAttribute(L"description", wxString());
                    else if (8 + Utf16Bytes(text) <= kInfoBlock)
                        r->AppendAttribute(L"description", text);
                }
                VykPlatform::ServiceFailureActions fa;
                // Each detailed step stands alone: a failure here leaves out its attributes, and
                // the security step still runs.
                if (table->QueryFailureActions(s.name, fa) == 0)
                    AddFailureActions(*r, fa);
                AddSecurity(*r, *dom, *table, s.name);
            }
            result.GetHostMetaDatas().AddChild(r);
        }
    }
    result.SetCommandVersion(3);
    return true;
}

} // namespace VykCore
