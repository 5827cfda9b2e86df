#pragma once

// The editor's geometry in base pixels of the 540 x 320 panel, and the texts it derives from
// parameter values and paths. Free of the processor, so the rules can be checked on their own.
#include <JuceHeader.h>

#include <array>

namespace talmira
{
struct EditorStatus;
}

namespace talmira::ui
{

inline constexpr int kPanelWidth = 540;
inline constexpr int kPanelHeight = 320;
inline constexpr int kMaxScale = 3;

inline const juce::Rectangle<int> kWaveformBox{23, 50, 494, 128};
inline const juce::Rectangle<int> kCaptureBox{21, 195, 102, 77};
inline const juce::Rectangle<int> kBypassBox{21, 284, 99, 21};
inline const juce::Rectangle<int> kBrowseBox{477, 14, 44, 27};
inline const juce::Rectangle<int> kModelBox{195, 15, 276, 24};
inline const juce::Rectangle<int> kStatusBox{139, 284, 318, 21};
inline const juce::Rectangle<int> kOutGainBox{478, 212, 42, 78};

inline constexpr int kKnobCount = 5;
inline constexpr std::array<const char*, kKnobCount> kKnobParameters{"pitch", "formant", "index", "protect",
                                                                     "drywet"};
inline constexpr std::array<int, kKnobCount> kKnobPointerX{161, 229, 297, 365, 433};
inline constexpr std::array<int, kKnobCount> kKnobValueX{162, 230, 298, 366, 434};
inline constexpr int kKnobPointerY = 231;

inline juce::Rectangle<int> knobBox(int knob)
{
    return {141 + 68 * knob, 211, 40, 40};
}

// 1 below 1, at most 3.
int clampScale(int scale);

// Where the pointer dot of a knob goes at a normalised value: its top-left corner and size in
// display pixels, the w x h dot orbiting the knob's centre 10 base pixels out over 270 degrees.
juce::Rectangle<int> knobDotBounds(int knob, float normalised, int scale, int dotWidth, int dotHeight);

// The value shown under a knob for the parameter's raw value.
juce::String knobValueText(int knob, float raw);

// The output gain in decibels, one decimal, never "-0.0".
juce::String gainText(float decibels);

// 0 to 17 bars for the normalised output gain.
int meterBars(float normalised);

// Whole minutes and seconds, "m:ss", of a sample count.
juce::String formatMinutesSeconds(juce::int64 samples, double sampleRate);

// The file name of a path, split at the platform's separator.
juce::String fileNameOf(const juce::String& path);

// The voice model's name as the model box shows it: upper case, without the extension, or
// "SELECT MODEL" when the path names no existing file.
juce::String modelDisplayName(const juce::String& path);

// The capture button's two lines and the status line, by what the processor last reported.
juce::String captureCaption(const EditorStatus& status);
juce::String captureSubCaption(const EditorStatus& status);
juce::String statusLine(const EditorStatus& status);

// Whether a point in display pixels lies in the model-name box.
bool inModelBox(int x, int y, int scale);

// The right-click menu: the three sizes, the current one ticked, and the version line.
juce::PopupMenu sizeMenu(int scale);

} // namespace talmira::ui
