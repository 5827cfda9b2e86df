#pragma once

namespace talmira::detail
{
// Returns memory that the C library's allocator holds free to the system, where it can (glibc);
// does nothing elsewhere.
void releaseFreedHeap();
} // namespace talmira::detail
