// The editor as a user meets it: the built KESTA.vst3 loaded by the framework's VST3 hosting, its
// editor opened in a real window on a virtual X display, looked at and clicked through the X
// server. Each test starts its own display and stops it.
#include "tests/editor/host/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using talmira::test::pumpUntil;
using talmira::test::VirtualDisplay;

class OnScreen : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        display = std::make_unique<VirtualDisplay>(1920, 1200);
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        initialiser.reset();
        display.reset();
    }

    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

// The plumbing itself: a window of the host's own shows on the virtual screen where it was put,
// and a click through the X server reaches it at the right place.
TEST_F(OnScreen, ClicksReachAWindowAndTheScreenShowsIt)
{
    struct Target : juce::Component
    {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff336699)); }
        void mouseUp(const juce::MouseEvent& e) override { clicked = e.getPosition(); }
        juce::Point<int> clicked{-1, -1};
    } target;
    target.setBounds(100, 50, 200, 120);
    target.addToDesktop(0);
    target.setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return display->grab({150, 100, 1, 1}).getPixelAt(0, 0) == juce::Colour(0xff336699); },
                          5000));
    display->click(100 + 37, 50 + 21);
    ASSERT_TRUE(pumpUntil([&] { return target.clicked.x >= 0; }, 5000));
    EXPECT_EQ(target.clicked, juce::Point<int>(37, 21));
    target.removeFromDesktop();
}

} // namespace
