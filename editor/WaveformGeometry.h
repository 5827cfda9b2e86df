#pragma once

// The waveform display's time axis and lanes, in the display's own pixels. Kept apart from the
// component so that painting and the hit test share one mapping and it can be checked alone.
#include <JuceHeader.h>

namespace talmira::ui
{

// The view covers sample 0 to the last take's end plus 8 %, and at least ten seconds.
// lastEnd: the largest end of a region or of the take being captured (0 when there is none).
juce::int64 waveformViewLength(double sampleRate, juce::int64 lastEnd);

// The first of 1, 2, 5, 10, 30 and 60 seconds whose ticks are at least 44 art pixels apart;
// 60 when none is.
int rulerStepSeconds(double sampleRate, int width, juce::int64 viewLength, int pixelScale);

struct WaveformGeometry
{
    int width = 0;
    int height = 0;
    int pixelScale = 1;
    juce::int64 viewLength = 1;

    int half() const { return height / 2; }
    int laneHeight() const { return half() - 15 * pixelScale; }
    int upperTop() const { return 12 * pixelScale; }
    int lowerTop() const { return half() + 12 * pixelScale; }

    int pixelOf(juce::int64 sample) const;

    // A take's column: its left edge and a width of at least 4 art pixels.
    juce::Range<int> column(juce::int64 start, juce::int64 length) const;

    juce::Rectangle<int> upperBox(juce::int64 start, juce::int64 length) const;
    juce::Rectangle<int> lowerBox(juce::int64 start, juce::int64 length) const;

    // A box's inside, where a waveform is drawn: 2 art pixels in from each edge.
    juce::Rectangle<int> inner(juce::Rectangle<int> box) const;
};

} // namespace talmira::ui
