// Window conversion, seen through synthesizers that report what they were fed.
#include "PipelineTestSupport.h"

#include "engine/FeatureCache.h"
#include "engine/Window.h"
#include "formats/IndexBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace talmira
{
namespace
{
using test::model;

// One reported frame of the probe synthesizer (160 output samples a frame).
struct ProbeFrame
{
    // Fields stand in the order of a frame's first eleven output samples, because probeFrames
    // fills the struct by position. Moving a field here without moving its sample there would
    // relabel the values with no compile error.
    float pitchf, pitch, phoneLengths, ds, rndFirst, rndLast, phoneSum, g, j, tag, phoneFirst;
};

// Reads the first eleven samples of each block of 160 and skips the rest. A tail shorter than a
// block is dropped, so 1599 samples give 9 frames; the tests therefore check the frame count
// before they look at frames.
std::vector<ProbeFrame> probeFrames(const std::vector<float>& out)
{
    std::vector<ProbeFrame> frames;
    for (std::size_t at = 0; at + 160 <= out.size(); at += 160)
        frames.push_back({out[at], out[at + 1], out[at + 2], out[at + 3], out[at + 4], out[at + 5],
                          out[at + 6], out[at + 7], out[at + 8], out[at + 9], out[at + 10]});
    return frames;
}

// A 16 kHz window of the given number of 10 ms frames.
std::vector<float> window(int frames, float value = 0.1f)
{
    // Forty frames make 6400 samples. The sine advances 0.05 radians a sample, about 127 Hz at 16
    // kHz, and has no random part, so two calls with the same arguments give bit-identical
    // windows, which the hash and cache tests need.
    std::vector<float> x(static_cast<std::size_t>(frames) * 160);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = value * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return x;
}

PipelineOptions windowOptions()
{
    PipelineOptions o;
    o.conditioning = false; // no high-pass: the probe sees the samples as they are
    // At 0.5 the index share of unvoiced frames is not reduced; the table in
    // BlendShareAndProtectOfUnvoicedFrames has the values below 0.5 that do reduce it.
    o.protect = 0.5f;
    return o;
}

struct Converted
{
    std::vector<float> audio;
    double nativeRate = 0.0;
    std::vector<float> track;
};

// Gives 16000 for both rates, so a frame of the input window and a frame of the probe's output are
// both 160 samples long. The native rate and the pitch track come back through the two output
// arguments. The pipeline is the caller's, so one pipeline can convert several windows and be
// inspected afterwards.
Converted convert(Pipeline& p, const std::vector<float>& x)
{
    Converted c;
    c.audio = p.processWindow(x, 16000.0, 16000.0, c.nativeRate, &c.track);
    return c;
}

// GoogleTest builds a new fixture for each test and destroys it after the body has returned.
// Pipelines are locals of the bodies, so they are gone before the folder they cache into is
// removed.
class PipelineWindowTest : public ::testing::Test
{
  protected:
    test::IsolatedAppData appData;
};

TEST_F(PipelineWindowTest, TransposeScalesTheFedPitchAndCoarsePitchFollowsIt)
{
    for (int transpose : {0, 12, -12, 7})
    {
        PipelineOptions o = windowOptions();
        o.transpose = transpose;
        Pipeline p(model("content_768_3d"), model("probe"), model("rmvpe_audio"), "", o);
        const Converted c = convert(p, window(40));
        const auto frames = probeFrames(c.audio);
        ASSERT_EQ(frames.size(), 40u) << transpose;
        // Twelve semitones double the pitch: 12 gives a factor of 2, -12 gives 0.5 and 7 gives
        // about 1.498.
        const float factor = std::pow(2.0f, static_cast<float>(transpose) / 12.0f);
        for (std::size_t j = 0; j < frames.size(); ++j)
        {
            // The pitch model's output is 100 Hz at frame 0 and rises 1 Hz a frame. Neighbouring
            // frames differ by more than 0.7 %, and the tolerance is 0.1 %, so a track shifted by
            // one frame fails as surely as a wrong factor.
            const double f0 = (100.0 + static_cast<double>(j)) * factor;
            EXPECT_NEAR(frames[j].pitchf, f0, 1e-3 * f0) << transpose << " frame " << j;
            // The coarse pitch is a mel scale stretched so that 50 Hz lands on 1 and 1100 Hz on
            // 255. For 100 Hz the formula gives 19.7, rounded to 20.
            const double mel = 1127.0 * std::log(1.0 + f0 / 700.0);
            const double lo = 1127.0 * std::log(1.0 + 50.0 / 700.0),
                         hi = 1127.0 * std::log(1.0 + 1100.0 / 700.0);
            const double coarse = std::clamp((mel - lo) * 254.0 / (hi - lo) + 1.0, 1.0, 255.0);
            // One step of slack, since a value close to a half can round either way when the pitch
            // was computed in single precision.
            EXPECT_NEAR(frames[j].pitch, std::round(coarse), 1.0) << transpose << " frame " << j;
            // The track reports the pitch before transposition.
            EXPECT_NEAR(c.track[j], 100.0 + static_cast<double>(j), 1e-3);
        }
    }
}

TEST_F(PipelineWindowTest, ShortWindowsArePaddedToSixteenFramesOnlyForTheDynamicVariantAndTrimmedBack)
{
    // Without variants the ten frames are fed as they are; with the dynamic variant the
    // synthesizer gets 16. Both runs must return the same length of audio.
    struct Case
    {
        const char* variants;
        float fed;
    } cases[] = {{"", 10.0f}, {"probe_dyn", 16.0f}};
    for (const Case& k : cases)
    {
        // An empty name has to become an empty list. Passing it through model() would produce a
        // path ending in "/.onnx" and so a list with one entry.
        const std::string list = *k.variants ? model(k.variants) : std::string();
        Pipeline p(model("content_768_3d"), model("probe"), "", "", windowOptions(), list);
        const Converted c = convert(p, window(10));
        ASSERT_EQ(c.audio.size(), 1600u) << k.variants; // 10 frames' worth, padding cut off
        EXPECT_EQ(c.nativeRate, 16000.0);
        for (const ProbeFrame& f : probeFrames(c.audio))
        {
            // The fed length grows to 16 with the variant, while phone_lengths stays at 10: the
            // synthesizer is still told how many of the frames are real.
            EXPECT_EQ(f.g, k.fed) << k.variants;
            EXPECT_EQ(f.phoneLengths, 10.0f) << k.variants;
        }
    }
}

TEST_F(PipelineWindowTest, FixedLengthVariantIsTheSmallestThatHoldsTheWindow)
{
    // The longer variant is listed first, so finding the 300-frame one at variants[0] below shows
    // that the list gets sorted by length.
    const std::string list = model("probe_b600") + ";" + model("probe_b300");
    Pipeline p(model("content_768_3d"), model("probe_fixed"), "", "", windowOptions(), list);
    ASSERT_EQ(p.models.synthFrames, 600);
    ASSERT_EQ(p.models.variants.size(), 2u);
    EXPECT_EQ(p.models.variants[0].frames, 300);
    // 250 frames are padded to the 300-frame variant and cut back to 250. Exactly 300 still fit
    // it. 350 don't, so the main model takes them at 600 and the result is cut to 350. 700 exceed
    // every length here, and only 600 come back.
    struct Case
    {
        int frames;
        float tag, g;
        std::size_t outFrames;
    } cases[] = {{250, 3, 300, 250}, {350, 5, 600, 350}, {300, 3, 300, 300}, {700, 5, 600, 600}};
    for (const Case& k : cases)
    {
        const auto frames = probeFrames(convert(p, window(k.frames)).audio);
        ASSERT_EQ(frames.size(), k.outFrames) << k.frames;
        EXPECT_EQ(frames[0].tag, k.tag) << k.frames;
        EXPECT_EQ(frames[0].g, k.g) << k.frames;
        EXPECT_EQ(frames[0].phoneLengths, static_cast<float>(k.outFrames)) << k.frames;
    }
    // Read after the four conversions: the windows of 250 and 300 frames have run on this variant
    // by then, so its length is known from the model itself.
    EXPECT_EQ(p.models.variants[0].modelFrames, 300);
    EXPECT_EQ(p.models.variants[1].modelFrames, 0); // 600 is not below the main model's length: never loaded
}

// The synthesizer's noise, drawn here independently: mt19937(1234), polar method, scaled by 0.66666.
std::vector<float> expectedNoise(std::size_t count)
{
    // Comparisons with this sequence are exact, so the draws, their order and the float rounding
    // must all match the engine's. Changing any one of them shifts or alters the values that
    // follow.
    std::mt19937 gen(1234);
    std::vector<float> out;
    while (out.size() < count)
    {
        double u, v, s;
        do
        {
            // The shift keeps the upper 24 of the generator's 32 bits; divided by 2^24 they lie in
            // [0, 1), then stretched to [-1, 1).
            u = 2.0 * ((gen() >> 8) / 16777216.0) - 1.0;
            v = 2.0 * ((gen() >> 8) / 16777216.0) - 1.0;
            // Points on or outside the unit circle are rejected, as are those with a zero
            // coordinate. Each rejected pair uses up two draws, so the rejection rule is part of
            // the sequence too.
            s = u * u + v * v;
        } while (s >= 1.0 || u == 0.0 || v == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        // The cast to float comes before the scaling. Scaling in double and casting last could
        // change the final bit, which an exact comparison would notice.
        out.push_back(static_cast<float>(u * f) * 0.66666f);
        out.push_back(static_cast<float>(v * f) * 0.66666f);
    }
    // Values arrive in pairs, so an odd count leaves one too many, cut off here.
    out.resize(count);
    return out;
}

TEST_F(PipelineWindowTest, NoiseIsSeededPerWindowOrZeroAndSpeakerIdIsFedAsDs)
{
    for (bool zero : {false, true})
    {
        PipelineOptions o = windowOptions();
        o.zeroNoise = zero;
        o.speakerId = 3;
        Pipeline p(model("content_768_3d"), model("probe"), "", "", o);
        const auto frames = probeFrames(convert(p, window(20)).audio);
        ASSERT_EQ(frames.size(), 20u);
        // The noise is laid out channel after channel, 192 channels of 20 frames. Frame j has its
        // first channel at j and its last at 191 * 20 + j: for frame 5 these are elements 5 and
        // 3825.
        const std::vector<float> noise = expectedNoise(192 * 20);
        for (std::size_t j = 0; j < frames.size(); ++j)
        {
            EXPECT_EQ(frames[j].rndFirst, zero ? 0.0f : noise[j]) << j;
            EXPECT_EQ(frames[j].rndLast, zero ? 0.0f : noise[191 * 20 + j]) << j;
            EXPECT_EQ(frames[j].ds, 3.0f);
        }
    }
}

TEST_F(PipelineWindowTest, SynthesizerInputsMustBeTheStandardExport)
{
    Pipeline five(model("content_768_3d"), model("synth_five"), "", "", windowOptions());
    EXPECT_EQ(probeFrames(convert(five, window(10)).audio).size(), 10u);

    // Construction stands outside the try block: a synthesizer with other input names still loads,
    // and the refusal comes with the first window.
    Pipeline other(model("content_768_3d"), model("synth_othernames"), "", "", windowOptions());
    try
    {
        convert(other, window(10));
        FAIL() << "a synthesizer with other inputs ran";
    }
    catch (const std::runtime_error& e)
    {
        // The message has to list the inputs the model really has, so the expected text is built
        // from the loaded session.
        EXPECT_EQ(std::string(e.what()), "synthesizer inputs don't match the standard RVC export (phone, "
                                         "phone_lengths, pitch, pitchf, ds, rnd); this model has: " +
                                             other.models.synthesizer->inputNamesText());
        EXPECT_NE(other.models.synthesizer->inputNamesText().find("sid"), std::string::npos);
    }
}

TEST_F(PipelineWindowTest, EveryContentLayoutGivesTheSameFeatures)
{
    const std::vector<float> x = window(30);
    // This encoder's layout is the yardstick; the three others are compared with it frame by frame
    // on the same window.
    Pipeline reference(model("content_768_3d"), model("probe"), "", "", windowOptions());
    const auto expected = probeFrames(convert(reference, x).audio);
    ASSERT_EQ(expected.size(), 30u);
    for (const char* content : {"content_768_2d_mask", "content_768_transposed", "content_768_2dout"})
    {
        Pipeline p(model(content), model("probe"), "", "", windowOptions());
        const auto frames = probeFrames(convert(p, x).audio);
        ASSERT_EQ(frames.size(), expected.size()) << content;
        for (std::size_t j = 0; j < frames.size(); ++j)
        {
            // The sum alone would miss features shuffled within a frame, as their total stays the
            // same. The first feature is compared as well to catch that.
            EXPECT_FLOAT_EQ(frames[j].phoneSum, expected[j].phoneSum) << content << " frame " << j;
            EXPECT_FLOAT_EQ(frames[j].phoneFirst, expected[j].phoneFirst) << content << " frame " << j;
        }
    }
    // The rank is checked when a window is converted, so this construction succeeds.
    Pipeline rank4(model("content_rank4"), model("probe"), "", "", windowOptions());
    EXPECT_THROW(
        {
            try
            {
                convert(rank4, x);
            }
            catch (const std::runtime_error& e)
            {
                // The inner handler checks the message and rethrows, because EXPECT_THROW must
                // still see the exception to pass.
                EXPECT_STREQ(e.what(), "unexpected content-encoder output rank");
                throw;
            }
        },
        std::runtime_error);
}

TEST(PipelineWindowParts, NativeRateSnapsToTheNearestSynthesizerRateLowerOnATie)
{
    // 42050 is halfway between 40000 and 44100 and 46050 halfway between 44100 and 48000; both go
    // down. 43000 is 3000 from 40000 but 1100 from 44100, so it goes up. Values beyond either end
    // take the end rate: 0 gives 16000 and 60000 gives 48000.
    const std::pair<double, double> cases[] = {{40000, 40000}, {42000, 40000}, {43000, 44100},
                                               {42050, 40000}, {20000, 16000}, {60000, 48000},
                                               {0, 16000},     {46050, 44100}};
    for (const auto& [implied, snapped] : cases)
        EXPECT_EQ(detail::snapNativeRate(implied), snapped) << implied;
}

TEST(PipelineWindowParts, WindowKeyCoversSamplesRateConditioningAndModels)
{
    const std::vector<float> x = window(5);
    // Each check below changes one argument and keeps the others, so an argument left out of the
    // hash would show up as an equal value.
    const uint64_t base = detail::windowHash(x, 48000.0, true, 1);
    EXPECT_EQ(detail::windowHash(x, 48000.0, true, 1), base);
    EXPECT_NE(detail::windowHash(x, 44100.0, true, 1), base);
    EXPECT_NE(detail::windowHash(x, 48000.0, false, 1), base);
    EXPECT_NE(detail::windowHash(x, 48000.0, true, 2), base);
    std::vector<float> y = x;
    // The smallest step a float can take, so a hash over rounded samples would not pass.
    y[3] = std::nextafter(y[3], 1.0f);
    EXPECT_NE(detail::windowHash(y, 48000.0, true, 1), base);
}

TEST(PipelineWindowParts, VariantListParsing)
{
    // Empty entries, "-", a zero length and a length without digits are dropped. The number may
    // follow a space or a plus sign and ends at the first character that is no digit: "+7z" counts
    // as 7. Of several dynamic variants the last one wins.
    const auto parsed = detail::parseVariantList("a_b600.onnx;;x_dyn.onnx;_dyn.onnx;b_b300.onnx;c_b0.onnx;d_"
                                                 "bx.onnx;e_b 120.onnx;y_dyn.onnx;-;f_b+7z.onnx");
    EXPECT_EQ(parsed.dynamicPath, "y_dyn.onnx");
    std::vector<std::pair<std::string, int>> got;
    for (const SynthVariant& v : parsed.fixed)
        got.emplace_back(v.path, v.frames);
    // In ascending order of length, the reverse of how most of them were listed.
    const std::vector<std::pair<std::string, int>> want{
        {"f_b+7z.onnx", 7}, {"e_b 120.onnx", 120}, {"b_b300.onnx", 300}, {"a_b600.onnx", 600}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(detail::parseVariantList("").fixed.empty());
    EXPECT_TRUE(detail::parseVariantList("").dynamicPath.empty());
}

// Profile lines of the window conversions of one call.
std::vector<std::string> windowProfileLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = text.find("prof:", at)) != std::string::npos)
    {
        // On a last line without a newline, end is npos: substr then takes the rest of the text,
        // and the next search starts at npos, finds nothing and ends the loop.
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.find("hash=") != std::string::npos)
            lines.push_back(line);
        at = end;
    }
    return lines;
}

TEST_F(PipelineWindowTest, FeatureCacheHitsOnTheSameWindowAndMissesWhenTheModelsChange)
{
    test::TempFolder folder("cache");
    const std::string contentA = folder.file("content_a.onnx"), contentB = folder.file("content_b.onnx");
    std::filesystem::copy_file(model("content_768_3d"), contentA);
    // Both files hold the same bytes, so a miss on the second one can't come from a different
    // network.
    std::filesystem::copy_file(model("content_768_3d"), contentB);
    auto cache = std::make_shared<FeatureCache>();
    const std::vector<float> x = window(30);
    test::ScopedEnv profile("KESTA_PROFILE", "1");

    // Builds a new pipeline on every call, so the cache is the one thing that carries results from
    // one run to the next.
    auto run = [&](const std::string& content, const std::string& pitch)
    {
        Pipeline p(content, model("probe"), pitch, "", windowOptions(), "", cache);
        ::testing::internal::CaptureStderr();
        const Converted c = convert(p, x);
        const auto lines = windowProfileLines(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(lines.size(), 1u);
        // A hit shows in the profile line as missing stages: none of content, rs16 and f0 was
        // timed. The leading spaces keep a longer key with the same ending from matching.
        const bool hit = !lines.empty() && lines[0].find(" content=") == std::string::npos &&
                         lines[0].find(" rs16=") == std::string::npos &&
                         lines[0].find(" f0=") == std::string::npos;
        return std::make_pair(hit, c.audio);
    };
    const auto first = run(contentA, "");
    EXPECT_FALSE(first.first);
    const auto second = run(contentA, "");
    EXPECT_TRUE(second.first);
    // The cached features must give exactly the same audio, which also relies on the noise being
    // the same in both runs.
    EXPECT_EQ(second.second, first.second);
    EXPECT_FALSE(run(contentB, "").first) << "another content encoder reused the features";
    EXPECT_FALSE(run(contentA, model("rmvpe_audio")).first) << "another pitch model reused the features";
    // The same path rewritten (a new modification time) is another model.
    std::filesystem::last_write_time(contentA,
                                     std::filesystem::last_write_time(contentA) + std::chrono::seconds(5));
    EXPECT_FALSE(run(contentA, "").first) << "a rewritten content encoder reused the features";
    // The rewritten model's features were stored by the run before, so this time they are found.
    EXPECT_TRUE(run(contentA, "").first);
}

// A bank of identical rows v: every frame's neighbour mean is v.
std::string identicalRowBank(const test::TempFolder& folder, std::vector<float>& v)
{
    v.resize(768);
    // Values run from -0.005 to 0.011 and add up to about 2.283 over the 768 columns. A sum well
    // away from zero is what lets the blend test read the share from a frame's phone sum.
    for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = 0.001f * static_cast<float>(k % 17) - 0.005f;
    IndexVectors vectors;
    vectors.dim = 768;
    vectors.count = 8;
    for (int i = 0; i < 8; ++i)
        vectors.data.insert(vectors.data.end(), v.begin(), v.end());
    const std::string path = folder.file("same.bank");
    writeIndexBank(path, vectors, kIndexBankRowLimit);
    return path;
}

TEST_F(PipelineWindowTest, BlendShareAndProtectOfUnvoicedFrames)
{
    test::TempFolder folder("blend");
    std::vector<float> v;
    const std::string bank = identicalRowBank(folder, v);
    double vSum = 0.0;
    for (float f : v)
        vSum += f;
    // Silence: zero features and unvoiced frames, so a frame's phone sum is (share) x sum(v).
    struct Case
    {
        // A rate above 1 acts as 1. Below 0.5, protect multiplies the share: 0.5 x 0.2 gives 0.1,
        // and a negative protect acts as 0. A rate of 0.0005 must blend nothing: it would add
        // 0.0011 to the sum, ten times the tolerance.
        float indexRate, protect, share;
    } cases[] = {{1.0f, 0.5f, 1.0f}, {1.5f, 0.5f, 1.0f},  {0.0005f, 0.5f, 0.0f},
                 {0.5f, 0.5f, 0.5f}, {1.0f, 0.3f, 0.3f},  {1.0f, 0.0f, 0.0f},
                 {0.5f, 0.2f, 0.1f}, {1.0f, -1.0f, 0.0f}, {0.001f, 0.1f, 0.0f}};
    // One cache serves all the cases, which use the same window. A cached entry with a share
    // already mixed in would spoil the next case.
    auto cache = std::make_shared<FeatureCache>();
    for (const Case& k : cases)
    {
        PipelineOptions o = windowOptions();
        o.indexRate = k.indexRate;
        o.protect = k.protect;
        Pipeline p(model("content_768_3d"), model("probe"), "", bank, o, "", cache);
        // Makes sure the bank was loaded; without it the cases with share 0 would pass for the
        // wrong reason.
        ASSERT_EQ(p.indexRows(), 8);
        const auto frames = probeFrames(convert(p, std::vector<float>(3200, 0.0f)).audio);
        ASSERT_EQ(frames.size(), 20u);
        for (const ProbeFrame& f : frames)
        {
            // Protect acts on unvoiced frames, so the expected shares hold only if the pitch fed
            // is 0.
            ASSERT_EQ(f.pitchf, 0.0f);
            EXPECT_NEAR(f.phoneSum, k.share * vSum, 1e-4) << k.indexRate << " " << k.protect;
        }
    }
}
} // namespace
} // namespace talmira

namespace talmira
{
namespace
{
TEST_F(PipelineWindowTest, ScalarAndGraphSearchesBlendAlike)
{
    test::TempFolder folder("scalar");
    IndexVectors vectors;
    vectors.dim = 768;
    vectors.count = 300;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    // Random rows, unlike the identical ones above, make the result depend on which neighbours are
    // found and how they are weighted.
    for (int i = 0; i < 300 * 768; ++i)
        vectors.data.push_back(uniform(gen));
    const std::string bank = folder.file("random.bank");
    writeIndexBank(bank, vectors, kIndexBankRowLimit);
    PipelineOptions o = windowOptions();
    o.indexRate = 0.75f;
    const std::vector<float> x = window(60, 0.08f);
    auto phoneSums = [&]
    {
        // A cache of its own: the retrieval of the other search must not be reused.
        Pipeline p(model("content_768_3d"), model("probe"), "", bank, o, "",
                   std::make_shared<FeatureCache>());
        std::vector<float> sums;
        for (const ProbeFrame& f : probeFrames(convert(p, x).audio))
            sums.push_back(f.phoneSum);
        return sums;
    };
    const std::vector<float> graph = phoneSums();
    std::vector<float> scalar;
    {
        // The variable must be set while the second pipeline is built and run, and the block ends
        // its effect right after.
        test::ScopedEnv forceScalar("KESTA_KNN_SCALAR", "");
        scalar = phoneSums();
    }
    ASSERT_EQ(graph.size(), 60u);
    ASSERT_EQ(scalar.size(), graph.size());
    double unblended = 0.0;
    for (std::size_t j = 0; j < graph.size(); ++j)
    {
        EXPECT_NEAR(scalar[j], graph[j], 1e-4) << j;
        // Adds up the size of the graph run's sums. A total above zero rules out two runs that
        // agree only because both are silent.
        unblended += std::abs(graph[j]);
    }
    EXPECT_GT(unblended, 0.0);
}
} // namespace
} // namespace talmira
