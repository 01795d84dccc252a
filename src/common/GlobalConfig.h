#pragma once
// The process-wide configuration of the framework: the one the host set, else a file
// configuration made on first demand over the file "wxconfig.ini" below the platform root.
#include "platform/Export.h"

class wxConfigBase;

namespace VykCore {

// The global configuration; with create, made when there is none yet. Null when there is none
// (and none could be made: no platform root is set).
VYK_EXPORT wxConfigBase* GetGlobalConfig(bool create);

} // namespace VykCore
