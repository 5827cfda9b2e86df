#pragma once

// The window workers of one conversion: up to three threads take windows in index order, convert them
// and report progress; the first error or a cancellation stops them all after their current window.
#include "engine/Pipeline.h"
#include "engine/Stitch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace talmira
{
struct WindowJobs
{
    Pipeline& pipeline;
    const ProcessCallbacks& callbacks;
    // The samples the model is fed for window i.
    std::function<std::vector<float>(std::size_t)> inputFor;
    double inputRate = 0.0;
    double outputRate = 0.0;
    int32_t windowCount = 0;

    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<int32_t> done{0};
    std::mutex mutex{}; // serialises shouldCancel, onProgress and firstError
    std::exception_ptr firstError{};
    std::vector<WindowOutput> slots{}; // each written only by the worker that took its window
    // Called by the worker that converted window i, once its slot is filled; may be empty.
    std::function<void(std::size_t)> windowDone{};
};

// Window length in input samples at inputRate: the options' window, or noLimit when they set none,
// capped to what a fixed-length synthesizer of synthFrames frames holds (92 % of it).
int64_t windowLength(const PipelineOptions& options, int32_t synthFrames, double inputRate, int64_t noLimit);

// How a pipeline uses the machine: its window workers and the intra-op threads of its sessions. The
// workers run the same sessions at once and so share each session's one pool, whose threads work
// beside the workers' own: a pool of sessionThreads serves `workers` callers with
// sessionThreads - 1 + workers busy threads.
struct WorkerPlan
{
    int workers = 1;
    int sessionThreads = 1;
};

// The plan for `threads` intra-op threads a worker on `hardware` hardware threads: as many workers as
// the machine holds at that count (to the nearest, at most 3), the pool sized so the workers and the
// pool together fill min(hardware, workers x threads); one worker of `threads` when the machine holds
// fewer than one and a half. Workers are dropped while the models (modelBytes, shared by all) and each
// worker's activations (an estimate for a window of windowSeconds) would exceed half of
// physicalBytes (0: unknown, no bound). 1 worker with TALMIRA_NO_PARALLEL.
WorkerPlan planWorkers(int threads, unsigned hardware, uint64_t physicalBytes, uint64_t modelBytes,
                       double windowSeconds);
// The same for this machine.
WorkerPlan planWorkersHere(int threads, uint64_t modelBytes, double windowSeconds);

// Worker count for a run of windows: the planned workers, at most one a window; 1 with
// TALMIRA_NO_PARALLEL.
int windowWorkerCount(int plannedWorkers, std::size_t windows);
// True when a single window may run its pitch model beside the content encoder.
bool windowMayRunPitchAside(std::size_t windows);

void runWindowWorker(WindowJobs& jobs);
// Runs the workers (on this thread for one) and joins them; a thread that cannot be started stops and
// joins those already running before its error is thrown.
void runWindowWorkers(WindowJobs& jobs, int workers);
} // namespace talmira
