#pragma once

// The pictures compiled into the plug-in, each decoded once per process on first use and shared
// by every editor instance until the process exits. A picture that fails to decode is empty.
#include <JuceHeader.h>

namespace talmira::skin
{

const juce::Image& baseImage();  // base_png: the 540 x 320 panel
const juce::Image& knobImage();  // knob_png: the 5 x 5 pointer dot
const juce::Image& atlasImage(); // d808_atlas_png: the 275 x 8 glyph atlas
const juce::Image& logoImage();  // logo_png: the 42 x 39 badge

// A nearest-pixel enlargement by a whole factor. The renderer's own scaled image fill softens the
// last column where it meets the clip's edge, so the panel is enlarged here and blitted instead.
juce::Image enlarged(const juce::Image& image, int scale);

// Draws one of the pictures above enlarged by scale with its top-left corner at (x, y), nearest-pixel
// under any transform of the context. Each enlargement is made once per picture and scale; message
// thread only.
void drawEnlarged(juce::Graphics& g, const juce::Image& picture, int x, int y, int scale);

} // namespace talmira::skin
