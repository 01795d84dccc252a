#pragma once
// The computer's names and its directory join, as the system tells them.
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

enum class JoinStatus { Unknown = 0, Unjoined = 1, Workgroup = 2, Domain = 3 };

// The directory join: a Samba configuration with "security = ads" or "security = domain" in
// its [global] section is a domain member (name: its realm, else its workgroup); one with a
// "workgroup" only is in that workgroup; without a readable configuration the computer is
// not joined (name untouched).
VYK_EXPORT JoinStatus GetJoinInformation(std::string& name, const std::string& sambaConfig = "/etc/samba/smb.conf");

// The host name up to its first dot; false when the system has none.
VYK_EXPORT bool PhysicalDnsHostName(std::string& name);
// The host's name (gethostname); false with errno in err.
VYK_EXPORT bool HostName(std::string& out, int& err);
// The NetBIOS form: that name in upper case, at most 15 bytes.
VYK_EXPORT bool NetBiosName(std::string& name);
// The fully qualified name the resolver gives for the host name (its canonical name);
// false when it gives none.
VYK_EXPORT bool FullyQualifiedDnsName(std::string& name);

// The number of processors online (0 when the system does not tell).
VYK_EXPORT unsigned ProcessorCount();

} // namespace VykPlatform
