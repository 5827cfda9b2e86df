/*
 * Silences the framework's drawing of sliders and buttons by overriding it with empty bodies, and
 * colours the pop-up menus to match the panel. Input handling is untouched.
 */
#include "editor/Skin.h"

namespace talmira::skin
{

SkinLookAndFeel::SkinLookAndFeel()
{
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xff1a1a22));
    setColour(juce::PopupMenu::textColourId, juce::Colour(0xff7d7dff));
    // The alpha of 0x40 is about a quarter, so the menu's background shows through the highlight.
    setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(0x407d7dff));
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colour(0xffffffff));
}

void SkinLookAndFeel::drawLinearSlider(juce::Graphics&, int, int, int, int, float, float, float,
                                       juce::Slider::SliderStyle, juce::Slider&)
{
}

void SkinLookAndFeel::drawRotarySlider(juce::Graphics&, int, int, int, int, float, float, float,
                                       juce::Slider&)
{
}

ArtButton::ArtButton(const juce::String& name) : juce::Button(name) {}

void ArtButton::paintButton(juce::Graphics&, bool, bool) {}

} // namespace talmira::skin
