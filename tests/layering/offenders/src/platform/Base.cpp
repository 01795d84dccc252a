// Fixture: the platform may call the operating system, but includes no framework header.
#include "platform/Base.h"
#include <unistd.h>
#include <wx/string.h>
static long Pid() { return getpid(); }
