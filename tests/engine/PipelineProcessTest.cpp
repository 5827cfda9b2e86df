// Whole-signal conversion through a pass-through voice: windows, stitching, pieces, lengths, progress,
// cancellation and errors.
#include "PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talmira
{
namespace
{
using test::model;

// Sets the window length and a single thread; the other options keep their defaults. A length of 0
// makes the whole take one window, which the tests use as the reference for windowed runs.
PipelineOptions passOptions(double windowSeconds)
{
    PipelineOptions o;
    o.windowSeconds = windowSeconds;
    o.threads = 1;
    return o;
}

class PipelineProcessTest : public ::testing::Test
{
  protected:
    // As a fixture member this exists before the test body starts and goes after it ends, so the
    // APPDATA redirection covers the whole life of each pipeline built in a body.
    test::IsolatedAppData appData;
    Pipeline makePipeline(const PipelineOptions& o, const std::string& synth = "passthrough",
                          const std::string& content = "content_768_3d")
    {
        return Pipeline(model(content), model(synth), "", "", o);
    }
};

// Finds the largest jump between neighbouring samples inside [from, to), with `to` clipped to the
// signal's length. For {0, 0.2, -0.1} it gives 0.3; a range with fewer than two samples gives 0.
float largestStep(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    float step = 0.0f;
    // Starting at from + 1 keeps x[i - 1] inside the range, so a jump into its first sample is not
    // counted.
    for (std::size_t i = from + 1; i < std::min(to, x.size()); ++i)
        step = std::max(step, std::abs(x[i] - x[i - 1]));
    return step;
}

TEST_F(PipelineProcessTest, ManyWindowsAgreeWithOneWindowWithoutClicks)
{
    // At 44.1 kHz the cuts fall between the 16 kHz samples of the window before them.
    for (double rate : {48000.0, 44100.0})
    {
        SCOPED_TRACE(rate);
        const std::vector<float> take = test::voiceLike(24.0, rate);
        Pipeline one = makePipeline(passOptions(0.0));
        Pipeline many = makePipeline(passOptions(3.0));
        const ProcessResult a = one.process(take, rate, {});
        const ProcessResult b = many.process(take, rate, {});
        ASSERT_EQ(a.windowCount, 1);
        // 24 s cut into 3 s windows needs at least 8 of them.
        ASSERT_GE(b.windowCount, 8);
        // snrDb compares just the length both signals share, so a missing or surplus tail would go
        // unnoticed without these two size checks.
        ASSERT_EQ(a.audio.size(), take.size());
        ASSERT_EQ(b.audio.size(), take.size());
        const double snr = test::snrDb(a.audio, b.audio);
        std::cout << "pass-through voice at " << rate << " Hz, " << b.windowCount
                  << " windows against one: SNR " << snr << " dB\n";
        RecordProperty("snr_db_" + std::to_string(static_cast<int>(rate)), std::to_string(snr));
        // Above 40 dB the energy of the difference is less than a ten-thousandth of the one-window
        // result's energy.
        EXPECT_GT(snr, 40.0);
        // A click at a cut is a step larger than any the one-window conversion makes.
        EXPECT_LT(largestStep(b.audio, 0, b.audio.size()), 1.1f * largestStep(a.audio, 0, a.audio.size()));
        ASSERT_EQ(a.track.size(), b.track.size());
    }
}

// Folds the bytes of the floats into one number in memory order, so both values and positions
// count. It is stricter than comparing floats: 0.0 and -0.0 are equal as floats but hash
// differently. An empty vector returns `h` itself, and passing an earlier hash as `h` continues it
// over another buffer.
uint64_t bytesHash(const std::vector<float>& x, uint64_t h = 0xcbf29ce484222325ull)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(x.data());
    for (std::size_t i = 0; i < x.size() * sizeof(float); ++i)
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// The conversion of one fixed take (noisy voice in three pieces, many windows, a rate change) pinned bit
// for bit: the way the signal is held while it is cleaned, cut, converted and stitched may change, the
// result may not. Worker count and handing the take over change nothing either.
TEST_F(PipelineProcessTest, ConvertedAudioIsPinnedBitForBit)
{
    const double rate = 44100.0;
    // The take lasts 16 s: voice at 1-7 s and again at 10-15 s, faint noise over everything, then
    // exact zeros at 7.5-9.5 s.
    std::vector<float> take(static_cast<std::size_t>(16 * rate), 0.0f);
    const std::vector<float> voice = test::voiceLike(6.0, rate);
    std::copy(voice.begin(), voice.end(), take.begin() + static_cast<std::ptrdiff_t>(1 * rate));
    std::copy(voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(5 * rate),
              take.begin() + static_cast<std::ptrdiff_t>(10 * rate));
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same noise in each
    // run; the pinned hashes depend on that.
    uint32_t state = 12345;
    for (float& x : take)
    {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so the quotient lies in [0, 1)
        // and the added noise between -0.001 and 0.001.
        x += (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.002f;
    }
    // This has to follow the noise loop, which would otherwise fill the gap with small non-zero
    // samples.
    for (std::size_t i = static_cast<std::size_t>(7.5 * rate); i < static_cast<std::size_t>(9.5 * rate); ++i)
        take[i] = 0.0f;
    PipelineOptions o = passOptions(2.5);
    o.outputRate = 48000.0;
    Pipeline p(model("content_768_3d"), model("passthrough"), model("rmvpe_mel"), "", o);
    const ProcessResult kept = p.process(take, rate, {});
    ASSERT_GE(kept.windowCount, 4);
    // 705600 samples at 44.1 kHz become 768000 at 48 kHz, still 16 s.
    EXPECT_EQ(kept.audio.size(), static_cast<std::size_t>(std::llround(take.size() * 48000.0 / rate)));
    const uint64_t audioHash = bytesHash(kept.audio), trackHash = bytesHash(kept.track);
    std::printf("[pin] %d windows, audio %016llx, track %016llx\n", kept.windowCount,
                static_cast<unsigned long long>(audioHash), static_cast<unsigned long long>(trackHash));
    EXPECT_EQ(audioHash, 0x6695ac4aad6775c4ull);
    EXPECT_EQ(trackHash, 0x5db9c522940ff5e6ull);

    // A new pipeline has to compute everything again; the first one could reuse work kept from
    // converting the same take.
    Pipeline fresh(model("content_768_3d"), model("passthrough"), model("rmvpe_mel"), "", o);
    // The copy is what gets moved from, since `take` itself is converted once more below.
    std::vector<float> handed = take;
    const ProcessResult given = fresh.process(std::move(handed), rate, {});
    EXPECT_EQ(bytesHash(given.audio), audioHash);
    EXPECT_EQ(bytesHash(given.track), trackHash);
    // Set before `one` is built and, being declared earlier, destroyed after it, so the variable
    // holds for that pipeline's whole life.
    test::ScopedEnv serial("TALMIRA_NO_PARALLEL", "1");
    Pipeline one(model("content_768_3d"), model("passthrough"), model("rmvpe_mel"), "", o);
    const ProcessResult alone = one.process(take, rate, {});
    EXPECT_EQ(bytesHash(alone.audio), audioHash);
    EXPECT_EQ(bytesHash(alone.track), trackHash);
}

TEST_F(PipelineProcessTest, PiecesReturnToTheirPlaceWithExactSilenceBetween)
{
    const double rate = 48000.0;
    // 2 s silence, 3 s voice, 3 s silence, 3 s voice, 1 s silence.
    std::vector<float> take(static_cast<std::size_t>(12 * rate), 0.0f);
    const std::vector<float> voice = test::voiceLike(3.0, rate);
    std::copy(voice.begin(), voice.end(), take.begin() + static_cast<std::ptrdiff_t>(2 * rate));
    std::copy(voice.begin(), voice.end(), take.begin() + static_cast<std::ptrdiff_t>(8 * rate));
    Pipeline p = makePipeline(passOptions(2.0));
    const ProcessResult r = p.process(take, rate, {});
    ASSERT_EQ(r.audio.size(), take.size());
    EXPECT_GE(r.windowCount, 2);
    auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * rate); };
    // The checked ranges stay 0.9 s or more away from the voice, except at the take's end, where
    // the range also starts 0.9 s after it. A piece may reach a little beyond its sound, so
    // samples nearer the voice need not be exact zeros.
    for (auto [from, to] : {std::pair{0.0, 1.0}, std::pair{5.9, 7.1}, std::pair{11.9, 12.0}})
        for (std::size_t i = at(from); i < at(to); ++i)
            ASSERT_EQ(r.audio[i], 0.0f) << "at " << static_cast<double>(i) / rate << " s";
    // The voice comes back where it was: a shift of even a millisecond would ruin this agreement.
    for (double start : {2.0, 8.0})
    {
        // Leaves out 0.3 s at each end of the 3 s voice, where fades may change it; the first
        // piece is compared over 2.3-4.7 s.
        const double snr = test::snrDb(take, r.audio, at(start + 0.3), at(start + 2.7));
        EXPECT_GT(snr, 20.0) << "piece at " << start << " s";
    }
}

TEST_F(PipelineProcessTest, OutputLengthAndRates)
{
    struct Case
    {
        double in, out;
    } cases[] = {{44100, 48000}, {48000, 44100}, {48000, 0}, {44100, 0}, {16000, 48000}, {44100, 44100}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.in) + " -> " + std::to_string(k.out));
        PipelineOptions o = passOptions(1.5);
        o.outputRate = k.out;
        Pipeline p = makePipeline(o);
        const std::vector<float> take = test::voiceLike(4.3, k.in);
        const ProcessResult r = p.process(take, k.in, {});
        // An output rate of 0 means the input rate is kept.
        const double R = k.out > 0 ? k.out : k.in;
        EXPECT_EQ(r.outputRate, R);
        // For 44100 -> 48000, 4.3 s is 189630 samples in and 206400 out.
        EXPECT_EQ(r.audio.size(), static_cast<std::size_t>(std::llround(take.size() * R / k.in)));
        // The track has 100 frames per second of input whatever the output rate, and a partial
        // last frame counts as a whole one: 4.3 s gives 430.
        EXPECT_EQ(r.track.size(), static_cast<std::size_t>(std::ceil(take.size() * 100.0 / k.in)));
        EXPECT_EQ(r.nativeRate, 16000.0);
        EXPECT_GT(r.windowCount, 1);
        EXPECT_FALSE(r.cancelled);
    }
}

TEST_F(PipelineProcessTest, SilenceAndEmptyInputRunNoModel)
{
    Pipeline p = makePipeline(passOptions(2.0), "synth_othernames"); // would throw if it ran
    for (std::size_t n : {std::size_t{0}, std::size_t{96000}})
    {
        std::vector<float> progress;
        ProcessCallbacks callbacks;
        callbacks.onProgress = [&](float f) { progress.push_back(f); };
        const ProcessResult r = p.process(std::vector<float>(n, 0.0f), 48000.0, callbacks);
        EXPECT_EQ(r.audio, std::vector<float>(n, 0.0f));
        // 480 samples at 48 kHz make one 10 ms frame, so the two inputs give 0 and 200 frames.
        EXPECT_EQ(r.track, std::vector<float>(n / 480, 0.0f));
        EXPECT_EQ(r.windowCount, 0);
        EXPECT_EQ(r.nativeRate, 0.0);
        // Even with nothing to convert, completion is reported, and exactly once.
        EXPECT_EQ(progress, std::vector<float>{1.0f});
    }
}

TEST_F(PipelineProcessTest, ProgressRisesOneWindowAtATimeThenEndsAtOne)
{
    Pipeline p = makePipeline(passOptions(2.0));
    std::vector<float> progress;
    std::mutex mutex;
    ProcessCallbacks callbacks;
    callbacks.onProgress = [&](float f)
    {
        std::lock_guard lock(mutex);
        progress.push_back(f);
    };
    const ProcessResult r = p.process(test::voiceLike(9.0, 48000.0), 48000.0, callbacks);
    ASSERT_GE(r.windowCount, 3);
    std::vector<float> expected;
    // With 3 windows the expected reports are 1/3, 2/3, 1 and 1 again: the last window already
    // reaches 1, and the closing report repeats it.
    for (int d = 1; d <= r.windowCount; ++d)
        expected.push_back(static_cast<float>(d) / static_cast<float>(r.windowCount));
    expected.push_back(1.0f);
    EXPECT_EQ(progress, expected);
}

TEST_F(PipelineProcessTest, CancelByPredicateDiscardsTheConversion)
{
    Pipeline p = makePipeline(passOptions(2.0));
    int polls = 0;
    std::vector<float> progress;
    ProcessCallbacks callbacks;
    // False on the first poll and true from the second on, so the request arrives after the
    // conversion has begun.
    callbacks.shouldCancel = [&] { return ++polls >= 2; };
    callbacks.onProgress = [&](float f) { progress.push_back(f); };
    const ProcessResult r = p.process(test::voiceLike(9.0, 48000.0), 48000.0, callbacks);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.audio.empty());
    EXPECT_TRUE(r.track.empty());
    // The count is 0 even if some windows were finished before the cancellation, while the output
    // rate is still filled in.
    EXPECT_EQ(r.windowCount, 0);
    EXPECT_EQ(r.outputRate, 48000.0);
    for (float f : progress)
        EXPECT_LT(f, 1.0f); // no final report
}

TEST_F(PipelineProcessTest, CancelStopsARunningModelAndEndsAsCancellation)
{
    // The slow content encoder needs seconds per window; cancel() must end its run, not wait for it.
    Pipeline p = makePipeline(passOptions(0.0), "passthrough", "slow_content");
    std::promise<void> started;
    std::once_flag once;
    ProcessCallbacks callbacks;
    callbacks.shouldCancel = [&]
    {
        // The predicate may be polled many times, and a second set_value() on the same promise
        // would throw.
        std::call_once(once, [&] { started.set_value(); });
        // Never asks to cancel, so a cancelled result can come from p.cancel() alone.
        return false;
    };
    // Runs on its own thread so that this one is free to call cancel(). `run` is declared after
    // the objects the task refers to, so its destructor, which waits for the task, finishes before
    // they are destroyed.
    auto run = std::async(std::launch::async,
                          [&] { return p.process(test::voiceLike(6.0, 16000.0), 16000.0, callbacks); });
    // Waiting for the first poll makes sure that cancel() meets a conversion in progress rather
    // than one not yet started.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    p.cancel();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const ProcessResult r = run.get();
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.audio.empty());
    EXPECT_EQ(r.windowCount, 0);
}

TEST_F(PipelineProcessTest, AWindowErrorIsPassedOnUnchanged)
{
    Pipeline p = makePipeline(passOptions(2.0), "synth_othernames");
    try
    {
        p.process(test::voiceLike(9.0, 48000.0), 48000.0, {});
        FAIL() << "a synthesizer with other inputs ran";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), "synthesizer inputs don't match the standard RVC export (phone, "
                                         "phone_lengths, pitch, pitchf, ds, rnd); this model has: " +
                                             p.models.synthesizer->inputNamesText());
    }
    // Read after the exception, so a failed run must leave this flag false too.
    EXPECT_FALSE(p.run.parallelWindows);
}

TEST_F(PipelineProcessTest, ASecondRunOfTheSameTakeSkipsContentPitchAndResampling)
{
    Pipeline p(model("content_768_3d"), model("passthrough"), model("rmvpe_audio"), "", passOptions(2.0));
    const std::vector<float> take = test::voiceLike(7.0, 48000.0);
    test::ScopedEnv profile("KESTA_PROFILE", "1");
    // Captures stderr around one conversion at a time, so each run's profile text can be searched
    // separately.
    auto run = [&]
    {
        ::testing::internal::CaptureStderr();
        const ProcessResult r = p.process(take, 48000.0, {});
        return std::make_pair(r, ::testing::internal::GetCapturedStderr());
    };
    const auto [first, firstErr] = run();
    const auto [second, secondErr] = run();
    EXPECT_EQ(second.audio, first.audio);
    // Finding the label in the first run gives its absence from the second a meaning: the stage
    // was skipped, not just left unprinted.
    EXPECT_NE(firstErr.find(" content="), std::string::npos);
    EXPECT_NE(firstErr.find("[cond] live above"), std::string::npos);
    EXPECT_EQ(secondErr.find(" content="), std::string::npos) << secondErr;
    EXPECT_EQ(secondErr.find(" rs16="), std::string::npos);
    EXPECT_EQ(secondErr.find(" f0="), std::string::npos);
    // Synthesis still runs the second time; what is reused are the stages before it.
    EXPECT_NE(secondErr.find(" synth="), std::string::npos);
}

TEST_F(PipelineProcessTest, PlainPathWindowsAndCrossfades)
{
    struct Case
    {
        double window, crossfade, seconds;
        // In the third case windows advance by 1 - 0.25 = 0.75 s: three reach 2.5 s, so 3 s needs
        // a fourth. In the last, a window length of 0 means one window, and the fade length is not
        // held against it.
        int windows; // 0: fails with the cross-fade error
    } cases[] = {{1.0, 2.0, 3.0, 0}, {10.0, 2.0, 3.0, 1}, {1.0, 0.25, 3.0, 4}, {0.0, 1.0, 3.0, 1}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.window) + " s windows, " + std::to_string(k.crossfade) + " s fades");
        PipelineOptions o = passOptions(k.window);
        o.conditioning = false;
        o.crossfadeSeconds = k.crossfade;
        Pipeline p = makePipeline(o);
        const std::vector<float> take = test::voiceLike(k.seconds, 16000.0);
        if (k.windows == 0)
        {
            try
            {
                p.process(take, 16000.0, {});
                FAIL() << "converted";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "xfade must be shorter than the window");
            }
            continue;
        }
        const ProcessResult r = p.process(take, 16000.0, {});
        EXPECT_EQ(r.windowCount, k.windows);
        ASSERT_EQ(r.audio.size(), take.size());
        // The pass-through plays the take back; only the last 20 ms of each window are not converted.
        EXPECT_GT(test::snrDb(take, r.audio, 0, take.size() - 320), 10.0);
    }
}

TEST_F(PipelineProcessTest, PlainPathKeepsSilenceBetweenSegmentsExact)
{
    PipelineOptions o = passOptions(2.0);
    o.conditioning = false;
    o.crossfadeSeconds = 0.5;
    Pipeline p = makePipeline(o);
    // 10 s at 16 kHz: voice in samples 0-56000 and 104000-160000, with 3 s of zeros between them.
    std::vector<float> take(160000, 0.0f);
    const std::vector<float> voice = test::voiceLike(3.5, 16000.0);
    std::copy(voice.begin(), voice.end(), take.begin());
    std::copy(voice.begin(), voice.end(), take.begin() + 104000);
    const ProcessResult r = p.process(take, 16000.0, {});
    ASSERT_EQ(r.audio.size(), take.size());
    // Segments reach 0.4 s past the last sound and 0.25 s before the first.
    for (std::size_t i = 56000 + 6400; i < 104000 - 4000; ++i)
        ASSERT_EQ(r.audio[i], 0.0f) << i;
    // Each 3.5 s voice is longer than one 2 s window, so two segments must give more than two
    // windows.
    EXPECT_GT(r.windowCount, 2);
}
} // namespace
} // namespace talmira
