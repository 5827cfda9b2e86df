/*
 * Gathers the milliseconds between successive marks into one line and prints it on destruction, so
 * a function that returns early still reports the stages it reached.
 */
#include "engine/StageTimer.h"
#include "engine/Environment.h"

#include <cstdio>
#include <cstdlib>

namespace talmira
{
bool profilingEnabled()
{
    return environmentSet("KESTA_PROFILE");
}

StageTimer::StageTimer(bool enabled) : enabled(enabled), last(std::chrono::steady_clock::now()) {}

StageTimer::~StageTimer()
{
    if (enabled)
        std::fprintf(stderr, "prof:%s\n", line.c_str());
}

void StageTimer::mark(const char* name)
{
    if (!enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count()) / 1e6;
    // An entry longer than 63 characters is cut, not overflowed.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %s=%.0f", name, ms);
    line += buffer;
    last = now;
}
} // namespace talmira
