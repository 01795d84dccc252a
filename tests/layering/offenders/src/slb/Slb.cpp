// Fixture: the kit includes Lua, itself and the floors below.
#include "slb/Slb.h"
#include "common/Text.h"
#include <lua.h>
