// Fixture: the Lua face may include the kit and the binding headers.
#include "lua/TextLua.h"
#include "slb/Slb.h"
