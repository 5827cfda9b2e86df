#include "engine/Pitch.h"

#include <stdexcept>

namespace talmira
{
RmvpeMel::RmvpeMel() {}

std::vector<float> RmvpeMel::logMel(const std::vector<float>& audio, int64_t& frames, int64_t& padded) const
{
    frames = static_cast<int64_t>(audio.size() / 160 + 1);
    padded = static_cast<int64_t>(audio.size() / 160 / 32 * 32 + 32);
    return std::vector<float>(static_cast<size_t>(128 * padded), 0.0f);
}

std::vector<float> runRmvpe(const RmvpeSessions&, const std::vector<float>&, int64_t frameCount)
{
    return std::vector<float>(frameCount > 0 ? static_cast<size_t>(frameCount) : 0, 0.0f);
}

float decodeSalience(const float*)
{
    return 0.0f;
}

std::vector<float> estimatePitchCpu(const std::vector<float>&, int64_t count)
{
    return std::vector<float>(count > 0 ? static_cast<size_t>(count) : 0, 0.0f);
}

int repairOctaveJumps(std::vector<float>&)
{
    return 0;
}

void coarsePitch(const std::vector<float>& track, std::vector<int64_t>& coarse, std::vector<float>& pitchf)
{
    coarse.assign(track.size(), 1);
    pitchf = track;
}
} // namespace talmira
