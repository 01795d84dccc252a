// Fixture: native code that includes the kit and a binding header (two offences), the
// interpreter (allowed) and system headers.
#include "common/Text.h"
#include "lua/LuaInterpreter.h"
#include "lua/TextLua.h"
#include "slb/Slb.h"
#include <string>
