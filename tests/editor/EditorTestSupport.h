#pragma once

// Shared by the editor tests: the framework set up once per process without a display and with
// HOME pointing at a folder of its own, and pictures read back pixel by pixel.
#include <JuceHeader.h>

#include "tests/JuceTestEnvironment.h"

#include <gtest/gtest.h>

#include <memory>

namespace talmira::test
{

inline const bool juceEnvironmentRegistered =
    (::testing::AddGlobalTestEnvironment(
         std::make_unique<HeadlessJuceEnvironment>("kesta_editor_home").release()),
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
