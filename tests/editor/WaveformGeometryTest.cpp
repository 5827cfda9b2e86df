// The waveform display's time axis: view length, ruler steps, columns and lane boxes.
#include "editor/WaveformGeometry.h"

#include <gtest/gtest.h>

namespace
{

using talmira::ui::WaveformGeometry;

TEST(WaveformGeometry, ViewIsTenSecondsOrTheLastTakePlusEightPercent)
{
    // Ten seconds are 480000 samples; 8 % more makes 518400, and one is added. A take ending
    // exactly at ten seconds gives the same length, and only a later end stretches the view.
    EXPECT_EQ(talmira::ui::waveformViewLength(48000.0, 0), 518401);
    EXPECT_EQ(talmira::ui::waveformViewLength(48000.0, 480000), 518401);
    EXPECT_EQ(talmira::ui::waveformViewLength(48000.0, 1000000), 1080001);
    EXPECT_EQ(talmira::ui::waveformViewLength(0.0, 0), 11); // a rate of 0 counts as 1
}

TEST(WaveformGeometry, RulerStepIsTheFirstAtLeast44ArtPixelsApart)
{
    struct Case
    {
        double rate;
        int lastEndSeconds;
        int width;
        int pixelScale;
        int step;
    };
    // The 44-pixel minimum grows with the pixel scale: at scale 2 a second spans about 91.5 pixels
    // against a minimum of 88. With a take ending at 20 s, one second is only about 22.9 pixels,
    // so the step becomes 2.
    const Case cases[] = {
        {48000, 0, 494, 1, 1}, // one second spans about 45.7 pixels
        {48000, 20, 494, 1, 2},   {48000, 50, 494, 1, 5},    {48000, 100, 494, 1, 10},
        {48000, 300, 494, 1, 30},                            // a five-minute take
        {48000, 600, 494, 1, 60}, {48000, 3600, 494, 1, 60}, // nothing fits: 60
        {44100, 0, 988, 2, 1},    {44100, 0, 494 * 3, 3, 1}, {48000, 300, 988, 2, 30},
    };
    for (const auto& c : cases)
    {
        const auto length =
            talmira::ui::waveformViewLength(c.rate, static_cast<juce::int64>(c.lastEndSeconds * c.rate));
        EXPECT_EQ(talmira::ui::rulerStepSeconds(c.rate, c.width, length, c.pixelScale), c.step)
            << c.rate << " Hz, " << c.lastEndSeconds << " s, width " << c.width;
    }
}

TEST(WaveformGeometry, ColumnsMapSamplesAndAreAtLeastFourArtPixelsWide)
{
    for (const int ps : {1, 2, 3})
    {
        const WaveformGeometry g{494 * ps, 128 * ps, ps, 518401};
        EXPECT_EQ(g.half(), 64 * ps);
        EXPECT_EQ(g.laneHeight(), 49 * ps);
        EXPECT_EQ(g.upperTop(), 12 * ps);
        EXPECT_EQ(g.lowerTop(), 76 * ps);
        // A pixel covers about 1049 samples at scale 1, so without the minimum this take would
        // have no width at all.
        EXPECT_EQ(g.column(96000, 1).getLength(), 4 * ps) << "a one-sample take";
        EXPECT_EQ(g.column(0, 0).getStart(), 0);
    }
    const WaveformGeometry g{494, 128, 1, 518401};
    // 48000 * 494 / 518401 = 45.74, and 96000 gives 91.48.
    EXPECT_EQ(g.pixelOf(48000), 45);
    // The width of 46 is the distance between the cut ends, 91 - 45; scaling the length alone
    // gives 45.74, which would be cut to 45.
    EXPECT_EQ(g.lowerBox(48000, 48000), juce::Rectangle<int>(45, 76, 46, 49));
    EXPECT_EQ(g.upperBox(48000, 48000), juce::Rectangle<int>(45, 12, 46, 49));
    EXPECT_EQ(g.inner({45, 76, 46, 49}), juce::Rectangle<int>(47, 78, 42, 45));
    // Two pixels come off each side, which would leave a box of 3 with a size of -1; the size must
    // stop at 0.
    EXPECT_EQ(g.inner({45, 76, 3, 3}), juce::Rectangle<int>(47, 78, 0, 0));
}

} // namespace
