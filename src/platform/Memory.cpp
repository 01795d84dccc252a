#include "platform/Memory.h"
#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>

namespace VykPlatform {

bool ExcludeFromCoreDump(void* p, size_t n)
{
    if (n == 0) return true;
    if (!p) return false;
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = uintptr_t(p) & ~(page - 1);
    const uintptr_t end = (uintptr_t(p) + n + page - 1) & ~(page - 1);
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTDUMP) == 0;
}

} // namespace VykPlatform
