/*
 * Checks the audio conditioning functions against signals built here: sines, seeded noise and tone
 * bursts whose correct result can be worked out. The tests follow the order of a conditioning run:
 * filter, FFT and percentile first, then the denoiser, the block levels, the live pieces found
 * from those levels and the windows planned over the pieces. Later stages take the output of
 * earlier ones, so the levels passed on must belong to the same signal. The denoiser is also
 * compared bit for bit with a plain full-length version kept in this code. Two environment
 * variables change the behaviour under test and are set for one scope at a time.
 */
#include "engine/Conditioning.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace talmira
{
namespace
{
constexpr double kPi = std::numbers::pi;

// Phase depends on the absolute sample index, so two calls with the same arguments give equal
// samples, and a slice added into another signal stays in phase with the rest.
std::vector<float> sine(double frequency, double amplitude, double rate, size_t count)
{
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * double(i) / rate));
    return out;
}

// The fixed seed makes a run repeatable, but the standard leaves the algorithm of
// normal_distribution open, so exact samples can differ between standard libraries. Tests on this
// noise should use tolerances or compare two results from the same input.
std::vector<float> whiteNoise(double rms, size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(rms));
    std::vector<float> out(count);
    for (float& x : out)
        x = normal(generator);
    return out;
}

// Level of the half-open range [from, to), which must not be empty and must lie inside x. The
// 1e-30 keeps the logarithm finite: pure silence reads -300 dB instead of minus infinity.
double rmsDb(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return 10.0 * std::log10(sum / double(to - from) + 1e-30);
}

// Sets an environment variable for one scope.
struct ScopedEnv
{
    // Only the pointer is kept, so the string must outlive the object; the callers pass literals.
    const char* name;
    // An existing value is overwritten, and the destructor removes the variable instead of
    // restoring what was there before.
    ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~ScopedEnv() { unsetenv(name); }
};

TEST(Conditioning, RejectsInvalidRates)
{
    const std::vector<float> signal(5000, 0.1f);
    for (double rate : {0.0, -48000.0, std::nan(""), double(INFINITY)})
    {
        EXPECT_THROW(denoise(signal, rate, 12.0), std::runtime_error) << rate;
        EXPECT_THROW(analyzeLevels(signal, rate), std::runtime_error) << rate;
        EXPECT_THROW(planWindows({LivePiece{0, 5000, true, true}}, LevelAnalysis{}, 5000, rate, 0),
                     std::runtime_error)
            << rate;
    }
    // Here the rate is valid and the piece is wrong: it ends at 6000 in a signal of 5000 samples.
    EXPECT_THROW(planWindows({LivePiece{0, 6000, true, true}}, LevelAnalysis{}, 5000, 16000, 0),
                 std::runtime_error);
    // Levels of another signal would put pieces outside this one.
    EXPECT_THROW(findLivePieces(signal, analyzeLevels(std::vector<float>(50000, 0.1f), 16000)),
                 std::runtime_error);
}

// Zero-phase, two passes of a 5th-order Butterworth at 48 Hz: twice the single-pass attenuation.
TEST(HighPass, ResponseAroundTheCorner)
{
    // A digital filter made with the bilinear transform bends the frequency axis by a tangent, so
    // corner and test frequency are both warped before their ratio is taken.
    const double warpedCorner = std::tan(kPi * 48.0 / 16000.0);
    for (double frequency : {30.0, 48.0, 60.0, 200.0})
    {
        std::vector<float> x = sine(frequency, 0.5, 16000, 32000);
        const std::vector<float> dry = x;
        highPass16k(x);
        // Only the middle second is measured, away from the filter's transients at both ends. One
        // second holds whole cycles of all four tones, so the RMS is not skewed by a partial
        // cycle.
        const double measured = rmsDb(x, 8000, 24000) - rmsDb(dry, 8000, 24000);
        const double ratio = warpedCorner / std::tan(kPi * frequency / 16000.0);
        // The exponent 10 is twice the order 5, and the leading 2 counts the passes. At 48 Hz the
        // ratio is 1, giving -20 log10(2) = -6.02 dB; at 30 Hz it is about 1.6, giving about -40.9
        // dB.
        const double expected = -2.0 * 10.0 * std::log10(1.0 + std::pow(ratio, 10.0));
        std::printf("[high-pass] %5.0f Hz: %+.2f dB (Butterworth, two passes: %+.2f dB)\n", frequency,
                    measured, expected);
        EXPECT_NEAR(measured, expected, 0.05) << frequency << " Hz";
        // At 200 Hz the gain is practically 1, so any difference left is phase. A delay of one
        // sample would already give errors near 0.04, far over the 2e-4 allowed.
        if (frequency == 200.0)
        {
            // No phase shift: the output follows the input sample by sample.
            for (size_t i = 8000; i < 24000; ++i)
                ASSERT_NEAR(x[i], dry[i] * std::pow(10.0, expected / 20.0), 2e-4) << i;
        }
    }
    // The figures the filter is built for: -41 dB at 30 Hz, -6 dB at the corner, under 1 dB at 60 Hz.
    std::vector<float> low = sine(30.0, 0.5, 16000, 32000);
    highPass16k(low);
    EXPECT_LT(rmsDb(low, 8000, 24000) - rmsDb(sine(30.0, 0.5, 16000, 32000), 8000, 24000), -40.0);
}

// Seven samples come back untouched and ten are filtered; the exact length where filtering starts
// is not pinned here. For the ten, only a change and finite values are required.
TEST(HighPass, ShortSignals)
{
    std::vector<float> seven{1, 2, 3, 4, 5, 6, 7};
    highPass16k(seven);
    EXPECT_EQ(seven, (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));

    std::vector<float> empty;
    highPass16k(empty);
    EXPECT_TRUE(empty.empty());

    std::vector<float> ten{1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    highPass16k(ten);
    EXPECT_NE(ten, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    for (float x : ten)
        EXPECT_TRUE(std::isfinite(x));
}

TEST(Fft, MatchesTheDefinitionAndInverts)
{
    std::vector<std::complex<double>> data(16);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = {std::sin(0.3 * i) + 0.1 * i, std::cos(1.7 * i)};
    // The transform works in place, so the input is kept for both the direct sum and the round
    // trip.
    const auto original = data;
    fftRadix2(data, false);
    for (size_t k = 0; k < 16; ++k)
    {
        std::complex<double> expected = 0;
        // The forward transform uses the negative exponent and no scaling.
        for (size_t n = 0; n < 16; ++n)
            expected += original[n] * std::polar(1.0, -2.0 * kPi * double(k * n) / 16.0);
        EXPECT_NEAR(std::abs(data[k] - expected), 0.0, 1e-12) << k;
    }
    fftRadix2(data, true);
    // The inverse is unscaled too, so the caller divides by the length. denoiseFullLength below
    // relies on the same convention.
    for (size_t n = 0; n < 16; ++n)
        EXPECT_NEAR(std::abs(data[n] / 16.0 - original[n]), 0.0, 1e-12);

    // Twelve is not a power of two, which must be refused with an exception.
    std::vector<std::complex<double>> odd(12);
    EXPECT_THROW(fftRadix2(odd, false), std::runtime_error);
}

TEST(Percentile, RankWithoutInterpolation)
{
    // The expected values agree with taking the sorted element at index floor(q x (count - 1)).
    // For q = 0.95 and five values that is floor(3.8) = 3, the fourth smallest, with no blending
    // towards 5.
    const struct
    {
        double q;
        float expected;
    } cases[] = {{0.0, 1}, {0.1, 1}, {0.25, 2}, {0.5, 3}, {0.95, 4}, {1.0, 5}};
    for (const auto& c : cases)
    {
        // Built unsorted and anew for each case, so no case depends on the order an earlier call
        // may have left.
        std::vector<float> values{5, 1, 4, 2, 3};
        EXPECT_EQ(percentile(values, c.q), c.expected) << c.q;
    }
    std::vector<float> none;
    EXPECT_THROW(percentile(none, 0.5), std::runtime_error);
}

// N is the frame length chosen from the rate as in denoiseFullLength: 16 ms at 24000 Hz is 384
// samples, rounded up to 512, so 4 x N is 2048. One sample less returns the input unchanged, and
// so does an attenuation of 0 dB at any length.
TEST(Denoise, ShortSignalsAndNoAttenuationAreCopies)
{
    const struct
    {
        double rate;
        size_t shortest; // 4 x N
    } cases[] = {{48000, 4096}, {44100, 4096}, {16000, 1024}, {40000, 4096}, {24000, 2048}};
    for (const auto& c : cases)
    {
        const std::vector<float> below = whiteNoise(0.1, c.shortest - 1, 1);
        EXPECT_EQ(denoise(below, c.rate, 12.0), below) << c.rate;
        const std::vector<float> enough = whiteNoise(0.1, c.shortest, 1);
        EXPECT_NE(denoise(enough, c.rate, 12.0), enough) << c.rate;
        EXPECT_EQ(denoise(enough, c.rate, 0.0), enough) << c.rate;
    }
}

// Stationary noise sits at its own profile: every bin goes to the floor, about 12 dB down, never more.
TEST(Denoise, WhiteNoiseDropsByTheMaximumAttenuation)
{
    for (double rate : {16000.0, 48000.0})
    {
        const std::vector<float> noise = whiteNoise(0.05, static_cast<size_t>(rate * 4), 7);
        const std::vector<float> out = denoise(noise, rate, 12.0);
        ASSERT_EQ(out.size(), noise.size());
        // A tenth of a second is left out at each end, where frames reach past the signal.
        const size_t edge = static_cast<size_t>(rate * 0.1);
        const double reduction =
            rmsDb(noise, edge, noise.size() - edge) - rmsDb(out, edge, out.size() - edge);
        std::printf("[denoise] white noise at %.0f Hz: %.2f dB quieter\n", rate, reduction);
        // The lower bound leaves room for bins that rise above the profile now and then and are
        // passed with more than the floor gain.
        EXPECT_GT(reduction, 10.5) << rate;
        EXPECT_LT(reduction, 12.1) << rate;
    }
}

TEST(Denoise, GatedToneKeepsItsLevelWhileTheGapsDrop)
{
    const double rate = 48000;
    const size_t second = 48000;
    std::vector<float> in = whiteNoise(0.003, 6 * second, 3);
    const std::vector<float> noiseOnly = in;
    const std::vector<float> tone = sine(440.0, 0.3, rate, 6 * second);
    // The tone sounds in seconds 1, 3 and 5. Half the signal is bare noise, so a low percentile of
    // each bin's power still finds the noise and not the tone.
    for (size_t i = 0; i < in.size(); ++i)
        if ((i / second) % 2 == 1)
            in[i] += tone[i];
    const std::vector<float> out = denoise(in, rate, 12.0);

    // Seconds 0 and 5 are skipped because they touch the signal's ends. The tone lies about 37 dB
    // above the noise, so the change in a tone second shows what happened to the tone itself.
    for (size_t s = 1; s < 5; ++s)
    {
        // Judge the middle of each second, away from the gate's edges.
        const size_t from = s * second + second / 4;
        const size_t to = s * second + 3 * second / 4;
        const double change = rmsDb(out, from, to) - rmsDb(in, from, to);
        std::printf("[denoise] gated tone, %s second %zu: %+.2f dB\n", s % 2 == 1 ? "tone" : "gap", s,
                    change);
        if (s % 2 == 1)
            EXPECT_NEAR(change, 0.0, 0.2) << "tone second " << s;
        else
            EXPECT_LT(change, -10.0) << "gap second " << s;
    }
}

// The denoiser as first written: the whole signal overlap-added into two full-length accumulators.
std::vector<float> denoiseFullLength(const std::vector<float>& signal, double rate, double maxAttenuationDb)
{
    // The smallest of 256, 512, 1024 and 2048 that holds 16 ms, or 2048 when none does. At 48 kHz
    // 16 ms is 768 samples, so the frame is 1024.
    const size_t n =
        rate * 0.016 <= 256.0 ? 256 : (rate * 0.016 <= 512.0 ? 512 : (rate * 0.016 <= 1024.0 ? 1024 : 2048));
    const size_t hop = n / 4, bins = n / 2 + 1;
    // Frame 0 starts a whole frame before the signal, so the first samples are covered by as many
    // frames as those in the middle.
    const size_t frames = (signal.size() + n) / hop + 1;
    std::vector<double> window(n);
    for (size_t k = 0; k < n; ++k)
        window[k] = (1.0 - std::cos(2.0 * kPi * double(k) / double(n))) / 2.0;
    // Fills f with the windowed frame g and transforms it. The position is signed because early
    // frames start before sample 0; positions outside the signal read as zero.
    auto frameAt = [&](size_t g, std::vector<std::complex<double>>& f)
    {
        for (size_t k = 0; k < n; ++k)
        {
            const int64_t at = int64_t(g * hop) - int64_t(n) + int64_t(k);
            f[k] = {(at >= 0 && at < int64_t(signal.size()) ? signal[size_t(at)] : 0.0) * window[k], 0.0};
        }
        fftRadix2(f, false);
    };
    std::vector<std::complex<double>> f(n);
    // Long signals are thinned for the noise profile: 20000 frames give a step of 5. Below 8000
    // frames the step is 1 and each one counts.
    const size_t step = std::max<size_t>(1, frames / 4000);
    std::vector<std::vector<float>> powers(bins);
    // Starting at step leaves out frame 0, which lies wholly before the signal; its zeros would
    // pull the low percentile down.
    for (size_t g = step; g * hop < signal.size() + n; g += step)
    {
        frameAt(g, f);
        for (size_t j = 0; j < bins; ++j)
            powers[j].push_back(static_cast<float>(std::norm(f[j])));
    }
    std::vector<double> noise(bins, 0.0), priori(bins, 0.0);
    // The noise level of a bin is its 10th percentile power, raised about 9.5 times because so low
    // a percentile sits well under the average power of noise.
    for (size_t j = 0; j < bins; ++j)
        if (!powers[j].empty())
            noise[j] = percentile(powers[j], 0.1) / 0.105;
    const double floorGain = std::pow(10.0, -maxAttenuationDb / 20.0);
    // The extra 2 x n fits the last frame exactly. With 4096 samples at 16 kHz there are 69
    // frames; the last starts at 68 x 64 = 4352 and ends at 4608 = 4096 + 512.
    std::vector<double> output(signal.size() + 2 * n, 0.0), weight(signal.size() + 2 * n, 0.0);
    for (size_t g = 0; g < frames; ++g)
    {
        frameAt(g, f);
        for (size_t j = 0; j < bins; ++j)
        {
            double gain = 1.0;
            // A bin with practically no noise keeps gain 1, which also avoids dividing by zero
            // below.
            if (noise[j] > 1e-20)
            {
                const double gamma = std::norm(f[j]) / noise[j];
                // Mixes this frame's excess over the noise with the cleaned power of the previous
                // frame, so the gain moves smoothly. With nothing before and gamma 101, xi is 4
                // and the gain 0.8; with gamma 1 or less, xi is 0 and the floor applies.
                const double xi = 0.04 * std::max(0.0, gamma - 1.0) + 0.96 * priori[j];
                gain = std::max(floorGain, xi / (xi + 1.0));
                // Carried to the next frame of the same bin, so frames must be processed in order.
                priori[j] = gain * gain * gamma;
            }
            f[j] *= gain;
            // The upper half must mirror the lower as conjugates or the inverse would not be real.
            // Bins 0 and n/2 have no partner.
            if (j > 0 && j < n / 2)
                f[n - j] = std::conj(f[j]);
        }
        fftRadix2(f, true);
        for (size_t k = 0; k < n; ++k)
        {
            // The window is applied a second time on the way out, so the sum of its squares is
            // what has to be divided out at the end. With a hop of a quarter frame that sum is 1.5
            // all through the signal.
            output[g * hop + k] += f[k].real() / double(n) * window[k];
            weight[g * hop + k] += window[k] * window[k];
        }
    }
    std::vector<float> result(signal.size());
    // Skips the n samples of lead-in before the signal.
    for (size_t i = 0; i < signal.size(); ++i)
        result[i] = static_cast<float>(output[n + i] / std::max(1e-9, weight[n + i]));
    return result;
}

// The denoiser works in a frame's worth of memory, and its output is still that of the full-length
// overlap-add, bit for bit, whatever the length against the hop and the frame.
TEST(Denoise, StreamingMatchesTheFullLengthOverlapAddExactly)
{
    // The lengths run from 4096, the shortest that is processed at 44.1 and 48 kHz, through sizes
    // that are not a multiple of the hop.
    for (double rate : {16000.0, 44100.0, 48000.0})
        for (size_t extra : {size_t(0), size_t(1), size_t(255), size_t(1023), size_t(40000)})
        {
            std::vector<float> in = whiteNoise(0.01, 4096 + extra, 11);
            const std::vector<float> tone = sine(220.0, 0.2, rate, in.size());
            for (size_t i = in.size() / 3; i < in.size(); ++i)
                in[i] += tone[i];
            const std::vector<float> expected = denoiseFullLength(in, rate, 12.0);
            // Equality is exact, so even a reordered floating-point sum in either version can fail
            // this. The in-place call comes last because it overwrites the input that both others
            // read.
            EXPECT_EQ(denoise(in, rate, 12.0), expected) << rate << " " << extra;
            denoiseInPlace(in, rate, 12.0);
            EXPECT_EQ(in, expected) << rate << " " << extra;
        }
}

TEST(LevelAnalysis, BlocksOfTenMilliseconds)
{
    const std::vector<float> tone = sine(1000.0, 0.5, 48000, 48000);
    const LevelAnalysis levels = analyzeLevels(tone, 48000);
    EXPECT_EQ(levels.blockSize, 480u);
    ASSERT_EQ(levels.blockLevels.size(), 100u);
    // Each level covers its block and the next; the last one sees silence after the signal.
    EXPECT_NEAR(levels.blockLevels[50], 0.5 / std::sqrt(2.0), 0.01);
    // Half of the last level's span is silence, which halves the power and so divides the level by
    // the square root of 2: about 0.354 becomes 0.25.
    EXPECT_NEAR(levels.blockLevels[99], levels.blockLevels[50] / std::sqrt(2.0), 0.01);
    // A steady tone is its own floor: the live threshold is a quarter of it.
    EXPECT_NEAR(levels.liveThreshold, levels.blockLevels[50] * 0.25f, 1e-4);
    EXPECT_LE(levels.deadThreshold, levels.liveThreshold);

    // A block is a hundredth of the rate but never under one sample: 40 Hz would give 0.4 and gets
    // 1. An empty signal is no error and yields zero thresholds.
    EXPECT_EQ(analyzeLevels(std::vector<float>(1000, 0.1f), 44100).blockSize, 441u);
    EXPECT_EQ(analyzeLevels(std::vector<float>(1000, 0.1f), 40).blockSize, 1u);
    const LevelAnalysis empty = analyzeLevels({}, 48000);
    EXPECT_TRUE(empty.blockLevels.empty());
    EXPECT_EQ(empty.liveThreshold, 0.0f);
    EXPECT_EQ(empty.deadThreshold, 0.0f);
}

// A steady noise floor (2nd and 10th percentile within 3 dB) raises both thresholds above it.
TEST(LevelAnalysis, SteadyFloorRaisesTheThresholds)
{
    std::vector<float> take = whiteNoise(0.01, 48000 * 4, 5);
    const std::vector<float> tone = sine(300.0, 0.5, 48000, take.size());
    for (size_t i = 48000; i < 96000; ++i)
        take[i] += tone[i];
    const LevelAnalysis levels = analyzeLevels(take, 48000);
    // A copy goes to percentile so that the block levels stay as analysed.
    std::vector<float> sorted = levels.blockLevels;
    const float p05 = percentile(sorted, 0.05);
    const float p95 = percentile(sorted, 0.95);
    // The tone fills a quarter of the take, so p95 is its level, about 0.354, and p05 is the
    // noise, about 0.01. The live threshold is then about 0.032, from p05, and the dead one about
    // 0.02.
    EXPECT_FLOAT_EQ(levels.liveThreshold, std::min(p95 * 0.25f, std::max(p95 * 0.0316f, p05 * 3.162f)));
    EXPECT_FLOAT_EQ(levels.deadThreshold, std::max(2.0f * p05, p95 * 0.01f));
    EXPECT_GT(levels.deadThreshold, 0.01f); // above the floor itself
}

struct Burst
{
    double from, to, amplitude; // seconds; a 300 Hz tone, 3 kHz when under 50 ms (a click)
};

// Bursts that overlap add up. There is no bounds check, so each burst must end within the given
// length.
std::vector<float> take(double seconds, const std::vector<Burst>& bursts)
{
    std::vector<float> out(static_cast<size_t>(seconds * 48000), 0.0f);
    for (const Burst& b : bursts)
        for (size_t i = static_cast<size_t>(b.from * 48000); i < static_cast<size_t>(b.to * 48000); ++i)
        {
            const double frequency = b.to - b.from < 0.05 ? 3000.0 : 300.0;
            out[i] += static_cast<float>(b.amplitude * std::sin(2 * kPi * frequency * double(i) / 48000));
        }
    return out;
}

// Both ends stay -1 when no level is above the threshold.
struct LevelSpan
{
    int64_t first = -1, last = -1; // first and last level above a threshold
};

LevelSpan spanAbove(const LevelAnalysis& levels, float threshold)
{
    LevelSpan span;
    for (size_t i = 0; i < levels.blockLevels.size(); ++i)
    {
        // The comparison is strict, so a level equal to the threshold does not count; with a
        // threshold of 0, silence stays out.
        if (levels.blockLevels[i] > threshold)
        {
            if (span.first < 0)
                span.first = static_cast<int64_t>(i);
            span.last = static_cast<int64_t>(i);
        }
    }
    return span;
}

// One voice in silence: the piece runs from 25 blocks before the first non-silent level to 26 after
// the last. Quiet audio beside it joins its run: then 85 blocks before the first loud level, 86 after.
TEST(LivePieces, MarginsAroundOneVoice)
{
    const uint64_t block = 480;
    {
        const std::vector<float> signal = take(3.0, {{1.0, 2.0, 0.5}});
        const LevelAnalysis levels = analyzeLevels(signal, 48000);
        const LevelSpan live = spanAbove(levels, levels.deadThreshold);
        EXPECT_EQ(live.first, 99); // level 99 already covers block 100, where the voice starts
        const std::vector<LivePiece> pieces = findLivePieces(signal, levels);
        ASSERT_EQ(pieces.size(), 1u);
        // In numbers: (99 - 25) x 480 = 35520, a quarter second of margin before the first level
        // that hears the voice.
        EXPECT_EQ(pieces[0].start, uint64_t(live.first - 25) * block);
        EXPECT_EQ(pieces[0].end, uint64_t(live.last + 1 + 26) * block);
        EXPECT_FALSE(pieces[0].atSignalStart || pieces[0].atSignalEnd);
    }
    {
        // The 0.012 tone has a level of about 0.0085, between the two thresholds: not silent, yet
        // not loud. It touches the voice on both sides, so all three bursts form one run.
        const std::vector<float> signal = take(5.0, {{0.5, 2.0, 0.012}, {2.0, 3.0, 0.5}, {3.0, 4.5, 0.012}});
        const LevelAnalysis levels = analyzeLevels(signal, 48000);
        const LevelSpan loud = spanAbove(levels, levels.liveThreshold);
        EXPECT_EQ(loud.first, 199);
        const std::vector<LivePiece> pieces = findLivePieces(signal, levels);
        ASSERT_EQ(pieces.size(), 1u);
        // The start is (199 - 85) x 480 = 54720, inside the quiet tone and well after its
        // beginning at 24000, so quiet audio is kept only within the margin.
        EXPECT_EQ(pieces[0].start, uint64_t(loud.first - 85) * block);
        EXPECT_EQ(pieces[0].end, uint64_t(loud.last + 87) * block);
    }
}

TEST(LivePieces, ClicksEdgesAndMerging)
{
    const uint64_t block = 480;
    // A voice at 0.5 s starts in block 50, is first heard by level 49 and begins its piece at 49 -
    // 25 = 24. A second voice at 2.0 s would begin at 174, before the first piece ends at 177, so
    // the two merge; at 4.0 s it begins at 374 and stays apart. Near the signal's ends the margin
    // is clipped and the edge flag is set.
    const struct
    {
        const char* what;
        double seconds;
        std::vector<Burst> bursts;
        std::vector<LivePiece> expected;
    } cases[] = {
        // The level filter rings into the block after a voice stops: 177, not 176.
        {"a click of 20 ms is dropped",
         4.0,
         {{0.5, 1.5, 0.5}, {3.0, 3.02, 0.5}},
         {{24 * block, 177 * block}}},
        {"voice to the edges", 1.0, {{0.0, 1.0, 0.5}}, {{0, 48000, true, true}}},
        {"voice from the second block", 1.0, {{0.015, 0.98, 0.5}}, {{0, 48000, true, true}}},
        {"two voices merge", 4.0, {{0.5, 1.5, 0.5}, {2.0, 3.0, 0.5}}, {{24 * block, 327 * block}}},
        {"two voices apart",
         6.0,
         {{0.5, 1.5, 0.5}, {4.0, 5.0, 0.5}},
         {{24 * block, 177 * block}, {374 * block, 527 * block}}},
    };
    for (const auto& c : cases)
    {
        const std::vector<float> signal = take(c.seconds, c.bursts);
        const std::vector<LivePiece> pieces = findLivePieces(signal, analyzeLevels(signal, 48000));
        ASSERT_EQ(pieces.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            EXPECT_EQ(pieces[i].start, c.expected[i].start) << c.what << " piece " << i;
            EXPECT_EQ(pieces[i].end, c.expected[i].end) << c.what << " piece " << i;
            EXPECT_EQ(pieces[i].atSignalStart, c.expected[i].atSignalStart) << c.what << " piece " << i;
            EXPECT_EQ(pieces[i].atSignalEnd, c.expected[i].atSignalEnd) << c.what << " piece " << i;
        }
    }
}

TEST(LivePieces, SilenceAndTheSwitch)
{
    const std::vector<float> silence(48000, 0.0f);
    const LevelAnalysis levels = analyzeLevels(silence, 48000);
    EXPECT_TRUE(findLivePieces(silence, levels).empty());
    // An empty signal gives no pieces, even with levels that belong to another one.
    EXPECT_TRUE(findLivePieces({}, levels).empty());
    // While this variable is set, the whole signal comes back as one piece, silent or not. It must
    // be set after the checks above, which need the normal behaviour.
    ScopedEnv skip("KESTA_NO_SILENCE_SKIP", "");
    const std::vector<LivePiece> pieces = findLivePieces(silence, levels);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].start, 0u);
    EXPECT_EQ(pieces[0].end, 48000u);
    EXPECT_TRUE(pieces[0].atSignalStart && pieces[0].atSignalEnd);
}

// Every window fits the budget, windows of a piece meet, context and padding follow the rules.
void expectSoundPlan(const std::vector<PlannedWindow>& plan, const LivePiece& piece, uint64_t total,
                     uint64_t maxLength, uint64_t context)
{
    // Must stop here on an empty plan, since front and back below would be undefined.
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.front().start, piece.start);
    EXPECT_EQ(plan.back().end, piece.end);
    for (size_t i = 0; i < plan.size(); ++i)
    {
        const PlannedWindow& w = plan[i];
        SCOPED_TRACE(testing::Message() << "window " << i << " of " << plan.size());
        EXPECT_LT(w.start, w.end);
        EXPECT_EQ(w.pieceStart, piece.start);
        EXPECT_EQ(w.pieceEnd, piece.end);
        // A cut is a boundary inside the piece, so the first window has none before it and the
        // last none after it.
        EXPECT_EQ(w.cutBefore, i > 0);
        EXPECT_EQ(w.cutAfter, i + 1 < plan.size());
        if (i > 0)
        {
            EXPECT_EQ(w.start, plan[i - 1].end);
        }
        // Context is audio from the neighbouring windows and never reaches outside the piece, so
        // the first window has none before it.
        EXPECT_EQ(w.contextBefore, std::min(w.start - piece.start, context));
        EXPECT_EQ(w.contextAfter, std::min(piece.end - w.end, context) * (i + 1 < plan.size()));
        // Padding belongs only to the outer ends of a piece; at a cut, real context takes its
        // place.
        EXPECT_TRUE(i == 0 || w.padBefore == 0);
        EXPECT_TRUE(i + 1 == plan.size() || w.padAfter == 0);
        EXPECT_LE(w.end + w.contextAfter, total);
        // A maxLength of 0 means no limit. Otherwise context and padding count against the budget
        // together with the window's own samples.
        if (maxLength != 0)
        {
            EXPECT_LE(w.end - w.start + w.contextBefore + w.contextAfter + w.padBefore + w.padAfter,
                      maxLength);
        }
    }
}

TEST(WindowPlan, LongPiecesAreCutWithinBudget)
{
    const double rate = 16000;
    std::vector<float> signal = whiteNoise(0.2, 16000 * 60, 11);
    const LevelAnalysis levels = analyzeLevels(signal, rate);
    const LivePiece piece{0, signal.size(), true, true};
    // The budget of 27 s plus 13 samples is no multiple of the 160-sample block, and 59 s falls
    // just short of the 60 s signal, so a cut is still needed.
    const struct
    {
        uint64_t maxLength;
        uint64_t context; // 2 s, or a third of the budget
    } cases[] = {{16000 * 10, 32000}, {16000 * 3, 16000}, {16000 * 27 + 13, 32000}, {16000 * 59, 32000}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "maxLength " << c.maxLength);
        const std::vector<PlannedWindow> plan =
            planWindows({piece}, levels, signal.size(), rate, c.maxLength);
        EXPECT_GT(plan.size(), 1u);
        expectSoundPlan(plan, piece, signal.size(), c.maxLength, c.context);
        EXPECT_EQ(plan.front().padBefore, 4000u); // a quarter second of mirror padding at the very start
        EXPECT_EQ(plan.back().padAfter, 4000u);
    }
}

TEST(WindowPlan, CutsLandInTheQuietSpot)
{
    const double rate = 16000;
    std::vector<float> signal = whiteNoise(0.2, 16000 * 16, 13);
    // A 30 ms hush at 5.0 s, inside the range the first cut may take.
    for (size_t i = 80000; i < 80480; ++i)
        signal[i] *= 0.01f;
    const LevelAnalysis levels = analyzeLevels(signal, rate);
    const std::vector<PlannedWindow> plan =
        planWindows({LivePiece{0, signal.size(), false, false}}, levels, signal.size(), rate, 16000 * 10);
    ASSERT_GE(plan.size(), 2u);
    EXPECT_GE(plan[0].end, 80000u);
    EXPECT_LE(plan[0].end, 80480u);
}

TEST(WindowPlan, NoLimitNoContextAndFittingPieces)
{
    const double rate = 48000;
    const std::vector<float> signal = whiteNoise(0.2, 48000 * 20, 17);
    const LevelAnalysis levels = analyzeLevels(signal, rate);
    const std::vector<LivePiece> pieces{
        {0, 96000, true, false}, {200000, 900000, false, false}, {950000, 960000, false, true}};

    // maxLength 0: one window per piece.
    const std::vector<PlannedWindow> whole = planWindows(pieces, levels, signal.size(), rate, 0);
    ASSERT_EQ(whole.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(whole[i].start, pieces[i].start);
        EXPECT_EQ(whole[i].end, pieces[i].end);
        EXPECT_FALSE(whole[i].cutBefore || whole[i].cutAfter);
        EXPECT_EQ(whole[i].contextBefore + whole[i].contextAfter, 0u);
    }
    EXPECT_EQ(whole[0].padBefore, 12000u); // 0.25 s, the piece starts the signal
    EXPECT_EQ(whole[0].padAfter, 0u);
    // The piece has 10000 samples, fewer than the quarter second of 12000, and a mirror around the
    // last sample has only the 9999 others to draw on.
    EXPECT_EQ(whole[2].padAfter, 9999u); // at most the piece's length less one
    EXPECT_EQ(whole[1].padBefore + whole[1].padAfter, 0u);

    // A piece that fits in maxLength stays whole, with its padding cut to an eighth of the budget.
    const std::vector<PlannedWindow> fitting =
        planWindows({pieces[0]}, levels, signal.size(), rate, 96000 + 12000);
    // The budget of 108000 is filled exactly by 96000 samples and 12000 of padding. An eighth of
    // it is 13500, so the padding is not shortened here.
    ASSERT_EQ(fitting.size(), 1u);
    EXPECT_EQ(fitting[0].padBefore, 12000u);
    EXPECT_FALSE(fitting[0].cutBefore || fitting[0].cutAfter);

    {
        // Zero turns context off, so neighbouring windows only meet. The braces end the setting
        // before the next case sets its own.
        ScopedEnv noContext("KESTA_COND_CTX", "0");
        const std::vector<PlannedWindow> plan =
            planWindows({pieces[1]}, levels, signal.size(), rate, 48000 * 3);
        ASSERT_GT(plan.size(), 1u);
        expectSoundPlan(plan, pieces[1], signal.size(), 48000 * 3, 0);
    }
    {
        // A negative setting is treated like zero and must not wrap round to a huge unsigned
        // context.
        ScopedEnv negative("KESTA_COND_CTX", "-1");
        const std::vector<PlannedWindow> plan =
            planWindows({pieces[1]}, levels, signal.size(), rate, 48000 * 3);
        expectSoundPlan(plan, pieces[1], signal.size(), 48000 * 3, 0);
    }
}
} // namespace
} // namespace talmira
