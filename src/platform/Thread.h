#pragma once
// Thread facilities: ids, names and CPU times (platform/ThreadId.h) and the 32-bit tick count
// (platform/Clock.h).
#include "platform/Clock.h"
#include "platform/ThreadId.h"
