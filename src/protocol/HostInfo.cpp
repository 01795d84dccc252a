/*
 * Gathers facts about the host from several helpers and writes them as lines of text. GetHostInfo
 * asks the sources in a fixed order and hands each answer to Line, which alone deals with line
 * ends. The sources are independent: when one has nothing to report, the next is still asked, so
 * the result shrinks instead of failing.
 */
#include "protocol/HostInfo.h"

#include <wx/datetime.h>
#include <wx/utils.h>

#include <string>

#include "common/cloud/CloudEnv.h"
#include "logging/Log.h"
#include "msw/SysUtilWindows.h"
#include "platform/HostNames.h"

namespace VykCore {

namespace {

wxString Text(const std::string& s)
{
    return wxString::FromUTF8(s.data(), s.size());
}

// Appends "key: value" and the line end; every line feed inside becomes CR LF as well.
void Line(wxString& out, const wxString& key, const wxString& value)
{
    wxString line = key + value + "\n";
    for (size_t i = 0; i < line.length(); ++i) {
        // The value "a\nb" ends up as "a\r\nb\r\n", while an existing CR LF stays as it is. After
        // the insertion the line feed is at i + 1, and the extra increment moves past it.
        if (line[i] == '\n' && (i == 0 || line[i - 1] != '\r')) {
            line.insert(i, "\r");
            ++i;
        }
    }
    out += line;
}

} // namespace

wxString GetHostInfo()
{
    VYK_TRACE("Cmd", "GetHostInfo()");
    wxString out;

    std::string name;
    const VykPlatform::JoinStatus join = VykPlatform::GetJoinInformation(name);
    if (join == VykPlatform::JoinStatus::Domain && !name.empty())
        Line(out, "Domain: ", Text(name));
    else if (join == VykPlatform::JoinStatus::Workgroup && !name.empty())
        Line(out, "Workgroup: ", Text(name));

    // One string serves all name queries, so it is cleared each time to keep an earlier answer
    // from passing for a new one.
    name.clear();
    if (VykPlatform::PhysicalDnsHostName(name) && !name.empty()) Line(out, "Hostname-Normalized: ", Text(name));
    name.clear();
    if (VykPlatform::NetBiosName(name) && !name.empty()) Line(out, "Hostname-NB: ", Text(name));
    // The directory object's names ("Hostname-ID", "Hostname-Canonical") exist only for a
    // computer account in a directory, which this host does not have.
    name.clear();
    wxString fqdn;
    // wxWidgets is asked only when this call reports failure; success with an empty name leaves
    // the line out.
    if (VykPlatform::FullyQualifiedDnsName(name))
        fqdn = Text(name);
    else
        fqdn = wxGetFullHostName();
    if (!fqdn.empty()) Line(out, "Hostname: ", fqdn);

    const unsigned cores = VykPlatform::ProcessorCount();
    if (cores == 0)
        Line(out, "NumCores: ", "NotFound ");
    else
        Line(out, "NumCores: ", wxString::Format("%u", cores));

    wxString uuid;
    if (GetBiosUuid(uuid)) Line(out, "Bios-Uuid: ", uuid);

    static const struct {
        const char* category;
        bool allOrNothing;
    } categories[] = {{"ec2", true}, {"aws-ws", true}, {"aws-as", true}, {"vmware", false}, {"azure", true}, {"connector", true}};
    for (const auto& c : categories) {
        // A new map for each category, so no property is printed again under the next one.
        MapStringToString values;
        QueryEnvInfo(c.category, c.allOrNothing, values);
        for (const auto& v : values) Line(out, v.first + ": ", v.second);
    }

    wxDateTime installed;
    // %l is the millisecond field of wxDateTime; formatting in UTC is what makes the literal Z
    // correct.
    if (GetSystemInstallTime(installed) && installed.IsValid())
        Line(out, "OsInstallationTime: ", installed.Format("%Y-%m-%dT%H:%M:%S.%lZ", wxDateTime::UTC));
    return out;
}

} // namespace VykCore
