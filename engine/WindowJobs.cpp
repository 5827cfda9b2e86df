/*
 * Sizes the windows of a conversion, decides how many threads work on them and runs those threads.
 * The workers share one WindowJobs: an atomic counter hands out window indices, each result goes
 * into the slot of its index, and the mutex covers the callbacks and the first error. The slots
 * vector must already hold windowCount entries, since it is indexed here but not resized. An error
 * inside a window ends up in firstError instead of being thrown, so the caller has to look there
 * after the run.
 */
#include "engine/WindowJobs.h"

#include "engine/Environment.h"
#include "engine/ThreadGroup.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <unistd.h>

namespace talmira
{
int64_t windowLength(const PipelineOptions& options, int32_t synthFrames, double inputRate, int64_t noLimit)
{
    int64_t length = options.windowSeconds <= 0.0 ? noLimit : std::llround(inputRate * options.windowSeconds);
    if (synthFrames > 0)
    {
        // Counts 100 synthesizer frames a second: 200 frames at 16000 Hz hold 32000 samples, and
        // 92 % of that caps the window at 29440.
        const int64_t cap = std::llround(synthFrames * inputRate / 100.0 * 0.92);
        // A length of 0 also counts as unlimited and takes the cap; a cap that rounds to 0 is
        // ignored.
        if (cap != 0 && (length == 0 || cap < length))
            length = cap;
    }
    return length;
}

namespace
{
// What one worker's window holds at once in the realistic-size models, measured at about 30 MiB per
// second of window; rounded up.
constexpr double kActivationBytesPerWindowSecond = 32.0 * 1024.0 * 1024.0;
constexpr int kMaxWorkers = 3;
} // namespace

WorkerPlan planWorkers(int threads, unsigned hardware, uint64_t physicalBytes, uint64_t modelBytes,
                       double windowSeconds)
{
    const int perWorker = std::max(1, threads);
    const int machine = static_cast<int>(std::max(1u, hardware));
    if (environmentSet("TALMIRA_NO_PARALLEL"))
        return {1, perWorker};
    // With 3 threads a worker on 8 hardware threads, 8 / 3 rounds to 3 workers; with 6 it rounds
    // to 1.
    int workers =
        std::clamp(static_cast<int>(std::lround(static_cast<double>(machine) / perWorker)), 1, kMaxWorkers);
    if (physicalBytes > 0)
    {
        const double activation = std::max(windowSeconds, 1.0) * kActivationBytesPerWindowSecond;
        const double budget = static_cast<double>(physicalBytes) / 2.0;
        // With 8 GiB of memory, 1 GiB of models and 40 s windows (1280 MiB each), three workers
        // need 4864 MiB against a budget of 4096, so two remain. The last worker stays even when
        // it is over budget.
        while (workers > 1 && static_cast<double>(modelBytes) + workers * activation > budget)
            --workers;
    }
    if (workers == 1)
        return {1, perWorker};
    // Three workers of 3 threads on 8 hardware threads give busy = 8 and a pool of 6, because the
    // workers themselves count as busy threads.
    const int busy = std::min(machine, workers * perWorker);
    return {workers, std::max(1, busy - workers + 1)};
}

WorkerPlan planWorkersHere(int threads, uint64_t modelBytes, double windowSeconds)
{
    // sysconf returns -1 on failure, which would turn into a huge size when cast; 0 tells
    // planWorkers to skip the memory bound.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const uint64_t physical =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    return planWorkers(threads, std::thread::hardware_concurrency(), physical, modelBytes, windowSeconds);
}

int windowWorkerCount(int plannedWorkers, std::size_t windows)
{
    if (environmentSet("TALMIRA_NO_PARALLEL"))
        return 1;
    // Zero windows still give one worker, which finds no index to take and returns.
    return static_cast<int>(std::max<std::size_t>(
        1, std::min<std::size_t>(static_cast<std::size_t>(std::max(1, plannedWorkers)), windows)));
}

bool windowMayRunPitchAside(std::size_t windows)
{
    return windows == 1 && std::thread::hardware_concurrency() >= 4 && !environmentSet("TALMIRA_NO_PARALLEL");
}

void runWindowWorker(WindowJobs& jobs)
{
    const ProcessCallbacks& callbacks = jobs.callbacks;
    for (;;)
    {
        // Each index goes to exactly one worker. One taken after stop was set is left unconverted.
        const uint64_t i = jobs.next.fetch_add(1);
        if (i >= static_cast<uint64_t>(jobs.windowCount) || jobs.stop.load())
            return;
        try
        {
            {
                // The lock ends with this block, before the conversion; held longer, it would make
                // the windows run one at a time.
                std::lock_guard lock(jobs.mutex);
                if (jobs.pipeline.run.cancelled.load() ||
                    (callbacks.shouldCancel && callbacks.shouldCancel()))
                {
                    jobs.stop.store(true);
                    return;
                }
            }
            WindowOutput& slot = jobs.slots[i];
            const std::vector<float> input = jobs.inputFor(i);
            slot.audio = jobs.pipeline.processWindow(input, jobs.inputRate, jobs.outputRate, slot.nativeRate,
                                                     &slot.track);
            // Called without the mutex, so several workers may be in windowDone at once.
            if (jobs.windowDone)
                jobs.windowDone(i);
            const int32_t d = jobs.done.fetch_add(1) + 1;
            std::lock_guard lock(jobs.mutex);
            if (callbacks.onProgress)
                callbacks.onProgress(static_cast<float>(d) / static_cast<float>(jobs.windowCount));
        }
        catch (...)
        {
            // Unwinding has already released any lock taken in the try block, so locking again
            // cannot deadlock. Later errors are dropped in favour of the first.
            std::lock_guard lock(jobs.mutex);
            if (!jobs.firstError)
                jobs.firstError = std::current_exception();
            jobs.stop.store(true);
            return;
        }
    }
}

void runWindowWorkers(WindowJobs& jobs, int workers)
{
    if (workers <= 1)
    {
        runWindowWorker(jobs);
        return;
    }
    detail::ThreadGroup threads;
    try
    {
        // The threads hold jobs by reference, so it must outlive the join.
        for (int i = 0; i < workers; ++i)
            threads.start([&jobs] { runWindowWorker(jobs); });
    }
    catch (...)
    {
        // The workers already running finish their current window; the group joins them.
        jobs.stop.store(true);
        throw;
    }
    threads.join();
}

} // namespace talmira
