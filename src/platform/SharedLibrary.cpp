/*
 * Resolves a symbol at run time; on success the handle is deliberately not closed, because closing
 * could unmap the returned address.
 */
#include "platform/SharedLibrary.h"
#include <dlfcn.h>

namespace VykPlatform {

void* KeepLibrarySymbol(const char* path, const char* symbol)
{
    if (!path || !symbol) return nullptr;
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    void* address = dlsym(handle, symbol);
    if (!address) dlclose(handle);
    return address;
}

} // namespace VykPlatform
