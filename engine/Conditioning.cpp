#include "engine/Conditioning.h"

#include <stdexcept>

namespace talmira
{
std::vector<float> denoise(const std::vector<float>& signal, double, double)
{
    return signal;
}

void fftRadix2(std::vector<std::complex<double>>&, bool) {}

LevelAnalysis analyzeLevels(const std::vector<float>&, double)
{
    return {};
}

float percentile(std::vector<float>& values, double)
{
    if (values.empty())
        throw std::runtime_error("percentile of no values");
    return values.front();
}

std::vector<LivePiece> findLivePieces(const std::vector<float>& signal, const LevelAnalysis&)
{
    if (signal.empty())
        return {};
    return {LivePiece{0, signal.size(), true, true}};
}

std::vector<PlannedWindow> planWindows(const std::vector<LivePiece>& pieces, const LevelAnalysis&, uint64_t,
                                       double, uint64_t)
{
    std::vector<PlannedWindow> windows;
    for (const LivePiece& p : pieces)
        windows.push_back({p.start, p.end, 0, 0, 0, 0, false, false, p.start, p.end});
    return windows;
}

void highPass16k(std::vector<float>&) {}
} // namespace talmira
