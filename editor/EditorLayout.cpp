/*
 * Turns parameter values, paths and the processor's last report into the pixel positions and
 * strings that the editor paints. Nothing is remembered between calls: the functions work from
 * their arguments and the header's constants, and modelDisplayName also checks that the file
 * exists. Geometry is kept in base pixels and multiplied by the scale here, so callers work in
 * display pixels. The two captions and the status line each switch on ProcessorStatus, so a new
 * state has to be handled in all three.
 */
#include "editor/EditorLayout.h"

#include "plugin/ModelFiles.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace talmira::ui
{

namespace
{

// Halves away from zero, on the float value as the editor computed it.
int roundHalfAway(double v)
{
    return static_cast<int>(std::round(v));
}

// Exactly `decimals` digits after a "." whatever the host's locale: printf would follow the C
// locale, which hosts set from the user's environment (a decimal comma in much of Europe).
juce::String fixedText(double v, int decimals)
{
    // to_chars writes no terminating zero, so the length comes from its end pointer. A value too
    // long for the 64 characters gives an empty string.
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    return ec == std::errc() ? juce::String(text, static_cast<size_t>(end - text)) : juce::String();
}

} // namespace

int clampScale(int scale)
{
    return scale < 1 ? 1 : std::min(scale, kMaxScale);
}

juce::Rectangle<int> knobDotBounds(int knob, float normalised, int scale, int dotWidth, int dotHeight)
{
    // Maps 0 to 1 onto -135 to +135 degrees with 0.5 straight up; the cosine is subtracted because
    // y grows downwards. Knob 0 at 0.5 and scale 2 has its dot centred on (322, 442), so a 4 x 4
    // dot starts at (318, 438).
    const float angle = (normalised * 270.0f - 135.0f) * 0.017453292f;
    const float x =
        static_cast<float>(kKnobPointerX[static_cast<std::size_t>(knob)]) + std::sin(angle) * 10.0f;
    const float y = static_cast<float>(kKnobPointerY) - std::cos(angle) * 10.0f;
    return {roundHalfAway(scale * x) - (dotWidth * scale) / 2,
            roundHalfAway(scale * y) - (dotHeight * scale) / 2, dotWidth * scale, dotHeight * scale};
}

juce::String knobValueText(int knob, float raw)
{
    switch (knob)
    {
    case 0:
    {
        // Rounded before the sign is chosen, so -0.4 shows as "0ST" without a sign, while 3 shows
        // as "+3ST".
        const int n = roundHalfAway(raw);
        return n == 0 ? juce::String("0ST") : juce::String::formatted("%+dST", n);
    }
    case 4:
        return juce::String(roundHalfAway(raw)) + "%";
    default:
        return fixedText(static_cast<double>(raw), 2);
    }
}

juce::String gainText(float decibels)
{
    // A small negative such as -0.04 comes out of the rounding as "-0.0", so the sign has to be
    // removed from the finished text.
    return (fixedText(static_cast<double>(decibels), 1) + "DB").replace("-0.0", "0.0");
}

int meterBars(float normalised)
{
    // 0.5 gives 8.5, which rounds up to 9 bars.
    return std::clamp(roundHalfAway(normalised * 17.0f), 0, 17);
}

juce::String formatMinutesSeconds(juce::int64 samples, double sampleRate)
{
    // A rate below 1 counts as 1, which avoids a division by zero. Fractions of a second are
    // dropped: 3,000,000 samples at 48,000 Hz last 62.5 s and read "1:02".
    const auto seconds = static_cast<juce::int64>(static_cast<double>(samples) / std::max(sampleRate, 1.0));
    return juce::String::formatted("%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
}

juce::String fileNameOf(const juce::String& path)
{
    return path.fromLastOccurrenceOf(juce::File::getSeparatorString(), false, false);
}

juce::String modelDisplayName(const juce::String& path)
{
    if (!namesExistingFile(path))
        return "SELECT MODEL";
    auto name = fileNameOf(path);
    const int dot = name.lastIndexOfChar('.');
    // Only the last extension goes, so "a.b.onnx" becomes "A.B"; a name whose only dot comes first
    // is kept whole.
    if (dot > 0)
        name = name.substring(0, dot);
    return name.toUpperCase();
}

juce::String captureCaption(const EditorStatus& status)
{
    switch (status.status)
    {
    case ProcessorStatus::idle:
        return "CAPTURE";
    case ProcessorStatus::armed:
        return "ARMED";
    case ProcessorStatus::capturing:
        return "STOP";
    case ProcessorStatus::converting:
    case ProcessorStatus::ready:
        return "RE-CAPTURE";
    }
    return "CAPTURE";
}

juce::String captureSubCaption(const EditorStatus& status)
{
    switch (status.status)
    {
    case ProcessorStatus::idle:
        return "THEN PLAY";
    case ProcessorStatus::armed:
        return "WAITING";
    case ProcessorStatus::capturing:
        return formatMinutesSeconds(status.samplesWritten, status.captureSampleRate);
    case ProcessorStatus::converting:
    {
        // Shows the furthest of the regions being converted, cut to a whole percent: 0.25 and 0.75
        // give "PROC 75%". With none converting it stays at 0.
        float progress = 0.0f;
        for (const auto& region : status.regions)
            if (region.state == RegionState::converting)
                progress = std::max(progress, region.progress);
        return "PROC " + juce::String(static_cast<int>(progress * 100.0f)) + "%";
    }
    case ProcessorStatus::ready:
        return juce::String(static_cast<int>(status.regions.size())) + " RGN";
    }
    return {};
}

juce::String statusLine(const EditorStatus& status)
{
    // A capture that could not start, or that ended early, says why until the next one arms.
    if (status.status != ProcessorStatus::armed && status.status != ProcessorStatus::capturing &&
        status.captureNotice.isNotEmpty())
        return status.captureNotice;
    switch (status.status)
    {
    case ProcessorStatus::idle:
    {
        const bool anyFailed =
            std::any_of(status.regions.begin(), status.regions.end(),
                        [](const RegionStatus& r) { return r.state == RegionState::failed; });
        return anyFailed ? "RENDER FAILED - " + status.statusText
                         : juce::String("PRESS CAPTURE - THEN PLAY YOUR TRACK");
    }
    case ProcessorStatus::armed:
        return "ARMED - WAITING FOR TRANSPORT";
    case ProcessorStatus::capturing:
        return "CAPTURING...";
    case ProcessorStatus::converting:
        return status.statusText;
    case ProcessorStatus::ready:
        // Takes that are done but silent at the host's rate say so, where the user expects to hear
        // them; a conversion under way keeps the engine's line.
        if (status.rateNotice.isNotEmpty())
            return status.rateNotice;
        return "READY - " + juce::String(static_cast<int>(status.regions.size())) + " RGN - " +
               status.statusText;
    }
    return {};
}

// The left and top edges count, the right and bottom do not: at scale 2 the box covers x 390 to
// 941 and y 30 to 77.
bool inModelBox(int x, int y, int scale)
{
    return x >= kModelBox.getX() * scale && x < kModelBox.getRight() * scale &&
           y >= kModelBox.getY() * scale && y < kModelBox.getBottom() * scale;
}

juce::PopupMenu sizeMenu(int scale)
{
    juce::PopupMenu menu;
    // The item id is the scale itself, which the editor's mouseUp hands to setScale. The version
    // line's id, 100, lies outside that range and its item is disabled.
    for (int n = 1; n <= kMaxScale; ++n)
        menu.addItem(n, juce::String(n) + "x size", true, n == scale);
    menu.addSeparator();
    menu.addItem(100, juce::String("KESTA v") + JucePlugin_VersionString + " - Quellmark", false, false);
    return menu;
}

} // namespace talmira::ui
