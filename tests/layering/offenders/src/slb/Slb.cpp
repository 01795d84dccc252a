// Fixture: the kit includes itself and the platform layer below it.
#include "slb/Slb.h"
#include "platform/Base.h"
