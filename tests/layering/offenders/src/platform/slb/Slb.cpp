// Fixture: the kit includes itself and the platform layer.
#include "platform/slb/Slb.h"
#include "platform/Base.h"
