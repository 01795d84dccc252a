#pragma once
// Host facts and actions of the Windows-only script table: elevation and deletion at the next
// restart.
#include <wx/string.h>
#include <cstdint>
#include "common/VykExport.h"

namespace VykCore {

// Whether the current process runs with administrative rights.
VYK_EXPORT bool IsCurrentProcessElevated();

// The registry value in which deletions at the next restart are recorded: pairs of the path
// and an empty text (a REG_MULTI_SZ under the Session Manager key), as the system keeps them.
VYK_EXPORT extern const char* const kPendingFileRenameKey;
VYK_EXPORT extern const char* const kPendingFileRenameValue;

// Schedules the file, or the folder when path ends with a separator, for deletion at the next
// restart; with rename it is first moved to its name plus ".old" and that is scheduled.
// 0, or the Windows error code (3 when nothing is at the path).
VYK_EXPORT uint32_t DeleteOnReboot(const wxString& path, bool rename);

} // namespace VykCore
