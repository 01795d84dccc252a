// Fixture: the platform layer includes a header above it, directly and relatively.
#include "common/Text.h"
#include "../common/Text.h"
#include "platform/Base.h"
