/*
 * Computes power-of-two FFTs by reordering the input and then merging ever longer sub-transforms
 * in place. A plan holds the twiddles and bit-reversed indices of one length, and transform only
 * reads them, so threads can share a plan as long as each has its own data. fftRadix2 checks the
 * length, then runs the plan that fftPlan keeps for it.
 */
#include "engine/Fft.h"

#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace talmira
{
FftPlan::FftPlan(std::size_t n) : size(n), bitReverse(n)
{
    if (n == 0 || (n & (n - 1)) != 0)
        throw std::runtime_error("fft size must be a power of two");
    // Stages lie back to back: d = 2, 4, 8 add 1, 2 and 4 factors at offsets 0, 1 and 3, the order
    // in which transform walks them.
    for (std::size_t d = 2; d <= n; d *= 2)
    {
        for (std::size_t j = 0; j < d / 2; ++j)
        {
            forward.push_back(
                std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(d)));
            inverse.push_back(
                std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(d)));
        }
    }
    unsigned bits = 0;
    while ((std::size_t(1) << bits) < n)
        ++bits;
    for (std::size_t i = 0; i < n; ++i)
    {
        // With n = 8 there are 3 bits, so index 3 (011) maps to 6 (110).
        std::uint32_t reversed = 0;
        for (unsigned bit = 0; bit < bits; ++bit)
            reversed |= static_cast<std::uint32_t>((i >> bit) & 1) << (bits - 1 - bit);
        bitReverse[i] = reversed;
    }
}

void FftPlan::transform(std::vector<std::complex<double>>& data, bool inverseDirection) const
{
    if (data.size() != size)
        throw std::runtime_error("fft size does not match its plan");
    for (std::size_t i = 0; i < size; ++i)
    {
        // Swap from the lower index only; a second swap would undo the first.
        if (i < bitReverse[i])
            std::swap(data[i], data[bitReverse[i]]);
    }
    const std::vector<std::complex<double>>& factors = inverseDirection ? inverse : forward;
    std::size_t stage = 0;
    for (std::size_t span = 2; span <= size; span *= 2)
    {
        const std::size_t half = span / 2;
        const std::complex<double>* twiddle = factors.data() + stage;
        for (std::size_t start = 0; start < size; start += span)
        {
            for (std::size_t k = 0; k < half; ++k)
            {
                const std::complex<double> odd = data[start + k + half] * twiddle[k];
                data[start + k + half] = data[start + k] - odd;
                data[start + k] += odd;
            }
        }
        stage += half;
    }
}

const FftPlan& fftPlan(std::size_t size)
{
    static std::mutex mutex;
    static std::map<std::size_t, std::unique_ptr<const FftPlan>> plans;
    std::lock_guard<std::mutex> lock(mutex);
    // If building a plan throws, the null entry stays and the next call tries again.
    auto& plan = plans[size];
    if (!plan)
    {
        auto made = std::make_unique<const FftPlan>(size);
        plan = std::move(made);
    }
    return *plan;
}

void fftRadix2(std::vector<std::complex<double>>& data, bool inverse)
{
    // Length 0 would pass the test below but throw in the plan.
    if (data.size() <= 1)
        return;
    if ((data.size() & (data.size() - 1)) != 0)
        throw std::runtime_error("fft size must be a power of two");
    fftPlan(data.size()).transform(data, inverse);
}
} // namespace talmira
