// The editor's texts and geometry derived from values and paths: knob values, the gain text, the
// meter, the pointer dots, elapsed time, model names, the model box and the size menu.
#include "editor/EditorLayout.h"
#include "plugin/PluginProcessor.h"

#include "tests/CommaLocale.h"
#include "tests/TempDir.h"
#include "tests/editor/EditorTestSupport.h"

namespace
{

using namespace talmira::ui;

// The knob's index picks the format: knob 0 is a signed whole number, knobs 1 to 3 have two
// decimals and knob 4 is a whole percentage. Halves round away from zero, so 2.5 gives "+3ST" and
// -2.5 gives "-3ST", while -0.4 rounds to zero and must lose its sign.
TEST(EditorLayout, KnobValueTexts)
{
    struct Case
    {
        int knob;
        // The value is in the knob's own units, not normalised to 0..1: full scale on knob 4 is
        // 100.0, not 1.0.
        float raw;
        const char* text;
    };
    const Case cases[] = {
        {0, 0.0f, "0ST"},  {0, 5.0f, "+5ST"},  {0, -12.0f, "-12ST"}, {0, 0.4f, "0ST"},  {0, -0.4f, "0ST"},
        {0, 2.5f, "+3ST"}, {0, -2.5f, "-3ST"}, {0, 24.0f, "+24ST"},  {1, 0.0f, "0.00"}, {1, -0.35f, "-0.35"},
        {1, 1.0f, "1.00"}, {2, 0.75f, "0.75"}, {3, 0.33f, "0.33"},   {3, 0.5f, "0.50"}, {4, 100.0f, "100%"},
        {4, 49.5f, "50%"}, {4, 0.0f, "0%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(knobValueText(c.knob, c.raw), c.text) << "knob " << c.knob << " at " << c.raw;
}

TEST(EditorLayout, GainTextNeverReadsMinusZero)
{
    // Rounded to one decimal, -0.04 is a negative zero that plain printf formatting would show as
    // "-0.0". The text must drop that sign, yet keep it for -3.06, which rounds to -3.1.
    EXPECT_EQ(gainText(-0.04f), "0.0DB");
    EXPECT_EQ(gainText(-0.0f), "0.0DB");
    EXPECT_EQ(gainText(0.0f), "0.0DB");
    EXPECT_EQ(gainText(12.0f), "12.0DB");
    EXPECT_EQ(gainText(-24.0f), "-24.0DB");
    EXPECT_EQ(gainText(-3.06f), "-3.1DB");
}

// Hosts set the C locale from the user's environment, and printf follows its decimal comma; the
// pixel font has no comma, and "-0,0" would escape the minus-zero rule.
TEST(EditorLayout, NumbersKeepTheirPointUnderADecimalCommaLocale)
{
    talmira::test::ScopedCommaLocale comma;
    if (!comma.active())
        GTEST_SKIP() << comma.reason;
    // Shows that the locale really reaches printf-style formatting in this process. Without this
    // check the expectations below could pass merely because the comma never took effect.
    ASSERT_EQ(juce::String::formatted("%.1f", 0.5), "0,5") << "the comma locale is in force";
    EXPECT_EQ(knobValueText(1, -0.35f), "-0.35");
    EXPECT_EQ(knobValueText(2, 0.75f), "0.75");
    EXPECT_EQ(knobValueText(0, -12.0f), "-12ST");
    EXPECT_EQ(knobValueText(4, 49.5f), "50%");
    EXPECT_EQ(gainText(12.0f), "12.0DB");
    EXPECT_EQ(gainText(-0.04f), "0.0DB");
    EXPECT_EQ(gainText(-3.06f), "-3.1DB");
    EXPECT_EQ(formatMinutesSeconds(65 * 48000, 48000.0), "1:05");
}

// The capture button's lines and the status line, by the status record alone.
TEST(EditorLayout, CaptionsAndStatusLineByTheStatusRecord)
{
    using talmira::ProcessorStatus;
    using talmira::RegionState;
    // Builds a region record with just the two members the captions depend on here; the others
    // keep their defaults.
    const auto region = [](RegionState state, float progress = 0.0f)
    {
        talmira::RegionStatus r;
        r.state = state;
        r.progress = progress;
        return r;
    };
    struct Case
    {
        ProcessorStatus status;
        std::vector<talmira::RegionStatus> regions;
        juce::int64 samplesWritten;
        const char* caption;
        const char* subCaption;
        const char* line;
    };
    // Elapsed time and progress are cut, not rounded: 90 * 44100 + 44099 samples are one short of
    // 91 seconds and still read "1:30", and 0.4567 reads "PROC 45%". A stale region adds nothing
    // to the progress even at 1.0, hence "PROC 0%". The region count in the ready case includes
    // the failed one, so three regions give "3 RGN".
    const Case cases[] = {
        {ProcessorStatus::idle, {}, 0, "CAPTURE", "THEN PLAY", "PRESS CAPTURE - THEN PLAY YOUR TRACK"},
        {ProcessorStatus::idle,
         {region(RegionState::failed)},
         0,
         "CAPTURE",
         "THEN PLAY",
         "RENDER FAILED - VOICE MODEL READY"},
        {ProcessorStatus::armed, {}, 0, "ARMED", "WAITING", "ARMED - WAITING FOR TRANSPORT"},
        {ProcessorStatus::capturing, {}, 90 * 44100 + 44099, "STOP", "1:30", "CAPTURING..."},
        {ProcessorStatus::capturing, {}, 65 * 44100, "STOP", "1:05", "CAPTURING..."},
        // The largest progress of the converting regions; queued ones count for nothing.
        {ProcessorStatus::converting,
         {region(RegionState::converting, 0.12f), region(RegionState::queued, 0.9f),
          region(RegionState::converting, 0.4567f)},
         0,
         "RE-CAPTURE",
         "PROC 45%",
         "VOICE MODEL READY"},
        {ProcessorStatus::converting,
         {region(RegionState::stale, 1.0f)},
         0,
         "RE-CAPTURE",
         "PROC 0%",
         "VOICE MODEL READY"},
        {ProcessorStatus::ready,
         {region(RegionState::converted), region(RegionState::failed), region(RegionState::converted)},
         0,
         "RE-CAPTURE",
         "3 RGN",
         "READY - 3 RGN - VOICE MODEL READY"},
    };
    for (const auto& c : cases)
    {
        talmira::EditorStatus s;
        s.status = c.status;
        s.regions = c.regions;
        s.samplesWritten = c.samplesWritten;
        // The sample counts in the table are multiples of this rate, so changing it changes the
        // expected minutes and seconds.
        s.captureSampleRate = 44100.0;
        s.statusText = "VOICE MODEL READY";
        SCOPED_TRACE(c.line);
        EXPECT_EQ(captureCaption(s), c.caption);
        EXPECT_EQ(captureSubCaption(s), c.subCaption);
        EXPECT_EQ(statusLine(s), c.line);
    }
}

// Takes silent at the host's rate are named where the ready line would stand; a capture's notice, a
// capture under way, a conversion under way and a failure keep their lines.
TEST(EditorLayout, TakesAtAnotherRateAreNamedInPlaceOfTheReadyLine)
{
    using talmira::ProcessorStatus;
    using talmira::RegionState;
    // Every case below carries this notice, so the table tests only which text wins when several
    // could be shown. Even in the ready state a capture notice comes before it.
    const juce::String rate = "TAKES AT 48000 HZ - HOST AT 44100 HZ";
    struct Case
    {
        ProcessorStatus status;
        RegionState region;
        const char* captureNotice;
        juce::String line;
    };
    const Case cases[] = {
        {ProcessorStatus::ready, RegionState::converted, "", rate},
        {ProcessorStatus::ready, RegionState::converted, "DISK FULL - TAKE ENDED", "DISK FULL - TAKE ENDED"},
        {ProcessorStatus::armed, RegionState::converted, "", "ARMED - WAITING FOR TRANSPORT"},
        {ProcessorStatus::capturing, RegionState::converted, "", "CAPTURING..."},
        {ProcessorStatus::converting, RegionState::stale, "", "RVC ONNX (ISOLATED)"},
        {ProcessorStatus::idle, RegionState::failed, "", "RENDER FAILED - RVC ONNX (ISOLATED)"},
    };
    for (const auto& c : cases)
    {
        talmira::EditorStatus s;
        s.status = c.status;
        talmira::RegionStatus region;
        region.state = c.region;
        s.regions = {region};
        s.statusText = "RVC ONNX (ISOLATED)";
        s.captureNotice = c.captureNotice;
        s.rateNotice = rate;
        SCOPED_TRACE(c.line);
        EXPECT_EQ(statusLine(s), c.line);
    }
}

TEST(EditorLayout, MeterBarsRunFromNoneToSeventeen)
{
    // The bar count is the level times 17, rounded: 2/3 gives 11.33 and so 11 bars.
    EXPECT_EQ(meterBars(0.0f), 0);
    EXPECT_EQ(meterBars(1.0f), 17);
    EXPECT_EQ(meterBars(0.5f), 9); // 8.5 rounds away from zero
    EXPECT_EQ(meterBars(2.0f / 3.0f), 11);
}

TEST(EditorLayout, KnobDotOrbitsTheCentreOver270Degrees)
{
    // Straight up at the middle: centre x, y 221.
    EXPECT_EQ(knobDotBounds(0, 0.5f, 1, 5, 5), juce::Rectangle<int>(161 - 2, 221 - 2, 5, 5));
    // Knob centres lie 68 art pixels apart, so knob 4 is at 161 + 4 * 68 = 433. At scale 3 the 5
    // pixel dot is 15 wide, and its left edge lies 15 / 2 = 7 pixels before the centre.
    EXPECT_EQ(knobDotBounds(4, 0.5f, 3, 5, 5), juce::Rectangle<int>(433 * 3 - 7, 221 * 3 - 7, 15, 15));
    // 135 degrees left of up at the minimum, right at the maximum: 10 * sin 45 = 7.07 out, 7.07 down.
    EXPECT_EQ(knobDotBounds(0, 0.0f, 1, 5, 5), juce::Rectangle<int>(154 - 2, 238 - 2, 5, 5));
    EXPECT_EQ(knobDotBounds(0, 1.0f, 1, 5, 5), juce::Rectangle<int>(168 - 2, 238 - 2, 5, 5));
    // Knob 2 has its centre at x 297, y 231. The dot is 7.07 out and 7.07 down, at 289.93 and
    // 238.07, which doubled and rounded gives 580 and 476.
    EXPECT_EQ(knobDotBounds(2, 0.0f, 2, 5, 5), juce::Rectangle<int>(580 - 5, 476 - 5, 10, 10));
}

TEST(EditorLayout, ElapsedTimeIsWholeMinutesAndSeconds)
{
    // Both parts are cut to whole numbers: 65 seconds give "1:05". Minutes are not carried into
    // hours, so an hour reads "60:00".
    EXPECT_EQ(formatMinutesSeconds(65 * 48000, 48000.0), "1:05");
    EXPECT_EQ(formatMinutesSeconds(90 * 44100 + 44099, 44100.0), "1:30");
    EXPECT_EQ(formatMinutesSeconds(0, 48000.0), "0:00");
    EXPECT_EQ(formatMinutesSeconds(3600 * 48000, 48000.0), "60:00");
    EXPECT_EQ(formatMinutesSeconds(5, 0.0), "0:05"); // a rate below 1 counts as 1
}

TEST(EditorLayout, ModelNameIsTheFileStemInUpperCaseWhenTheFileExists)
{
    testsupport::TempDir dir("kesta_editor");
    const auto folder = juce::File(dir.path.string());
    // Writes a real file and returns its full path, because a name is shown only for a file that
    // exists. The cases further down that give "SELECT MODEL" have no such file behind them.
    const auto make = [&](const char* name)
    {
        const auto f = folder.getChildFile(name);
        f.replaceWithText("x");
        return f.getFullPathName();
    };
    EXPECT_EQ(modelDisplayName(make("my_voice.pth")), "MY_VOICE");
    EXPECT_EQ(modelDisplayName(make("Alto.v2.onnx")), "ALTO.V2");
    EXPECT_EQ(modelDisplayName(make(".onnx")), ".ONNX"); // a leading dot is no extension
    EXPECT_EQ(modelDisplayName(make("plain")), "PLAIN");
    EXPECT_EQ(modelDisplayName(""), "SELECT MODEL");
    EXPECT_EQ(modelDisplayName(folder.getChildFile("deleted.onnx").getFullPathName()), "SELECT MODEL");
    EXPECT_EQ(modelDisplayName(folder.getFullPathName()), "SELECT MODEL"); // a folder
    EXPECT_EQ(modelDisplayName("relative.onnx"), "SELECT MODEL");
    EXPECT_EQ(fileNameOf(folder.getChildFile("a b.onnx").getFullPathName()), "a b.onnx");
    EXPECT_EQ(fileNameOf("back\\slash.onnx"), "back\\slash.onnx"); // not a separator here
}

TEST(EditorLayout, ModelBoxHitTestIsHalfOpenAtEveryScale)
{
    for (const int s : {1, 2, 3})
    {
        SCOPED_TRACE("scale " + std::to_string(s));
        // The box covers x 195 to 470 and y 15 to 38 in art pixels. Its first pixel and its last
        // one, 471 * s - 1 by 39 * s - 1, are inside; the checks after these step one pixel over
        // each of the four edges.
        EXPECT_TRUE(inModelBox(195 * s, 15 * s, s));
        EXPECT_TRUE(inModelBox(471 * s - 1, 39 * s - 1, s));
        EXPECT_FALSE(inModelBox(471 * s, 20 * s, s));
        EXPECT_FALSE(inModelBox(195 * s - 1, 20 * s, s));
        EXPECT_FALSE(inModelBox(300 * s, 39 * s, s));
        EXPECT_FALSE(inModelBox(300 * s, 15 * s - 1, s));
    }
}

TEST(EditorLayout, SizeMenuTicksTheCurrentScaleAndShowsTheVersion)
{
    for (const int scale : {1, 2, 3})
    {
        auto menu = sizeMenu(scale);
        // Each tuple holds the item's id, text, enabled flag and ticked flag; separators are
        // counted apart, so the indices below refer to real items only.
        std::vector<std::tuple<int, juce::String, bool, bool>> items;
        int separators = 0;
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        {
            const auto& item = it.getItem();
            if (item.isSeparator)
                ++separators;
            else
                items.emplace_back(item.itemID, item.text, item.isEnabled, item.isTicked);
        }
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(separators, 1);
        // The size items use the scale itself as their id, so id 2 means "2x size", and exactly
        // the current one is ticked. The version line that follows them is disabled and can't be
        // chosen.
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(items[static_cast<std::size_t>(n - 1)],
                      std::make_tuple(n, juce::String(n) + "x size", true, n == scale));
        EXPECT_EQ(items[3], std::make_tuple(100, juce::String("KESTA v0.16.1 - Quellmark"), false, false));
    }
    // Values outside 1 to 3 go to the nearer end, so 0 gives 1 and 7 gives 3.
    EXPECT_EQ(clampScale(0), 1);
    EXPECT_EQ(clampScale(-5), 1);
    EXPECT_EQ(clampScale(2), 2);
    EXPECT_EQ(clampScale(7), 3);
}

} // namespace
