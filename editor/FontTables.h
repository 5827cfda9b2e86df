#pragma once

// The glyph tables of the two pixel fonts as plain data, shared by the fonts and by the art
// generator in tools/, which sets the panel's captions and draws the atlas from them.
#include <array>
#include <cstdint>

namespace talmira::ui
{

// One 5 x 7 block glyph: seven rows, top first; in each row 16 is the left column, 1 the right.
struct PixelGlyph
{
    char32_t character;
    std::array<std::uint8_t, 7> rows;
};

inline constexpr int kPixelGlyphColumns = 5;
inline constexpr int kPixelGlyphRows = 7;

// The space comes first: it is also the glyph of every character the table lacks.
inline constexpr std::array<PixelGlyph, 45> kPixelGlyphs{{
    {U' ', {0, 0, 0, 0, 0, 0, 0}},        {U'A', {14, 17, 17, 31, 17, 17, 17}},
    {U'B', {30, 17, 17, 30, 17, 17, 30}}, {U'C', {15, 16, 16, 16, 16, 16, 15}},
    {U'D', {30, 17, 17, 17, 17, 17, 30}}, {U'E', {31, 16, 16, 30, 16, 16, 31}},
    {U'F', {31, 16, 16, 30, 16, 16, 16}}, {U'G', {14, 17, 16, 23, 17, 17, 14}},
    {U'H', {17, 17, 17, 31, 17, 17, 17}}, {U'I', {14, 4, 4, 4, 4, 4, 14}},
    {U'J', {1, 1, 1, 1, 1, 17, 14}},      {U'K', {17, 18, 20, 24, 20, 18, 17}},
    {U'L', {16, 16, 16, 16, 16, 16, 31}}, {U'M', {17, 27, 21, 21, 17, 17, 17}},
    {U'N', {17, 25, 21, 19, 17, 17, 17}}, {U'O', {14, 17, 17, 17, 17, 17, 14}},
    {U'P', {30, 17, 17, 30, 16, 16, 16}}, {U'Q', {14, 17, 17, 17, 21, 18, 13}},
    {U'R', {30, 17, 17, 30, 20, 18, 17}}, {U'S', {15, 16, 16, 14, 1, 1, 30}},
    {U'T', {31, 4, 4, 4, 4, 4, 4}},       {U'U', {17, 17, 17, 17, 17, 17, 14}},
    {U'V', {17, 17, 17, 17, 17, 10, 4}},  {U'W', {17, 17, 17, 21, 21, 27, 17}},
    {U'X', {17, 17, 10, 4, 10, 17, 17}},  {U'Y', {17, 17, 10, 4, 4, 4, 4}},
    {U'Z', {31, 1, 2, 4, 8, 16, 31}},     {U'0', {14, 17, 19, 21, 25, 17, 14}},
    {U'1', {4, 12, 4, 4, 4, 4, 14}},      {U'2', {14, 17, 1, 2, 4, 8, 31}},
    {U'3', {14, 17, 1, 6, 1, 17, 14}},    {U'4', {2, 6, 10, 18, 31, 2, 2}},
    {U'5', {31, 16, 30, 1, 1, 17, 14}},   {U'6', {14, 16, 16, 30, 17, 17, 14}},
    {U'7', {31, 1, 2, 4, 8, 8, 8}},       {U'8', {14, 17, 17, 14, 17, 17, 14}},
    {U'9', {14, 17, 17, 15, 1, 1, 14}},   {U'.', {0, 0, 0, 0, 0, 4, 4}},
    {U':', {0, 4, 4, 0, 4, 4, 0}},        {U'/', {1, 2, 2, 4, 8, 8, 16}},
    {U'-', {0, 0, 0, 14, 0, 0, 0}},       {U'+', {0, 4, 4, 31, 4, 4, 0}},
    {U'%', {25, 25, 2, 4, 8, 19, 19}},    {U'(', {2, 4, 8, 8, 8, 4, 2}},
    {U')', {8, 4, 2, 2, 2, 4, 8}},
}};

// One record of the proportional atlas font, in pixels of the 275 x 8 atlas picture.
struct AtlasGlyph
{
    std::int32_t character;
    std::int32_t sourceX;
    std::int32_t width;
    std::int32_t advance;
};

inline constexpr int kAtlasHeight = 8;

namespace detail
{
struct AtlasWidth
{
    char32_t character;
    std::int32_t width;
};

inline constexpr std::array<AtlasWidth, 48> kAtlasWidths{{
    {U'A', 5}, {U'B', 5}, {U'C', 5}, {U'D', 5}, {U'E', 5}, {U'F', 5}, {U'G', 5}, {U'H', 5},
    {U'I', 2}, {U'J', 4}, {U'K', 6}, {U'L', 4}, {U'M', 7}, {U'N', 6}, {U'O', 6}, {U'P', 5},
    {U'Q', 6}, {U'R', 5}, {U'S', 4}, {U'T', 6}, {U'U', 5}, {U'V', 6}, {U'W', 7}, {U'X', 6},
    {U'Y', 6}, {U'Z', 5}, {U'0', 5}, {U'1', 3}, {U'2', 5}, {U'3', 5}, {U'4', 5}, {U'5', 5},
    {U'6', 5}, {U'7', 5}, {U'8', 5}, {U'9', 5}, {U'-', 4}, {U'+', 5}, {U'.', 2}, {U':', 2},
    {U'%', 6}, {U'/', 3}, {U'(', 3}, {U')', 3}, {U'!', 2}, {U'?', 5}, {U'_', 6}, {U',', 2},
}};

// Glyphs sit side by side from x 0, each followed by one empty column.
constexpr std::array<AtlasGlyph, 49> makeAtlasGlyphs()
{
    std::array<AtlasGlyph, 49> glyphs{};
    glyphs[0] = {U' ', 0, 0, 4};
    std::int32_t x = 0;
    for (std::size_t i = 0; i < kAtlasWidths.size(); ++i)
    {
        const auto [character, width] = kAtlasWidths[i];
        glyphs[i + 1] = {static_cast<std::int32_t>(character), x, width, width + 1};
        x += width + 1;
    }
    return glyphs;
}
} // namespace detail

// The space comes first: it is also the record of every character the table lacks.
inline constexpr std::array<AtlasGlyph, 49> kAtlasGlyphs = detail::makeAtlasGlyphs();
inline constexpr int kAtlasWidth = kAtlasGlyphs.back().sourceX + kAtlasGlyphs.back().advance;
static_assert(kAtlasWidth == 275);

} // namespace talmira::ui
