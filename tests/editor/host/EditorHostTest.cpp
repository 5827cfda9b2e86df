// The editor as a user meets it: the built KESTA.vst3 loaded by the framework's VST3 hosting, its
// editor opened in a real window on a virtual X display, looked at and clicked through the X
// server. Each test starts its own display and stops it; screenshots land in the build's
// test-output/editor folder.
#include "tools/host/VirtualDisplay.h"

#include "editor/FontTables.h"
#include "tests/TempDir.h"
#include "tests/plugin/BundleLoader.h"
#include "tools/host/HostHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{

using kestahost::VirtualDisplay;

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    return kestahost::Harness::pumpUntil(done, timeoutMs);
}

juce::File testOutput(const juce::String& name)
{
    auto folder = juce::File(TALMIRA_BINARY_DIR).getChildFile("test-output").getChildFile("editor");
    folder.createDirectory();
    return folder.getChildFile(name);
}

void savePng(const juce::Image& image, const juce::String& name)
{
    const auto file = testOutput(name);
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    EXPECT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << file.getFullPathName();
}

juce::Image resource(const char* name)
{
    return juce::ImageFileFormat::loadFrom(
        juce::File(TALMIRA_SOURCE_DIR).getChildFile("resources").getChildFile(name));
}

class OnScreen : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        home = std::make_unique<testsupport::TempDir>("kesta_editor_host_home");
        ::setenv("HOME", home->path.c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        display = std::make_unique<VirtualDisplay>(1920, 1200);
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        closeEditor();
        instance.reset();
        bundle.reset();
        initialiser.reset();
        display.reset();
        home.reset();
    }

    // Loads the bundle and opens its editor in a borderless window at the screen's top-left corner,
    // then waits until the panel is on the screen.
    void openEditor()
    {
        bundle = std::make_unique<talmira::test::BundleLoader>();
        juce::String error;
        instance = bundle->create(48000.0, 512, error);
        ASSERT_NE(instance, nullptr) << error;
        ASSERT_TRUE(instance->hasEditor());
        editor.reset(instance->createEditorIfNeeded()); // the host owns the editor it asked for
        ASSERT_NE(editor, nullptr);
        editor->setTopLeftPosition(0, 0);
        editor->addToDesktop(0);
        editor->setVisible(true);
        ASSERT_TRUE(pumpUntil([&] { return panelMatches(1) > 0.9; }, 10000)) << "the panel never showed";
    }

    void closeEditor()
    {
        if (editor != nullptr)
            editor->removeFromDesktop();
        editor.reset();
    }

    juce::Image screen(int scale) const { return display->grab({0, 0, 540 * scale, 320 * scale}); }

    // The share of the panel's static pixels (outside the live areas) that match the art enlarged.
    double panelMatches(int scale) const
    {
        const auto image = screen(scale);
        int same = 0, compared = 0;
        for (int y = 0; y < 320; y += 3)
            for (int x = 0; x < 540; x += 3)
            {
                if (juce::Rectangle<int>(23, 50, 494, 128).contains(x, y) || y > 190)
                    continue;
                ++compared;
                same += image.getPixelAt(x * scale + scale / 2, y * scale + scale / 2).getARGB() ==
                        base.getPixelAt(x, y).getARGB();
            }
        return compared > 0 ? double(same) / compared : 0.0;
    }

    // Whether the atlas-font text drawn centred in the box at art row y is on the screen.
    bool atlasTextShown(const juce::Image& image, const juce::String& text, juce::Rectangle<int> box, int y,
                        int s, juce::Colour colour) const
    {
        int width = 0;
        for (int n = 0; n < text.length(); ++n)
            width += record(text[n]).advance;
        int x = s * (box.getX() + (box.getWidth() - std::max(width - 1, 0)) / 2);
        for (int n = 0; n < text.length(); ++n)
        {
            const auto& r = record(text[n]);
            for (int ay = 0; ay < 8; ++ay)
                for (int ax = 0; ax < r.width; ++ax)
                {
                    const bool lit = atlas.getPixelAt(r.sourceX + ax, ay).getAlpha() != 0;
                    const bool shown =
                        image.getPixelAt(x + ax * s, s * y + ay * s).getARGB() == colour.getARGB();
                    if (lit != shown && (lit || !shown))
                        return false;
                }
            x += r.advance * s;
        }
        return true;
    }

    static const talmira::ui::AtlasGlyph& record(juce::juce_wchar c)
    {
        for (const auto& g : talmira::ui::kAtlasGlyphs)
            if (g.character == static_cast<std::int32_t>(c))
                return g;
        return talmira::ui::kAtlasGlyphs.front();
    }

    void clickAt(int x, int y, int button = 1) { display->click(x, y, button); }

    // Opens the size menu with a right click on the panel; returns the menu's window and its rows.
    std::pair<juce::Rectangle<int>, std::vector<juce::Range<int>>> openSizeMenu(int currentScale)
    {
        const auto before = display->topLevelWindows().size();
        clickAt(260 * currentScale, 186 * currentScale, 3);
        if (!pumpUntil([&] { return display->topLevelWindows().size() > before; }, 5000))
            return {};
        pumpUntil([] { return false; }, 300);
        const auto menu = display->topLevelWindows().back();
        return {menu, textRows(display->grab(menu))};
    }

    void pick(const std::pair<juce::Rectangle<int>, std::vector<juce::Range<int>>>& menu, int item)
    {
        const auto& row = menu.second[static_cast<std::size_t>(item - 1)];
        clickAt(menu.first.getX() + 30, menu.first.getY() + row.getStart() + row.getLength() / 2);
    }

    // Picks "n x size" from the size menu.
    void chooseSize(int n, int currentScale)
    {
        const auto menu = openSizeMenu(currentScale);
        ASSERT_EQ(menu.second.size(), 4u) << "expected three sizes and the version line";
        pick(menu, n);
    }

    // Bands of rows that hold anything but the menu's background: its items' texts.
    static std::vector<juce::Range<int>> textRows(const juce::Image& menu)
    {
        const auto background = menu.getPixelAt(menu.getWidth() / 2, 3);
        std::vector<juce::Range<int>> rows;
        int start = -1;
        for (int y = 0; y <= menu.getHeight(); ++y)
        {
            bool ink = false;
            for (int x = 4; y < menu.getHeight() && x < menu.getWidth() - 4 && !ink; ++x)
                ink = menu.getPixelAt(x, y) != background;
            if (ink && start < 0)
                start = y;
            if (!ink && start >= 0)
            {
                if (y - start >= 4) // a separator is a thin line, not text
                    rows.emplace_back(start, y);
                start = -1;
            }
        }
        return rows;
    }

    std::unique_ptr<testsupport::TempDir> home;
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
    std::unique_ptr<talmira::test::BundleLoader> bundle;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Image base = resource("base.png");
    juce::Image atlas = resource("d808_atlas.png");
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
    ASSERT_TRUE(pumpUntil(
        [&] {
            return display->grab({150, 100, 1, 1}).getPixelAt(0, 0) == juce::Colour(0xff336699);
        },
        5000));
    display->click(100 + 37, 50 + 21);
    ASSERT_TRUE(pumpUntil([&] { return target.clicked.x >= 0; }, 5000));
    EXPECT_EQ(target.clicked, juce::Point<int>(37, 21));
    target.removeFromDesktop();
}

TEST_F(OnScreen, EditorOpensAtScaleOneShowingThePanel)
{
    openEditor();
    EXPECT_EQ(editor->getWidth(), 540);
    EXPECT_EQ(editor->getHeight(), 320);
    const auto image = screen(1);
    EXPECT_TRUE(atlasTextShown(image, "CAPTURE", {21, 195, 102, 77}, 220, 1, juce::Colours::white));
    EXPECT_TRUE(atlasTextShown(image, "THEN PLAY", {21, 195, 102, 77}, 239, 1, juce::Colours::white));
    savePng(image, "host_editor_scale1.png");
}

// As a user does it: click capture, play the track, click again; the take becomes a region.
TEST_F(OnScreen, CaptureClickArmsAndAPlayedTakeBecomesARegion)
{
    openEditor();
    const juce::Rectangle<int> captureBox{21, 195, 102, 77};
    kestahost::Harness host(*instance);
    host.prepare(48000.0, 512);

    clickAt(72, 233);
    ASSERT_TRUE(pumpUntil(
        [&] { return atlasTextShown(screen(1), "ARMED", captureBox, 220, 1, juce::Colours::white); }, 5000))
        << "the capture click did not arm";

    kestahost::Timeline take;
    take.start = 0;
    take.length = 3 * 48000;
    // A voice-like take: a tone whose loudness swells and fades about twice a second.
    take.signal = [](int, juce::int64 s)
    {
        const float t = static_cast<float>(s) / 48000.0f;
        return 0.4f * std::sin(0.02f * static_cast<float>(s)) * std::abs(std::sin(6.0f * t)) *
               (0.6f + 0.4f * std::sin(1.7f * t));
    };
    ASSERT_TRUE(host.play(kestahost::timeline(take)));
    ASSERT_TRUE(pumpUntil(
        [&] { return atlasTextShown(screen(1), "STOP", captureBox, 220, 1, juce::Colour(0xffe5484d)); },
        5000))
        << "capturing is not shown";
    EXPECT_TRUE(pumpUntil(
        [&] { return atlasTextShown(screen(1), "0:03", captureBox, 239, 1, juce::Colours::white); }, 3000));
    savePng(screen(1), "host_editor_capturing.png");

    clickAt(72, 233);
    pumpUntil([] { return false; }, 200);
    kestahost::Timeline tail = take;
    tail.start = take.length;
    tail.length = 2048;
    ASSERT_TRUE(host.play(kestahost::timeline(tail)));

    // The region's upper-lane box: a white outline from the timeline's start, in the display at (23, 50).
    const auto regionShown = [&]
    {
        const auto image = screen(1);
        return image.getPixelAt(23 + 20, 50 + 12) == juce::Colours::white &&
               image.getPixelAt(23, 50 + 12 + 20) == juce::Colours::white &&
               atlasTextShown(image, "RE-CAPTURE", captureBox, 220, 1, juce::Colours::white);
    };
    EXPECT_TRUE(pumpUntil(regionShown, 5000)) << "the take did not become a region";
    savePng(screen(1), "host_editor_region.png");

    // Converted (with no voice model, by the placeholder): the lower-lane box turns opaque white, its
    // waveform is drawn across the middle of the lane, and the caption counts one region.
    const auto convertedShown = [&]
    {
        const auto image = screen(1);
        bool waveform = false;
        for (int x = 23 + 3; x < 23 + 120 && !waveform; ++x)
            waveform = image.getPixelAt(x, 50 + 100) == juce::Colours::white;
        return image.getPixelAt(23 + 4, 50 + 76) == juce::Colours::white && waveform &&
               atlasTextShown(image, "1 RGN", captureBox, 239, 1, juce::Colours::white);
    };
    EXPECT_TRUE(pumpUntil(convertedShown, 60000)) << "the take was not shown converted";
    savePng(screen(1), "host_editor_converted.png");
}

TEST_F(OnScreen, SizeMenuScalesTheEditorToTwoAndThree)
{
    openEditor();
    chooseSize(2, 1);
    ASSERT_TRUE(pumpUntil([&] { return editor->getWidth() == 1080 && panelMatches(2) > 0.9; }, 5000))
        << "size " << editor->getWidth() << " x " << editor->getHeight();
    EXPECT_EQ(editor->getHeight(), 640);
    savePng(screen(2), "host_editor_scale2.png");

    chooseSize(3, 2);
    ASSERT_TRUE(pumpUntil([&] { return editor->getWidth() == 1620 && panelMatches(3) > 0.9; }, 5000))
        << "size " << editor->getWidth() << " x " << editor->getHeight();
    EXPECT_EQ(editor->getHeight(), 960);
    EXPECT_TRUE(atlasTextShown(screen(3), "CAPTURE", {21, 195, 102, 77}, 220, 3, juce::Colours::white));
    savePng(screen(3), "host_editor_scale3.png");
}

// The host closes the editor while its size menu is open: the menu goes with it and its answer,
// arriving after the editor, finds none and is dropped; the next editor opens at scale 1, and a
// click where "3x size" was reaches nothing of the plug-in's.
TEST_F(OnScreen, ASizeMenuOutlivingItsEditorChangesNothing)
{
    openEditor();
    const auto menu = openSizeMenu(1);
    ASSERT_EQ(menu.second.size(), 4u);
    closeEditor();
    pumpUntil([] { return false; }, 300);
    pick(menu, 3);
    pumpUntil([] { return false; }, 300);

    editor.reset(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 540);
    EXPECT_EQ(editor->getHeight(), 320);
}

} // namespace
