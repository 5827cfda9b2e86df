// The 5 x 7 pixel font: its table against the published one, the lookup rules, widths, a render
// read back cell by cell, and the fitted text's centring and scrolling on an injected clock.
#include "editor/PixelFont.h"

#include "tests/editor/EditorTestSupport.h"

#include <sstream>

namespace
{

using talmira::test::blankImage;
using talmira::test::isLit;
using talmira::ui::PixelFont;

// The table as published, one glyph a line: the character, then rows 1 to 7.
constexpr const char* kPublishedTable = R"(_ 0 0 0 0 0 0 0
A 14 17 17 31 17 17 17
B 30 17 17 30 17 17 30
C 15 16 16 16 16 16 15
D 30 17 17 17 17 17 30
E 31 16 16 30 16 16 31
F 31 16 16 30 16 16 16
G 14 17 16 23 17 17 14
H 17 17 17 31 17 17 17
I 14 4 4 4 4 4 14
J 1 1 1 1 1 17 14
K 17 18 20 24 20 18 17
L 16 16 16 16 16 16 31
M 17 27 21 21 17 17 17
N 17 25 21 19 17 17 17
O 14 17 17 17 17 17 14
P 30 17 17 30 16 16 16
Q 14 17 17 17 21 18 13
R 30 17 17 30 20 18 17
S 15 16 16 14 1 1 30
T 31 4 4 4 4 4 4
U 17 17 17 17 17 17 14
V 17 17 17 17 17 10 4
W 17 17 17 21 21 27 17
X 17 17 10 4 10 17 17
Y 17 17 10 4 4 4 4
Z 31 1 2 4 8 16 31
0 14 17 19 21 25 17 14
1 4 12 4 4 4 4 14
2 14 17 1 2 4 8 31
3 14 17 1 6 1 17 14
4 2 6 10 18 31 2 2
5 31 16 30 1 1 17 14
6 14 16 16 30 17 17 14
7 31 1 2 4 8 8 8
8 14 17 17 14 17 17 14
9 14 17 17 15 1 1 14
. 0 0 0 0 0 4 4
: 0 4 4 0 4 4 0
/ 1 2 2 4 8 8 16
- 0 0 0 14 0 0 0
+ 0 4 4 31 4 4 0
% 25 25 2 4 8 19 19
( 2 4 8 8 8 4 2
) 8 4 2 2 2 4 8)";

// Each row is a five-bit pattern whose highest bit, 16, is the left column: the first row of A is
// 14 = 8 + 4 + 2, which lights the middle three of the five columns.
struct PublishedGlyph
{
    char character;
    std::array<int, 7> rows;
};

// Reads eight whitespace-separated tokens per glyph until no further name can be extracted. The
// name is read as a string, so the digit glyphs are not mistaken for row values.
std::vector<PublishedGlyph> publishedGlyphs()
{
    std::vector<PublishedGlyph> glyphs;
    std::istringstream in(kPublishedTable);
    std::string name;
    while (in >> name)
    {
        // Extraction with >> skips blanks, so the space glyph could never be read as itself and is
        // written as an underscore in the text. The underscore therefore cannot be listed as a
        // glyph of its own here.
        PublishedGlyph glyph{name == "_" ? ' ' : name[0], {}};
        for (auto& row : glyph.rows)
            in >> row;
        glyphs.push_back(glyph);
    }
    return glyphs;
}

TEST(PixelFont, GlyphsMatchThePublishedTableInOrder)
{
    const auto published = publishedGlyphs();
    // 45 is the space, 26 letters, 10 digits and 8 signs. Both size checks are ASSERTs because the
    // loop below indexes the two tables together and must not run past the shorter one.
    ASSERT_EQ(published.size(), 45u);
    ASSERT_EQ(talmira::ui::kPixelGlyphs.size(), published.size());
    for (std::size_t i = 0; i < published.size(); ++i)
    {
        SCOPED_TRACE(std::string(1, published[i].character));
        EXPECT_EQ(talmira::ui::kPixelGlyphs[i].character, static_cast<char32_t>(published[i].character));
        // The rows are fetched through the lookup while the character above is checked by index,
        // so the order of the table and the lookup are both covered.
        const auto& glyph = PixelFont::glyphFor(static_cast<juce::juce_wchar>(published[i].character));
        for (std::size_t r = 0; r < 7; ++r)
            EXPECT_EQ(glyph.rows[r], published[i].rows[r]) << "row " << r;
    }
}

TEST(PixelFont, LookupUpperCasesAndFallsBackToTheSpace)
{
    // The tests below compare addresses, not contents: the lookup has to return a reference to the
    // table's own entry, and the space has to stay the first one.
    const auto& space = talmira::ui::kPixelGlyphs.front();
    EXPECT_EQ(&PixelFont::glyphFor('a'), &PixelFont::glyphFor('A'));
    EXPECT_EQ(&PixelFont::glyphFor('z'), &PixelFont::glyphFor('Z'));
    // The underscore belongs here although the published text uses it to mark the space; 0x1f3b5
    // covers a code point that does not fit in 16 bits.
    for (const juce::juce_wchar unknown :
         {juce::juce_wchar('['), juce::juce_wchar(']'), juce::juce_wchar('_'), juce::juce_wchar(0xe9),
          juce::juce_wchar(0x1f3b5)})
        EXPECT_EQ(&PixelFont::glyphFor(unknown), &space) << int(unknown);
}

TEST(PixelFont, WidthCountsCodePoints)
{
    struct Case
    {
        juce::String text;
        int cell;
        int width;
    };
    // A glyph takes five columns and a one-column gap, and the gap after the last glyph is not
    // counted: ten characters give 10 * 6 - 1 = 59, and three at cell 2 give (3 * 6 - 1) * 2 = 34.
    // Empty text must give 0, not minus one cell.
    const Case cases[] = {
        {"PROCESSING", 1, 59},
        {"", 1, 0},
        {"", 3, 0},
        {"A", 1, 5},
        {"A", 3, 15},
        {"0ST", 2, 34},
        {juce::String::fromUTF8("\xc3\xa4"
                                "B"),
         1, 11}, // a two-byte character is one glyph
        {juce::String::fromUTF8("\xf0\x9f\x8e\xb5"), 2, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PixelFont::width(c.text, c.cell), c.width) << c.text << " cell " << c.cell;
}

// Every glyph, drawn at cells 1 to 3, read back: each cell is a full square of the colour or empty,
// and nothing is drawn outside the text.
TEST(PixelFont, RenderReadsBackCellByCellAtScalesOneToThree)
{
    juce::String all;
    for (const auto& glyph : talmira::ui::kPixelGlyphs)
        all += juce::String::charToString(static_cast<juce::juce_wchar>(glyph.character));
    // Lower-case letters and an unknown character go through the drawing path too, which brings
    // the string to 48 characters.
    all += "az[";
    // The colour is fully opaque, so the pixels read back can be compared for exact equality.
    const juce::Colour colour(0xff7d7dff);

    for (int cell = 1; cell <= 3; ++cell)
    {
        SCOPED_TRACE("cell " + std::to_string(cell));
        const int x0 = 3, y0 = 2;
        // The margins on all four sides leave room for stray pixels to land in and be counted at
        // the end.
        auto image = blankImage(x0 + PixelFont::width(all, cell) + 4, y0 + 7 * cell + 4);
        {
            juce::Graphics g(image);
            EXPECT_EQ(PixelFont::draw(g, x0, y0, cell, colour, all), 6 * cell * all.length());
        }
        int litCells = 0, expectedCells = 0;
        for (int n = 0; n < all.length(); ++n)
        {
            const auto& glyph = PixelFont::glyphFor(all[n]);
            for (int r = 0; r < 7; ++r)
                for (int c = 0; c < 6; ++c) // the sixth column is the gap
                {
                    const bool set = c < 5 && (glyph.rows[static_cast<std::size_t>(r)] & (16 >> c));
                    expectedCells += set;
                    for (int dy = 0; dy < cell; ++dy)
                        for (int dx = 0; dx < cell; ++dx)
                        {
                            // A glyph advances six cells: with cell 2, the first column of the
                            // second glyph starts at x = 3 + 6 * 2 = 15.
                            const int x = x0 + (6 * n + c) * cell + dx, y = y0 + r * cell + dy;
                            if (set)
                                ASSERT_EQ(image.getPixelAt(x, y).getARGB(), colour.getARGB())
                                    << x << "," << y;
                            else
                                ASSERT_FALSE(isLit(image, x, y)) << x << "," << y;
                        }
                }
        }
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                litCells += isLit(image, x, y);
        // The loops above look only inside the text's own cells. Counting over the whole image
        // also catches anything drawn in the margins, since each set cell may add exactly cell *
        // cell pixels.
        EXPECT_EQ(litCells, expectedCells * cell * cell);
    }
}

// The picture of drawFitted compared with a plain draw at the position the rules give.
juce::Image fitted(juce::Rectangle<int> box, int cell, const juce::String& text, double nowMs)
{
    auto image = blankImage(box.getRight() + 10, box.getBottom() + 4);
    juce::Graphics g(image);
    PixelFont::drawFitted(g, box, cell, juce::Colours::white, text, nowMs);
    return image;
}

// Builds the reference picture on a canvas of the same size as fitted() uses, with x and the clip
// worked out by the caller. The height is centred with two separate integer halvings: a box at y
// 3, 21 high, at cell 1 puts the text at 3 + 10 - 3 = 10.
juce::Image placed(juce::Rectangle<int> box, int cell, const juce::String& text, int x,
                   juce::Rectangle<int> clip)
{
    auto image = blankImage(box.getRight() + 10, box.getBottom() + 4);
    juce::Graphics g(image);
    g.reduceClipRegion(clip);
    PixelFont::draw(g, x, box.getY() + box.getHeight() / 2 - (7 * cell) / 2, cell, juce::Colours::white,
                    text);
    return image;
}

// Walks the size of the first image only, so both must be equally large; fitted() and placed()
// ensure that when given the same box.
bool samePixels(const juce::Image& a, const juce::Image& b)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

TEST(PixelFont, FittedTextThatFitsIsCentredAndIgnoresTheClock)
{
    const juce::String text = juce::String::repeatedString("E", 51); // 305 pixels at cell 1
    for (const int cell : {1, 2})
    {
        // The 8 extra cells are a margin of 4 on each side, so the text fills the inner width
        // exactly: the widest case that must still stand still. At cell 1, x becomes 7 + 156 - 152
        // = 11, which is the box's left edge plus 4.
        const juce::Rectangle<int> box(7, 3, (305 + 8) * cell, 21 * cell);
        const int x = box.getX() + box.getWidth() / 2 - PixelFont::width(text, cell) / 2;
        const auto expected = placed(box, cell, text, x, {0, 0, 10000, 10000});
        for (const double now : {0.0, 1234.5, 99999.0})
            EXPECT_TRUE(samePixels(fitted(box, cell, text, now), expected))
                << "cell " << cell << " at " << now;
    }
}

// One cell too wide starts scrolling; a 36-cell overflow travels 2 s each way at 18 cells a second
// and rests 0.8 s at each end (half of each rest on either side of the turn).
TEST(PixelFont, FittedTextThatOverflowsScrollsAndRestsAtEachEnd)
{
    struct Case
    {
        double ms;
        int offsetAtCell1;
        int offsetAtCell2; // twice the travel, cut toward zero on its own
    };
    // One cycle lasts 0.4 + 2 + 0.8 + 2 + 0.4 = 5.6 s. At 1450 ms the text has moved for 1050 ms,
    // or 18.9 cells: 18 pixels at cell 1 and 37 (from 37.8) at cell 2. At 4150 ms it is 950 ms
    // into the way back, 36 - 17.1 = 18.9 again. The last case repeats the third one cycle later.
    const Case cases[] = {
        {0, 0, 0},      {300, 0, 0},    {1450, 18, 37}, {2350, 35, 70}, {2600, 36, 72},
        {3100, 36, 72}, {4150, 18, 37}, {5300, 0, 0},   {5550, 0, 0},   {5600 + 1450, 18, 37},
    };
    const juce::String text = juce::String::repeatedString("E", 58); // 347 pixels at cell 1
    for (const int cell : {1, 2})
    {
        const int inner = (347 - 36) * cell;
        const juce::Rectangle<int> box(5, 4, inner + 8 * cell, 21 * cell);
        // Scrolled text may show only inside the 4-cell side margins, so the reference is clipped
        // there and starts left of the clip by the offset.
        const juce::Rectangle<int> clip(box.getX() + 4 * cell, box.getY(), inner, box.getHeight());
        for (const auto& c : cases)
        {
            SCOPED_TRACE("cell " + std::to_string(cell) + " at " + std::to_string(c.ms) + " ms");
            const int offset = cell == 1 ? c.offsetAtCell1 : c.offsetAtCell2;
            // The offset is checked apart from the picture, so a failure shows whether the timing
            // or the drawing is off.
            EXPECT_EQ(PixelFont::scrollOffset(PixelFont::width(text, cell), inner, cell, c.ms), offset);
            const auto expected = placed(box, cell, text, clip.getX() - offset, clip);
            EXPECT_TRUE(samePixels(fitted(box, cell, text, c.ms), expected));
        }
    }
    // Exactly the inner width is not scrolled; one cell more is.
    EXPECT_EQ(PixelFont::scrollOffset(311, 311, 1, 1450.0), 0);
    // At 450 ms the movement has run for 50 ms, 0.9 of a pixel, which is cut to 0; by 700 ms the
    // single pixel is covered and the text rests at the far end.
    EXPECT_EQ(PixelFont::scrollOffset(312, 311, 1, 450.0), 0);
    EXPECT_EQ(PixelFont::scrollOffset(312, 311, 1, 700.0), 1);
}

} // namespace
