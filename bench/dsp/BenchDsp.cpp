// Prints, in one run, the resampler's speed against libsamplerate's best sinc converter on the same
// signals, and the speed of the CPU pitch estimator, the log-mel front end and the denoiser.
// Usage: bench_dsp [seconds of audio per signal, default 10]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include <samplerate.h>

#include "engine/Conditioning.h"
#include "engine/Pitch.h"
#include "engine/Resampler.h"

namespace
{
using Clock = std::chrono::steady_clock;

// Best time of repeated runs (at least three, until half a second has been spent), in seconds.
double bestTime(const std::function<void()>& work)
{
    // Any real run is shorter than this, so the first one replaces it.
    double best = 1e30;
    double spent = 0.0;
    for (int run = 0; run < 3 || spent < 0.5; ++run)
    {
        const auto start = Clock::now();
        work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::min(best, seconds);
        spent += seconds;
        // The run index starts at 0, so 51 runs are the ceiling. Work of 1 ms ends here after
        // about 51 ms, without reaching the half second.
        if (run >= 50)
            break;
    }
    return best;
}

// A voice-like test signal: a harmonic tone with a slow vibrato over light noise.
std::vector<float> voice(double rate, double seconds)
{
    // The seed is fixed, so two calls with the same rate and length give identical samples within
    // a build.
    std::mt19937 generator(42);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<float> out(static_cast<size_t>(rate * seconds));
    double phase = 0.0;
    for (size_t i = 0; i < out.size(); ++i)
    {
        const double t = double(i) / rate;
        // The phase is accumulated sample by sample because the pitch moves between 160 and 200
        // Hz. Computing it as frequency times t would add the drift of the frequency itself and
        // distort the vibrato.
        phase += 2.0 * std::numbers::pi * (180.0 + 20.0 * std::sin(2.0 * std::numbers::pi * 5.0 * t)) / rate;
        double v = 0.0;
        for (int k = 1; k <= 10; ++k)
            v += 0.3 / k * std::sin(k * phase);
        out[i] = static_cast<float>(v + noise(generator));
    }
    return out;
}

// Converts one mono signal in a single call and returns just the samples produced. A library error
// aborts the program, so a failed conversion can never be reported as a fast one.
std::vector<float> libsamplerateBest(const std::vector<float>& in, double from, double to)
{
    // Rounded up, plus 16 spare frames: 441,000 samples from 44.1 to 16 kHz get room for 160,016.
    std::vector<float> out(static_cast<size_t>(std::ceil(in.size() * to / from)) + 16);
    SRC_DATA data{};
    data.data_in = in.data();
    data.data_out = out.data();
    data.input_frames = static_cast<long>(in.size());
    // This is the capacity on input. The count actually written comes back in output_frames_gen,
    // which trims the vector below.
    data.output_frames = static_cast<long>(out.size());
    data.end_of_input = 1;
    data.src_ratio = to / from;
    if (src_simple(&data, SRC_SINC_BEST_QUALITY, 1) != 0)
        std::abort();
    out.resize(static_cast<size_t>(data.output_frames_gen));
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // Written as a negation so that NaN is refused along with zero and negative lengths. Text that
    // is no number also ends here, since atof turns it into 0.
    if (!(seconds > 0.0))
    {
        std::fprintf(stderr, "usage: bench_dsp [seconds]\n");
        return 2;
    }
    std::printf("bench_dsp: %.1f s of audio per signal, best of repeated runs, one thread\n\n", seconds);

    std::printf("resampler                      first call   polyphase   libsamplerate best   speed-up\n");
    const struct
    {
        double from, to;
        int quality;
    } conversions[] = {{48000, 16000, 0}, {44100, 16000, 0}, {40000, 16000, 0}, {16000, 44100, 1},
                       {16000, 48000, 1}, {40000, 44100, 1}, {40000, 48000, 1}};
    for (const auto& c : conversions)
    {
        const std::vector<float> in = voice(c.from, seconds);
        // The first call of a rate pair also designs its filter.
        const auto start = Clock::now();
        // Storing the size in a volatile keeps the optimiser from dropping calls whose results are
        // otherwise unused.
        volatile size_t sink = talmira::resample(in, c.from, c.to, c.quality).size();
        const double first = std::chrono::duration<double>(Clock::now() - start).count();
        // This has to follow the single timed call above: the filter for the pair has been
        // designed by now, so these runs time the conversion alone.
        const double ours = bestTime([&] { sink = talmira::resample(in, c.from, c.to, c.quality).size(); });
        const double theirs = bestTime([&] { sink = libsamplerateBest(in, c.from, c.to).size(); });
        (void)sink;
        std::printf("  %6.0f -> %6.0f Hz, q%d   %8.1f ms  %7.1f x RT   %10.1f x RT   %7.1f x\n", c.from, c.to,
                    c.quality, first * 1e3, seconds / ours, seconds / theirs, theirs / ours);
    }

    const std::vector<float> at16k = voice(16000, seconds);
    // A frame is 160 samples, or 10 ms at 16 kHz, so 10 s of audio make 1000 frames.
    const int64_t frames = static_cast<int64_t>(at16k.size() / 160);
    const double pitchTime = bestTime([&] { (void)talmira::estimatePitchCpu(at16k, frames); });
    std::printf("\nCPU pitch estimator: %.0f frames/s (%.1f x real time)\n", double(frames) / pitchTime,
                seconds / pitchTime);

    // Built once before the timing, so its construction is not part of the figure.
    const talmira::RmvpeMel mel;
    int64_t melFrames = 0, padded = 0;
    const double melTime = bestTime([&] { (void)mel.logMel(at16k, melFrames, padded); });
    std::printf("log-mel front end:   %.0f frames/s (%.1f x real time)\n", double(melFrames) / melTime,
                seconds / melTime);

    const std::vector<float> at48k = voice(48000, seconds);
    const double denoiseTime = bestTime([&] { (void)talmira::denoise(at48k, 48000, 12.0); });
    std::printf("denoiser at 48 kHz:  %.1f x real time\n", seconds / denoiseTime);
    // The filter works in place, so it gets its own copy. Runs after the first filter samples that
    // are already filtered, which keeps the copying out of the measured time.
    std::vector<float> window = at16k;
    const double highPassTime = bestTime([&] { talmira::highPass16k(window); });
    std::printf("high-pass at 16 kHz: %.1f x real time\n", seconds / highPassTime);
    return 0;
}
