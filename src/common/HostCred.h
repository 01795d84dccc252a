#pragma once
// Security descriptors and identifiers as text, and the account names of identifiers.
#include <wx/string.h>
#include "platform/Export.h"
#include "platform/fksec/fksec.h"

namespace VykCore {

// The SDDL text of the parts of the descriptor that the security-information mask asks for
// (owner 1, group 2, access list 4, system list 8, label 16). On failure (no descriptor, a
// mask it cannot serve) logs "ConvertSecurityDescriptorToStringSecurityDescriptor() for %s"
// with the name as a system error, leaves out unchanged and returns false.
VYK_EXPORT bool FormatSecurityDescriptor(const wxString& name, const fksec::sd* descriptor, unsigned long mask,
                                         wxString& out);

// The string form of the identifier ("S-1-..."); false (out unchanged) for an empty one.
VYK_EXPORT bool HostCredToString(const fksec::sid& id, wxString& out);

// The account name of the identifier in string form: "DOMAIN\name" (the local machine's
// name for local users and groups; the name alone for well-known identifiers without a
// domain). path names the object the identifier belongs to; a UNC path (\\server\...)
// whose identifier is not known locally is tried on that server, and accounts of other
// machines are never looked up, so that try fails too. On failure logs "Couldn't resolve
// SID of %s" with the path as a system error with the lookup's code (1332 when no account
// is known, 1337 for a text that is no SID), leaves out unchanged and returns false.
VYK_EXPORT bool LookupUID(const wxString& path, const wxString& sidText, wxString& out);
// The same operation, for the group cache.
VYK_EXPORT bool LookupGID(const wxString& path, const wxString& sidText, wxString& out);

} // namespace VykCore
