#include "engine/HeapTrim.h"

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
} // namespace talmira::detail
