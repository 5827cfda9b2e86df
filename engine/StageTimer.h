#pragma once

// Stage timings of one call, printed as one "prof:" line on standard error when profiling is on.
#include <chrono>
#include <string>

namespace talmira
{
// True when KESTA_PROFILE is set (to anything, even empty).
bool profilingEnabled();

struct StageTimer
{
    explicit StageTimer(bool enabled = profilingEnabled());
    ~StageTimer();
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

    // Appends " name=<ms since the last mark>" to line.
    void mark(const char* name);

    bool enabled = false;
    std::chrono::steady_clock::time_point last;
    std::string line;
};
} // namespace talmira
