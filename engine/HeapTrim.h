#pragma once

namespace talmira::detail
{
// Returns memory that the C library's allocator holds free to the system, where it can (glibc);
// does nothing elsewhere.
void releaseFreedHeap();
// Makes the C library's allocator map every large block on its own and unmap it when freed (glibc:
// a fixed mmap threshold of 1 MiB, in place of one that rises with each large block freed). Large
// buffers of one window then never stay in the heap to fragment it under the next. For a process of
// the engine's own (it changes the allocator of the whole process); does nothing elsewhere.
void keepLargeBlocksOutOfHeap();
} // namespace talmira::detail
