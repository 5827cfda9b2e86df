/*
 * Maps sample positions to pixels for the timeline. The view length sets the scale, pixelOf
 * applies it, and column, upperBox and lowerBox build on pixelOf, so both lanes place a take at
 * the same horizontal position.
 */
#include "editor/WaveformGeometry.h"

#include <algorithm>

namespace talmira::ui
{

juce::int64 waveformViewLength(double sampleRate, juce::int64 lastEnd)
{
    const double rate = std::max(sampleRate, 1.0);
    const auto end = std::max(static_cast<juce::int64>(rate * 10.0), lastEnd);
    // With no take at 44100 Hz, the ten-second minimum of 441000 samples gives a view of 476281.
    return 1 + static_cast<juce::int64>(static_cast<double>(end) * 1.08);
}

int rulerStepSeconds(double sampleRate, int width, juce::int64 viewLength, int pixelScale)
{
    const double rate = std::max(sampleRate, 1.0);
    for (const int step : {1, 2, 5, 10, 30, 60})
    {
        const auto stepSamples = static_cast<juce::int64>(step * rate);
        const auto spacing = static_cast<float>(static_cast<double>(stepSamples) * width /
                                                static_cast<double>(std::max<juce::int64>(viewLength, 1)));
        // At 44100 Hz, width 600, scale 2 and a view of 476281 samples, one second spans 55.6
        // pixels, under the 88 needed, so 2 seconds (111 pixels) is chosen.
        if (spacing >= static_cast<float>(44 * pixelScale))
            return step;
    }
    return 60;
}

int WaveformGeometry::pixelOf(juce::int64 sample) const
{
    const auto exact =
        static_cast<double>(sample) * width / static_cast<double>(std::max<juce::int64>(viewLength, 1));
    return static_cast<int>(static_cast<float>(exact));
}

juce::Range<int> WaveformGeometry::column(juce::int64 start, juce::int64 length) const
{
    const int x0 = pixelOf(start);
    // Both ends go through pixelOf, so takes that touch in time share an edge unless the minimum
    // width applies.
    return juce::Range<int>::withStartAndLength(x0, std::max(pixelOf(start + length) - x0, 4 * pixelScale));
}

juce::Rectangle<int> WaveformGeometry::upperBox(juce::int64 start, juce::int64 length) const
{
    const auto c = column(start, length);
    return {c.getStart(), upperTop(), c.getLength(), laneHeight()};
}

juce::Rectangle<int> WaveformGeometry::lowerBox(juce::int64 start, juce::int64 length) const
{
    const auto c = column(start, length);
    return {c.getStart(), lowerTop(), c.getLength(), laneHeight()};
}

juce::Rectangle<int> WaveformGeometry::inner(juce::Rectangle<int> box) const
{
    // A column of minimum width has an inner width of 0.
    return {box.getX() + 2 * pixelScale, box.getY() + 2 * pixelScale,
            std::max(box.getWidth() - 4 * pixelScale, 0), std::max(box.getHeight() - 4 * pixelScale, 0)};
}

} // namespace talmira::ui
