/*
 * Paints the editor's still pictures pixel by pixel (panel, knob dot, glyph atlas and badge) and
 * encodes a finished picture as a PNG file. Each drawing function makes a Canvas, lays shapes on
 * it through small helpers that clip at its edges, and hands the pixels out with take(). Nothing
 * is blended: a later stroke replaces or darkens what is there, so shadows have to be laid before
 * the part that casts them. The panel's grain comes from one generator with a fixed seed, so the
 * order of the plates is part of the result. The atlas follows the editor's glyph table and throws
 * when bitmaps and table disagree.
 */
#include "tools/artgen/Art.h"

#include "editor/FontTables.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace talmira::skin
{

namespace
{

using Argb = std::uint32_t;

// Colours are 0xAARRGGBB: alpha in the top byte, then red, green and blue.
constexpr Argb kAccent = 0xff7d7dff;
constexpr double kPi = 3.14159265358979323846;

// A shift of 16 picks red, 8 green and 0 blue.
int channel(Argb c, int shift)
{
    return static_cast<int>((c >> shift) & 0xff);
}

// Clamps each channel to 0..255 and sets full alpha. mix, scaled and lifted all end here, so they
// may overshoot in their sums, and their results are opaque whatever alpha came in.
Argb rgb(int r, int g, int b)
{
    const auto clamp = [](int v) { return static_cast<Argb>(std::clamp(v, 0, 255)); };
    return 0xff000000u | (clamp(r) << 16) | (clamp(g) << 8) | clamp(b);
}

// Goes from a at t = 0 to b at t = 1, channel by channel with rounding: red 0x5a to 0xb8 at 0.3 is
// 90 + 94 * 0.3 = 118.2, so 118.
Argb mix(Argb a, Argb b, double t)
{
    const auto one = [&](int shift) {
        return static_cast<int>(std::lround(channel(a, shift) + (channel(b, shift) - channel(a, shift)) * t));
    };
    return rgb(one(16), one(8), one(0));
}

Argb scaled(Argb c, double factor)
{
    const auto one = [&](int shift) { return static_cast<int>(std::lround(channel(c, shift) * factor)); };
    return rgb(one(16), one(8), one(0));
}

// Adds the same amount to red, green and blue; a negative amount darkens.
Argb lifted(Argb c, int amount)
{
    return rgb(channel(c, 16) + amount, channel(c, 8) + amount, channel(c, 0) + amount);
}

// xorshift32: the same grain on every run and every machine.
struct Grain
{
    // The seed must not be zero: xorshift maps zero to itself, and every draw would then be the
    // same. Another seed changes the grain of the whole panel.
    std::uint32_t state = 0x4b455354u;

    // Returns a value from -spread to spread: with spread 2 the state is taken modulo 5, giving 0
    // to 4, and 2 is subtracted. Each call moves the state on, whatever the spread, so an added or
    // dropped call changes all the grain after it.
    int next(int spread)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<int>(state % static_cast<std::uint32_t>(2 * spread + 1)) - spread;
    }
};

// Holds its pixels row by row, so (x, y) sits at y * width + x. Writes outside the picture are
// dropped and reads outside give 0, which lets shapes hang over an edge. The default fill of 0 is
// fully transparent.
class Canvas
{
  public:
    Canvas(int width, int height, Argb fill = 0)
    {
        picture.width = width;
        picture.height = height;
        picture.pixels.assign(static_cast<std::size_t>(width * height), fill);
    }

    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < picture.width && y < picture.height; }

    Argb get(int x, int y) const { return inside(x, y) ? picture.at(x, y) : 0; }

    // Replaces the pixel, alpha included; there is no blending.
    void set(int x, int y, Argb c)
    {
        if (inside(x, y))
            picture.pixels[static_cast<std::size_t>(y * picture.width + x)] = c;
    }

    void fill(int x, int y, int w, int h, Argb c)
    {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                set(i, j, c);
    }

    // Multiplies what is there: shadows and recesses keep the grain underneath.
    void darken(int x, int y, int w, int h, double factor)
    {
        // Factors multiply where calls overlap. scaled returns an opaque colour, so a clear pixel
        // would turn solid black; this is meant for surfaces already painted, as the panel is
        // before its shadows fall.
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                if (inside(i, j))
                    set(i, j, scaled(get(i, j), factor));
    }

    // Moves the pixels out, so it has to be the last call on a canvas.
    Picture take() { return std::move(picture); }

  private:
    Picture picture;
};

// Pixel circles of odd diameter 2r + 1 around the pixel (cx, cy).
bool inCircle(int dx, int dy, int r)
{
    // r * r + r is (r + 0.5) squared without its 0.25, which makes no difference to whole numbers,
    // so a pixel counts when its centre lies within r + 0.5. For r = 2 the limit is 6: (2, 1)
    // gives 5 and is in, (2, 2) gives 8 and is out.
    return dx * dx + dy * dy <= r * r + r;
}

void fillCircle(Canvas& c, int cx, int cy, int r, Argb colour)
{
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (inCircle(dx, dy, r))
                c.set(cx + dx, cy + dy, colour);
}

void darkenCircle(Canvas& c, int cx, int cy, int r, double factor)
{
    // Goes pixel by pixel so that the factor lands once on each; overlapping rectangles would
    // darken twice.
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (inCircle(dx, dy, r))
                c.darken(cx + dx, cy + dy, 1, 1, factor);
}

// Text set in the editor's own 5 x 7 pixel font.
int textWidth(std::string_view text, int cell)
{
    // A character takes six cells, five of glyph and one of gap, and the last gap is not counted:
    // "KESTA" at cell 3 is 3 * (6 * 5 - 1) = 87 pixels. The empty case avoids a width of -cell.
    return text.empty() ? 0 : cell * (6 * static_cast<int>(text.size()) - 1);
}

void drawText(Canvas& c, int x, int y, int cell, Argb colour, std::string_view text)
{
    for (const char ch : text)
    {
        // A character that the font lacks is drawn as the table's first glyph.
        const ui::PixelGlyph* glyph = &ui::kPixelGlyphs.front();
        for (const auto& g : ui::kPixelGlyphs)
            if (g.character == static_cast<char32_t>(ch))
                glyph = &g;
        // The leftmost column is bit 16 of a row, the next is bit 8 and so on, hence 16 >> col.
        // Each set bit becomes a square of cell by cell pixels.
        for (int r = 0; r < ui::kPixelGlyphRows; ++r)
            for (int col = 0; col < ui::kPixelGlyphColumns; ++col)
                if (glyph->rows[static_cast<std::size_t>(r)] & (16 >> col))
                    c.fill(x + col * cell, y + r * cell, cell, cell, colour);
        // The advance has to agree with the six cells per character in textWidth, or centred text
        // drifts.
        x += 6 * cell;
    }
}

void drawTextCentred(Canvas& c, int centreX, int y, int cell, Argb colour, std::string_view text)
{
    // At cell 1 a width of 6n - 1 is odd, so the text has a true middle pixel: "LOAD" is 23 wide,
    // starts 11 left of the centre and ends 11 right of it.
    drawText(c, centreX - textWidth(text, cell) / 2, y, cell, colour, text);
}

// Silk-screened legend: light print with a one-pixel dark bleed below, as ink on metal reads.
void drawLegend(Canvas& c, int centreX, int y, std::string_view text)
{
    // The dark copy goes down before the light one, which then covers it wherever the two overlap.
    drawTextCentred(c, centreX, y + 1, 1, 0xff15161b, text);
    drawTextCentred(c, centreX, y, 1, 0xffb9bccb, text);
}

// Maker's mark: a dimmer print than the legends, so it does not compete with them.
void drawMakersMark(Canvas& c, int x, int y, std::string_view text)
{
    // Here x is the left edge, not the centre as in drawLegend, so a caller who wants it centred
    // takes off half the width.
    drawText(c, x, y + 1, 1, 0xff101014, text);
    drawText(c, x, y, 1, 0xff777a8c, text);
}

// A window sunk into the panel: dark lip on top and left, lit lip on bottom and right.
void drawRecess(Canvas& c, int x, int y, int w, int h, Argb fill, Argb fillAlt)
{
    // The whole rectangle is laid in the light colour, then the dark one covers all but the last
    // row and column. What stays visible of the light is the lower right lip.
    c.fill(x, y, w, h, 0xff4a4c59);
    c.fill(x, y, w - 1, h - 1, 0xff08080b);
    // Rows alternate from fill at j - y = 1 to fillAlt at 2, which gives faint scan lines; passing
    // the same colour twice gives a plain floor. The first inner row is then redrawn darker, as
    // the shadow of the lip.
    for (int j = y + 1; j < y + h - 1; ++j)
        c.fill(x + 1, j, w - 2, 1, ((j - y) % 2) ? fill : fillAlt);
    c.fill(x + 1, y + 1, w - 2, 1, scaled(fill, 0.6));
}

// A raised key with rounded corners, a soft drop shadow, lit top and shaded bottom.
struct KeyColours
{
    // Callers fill this by position, so the order of the members matters. top and bottom are the
    // two ends of the face's gradient; the other three line its border.
    Argb top, bottom, highlight, shade, outline;
};

void drawKey(Canvas& c, int x, int y, int w, int h, const KeyColours& k, int corner)
{
    // The shadow lies one pixel right and two down, and the face drawn next hides most of it. The
    // second call softens the single row beneath it, y + h + 2. Both must come before the face, or
    // they would darken the key itself.
    c.darken(x + 1, y + 2, w, h, 0.5);
    c.darken(x + 2, y + h + 2, w - 2, 1, 0.8);
    for (int j = 0; j < h; ++j)
    {
        // The test on h keeps a key of one row from dividing by zero.
        const Argb face = mix(k.top, k.bottom, h > 1 ? double(j) / (h - 1) : 0.0);
        for (int i = 0; i < w; ++i)
        {
            // ci and cj are the distances to the nearest side and to the nearest top or bottom
            // edge, so one test serves all four corners. With corner 4 a sum below 3 is cut, which
            // takes 3 + 2 + 1 = 6 pixels off each corner.
            const int ci = std::min(i, w - 1 - i), cj = std::min(j, h - 1 - j);
            if (ci + cj < corner - 1)
                continue; // cut corner: the panel shows through
            Argb colour = face;
            // The outline follows the cut, at a sum of corner - 1. The next diagonal, at a sum of
            // corner, carries the highlight in the upper half and the shade in the lower half, so
            // the bevel runs unbroken round the corner.
            const bool edge = ci == 0 || cj == 0 || ci + cj == corner - 1;
            if (edge)
                colour = k.outline;
            else if (j == 1 || i == 1 || (ci + cj == corner && j < h / 2))
                colour = k.highlight;
            else if (j == h - 2 || i == w - 2 || ci + cj == corner)
                colour = k.shade;
            c.set(x + i, y + j, colour);
        }
    }
}

void drawScrew(Canvas& c, int cx, int cy)
{
    // Shadow, then a dark seat of radius 4, then the head of radius 3; each covers part of the one
    // before and leaves a rim of it showing.
    darkenCircle(c, cx + 1, cy + 1, 4, 0.45);
    fillCircle(c, cx, cy, 4, 0xff121216);
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
            if (inCircle(dx, dy, 3))
            {
                // Within radius 3 the sum dx + dy runs from -4 to 4, so light runs from 0.83 at
                // the upper left to 0.17 at the lower right.
                const double light = 0.5 - (dx + dy) / 12.0;
                c.set(cx + dx, cy + dy, mix(0xff5a5c68, 0xffb8bac6, std::clamp(light, 0.0, 1.0)));
            }
    // A cross-head slot, cut at an angle so the four screws do not look pasted.
    for (int d = -2; d <= 2; ++d)
    {
        c.set(cx + d, cy - d, 0xff2a2b32);
        c.set(cx + d + 1, cy - d + 1, 0xffd0d2dc);
    }
    // The last lit pixel of the slot, at d = 2, fell on this very spot. Painting it over with a
    // metal tone after the loop ends the slot's lip short of the head's edge.
    c.set(cx + 3, cy - 1, mix(0xff5a5c68, 0xffb8bac6, 0.3));
}

// Vertical ventilation slots.
void drawVents(Canvas& c, int x, int y, int count, int height)
{
    for (int i = 0; i < count; ++i)
    {
        // The pitch of 5 is two dark columns, one lit edge and two columns of bare plate. Twelve
        // slots from x = 128 end with a lit edge at 185, clear of the model window at 195.
        const int sx = x + 5 * i;
        c.fill(sx, y, 2, height, 0xff0b0b0e);
        c.fill(sx, y, 2, 1, 0xff050507);
        c.fill(sx + 2, y + 1, 1, height, 0xff4e505d);
        c.fill(sx, y + height, 3, 1, 0xff4e505d);
    }
}

// A groove milled across the panel: shadow line and lit lip.
void drawGrooveH(Canvas& c, int x, int y, int w)
{
    c.fill(x, y, w, 1, 0xff111115);
    c.fill(x, y + 1, w, 1, 0xff4d4f5c);
}

void drawGrooveV(Canvas& c, int x, int y, int h)
{
    c.fill(x, y, 1, h, 0xff111115);
    c.fill(x + 1, y, 1, h, 0xff44464f);
}

// Brushed aluminium anodised dark: a vertical gradient with horizontal streaks.
void drawPlate(Canvas& c, Grain& grain, int x, int y, int w, int h, Argb top, Argb bottom)
{
    // One draw is shared by the whole row, up to 2 either way, and makes the streak; each pixel
    // adds up to 1 of its own. A row uses w + 1 draws, so resizing the first plate also changes
    // the grain of the second.
    for (int j = 0; j < h; ++j)
    {
        // The lower bound of 1 keeps a plate of one row from dividing by zero.
        const Argb base = mix(top, bottom, double(j) / std::max(h - 1, 1));
        const int streak = grain.next(2);
        for (int i = 0; i < w; ++i)
            c.set(x + i, y + j, lifted(base, streak + grain.next(1)));
    }
}

constexpr int kKnobCentreY = 231;
// The centres are 68 pixels apart. The loop in drawBasePanel runs over this array and takes the
// legend at the same index, so both arrays need the same length and order.
constexpr std::array<int, 5> kKnobCentreX{161, 229, 297, 365, 433};
constexpr std::array<std::string_view, 5> kKnobLegends{"PITCH", "FORMANT", "INDEX", "PROTECT", "DRY/WET"};

void drawKnob(Canvas& c, int cx, int cy)
{
    // Scale: eleven ticks over the pointer's 270 degrees, the ends and the middle longer.
    for (int k = 0; k <= 10; ++k)
    {
        // Zero degrees points straight up and angles grow clockwise, which is why sine drives x
        // and the cosine is subtracted from y. k = 0 lies at the lower left, k = 5 at the top and
        // k = 10 at the lower right.
        const double a = (-135.0 + 27.0 * k) * kPi / 180.0;
        const bool major = k == 0 || k == 5 || k == 10;
        // Ticks start at radius 18, just outside the skirt's 16, so the skirt drawn later does not
        // cover them.
        for (int r = 18; r <= (major ? 20 : 19); ++r)
        {
            const int px = cx + static_cast<int>(std::lround(std::sin(a) * r));
            const int py = cy - static_cast<int>(std::lround(std::cos(a) * r));
            c.set(px, py, major ? 0xffd3d5e0 : 0xff80828f);
        }
    }
    // Falls on ticks already drawn: the inner end of the last one, at offset (13, 13), is 12 and
    // 11 from the shadow's centre, and 144 + 121 = 265 is within the limit of 17 * 17 + 17 = 306.
    // The skirt must follow, to hide the middle.
    darkenCircle(c, cx + 1, cy + 2, 17, 0.4);
    // Knurled skirt.
    for (int dy = -16; dy <= 16; ++dy)
        for (int dx = -16; dx <= 16; ++dx)
        {
            if (!inCircle(dx, dy, 16))
                continue;
            const double angle = std::atan2(double(dy), double(dx));
            // Splits the turn into 36 sectors of 10 degrees and lifts every second one. At exactly
            // pi the sector number is 36, which is even like sector 0, so no odd tooth appears at
            // the seam.
            const int tooth = static_cast<int>(std::floor((angle + kPi) / (2.0 * kPi) * 36.0)) % 2;
            const double light = std::clamp(0.5 - (dx + dy) / 40.0, 0.0, 1.0);
            Argb skirt = mix(0xff17181d, 0xff3e404b, light);
            if (tooth)
                skirt = lifted(skirt, 22);
            // The outermost ring, beyond radius 15, is darkened to set the skirt off from the
            // panel.
            if (!inCircle(dx, dy, 15))
                skirt = scaled(skirt, 0.55);
            c.set(cx + dx, cy + dy, skirt);
        }
    // Machined cap: lit from the top left, with faint concentric turning marks and a bright rim.
    for (int dy = -13; dy <= 13; ++dy)
        for (int dx = -13; dx <= 13; ++dx)
        {
            if (!inCircle(dx, dy, 13))
                continue;
            // dy weighs more than dx, so the light comes more from above than from the side.
            const double light = std::clamp(0.55 - (dx + 1.5 * dy) / 44.0, 0.0, 1.0);
            // Rounds down to sixths, turning a smooth gradient into bands: the centre's 0.55
            // becomes 3 / 6 = 0.5.
            const double banded = std::floor(light * 6.0) / 6.0;
            Argb cap = mix(0xff454754, 0xffa4a7b6, banded);
            // The distance is cut to a whole number, so pixels fall into rings one wide; rings 2,
            // 5, 8 and 11 are a little darker.
            const int ring = static_cast<int>(std::sqrt(double(dx * dx + dy * dy)));
            if (ring % 3 == 2)
                cap = lifted(cap, -6);
            // The rim replaces the shaded colour outright, so this test has to come after the
            // bands and rings.
            if (!inCircle(dx, dy, 12))
                cap = (dx + dy < 0) ? 0xffc9cbd6 : 0xff2a2b33;
            c.set(cx + dx, cy + dy, cap);
        }
    // Centre dimple.
    fillCircle(c, cx, cy, 1, 0xff5c5e6b);
    // A circle of radius 1 takes in its diagonals, as 1 + 1 is within its limit of 2, so the
    // dimple is a 3 x 3 square; this darkens its upper left corner.
    c.set(cx - 1, cy - 1, 0xff3c3e48);
}

void drawCapturePad(Canvas& c)
{
    const int x = 21, y = 195, w = 102, h = 77;
    drawKey(c, x, y, w, h, {0xff7272e2, 0xff4f4fba, 0xffa2a2f6, 0xff36368a, 0xff15153a}, 4);
    // A concave rubber face inside the rim: darker at the top, where the rim shades it.
    for (int j = y + 5; j < y + h - 5; ++j)
    {
        // The inner face has h - 10 rows, so dividing by h - 11 brings t to exactly 1 on the last
        // one: 66 / 66 for h = 77.
        const double t = double(j - (y + 5)) / (h - 11);
        const Argb face = mix(0xff5454c2, 0xff6a6adc, t);
        for (int i = x + 5; i < x + w - 5; ++i)
        {
            // Measured from the inner face, five pixels in from the key's edge, and not from the
            // key itself. Sums below 2 are skipped, which leaves three pixels of key surface
            // showing in each corner.
            const int ci = std::min(i - (x + 5), x + w - 6 - i), cj = std::min(j - (y + 5), y + h - 6 - j);
            if (ci + cj < 2)
                continue;
            Argb colour = face;
            if (cj == 0 || (ci + cj == 2 && j < y + h / 2))
                colour = 0xff3e3e9a;
            else if (ci == 0)
                colour = i < x + w / 2 ? 0xff4848aa : 0xff7c7ce8;
            else if (cj == 0 || j == y + h - 6)
                colour = 0xff8484ee;
            c.set(i, j, colour);
        }
    }
    // Record lamp, unlit.
    fillCircle(c, x + w / 2, y + 12, 3, 0xff1c0c10);
    // Radius 2 over radius 3 leaves a dark rim around the lamp, and the single pixel set next is
    // its glint.
    fillCircle(c, x + w / 2, y + 12, 2, 0xff74222a);
    c.set(x + w / 2 - 1, y + 11, 0xffc0505a);
}

void drawBypassKey(Canvas& c)
{
    drawKey(c, 21, 284, 99, 21, {0xffd9dbe3, 0xffb1b4c0, 0xfff3f4f8, 0xff7f8290, 0xff17171d}, 3);
}

void drawBrowseKey(Canvas& c)
{
    const int x = 477, y = 14, w = 44, h = 27;
    drawKey(c, x, y, w, h, {0xff515362, 0xff3b3d4a, 0xff737585, 0xff24252d, 0xff0d0d11}, 3);
    // Folder icon, 16 x 11, centred.
    const int ix = x + (w - 16) / 2, iy = y + (h - 11) / 2;
    // The icon starts at (491, 22). A tab of 2 rows and a body of 9 make up its 11 rows.
    const Argb ink = 0xffc9cbd8, inkShade = 0xff8d8fa0;
    c.fill(ix, iy, 6, 2, ink);
    c.fill(ix, iy + 2, 16, 9, ink);
    c.fill(ix + 1, iy + 4, 14, 6, inkShade);
    c.fill(ix + 1, iy + 4, 14, 1, ink);
    // Shadow below and to the right. This strip holds the corner pixel and the next one stops a
    // row above it, so no pixel is darkened twice.
    c.darken(ix + 1, iy + 11, 16, 1, 0.6);
    c.darken(ix + 16, iy + 3, 1, 8, 0.6);
}

void drawScreen(Canvas& c)
{
    // Bezel around the waveform display (23, 50, 494, 128).
    drawRecess(c, 19, 46, 502, 136, 0xff16171c, 0xff16171c);
    // The frames nest two pixels apart on every side: the recess starts at (19, 46), this dark
    // border at (21, 48) and the display at (23, 50).
    c.fill(21, 48, 498, 132, 0xff0a0b0e);
    for (int j = 0; j < 128; ++j)
    {
        const Argb row = mix(0xff0f1a1c, 0xff0a1113, j / 127.0);
        c.fill(23, 50 + j, 494, 1, row);
    }
    // Faint graticule: dotted centre line of each lane and dots along the top of the lanes.
    for (const int laneCentre : {50 + 12 + 24, 50 + 64 + 12 + 24})
        for (int i = 23; i < 517; i += 3)
            c.set(i, laneCentre, 0xff172629);
    // Columns of seven dots every 26 pixels, at offsets 0 to 42 in each lane. None lands on the
    // centre row at offset 24, so the two patterns do not overwrite each other.
    for (int i = 23 + 13; i < 517; i += 26)
        for (const int laneTop : {50 + 12, 50 + 64 + 12})
            for (int j = laneTop; j < laneTop + 49; j += 7)
                c.set(i, j, 0xff142124);
    // Glass catches the light along its top edge.
    c.fill(23, 50, 494, 1, 0xff203236);
}

void drawMeter(Canvas& c)
{
    // The window covers rows 216 to 287. Its 17 segments stand 4 pixels apart from row 284 up to
    // 220, each two rows high with the upper one lighter.
    drawRecess(c, 482, 216, 32, 72, 0xff0c0c12, 0xff0c0c12);
    for (int i = 0; i < 17; ++i)
    {
        c.fill(485, 284 - 4 * i, 26, 2, 0xff151528);
        c.fill(485, 284 - 4 * i, 26, 1, 0xff1b1b34);
    }
    // Marks beside every fourth segment, level with its upper row; the step and the base row must
    // stay the same as in the loop above.
    for (int i = 0; i <= 16; i += 4)
        c.fill(478, 284 - 4 * i, 3, 1, 0xff8a8c9a);
}

} // namespace

Picture drawBasePanel()
{
    // Works as a painter does, from the back forward. The two plates cover all 320 rows (186 +
    // 134) before anything is darkened, so no shadow meets a clear pixel.
    Canvas c(540, 320);
    Grain grain;
    drawPlate(c, grain, 0, 0, 540, 186, 0xff3a3b46, 0xff30313b);
    drawPlate(c, grain, 0, 186, 540, 134, 0xff292a33, 0xff202128);

    // Chassis edge: dark outline, lit top and left, shaded bottom and right.
    c.fill(0, 0, 540, 1, 0xff0a0a0d);
    c.fill(0, 319, 540, 1, 0xff0a0a0d);
    c.fill(0, 0, 1, 320, 0xff0a0a0d);
    c.fill(539, 0, 1, 320, 0xff0a0a0d);
    c.fill(1, 1, 538, 1, 0xff60626f);
    c.fill(1, 1, 1, 318, 0xff50525e);
    // Drawn after the lit lines on purpose: the bottom and right shades take over the corners they
    // share, so (1, 318) and (538, 1) end up dark.
    c.fill(1, 318, 538, 1, 0xff15151a);
    c.fill(538, 1, 1, 318, 0xff15151a);
    // Its dark row is the last of the upper plate and its lit row the first of the lower one, so
    // the groove hides the joint. From x = 2, 536 pixels stay clear of the edge lines on both
    // sides.
    drawGrooveH(c, 2, 185, 536);

    // Centres lie 9 pixels in from each edge: 539 - 9 = 530 and 319 - 9 = 310.
    for (const auto& [sx, sy] : std::array<std::pair<int, int>, 4>{{{9, 9}, {530, 9}, {9, 310}, {530, 310}}})
        drawScrew(c, sx, sy);

    // Name plate.
    drawText(c, 24, 15, 3, 0xff14142e, "KESTA");
    drawText(c, 22, 13, 3, kAccent, "KESTA");
    for (int i = 22; i < 22 + textWidth("KESTA", 3); ++i)
        for (int j = 13; j < 34; ++j)
            if (c.get(i, j) == kAccent && c.get(i, j - 1) != kAccent)
                c.set(i, j, 0xffb0b0ff);
    drawText(c, 22, 37, 1, 0xff9a9db0, "VOICE CONVERTER");
    drawVents(c, 128, 13, 12, 24);

    // Model window and its browse key.
    drawLegend(c, 195 + textWidth("VOICE MODEL", 1) / 2, 6, "VOICE MODEL");
    // The legend is handed 195 plus half its own width as a centre; centring takes that half off
    // again, so its text starts flush with this window's left edge.
    drawRecess(c, 195, 15, 276, 24, 0xff12131e, 0xff0f101a);
    // 499 is the middle of the browse key, 477 + 44 / 2.
    drawLegend(c, 499, 6, "LOAD");
    drawBrowseKey(c);

    drawScreen(c);

    // Control deck.
    drawCapturePad(c);
    drawGrooveV(c, 131, 192, 84);
    // One column per knob, top to bottom: the legend on rows 201 to 207 with its bleed on 208, the
    // topmost tick from 211, and the value window from 259. A move of kKnobCentreY has to keep
    // these apart.
    for (std::size_t i = 0; i < kKnobCentreX.size(); ++i)
    {
        const int cx = kKnobCentreX[i];
        drawLegend(c, cx, 201, kKnobLegends[i]);
        drawKnob(c, cx, kKnobCentreY);
        drawRecess(c, cx - 19, 259, 40, 13, 0xff12131e, 0xff0f101a);
    }
    drawGrooveV(c, 466, 192, 84);
    drawLegend(c, 498, 201, "OUTPUT");
    drawMeter(c);
    drawRecess(c, 478, 290, 40, 11, 0xff12131e, 0xff0f101a);

    drawBypassKey(c);
    drawRecess(c, 139, 284, 318, 21, 0xff12131e, 0xff0f101a);
    // "QUELLMARK" is 53 wide, so it starts at 272. 298 is the middle of the long window above, 139
    // + 318 / 2.
    drawMakersMark(c, 298 - textWidth("QUELLMARK", 1) / 2, 309, "QUELLMARK");
    return c.take();
}

Picture drawKnobDot()
{
    // A lit jewel: bright core, white glint top left, shaded bottom right, round corners clear.
    static constexpr std::array<std::string_view, 5> rows{".bbb.", "bwlbb", "blbbd", "bbbdd", ".bdd."};
    // Starts fully transparent, and a dot in the pattern falls to the default case, which writes
    // nothing; that keeps the corners clear.
    Canvas c(5, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            switch (rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)])
            {
            case 'b':
                c.set(x, y, 0xff9494ff);
                break;
            case 'w':
                c.set(x, y, 0xfff0f0ff);
                break;
            case 'l':
                c.set(x, y, 0xffc4c4ff);
                break;
            case 'd':
                c.set(x, y, 0xff5c5cd6);
                break;
            default:
                break;
            }
    return c.take();
}

// The order is that of ui::kAtlasGlyphs moved by one: entry g here belongs to table entry g + 1.
// The length of a row is the glyph's width and must equal the table's. The list is built on the
// first call and shared by reference after that.
const std::vector<std::vector<std::string>>& atlasGlyphBitmaps()
{
    // A heavy face in the manner of drum-machine legends: two-pixel stems, one-pixel bars, seven
    // rows of capitals and one row for tails.
    static const std::vector<std::vector<std::string>> glyphs{
        {".###.", "##.##", "##.##", "#####", "##.##", "##.##", "##.##", "....."},                 // A
        {"####.", "##.##", "##.##", "####.", "##.##", "##.##", "####.", "....."},                 // B
        {".####", "##...", "##...", "##...", "##...", "##...", ".####", "....."},                 // C
        {"####.", "##.##", "##.##", "##.##", "##.##", "##.##", "####.", "....."},                 // D
        {"#####", "##...", "##...", "####.", "##...", "##...", "#####", "....."},                 // E
        {"#####", "##...", "##...", "####.", "##...", "##...", "##...", "....."},                 // F
        {".####", "##...", "##...", "##.##", "##.##", "##.##", ".####", "....."},                 // G
        {"##.##", "##.##", "##.##", "#####", "##.##", "##.##", "##.##", "....."},                 // H
        {"##", "##", "##", "##", "##", "##", "##", ".."},                                         // I
        {"..##", "..##", "..##", "..##", "#.##", "#.##", ".##.", "...."},                         // J
        {"##..##", "##.##.", "####..", "###...", "####..", "##.##.", "##..##", "......"},         // K
        {"##..", "##..", "##..", "##..", "##..", "##..", "####", "...."},                         // L
        {"##...##", "###.###", "#######", "##.#.##", "##...##", "##...##", "##...##", "......."}, // M
        {"##..##", "###.##", "######", "##.###", "##..##", "##..##", "##..##", "......"},         // N
        {".####.", "##..##", "##..##", "##..##", "##..##", "##..##", ".####.", "......"},         // O
        {"####.", "##.##", "##.##", "####.", "##...", "##...", "##...", "....."},                 // P
        {".####.", "##..##", "##..##", "##..##", "##..##", "##.###", ".####.", "....##"},         // Q
        {"####.", "##.##", "##.##", "####.", "##.#.", "##.##", "##.##", "....."},                 // R
        {".###", "##..", "##..", ".##.", "..##", "..##", "###.", "...."},                         // S
        {"######", "..##..", "..##..", "..##..", "..##..", "..##..", "..##..", "......"},         // T
        {"##.##", "##.##", "##.##", "##.##", "##.##", "##.##", ".###.", "....."},                 // U
        {"##..##", "##..##", "##..##", "##..##", "##..##", ".####.", "..##..", "......"},         // V
        {"##...##", "##...##", "##...##", "##.#.##", "#######", "###.###", "##...##", "......."}, // W
        {"##..##", "##..##", ".####.", "..##..", ".####.", "##..##", "##..##", "......"},         // X
        {"##..##", "##..##", "##..##", ".####.", "..##..", "..##..", "..##..", "......"},         // Y
        {"#####", "...##", "...##", "..##.", ".##..", "##...", "#####", "....."},                 // Z
        {".###.", "##.##", "##.##", "##.##", "##.##", "##.##", ".###.", "....."},                 // 0
        {".##", "###", ".##", ".##", ".##", ".##", ".##", "..."},                                 // 1
        {".###.", "##.##", "...##", "..##.", ".##..", "##...", "#####", "....."},                 // 2
        {"####.", "...##", "...##", ".###.", "...##", "...##", "####.", "....."},                 // 3
        {"##.##", "##.##", "##.##", "#####", "...##", "...##", "...##", "....."},                 // 4
        {"#####", "##...", "##...", "####.", "...##", "...##", "####.", "....."},                 // 5
        {".###.", "##...", "##...", "####.", "##.##", "##.##", ".###.", "....."},                 // 6
        {"#####", "...##", "...##", "..##.", "..##.", ".##..", ".##..", "....."},                 // 7
        {".###.", "##.##", "##.##", ".###.", "##.##", "##.##", ".###.", "....."},                 // 8
        {".###.", "##.##", "##.##", ".####", "...##", "...##", ".###.", "....."},                 // 9
        {"....", "....", "....", "####", "....", "....", "....", "...."},                         // -
        {".....", "..#..", "..#..", "#####", "..#..", "..#..", ".....", "....."},                 // +
        {"..", "..", "..", "..", "..", "##", "##", ".."},                                         // .
        {"..", "##", "##", "..", "##", "##", "..", ".."},                                         // :
        {"##...#", "##..##", "...##.", "..##..", ".##...", "##..##", "#...##", "......"},         // %
        {"..#", "..#", ".#.", ".#.", ".#.", "#..", "#..", "..."},                                 // /
        {"..#", ".##", "##.", "##.", "##.", ".##", "..#", "..."},                                 // (
        {"#..", "##.", ".##", ".##", ".##", "##.", "#..", "..."},                                 // )
        {"##", "##", "##", "##", "##", "..", "##", ".."},                                         // !
        {".###.", "##.##", "...##", "..##.", "..##.", ".....", "..##.", "....."},                 // ?
        {"......", "......", "......", "......", "......", "......", "######", "......"},         // _
        {"..", "..", "..", "..", "..", "##", "##", "#."},                                         // ,
    };
    return glyphs;
}

Picture drawAtlas()
{
    const auto& glyphs = atlasGlyphBitmaps();
    // The table has one entry more than there are bitmaps, its first, for which nothing is drawn.
    // A glyph added on one side alone stops here instead of shifting all that follow.
    if (glyphs.size() + 1 != ui::kAtlasGlyphs.size())
        throw std::runtime_error("atlas bitmaps do not match the glyph table");
    Canvas c(ui::kAtlasWidth, ui::kAtlasHeight);
    for (std::size_t g = 0; g < glyphs.size(); ++g)
    {
        const auto& record = ui::kAtlasGlyphs[g + 1];
        const auto& rows = glyphs[g];
        if (rows.size() != static_cast<std::size_t>(ui::kAtlasHeight))
            throw std::runtime_error("atlas glyph with the wrong number of rows");
        for (int y = 0; y < ui::kAtlasHeight; ++y)
        {
            const auto& row = rows[static_cast<std::size_t>(y)];
            // A row of another width would spill into the neighbouring glyph or leave a gap, so
            // the character is named and the run stops.
            if (static_cast<int>(row.size()) != record.width)
                throw std::runtime_error(std::string("atlas glyph of the wrong width: ") +
                                         static_cast<char>(record.character));
            // Marks become opaque white at the glyph's own place in the sheet; everything else
            // stays clear.
            for (int x = 0; x < record.width; ++x)
                if (row[static_cast<std::size_t>(x)] == '#')
                    c.set(record.sourceX + x, y, 0xffffffff);
        }
    }
    return c.take();
}

Picture drawLogo()
{
    // The display draws the badge 92 art pixels down its 128, so only 36 of its 39 rows show: the
    // badge itself is 36 rows tall and the last three stay clear.
    const int w = 42, h = 36, corner = 5;
    Canvas c(w, 39);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // The same corner measure as in drawKey, but cut at corner - 2 = 3, which takes six
            // pixels off each corner.
            const int ci = std::min(x, w - 1 - x), cj = std::min(y, h - 1 - y);
            if (ci + cj < corner - 2)
                continue;
            Argb colour = mix(0xff1d2036, 0xff121424, double(y) / (h - 1));
            // Three nested lines, tested from the outside in: outline at a corner sum of 3,
            // coloured rim at 4, dark inner line at 5. The order matters, since a pixel with ci =
            // 0 may also have cj = 1 and belongs to the outline.
            if (ci == 0 || cj == 0 || ci + cj == corner - 2)
                colour = 0xff07070c;
            else if (ci == 1 || cj == 1 || ci + cj == corner - 1)
                colour = (y < h / 2 && x < w - 8) ? 0xff8a8aff : 0xff4a4aa8;
            else if (ci == 2 || cj == 2 || ci + cj == corner)
                colour = 0xff0b0c16;
            c.set(x, y, colour);
        }
    // One letter at cell 3 is 15 wide, so K starts at (42 - 15) / 2 = 13. Its shadow, one pixel
    // right and down, goes first so that the letter covers it.
    drawText(c, (w - 15) / 2 + 1, 5, 3, 0xff0a0a14, "K");
    drawText(c, (w - 15) / 2, 4, 3, kAccent, "K");
    drawText(c, (w - textWidth("KESTA", 1)) / 2, 26, 1, 0xffb4b6ff, "KESTA");
    return c.take();
}

// Builds the whole file in memory and opens the output only when that is complete, so a failed
// compression throws without touching the path.
void writePng(const Picture& picture, const std::string& path)
{
    std::vector<unsigned char> raw;
    raw.reserve(static_cast<std::size_t>(picture.height * (1 + 4 * picture.width)));
    for (int y = 0; y < picture.height; ++y)
    {
        // Each row needs its own leading filter byte, which makes a row 1 + 4 * width bytes, as
        // reserved above.
        raw.push_back(0); // filter: none
        for (int x = 0; x < picture.width; ++x)
        {
            const Argb p = picture.at(x, y);
            // PNG wants red, green, blue, alpha, so the alpha in the top byte of the pixel goes
            // last.
            raw.insert(raw.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                   static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 24)});
        }
    }
    // packedSize goes into compress2 as the room available and comes back as the bytes used.
    // compressBound gives enough room for the worst case, and the resize below trims the rest.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("cannot compress " + path);
    packed.resize(packedSize);

    std::vector<unsigned char> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const auto chunk = [&](const char* type, const std::vector<unsigned char>& data)
    {
        // PNG stores its numbers with the highest byte first; shifting does this the same way on
        // any machine.
        const auto be32 = [&](std::uint32_t v)
        {
            for (int shift = 24; shift >= 0; shift -= 8)
                file.push_back(static_cast<unsigned char>(v >> shift));
        };
        be32(static_cast<std::uint32_t>(data.size()));
        // Taken after the length has been written, because the checksum covers the type and the
        // data but not the length.
        const std::size_t start = file.size();
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), data.begin(), data.end());
        be32(static_cast<std::uint32_t>(
            crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))));
    };
    std::vector<unsigned char> header;
    for (const auto v :
         {static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height)})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(static_cast<unsigned char>(v >> shift));
    // Together with the two sizes this makes the 13 bytes that the header chunk must have.
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, deflate, no filter set, no interlace
    chunk("IHDR", header);
    // The header chunk comes first and the empty end chunk last, as a decoder expects; all the
    // compressed rows go into one data chunk.
    chunk("IDAT", packed);
    chunk("IEND", {});

    // Closes the file on every way out, the throw below included; unique_ptr does not call fclose
    // when fopen returned null.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!out || std::fwrite(file.data(), 1, file.size(), out.get()) != file.size())
        throw std::runtime_error("cannot write " + path);
}

} // namespace talmira::skin
