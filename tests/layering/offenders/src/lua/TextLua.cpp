// Fixture: the Lua face includes the kit, Lua and the floors below.
#include "lua/TextLua.h"
#include "slb/Slb.h"
#include "common/Text.h"
#include <lauxlib.h>
