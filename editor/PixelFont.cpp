/*
 * Draws text in two bitmap fonts: one fixed-width font made of filled squares, and one
 * proportional font copied from an atlas image. Both look up each character in a constant table
 * and step the pen by its advance, and the measuring functions use the same advances so that
 * centring matches what is drawn. Text too wide for its box scrolls back and forth as a function
 * of the clock, with no stored position.
 */
#include "editor/PixelFont.h"

#include "editor/Resources.h"

#include <algorithm>
#include <cmath>

namespace talmira::ui
{

namespace
{

// juce::String holds UTF-8, and its character pointer yields one code point at a time.
template <typename Glyph, std::size_t N>
const Glyph& lookUp(const std::array<Glyph, N>& table, juce::juce_wchar character)
{
    // The tables hold capitals only, so lower case is folded first. A character without an entry
    // falls through to the first record, the space.
    const auto upper = static_cast<char32_t>(juce::CharacterFunctions::toUpperCase(character));
    for (const auto& glyph : table)
        if (static_cast<char32_t>(glyph.character) == upper)
            return glyph;
    return table.front();
}

} // namespace

const PixelGlyph& PixelFont::glyphFor(juce::juce_wchar character)
{
    return lookUp(kPixelGlyphs, character);
}

int PixelFont::width(const juce::String& text, int cell)
{
    const int n = text.length();
    // Each character takes five columns and a gap, and the last gap is left off: three characters
    // at cell 2 measure 2 * 17 = 34 pixels.
    return n == 0 ? 0 : cell * (6 * n - 1);
}

int PixelFont::draw(juce::Graphics& g, int x, int y, int cell, juce::Colour colour, const juce::String& text)
{
    g.setColour(colour);
    const int startX = x;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto& glyph = glyphFor(p.getAndAdvance());
        for (int r = 0; r < kPixelGlyphRows; ++r)
            for (int c = 0; c < kPixelGlyphColumns; ++c)
                if (glyph.rows[static_cast<std::size_t>(r)] & (16 >> c))
                    g.fillRect(x + c * cell, y + r * cell, cell, cell);
        x += 6 * cell;
    }
    // The advance includes the gap after the last character, so it is one cell more than width()
    // reports.
    return x - startX;
}

int PixelFont::scrollOffset(int textWidth, int innerWidth, int cell, double nowMilliseconds)
{
    if (textWidth <= innerWidth)
        return 0;
    // Everything below is in pixels of travel. With cell 1 and 36 pixels of overflow, the speed is
    // 18 per second, the pause 14.4 and the period 100.8, or 5.6 s: 2 s each way and 0.8 s at rest
    // at each end.
    const double speed = 18.0 * cell;
    const double overflow = textWidth - innerWidth;
    const double pause = 0.8 * speed;
    const double period = 2.0 * (overflow + pause);
    const double t = std::fmod(nowMilliseconds * speed / 1000.0, period);
    const double travel = t < period / 2.0 ? t : period - t;
    // Shifting by half a pause and clamping makes the rests: travel below 7.2 stays at 0, and
    // travel above 43.2 stays at 36.
    return static_cast<int>(std::clamp(travel - pause / 2.0, 0.0, overflow));
}

void PixelFont::drawFitted(juce::Graphics& g, juce::Rectangle<int> box, int cell, juce::Colour colour,
                           const juce::String& text)
{
    drawFitted(g, box, cell, colour, text, juce::Time::getMillisecondCounterHiRes());
}

void PixelFont::drawFitted(juce::Graphics& g, juce::Rectangle<int> box, int cell, juce::Colour colour,
                           const juce::String& text, double nowMilliseconds)
{
    const int w = width(text, cell);
    // Four cells are kept free on each side.
    const int inner = box.getWidth() - 8 * cell;
    const int y = box.getY() + box.getHeight() / 2 - (7 * cell) / 2;
    if (w <= inner)
    {
        draw(g, box.getX() + box.getWidth() / 2 - w / 2, y, cell, colour, text);
        return;
    }
    const int left = box.getX() + 4 * cell;
    juce::Graphics::ScopedSaveState saved(g);
    // Clipping keeps scrolled text out of the side margins; the saved state lifts the clip on
    // return.
    g.reduceClipRegion(left, box.getY(), std::max(inner, 0), std::max(box.getHeight(), 0));
    draw(g, left - scrollOffset(w, inner, cell, nowMilliseconds), y, cell, colour, text);
}

const AtlasGlyph& AtlasFont::recordFor(juce::juce_wchar character)
{
    return lookUp(kAtlasGlyphs, character);
}

int AtlasFont::textWidth(const juce::String& text)
{
    int sum = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
        sum += recordFor(p.getAndAdvance()).advance;
    // Drops the gap after the last glyph; the floor keeps empty text at 0 instead of -1.
    return std::max(sum - 1, 0);
}

void AtlasFont::draw(juce::Graphics& g, const juce::String& text, int x, int y, int scale,
                     juce::Colour colour)
{
    const auto& atlas = skin::atlasImage();
    juce::Graphics::ScopedSaveState saved(g);
    // Low quality avoids blending neighbouring pixels, so enlarged glyphs keep hard edges.
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.setColour(colour);
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto& glyph = recordFor(p.getAndAdvance());
        // The space has width 0 and only moves the pen. For other glyphs the final argument paints
        // the current colour through the atlas's alpha.
        if (glyph.width > 0)
            g.drawImage(atlas, x, y, glyph.width * scale, kAtlasHeight * scale, glyph.sourceX, 0, glyph.width,
                        kAtlasHeight, true);
        x += glyph.advance * scale;
    }
}

void AtlasFont::drawCentred(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> box, int y,
                            int scale, juce::Colour colour, juce::Colour shadow)
{
    // Box and y are in base pixels and are scaled here; the box supplies only the horizontal
    // placement.
    const int x = scale * (box.getX() + (box.getWidth() - textWidth(text)) / 2);
    // The shadow lies one base pixel right and down and is drawn first, so the text covers it.
    if (shadow.getAlpha() != 0)
        draw(g, text, x + scale, scale * (y + 1), scale, shadow);
    draw(g, text, x, scale * y, scale, colour);
}

} // namespace talmira::ui
