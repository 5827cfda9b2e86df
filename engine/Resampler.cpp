#include "engine/Resampler.h"

#include <stdexcept>

namespace talmira
{
std::vector<float> resample(const std::vector<float>& samples, double, double, int)
{
    return samples;
}

namespace detail
{
std::shared_ptr<const PolyDesign> getPolyDesign(int32_t, int32_t, int32_t)
{
    return {};
}

std::vector<float> applyPolyphase(const std::vector<float>& samples, const PolyDesign&)
{
    return samples;
}

double besselI0(double)
{
    return 1.0;
}
} // namespace detail
} // namespace talmira
