// The window workers and the intra-op threads of the sessions they share, chosen from the machine.
#include "engine/HeapTrim.h"
#include "engine/WindowJobs.h"
#include "tests/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace talmira
{
namespace
{
constexpr uint64_t kGiB = 1024ull * 1024ull * 1024ull;

TEST(WorkerPlan, FillsTheMachineWithWorkersThatShareEachSessionsPool)
{
    struct Case
    {
        int threads;
        unsigned hardware;
        uint64_t physical;
        int workers;
        int sessionThreads;
    };
    const std::vector<Case> cases{
        {8, 15, 24 * kGiB, 2, 14}, // 15 cores at 8 a worker: 2 workers, a pool of 13 beside them
        {8, 8, 24 * kGiB, 1, 8},   // one worker's worth: as asked
        {8, 11, 24 * kGiB, 1, 8},  // less than one and a half
        {8, 12, 24 * kGiB, 2, 11}, {8, 32, 64 * kGiB, 3, 22}, // at most 3 workers, 24 busy threads
        {2, 4, 8 * kGiB, 2, 3},    {0, 4, 8 * kGiB, 3, 1},    // no thread count: one a worker
        {8, 15, 0, 2, 14},                                    // memory unknown: no bound
        {8, 15, 2 * kGiB, 1, 8}, // 600 MB of models and two 11 s windows would pass half of 2 GiB
        {4, 15, 3 * kGiB, 2, 7}, // room for two, not three
        {8, 0, 24 * kGiB, 1, 8}, // hardware unknown
    };
    for (const Case& c : cases)
    {
        const WorkerPlan plan = planWorkers(c.threads, c.hardware, c.physical, 600'000'000ull, 11.0);
        EXPECT_EQ(plan.workers, c.workers) << c.threads << " threads, " << c.hardware << " hardware";
        EXPECT_EQ(plan.sessionThreads, c.sessionThreads)
            << c.threads << " threads, " << c.hardware << " hardware";
    }
    test::ScopedEnv serial("TALMIRA_NO_PARALLEL", "1");
    const WorkerPlan one = planWorkers(8, 15, 24 * kGiB, 600'000'000ull, 11.0);
    EXPECT_EQ(one.workers, 1);
    EXPECT_EQ(one.sessionThreads, 8);
}

TEST(WorkerPlan, AConversionUsesNoMoreWorkersThanWindows)
{
    EXPECT_EQ(windowWorkerCount(2, 10), 2);
    EXPECT_EQ(windowWorkerCount(3, 2), 2);
    EXPECT_EQ(windowWorkerCount(2, 0), 1);
    test::ScopedEnv serial("TALMIRA_NO_PARALLEL", "1");
    EXPECT_EQ(windowWorkerCount(3, 10), 1);
}

#if defined(__GLIBC__)
// Called through these, the compiler cannot drop an allocation it sees freed unused.
void* (*volatile allocate)(std::size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

long residentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Freed memory in the middle of the heap (held there by a block still in use above it) goes back to
// the system only when the heap is trimmed.
TEST(HeapTrim, FreedHeapInTheMiddleGoesBackToTheSystem)
{
    std::vector<void*> blocks;
    for (int i = 0; i < 64 * 1024; ++i)
        blocks.push_back(allocate(2000));
    for (void* b : blocks)
        std::memset(b, 1, 2000);
    void* top = allocate(2000);
    for (void* b : blocks)
        release(b);
    const long before = residentKiB();
    detail::releaseFreedHeap();
    const long after = residentKiB();
    release(top);
    ASSERT_GT(before, 0);
    EXPECT_GT(before - after, 64 * 1024) << before << " KiB before, " << after << " KiB after";
}

// With the threshold fixed, a large block is mapped on its own even after a larger one was freed
// (which would otherwise raise the threshold above it and put it in the heap).
TEST(HeapTrim, LargeBlocksStayOutOfTheHeapAfterALargerOneIsFreed)
{
    detail::keepLargeBlocksOutOfHeap();
    void* big = allocate(16u << 20);
    std::memset(big, 1, 16u << 20);
    release(big);
    const auto mapped = ::mallinfo2().hblks;
    void* block = allocate(2u << 20);
    EXPECT_EQ(::mallinfo2().hblks, mapped + 1);
    release(block);
}
#endif
} // namespace
} // namespace talmira
