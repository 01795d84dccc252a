#pragma once
// A function of a shared library, held loaded for the rest of the process.
#include "platform/Export.h"

namespace VykPlatform {

// Loads the library (or takes one more reference on it when it is loaded already), which then
// stays loaded for the process's life, and returns the address of its symbol; null when the
// library cannot be loaded or has no such symbol (the reference is then given back).
VYK_EXPORT void* KeepLibrarySymbol(const char* path, const char* symbol);

} // namespace VykPlatform
