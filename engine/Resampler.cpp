/*
 * Converts a mono signal between two sample rates by one of two routes. resample checks the rates,
 * reduces whole ones to an up/down ratio and, when that ratio is small enough, filters with a
 * polyphase design. getPolyDesign keeps these designs in a process-wide cache behind a mutex, and
 * applyPolyphase only reads them, so concurrent conversions can share one. Everything else goes
 * through libsamplerate as a stream.
 */
#include "engine/Resampler.h"
#include "engine/Environment.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>

#include <samplerate.h>

namespace talmira
{
namespace
{
using DesignKey = std::tuple<int32_t, int32_t, int32_t>;

// Both live until process exit; designs are never removed before that.
std::map<DesignKey, std::shared_ptr<const detail::PolyDesign>>& polyDesignCache()
{
    static std::map<DesignKey, std::shared_ptr<const detail::PolyDesign>> cache;
    return cache;
}

// Guards polyDesignCache; held for a lookup or a store, not while a filter is designed.
std::mutex& polyDesignMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read once per process, so changing the variable after the first call has no effect.
bool useLibsamplerateOnly()
{
    static const bool set = environmentSet("KESTA_RESAMPLE_SRC");
    return set;
}

void checkRate(double rate)
{
    if (!std::isfinite(rate) || rate <= 0.0)
        throw std::runtime_error("invalid sample rate");
}

// Rates beyond this are never treated as whole numbers (llround would overflow long before).
constexpr double kLargestWholeRate = 1e12;

// The value in whole counts only when this returns true. A rate such as 0.3 rounds to 0 and is
// refused, which keeps zero out of the gcd and the ratio.
bool wholeRate(double rate, long long& whole)
{
    if (rate > kLargestWholeRate)
        return false;
    whole = std::llround(rate);
    return whole > 0 && std::fabs(rate - static_cast<double>(whole)) < 1e-6;
}

struct SrcStateDeleter
{
    void operator()(SRC_STATE* state) const { src_delete(state); }
};

// In pieces, so a long take can be cancelled between them; the sinc converter is a stream, so the
// pieces give what one call over the whole signal gives.
std::vector<float> resampleWithLibsamplerate(const std::vector<float>& samples, double sourceRate,
                                             double targetRate, const StopCheck& stop)
{
    const double ratio = targetRate / sourceRate;
    double capacity = std::ceil(ratio * static_cast<double>(samples.size())) + 16.0;
    // A ratio libsamplerate refuses fails before it writes anything: no need to allocate for it.
    if (!src_is_valid_ratio(ratio))
        capacity = 1.0;
    if (!(capacity < static_cast<double>(std::numeric_limits<long>::max() / 8)))
        throw std::runtime_error("resampled signal too long");
    if (samples.size() > static_cast<size_t>(std::numeric_limits<long>::max()))
        throw std::runtime_error("signal too long to resample");

    int error = 0;
    std::unique_ptr<SRC_STATE, SrcStateDeleter> state(src_new(SRC_SINC_BEST_QUALITY, 1, &error));
    if (!state)
        throw std::runtime_error(std::string("libsamplerate: ") + src_strerror(error));
    constexpr size_t kPieceFrames = size_t(1) << 14;
    std::vector<float> out(static_cast<size_t>(capacity));
    size_t used = 0;
    size_t made = 0;
    for (;;)
    {
        pollStop(stop);
        // Input the converter did not take is offered again on the next pass, because used
        // advances by what it reports. Once used reaches the end, piece is 0 and only the tail is
        // asked for.
        const size_t piece = std::min(kPieceFrames, samples.size() - used);
        SRC_DATA data{};
        data.data_in = samples.data() + used;
        data.data_out = out.data() + made;
        data.input_frames = static_cast<long>(piece);
        data.output_frames = static_cast<long>(out.size() - made);
        data.end_of_input = used + piece == samples.size() ? 1 : 0;
        data.src_ratio = ratio;
        error = src_process(state.get(), &data);
        if (error != 0)
            throw std::runtime_error(std::string("libsamplerate: ") + src_strerror(error));
        used += static_cast<size_t>(data.input_frames_used);
        made += static_cast<size_t>(data.output_frames_gen);
        // At the end of the input the converter drains its tail over further calls, until it has none.
        if ((data.end_of_input != 0 && data.output_frames_gen == 0) || made == out.size())
            break;
    }
    out.resize(made);
    return out;
}

struct QualityLevel
{
    double attenuationDb;
    double transitionWidth;
};

QualityLevel qualityLevel(int32_t quality)
{
    return quality == 1 ? QualityLevel{110.0, 0.08} : QualityLevel{80.0, 0.12};
}

// Kaiser's empirical formula for the window shape: 80 dB gives about 7.86, 110 dB about 11.16.
double kaiserBeta(double attenuationDb)
{
    if (attenuationDb > 50.0)
        return 0.1102 * (attenuationDb - 8.7);
    return 0.5842 * std::pow(attenuationDb - 21.0, 0.4) + 0.07886 * (attenuationDb - 21.0);
}

constexpr double kMaxFilterLength = 4000000.0;

// Frequencies are in cycles per sample of the up-sampled rate. For 48 kHz to 16 kHz at 80 dB (up
// 1, down 3), base is 1/6, which is 8 kHz, and transition is 0.02; that gives 251 taps with the
// centre at 125.
std::shared_ptr<const detail::PolyDesign> designFilter(int32_t up, int32_t down, int32_t quality)
{
    const QualityLevel level = qualityLevel(quality);
    const double beta = kaiserBeta(level.attenuationDb);
    const double base = 0.5 / static_cast<double>(std::max(up, down));
    const double transition = base * level.transitionWidth;
    // Places the transition band just below base, so it ends at the lower of the two Nyquist
    // limits instead of straddling it.
    const double fc = base - transition / 2.0;

    const double length = std::ceil((level.attenuationDb - 7.95) / (14.357078426905355 * transition));
    if (!(length <= kMaxFilterLength))
        return {};
    // An odd length puts the centre on a tap, so the delay is a whole number of up-sampled
    // samples. Making it odd can step over the limit, hence the second check.
    const int64_t n = static_cast<int64_t>(length) | 1;
    if (n > static_cast<int64_t>(kMaxFilterLength))
        return {};

    auto design = std::make_shared<detail::PolyDesign>();
    design->up = up;
    design->down = down;
    // Rounded up, so the branches together hold at least n taps; the positions past n stay zero.
    design->tapsPerPhase = static_cast<int32_t>((up - 1 + n) / up);
    design->center = (n - 1) / 2;
    const int64_t perPhase = design->tapsPerPhase;
    design->taps.assign(static_cast<size_t>(up) * static_cast<size_t>(perPhase), 0.0f);

    const double i0Beta = detail::besselI0(beta);
    const double center = static_cast<double>(design->center);
    std::vector<double> branch(static_cast<size_t>(perPhase));
    for (int64_t p = 0; p < up; ++p)
    {
        double sum = 0.0;
        for (int64_t k = 0; k < perPhase; ++k)
        {
            const int64_t index = k * up + p;
            double value = 0.0;
            if (index < n)
            {
                const double t = static_cast<double>(index - design->center);
                const double sinc = std::fabs(t) < 1e-12
                                        ? 2.0 * fc
                                        : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
                const double ratio = t / center;
                const double window =
                    detail::besselI0(beta * std::sqrt(std::max(1.0 - ratio * ratio, 0.0))) / i0Beta;
                // Split among up branches, the filter leaves each about 1/up of its gain. The
                // factor up restores that, so sum is already near 1 before the exact correction
                // below.
                value = sinc * window * static_cast<double>(up);
            }
            branch[static_cast<size_t>(k)] = value;
            sum += value;
        }
        // Unit DC gain per branch keeps a constant input constant whatever the phase.
        const double gain = std::fabs(sum) > 1e-9 ? 1.0 / sum : 1.0;
        // Stored back to front, so that applyPolyphase can walk taps and input forwards together.
        float* out = design->taps.data() + p * perPhase;
        for (int64_t k = 0; k < perPhase; ++k)
            out[perPhase - 1 - k] = static_cast<float>(branch[static_cast<size_t>(k)] * gain);
    }
    return design;
}
} // namespace

std::vector<float> resample(const std::vector<float>& samples, double sourceRate, double targetRate,
                            int quality, const StopCheck& stop)
{
    checkRate(sourceRate);
    checkRate(targetRate);
    if (samples.empty() || std::fabs(sourceRate - targetRate) < 1e-9)
        return samples;

    long long source = 0;
    long long target = 0;
    const bool whole = wholeRate(sourceRate, source) && wholeRate(targetRate, target);
    const bool forced = useLibsamplerateOnly();
    if (whole && !forced)
    {
        // 44100 to 48000 has the divisor 300 and becomes 160/147, which takes the polyphase route.
        // 16000 to 44101 has no common divisor, so up stays 44101 and libsamplerate does the work.
        const long long divisor = std::gcd(source, target);
        const long long up = target / divisor;
        const long long down = source / divisor;
        if (up <= 1024 && down <= 4096)
        {
            if (auto design =
                    detail::getPolyDesign(static_cast<int32_t>(up), static_cast<int32_t>(down), quality))
                return detail::applyPolyphase(samples, *design, stop);
        }
    }
    return resampleWithLibsamplerate(samples, sourceRate, targetRate, stop);
}

namespace detail
{
// Two threads that miss at the same time both design the filter; the later store replaces the
// earlier one, and each caller's shared pointer keeps its own copy alive. An empty design is not
// stored, so a later call tries again.
std::shared_ptr<const PolyDesign> getPolyDesign(int32_t up, int32_t down, int32_t quality)
{
    if (up <= 0 || down <= 0)
        throw std::runtime_error("invalid resampling factors");
    const DesignKey key{up, down, quality};
    {
        std::lock_guard<std::mutex> lock(polyDesignMutex());
        auto found = polyDesignCache().find(key);
        if (found != polyDesignCache().end())
            return found->second;
    }
    // Designed without the lock: a long design must not hold up other rate pairs.
    std::shared_ptr<const PolyDesign> design = designFilter(up, down, quality);
    if (!design)
        return {};
    std::lock_guard<std::mutex> lock(polyDesignMutex());
    polyDesignCache()[key] = design;
    return design;
}

std::vector<float> applyPolyphase(const std::vector<float>& samples, const PolyDesign& design,
                                  const StopCheck& stop)
{
    const int64_t up = design.up;
    const int64_t down = design.down;
    const int64_t perPhase = design.tapsPerPhase;
    // The filter loop indexes taps by phase without bounds checks, so the table's size has to
    // match the factors first.
    if (up <= 0 || down <= 0 || perPhase <= 0 || design.center < 0 ||
        design.taps.size() != static_cast<size_t>(up) * static_cast<size_t>(perPhase))
        throw std::runtime_error("invalid polyphase design");

    const int64_t length = static_cast<int64_t>(samples.size());
    // Computed in 128 bits because up x length can exceed 64 bits before the division. 1000
    // samples from 48 kHz to 16 kHz give floor(1000 / 3) = 333.
    const unsigned __int128 outLength =
        static_cast<unsigned __int128>(up) * static_cast<uint64_t>(length) / static_cast<uint64_t>(down);
    if (outLength > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max() / 8))
        throw std::runtime_error("resampled signal too long");

    std::vector<float> out(static_cast<size_t>(outLength), 0.0f);
    const float* x = samples.data();
    // Outputs between two polls of the cancel request: a few milliseconds even for the longest filters.
    const int64_t perPoll = std::max<int64_t>(1, (int64_t(1) << 18) / perPhase);
    for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i)
    {
        if (i % perPoll == 0)
            pollStop(stop);
        // Adding center cancels the filter's delay. With up 1, down 3, 251 taps and center 125,
        // output 10 has t = e = 155 and first = -95, so the centre tap falls on input 30, its true
        // position.
        const int64_t t = i * down + design.center;
        const int64_t e = t / up;
        const int64_t phase = t % up;
        const int64_t first = e - perPhase + 1;
        // Taps that would reach before the first or past the last input sample are left out, which
        // treats the signal as zero outside its range.
        const int64_t jBegin = std::max<int64_t>(0, -first);
        const int64_t jEnd = std::min<int64_t>(perPhase, length - first);
        const float* taps = design.taps.data() + phase * perPhase;
        float acc = 0.0f;
        for (int64_t j = jBegin; j < jEnd; ++j)
            acc += taps[j] * x[first + j];
        out[static_cast<size_t>(i)] = acc;
    }
    return out;
}

// Each term is the previous one times (x / 2k) squared, so no factorial is formed. The loop ends
// once a term is too small to change a double sum. For x = 2 the terms 1, 1, 0.25, 0.028 and so on
// add up to about 2.28.
double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 199; ++k)
    {
        const double factor = x / (2.0 * k);
        term *= factor * factor;
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}
} // namespace detail
} // namespace talmira
