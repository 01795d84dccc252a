// Fixture: common includes the platform (fine), a header of xml above it (a back edge), an
// operating system header, and reads the wall clock through the framework; the clock in a
// comment or a string does not count: wxDateTime::Now().
#include "common/Text.h"
#include "platform/Base.h"
#include "xml/Record.h"
#include <unistd.h>
#include <ctime>
static const char* kText = "gethostname(wxDateTime::Now())";
static long Now() { return wxDateTime::Now().GetTicks(); }
struct Cache { int m_clock = 0; };
