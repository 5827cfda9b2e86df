#include "engine/Conditioning.h"
#include "engine/Environment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace talmira
{
namespace
{
// Frames (about 0.1 ms each) and samples (a few ns each) between two polls of the cancel request.
constexpr size_t kFramesPerPoll = 32;
constexpr size_t kSamplesPerPoll = size_t(1) << 14;

void checkRate(double rate)
{
    // NaN would pass the comparison with zero, so the finite check is needed as well.
    if (!std::isfinite(rate) || rate <= 0.0)
        throw std::runtime_error("invalid sample rate");
}

// llround of a non-negative duration in samples, clamped so absurd rates cannot overflow.
uint64_t sampleCount(double samples)
{
    // Written as a negated comparison so that NaN also gives 0.
    if (!(samples > 0.0))
        return 0;
    if (samples >= 4.0e18)
        return static_cast<uint64_t>(4.0e18);
    return static_cast<uint64_t>(std::llround(samples));
}

// Transposed direct form II, double precision, state carried across calls.
struct Biquad
{
    // The coefficients are already divided by a0, which is why no a0 appears.
    double b0, b1, b2, a1, a2;
    double z1 = 0.0, z2 = 0.0;

    double operator()(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// Picks the smallest power of two that spans at least 16 ms, and no less than 256, because the
// radix-2 transform needs a power of two. At 44100 Hz, 705.6 samples are wanted and the result is
// 1024. The bound in the loop ends the doubling for absurd rates.
size_t denoiseFrameSize(double rate)
{
    const double wanted = 0.016 * rate;
    if (wanted <= 256.0)
        return 256;
    size_t n = 512;
    while (static_cast<double>(n) < wanted && n < (size_t(1) << 40))
        n *= 2;
    return n;
}

// Divides by n rather than n - 1, so squared windows spaced n / 4 apart add up to a constant.
std::vector<double> periodicHann(size_t n)
{
    std::vector<double> w(n);
    for (size_t k = 0; k < n; ++k)
        w[k] =
            (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n))) / 2.0;
    return w;
}

// Frame g of the denoiser: samples g x hop - n + k, zero outside the signal, windowed and transformed.
void analysisFrame(const std::vector<float>& signal, const std::vector<double>& window, size_t hop, size_t g,
                   std::vector<std::complex<double>>& frame)
{
    const size_t n = window.size();
    // Signed, because the first frames begin before the signal; frame 0 lies wholly in front of
    // it.
    const int64_t origin = static_cast<int64_t>(g * hop) - static_cast<int64_t>(n);
    const int64_t length = static_cast<int64_t>(signal.size());
    for (size_t k = 0; k < n; ++k)
    {
        const int64_t s = origin + static_cast<int64_t>(k);
        const double x = (s >= 0 && s < length) ? signal[static_cast<size_t>(s)] : 0.0;
        frame[k] = {x * window[k], 0.0};
    }
    fftRadix2(frame, false);
}

// Per bin, the 10th percentile of the power over up to about 4000 frames, scaled to a mean noise power.
std::vector<double> noiseProfile(const std::vector<float>& signal, const std::vector<double>& window,
                                 size_t hop, size_t frameCount, const StopCheck& stop)
{
    const size_t n = window.size();
    const size_t bins = n / 2 + 1;
    const size_t step = std::max<size_t>(1, frameCount / 4000);
    std::vector<std::vector<float>> powers(bins);
    std::vector<std::complex<double>> frame(n);
    // Starting at step leaves out frame 0, which is all zeros and would pull the percentile down.
    // With 12000 frames the step is 3, so about 4000 are measured. The loop ends once a frame
    // would begin past the signal.
    for (size_t g = step; g * hop < signal.size() + n; g += step)
    {
        if (g % (kFramesPerPoll * step) == 0)
            pollStop(stop);
        analysisFrame(signal, window, hop, g, frame);
        for (size_t j = 0; j < bins; ++j)
            powers[j].push_back(static_cast<float>(std::norm(frame[j])));
    }
    std::vector<double> noise(bins, 0.0);
    for (size_t j = 0; j < bins; ++j)
    {
        if (powers[j].empty())
            continue;
        // When a bin's noise power is exponentially distributed, its 10th percentile is -ln(0.9),
        // about 0.105, times its mean; the division recovers that mean. A low percentile keeps
        // loud passages out of the estimate.
        noise[j] = percentile(powers[j], 0.1) / 0.105;
    }
    return noise;
}

// Mean of the levels of blocks x - 2 ... x + 2 that exist.
float fiveBlockMean(const std::vector<float>& levels, int64_t x)
{
    const int64_t count = static_cast<int64_t>(levels.size());
    // Near the ends fewer blocks are averaged: block 0 uses blocks 0 to 2.
    const int64_t from = std::max<int64_t>(0, x - 2);
    const int64_t to = std::min<int64_t>(x + 3, count);
    if (from >= to)
        return 0.0f;
    float sum = 0.0f;
    for (int64_t i = from; i < to; ++i)
        sum += levels[static_cast<size_t>(i)];
    return sum / static_cast<float>(to - from);
}

// The cut between earliest and latest at the quietest stretch nearest the ideal cut.
uint64_t quietCut(const LevelAnalysis& levels, uint64_t ideal, uint64_t earliest, uint64_t latest)
{
    const int64_t blockSize = static_cast<int64_t>(levels.blockSize);
    const int64_t first = static_cast<int64_t>(earliest) / blockSize;
    const int64_t last = std::min(static_cast<int64_t>(latest) / blockSize,
                                  static_cast<int64_t>(levels.blockLevels.size()) - 1);
    const int64_t target = std::min(std::max(first, static_cast<int64_t>(ideal) / blockSize), last);
    int64_t chosen = target;
    if (first <= last)
    {
        float quietest = std::numeric_limits<float>::infinity();
        for (int64_t x = first; x <= last; ++x)
            quietest = std::min(quietest, fiveBlockMean(levels.blockLevels, x));
        // Anything at or below this limit counts as quiet enough, so within a silence the block
        // nearest the target wins instead of the very quietest. On equal distance the earlier
        // block is kept.
        const float limit = std::max(levels.deadThreshold, quietest * 1.26f);
        int64_t bestDistance = std::numeric_limits<int64_t>::max();
        for (int64_t x = first; x <= last; ++x)
        {
            const int64_t distance = x > target ? x - target : target - x;
            if (fiveBlockMean(levels.blockLevels, x) <= limit && distance < bestDistance)
            {
                bestDistance = distance;
                chosen = x;
            }
        }
    }
    // Cuts in the middle of the chosen block: block 100 of 160 samples gives 16080. Without any
    // levels chosen is -1 and the middle is negative, hence the test before the cast; the clamp
    // then returns a position within the allowed range.
    const int64_t middle = chosen * blockSize + blockSize / 2;
    uint64_t cut = middle < 0 ? 0 : static_cast<uint64_t>(middle);
    cut = std::max(cut, earliest);
    return std::min(cut, latest);
}

double contextSeconds()
{
    const char* text = std::getenv("KESTA_COND_CTX");
    if (text == nullptr)
        return 2.0;
    const double value = std::atof(text);
    // A negative or unreadable context means none.
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}
} // namespace

std::vector<float> denoise(const std::vector<float>& signal, double rate, double maxAttenuationDb,
                           const StopCheck& stop)
{
    std::vector<float> result(signal);
    denoiseInPlace(result, rate, maxAttenuationDb, stop);
    return result;
}

void denoiseInPlace(std::vector<float>& signal, double rate, double maxAttenuationDb, const StopCheck& stop)
{
    checkRate(rate);
    const size_t n = denoiseFrameSize(rate);
    if (signal.size() < 4 * n || !(maxAttenuationDb > 0.0))
        return;

    const size_t hop = n / 4;
    const size_t bins = n / 2 + 1;
    const size_t frameCount = (signal.size() + n) / hop + 1;
    const std::vector<double> window = periodicHann(n);
    const std::vector<double> noise = noiseProfile(signal, window, hop, frameCount, stop);
    const double floorGain = std::pow(10.0, -maxAttenuationDb / 20.0);

    // Overlap-add into a ring of one frame: frame g adds to positions g x hop ... g x hop + n - 1 (sample
    // position minus n), and every position below (g + 1) x hop is complete once frame g is in. A
    // complete sample lies before anything a later frame reads, so it goes straight back into the
    // signal. Each position sums the same terms in the same frame order as a full-length accumulator.
    std::vector<double> output(n, 0.0), weight(n, 0.0);
    const size_t mask = n - 1;
    size_t emitted = 0; // the next position to complete; position n is sample 0
    const size_t end = n + signal.size();
    auto emitUpTo = [&](size_t limit)
    {
        for (; emitted < std::min(limit, end); ++emitted)
        {
            const size_t slot = emitted & mask;
            if (emitted >= n)
                signal[emitted - n] = static_cast<float>(output[slot] / std::max(1e-9, weight[slot]));
            output[slot] = 0.0;
            weight[slot] = 0.0;
        }
    };
    std::vector<double> priori(bins, 0.0);
    std::vector<std::complex<double>> frame(n);
    for (size_t g = 0; g < frameCount; ++g)
    {
        if (g % kFramesPerPoll == 0)
            pollStop(stop);
        analysisFrame(signal, window, hop, g, frame);
        for (size_t j = 0; j < bins; ++j)
        {
            double gain = 1.0;
            if (noise[j] > 1e-20)
            {
                const double gamma = std::norm(frame[j]) / noise[j];
                const double xi = 0.04 * std::max(0.0, gamma - 1.0) + 0.96 * priori[j];
                gain = std::max(floorGain, xi / (xi + 1.0));
                priori[j] = gain * gain * gamma;
            }
            frame[j] *= gain;
            if (j > 0 && j < n / 2)
                frame[n - j] = std::conj(frame[j]);
        }
        fftRadix2(frame, true);
        const size_t origin = g * hop;
        for (size_t k = 0; k < n; ++k)
        {
            const size_t slot = (origin + k) & mask;
            output[slot] += frame[k].real() / static_cast<double>(n) * window[k];
            weight[slot] += window[k] * window[k];
        }
        emitUpTo((g + 1) * hop);
    }
    emitUpTo(end);
}

LevelAnalysis analyzeLevels(const std::vector<float>& signal, double rate, const StopCheck& stop)
{
    checkRate(rate);
    LevelAnalysis result;
    result.blockSize = std::max<uint64_t>(1, sampleCount(rate * 0.01));
    if (signal.empty())
        return result;

    const double omega = 439.822971502571 / rate;
    const double alpha = std::sin(omega) / 1.41421356237;
    const double cosine = std::cos(omega);
    // The numerator coefficients sum to zero, so a constant offset in the take does not count as
    // level.
    Biquad filter{(1.0 + cosine) / 2.0 / (1.0 + alpha), -(1.0 + cosine) / (1.0 + alpha),
                  (1.0 + cosine) / 2.0 / (1.0 + alpha), -2.0 * cosine / (1.0 + alpha),
                  (1.0 - alpha) / (1.0 + alpha)};

    const uint64_t size = result.blockSize;
    const size_t blocks = static_cast<size_t>((signal.size() + size - 1) / size);
    // The extra entry stays zero and lets the last block read a following block.
    std::vector<double> energy(blocks + 1, 0.0);
    for (size_t i = 0; i < signal.size(); ++i)
    {
        if (i % kSamplesPerPoll == 0)
            pollStop(stop);
        const double y = filter(signal[i]);
        energy[i / size] += y * y;
    }
    result.blockLevels.resize(blocks);
    for (size_t i = 0; i < blocks; ++i)
        result.blockLevels[i] =
            static_cast<float>(std::sqrt((energy[i] + energy[i + 1]) / (2.0 * static_cast<double>(size))));

    // percentile reorders its input, so it gets a copy; blockLevels must stay in time order.
    std::vector<float> scratch = result.blockLevels;
    const float p95 = percentile(scratch, 0.95);
    const float p02 = percentile(scratch, 0.02);
    const float p05 = percentile(scratch, 0.05);
    const float p10 = percentile(scratch, 0.1);
    result.liveThreshold = p95 * 0.0316f;
    result.deadThreshold = p95 * 0.01f;
    // A steady floor (the 10th percentile within 3 dB of the 2nd) is background: judge against it.
    if (p02 > 0.0f && p10 < p02 * 1.4125f)
    {
        // With p95 0.2, p02 0.01, p05 0.011 and p10 0.012 the floor is steady: liveThreshold
        // becomes 0.0348 instead of 0.0063, and deadThreshold 0.022 instead of 0.002.
        result.liveThreshold = std::min(p95 * 0.25f, std::max(p95 * 0.0316f, p05 * 3.162f));
        result.deadThreshold = std::max(2.0f * p05, p95 * 0.01f);
    }
    // For a nearly constant signal, twice p05 can exceed a quarter of p95, so the order is
    // enforced here.
    result.deadThreshold = std::min(result.deadThreshold, result.liveThreshold);
    return result;
}

float percentile(std::vector<float>& values, double q)
{
    if (values.empty())
        throw std::runtime_error("percentile of no values");
    const size_t last = values.size() - 1;
    // For 100 values and q 0.95 the rank is 94.
    const double rank = std::floor(static_cast<double>(last) * q);
    const size_t k = rank > 0.0 ? std::min(static_cast<size_t>(std::min(rank, 1e18)), last) : 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

std::vector<LivePiece> findLivePieces(const std::vector<float>& signal, const LevelAnalysis& levels)
{
    const uint64_t n = signal.size();
    if (n == 0)
        return {};
    if (environmentSet("KESTA_NO_SILENCE_SKIP"))
        return {LivePiece{0, n, true, true}};
    if (levels.blockSize == 0 || levels.blockLevels.size() != (n + levels.blockSize - 1) / levels.blockSize)
        throw std::runtime_error("level analysis does not match the signal");

    const std::vector<float>& level = levels.blockLevels;
    const uint64_t blockCount = level.size();
    const uint64_t blockSize = levels.blockSize;
    std::vector<LivePiece> pieces;
    uint64_t i = 0;
    while (i < blockCount)
    {
        if (!(level[i] > levels.deadThreshold))
        {
            ++i;
            continue;
        }
        const uint64_t runStart = i;
        uint64_t loud = 0, firstLoud = 0, lastLoud = 0;
        for (; i < blockCount && level[i] > levels.deadThreshold; ++i)
        {
            if (level[i] > levels.liveThreshold)
            {
                if (loud++ == 0)
                    firstLoud = i;
                lastLoud = i;
            }
        }
        const uint64_t runEnd = i;
        // Under 40 ms of loud audio is a click, not voice.
        if (loud < 4)
            continue;
        // Keeps up to 60 blocks of the run on either side of its loud part, then adds a margin
        // that may reach into silence. With 160-sample blocks, a run of blocks 190 to 319 that is
        // loud from 200 to 300 gives u 190 and v 320, so the piece covers samples 26400 to 55360.
        const uint64_t u = std::max(runStart, firstLoud >= 60 ? firstLoud - 60 : 0);
        const uint64_t v = std::min(lastLoud + 61, runEnd);

        LivePiece piece;
        piece.atSignalStart = u <= 1;
        piece.atSignalEnd = v + 1 >= blockCount;
        piece.start = (u >= 25 ? u - 25 : 0) * blockSize;
        piece.end = std::min((v + 26) * blockSize, n);
        // Margins of neighbouring runs can overlap; merging them keeps the pieces disjoint and in
        // order.
        if (!pieces.empty() && pieces.back().end >= piece.start)
        {
            pieces.back().end = std::max(pieces.back().end, piece.end);
            pieces.back().atSignalEnd = piece.atSignalEnd;
        }
        else
        {
            pieces.push_back(piece);
        }
    }
    return pieces;
}

std::vector<PlannedWindow> planWindows(const std::vector<LivePiece>& pieces, const LevelAnalysis& levels,
                                       uint64_t total, double rate, uint64_t maxLength)
{
    checkRate(rate);
    if (levels.blockSize == 0)
        throw std::runtime_error("invalid block size");
    const uint64_t b = maxLength;
    uint64_t c = sampleCount(contextSeconds() * rate);
    // Context on both sides then takes at most two thirds of a window, which leaves room for new
    // audio.
    if (b != 0 && b / 3 < c)
        c = b / 3;
    const uint64_t edge = sampleCount(rate * 0.25);

    std::vector<PlannedWindow> windows;
    for (const LivePiece& piece : pieces)
    {
        const uint64_t s = piece.start;
        const uint64_t t = piece.end;
        if (s > t || t > total)
            throw std::runtime_error("live piece outside the signal");
        // Limited to one less than the piece length, since a mirror around the edge sample cannot
        // reuse that sample.
        const uint64_t padLimit = t - s >= 2 ? std::min(t - s - 1, edge) : 0;
        uint64_t padIn = piece.atSignalStart && s == 0 ? padLimit : 0;
        uint64_t padOut = piece.atSignalEnd && t == total ? padLimit : 0;
        if (b != 0)
        {
            padIn = std::min(padIn, b / 8);
            padOut = std::min(padOut, b / 8);
        }

        for (uint64_t f = s;;)
        {
            PlannedWindow w;
            w.start = f;
            w.cutBefore = f > s;
            // Context reaches back no further than the start of the piece.
            w.contextBefore = f > s ? std::min(f - s, c) : 0;
            w.padBefore = f == s ? padIn : 0;
            w.pieceStart = s;
            w.pieceEnd = t;
            if (b == 0 || (t - f) + w.padBefore + w.contextBefore + padOut <= b)
            {
                w.end = t;
                w.padAfter = padOut;
                windows.push_back(w);
                break;
            }

            // Room for new audio once padding and context on both sides are set aside. For
            // maxLength 480000, c 32000, padding 4000 and a first window at 0 of a piece of
            // 1000000, budget is 444000, fill 399600, count 3 and ideal 333333; the cut is then
            // sought between 222333 and 444000.
            const uint64_t budget = b - w.padBefore - w.contextBefore - c;
            const uint64_t fill = budget * 9 / 10;
            const uint64_t count = (fill + (t - f) + padOut - 1) / (fill <= 1 ? 1 : fill);
            const uint64_t ideal = f + (t - f) / std::max<uint64_t>(count, 2);
            uint64_t latest = std::min(ideal + budget / 4, f + budget);
            // Stops early enough that a full context can still follow the cut.
            if (c < t && t - c < latest)
                latest = t - c;
            const uint64_t earliest = std::max(budget / 4 >= ideal ? 0 : ideal - budget / 4, f + budget / 5);

            uint64_t cut = earliest + levels.blockSize < latest ? quietCut(levels, ideal, earliest, latest)
                                                                : std::min(std::max(earliest, ideal), latest);
            // Forces the window forward by at least one sample; otherwise the loop could repeat
            // the same position.
            if (cut <= f)
                cut = std::min(f + std::max<uint64_t>(budget, 1), t);

            w.end = cut;
            w.contextAfter = std::min(t - cut, c);
            w.cutAfter = true;
            windows.push_back(w);
            f = cut;
        }
    }
    return windows;
}

void highPass16k(std::vector<float>& signal)
{
    const size_t n = signal.size();
    if (n < 8)
        return;
    // The extension reads pad samples beyond the edge sample, so pad cannot exceed n - 1.
    const size_t pad = std::min<size_t>(n - 1, 1600);
    std::vector<double> buffer(n + 2 * pad);
    // Odd extension keeps the ends continuous in value and slope, so the filter does not ring there.
    for (size_t k = 0; k < pad; ++k)
        buffer[k] = 2.0 * signal[0] - signal[pad - k];
    for (size_t i = 0; i < n; ++i)
        buffer[pad + i] = signal[i];
    for (size_t k = 0; k < pad; ++k)
        buffer[pad + n + k] = 2.0 * signal[n - 1] - signal[n - 2 - k];

    // The sections are built anew on each call, so both passes start with zero state. The first is
    // first-order, the other two second-order.
    auto runSections = [&buffer]
    {
        Biquad sections[] = {
            {0.96996064518384473, -0.96996064518384473, 0.0, -0.98132589049268815, 0.0},
            {1.0, -2.0, 1.0, -1.9696106864374547, 0.96996064525598436},
            {1.0, -2.0, 1.0, -1.9880652422382208, 0.9884184800471566},
        };
        for (Biquad& section : sections)
            for (double& x : buffer)
                x = section(x);
    };
    runSections();
    // Filtering the reversed signal cancels the phase shift of the first pass and applies the
    // attenuation twice. The second reversal restores time order.
    std::reverse(buffer.begin(), buffer.end());
    runSections();
    std::reverse(buffer.begin(), buffer.end());

    for (size_t i = 0; i < n; ++i)
        signal[i] = static_cast<float>(buffer[pad + i]);
}
} // namespace talmira
