#pragma once
// WMI access: one WQL query against a namespace of the local computer, every object of the
// answer as a list of named variants keyed by its path, optionally inside an RSoP
// logging-mode session.
#include <wx/string.h>
#include <wx/variant.h>
#include <cstdint>
#include "common/HashContainers.h"
#include "platform/Export.h"
#include "platform/Wmi.h"

namespace VykCore {

// The status of QueryWMI is negative for a failure, otherwise success: VykPlatform::kWbemSFalse
// after a complete enumeration, kWbemSTimedOut after a time-out, kWbemSNoMoreData after clipping.

// Runs query in nameSpace (or, with rsop, in the part nameSpace of a logging-mode session of
// "root\rsop"). results is emptied on entry (lists it still refers to are not freed) and
// filled with one list per object, owned by the caller (FreeWmiResults). timeout bounds each
// wait for the next object (0xFFFFFFFF: no limit); timedOut tells that one ran out. Properties
// whose value is null are kept only with includeNull. maxObjects (0: no limit) ends the
// enumeration once that many objects are stored. error receives a text when a step fails.
// A later object with the path of an earlier one replaces it; the earlier list is freed.
VYK_EXPORT long QueryWMI(const wxString& nameSpace, const wxString& query, unsigned int timeout, bool rsop,
                         bool includeNull, wxString& error, wxStringToWxVariantListPtrMap& results, bool& timedOut,
                         unsigned int maxObjects);

// Deletes every list of the map and empties it.
VYK_EXPORT void FreeWmiResults(wxStringToWxVariantListPtrMap& results);

// Turns one property value into a variant named after the property: "long", "double", "bool",
// "string", "char", "datetime", "list" (arrays), "memory" (byte arrays) or null. False when
// the value cannot be represented.
VYK_EXPORT bool CimToVariant(const wxString& objectPath, const wxString& propertyName, uint16_t cimType,
                             const VykPlatform::WmiValue& value, wxVariant& out);

// The byte buffer of a "memory" variant; false for any other variant.
VYK_EXPORT bool GetVariantMemory(const wxVariant& v, wxMemoryBuffer& out);

} // namespace VykCore
