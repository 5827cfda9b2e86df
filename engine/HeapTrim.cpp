#include "engine/HeapTrim.h"

// Any C library header defines __GLIBC__ on glibc; without one the test below is always false.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talmira::detail
{
void releaseFreedHeap()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void keepLargeBlocksOutOfHeap()
{
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}
} // namespace talmira::detail
