#pragma once
// Exported hash containers. Iteration order is the table's bucket order, not the
// order of insertion.
#include <wx/string.h>
#include <wx/hashmap.h>
#include <wx/hashset.h>
#include <wx/variant.h>
#include <cstdint>
#include <list>
#include "platform/Export.h"

WX_DECLARE_HASH_MAP_WITH_DECL(wxString, wxString, wxStringHash, wxStringEqual, MapStringToString, class VYK_EXPORT);
WX_DECLARE_HASH_MAP_WITH_DECL(wxString, void*, wxStringHash, wxStringEqual, MapStringToPointer, class VYK_EXPORT);
WX_DECLARE_HASH_MAP_WITH_DECL(wxString, uint64_t, wxStringHash, wxStringEqual, MapStringToUint64, class VYK_EXPORT);
WX_DECLARE_HASH_MAP_WITH_DECL(uint32_t, void*, wxIntegerHash, wxIntegerEqual, MapUint32ToPointer, class VYK_EXPORT);
WX_DECLARE_HASH_SET_WITH_DECL(int64_t, wxIntegerHash, wxIntegerEqual, Int64Set, class VYK_EXPORT);
WX_DECLARE_HASH_SET_WITH_DECL(wxString, wxStringHash, wxStringEqual, WxStringSet, class VYK_EXPORT);
WX_DECLARE_HASH_MAP_WITH_DECL(wxString, Int64Set, wxStringHash, wxStringEqual, MapStringToInt64Set, class VYK_EXPORT);

namespace VykCore {
// Maps a name to a list of variants that the map does not own.
WX_DECLARE_HASH_MAP_WITH_DECL(wxString, std::list<wxVariant>*, wxStringHash, wxStringEqual,
                              wxStringToWxVariantListPtrMap, class VYK_EXPORT);
} // namespace VykCore
