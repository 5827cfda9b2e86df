#pragma once

// Counts what a marked thread allocates, frees and locks. The test binary replaces malloc, free and
// their relatives, operator new and delete, and pthread_mutex_lock; each counts when the calling
// thread is marked, then does the real work. Off in sanitizer builds, which replace them themselves.
#include <cstdint>

namespace sentinel
{

struct Counts
{
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t locks = 0;
};

bool available();
// Marks or unmarks the calling thread.
void watch(bool on);
Counts counts();
void reset();

} // namespace sentinel
