#pragma once
// The kernel's random generator: the one source of random bytes below the crypto library.
#include <cstddef>
#include "platform/Export.h"

namespace VykPlatform {

// Fills out with n random bytes from the kernel's generator (blocking only until it is
// seeded at boot). True when all n bytes were delivered; false leaves out unspecified.
VYK_EXPORT bool RandomBytes(void* out, size_t n);

} // namespace VykPlatform
