// Fixture: xml includes common below it (fine; with common's back edge, a component of two).
#include "xml/Record.h"
#include "common/Text.h"
