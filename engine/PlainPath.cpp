/*
 * Converts a whole signal, either in one window or in overlapping windows, and returns it at the
 * output rate. skipSilence finds the stretches to convert, planPlainWindows cuts them into windows
 * that overlap by the crossfade, and the window workers fill one slot per window. processPlain
 * then lays the slots into the output in window order; the crossfade depends on that order, since
 * a continuing window blends with what the window before it wrote.
 */
#include "engine/Environment.h"
#include "engine/Pipeline.h"
#include "engine/WindowJobs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace talmira
{
namespace
{
// A stretch of the input that holds sound.
struct SoundSegment
{
    int64_t start = 0;
    int64_t length = 0;
};

struct PlainWindow
{
    int64_t start = 0;
    int64_t length = 0;
    bool continues = false; // not the first window of its segment
    int64_t segmentEnd = 0;
};

// Sound segments by a simple peak gate, with margins; silence is skipped only when a second or more of it.
std::vector<SoundSegment> skipSilence(const std::vector<float>& x, double r)
{
    const auto n = static_cast<int64_t>(x.size());
    if (n == 0 || environmentSet("KESTA_NO_SILENCE_SKIP"))
        return {SoundSegment{0, n}};
    const int64_t block = std::max<int64_t>(1, std::llround(r * 0.01));
    const int64_t before = std::llround(r * 0.25), after = std::llround(r * 0.4), gap = std::llround(r);
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::abs(v));
    // Relative for quiet input, fixed for the rest: a peak of 0.01 gives 0.0001, any peak above
    // 0.032 gives 0.00032.
    const float threshold = std::min(peak * 0.01f, 0.00032f);
    std::vector<SoundSegment> segments;
    for (int64_t l = 0; l < n; l += block)
    {
        const int64_t e = std::min(l + block, n);
        float blockPeak = 0.0f;
        for (int64_t i = l; i < e; ++i)
            blockPeak = std::max(blockPeak, std::abs(x[static_cast<std::size_t>(i)]));
        // The comparison is strict, so an all-zero signal, whose threshold is 0, passes no block
        // and yields no segments.
        if (!(blockPeak > threshold))
            continue;
        const int64_t s = l > before ? l - before : 0;
        const int64_t end = std::min(e + after, n);
        // Example at 16 kHz: sound only in block 32000 ... 32160 gives the segment 28000 ...
        // 38560. Later sound opens a new segment only if its own margin starts beyond 54560;
        // otherwise this one grows to cover both.
        if (segments.empty() || s > segments.back().start + segments.back().length + gap)
            segments.push_back({s, end - s});
        else
            segments.back().length = end - segments.back().start;
    }
    if (segments.empty())
        return segments;
    int64_t kept = 0;
    for (const SoundSegment& s : segments)
        kept += s.length;
    if (n - kept < std::llround(r))
        return {SoundSegment{0, n}};
    return segments;
}

// A segment longer than W is cut every hop samples until a window reaches its end: 0 ... 100 with
// W 40 and hop 30 gives 0 ... 40, 30 ... 70 and 60 ... 100. hop must then be positive, or the loop
// would not end. W 0 means one window per segment.
std::vector<PlainWindow> planPlainWindows(const std::vector<SoundSegment>& segments, int64_t W, int64_t hop)
{
    std::vector<PlainWindow> windows;
    for (const SoundSegment& seg : segments)
    {
        const int64_t S = seg.start + seg.length;
        if (W != 0 && W < seg.length)
        {
            for (int64_t q = seg.start;; q += hop)
            {
                windows.push_back({q, std::min(S - q, W), q > seg.start, S});
                if (q + W >= S)
                    break;
            }
        }
        else
            windows.push_back({seg.start, seg.length, false, S});
    }
    return windows;
}
} // namespace

ProcessResult Pipeline::processPlain(const std::vector<float>& x, double r, const ProcessCallbacks& callbacks)
{
    ProcessResult result;
    const double R = options.outputRate > 0.0 ? options.outputRate : r;
    result.outputRate = R;
    // Clears the stop of an earlier run; a terminate flag left set would make ONNX Runtime end the
    // next run that uses these options.
    run.cancelled.exchange(false);
    run.options.UnsetTerminate();
    const auto n = static_cast<int64_t>(x.size());
    const auto outLen =
        static_cast<std::size_t>(std::max<int64_t>(0, std::llround(static_cast<double>(n) * R / r)));

    const int64_t W = windowLength(options, models.synthFrames, r, n);
    const int64_t K = std::llround(r * options.crossfadeSeconds);

    const std::vector<SoundSegment> segments = skipSilence(x, r);
    const bool wholeSignal = segments.size() == 1 && segments[0].start == 0 && segments[0].length == n;
    if (segments.empty())
    {
        result.audio.assign(outLen, 0.0f);
        if (callbacks.onProgress)
            callbacks.onProgress(1.0f);
        return result;
    }

    double nativeRate = 0.0;
    if (wholeSignal && (W >= n || W == 0))
    {
        if (callbacks.shouldCancel && callbacks.shouldCancel())
            return ProcessResult{{}, R, 0.0, 0, true, {}};
        if (callbacks.onProgress)
            callbacks.onProgress(0.0f);
        run.parallelWindows = windowMayRunPitchAside(1);
        try
        {
            result.audio = processWindow(x, r, R, nativeRate, &result.track);
        }
        catch (...)
        {
            // A cancel can surface here as an exception, so run.cancelled decides between a
            // cancelled result and a real error.
            run.parallelWindows = false;
            if (run.cancelled.load())
                return ProcessResult{{}, R, 0.0, 0, true, {}};
            throw;
        }
        run.parallelWindows = false;
        result.windowCount = 1;
        if (callbacks.onProgress)
            callbacks.onProgress(1.0f);
    }
    else
    {
        // The hop W - K has to stay above 0; with W 0 the hop is not used.
        if (W != 0 && K >= W)
            throw std::runtime_error("xfade must be shorter than the window");
        const std::vector<PlainWindow> windows = planPlainWindows(segments, W, W - K);
        WindowJobs jobs{*this,
                        callbacks,
                        [&](std::size_t i)
                        {
                            const PlainWindow& w = windows[i];
                            return std::vector<float>(x.begin() + w.start, x.begin() + w.start + w.length);
                        },
                        r,
                        R,
                        static_cast<int32_t>(windows.size())};
        // Sized before the workers start; the assembly below reads slot k as the output of window
        // k.
        jobs.slots.resize(windows.size());
        run.parallelWindows = windowMayRunPitchAside(windows.size());
        try
        {
            runWindowWorkers(jobs, windowWorkerCount(models.windowWorkers, windows.size()));
        }
        catch (...)
        {
            run.parallelWindows = false;
            throw;
        }
        run.parallelWindows = false;
        // Looked at before the stop flag, so a failed run throws instead of passing for a
        // cancelled one. Errors that come with a cancel are dropped.
        if (jobs.firstError && !run.cancelled.load())
            std::rethrow_exception(jobs.firstError);
        if (jobs.stop.load() || run.cancelled.load())
            return ProcessResult{{}, R, 0.0, 0, true, {}};

        const int64_t fade = std::llround(R * 0.01);
        const int64_t xf = std::llround(R * options.crossfadeSeconds);
        // With silence skipped, the buffer starts as zeros at full length, so the gaps between
        // segments stay silent.
        std::vector<float> out = wholeSignal ? std::vector<float>() : std::vector<float>(outLen, 0.0f);
        for (std::size_t k = 0; k < windows.size(); ++k)
        {
            const PlainWindow& w = windows[k];
            std::vector<float>& O = jobs.slots[k].audio;
            if (jobs.slots[k].nativeRate > 0.0)
                nativeRate = jobs.slots[k].nativeRate;
            result.track.insert(result.track.end(), jobs.slots[k].track.begin(), jobs.slots[k].track.end());
            const auto p = static_cast<std::size_t>(std::llround(static_cast<double>(w.start) * R / r));
            const auto size = static_cast<int64_t>(O.size());
            if (!wholeSignal && fade > 0)
            {
                // Only edges that border skipped silence get the 10 ms ramp; the signal's own
                // start and end keep their level. At 48 kHz fade is 480, so sample 240 is halved.
                if (!w.continues && w.start != 0)
                    for (int64_t j = 0; j < std::min(size, fade); ++j)
                        O[static_cast<std::size_t>(j)] *= static_cast<float>(j) / static_cast<float>(fade);
                if (w.start + w.length >= w.segmentEnd && w.segmentEnd < n)
                    for (int64_t j = 0; j < std::min(size, fade); ++j)
                        O[static_cast<std::size_t>(size - 1 - j)] *=
                            static_cast<float>(j) / static_cast<float>(fade);
            }
            if (out.size() < p + O.size())
                out.resize(p + O.size(), 0.0f);
            for (std::size_t j = 0; j < O.size(); ++j)
            {
                if (w.continues && static_cast<int64_t>(j) < xf)
                {
                    // Equal-power blend: theta runs from 0 towards pi/2, so the first sample is
                    // still the earlier window's, and halfway both weigh about 0.707. Past xf the
                    // new window overwrites the earlier one.
                    const float theta = (static_cast<float>(j) / static_cast<float>(xf)) * 1.5707963f;
                    out[p + j] = std::sin(theta) * O[j] + std::cos(theta) * out[p + j];
                }
                else
                    out[p + j] = O[j];
            }
        }
        result.windowCount = static_cast<int32_t>(windows.size());
        result.audio = std::move(out);
        if (callbacks.onProgress)
            callbacks.onProgress(1.0f);
    }
    // Cuts or zero-pads to the exact length, whatever the windows added up to: 16001 samples at 16
    // kHz become 48003 at 48 kHz.
    result.audio.resize(outLen, 0.0f);
    result.nativeRate = nativeRate;
    return result;
}
} // namespace talmira
