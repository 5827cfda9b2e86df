/*
 * Checks the pitch path from audio to the values the synthesizer is fed: the log-mel front end,
 * the decoding of salience rows, the CPU estimator, the repair of octave jumps and gaps, the
 * coarse pitch, and the model runs that join front end and decoder. Most tests synthesize a signal
 * of known frequency and compare the track with it, one frame per 160 samples at 16 kHz, where 0
 * means unvoiced. The model tests share one ONNX Runtime environment, which has to exist before a
 * session is loaded and outlive it. Two tests run Python scripts and exchange files with them
 * through a scratch folder.
 */
#include "engine/Pitch.h"
#include "engine/Fft.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "engine/OrtApi.h"
#include "engine/OrtModel.h"

namespace talmira
{
namespace
{
constexpr double kPi = std::numbers::pi;

// The harmonic is a multiple of the tone's f0 and the amplitude is a peak value: {2, 0.25} at 120
// Hz adds a 240 Hz sine of peak 0.25.
struct Partial
{
    double harmonic;
    double amplitude;
};

// A tone of the given partials at f0, plus white noise of the given RMS, at 16 kHz.
std::vector<float> tone(double f0, const std::vector<Partial>& partials, size_t count, double noiseRms = 0.0,
                        unsigned seed = 1)
{
    std::mt19937 generator(seed);
    // A normal distribution needs a positive deviation, so 1.0 fills in when no noise is wanted;
    // in that case nothing is drawn from it.
    std::normal_distribution<double> normal(0.0, noiseRms > 0.0 ? noiseRms : 1.0);
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
    {
        double v = 0.0;
        for (const Partial& p : partials)
            v += p.amplitude * std::sin(2.0 * kPi * f0 * p.harmonic * double(i) / 16000.0);
        out[i] = static_cast<float>(v + (noiseRms > 0.0 ? normal(generator) : 0.0));
    }
    return out;
}

std::vector<float> pure(double f0, size_t count)
{
    return tone(f0, {{1.0, 0.5}}, count);
}

// Takes a copy because sorting reorders it. With an even count the upper of the two middle values
// is returned, element 50 of 100. The list must hold at least one value.
float median(std::vector<float> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Returns the same folder on every call within a process, and the process id keeps test processes
// running side by side apart. The folder is not removed on its own: the tests that use it do so as
// their last step.
std::filesystem::path scratchDir()
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("talmira-pitch-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Leaving the scope unsets the variable, whatever it held before. Only the pointer to the name is
// kept, so the name must outlive the object, as a string literal does.
struct ScopedEnv
{
    const char* name;
    ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~ScopedEnv() { unsetenv(name); }
};

TEST(LogMel, FrameCountsAndPadding)
{
    const RmvpeMel mel;
    const struct
    {
        // The frame count is 1 + samples / 160 in whole numbers, and the padded count is the next
        // multiple of 32. So 159 samples give 1 frame, 160 give 2; 4960 give 32 and need no
        // padding, while 5120 give 33 and are padded to 64.
        size_t samples;
        int64_t frames, padded;
    } cases[] = {{16000, 101, 128}, {1, 1, 32}, {159, 1, 32}, {160, 2, 32}, {4960, 32, 32}, {5120, 33, 64}};
    for (const auto& c : cases)
    {
        int64_t frames = 0, padded = 0;
        const std::vector<float> out = mel.logMel(pure(440.0, c.samples), frames, padded);
        EXPECT_EQ(frames, c.frames) << c.samples;
        EXPECT_EQ(padded, c.padded) << c.samples;
        ASSERT_EQ(out.size(), size_t(128 * padded));
        // The output is laid out band after band, each band taking padded values, so the padding
        // is a stretch at the end of every band and not one block at the end of the array.
        for (int64_t band = 0; band < 128; ++band)
            for (int64_t i = frames; i < padded; ++i)
                ASSERT_EQ(out[band * padded + i], 0.0f) << "padding column " << i;
    }
    int64_t frames = 0, padded = 0;
    EXPECT_THROW(mel.logMel({}, frames, padded), std::runtime_error);
}

TEST(LogMel, FrontEndTables)
{
    const RmvpeMel mel;
    // Its 1024-point transform is the engine's shared plan.
    const FftPlan& fft = fftPlan(1024);
    EXPECT_EQ(fft.forward.size(), 1023u);
    // An index of a 1024-point transform has ten bits. Reversed, 1 becomes 512 and 3 becomes 512 +
    // 256 = 768.
    EXPECT_EQ(fft.bitReverse[1], 512u);
    EXPECT_EQ(fft.bitReverse[3], 768u);
    for (int b = 0; b < 128; ++b)
    {
        ASSERT_LT(mel.bandStart[b], mel.bandEnd[b]) << "band " << b;
        for (int i = 0; i < 513; ++i)
        {
            const float w = mel.melFilters[b * 513 + i];
            ASSERT_LE(w, 1.0f);
            // The range must match the non-zero weights exactly, with the end exclusive. Code that
            // sums over the range alone then gets the same band energy as a sum over all 513 bins.
            ASSERT_EQ(w > 0.0f, i >= mel.bandStart[b] && i < mel.bandEnd[b]) << "band " << b << " bin " << i;
        }
    }
}

// The same numbers from numpy's own FFT and filter bank, written apart from the engine.
TEST(LogMel, MatchesTheNumpyReference)
{
    const RmvpeMel mel;
    const std::filesystem::path dir = scratchDir();
    // 16037 is not a multiple of the 160-sample hop, 300 is shorter than the 1024-point transform,
    // and 1 leaves no neighbour to reflect.
    for (size_t samples : {size_t(16037), size_t(300), size_t(1)})
    {
        std::vector<float> audio = tone(210.0, {{1, 0.3}, {2, 0.2}, {5, 0.1}}, samples, 0.01, 4);
        audio[0] = 0.7f; // an edge sample the reflection must not repeat
        const std::filesystem::path in = dir / "in.f32";
        const std::filesystem::path out = dir / "out.f32";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the script opens it.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()),
                   std::streamsize(audio.size() * sizeof(float)));
        const std::string command = std::string(TALMIRA_PYTHON) + " " + TALMIRA_SOURCE_DIR +
                                    "/tools/reference/logmel.py " + in.string() + " " + out.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        int64_t frames = 0, padded = 0;
        const std::vector<float> ours = mel.logMel(audio, frames, padded);
        std::vector<float> reference(ours.size());
        std::ifstream file(out, std::ios::binary);
        file.read(reinterpret_cast<char*>(reference.data()),
                  std::streamsize(reference.size() * sizeof(float)));
        // A script that wrote too few values is caught here; otherwise the zeros left in the
        // vector would be compared as if they were its results.
        ASSERT_EQ(file.gcount(), std::streamsize(reference.size() * sizeof(float)));
        float worst = 0.0f;
        for (size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::fabs(ours[i] - reference[i]));
        EXPECT_LT(worst, 1e-4f) << samples << " samples";
        std::printf("[log-mel] %zu samples: largest difference from numpy %.2g\n", samples, worst);
    }
    std::filesystem::remove_all(dir);
}

TEST(Salience, Decoding)
{
    // Builds a salience row of 360 bins that is zero except for the given ones.
    auto row = [](std::initializer_list<std::pair<int, float>> peaks)
    {
        std::vector<float> r(360, 0.0f);
        for (auto [bin, value] : peaks)
            r[bin] = value;
        return r;
    };
    // Cents count from 10 Hz, 1200 to the octave.
    auto hz = [](double cents) { return 10.0 * std::pow(2.0, cents / 1200.0); };
    // The position of bin 0 in cents; each further bin adds 20, so bin 100 lies at c0 + 2000.
    const double c0 = 1997.379408437619;
    EXPECT_EQ(decodeSalience(row({})), 0.0f);
    // A peak of 0.03 still counts as unvoiced; 0.031, tested below, is enough to be voiced.
    EXPECT_EQ(decodeSalience(row({{100, 0.03f}})), 0.0f);
    EXPECT_NEAR(decodeSalience(row({{0, 1.0f}})), hz(c0), 1e-3); // about 31.7 Hz
    EXPECT_NEAR(decodeSalience(row({{0, 1.0f}})), 31.7, 0.01);
    EXPECT_NEAR(decodeSalience(row({{100, 0.031f}})), hz(c0 + 2000), 1e-2);
    // The weighted mean covers four bins either side of the peak, and no further.
    EXPECT_NEAR(decodeSalience(row({{200, 0.8f}, {204, 0.4f}, {205, 0.4f}})),
                hz(c0 + 20 * (200 * 0.8 + 204 * 0.4) / 1.2), 1e-2);
    // The same on the lower side: (200 x 0.8 + 196 x 0.4) / 1.2 is bin 198.67. Had bin 195 been
    // counted, the result would be lower.
    EXPECT_NEAR(decodeSalience(row({{200, 0.8f}, {196, 0.4f}, {195, 0.4f}})),
                hz(c0 + 20 * (200 * 0.8 + 196 * 0.4) / 1.2), 1e-2);
    // Of the two equal values, bin 355 is the peak. Bin 359 is four bins away and still counts,
    // which gives a mean of 357. The range ends with the row here, so it must not be read further.
    EXPECT_NEAR(decodeSalience(row({{359, 0.5f}, {355, 0.5f}})), hz(c0 + 20 * 357), 1e-1);
    // The first of equal maxima is the peak.
    EXPECT_NEAR(decodeSalience(row({{10, 0.5f}, {300, 0.5f}})), hz(c0 + 200), 1e-2);
    EXPECT_THROW(decodeSalience(std::vector<float>(359, 1.0f)), std::runtime_error);
}

// Pure tones across the range: every one from 55 Hz up voiced (the low ones used to lose to the slope of
// the zero-lag peak at lag 15). The window's envelope pulls the peak of a long period to a shorter lag:
// low tones read up to 3 % high. From about 1033 Hz the peak of r falls on lag 15, the end of the range:
// unvoiced, never a subharmonic.
TEST(CpuPitch, PureTonesAcrossTheRange)
{
    // The unvoiced cases begin where the period rounds to 15 samples: 16000 / 1035 is 15.46, while
    // 16000 / 1000 is exactly 16.
    const struct
    {
        double frequency;
        double tolerance; // relative; 0 for unvoiced
    } cases[] = {{55, 0.03},  {60, 0.03},  {70, 0.03},  {82.4, 0.03}, {90, 0.02},  {95, 0.02},
                 {96, 0.02},  {98, 0.02},  {110, 0.01}, {150, 0.01},  {200, 0.01}, {261.6, 0.01},
                 {440, 0.01}, {700, 0.01}, {880, 0.01}, {1000, 0.01}, {1035, 0},   {1040, 0},
                 {1050, 0},   {1066, 0},   {1070, 0},   {1090, 0}};
    const size_t count = 100;
    for (const auto& c : cases)
    {
        const double f = c.frequency;
        const std::vector<float> track = estimatePitchCpu(pure(f, 16000), count);
        ASSERT_EQ(track.size(), count);
        // Frames 3 to 96 see the tone over their whole analysis length.
        const std::vector<float> middle(track.begin() + 4, track.end() - 4);
        // Picks the value furthest from f in either direction, so a single stray frame, voiced or
        // not, fails the case.
        const float worst =
            *std::max_element(middle.begin(), middle.end(),
                              [f](float a, float b) { return std::fabs(a - f) < std::fabs(b - f); });
        std::printf("[cpu pitch] %7.1f Hz -> median %8.2f Hz, furthest %8.2f Hz\n", f, median(middle), worst);
        if (c.tolerance > 0)
        {
            EXPECT_NEAR(worst, f, f * c.tolerance) << f << " Hz";
        }
        else
        {
            // Checks the whole track, edge frames included: no frame may report a pitch for these
            // tones.
            for (float v : track)
                ASSERT_EQ(v, 0.0f) << f << " Hz";
        }
    }
}

TEST(CpuPitch, HarmonicTonesInNoise)
{
    const std::vector<Partial> voice{{1, 0.3},  {2, 0.25}, {3, 0.15}, {4, 0.1},
                                     {5, 0.08}, {6, 0.05}, {8, 0.03}};
    for (double f0 : {85.0, 120.0, 196.0, 310.0, 523.0})
    {
        // About 15 dB below the voice.
        const std::vector<float> audio = tone(f0, voice, 16000, 0.05, unsigned(f0));
        const std::vector<float> track = estimatePitchCpu(audio, 100);
        // Counts over frames 5 to 94, 90 in all, leaving out the edges where the analysis reaches
        // past the signal. At most ten of them may miss.
        size_t good = 0;
        for (size_t j = 5; j < 95; ++j)
            good += std::fabs(track[j] - f0) < f0 * 0.02;
        std::printf("[cpu pitch] harmonic %.0f Hz in noise: %zu of 90 frames within 2%%, median %.2f Hz\n",
                    f0, good, median(track));
        EXPECT_GE(good, 80u) << f0 << " Hz";
        // Held to 0.5 %, tighter than the single frames: at 120 Hz that is 0.6 Hz. A few frames an
        // octave low don't move the median.
        EXPECT_NEAR(median(track), f0, f0 * 0.005) << f0 << " Hz";
        // What misses is an octave low (the lag search is on whole lags), which the track repair mends.
        for (size_t j = 5; j < 95; ++j)
            EXPECT_TRUE(std::fabs(track[j] - f0) < f0 * 0.02 || std::fabs(track[j] - f0 / 2) < f0 * 0.01)
                << f0 << " Hz, frame " << j << ": " << track[j];
    }
}

TEST(CpuPitch, SilenceEdgesAndCounts)
{
    EXPECT_EQ(estimatePitchCpu(std::vector<float>(16000, 0.0f), 100), std::vector<float>(100, 0.0f));
    // A constant 1e-6 is not digital silence, yet must count as unvoiced.
    EXPECT_EQ(estimatePitchCpu(std::vector<float>(16000, 1e-6f), 50), std::vector<float>(50, 0.0f));
    EXPECT_TRUE(estimatePitchCpu(pure(200, 16000), 0).empty());
    EXPECT_TRUE(estimatePitchCpu({}, 0).empty());
    // The number of frames asked for decides the length of the track, not the amount of audio.
    EXPECT_EQ(estimatePitchCpu({}, 3), std::vector<float>(3, 0.0f));
    // Frames past the signal read zeros and come out unvoiced.
    const std::vector<float> longer = estimatePitchCpu(pure(200, 1600), 30);
    // 1600 samples cover ten frames. Frame 5 is still inside the tone, frame 29 far past it.
    ASSERT_EQ(longer.size(), 30u);
    EXPECT_NEAR(longer[5], 200.0f, 2.0f);
    EXPECT_EQ(longer[29], 0.0f);
    // A count of 0 is valid and gives an empty track, while a negative one is refused.
    EXPECT_THROW(estimatePitchCpu(pure(200, 1600), -1), std::runtime_error);
}

TEST(TrackRepair, TableOfTracks)
{
    // Ten semitones above 200 Hz is about 356.4 Hz, expected back at half, 178.2 Hz. Despite their
    // names, up9 stands 9.9 semitones up and up15 stands 14.1, each just outside the range that
    // counts as an octave jump.
    const float up10 = 200.0f * std::pow(2.0f, 10.0f / 12.0f);
    const float up9 = 200.0f * std::pow(2.0f, 9.9f / 12.0f);
    const float up14 = 200.0f * std::pow(2.0f, 14.0f / 12.0f);
    const float up15 = 200.0f * std::pow(2.0f, 14.1f / 12.0f);
    // The gap's two values lie a third and two thirds of the way from 200 to 205 on a log scale,
    // about 201.65 and 203.32 Hz.
    const float g1 = std::exp(std::log(200.0f) + (std::log(205.0f) - std::log(200.0f)) / 3.0f);
    const float g2 = std::exp(std::log(200.0f) + 2.0f * (std::log(205.0f) - std::log(200.0f)) / 3.0f);
    const std::vector<float> v12(12, 200.0f);
    const struct
    {
        const char* what;
        std::vector<float> in, out;
        // The number of frames the repair reports as changed, whether halved, doubled, filled or
        // cleared. The input pairs sit close to the limits: 200 to 235 is 2.8 semitones and 200 to
        // 240 is 3.2, either side of 3, and 200 to 225 is 2.04, just over 2.
        int count;
    } cases[] = {
        {"octave up and back", {200, 200, 400, 400, 200}, {200, 200, 200, 200, 200}, 2},
        {"octave down and back", {400, 400, 200, 400, 400}, {400, 400, 400, 400, 400}, 1},
        {"10 semitones counts as an octave",
         {200, 200, up10, 200, 200},
         {200, 200, up10 * 0.5f, 200, 200},
         1},
        {"9.9 semitones does not", {200, 200, up9, 200, 200}, {200, 200, up9, 200, 200}, 0},
        {"14 semitones counts", {200, 200, up14, 200, 200}, {200, 200, up14 * 0.5f, 200, 200}, 1},
        {"14.1 semitones does not", {200, 200, up15, 200, 200}, {200, 200, up15, 200, 200}, 0},
        {"a run of 6 frames",
         {200, 400, 400, 400, 400, 400, 400, 200},
         {200, 200, 200, 200, 200, 200, 200, 200},
         6},
        {"a run of 7 frames stays",
         {200, 400, 400, 400, 400, 400, 400, 400, 200},
         {200, 400, 400, 400, 400, 400, 400, 400, 200},
         0},
        {"a run to the last frame stays", {200, 200, 400, 400}, {200, 200, 400, 400}, 0},
        {"back within 3 semitones", {200, 400, 400, 235}, {200, 200, 200, 235}, 2},
        {"back beyond 3 semitones", {200, 400, 400, 240}, {200, 400, 400, 240}, 0},
        {"a gap of two filled log-linearly", {200, 0, 0, 205}, {200, g1, g2, 205}, 2},
        {"a gap of three", {200, 0, 0, 0, 200}, {200, 200, 200, 200, 200}, 3},
        {"a gap of four stays", {200, 0, 0, 0, 0, 200}, {200, 0, 0, 0, 0, 200}, 0},
        {"a gap across 2 semitones stays", {200, 0, 225, 225}, {200, 0, 225, 225}, 0},
        {"a gap with no end stays", {200, 200, 200, 0, 0}, {200, 200, 200, 0, 0}, 0},
        {"a lone frame goes", {0, 0, 0, 0, 0, 300, 0, 0, 0, 0, 0}, std::vector<float>(11, 0.0f), 1},
        {"a lone pair goes at the start", {300, 300, 0, 0, 0, 0, 0}, std::vector<float>(7, 0.0f), 2},
        {"a lone pair goes at the end", {0, 0, 300, 300}, {0, 0, 0, 0}, 2},
        {"three frames stay",
         {0, 0, 0, 0, 0, 300, 300, 300, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 300, 300, 300, 0, 0, 0, 0, 0},
         0},
        {"a neighbour 5 frames away keeps a blip",
         {300, 0, 0, 0, 0, 300, 0, 0, 0, 0, 0},
         {300, 0, 0, 0, 0, 300, 0, 0, 0, 0, 0},
         0},
        {"a neighbour 6 frames away does not",
         {300, 300, 300, 0, 0, 0, 0, 0, 0, 300, 0, 0, 0, 0, 0},
         {300, 300, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         1},
        {"steady voice untouched", v12, v12, 0},
        {"empty", {}, {}, 0},
        {"one frame", {200}, {0}, 1},
    };
    for (const auto& c : cases)
    {
        // The repair works in place, so it gets a copy and the table keeps its input.
        std::vector<float> track = c.in;
        EXPECT_EQ(repairOctaveJumps(track), c.count) << c.what;
        ASSERT_EQ(track.size(), c.out.size()) << c.what;
        for (size_t i = 0; i < track.size(); ++i)
            EXPECT_FLOAT_EQ(track[i], c.out[i]) << c.what << " frame " << i;
    }
}

TEST(CoarsePitch, Boundaries)
{
    // 50 and 1100 Hz are the two ends of the scale, and what lies beyond takes the nearer end.
    // Zero, negative and NaN values map to 1. In between, 220 Hz computes to 60.3 and 440 Hz to
    // 122.5, slightly below the half, giving 60 and 122.
    const std::vector<float> track{50, 1100, 0, -5, 30, 2000, 220, 440, std::nanf("")};
    const std::vector<int64_t> expected{1, 255, 1, 1, 1, 255, 60, 122, 1};
    // Starts with a leftover value to show that the output is replaced and not appended to.
    std::vector<int64_t> coarse{7};
    std::vector<float> pitchf;
    coarsePitch(track, coarse, pitchf);
    EXPECT_EQ(coarse, expected);
    ASSERT_EQ(pitchf.size(), track.size());
    // Stops before the last element: it is NaN, which is not equal even to itself. The others must
    // come through unchanged, -5 and 2000 included, since only the coarse pitch is limited.
    for (size_t i = 0; i + 1 < track.size(); ++i)
        EXPECT_EQ(pitchf[i], track[i]);
    coarsePitch({}, coarse, pitchf);
    EXPECT_TRUE(coarse.empty() && pitchf.empty());
}

// Pitch models from the test-model generator, run through the engine's model wrapper.
class PitchModel : public ::testing::Test
{
  protected:
    // Runs once, before the first test of the suite. The API is initialized first, because the
    // constructor of Ort::Env already calls into ONNX Runtime.
    static void SetUpTestSuite()
    {
        detail::initOrtApi();
        env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "pitch-test");
    }
    // The sessions are locals of the tests and are gone by now, so none of them outlives the
    // environment it was created with.
    static void TearDownTestSuite() { env.reset(); }

    // The name includes its ".onnx" ending here, unlike the helper of the pipeline tests, which
    // adds it.
    static std::string model(const std::string& name)
    {
        return std::string(TALMIRA_TEST_MODELS_DIR) + "/" + name;
    }

    static std::unique_ptr<OrtModel> load(const std::string& path, int device = 2,
                                          std::vector<FreeDimOverride> overrides = {})
    {
        return std::make_unique<OrtModel>(*env, path, 1, device, "", overrides);
    }

    // The fixed-length accelerated session, on the CPU made to report "DirectML".
    static std::unique_ptr<OrtModel> accelerated(const std::string& path)
    {
        // The variable has to be set while the session is created. It is unset again on return, so
        // sessions loaded later are not affected.
        ScopedEnv simulate("TALMIRA_SIMULATE_DIRECTML", "1");
        // Pins the model's free dimension n_frames to 1120, the length the tests also pass to
        // runRmvpe beside this session. The two must agree.
        auto session = load(path, 1, {{"n_frames", 1120}});
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(session->provider, "DirectML");
        return session;
    }

    static inline std::unique_ptr<Ort::Env> env;
};

TEST_F(PitchModel, MelModelFindsATone)
{
    auto pitch = load(model("rmvpe_mel.onnx"));
    const RmvpeMel mel;
    // In order: the pitch session, the accelerated session and its frame count, the mel front end,
    // the run options. With nullptr and 0 for the accelerated pair, the whole mel goes through the
    // first session.
    const RmvpeSessions sessions{pitch.get(), nullptr, 0, &mel, nullptr};
    for (double f : {150.0, 300.0, 600.0})
    {
        const std::vector<float> track = runRmvpe(sessions, pure(f, 16000), 100);
        ASSERT_EQ(track.size(), 100u);
        EXPECT_NEAR(median(track), f, f * 0.06) << f << " Hz";
    }
    EXPECT_EQ(runRmvpe(sessions, std::vector<float>(16000, 0.0f), 100), std::vector<float>(100, 0.0f));
    // More frames wanted than the mel has: zeros after them; none wanted: nothing.
    const std::vector<float> longer = runRmvpe(sessions, pure(300, 1600), 40);
    // 1600 samples give 11 mel frames, so frame 5 has a pitch and frame 39 lies beyond the mel.
    ASSERT_EQ(longer.size(), 40u);
    EXPECT_GT(longer[5], 0.0f);
    EXPECT_EQ(longer[39], 0.0f);
    EXPECT_TRUE(runRmvpe(sessions, pure(300, 1600), 0).empty());
    // Without a front end of its own the call makes one.
    EXPECT_EQ(runRmvpe(RmvpeSessions{pitch.get()}, pure(300, 3200), 20),
              runRmvpe(sessions, pure(300, 3200), 20));
    // A pitch session is the one part that can't be left out.
    EXPECT_THROW(runRmvpe(RmvpeSessions{}, pure(300, 3200), 20), std::runtime_error);
}

// 2500 mel frames on the 1120-frame session: chunks at 0, 992 and 1984, each seam 64 frames from
// either side. The position model decodes row r of a chunk to the frequency of bin r mod 360.
TEST_F(PitchModel, AcceleratedChunksAndTheirSeams)
{
    const std::filesystem::path dir = scratchDir();
    const std::string positionModel = (dir / "position_pitch.onnx").string();
    const std::string command = std::string(TALMIRA_PYTHON) + " " + TALMIRA_SOURCE_DIR +
                                "/tools/reference/position_pitch_model.py " + positionModel;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    auto pitch = load(positionModel);
    auto accel = accelerated(positionModel);
    const RmvpeMel mel;
    // The frame count is 1 + samples / 160, hence one hop fewer than the 2500 frames wanted.
    const std::vector<float> audio = pure(220.0, 2499 * 160); // 2500 mel frames
    const std::vector<float> track =
        runRmvpe(RmvpeSessions{pitch.get(), accel.get(), 1120, &mel, nullptr}, audio, 2500);
    ASSERT_EQ(track.size(), 2500u);
    // Row numbers repeat every 360 bins, so a frame's frequency tells which row of its chunk it
    // was taken from.
    auto rowFrequency = [](int64_t row)
    { return 10.0 * std::pow(2.0, (20.0 * double(row % 360) + 1997.379408437619) / 1200.0); };
    // Chunks start 1120 - 128 = 992 frames apart and overlap by 128. The seam lies 64 frames into
    // the later chunk: 992 + 64 = 1056 and 1984 + 64 = 2048. Frame 1056 is row 64 of the second
    // chunk and decodes to bin 64; taken from the first chunk it would be bin 336, so a seam off
    // by one frame shows.
    const struct
    {
        int64_t from, to, chunkStart;
    } spans[] = {{0, 1056, 0}, {1056, 2048, 992}, {2048, 2500, 1984}};
    for (const auto& s : spans)
        for (int64_t i = s.from; i < s.to; ++i)
            ASSERT_NEAR(track[i], rowFrequency(i - s.chunkStart), 0.05) << "frame " << i;
    std::filesystem::remove_all(dir);
}

TEST_F(PitchModel, AcceleratedChunksMatchTheWholeRun)
{
    auto pitch = load(model("rmvpe_mel.onnx"));
    auto accel = accelerated(model("rmvpe_mel.onnx"));
    const RmvpeMel mel;
    // A glide, so every frame differs.
    std::vector<float> audio(2300 * 160);
    double phase = 0.0;
    for (size_t i = 0; i < audio.size(); ++i)
    {
        // The phase is summed up sample by sample, so the frequency slides from 150 to 450 Hz
        // without jumps.
        phase += 2.0 * kPi * (150.0 + 300.0 * double(i) / double(audio.size())) / 16000.0;
        audio[i] = static_cast<float>(0.4 * std::sin(phase));
    }
    const std::vector<float> whole =
        runRmvpe(RmvpeSessions{pitch.get(), nullptr, 0, &mel, nullptr}, audio, 2301);
    const std::vector<float> chunked =
        runRmvpe(RmvpeSessions{pitch.get(), accel.get(), 1120, &mel, nullptr}, audio, 2301);
    ASSERT_EQ(whole.size(), chunked.size());
    // Covers every frame, the ones beside the seams included, where a chunk cut too close to its
    // edge would differ from the whole run.
    for (size_t i = 0; i < whole.size(); ++i)
        ASSERT_NEAR(chunked[i], whole[i], 1e-3f) << "frame " << i;
    // A window shorter than one chunk runs as a single chunk.
    const std::vector<float> shortAudio(audio.begin(), audio.begin() + 16000);
    EXPECT_EQ(runRmvpe(RmvpeSessions{pitch.get(), accel.get(), 1120, &mel, nullptr}, shortAudio, 100).size(),
              100u);
}

TEST_F(PitchModel, WrongSalienceWidthIsRefused)
{
    auto pitch = load(model("rmvpe_mel_badshape.onnx"));
    auto accel = accelerated(model("rmvpe_mel_badshape.onnx"));
    const RmvpeMel mel;
    // Goes through both routes, the plain session and the chunked one, as each has to refuse the
    // wrong width.
    for (const OrtModel* a :
         {static_cast<const OrtModel*>(nullptr), static_cast<const OrtModel*>(accel.get())})
    {
        try
        {
            runRmvpe(RmvpeSessions{pitch.get(), a, a ? 1120 : 0, &mel, nullptr}, pure(200, 16000), 100);
            // A non-fatal failure, so the second route is still tried when the first one doesn't
            // throw.
            ADD_FAILURE() << "no error";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "unexpected RMVPE output shape");
        }
    }
}

TEST_F(PitchModel, AudioModelsReturnTheirOutputUnchanged)
{
    for (const char* name : {"rmvpe_audio.onnx", "rmvpe_audio_1d.onnx"})
    {
        auto pitch = load(model(name));
        // The model's own length (samples / 160), whatever count was asked for.
        const std::vector<float> track = runRmvpe(RmvpeSessions{pitch.get()}, pure(200, 1650), 3);
        // 1650 / 160 is 10 in whole numbers, and all ten values come back although 3 were asked
        // for. Callers must take the length from the track, not from their request.
        ASSERT_EQ(track.size(), 10u) << name;
        for (size_t i = 0; i < track.size(); ++i)
            EXPECT_EQ(track[i], 100.0f + float(i)) << name;
    }
}

// The run options reach the model: a terminated run fails instead of returning.
TEST_F(PitchModel, RunOptionsReachTheModel)
{
    const auto pitch = load(model("rmvpe_mel.onnx"));
    const RmvpeMel mel;
    Ort::RunOptions runOptions;
    const std::vector<float> audio = pure(300, 8000);
    const RmvpeSessions sessions{pitch.get(), nullptr, 0, &mel, &runOptions};
    // First shows that the options alone change nothing, so the failure below can only come from
    // the terminate flag.
    EXPECT_EQ(runRmvpe(sessions, audio, 50),
              runRmvpe(RmvpeSessions{pitch.get(), nullptr, 0, &mel, nullptr}, audio, 50));
    // The flag stays set on the options object, so a run started afterwards with the same options
    // fails as well.
    runOptions.SetTerminate();
    EXPECT_THROW(runRmvpe(sessions, audio, 50), Ort::Exception);
}
} // namespace
} // namespace talmira
