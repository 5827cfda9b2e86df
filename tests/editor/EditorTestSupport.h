#pragma once

// Shared by the editor tests: the framework set up once per process without a display and with
// HOME pointing at a folder of its own, and pictures read back pixel by pixel.
#include <JuceHeader.h>

#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace talmira::test
{

class JuceEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        home = std::make_unique<testsupport::TempDir>("kesta_editor_home");
        ::setenv("HOME", home->path.c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        // No X server: the framework opens ":0.0" when DISPLAY is empty, which may be another
        // test's virtual display that goes away mid-run; a name that never parses keeps it headless.
        ::setenv("DISPLAY", ":none", 1);
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        initialiser.reset();
        home.reset();
    }

    static juce::File scratchHome() { return juce::File(juce::String(home->path.string())); }

  private:
    static inline std::unique_ptr<testsupport::TempDir> home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

inline const bool juceEnvironmentRegistered =
    (::testing::AddGlobalTestEnvironment(std::make_unique<JuceEnvironment>().release()),
     true); // gtest owns it

// A cleared software image, so that every pixel can be read back exactly.
inline juce::Image blankImage(int width, int height)
{
    return juce::Image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
}

inline bool isLit(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getAlpha() != 0;
}

// Straight ARGB of one pixel; only meaningful for the opaque or empty pixels the art is made of.
inline juce::uint32 argbAt(const juce::Image& image, int x, int y)
{
    const auto c = image.getPixelAt(x, y);
    return c.getAlpha() == 0 ? 0u : c.getARGB();
}

inline juce::File testOutputFolder()
{
    auto folder = juce::File(TALMIRA_BINARY_DIR).getChildFile("test-output").getChildFile("editor");
    folder.createDirectory();
    return folder;
}

inline bool savePng(const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream(image, out);
}

} // namespace talmira::test
