#pragma once

// The editor's pictures, drawn pixel by pixel from the panel's geometry and colours. Pure integer
// and double arithmetic with a fixed random seed, so every run draws the same pixels.
#include <cstdint>
#include <string>
#include <vector>

namespace talmira::skin
{

// Straight (not premultiplied) ARGB; every pixel is either opaque or fully transparent (0), so a
// nearest-pixel enlargement is exact and premultiplying loses nothing.
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

Picture drawBasePanel(); // base.png, 540 x 320
Picture drawKnobDot();   // knob.png, 5 x 5
Picture drawAtlas();     // d808_atlas.png, 275 x 8, white glyphs on transparency
Picture drawLogo();      // logo.png, 42 x 39

// The atlas glyphs as rows of '#' (lit) and '.', eight rows each, in the atlas table's order.
const std::vector<std::vector<std::string>>& atlasGlyphBitmaps();

// Writes an 8-bit RGBA PNG; throws std::runtime_error when the file cannot be written.
void writePng(const Picture& picture, const std::string& path);

} // namespace talmira::skin
