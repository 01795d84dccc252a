// Fixture: the host reaches into the domain's private body.
#include "common/DomainPrivate.h"
#include "common/Text.h"
#include "lua/TextLua.h"
