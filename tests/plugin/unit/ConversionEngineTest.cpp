// The conversion engine's shared state, its log, the converted-file tag, the variant length a take
// calls for, and the placeholder's pitch shift measured on real signals.
#include "ConversionTestSupport.h"

#include "tests/CommaLocale.h"

#include <regex>

using namespace talmira;
using namespace talmira::test;

TEST(ConversionEngine, StartsWithNoModelAndTheDefaultSettings)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    EXPECT_EQ(engine.getStatusText(), "NO MODEL");
    EXPECT_EQ(engine.getThreadName(), "Talmira Conversion");
    const auto s = engine.getSettings();
    EXPECT_EQ(s.pitchSemitones, 0);
    EXPECT_EQ(s.formant, 0.0f);
    EXPECT_EQ(s.indexRate, 0.75f);
    EXPECT_EQ(s.protect, 0.33f);
    EXPECT_EQ(engine.getSettingsGeneration(), 0);
    EXPECT_FALSE(ConversionEngineTestAccess::forceCpu(engine));
    EXPECT_FALSE(engine.isThreadRunning());

    engine.setSettings({-3, 0.5f, 0.1f, 0.2f});
    EXPECT_EQ(engine.getSettings().pitchSemitones, -3);
    EXPECT_EQ(engine.getSettingsGeneration(), 0) << "the processor bumps the generation itself";
}

TEST(ConversionEngine, TheSameModelPathTwiceWakesNothingTheSecondTime)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    engine.setModelPath("/models/a.onnx");
    EXPECT_TRUE(engine.wait(0)) << "a new path wakes the thread";
    engine.setModelPath("/models/a.onnx");
    EXPECT_FALSE(engine.wait(0));
    // Exact comparison: another case is another file on this platform.
    engine.setModelPath("/models/A.onnx");
    EXPECT_TRUE(engine.wait(0));
    EXPECT_EQ(engine.getModelPath(), "/models/A.onnx");
}

TEST(ConversionEngine, DestructionStopsARunningThreadAtOnce)
{
    ScratchUser user;
    RegionStore store;
    const auto start = std::chrono::steady_clock::now();
    {
        ConversionEngine engine(store);
        engine.startThread();
        EXPECT_TRUE(waitUntil([&] { return engine.isThreadRunning(); }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(EngineLog, LinesEndInCrLfAndCarryALocalTimeStamp)
{
    ScratchUser user;
    appendToEngineLog("first");
    appendToEngineLog("two\nlines");
    appendToEngineLog("kept\r\nas is");
    const auto bytes = user.logFile().loadFileAsString();
    const auto lines = juce::StringArray::fromTokens(bytes, "\n", "");
    ASSERT_EQ(lines.size(), 6) << bytes; // five lines and the empty rest after the last line feed
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(lines[i].endsWith("\r")) << i;
    EXPECT_FALSE(bytes.contains("\r\r"));
    // 2026-12-22T00:13:44.123Z or with an offset such as +01:00
    const auto stamp = lines[0].upToFirstOccurrenceOf("  ", false, false);
    EXPECT_EQ(stamp.length() == 24 || stamp.length() == 29, true) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(user.logLines(), juce::StringArray({"first", "two", "lines", "kept", "as is"}));
}

// A host sets the C locale from the user's environment; the seconds keep their "." under a decimal
// comma, so the log reads the same wherever it was written.
TEST(EngineLog, TimeStampKeepsItsPointUnderADecimalCommaLocale)
{
    ScopedCommaLocale comma;
    if (!comma.active())
        GTEST_SKIP() << comma.reason;
    ScratchUser user;
    appendToEngineLog("line");
    const auto stamp = user.logFile().loadFileAsString().upToFirstOccurrenceOf("  ", false, false);
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
    EXPECT_TRUE(std::regex_match(stamp.toStdString(), form)) << stamp;
}

TEST(EngineLog, IsEmptiedOnlyOnceItHasGrownBeyond512KiB)
{
    for (const juce::int64 size : {524288LL, 524289LL})
    {
        ScratchUser user;
        user.appDataFolder().createDirectory();
        juce::MemoryBlock filler(static_cast<size_t>(size));
        filler.fillWith('x');
        ASSERT_TRUE(user.logFile().replaceWithData(filler.getData(), filler.getSize()));
        appendToEngineLog("new line");
        const auto content = user.logFile().loadFileAsString();
        if (size == 524288)
            EXPECT_GT(content.length(), 524288) << "at the limit the file is kept";
        else
            EXPECT_EQ(user.logLines(), juce::StringArray({"new line"}));
    }
}

TEST(ModelTag, IsTheLegalShortNameOfTheModelFile)
{
    struct Case
    {
        const char* path;
        const char* tag;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", ""},
             {"/m/My Voice, Alto.pth", "My_Voice_Alto"},
             {"/m/voice.onnx", "voice"},
             {"/m.d/model", "model"},   // a dot in a folder is no extension
             {"/m/.hidden", ".hidden"}, // nor is a leading dot
             {"/m/abcdefghijklmnopqrstuvwxyz.pth", "abcdefghijklmnopqrstuvwx"},
             {"C:\\not\\a\\folder here.pth", "Cnotafolder_here"}}) // backslashes are not separators here
        EXPECT_EQ(modelTag(c.path), c.tag) << c.path;
}

TEST(VariantLength, FollowsTheTakeLengthInTenMillisecondFrames)
{
    struct Case
    {
        int64_t frames;
        double rate;
        int wanted;
    };
    for (const auto& c : std::initializer_list<Case>{{0, 100.0, 300},
                                                     {250, 100.0, 300},
                                                     {450, 100.0, 600},
                                                     {1050, 100.0, 0},
                                                     {1150, 100.0, 300},
                                                     {1401, 100.0, 600},
                                                     {1700, 100.0, 0},
                                                     {1150, 0.0, 300}})
        EXPECT_EQ(wantedVariantFrames(c.frames, c.rate), c.wanted) << c.frames << " at " << c.rate;
    // In samples: 11.5 s at 48 kHz is 1150 frames; a half frame rounds away from zero.
    EXPECT_EQ(wantedVariantFrames(552000, 48000.0), 300);
    EXPECT_EQ(wantedVariantFrames(144240, 48000.0), 600); // 300.5 frames round to 301
}

namespace
{
// Power of one frequency over the middle half of a signal (Goertzel).
double powerAt(const juce::AudioBuffer<float>& b, double frequency, double rate)
{
    const int from = b.getNumSamples() / 4, to = b.getNumSamples() * 3 / 4;
    const double w = 2.0 * juce::MathConstants<double>::pi * frequency / rate;
    double s1 = 0.0, s2 = 0.0;
    for (int i = from; i < to; ++i)
    {
        const double s0 = b.getSample(0, i) + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
}

// The strongest frequency between 50 and 2000 Hz, in 1 Hz steps.
double peakFrequency(const juce::AudioBuffer<float>& b, double rate)
{
    double best = 0.0, bestPower = -1.0;
    for (double f = 50.0; f <= 2000.0; f += 1.0)
        if (const double p = powerAt(b, f, rate); p > bestPower)
        {
            bestPower = p;
            best = f;
        }
    return best;
}
} // namespace

TEST(PlaceholderPitchShift, EdgeLengthsAndTheIdentity)
{
    juce::AudioBuffer<float> empty(1, 0), out;
    placeholderPitchShift(empty, out, 2.0);
    ASSERT_EQ(out.getNumSamples(), 1);
    EXPECT_EQ(out.getSample(0, 0), 0.0f);

    juce::AudioBuffer<float> one(1, 1);
    one.setSample(0, 0, 0.5f);
    placeholderPitchShift(one, out, 2.0);
    ASSERT_EQ(out.getNumSamples(), 1);
    EXPECT_EQ(out.getSample(0, 0), 0.0f) << "the only frame cannot interpolate";
    placeholderPitchShift(one, out, 1.0);
    EXPECT_EQ(out.getSample(0, 0), 0.5f);

    const auto take = sine(9000, 310.0, 48000.0);
    placeholderPitchShift(take, out, 1.0000005);
    ASSERT_EQ(out.getNumSamples(), take.getNumSamples());
    for (int i = 0; i < take.getNumSamples(); ++i)
        ASSERT_EQ(out.getSample(0, i), take.getSample(0, i)) << i;
}

TEST(PlaceholderPitchShift, AnOctaveUpKeepsTheLengthAndDoublesThePitch)
{
    const double rate = 48000.0;
    // Frames overlap without phase alignment, so the sum keeps the frames' doubled pitch exactly
    // for inputs that repeat within one hop (multiples of 48000 / 512 Hz); other inputs land on the
    // nearest such neighbour of the doubled pitch.
    const auto take = sine(96000, 187.5, rate);
    juce::AudioBuffer<float> out;
    placeholderPitchShift(take, out, 2.0);
    ASSERT_EQ(out.getNumSamples(), take.getNumSamples());
    EXPECT_NEAR(peakFrequency(take, rate), 187.5, 1.0);
    EXPECT_NEAR(peakFrequency(out, rate), 375.0, 1.0);
    EXPECT_GT(powerAt(out, 375.0, rate), 100.0 * powerAt(out, 187.5, rate))
        << "nothing is left at the old pitch";
    juce::AudioBuffer<float> other;
    placeholderPitchShift(sine(96000, 220.0, rate), other, 2.0);
    EXPECT_NEAR(peakFrequency(other, rate), 440.0, 48000.0 / 512.0 / 2.0);
    // Near the end frames stop where their reads run past the input: the last samples stay 0.
    EXPECT_EQ(out.getSample(0, out.getNumSamples() - 1), 0.0f);
}

TEST(FormantTilt, BrightensWithinTheRangeAndClips)
{
    auto loud = sine(4800, 5000.0, 48000.0, 0.9f);
    auto plain = loud;
    applyFormantTilt(loud, 1.0f);
    EXPECT_GT(loud.getRMSLevel(0, 0, 4800), plain.getRMSLevel(0, 0, 4800));
    EXPECT_LE(loud.getMagnitude(0, 0, 4800), 1.0f);
    EXPECT_EQ(loud.getMagnitude(0, 0, 4800), 1.0f) << "0.9 plus the high-passed part clips";
}
