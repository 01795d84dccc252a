// Fixture: a thread owns an interpreter.
#include "lua/LuaInterpreter.h"
