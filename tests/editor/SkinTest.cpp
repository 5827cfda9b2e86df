// The look-and-feel and the art buttons: menu colours as the panel wants them, and controls that
// draw nothing over the art. Clicks on the buttons are tested through the editor in a real window.
#include "editor/Skin.h"

#include "tests/editor/EditorTestSupport.h"

namespace
{

int litPixels(juce::Component& component)
{
    const auto image = component.createComponentSnapshot(component.getLocalBounds(), false);
    int lit = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            lit += talmira::test::isLit(image, x, y);
    return lit;
}

TEST(Skin, PopupMenuColours)
{
    talmira::skin::SkinLookAndFeel skin;
    EXPECT_EQ(skin.findColour(juce::PopupMenu::backgroundColourId).getARGB(), 0xff1a1a22u);
    EXPECT_EQ(skin.findColour(juce::PopupMenu::textColourId).getARGB(), 0xff7d7dffu);
    EXPECT_EQ(skin.findColour(juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0x407d7dffu);
    EXPECT_EQ(skin.findColour(juce::PopupMenu::highlightedTextColourId).getARGB(), 0xffffffffu);
}

TEST(Skin, SlidersDrawNothingAtAnyValue)
{
    talmira::skin::SkinLookAndFeel skin;
    for (const auto style : {juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::LinearVertical})
    {
        juce::Slider slider(style, juce::Slider::NoTextBox);
        slider.setLookAndFeel(&skin);
        slider.setBounds(0, 0, 42, 78);
        for (const double value : {0.0, 0.5, 1.0})
        {
            slider.setValue(value, juce::dontSendNotification);
            EXPECT_EQ(litPixels(slider), 0) << "style " << style << " at " << value;
        }
        slider.setLookAndFeel(nullptr);
    }
    // The framework's own look would draw: the snapshot above can see a slider.
    juce::Slider plain(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    plain.setBounds(0, 0, 42, 78);
    EXPECT_GT(litPixels(plain), 0);
}

TEST(Skin, ArtButtonIsInvisibleInEitherStateAndCarriesItsTitle)
{
    talmira::skin::ArtButton button("bypass");
    button.setBounds(0, 0, 99, 21);
    button.setTitle("Bypass the conversion");

    EXPECT_EQ(button.getName(), "bypass");
    EXPECT_EQ(button.getTitle(), "Bypass the conversion");
    EXPECT_EQ(litPixels(button), 0);
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(litPixels(button), 0);
}

} // namespace
