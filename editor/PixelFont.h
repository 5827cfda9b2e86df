#pragma once

// The editor's two bitmap fonts. Every text of the editor is drawn with them, so that the panel
// can be enlarged by whole factors and stay sharp.
#include <JuceHeader.h>

#include "editor/FontTables.h"

namespace talmira::ui
{

// A 5 x 7 block font: each lit cell of a glyph is one filled square of cell x cell pixels.
class PixelFont
{
  public:
    // The glyph of one character after upper-casing; the space for characters the table lacks.
    static const PixelGlyph& glyphFor(juce::juce_wchar character);

    // cell x (6 n - 1) for n characters; 0 for an empty text.
    static int width(const juce::String& text, int cell);

    // Draws with the top-left corner at (x, y) and returns the advance, 6 x cell per character.
    static int draw(juce::Graphics& g, int x, int y, int cell, juce::Colour colour, const juce::String& text);

    // Centred in the box when it fits inside a margin of 4 cells a side; otherwise it scrolls back
    // and forth and rests 0.8 s at each end. The clock is the high-resolution millisecond counter.
    static void drawFitted(juce::Graphics& g, juce::Rectangle<int> box, int cell, juce::Colour colour,
                           const juce::String& text);
    static void drawFitted(juce::Graphics& g, juce::Rectangle<int> box, int cell, juce::Colour colour,
                           const juce::String& text, double nowMilliseconds);

    // How far a scrolling text is moved left at a given time, in pixels (0 for a text that fits).
    static int scrollOffset(int textWidth, int innerWidth, int cell, double nowMilliseconds);
};

// A proportional font cut from the 275 x 8 glyph atlas; the atlas's alpha is the glyph mask.
class AtlasFont
{
  public:
    static const AtlasGlyph& recordFor(juce::juce_wchar character);

    // The sum of the advances less the last empty column, in atlas pixels (at least 0).
    static int textWidth(const juce::String& text);

    // Draws with the top-left corner at (x, y), each atlas pixel as scale x scale pixels.
    static void draw(juce::Graphics& g, const juce::String& text, int x, int y, int scale,
                     juce::Colour colour);

    // Centred in the box's width at art row y (both in art pixels); a shadow whose alpha is not 0
    // is drawn first, one art pixel right and down.
    static void drawCentred(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> box, int y,
                            int scale, juce::Colour colour, juce::Colour shadow);
};

} // namespace talmira::ui
