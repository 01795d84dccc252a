// The AWS side of the cloud-environment detection: the instance metadata service with its
// session token (EC2, WorkSpaces, AppStream) and the collection as a whole.
#include "common/cloud/CloudEnv.h"
#include "common/cloud/CloudEnvPrivate.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>

#include "msw/SysUtilWindows.h"
#include "msw/WmiQuery.h"
#include "common/Utf8Text.h"

namespace VykCore {

bool CollectVMwareEnvInfo();   // CloudEnvVmware.cpp

namespace {

// Paths are appended directly to this text, so it has to end in a slash.
const wchar_t kMetadataBase[] = L"http://169.254.169.254/latest/";
const wchar_t kTokenPath[] = L"api/token";
const wchar_t kTokenTtlField[] = L"X-aws-ec2-metadata-token-ttl-seconds";
const wchar_t kTokenField[] = L"X-aws-ec2-metadata-token";
const wchar_t kInterfacesPath[] = L"meta-data/network/interfaces/macs/";
const wchar_t kRolesPath[] = L"meta-data/iam/security-credentials/";
const wchar_t kWorkspacesMembers[] = L"_workspacesMembers";

// The token and the WorkSpaces interface entry, read and written under the cloud lock.
struct AwsState {
    // Empty means that no token is held.
    wxString token;
    wxString workspacesEntry;
};

AwsState& TheAws()
{
    static AwsState* s = new AwsState; // made on first use, kept for the life of the process
    return *s;
}

// Hands out a copy, so a caller can go on using the token after the lock is released, even if
// another thread replaces it.
wxString CopyToken()
{
    std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
    return TheAws().token;
}

// The token field of a read; false (traced) when there is no token.
bool TokenFields(std::vector<std::pair<wxString, wxString>>& fields)
{
    const wxString token = CopyToken();
    if (token.empty()) {
        CLOUD_TRACE("Metadata token is not available");
        return false;
    }
    fields.assign(1, std::make_pair(wxString(kTokenField), token));
    return true;
}

// Takes out line feeds only. A carriage return stays in the text, and GetIMDSToken relies on that
// to refuse it.
wxString RemoveLineFeeds(const wxString& text)
{
    wxString out = text;
    out.Replace("\n", "");
    return out;
}

// A GET of base + source for a row handler: the body, or false with the row traces.
bool GetRowSource(const wxString& source, bool reportErrors, wxString& text, size_t* bodyBytes = nullptr)
{
    std::vector<std::pair<wxString, wxString>> fields;
    if (!TokenFields(fields)) return false;
    CloudReply reply;
    if (!CloudRequest("GET", kMetadataBase + source, fields, reportErrors, reply)) {
        CLOUD_TRACE("failed to query %s", source);
        return false;
    }
    // An answer that arrived can still carry an error status, so this is checked apart from the
    // request itself.
    if (!reply.Success()) {
        CLOUD_TRACE("status %d returned when query %s", reply.status, source);
        return false;
    }
    // The size is taken from the raw bytes, before the conversion to text, so it is set even when
    // that conversion fails.
    if (bodyBytes) *bodyBytes = reply.body.size();
    if (!CloudText(reply.body, text)) {
        CLOUD_TRACE("the answer of %s is not UTF-8 text", source);
        return false;
    }
    return true;
}

const EnvInfoProperty& Row(size_t row)
{
    return EnvInfoProperties()[row];
}

// Whether row is a row of the table (the final empty row excluded).
bool IsRow(size_t row)
{
    // Tests for the end of the table before comparing the index. The table has 16 rows, 0 to 15:
    // for index 16 the loop meets the empty category first and answers false, and for larger
    // indexes nothing past the end is read.
    for (size_t i = 0;; ++i) {
        if (!EnvInfoProperties()[i].category[0]) return false;
        if (i == row) return true;
    }
}

} // namespace

size_t IMDSTokenLength()
{
    return CopyToken().length();
}

wxString WorkspacesInterfaceEntry()
{
    std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
    return TheAws().workspacesEntry;
}

bool GetIMDSToken(bool reportErrors)
{
    {
        // The old token goes first, so a failed request leaves none behind and later reads stop in
        // TokenFields. The block ends this function's own hold on the lock before the request
        // starts.
        std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
        TheAws().token.clear();
    }
    CloudReply reply;
    // Asks for a token that lives 120 seconds; the reads that use it have to come within that
    // time.
    if (!CloudRequest("PUT", wxString(kMetadataBase) + kTokenPath, {{kTokenTtlField, "120"}}, reportErrors, reply)) {
        CLOUD_TRACE("failed to query %s", kTokenPath);
        return false;
    }
    if (!reply.Success()) {
        CLOUD_TRACE("status %d returned when query %s", reply.status, kTokenPath);
        return false;
    }
    wxString token;
    // A token that could not travel in a header field would only fail every read later.
    const bool text = CloudText(reply.body, token);
    // Line feeds go before the check: "abc\n" becomes "abc" and passes, while "abc\r\n" becomes
    // "abc\r" and is refused.
    token = RemoveLineFeeds(token);
    if (!text || token.find('\r') != wxString::npos || token.find(wxUniChar(0)) != wxString::npos) {
        CLOUD_TRACE("the metadata token received (%u bytes) is not usable", unsigned(reply.body.size()));
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
        // Stored only after the checks, so a refused answer never becomes the held token.
        TheAws().token = token;
    }
    CLOUD_TRACE("Got metadata token");
    return true;
}

bool HttpGet(const wxString& url, wxString& body)
{
    std::vector<std::pair<wxString, wxString>> fields;
    if (!TokenFields(fields)) return false;
    // Without a token the function has already returned and body keeps its old content; after this
    // point every failure leaves it empty.
    body.clear();
    CloudReply reply;
    if (!CloudRequest("GET", url, fields, true, reply)) {
        CLOUD_TRACE("failed to http get: %s", url);
        return false;
    }
    if (!reply.Success()) {
        CLOUD_TRACE("status %d returned when query %s", reply.status, url);
        if (reply.headers.empty()) {
            CLOUD_TRACE("no headers received");
        } else {
            CLOUD_TRACE("received the following headers");
            for (const auto& h : reply.headers) CLOUD_TRACE("%s: %s", h.first, h.second);
        }
        return false;
    }
    if (!CloudText(reply.body, body)) {
        CLOUD_TRACE("the answer of %s is not UTF-8 text", url);
        body.clear();
        return false;
    }
    CLOUD_TRACE("%s: %s", url, body);
    return true;
}

bool DetectEC2Agent()
{
    wxString uuid;
    const bool read = GetBiosUuid(uuid);
    // Lower-casing lets a UUID that starts with "EC2" match as well.
    if (read) uuid = uuid.Lower();
    const bool ec2 = read && uuid.StartsWith("ec2");
    VYK_TRACE("CloudEnv", "bios_uuid :%s is_ec2 : %d", uuid, ec2 ? 1 : 0);
    return ec2;
}

// Looks through the role names, one to a line. A failed query gives the same answer as a list
// without a match, so false does not prove that this is not AppStream.
bool DetectAWSASAgent(bool onEC2)
{
    if (!onEC2) return false;
    const wxString url = wxString(kMetadataBase) + kRolesPath;
    wxString list;
    bool appStream = false;
    if (!HttpGet(url, list)) {
        CLOUD_TRACE("Failed to query %s", url);
    } else {
        CLOUD_TRACE("Credentials: %s", list);
        for (const wxString& role : CloudLines(list))
            if (role.Contains("PhotonInstance")) appStream = true;
    }
    CLOUD_TRACE(appStream ? "This is an AWS AppStream" : "This is not an AWS AppStream");
    return appStream;
}

// Reads the interface list, then the owner and security groups of each interface. Besides its
// answer it leaves the interface entry that HandleWSProp needs for its URLs, so it has to run
// before that handler.
bool DetectAWSWSAgent(bool onEC2)
{
    if (!onEC2) return false;
    const wxString listUrl = wxString(kMetadataBase) + kInterfacesPath;
    wxString list;
    if (!HttpGet(listUrl, list)) {
        CLOUD_TRACE("Failed to query %s", listUrl);
        return false;
    }
    CLOUD_TRACE("macAddresses: %s", list);
    const std::vector<wxString> entries = CloudLines(list);
    bool workspaces = false;
    bool complete = true;
    // A single interface cannot show two owners, so no further request is made and the answer is
    // false.
    if (entries.size() >= 2) {
        wxString firstOwner;
        bool haveOwner = false;
        for (const wxString& e : entries) {
            // The entry ends in a slash, as "MAC/", so the field name can follow it directly.
            const wxString ownerUrl = listUrl + e + "owner-id";
            wxString owner;
            if (!HttpGet(ownerUrl, owner)) {
                CLOUD_TRACE("failed to query %s", ownerUrl);
                complete = false;
                break;
            }
            // Each later owner is compared with the first one: owners A, A, B set the flag at the
            // third interface. The loop goes on after that, because the interface with the
            // WorkSpaces group may still follow.
            if (!haveOwner) {
                firstOwner = owner;
                haveOwner = true;
            } else if (owner != firstOwner) {
                workspaces = true;
            }
            const wxString groupsUrl = listUrl + e + "security-groups";
            wxString groups;
            if (!HttpGet(groupsUrl, groups)) {
                CLOUD_TRACE("failed to query %s", groupsUrl);
                complete = false;
                break;
            }
            if (groups.Contains(kWorkspacesMembers)) {
                {
                    std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
                    // When several interfaces match, the last one stays. The entry is kept even if
                    // a later request fails and the detection answers false.
                    TheAws().workspacesEntry = e;
                }
                CLOUD_TRACE("awsWsUserNetworkInterfaceMac was set to:%s", e);
            }
        }
    }
    // One failed request makes the answer false, even when two different owners were already seen.
    if (!complete) {
        CLOUD_TRACE("Detection of AWS workspace was not completed");
        return false;
    }
    CLOUD_TRACE(workspaces ? "This is an AWS workspace" : "This is not an AWS workspace");
    return workspaces;
}

bool HandleEC2Prop(size_t row, wxString& value, bool reportErrors)
{
    if (!IsRow(row)) return false;
    const wxString source = Row(row).source;
    wxString text;
    if (!GetRowSource(source, reportErrors, text)) return false;
    // Every line feed is dropped, not just a final one, so a document of several lines is stored
    // as one line.
    value = RemoveLineFeeds(text);
    CLOUD_TRACE("%s: %s", source, value);
    return true;
}

bool HandleASProp(size_t row, wxString& value, bool reportErrors)
{
    if (!IsRow(row)) return false;
    // Checked before the key, so a missing token is traced whichever row was asked for.
    if (CopyToken().empty()) {
        CLOUD_TRACE("Metadata token is not available");
        return false;
    }
    if (wxString(Row(row).key) != "appstream.fleetType") return false;
    // The path is fixed here; the row's source column is not read.
    const wxString source = "user-data";
    wxString text;
    size_t bytes = 0;
    if (!GetRowSource(source, reportErrors, text, &bytes)) return false;
    // User data may hold secrets of the instance's owner: only its size is traced.
    CLOUD_TRACE("%s: %u bytes of user data", kMetadataBase + source, unsigned(bytes));
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // The parser gets the length of the UTF-8 bytes, and the pointer's deleter frees the tree on
    // every return below.
    std::unique_ptr<cJSON, void (*)(cJSON*)> json(cJSON_ParseWithLength(utf8.data(), utf8.length()), cJSON_Delete);
    if (!json) {
        CLOUD_TRACE("the user data is not JSON");
        return false;
    }
    // Only the top level is searched. Elements of an array have no name and are skipped, and a
    // bare number or string has no children, so both end in false.
    for (const cJSON* member = json->child; member; member = member->next) {
        if (!member->string) continue;
        // The name matches in any letter case, and the first match decides: {"fleetType": 3}
        // returns false without looking at later members.
        if (wxString::FromUTF8(member->string).CmpNoCase("fleetType") != 0) continue;
        if (!cJSON_IsString(member) || !member->valuestring) return false;
        wxString fleet;
        if (!VykCore::DecodeUtf8(member->valuestring, strlen(member->valuestring), fleet)) return false;
        value = fleet;
        CLOUD_TRACE("%s: %s", source, value);
        return true;
    }
    return false;
}

bool GetWorkspaceUserid(wxString& path, const wxString& query)
{
    wxString error;
    wxStringToWxVariantListPtrMap results;
    bool timedOut = false;
    const long hr = QueryWMI("ROOT\\CIMV2", query, 5000, false, false, error, results, timedOut, 0);
    // A failed query is only logged; the results are still searched and freed, and with none the
    // answer is false.
    if (hr < 0) VYK_LOG(wxLOG_Error, "%s", error);
    bool found = false;
    for (auto& entry : results)
        for (const wxVariant& v : *entry.second)
            if (v.GetName().IsSameAs("LocalPath", false) && v.GetType() == "string") {
                path = v.GetString();
                found = true;
            }
    // Comes after the loops, which read the variants through pointers held in the results.
    FreeWmiResults(results);
    return found;
}

bool HandleWSProp(size_t row, wxString& value)
{
    if (!IsRow(row)) return false;
    const wxString key = Row(row).key;
    const wxString source = Row(row).source;
    if (key == "ws.account-id" || key == "ws.directory-id") {
        const bool account = key == "ws.account-id";
        // Joins base, source, "MAC/" entry and field name. The entry comes from DetectAWSWSAgent;
        // until that has found one, the URL lacks its interface part.
        const wxString url = kMetadataBase + source + WorkspacesInterfaceEntry() + (account ? "owner-id" : "security-groups");
        CLOUD_TRACE("url:%s", url);
        wxString answer;
        if (!HttpGet(url, answer)) {
            CLOUD_TRACE("failed to query %s", url);
            return false;
        }
        if (account) {
            value = answer;
            return true;
        }
        // The directory id is the part of the group name before the marker:
        // "d-123_workspacesMembers" gives "d-123". The first group with the marker wins.
        for (const wxString& group : CloudLines(answer)) {
            CLOUD_TRACE("securityGroup: %s", group);
            const int at = group.Find(kWorkspacesMembers);
            if (at != wxNOT_FOUND) {
                value = group.Left(size_t(at));
                return true;
            }
        }
        return false;
    }
    if (key == "ws.user-id") {
        wxString profile;
        if (!GetWorkspaceUserid(profile, source)) {
            CLOUD_TRACE("WMI call failed");
            return false;
        }
        // Searches from the end, so the last folder name is the user: in "D:\Users\ann" the slash
        // is at 8 and Mid(9) gives "ann". A path without a backslash is taken whole.
        const int slash = profile.Find('\\', true);
        value = slash == wxNOT_FOUND ? profile : profile.Mid(size_t(slash) + 1);
        return true;
    }
    return false;
}

// Tries the AWS rows first and turns to VMware Tools when this is not EC2, no token was obtained
// or a row failed.
bool CollectEnvInfo(bool reportErrors)
{
    const bool ec2 = DetectEC2Agent();
    // Held to the end, so readers wait and do not see a half-filled map. The calls below take the
    // same lock again, which works only because it is re-entrant.
    std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
    ClearCloudEnvValues();
    if (ec2 && GetIMDSToken(reportErrors)) {
        // Both detections need the token just obtained, and both run before the rows because the
        // WorkSpaces rows use the entry found here.
        const bool as = DetectAWSASAgent(true);
        const bool ws = DetectAWSWSAgent(true);
        bool failed = false;
        const EnvInfoProperty* rows = EnvInfoProperties();
        // The first failed row ends the loop, so later rows are not tried.
        for (size_t i = 0; rows[i].category[0] && !failed; ++i) {
            const wxString category = rows[i].category;
            wxString value;
            bool ok;
            if (category == "ec2") {
                ok = HandleEC2Prop(i, value, reportErrors);
            } else if (category == "aws-as" && as) {
                ok = HandleASProp(i, value, reportErrors);
            } else if (category == "aws-ws" && !as && ws) {
                ok = HandleWSProp(i, value);
                if (!ok)
                    VYK_LOG(wxLOG_Error,
                            "Can't collect EnvInfo: %s, please check if https://169.254.169.254/latest/ can retrieve "
                            "the metadata",
                            rows[i].key);
            } else {
                // Rows of an environment that was not detected, and those of VMware, Azure and the
                // connector, are passed over without counting as failures. When both AWS
                // detections answer true, AppStream wins and the WorkSpaces rows are passed over
                // too.
                continue;
            }
            if (ok) SetCloudEnvValue(rows[i].key, value);
            else failed = true;
        }
        if (!failed) return true;
    }
    return CollectVMwareEnvInfo();
}

} // namespace VykCore
