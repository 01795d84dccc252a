#include "msw/HmdAccounts.h"
#include "common/Utf8Text.h"

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Accounts.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/ServiceTable.h"
#include "platform/fksec/fksec.h"

namespace VykCore {

namespace {

const int64_t kDayMs = 86400LL * 1000;
// A maximum password age at or above this many days means "never expires" (the shadow tools'
// own default).
const int64_t kNeverDays = 99999;

wxString Flag(bool set)
{
    return set ? L"true" : L"false";
}

void LogFailure(const char* call, uint32_t code)
{
    VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8(code, "%s", call));
}

// The comment field: the full name first, the rest (room, phones, other) as the description.
void SplitGecos(const std::string& gecos, wxString& fullName, wxString& description)
{
    const size_t comma = gecos.find(',');
    fullName = TextFromUtf8(gecos.substr(0, comma));
    description = comma == std::string::npos ? wxString() : TextFromUtf8(gecos.substr(comma + 1));
    // Empty sub-fields ("Name,,,") say nothing.
    if (description.find_first_not_of(',') == wxString::npos)
        description.clear();
}

struct Lists {
    wxString sids, names;
    void Add(const wxString& sid, const wxString& name)
    {
        if (!sids.empty())
            sids += ',';
        if (!names.empty())
            names += ',';
        sids += sid;
        names += name;
    }
    // The two lists as the attributes sidsName and namesName of r, when there is anything.
    void AppendTo(CHostMetaData& r, const wchar_t* sidsName, const wchar_t* namesName) const
    {
        if (sids.empty() || names.empty())
            return;
        r.AppendAttribute(sidsName, sids);
        r.AppendAttribute(namesName, names);
    }
};

// Reads the local users and groups, the users first or the groups first as the query needs
// them; a failure is logged under the name of the call that read that list, and the other
// list is not read. False after a failure.
bool ReadAccounts(bool usersFirst, const char* firstCall, const char* secondCall,
                  std::vector<VykPlatform::LocalUser>& users, std::vector<VykPlatform::LocalGroup>& groups)
{
    bool shadowRead = false;
    const auto readUsers = [&] { return VykPlatform::ListLocalUsers(users, shadowRead); };
    const auto readGroups = [&] { return VykPlatform::ListLocalGroups(groups); };
    if (const uint32_t rc = usersFirst ? readUsers() : readGroups()) {
        LogFailure(firstCall, rc);
        return false;
    }
    if (const uint32_t rc = usersFirst ? readGroups() : readUsers()) {
        LogFailure(secondCall, rc);
        return false;
    }
    return true;
}

// The end of a query: its command version set; after a failure, no records and false.
bool Finish(CHostMetaDataQueryResult& result, bool failed)
{
    result.SetCommandVersion(1);
    if (failed) {
        result.GetHostMetaDatas().Clear();
        return false;
    }
    return true;
}

} // namespace

int CheckIfDomainController()
{
    uint32_t error = 0;
    std::unique_ptr<VykPlatform::ServiceTable> table = VykPlatform::ServiceTable::Open(error);
    if (!table) {
        VYK_LOG(wxLOG_Warning, "3602|%lu", static_cast<unsigned long>(error));
        return -1;
    }
    const uint32_t rc = table->Check("NTDS");
    if (rc == VykPlatform::kErrorSuccess)
        return 1;
    if (rc == VykPlatform::kErrorServiceDoesNotExist) {
        VYK_LOG(wxLOG_Debug, "OpenServiceW received ERROR_SERVICE_DOES_NOT_EXIST");
        return 0;
    }
    VYK_LOG(wxLOG_Warning, "3602|%lu", static_cast<unsigned long>(rc));
    return -1;
}

bool GetHmdUsers(CHostMetaDataQueryResult& result, int, const wxString*)
{
    if (CheckIfDomainController() == 1)
        return true;
    std::vector<VykPlatform::LocalUser> users;
    std::vector<VykPlatform::LocalGroup> groups;
    const bool failed = !ReadAccounts(true, "NetQueryDisplayInformation()", "NetUserGetLocalGroups()", users, groups);
    std::map<uint32_t, const VykPlatform::LocalGroup*> byGid;
    for (const VykPlatform::LocalGroup& g : groups)
        byGid.emplace(g.gid, &g);
    const int64_t today = VykPlatform::WallClockMillis() / kDayMs;

    CHostMetaDatas& records = result.GetHostMetaDatas();
    for (size_t i = 0; !failed && i < users.size(); ++i) {
        const VykPlatform::LocalUser& u = users[i];
        const wxString name = TextFromUtf8(u.name);
        CHostMetaData* r = new CHostMetaData(L"user", name);
        // The five flags are always there. They come from the shadow entry; where it cannot be
        // read (no entry, or a caller who may not read the shadow file) no flag is set.
        const bool shadow = u.hasShadow;
        const bool never = shadow && (u.maxDays < 0 || u.maxDays >= kNeverDays);
        const bool expired = shadow && (u.lastChange == 0 || (!never && u.lastChange > 0 && u.lastChange + u.maxDays < today));
        r->AppendAttribute(L"passwordNeverExpires", Flag(never));
        r->AppendAttribute(L"passwordHasExpired", Flag(expired));
        r->AppendAttribute(L"lockedOut", Flag(shadow && u.locked));
        r->AppendAttribute(L"disabled", Flag(shadow && u.expire >= 0 && u.expire <= today));
        r->AppendAttribute(L"cannotChangePassword", Flag(shadow && u.minDays >= 0 && u.maxDays >= 0 && u.minDays > u.maxDays));
        wxString fullName, description;
        SplitGecos(u.gecos, fullName, description);
        r->AppendAttribute(L"fullName", fullName);
        r->AppendAttribute(L"description", description);
        r->AppendAttribute(L"user", TextFromUtf8(fksec::sid::User(u.uid).ToString()));
        r->AppendAttribute(L"userFriendly", name);
        if (u.hasShadow && u.lastChange > 0)
            r->AppendAttribute(L"passwordLastChanged", wxString::Format("%lld", static_cast<long long>(u.lastChange * kDayMs)));
        if (!u.home.empty())
            r->AppendAttribute(L"homeFolder", TextFromUtf8(u.home));
        // Direct memberships from the group file first, then the primary group.
        Lists l;
        for (const VykPlatform::LocalGroup& g : groups)
            for (const std::string& m : g.members)
                if (m == u.name) {
                    l.Add(TextFromUtf8(fksec::sid::Group(g.gid).ToString()), TextFromUtf8(g.name));
                    break;
                }
        bool primaryListed = false;
        for (const VykPlatform::LocalGroup& g : groups)
            if (g.gid == u.gid)
                for (const std::string& m : g.members)
                    primaryListed = primaryListed || m == u.name;
        const auto primary = byGid.find(u.gid);
        if (primaryListed) {
            // Already among the memberships.
        } else if (primary != byGid.end())
            l.Add(TextFromUtf8(fksec::sid::Group(u.gid).ToString()), TextFromUtf8(primary->second->name));
        else
            l.Add(TextFromUtf8(fksec::sid::Group(u.gid).ToString()), TextFromUtf8(fksec::sid::Group(u.gid).ToString()));
        l.AppendTo(*r, L"groups", L"groupsFriendly");
        records.AddChild(r);
    }
    return Finish(result, failed);
}

bool GetHmdGroups(CHostMetaDataQueryResult& result, int, const wxString*)
{
    if (CheckIfDomainController() == 1)
        return true;
    std::vector<VykPlatform::LocalGroup> groups;
    std::vector<VykPlatform::LocalUser> users;
    const bool failed = !ReadAccounts(false, "NetLocalGroupEnum()", "NetLocalGroupGetMembers()", users, groups);
    std::map<std::string, uint32_t> uidOf;
    for (const VykPlatform::LocalUser& u : users)
        uidOf.emplace(u.name, u.uid);
    const wxString machine = TextFromUtf8(VykPlatform::LocalMachineName());

    CHostMetaDatas& records = result.GetHostMetaDatas();
    for (size_t i = 0; !failed && i < groups.size(); ++i) {
        const VykPlatform::LocalGroup& g = groups[i];
        const wxString name = TextFromUtf8(g.name);
        CHostMetaData* r = new CHostMetaData(L"group", name);
        r->AppendAttribute(L"group", TextFromUtf8(fksec::sid::Group(g.gid).ToString()));
        r->AppendAttribute(L"groupFriendly", name);
        r->AppendAttribute(L"description", wxString());
        // Members come as the system names them (machine\name); one the database does not
        // know has no identifier and is left out. The group file's members first, then the
        // users whose primary group it is (the user records list it among their groups too).
        // Groups hold no groups here.
        Lists members;
        std::set<std::string> listed;
        for (const std::string& m : g.members) {
            const auto it = uidOf.find(m);
            if (it == uidOf.end())
                continue;
            listed.insert(m);
            members.Add(TextFromUtf8(fksec::sid::User(it->second).ToString()), machine + "\\" + TextFromUtf8(m));
        }
        for (const VykPlatform::LocalUser& u : users)
            if (u.gid == g.gid && listed.insert(u.name).second)
                members.Add(TextFromUtf8(fksec::sid::User(uidOf[u.name]).ToString()), machine + "\\" + TextFromUtf8(u.name));
        members.AppendTo(*r, L"members", L"membersFriendly");
        records.AddChild(r);
    }
    return Finish(result, failed);
}

} // namespace VykCore
