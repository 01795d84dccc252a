/*
 * Works in whole pages: AllocateUndumped and FreeUndumped derive the same mapping length from the
 * same n, so no size is stored with the block.
 */
#include "platform/Memory.h"
#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>

namespace VykPlatform {

size_t PageSize()
{
    static const size_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? size_t(n) : size_t(4096);
    }();
    return page;
}

namespace {

size_t RoundToPages(size_t n)
{
    // The mask relies on the page size being a power of two: with 4096, n = 5000 gives 9095 &
    // ~4095 = 8192.
    return (n + PageSize() - 1) & ~(PageSize() - 1);
}
} // namespace

bool ExcludeFromCoreDump(void* p, size_t n)
{
    if (n == 0) return true;
    if (!p) return false;
    const uintptr_t begin = uintptr_t(p) & ~(PageSize() - 1);
    const uintptr_t end = (uintptr_t(p) + n + PageSize() - 1) & ~(PageSize() - 1);
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTDUMP) == 0;
}

void* AllocateUndumped(size_t n)
{
    if (n == 0) n = 1;
    // Keeps the rounding sum from wrapping round to a tiny size.
    if (n > SIZE_MAX - PageSize()) return nullptr;
    const size_t size = RoundToPages(n);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (!ExcludeFromCoreDump(p, size)) {
        munmap(p, size);
        return nullptr;
    }
    return p;
}

void FreeUndumped(void* p, size_t n)
{
    if (!p) return;
    if (n == 0) n = 1;
    const size_t size = RoundToPages(n);
    // A plain memset just before munmap could be dropped by the optimizer.
    explicit_bzero(p, size);
    munmap(p, size);
}

} // namespace VykPlatform
