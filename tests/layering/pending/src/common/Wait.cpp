// Fixture: an operating system header, listed as pending.
#include <unistd.h>
