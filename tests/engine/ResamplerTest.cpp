/*
 * Checks resample() and its filter design on sines whose exact values are known at any time.
 * tones() makes both the input and the ideal output, libsamplerateBest() gives a second opinion,
 * and snrDb() turns the differences into decibels. Further tests pin edge cases, errors and the
 * size and gain of the filter designs. One test starts this same program again with
 * KESTA_RESAMPLE_SRC set, and libsamplerateForced() tells the tests which outcome to expect.
 */
#include "engine/Resampler.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <samplerate.h>

namespace talmira
{
namespace
{
struct Tone
{
    double frequency;
    double amplitude;
};

double toneAt(const std::vector<Tone>& tones, double seconds)
{
    double v = 0.0;
    for (const Tone& t : tones)
        v += t.amplitude * std::sin(2.0 * std::numbers::pi * t.frequency * seconds);
    return v;
}

std::vector<float> tones(const std::vector<Tone>& parts, double rate, size_t count)
{
    std::vector<float> out(count);
    // Time is worked out afresh from the index and stays in double until this cast, so long
    // signals gather no drift.
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(toneAt(parts, static_cast<double>(i) / rate));
    return out;
}

// Signal-to-error ratio in dB over [skip, size - skip) of the shorter of the two.
double snrDb(const std::vector<float>& reference, const std::vector<float>& test, size_t skip)
{
    const size_t n = std::min(reference.size(), test.size());
    double signal = 0.0;
    double error = 0.0;
    // Written as i + skip < n because n - skip would wrap around for unsigned sizes when n is
    // smaller. With nothing left to compare, the result is minus infinity, which fails the
    // callers' lower limits.
    for (size_t i = skip; i + skip < n; ++i)
    {
        signal += double(reference[i]) * reference[i];
        error += (double(reference[i]) - test[i]) * (double(reference[i]) - test[i]);
    }
    return 10.0 * std::log10(signal / std::max(error, 1e-30));
}

std::vector<float> libsamplerateBest(const std::vector<float>& in, double from, double to)
{
    // The 16 spare frames leave room for slightly more output than computed; the resize below cuts
    // back to what was really produced.
    std::vector<float> out(static_cast<size_t>(std::ceil(in.size() * to / from)) + 16);
    SRC_DATA data{};
    data.data_in = in.data();
    data.data_out = out.data();
    data.input_frames = static_cast<long>(in.size());
    data.output_frames = static_cast<long>(out.size());
    data.end_of_input = 1;
    data.src_ratio = to / from;
    EXPECT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 1), 0);
    out.resize(static_cast<size_t>(data.output_frames_gen));
    return out;
}

bool libsamplerateForced()
{
    return std::getenv("KESTA_RESAMPLE_SRC") != nullptr;
}

struct Conversion
{
    double from;
    double to;
    int quality;
    double minSnrExact; // against the exact sines
    double minSnrSrc;   // against libsamplerate's best converter
};

class ResamplerQuality : public ::testing::TestWithParam<Conversion>
{
};

// The conversions the window conversion makes: inputs to 16 kHz at quality 0, the synthesizer's
// output rates up to the host's at quality 1. Tones span the pass band of the narrower side.
TEST_P(ResamplerQuality, SinesMatchExactSignalAndLibsamplerate)
{
    const Conversion c = GetParam();
    // Half the lower rate is the highest frequency both sides can carry. For 48,000 -> 16,000 it
    // is 8,000 Hz, so the upper two tones lie at 3,600 and 6,800 Hz.
    const double narrow = std::min(c.from, c.to) / 2.0;
    const std::vector<Tone> parts{{110.0, 0.3}, {997.0, 0.25}, {0.45 * narrow, 0.2}, {0.85 * narrow, 0.1}};
    const size_t count = static_cast<size_t>(c.from); // one second
    const std::vector<float> in = tones(parts, c.from, count);

    const std::vector<float> out = resample(in, c.from, c.to, c.quality);
    // libsamplerate may give one sample more or less than the polyphase filter.
    ASSERT_NEAR(double(out.size()), std::floor(count * c.to / c.from), libsamplerateForced() ? 1.0 : 0.0);
    // Sample i is compared with the sines at i / c.to, so any delay added by the converter counts
    // as error.
    const std::vector<float> exact = tones(parts, c.to, out.size());
    const std::vector<float> reference = libsamplerateBest(in, c.from, c.to);

    // Both ends see zeros beyond the signal; judge the 0.9 s between them.
    const size_t skip = static_cast<size_t>(0.05 * c.to);
    const double exactSnr = snrDb(exact, out, skip);
    const double srcSnr = snrDb(reference, out, skip);
    const double srcExactSnr = snrDb(exact, reference, skip);
    std::printf("[resampler] %s %.0f -> %.0f q%d: SNR %.1f dB vs exact, %.1f dB vs libsamplerate "
                "(libsamplerate vs exact %.1f dB)\n",
                libsamplerateForced() ? "libsamplerate" : "polyphase", c.from, c.to, c.quality, exactSnr,
                srcSnr, srcExactSnr);
    EXPECT_GT(exactSnr, c.minSnrExact);
    EXPECT_GT(srcSnr, c.minSnrSrc);
}

// 85 dB means an error about 5.6e-5 of the signal's level, 115 dB about 1.8e-6. The name
// PipelineRates is repeated in the child process's filter below; renamed only here, these cases
// would silently drop out of that run.
INSTANTIATE_TEST_SUITE_P(
    PipelineRates, ResamplerQuality,
    ::testing::Values(Conversion{48000, 16000, 0, 85, 85}, Conversion{44100, 16000, 0, 85, 85},
                      Conversion{40000, 16000, 0, 85, 85}, Conversion{16000, 44100, 1, 115, 115},
                      Conversion{16000, 48000, 1, 115, 115}, Conversion{40000, 44100, 1, 115, 115},
                      Conversion{40000, 48000, 1, 115, 115}));

// The whole suite again in a child process with KESTA_RESAMPLE_SRC set (it is read once per process):
// every conversion then goes through libsamplerate and must match it exactly.
TEST(Resampler, EnvironmentSwitchSelectsLibsamplerate)
{
    // The child process takes this branch, and the return keeps it from starting another child.
    if (libsamplerateForced())
    {
        const std::vector<float> in = tones({{440.0, 0.5}}, 48000, 4800);
        EXPECT_EQ(resample(in, 48000, 16000, 0), libsamplerateBest(in, 48000, 16000));
        EXPECT_EQ(resample(in, 40000, 48000, 1), libsamplerateBest(in, 40000, 48000));
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // An assignment before a command sets the variable for that command alone, so this process is
    // unaffected. The child's output is discarded, and its failures show up here only as a
    // non-zero status.
    const std::string command = "KESTA_RESAMPLE_SRC= '" + self +
                                "' --gtest_filter='Resampler.EnvironmentSwitchSelectsLibsamplerate:"
                                "PipelineRates/ResamplerQuality.*' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Resampler, CopiesWhenNothingToDo)
{
    const std::vector<float> in{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(resample(in, 48000, 48000, 0), in);
    // Doubles near 48,000 lie about 7e-12 apart, so these two rates really differ; the copy has to
    // come from a tolerance, not from plain equality.
    EXPECT_EQ(resample(in, 48000, 48000 + 1e-10, 1), in);
    EXPECT_TRUE(resample({}, 48000, 16000, 0).empty());
    EXPECT_TRUE(resample({}, 44100.5, 16000, 0).empty());
}

TEST(Resampler, RejectsInvalidRates)
{
    const std::vector<float> in(100, 0.5f);
    // NaN fails every ordered comparison and positive infinity is above zero, so a plain rate <= 0
    // test would let both through.
    const double bad[] = {0.0, -16000.0, std::nan(""), INFINITY, -INFINITY};
    for (double rate : bad)
    {
        for (auto [from, to] : {std::pair{rate, 16000.0}, std::pair{48000.0, rate}})
        {
            try
            {
                resample(in, from, to, 0);
                ADD_FAILURE() << "no error for " << from << " -> " << to;
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "invalid sample rate");
            }
        }
    }
}

TEST(Resampler, FallsBackToLibsamplerateForOddRates)
{
    const std::vector<float> in = tones({{440.0, 0.5}}, 44100.5, 4410);
    EXPECT_EQ(resample(in, 44100.5, 16000, 0), libsamplerateBest(in, 44100.5, 16000));
    // down would be 48,000: libsamplerate is asked and refuses a ratio below 1/256.
    try
    {
        resample(in, 48000, 7, 0);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("libsamplerate: ", 0), 0u) << e.what();
    }
}

TEST(Resampler, LibsamplerateInPiecesGivesWhatOneCallGives)
{
    // The converter is fed in pieces so a long take can be cancelled between them; many pieces of
    // its stream must give exactly what one call over the whole signal gives.
    const std::vector<float> in = tones({{440.0, 0.4}, {1234.5, 0.2}}, 44100.5, 100'000);
    for (const auto& [from, to] : {std::pair{44100.5, 16000.0}, std::pair{16000.0, 48000.5}})
        EXPECT_EQ(resample(in, from, to, 0), libsamplerateBest(in, from, to)) << from << " to " << to;
}

TEST(Resampler, LengthsAndConstantLevel)
{
    if (libsamplerateForced())
        GTEST_SKIP() << "polyphase path only";
    EXPECT_EQ(resample(std::vector<float>(48000, 0.0f), 48000, 16000, 0).size(), 16000u);
    EXPECT_EQ(resample(std::vector<float>(40000, 0.0f), 40000, 48000, 1).size(), 48000u);

    const struct
    {
        double from, to;
        int quality;
    } pairs[] = {{48000, 16000, 0}, {44100, 16000, 0}, {40000, 48000, 1}, {32000, 44100, 1}};
    for (const auto& p : pairs)
    {
        const std::vector<float> out = resample(std::vector<float>(8000, 0.75f), p.from, p.to, p.quality);
        // A quarter is dropped at each end, where the filter reaches past the signal. 40,000 ->
        // 48,000 turns 8,000 samples into 9,600, of which 2,400 to 7,199 are checked.
        const size_t edge = out.size() / 4;
        for (size_t i = edge; i + edge < out.size(); ++i)
            ASSERT_NEAR(out[i], 0.75f, 2e-5f) << p.from << " -> " << p.to << " at " << i;
    }
}

TEST(PolyDesign, TellingSizes)
{
    const struct
    {
        // The taps per phase are N / up rounded up, and the center is (N - 1) / 2: an N of 36,887
        // with up 160 gives 231 and 18,443.
        int32_t up, down, quality, tapsPerPhase;
        int64_t center;
    } cases[] = {
        {1, 3, 0, 251, 125},       // 48,000 -> 16,000
        {160, 441, 0, 231, 18443}, // 44,100 -> 16,000: N 36,887
        {6, 5, 1, 178, 533},       // 40,000 -> 48,000: N 1,067
        {147, 160, 1, 194, 14216}, // 48,000 -> 44,100: N 28,433
    };
    for (const auto& c : cases)
    {
        auto design = detail::getPolyDesign(c.up, c.down, c.quality);
        ASSERT_TRUE(design);
        EXPECT_EQ(design->tapsPerPhase, c.tapsPerPhase) << c.up << "/" << c.down;
        EXPECT_EQ(design->center, c.center) << c.up << "/" << c.down;
        EXPECT_EQ(design->taps.size(), size_t(c.up) * size_t(c.tapsPerPhase));
        for (int32_t p = 0; p < c.up; ++p)
        {
            // Each branch must pass a constant unchanged by itself; a right total over all
            // branches wouldn't prove that, and uneven branches would put ripple on a constant
            // level.
            double sum = 0.0;
            for (int32_t k = 0; k < c.tapsPerPhase; ++k)
                sum += design->taps[size_t(p) * c.tapsPerPhase + k];
            ASSERT_NEAR(sum, 1.0, 1e-5) << "branch " << p;
        }
    }
    // Too large a design gives an empty pointer, whereas a zero factor throws. At quality 1 the
    // cases above take about 178 taps per unit of the larger factor, which for 30,000 would come
    // to about 5.3 million.
    EXPECT_FALSE(detail::getPolyDesign(1, 30000, 1)); // over 4,000,000 taps
    EXPECT_THROW(detail::getPolyDesign(0, 3, 0), std::runtime_error);
}

TEST(PolyDesign, ConcurrentDesignsAgreeAndTheStoredOneIsReused)
{
    std::shared_ptr<const detail::PolyDesign> a, b;
    std::thread first([&] { a = detail::getPolyDesign(7, 9, 0); });
    std::thread second([&] { b = detail::getPolyDesign(7, 9, 0); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    // Both threads may have designed the filter at the same time, so the results are compared by
    // content, not by address.
    EXPECT_EQ(a->taps, b->taps);
    auto later = detail::getPolyDesign(7, 9, 0);
    // a and b still hold their designs, so a new design can't sit at an old address and equal
    // pointers prove reuse.
    EXPECT_TRUE(later == a || later == b);
    EXPECT_EQ(detail::getPolyDesign(7, 9, 0), later);
}

TEST(PolyDesign, BesselI0)
{
    EXPECT_DOUBLE_EQ(detail::besselI0(0.0), 1.0);
    EXPECT_NEAR(detail::besselI0(1.0), 1.2660658777520082, 1e-15);
    // For large x, I0(x) is near e^x / sqrt(2 pi x) times 1 + 1/(8x) + 9/(128x^2). The last term
    // is left out here; at about 5.6e-4 it fits the tolerance.
    EXPECT_NEAR(detail::besselI0(11.16326) / std::exp(11.16326) * std::sqrt(2 * std::numbers::pi * 11.16326),
                1.0 + 1.0 / (8 * 11.16326), 1e-3);
}
} // namespace
} // namespace talmira
