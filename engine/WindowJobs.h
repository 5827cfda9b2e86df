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

// Worker count for a run of windows: the hardware threads left over by each model's intra-op threads,
// at most 3 and at most one a window; 1 with TALMIRA_NO_PARALLEL.
int windowWorkerCount(int threads, std::size_t windows);
// True when a single window may run its pitch model beside the content encoder.
bool windowMayRunPitchAside(std::size_t windows);

void runWindowWorker(WindowJobs& jobs);
// Runs the workers (on this thread for one) and joins them; a thread that cannot be started stops and
// joins those already running before its error is thrown.
void runWindowWorkers(WindowJobs& jobs, int workers);
} // namespace talmira
