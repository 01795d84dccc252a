/*
 * Returns unused heap memory to the system through glibc's malloc_trim.
 */
#include "platform/Heap.h"
#include <malloc.h>

namespace VykPlatform {

void ReleaseFreeHeap()
{
    malloc_trim(0);
}

} // namespace VykPlatform
