/*
 * Counts heap allocations, frees and mutex locks made by threads that have opted in, by defining
 * the C allocation functions, pthread_mutex_lock and the C++ new and delete operators itself. Each
 * replacement checks a per-thread flag, bumps a shared counter if it is set, then hands the real
 * work to glibc's internal entry points. A caller resets the counters, turns watching on for its
 * own thread around the code under test, turns it off and reads the totals. Under thread or
 * address sanitizer the replacements are left out, so the counters stay at zero and available()
 * returns false.
 */
#include "tests/plugin/unit/AudioThreadSentinel.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <pthread.h>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KESTA_SENTINEL 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KESTA_SENTINEL 0
#endif
#endif
#ifndef KESTA_SENTINEL
#define KESTA_SENTINEL 1
#endif

namespace
{
// Per thread, so other threads' activity is not counted, while the counters below are shared and
// add up across every watched thread.
thread_local bool watched = false;
std::atomic<uint64_t> allocations{0}, frees{0}, locks{0};

inline void countAllocation()
{
    if (watched)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void countFree(void* p)
{
    // free(nullptr) releases nothing, so it is not counted.
    if (watched && p != nullptr)
        frees.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

namespace sentinel
{
bool available()
{
    return KESTA_SENTINEL != 0;
}
void watch(bool on)
{
    watched = on;
}
Counts counts()
{
    // Three separate loads, not one snapshot: a thread still being watched can change a later
    // counter in between.
    return {allocations.load(), frees.load(), locks.load()};
}
void reset()
{
    allocations = 0;
    frees = 0;
    locks = 0;
}
} // namespace sentinel

#if KESTA_SENTINEL

extern "C"
{
    // Calling these names rather than malloc or free keeps the replacements below from calling
    // themselves.
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);
    int __pthread_mutex_lock(pthread_mutex_t*);
    __asm__(".symver __pthread_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");

    void* malloc(size_t size)
    {
        countAllocation();
        return __libc_malloc(size);
    }
    void* calloc(size_t count, size_t size)
    {
        countAllocation();
        return __libc_calloc(count, size);
    }
    void* realloc(void* p, size_t size)
    {
        // Counts as one allocation and no free, even when the block moves or shrinks.
        countAllocation();
        return __libc_realloc(p, size);
    }
    void* memalign(size_t alignment, size_t size)
    {
        countAllocation();
        return __libc_memalign(alignment, size);
    }
    void* aligned_alloc(size_t alignment, size_t size)
    {
        countAllocation();
        return __libc_memalign(alignment, size);
    }
    int posix_memalign(void** out, size_t alignment, size_t size)
    {
        countAllocation();
        void* p = __libc_memalign(alignment, size);
        // The error is returned rather than set in errno, and *out is left untouched on failure.
        if (p == nullptr)
            return 12; // ENOMEM
        *out = p;
        return 0;
    }
    void free(void* p)
    {
        countFree(p);
        __libc_free(p);
    }
    int pthread_mutex_lock(pthread_mutex_t* mutex)
    {
        if (watched)
            locks.fetch_add(1, std::memory_order_relaxed);
        return __pthread_mutex_lock(mutex);
    }
}

// operator new and delete go through malloc and free above; replacing them as well makes the count
// independent of how the C++ runtime was built.
void* operator new(size_t size)
{
    countAllocation();
    // Goes straight to __libc_malloc, so one new counts once; a zero size becomes 1 to get a real
    // block.
    if (void* p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    // Forwards without counting, since the scalar form already does.
    return ::operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept
{
    return ::operator new(size, tag);
}
void* operator new(size_t size, std::align_val_t alignment)
{
    countAllocation();
    if (void* p = __libc_memalign((size_t)alignment, size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment)
{
    return ::operator new(size, alignment);
}
void operator delete(void* p) noexcept
{
    countFree(p);
    // Also fits blocks from the aligned operator new, because __libc_free accepts __libc_memalign
    // memory; the size and alignment overloads can therefore drop their extra arguments.
    __libc_free(p);
}
void operator delete[](void* p) noexcept
{
    ::operator delete(p);
}
void operator delete(void* p, size_t) noexcept
{
    ::operator delete(p);
}
void operator delete[](void* p, size_t) noexcept
{
    ::operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    ::operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    ::operator delete(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept
{
    ::operator delete(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept
{
    ::operator delete(p);
}

#endif
