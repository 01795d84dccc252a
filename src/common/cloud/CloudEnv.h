#pragma once
// Cloud-environment values: the fixed property table, the process-wide map of collected
// values under the re-entrant cloud-environment lock, and the detection that fills it: the AWS
// instance metadata service (EC2, WorkSpaces, AppStream) through its session token, VMware
// Tools' OVF environment, the Azure guest agent and wire server, and the connector type.
// Readers copy a category out with QueryEnvInfo.
//
// Metadata requests go over plain HTTP to the fixed link-local services, each on a fresh
// connection without proxy. A stalled service costs at most a few request time-outs (see
// SetCloudEnvRequestTimeout) and an answer is at most kCloudEnvMaxAnswer bytes. Tokens and
// user data are never written to a log; only their length is.
#include <wx/string.h>
#include <cstddef>
#include <mutex>
#include "common/HashContainers.h"
#include "platform/Export.h"

namespace VykCore {

// Flag bits of a property row.
constexpr int kEnvInfoFromMap = 1;   // answered from the collected map (every row)
constexpr int kEnvInfoSeries = 2;    // the key names a numbered series: key ".0", key ".1", ...

// Produces the value of the row at index; reportErrors is handed to the HTTP client.
using EnvInfoHandler = bool (*)(size_t row, wxString& value, bool reportErrors);

struct EnvInfoProperty {
    const wchar_t* category;   // empty in the row that ends the table
    const wchar_t* key;        // the property's name and its key in the map
    const wchar_t* source;     // a metadata path, a WQL query or an OVF environment name
    int flags;
    EnvInfoHandler handler;    // null for the rows the setters fill
};

// The table, ended by a row whose category is empty.
VYK_EXPORT const EnvInfoProperty* EnvInfoProperties();

// The cloud-environment lock (re-entrant). Every read and write of the map, the metadata
// token and the WorkSpaces interface entry takes it.
VYK_EXPORT std::recursive_mutex& CloudEnvLock();

// Store one collected value (takes the lock).
VYK_EXPORT void SetCloudEnvValue(const wxString& key, const wxString& value);
// Empties the map (takes the lock).
VYK_EXPORT void ClearCloudEnvValues();

// Copies the collected values of one category (compared exactly) into out (cleared first).
// A numbered series is copied from ".0" up to the first missing index. With allOrNothing, a
// missing (non-series) property leaves out empty.
VYK_EXPORT void QueryEnvInfo(const wxString& category, bool allOrNothing, MapStringToString& out);

// ---- collection ----

// Collects every property anew: the map is cleared (setter values too), then filled from the
// instance metadata service on EC2, or else from VMware Tools. Holds the lock throughout.
// reportErrors is handed to the HTTP clients of the token, EC2 and AppStream requests.
VYK_EXPORT bool CollectEnvInfo(bool reportErrors);

// Whether the BIOS UUID (lower-cased) begins with "ec2". No network access.
VYK_EXPORT bool DetectEC2Agent();
// With onEC2 false both answer false at once. WorkSpaces: interfaces of more than one owner;
// AppStream: an IAM role whose name contains "PhotonInstance". Both need the metadata token
// of the last collection.
VYK_EXPORT bool DetectAWSWSAgent(bool onEC2);
VYK_EXPORT bool DetectAWSASAgent(bool onEC2);

// The row handlers (the row index into EnvInfoProperties()).
VYK_EXPORT bool HandleEC2Prop(size_t row, wxString& value, bool reportErrors);
VYK_EXPORT bool HandleASProp(size_t row, wxString& value, bool reportErrors);
VYK_EXPORT bool HandleWSProp(size_t row, wxString& value);
// Runs VMware Tools for the OVF environment text (row not used).
VYK_EXPORT bool HandleVMwareProp(size_t row, wxString& ovfText, bool reportErrors);

// Obtains a fresh metadata token (the old one is dropped first).
VYK_EXPORT bool GetIMDSToken(bool reportErrors);
// Whether a metadata token is held now, and its length (the token itself is never handed out).
VYK_EXPORT size_t IMDSTokenLength();
// An authenticated GET of a metadata URL; body is the answer of a status 200 to 299.
VYK_EXPORT bool HttpGet(const wxString& url, wxString& body);
// The LocalPath of the user profile the WQL query finds (the last one when several).
VYK_EXPORT bool GetWorkspaceUserid(wxString& path, const wxString& query);
// The entry of the interface list ("MAC/") of the WorkSpaces user's interface; empty until a
// WorkSpaces detection found one, then kept for the life of the process.
VYK_EXPORT wxString WorkspacesInterfaceEntry();

// ---- Azure, VMware, connector ----

// Whether a service of the host names "Windows Azure Guest Agent" (the services query, run
// on the calling thread, which needs a domain).
VYK_EXPORT bool DetectAzureAgent();
// The goal-state XML of the Azure wire server, or an empty string.
VYK_EXPORT wxString HandleAzureProp();
// Appends the goal-state path to baseUrl and fetches it into xml (untouched on failure).
VYK_EXPORT bool GetAzureGoalStateXML(wxString& baseUrl, wxString& xml);
// Splits the instance id at "." ("\" escapes) into "azure.deployment-id" (the first part) and
// "azure.instance-name" (the rest, joined again); fewer than two parts store nothing.
VYK_EXPORT void SetAzureProp(const wxString& instanceId);
// "Google", "Azure" or "AliCloud" from the system manufacturer (stored as "connector.type"),
// or empty (nothing stored).
VYK_EXPORT wxString DetectConnectorType();
// Stores "connector.metadata.version" and "connector.metadata"; true.
VYK_EXPORT bool SetConnectorMetadata(const wxString& version, const wxString& metadata);

// ---- settings ----

// The socket time-out of every metadata request, in seconds (default
// kCloudEnvDefaultTimeout); a whole answer must arrive within twice that. 0 or less restores
// the default.
constexpr int kCloudEnvDefaultTimeout = 10;
VYK_EXPORT void SetCloudEnvRequestTimeout(int seconds);
VYK_EXPORT int GetCloudEnvRequestTimeout();
// The largest answer body taken from a metadata service; a longer one fails the request.
constexpr size_t kCloudEnvMaxAnswer = 1024 * 1024;

// The VMware Tools program (default kVMwareToolsProgram); empty restores the default.
VYK_EXPORT extern const char* const kVMwareToolsProgram;   // "/usr/bin/vmtoolsd"
VYK_EXPORT void SetVMwareToolsProgram(const wxString& path);
VYK_EXPORT wxString GetVMwareToolsProgram();

} // namespace VykCore
