// Fixture: the host reaches into a private header; anything else is fine.
#include "common/TextPrivate.h"
#include "lua/TextLua.h"
#include <unistd.h>
