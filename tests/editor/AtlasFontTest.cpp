// The proportional atlas font: its records, the atlas picture's layout, centring with the shadow,
// and a render read back atlas pixel by atlas pixel at scales 1 to 3.
#include "editor/PixelFont.h"
#include "editor/Resources.h"

#include "tests/editor/EditorTestSupport.h"

namespace
{

using talmira::test::blankImage;
using talmira::test::isLit;
using talmira::ui::AtlasFont;

// Ties the glyph table, the atlas picture and the drawing code together. The first tests establish
// that the records tile the picture exactly and that the picture's columns agree with them. The
// later ones rely on this: they measure text, search a rendered image for its first lit pixels,
// and finally rebuild the expected render from records and atlas pixels. A wrong record can
// therefore fail several tests, and the first is the one to read.
TEST(AtlasFont, RecordsFollowThePublishedWidthsSideBySide)
{
    // Character i here belongs to record i + 1, because record 0 is the space.
    const std::string order = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-+.:%/()!?_,";
    const int widths[] = {5, 5, 5, 5, 5, 5, 5, 5, 2, 4, 6, 4, 7, 6, 6, 5, 6, 5, 4, 6, 5, 6, 7, 6,
                          6, 5, 5, 3, 5, 5, 5, 5, 5, 5, 5, 5, 4, 5, 2, 2, 6, 3, 3, 3, 2, 5, 6, 2};
    const auto& records = talmira::ui::kAtlasGlyphs;
    ASSERT_EQ(records.size(), 49u);
    EXPECT_EQ(records[0].character, ' ');
    EXPECT_EQ(records[0].sourceX, 0);
    // Zero width means the space draws nothing and only moves on by its advance. The same record
    // also answers for unknown characters.
    EXPECT_EQ(records[0].width, 0);
    EXPECT_EQ(records[0].advance, 4);
    int x = 0;
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        SCOPED_TRACE(std::string(1, order[i]));
        const auto& r = records[i + 1];
        EXPECT_EQ(r.character, order[i]);
        // Each glyph starts where the one before it ended plus one empty column: A at 0, B at 6, C
        // at 12.
        EXPECT_EQ(r.sourceX, x);
        EXPECT_EQ(r.width, widths[i]);
        EXPECT_EQ(r.advance, widths[i] + 1);
        // The lower-case character must find the same record, and comparing addresses shows that
        // the lookup returns the table entry itself.
        EXPECT_EQ(&AtlasFont::recordFor(static_cast<juce::juce_wchar>(std::tolower(order[i]))), &r);
        x += r.advance;
    }
    // The widths add up to 227 and the 48 separators bring that to 275, the picture's full width.
    // The last column, 274, is the comma's separator.
    EXPECT_EQ(x, 275);
    for (const juce::juce_wchar unknown :
         {juce::juce_wchar('['), juce::juce_wchar('#'), juce::juce_wchar(0xc4)})
        EXPECT_EQ(&AtlasFont::recordFor(unknown), &records[0]);
}

// Every glyph starts and ends with a lit column, every separator column is empty, and the mask is
// all or nothing.
TEST(AtlasFont, AtlasPictureHasLitEdgesAndEmptySeparators)
{
    const auto& atlas = talmira::skin::atlasImage();
    ASSERT_EQ(atlas.getWidth(), 275);
    ASSERT_EQ(atlas.getHeight(), 8);
    // A column counts as lit when at least one of its eight rows is.
    const auto columnLit = [&](int x)
    {
        for (int y = 0; y < 8; ++y)
            if (isLit(atlas, x, y))
                return true;
        return false;
    };
    // Starts at 1 because the space has no columns: its last column would be 0 + 0 - 1 = -1.
    for (std::size_t i = 1; i < talmira::ui::kAtlasGlyphs.size(); ++i)
    {
        const auto& r = talmira::ui::kAtlasGlyphs[i];
        SCOPED_TRACE(std::string(1, static_cast<char>(r.character)));
        EXPECT_TRUE(columnLit(r.sourceX));
        EXPECT_TRUE(columnLit(r.sourceX + r.width - 1));
        EXPECT_FALSE(columnLit(r.sourceX + r.width));
    }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 275; ++x)
        {
            const auto alpha = atlas.getPixelAt(x, y).getAlpha();
            EXPECT_TRUE(alpha == 0 || alpha == 255) << x << "," << y;
        }
}

TEST(AtlasFont, TextWidthIsTheAdvancesLessTheLastGap)
{
    // The glyphs are 36 pixels wide in all and the seven gaps make 43. The gap after the last
    // letter is dropped, leaving 42.
    EXPECT_EQ(AtlasFont::textWidth("CAPTURE"), 42);
    EXPECT_EQ(AtlasFont::textWidth("BYPASS"), 34);
    // Dropping the last gap must not take an empty text to -1.
    EXPECT_EQ(AtlasFont::textWidth(""), 0);
    EXPECT_EQ(AtlasFont::textWidth(" "), 3);
    EXPECT_EQ(AtlasFont::textWidth("proc 5%"), AtlasFont::textWidth("PROC 5%"));
}

// Scans column by column, so the first hit is the leftmost one. The colour must match exactly, and
// -1 means it was not found.
int firstLitColumn(const juce::Image& image, juce::Colour colour)
{
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt(x, y) == colour)
                return x;
    return -1;
}

// The same search with the loops swapped, so the first hit is the topmost.
int firstLitRow(const juce::Image& image, juce::Colour colour)
{
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y) == colour)
                return y;
    return -1;
}

TEST(AtlasFont, CentredTextSitsInTheBoxWithItsShadowOnePixelDownRight)
{
    const juce::Colour white(0xffffffff), shadow(0xff5050a8);
    for (int scale = 1; scale <= 3; ++scale)
    {
        SCOPED_TRACE("scale " + std::to_string(scale));
        auto image = blankImage(140 * scale, 240 * scale);
        {
            juce::Graphics g(image);
            AtlasFont::drawCentred(g, "CAPTURE", {21, 195, 102, 77}, 220, scale, white, shadow);
        }
        // x = 21 + (102 - 42) / 2 = 51. The shadow's first C column falls under the text's second,
        // so the first shadow seen is the top bar's end, two columns in, one row down.
        EXPECT_EQ(firstLitColumn(image, white), 51 * scale);
        EXPECT_EQ(firstLitRow(image, white), 220 * scale);
        EXPECT_EQ(firstLitColumn(image, shadow), 53 * scale);
        EXPECT_EQ(firstLitRow(image, shadow), 221 * scale);
        // C covers columns 51 to 55 and the next letter starts at 57. Column 56 is the gap, where
        // the shadow of C's last column shows with no text over it.
        EXPECT_EQ(image.getPixelAt(56 * scale, 221 * scale), shadow);
    }
    auto image = blankImage(140, 240);
    {
        juce::Graphics g(image);
        // The same shadow colour with zero alpha must leave no trace, so every lit pixel has to be
        // the text's white.
        AtlasFont::drawCentred(g, "CAPTURE", {21, 195, 102, 77}, 220, 1, white, juce::Colour(0x005050a8));
    }
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_TRUE(!isLit(image, x, y) || image.getPixelAt(x, y) == white) << x << "," << y;
}

// Each atlas pixel becomes a scale x scale block of the colour; the picture's own colours are not
// used, and unknown characters advance by the space's 4 pixels.
TEST(AtlasFont, RenderReadsBackAtlasPixelByPixelAtScalesOneToThree)
{
    const auto& atlas = talmira::skin::atlasImage();
    const juce::String text = "AZ09-+.:%/()!?_,MW[I";
    const juce::Colour colour(0xff7d7dff);
    for (int scale = 1; scale <= 3; ++scale)
    {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const int x0 = 2 * scale, y0 = 3 * scale;
        auto image = blankImage(x0 + (AtlasFont::textWidth(text) + 4) * scale, y0 + 10 * scale);
        {
            juce::Graphics g(image);
            AtlasFont::draw(g, text, x0, y0, scale, colour);
        }
        int x = x0;
        for (int n = 0; n < text.length(); ++n)
        {
            const auto& r = AtlasFont::recordFor(text[n]);
            for (int ay = 0; ay < 8; ++ay)
                for (int ax = 0; ax < r.advance; ++ax)
                {
                    // The width test must come first. An unknown character has source column 0 and
                    // width 0, and without the test its blank columns would be compared with the
                    // letter A.
                    const bool lit = ax < r.width && isLit(atlas, r.sourceX + ax, ay);
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                        {
                            const int px = x + ax * scale + dx, py = y0 + ay * scale + dy;
                            if (lit)
                                ASSERT_EQ(image.getPixelAt(px, py), colour) << px << "," << py;
                            else
                                ASSERT_FALSE(isLit(image, px, py)) << px << "," << py;
                        }
                }
            x += r.advance * scale;
        }
    }
}

} // namespace
