/*
 * Estimates a pitch track at one value per 160 samples of 16 kHz audio, with 0 for unvoiced
 * frames, and prepares such tracks for use. The model route either hands raw audio to the model,
 * or computes a log-mel, runs it whole or in overlapping chunks, and decodes each row of 360
 * salience values to Hz. A second route needs no model and finds the period by autocorrelation.
 * Separate steps repair a finished track in place and quantise it to 255 levels. Nothing is kept
 * between calls except the tables of the mel front end, which are read-only once built.
 */
#include "engine/Pitch.h"
#include "engine/Fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "engine/OrtModel.h"

namespace talmira
{
namespace
{
constexpr int kFftSize = 1024;
// A real signal has a mirrored spectrum, so 513 of the 1024 bins hold all of it.
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kBands = 128;
constexpr int kHop = 160;
constexpr int kSalienceBins = 360;
constexpr double kCentsOffset = 1997.379408437619;
constexpr double kPi = std::numbers::pi;

double hzToMel(double hz)
{
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}

double melToHz(double mel)
{
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// Mirrors an index about the first or last sample without repeating it: with n = 10, -3 becomes 3
// and 10 becomes 8. One reflection is not enough for audio shorter than half a frame, so the clamp
// catches the rest: with n = 100, -512 becomes 512 and then 99. n must be at least 1.
int64_t reflect(int64_t s, int64_t n)
{
    if (s < 0)
        s = -s;
    else if (s >= n)
        s = 2 * n - s - 2;
    return std::clamp<int64_t>(s, 0, n - 1);
}

// The decoder reads rows of exactly 360 values, so another last dimension must not get through.
// needed is the number of values the caller will copy without further checks; 0 accepts a short
// output.
void checkSalienceShape(const std::vector<int64_t>& shape, size_t size, size_t needed)
{
    if (shape.empty() || shape.back() != kSalienceBins || size < needed)
        throw std::runtime_error("unexpected RMVPE output shape");
}

// The API is initialised here as well, since these functions can be called without a pipeline
// having been built.
Ort::MemoryInfo cpuMemory()
{
    detail::initOrtApi();
    return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

// The salience of the whole log-mel in one run.
std::vector<float> salienceWhole(const OrtModel& model, const std::vector<float>& mel, int64_t padded,
                                 const Ort::RunOptions* runOptions)
{
    const Ort::MemoryInfo memory = cpuMemory();
    NamedInputs inputs;
    const std::vector<int64_t> shape{1, kBands, padded};
    addFloatInput(model, inputs, memory, model.inputNames.at(0), mel, shape);
    std::vector<int64_t> outShape;
    std::vector<float> out = model.run(inputs, outShape, runOptions);
    checkSalienceShape(outShape, out.size(), 0);
    // Keeps whole rows only. Rows for the padded frames are still included; runRmvpe reads no more
    // than it was asked for.
    out.resize(out.size() / kSalienceBins * kSalienceBins);
    return out;
}

// The salience from a fixed-length session in chunks of m frames overlapping by 128; each seam takes
// 64 frames from either side, away from the chunk edges where the model lacks context.
std::vector<float> salienceChunked(const OrtModel& model, int64_t m, const std::vector<float>& mel,
                                   int64_t frames, int64_t padded, const Ort::RunOptions* runOptions)
{
    // The step is m - 128, so a smaller m would never advance and the loop would not end.
    if (m <= 128)
        throw std::runtime_error("invalid accelerated pitch frame count");
    const Ort::MemoryInfo memory = cpuMemory();
    std::vector<float> salience(static_cast<size_t>(frames) * kSalienceBins, 0.0f);
    std::vector<float> chunk(static_cast<size_t>(kBands * m));
    const std::vector<int64_t> shape{1, kBands, m};
    // With 2000 frames and m = 1120, the first chunk supplies rows 0 to 1055. The second starts at
    // 992, has 1008 valid frames and supplies rows 1056 to 1999. The seams meet exactly, because
    // both sides compute k + m - 64.
    for (int64_t k = 0;;)
    {
        // The buffer is reused, so without this a short last chunk would carry frames of the
        // previous one in its tail.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        const int64_t valid = std::min(frames - k, m);
        // Both buffers store one band after another but with different strides: padded in the full
        // mel, m in the chunk.
        for (int64_t band = 0; band < kBands; ++band)
            std::copy_n(mel.begin() + band * padded + k, valid, chunk.begin() + band * m);

        NamedInputs inputs;
        addFloatInput(model, inputs, memory, model.inputNames.at(0), chunk, shape);
        std::vector<int64_t> outShape;
        const std::vector<float> out = model.run(inputs, outShape, runOptions);
        checkSalienceShape(outShape, out.size(), static_cast<size_t>(valid) * kSalienceBins);

        // A further chunk is needed only if frames remain past this one. It then starts 128 frames
        // before this one's end, so it holds more than 128 valid frames and its first 64 can be
        // given up.
        const bool more = k + m < frames;
        const int64_t lo = k != 0 ? 64 : 0;
        const int64_t hi = more ? m - 64 : valid;
        for (int64_t r = lo; r < hi; ++r)
            std::copy_n(out.begin() + r * kSalienceBins, kSalienceBins,
                        salience.begin() + (k + r) * kSalienceBins);
        if (!more)
            break;
        k += m - 128;
    }
    return salience;
}

// Returns the model's output as it is, without decoding or resizing. The shape follows the
// declared rank: n samples alone, or a batch of one.
std::vector<float> runAudioModel(const OrtModel& model, const std::vector<float>& audio,
                                 const Ort::RunOptions* runOptions)
{
    const Ort::MemoryInfo memory = cpuMemory();
    const int64_t n = static_cast<int64_t>(audio.size());
    const std::vector<int64_t> shape =
        model.inputShapes.at(0).size() == 1 ? std::vector<int64_t>{n} : std::vector<int64_t>{1, n};
    NamedInputs inputs;
    addFloatInput(model, inputs, memory, model.inputNames.at(0), audio, shape);
    std::vector<int64_t> outShape;
    return model.run(inputs, outShape, runOptions);
}

bool takesMel(const OrtModel& model)
{
    return !model.inputShapes.empty() && model.inputShapes[0].size() == 3 &&
           model.inputShapes[0][1] == kBands;
}

// Signed distance from y to x, 12 for an octave up. Both must be positive, so callers test for
// voicing first.
float semitones(float x, float y)
{
    return 12.0f * std::log2(x / y);
}

// Halves or doubles short runs an octave away from both neighbours.
int repairJumps(std::vector<float>& f0)
{
    const size_t n = f0.size();
    int changed = 0;
    if (n <= 1)
        return 0;
    for (size_t i = 1; i < n; ++i)
    {
        const float prev = f0[i - 1];
        if (!(prev > 0.0f && f0[i] > 0.0f))
            continue;
        const float jump = semitones(f0[i], prev);
        // Accepts jumps of 10 to 14 semitones either way. The last frame is never changed, as it
        // has no right neighbour to confirm the error.
        if (std::fabs(std::fabs(jump) - 12.0f) > 2.0f || i + 1 >= n)
            continue;
        size_t end = i + 1;
        // May count up to seven frames, one more than is repaired, so that a longer run is
        // recognised and left alone as a real change of register.
        while (end < n && end - i - 1 < 6 && f0[end] > 0.0f && std::fabs(semitones(f0[end], f0[i])) < 3.0f)
            ++end;
        const size_t length = end - i;
        // The pitch has to return to within 3 semitones of where it left. In 100, 200, 201, 101
        // the two middle frames are halved to 100 and 100.5; had the track stayed near 200,
        // nothing would change.
        if (end < n && length <= 6 && f0[end] > 0.0f && std::fabs(semitones(f0[end], prev)) <= 3.0f)
        {
            const float factor = jump > 0.0f ? 0.5f : 2.0f;
            for (size_t k = i; k < end; ++k)
                f0[k] *= factor;
            changed += static_cast<int>(length);
            i = end; // the loop's step moves past the frame that ended the run
        }
    }
    return changed;
}

// Bridges gaps of up to 3 frames between voiced frames less than 2 semitones apart, log-linearly.
int fillGaps(std::vector<float>& f0)
{
    const size_t n = f0.size();
    int changed = 0;
    if (n <= 1)
        return 0;
    for (size_t i = 1; i < n; ++i)
    {
        // Only the first unvoiced frame after a voiced one starts a gap, so silence at the start
        // of the track is never filled.
        if (!(f0[i] <= 0.0f && f0[i - 1] > 0.0f))
            continue;
        size_t next = i;
        while (next < n && !(f0[next] > 0.0f))
            ++next;
        // Silence up to the end has no right side to interpolate towards.
        if (next == n)
            break;
        const float c = f0[i - 1];
        const float d = f0[next];
        const size_t gap = next - i;
        if (gap <= 3 && std::fabs(semitones(d, c)) < 2.0f)
        {
            const float lc = std::log(c);
            const float ld = std::log(d);
            // Equal steps in log frequency are equal musical steps. Between 100 and 110 Hz, two
            // missing frames become about 103.2 and 106.6.
            for (size_t t = 1; t <= gap; ++t)
                f0[i - 1 + t] =
                    std::exp(lc + static_cast<float>(t) * (ld - lc) / static_cast<float>(gap + 1));
            changed += static_cast<int>(gap);
        }
        i = next;
    }
    return changed;
}

// Clears voiced runs of one or two frames with nothing voiced within 5 frames on either side.
int removeBlips(std::vector<float>& f0)
{
    const size_t n = f0.size();
    int changed = 0;
    auto unvoiced = [&f0](size_t from, size_t to)
    {
        for (size_t k = from; k < to; ++k)
            if (f0[k] > 0.0f)
                return false;
        return true;
    };
    for (size_t i = 0; i < n;)
    {
        if (!(f0[i] > 0.0f))
        {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && f0[end] > 0.0f)
            ++end;
        const size_t length = end - i;
        // Near the ends of the track the 5-frame margins are cut short, so a lone blip on the
        // first or last frame is cleared too.
        if (length <= 2 && unvoiced(i >= 5 ? i - 5 : 0, i) && unvoiced(end, std::min(n, end + 5)))
        {
            std::fill(f0.begin() + static_cast<std::ptrdiff_t>(i),
                      f0.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
            changed += static_cast<int>(length);
        }
        i = end;
    }
    return changed;
}
} // namespace

RmvpeMel::RmvpeMel()
    : window(kFftSize), melFilters(static_cast<size_t>(kBands) * kBins, 0.0f), bandStart(kBands, 0),
      bandEnd(kBands, 0)
{
    // Dividing by kFftSize gives the periodic Hann window, unlike the symmetric one in
    // estimatePitchCpu.
    for (int i = 0; i < kFftSize; ++i)
        window[i] = (1.0 - std::cos(2.0 * kPi * i / kFftSize)) / 2.0;

    const double low = hzToMel(30.0);
    const double high = hzToMel(8000.0);
    std::vector<double> edges(kBands + 2);
    // 130 edges spaced evenly in mel from 30 to 8000 Hz leave 129 steps. Each band spans three
    // neighbouring edges, so adjacent triangles overlap by half.
    for (int k = 0; k < kBands + 2; ++k)
        edges[k] = melToHz(low + k * (high - low) / 129.0);
    for (int b = 0; b < kBands; ++b)
    {
        const double lower = edges[b];
        const double centre = edges[b + 1];
        const double upper = edges[b + 2];
        for (int i = 0; i < kBins; ++i)
        {
            const double f = i * 8000.0 / 512.0;
            // The lower of the rising and falling slopes forms a triangle of height 1 at the
            // centre; outside the band it is zero or negative and is not stored.
            const double weight = std::min((f - lower) / (centre - lower), (upper - f) / (upper - centre));
            if (weight > 0.0)
            {
                melFilters[static_cast<size_t>(b) * kBins + i] = static_cast<float>(weight);
                // An end of 0 means no bin has been found yet, since a stored end is at least 1.
                // Band 0 spans about 30 to 58.6 Hz; with bins 15.625 Hz apart it gets bins 2 and
                // 3, so start 2 and end 4.
                if (bandEnd[b] == 0)
                    bandStart[b] = i;
                bandEnd[b] = i + 1;
            }
        }
    }
}

// Output is band by band, padded values each. Columns from frames onwards stay 0 and exist only to
// reach a multiple of 32.
std::vector<float> RmvpeMel::logMel(const std::vector<float>& audio, int64_t& frames, int64_t& padded) const
{
    if (audio.empty())
        throw std::runtime_error("empty audio");
    const int64_t n = static_cast<int64_t>(audio.size());
    frames = n / kHop + 1;
    // Always at least frames. 16000 samples give 101 frames and 128 columns; 31 full hops give 32
    // of both, and one hop more moves on to 64.
    padded = (n / kHop) / 32 * 32 + 32;
    std::vector<float> mel(static_cast<size_t>(kBands * padded), 0.0f);

    const FftPlan& fft = fftPlan(kFftSize);
    std::vector<std::complex<double>> spectrum(kFftSize);
    std::vector<double> power(kBins);
    for (int64_t i = 0; i < frames; ++i)
    {
        // Frame i is centred on sample i * 160, so the first and last frames reach past the signal
        // and take mirrored samples.
        const int64_t origin = i * kHop - kFftSize / 2;
        for (int k = 0; k < kFftSize; ++k)
            spectrum[k] = {audio[static_cast<size_t>(reflect(origin + k, n))] * window[k], 0.0};
        fft.transform(spectrum, false);
        for (int j = 0; j < kBins; ++j)
            power[j] = std::norm(spectrum[j]);
        for (int b = 0; b < kBands; ++b)
        {
            const float* weights = melFilters.data() + static_cast<size_t>(b) * kBins;
            double sum = 0.0;
            for (int j = bandStart[b]; j < bandEnd[b]; ++j)
                sum += weights[j] * power[j];
            // The floor keeps silence finite, at about -11.5, where the logarithm of 0 would be
            // minus infinity.
            mel[static_cast<size_t>(b * padded + i)] = static_cast<float>(std::log(std::max(sum, 1e-5)));
        }
    }
    return mel;
}

std::vector<float> runRmvpe(const RmvpeSessions& sessions, const std::vector<float>& audio,
                            int64_t frameCount)
{
    if (sessions.pitchModel == nullptr)
        throw std::runtime_error("no pitch model");
    const OrtModel& model = *sessions.pitchModel;
    // Such a model determines the length of its own output, so frameCount has no effect on this
    // route.
    if (!takesMel(model))
        return runAudioModel(model, audio, sessions.runOptions);

    if (frameCount <= 0)
        return {};
    // A pipeline builds the front end once; a caller without one gets a temporary.
    std::unique_ptr<RmvpeMel> ownMel;
    if (sessions.rmvpeMel == nullptr)
        ownMel = std::make_unique<RmvpeMel>();
    const RmvpeMel& front = sessions.rmvpeMel != nullptr ? *sessions.rmvpeMel : *ownMel;
    int64_t frames = 0;
    int64_t padded = 0;
    const std::vector<float> mel = front.logMel(audio, frames, padded);
    // The fixed-length session is used only when both its pointer and its frame count are set.
    const std::vector<float> salience = sessions.rmvpeAccel != nullptr && sessions.rmvpeAccelFrames > 0
                                            ? salienceChunked(*sessions.rmvpeAccel, sessions.rmvpeAccelFrames,
                                                              mel, frames, padded, sessions.runOptions)
                                            : salienceWhole(model, mel, padded, sessions.runOptions);

    const size_t rows = salience.size() / kSalienceBins;
    std::vector<float> track(static_cast<size_t>(frameCount), 0.0f);
    // The track has exactly frameCount entries: surplus rows from padding are ignored, and frames
    // without a row stay unvoiced.
    for (size_t i = 0; i < track.size() && i < rows; ++i)
        track[i] = decodeSalience(salience.data() + i * kSalienceBins);
    return track;
}

// Row must point to 360 values. A peak of 0.03 or less means unvoiced.
float decodeSalience(const float* row)
{
    const float* peak = std::max_element(row, row + kSalienceBins);
    const int l = static_cast<int>(peak - row);
    if (*peak <= 0.03f)
        return 0.0f;
    double weighted = 0.0;
    double total = 0.0;
    // Averages up to nine bins around the peak by weight, which resolves finer than the 20-cent
    // grid and keeps distant secondary peaks out. Bin 180 alone gives about 253.6 Hz; equal weight
    // on 180 and 181 gives about 255.1.
    for (int b = std::max(0, l - 4); b < std::min(kSalienceBins, l + 5); ++b)
    {
        weighted += static_cast<double>(row[b]) * (20.0 * b + kCentsOffset);
        total += row[b];
    }
    if (!(total > 0.0))
        return 0.0f;
    return static_cast<float>(10.0 * std::pow(2.0, weighted / total / 1200.0));
}

float decodeSalience(const std::vector<float>& row)
{
    if (row.size() < kSalienceBins)
        throw std::runtime_error("salience row needs 360 values");
    return decodeSalience(row.data());
}

// Expects 16 kHz audio. Frames that are silent, weakly periodic or outside the lag range stay 0,
// and frames past the end of the audio come out silent too.
std::vector<float> estimatePitchCpu(const std::vector<float>& audio, int64_t count, const StopCheck& stop)
{
    if (count < 0)
        throw std::runtime_error("invalid frame count");
    constexpr int kLength = 1024;
    constexpr int kMinLag = 15;  // 1100 Hz
    constexpr int kMaxLag = 320; // 50 Hz
    std::vector<double> window(kLength);
    for (int k = 0; k < kLength; ++k)
        window[k] = (1.0 - std::cos(2.0 * kPi * k / (kLength - 1))) / 2.0;

    const int64_t n = static_cast<int64_t>(audio.size());
    std::vector<float> track(static_cast<size_t>(count), 0.0f);
    std::vector<double> x(kLength);
    // r from one lag below the range to one above, so the ends can be judged as peaks too.
    std::vector<double> r(kMaxLag + 2, 0.0);
    for (int64_t j = 0; j < count; ++j)
    {
        // A frame is about a third of a millisecond of work.
        if (j % 32 == 0)
            pollStop(stop);
        const int64_t origin = j * kHop - kLength / 2;
        double energy = 0.0;
        for (int k = 0; k < kLength; ++k)
        {
            const int64_t s = origin + k;
            // Samples outside the signal count as zero here, where logMel mirrors them.
            x[k] = (s >= 0 && s < n ? audio[static_cast<size_t>(s)] : 0.0) * window[k];
            energy += x[k] * x[k];
        }
        // Also protects the division by energy below.
        if (energy < 1e-8)
            continue;
        for (int lag = kMinLag - 1; lag <= kMaxLag + 1; ++lag)
        {
            double sum = 0.0;
            for (int k = 0; k + lag < kLength; ++k)
                sum += x[k] * x[k + lag];
            // Relative to the frame's energy, so the 0.3 threshold means the same for quiet and
            // loud frames.
            r[lag] = sum / energy;
        }
        // Only a peak of r is a period: on the slope of the zero-lag peak r can be larger than at the
        // true period of a low tone.
        auto isPeak = [&r](int lag) { return r[lag] > r[lag - 1] && r[lag] >= r[lag + 1]; };
        // A true peak at the shortest lag means a period at or below it, outside the range; every later
        // peak is then a multiple of that period. No estimate rather than a subharmonic.
        if (isPeak(kMinLag) && r[kMinLag] >= 0.3)
            continue;
        int best = 0;
        for (int lag = kMinLag; lag <= kMaxLag; ++lag)
        {
            // A strict comparison keeps the shorter of two equally strong lags, and so the higher
            // pitch.
            if (isPeak(lag) && r[lag] > 0.0 && (best == 0 || r[lag] > r[best]))
                best = lag;
        }
        if (best == 0 || r[best] < 0.3 || best == kMinLag || best == kMaxLag)
            continue;
        const double a = r[best - 1];
        const double b = r[best];
        const double c = r[best + 1];
        const double d = a - 2.0 * b + c;
        // Places the maximum of a parabola through the three points. Values 0.7, 0.9 and 0.8
        // around lag 80 give 80.17, about 199.6 Hz. A nearly flat triple keeps the whole lag
        // instead of dividing by almost zero.
        const double refined = std::fabs(d) > 1e-12 ? best + 0.5 * (a - c) / d : best;
        track[static_cast<size_t>(j)] = static_cast<float>(16000.0 / refined);
    }
    return track;
}

// Jumps are repaired first, so they are judged on estimated frames and not on values that fillGaps
// interpolated. Returns the number of changes made by all three steps.
int repairOctaveJumps(std::vector<float>& track)
{
    int changed = repairJumps(track);
    changed += fillGaps(track);
    changed += removeBlips(track);
    return changed;
}

// Gives each frame twice: as a level from 1 to 255, spaced evenly in mel between 50 and 1100 Hz,
// and as the unrounded Hz value.
void coarsePitch(const std::vector<float>& track, std::vector<int64_t>& coarse, std::vector<float>& pitchf)
{
    const double melMin = 1127.0 * std::log(1.0 + 50.0 / 700.0);
    const double melMax = 1127.0 * std::log(1.0 + 1100.0 / 700.0);
    coarse.resize(track.size());
    pitchf.resize(track.size());
    for (size_t i = 0; i < track.size(); ++i)
    {
        const double f0 = track[i];
        pitchf[i] = track[i];
        // Unvoiced frames share level 1 with pitches at or below 50 Hz; only pitchf tells them
        // apart.
        if (!(f0 > 0.0))
        {
            coarse[i] = 1;
            continue;
        }
        const double mel = 1127.0 * std::log(1.0 + f0 / 700.0);
        // 220 Hz is about 308 mel. With limits of about 77.8 and 1064.4 this gives 60.3, so level
        // 60. Pitches beyond the limits are held at 1 or 255.
        const double value = std::clamp((mel - melMin) * 254.0 / (melMax - melMin) + 1.0, 1.0, 255.0);
        coarse[i] = static_cast<int64_t>(std::round(value));
    }
}
} // namespace talmira
