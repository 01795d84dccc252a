#pragma once
// The host-information report: the lines that identify the host to the managing server.
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {

// Lines of a key, ": " and a value, each ending in CR LF, in this order: "Domain" or
// "Workgroup" (a directory join), "Hostname-Normalized", "Hostname-NB", "Hostname",
// "NumCores", "Bios-Uuid", the collected cloud properties of the categories "ec2", "aws-ws",
// "aws-as" (each all or nothing), "vmware" (what there is), "azure" and "connector" (all or
// nothing), "OsInstallationTime" (UTC). A line whose source fails is left out; the processor
// line is always there. Never fails.
VYK_EXPORT wxString GetHostInfo();

} // namespace VykCore
