#pragma once

// The editor's look: controls lie invisibly over the panel art, and only pop-up menus keep the
// framework's drawing, in the panel's colours.
#include <JuceHeader.h>

namespace talmira::skin
{

class SkinLookAndFeel : public juce::LookAndFeel_V4
{
  public:
    SkinLookAndFeel();

    // Sliders draw nothing: the editor paints the knob pointers and the meter itself.
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                          float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                          juce::Slider&) override;
    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
};

// A transparent hit area over the art that still clicks, toggles and carries a title.
class ArtButton : public juce::Button
{
  public:
    explicit ArtButton(const juce::String& name);

  protected:
    void paintButton(juce::Graphics&, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;
};

} // namespace talmira::skin
