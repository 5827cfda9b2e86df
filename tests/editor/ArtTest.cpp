// The pictures compiled into the plug-in: their names, sizes and alpha, that the generator still
// draws them pixel for pixel, and the panel enlarged as the editor shows it at scale 2.
#include "editor/PixelFont.h"
#include "editor/Resources.h"

#include "BinaryData.h"
#include "tests/editor/EditorTestSupport.h"
#include "tools/artgen/Art.h"

#include <cmath>
#include <functional>

namespace
{

using talmira::test::argbAt;

// Checks the compiled-in pictures against a table that pairs each decoded image with the function
// that draws it afresh. The first two tests walk that table: one compares names, sizes and image
// identity, the other compares every pixel with a new drawing. The last test composes a whole
// panel by hand on top of the enlarged base art and writes it out as a PNG. Its exact comparison
// has to run before the overlays are drawn, because they cover the art.
struct Resource
{
    const char* name;
    const char* fileName;
    // Returns a reference, not a copy, so a test can compare addresses and see that two calls give
    // the same object.
    std::function<const juce::Image&()> image;
    std::function<talmira::skin::Picture()> draw;
    int width;
    int height;
};

// Row order matters: the name test uses one index for this list and for the compiled-in name
// arrays.
const std::vector<Resource>& resources()
{
    static const std::vector<Resource> list{
        {"base_png", "base.png", talmira::skin::baseImage, talmira::skin::drawBasePanel, 540, 320},
        {"knob_png", "knob.png", talmira::skin::knobImage, talmira::skin::drawKnobDot, 5, 5},
        {"d808_atlas_png", "d808_atlas.png", talmira::skin::atlasImage, talmira::skin::drawAtlas, 275, 8},
        {"logo_png", "logo.png", talmira::skin::logoImage, talmira::skin::drawLogo, 42, 39},
    };
    return list;
}

TEST(Art, ResourcesAreNamedInOrderAndDecodeToTheirSizes)
{
    // Fatal on a mismatch, because the loop below indexes the compiled-in arrays. A picture
    // embedded without a row here also stops at this line.
    ASSERT_EQ(BinaryData::namedResourceListSize, 4);
    for (std::size_t i = 0; i < resources().size(); ++i)
    {
        const auto& r = resources()[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(BinaryData::namedResourceList[i], r.name);
        EXPECT_STREQ(BinaryData::originalFilenames[i], r.fileName);
        const auto& image = r.image();
        EXPECT_EQ(image.getWidth(), r.width);
        EXPECT_EQ(image.getHeight(), r.height);
        // Decoded once: later calls hand back the same image.
        EXPECT_EQ(&r.image(), &image);
        // juce::Image is a handle to shared pixel data, so this checks the pixels behind the
        // handle as well as the handle's address.
        EXPECT_TRUE(image.getPixelData() == r.image().getPixelData());
    }
}

// The committed PNGs are what the generator draws today, compared decoded, not byte for byte.
TEST(Art, GeneratorRedrawsTheCommittedPicturesPixelForPixel)
{
    for (const auto& r : resources())
    {
        SCOPED_TRACE(r.fileName);
        const auto picture = r.draw();
        const auto& image = r.image();
        // The loop bounds come from the drawn picture, so a size mismatch must end the test before
        // the committed image is read at those coordinates.
        ASSERT_EQ(picture.width, image.getWidth());
        ASSERT_EQ(picture.height, image.getHeight());
        int differing = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
            {
                const auto drawn = picture.at(x, y);
                // The top byte is alpha. A transparent pixel must be zero in full, so 0x00ffffff
                // would fail although it is invisible.
                EXPECT_TRUE(drawn >> 24 == 0xff || drawn == 0) << "half-transparent pixel " << x << "," << y;
                // Mismatches are counted, so a changed picture gives one total instead of a
                // message per pixel.
                differing += argbAt(image, x, y) != drawn;
            }
        EXPECT_EQ(differing, 0) << "run: cmake --build <build> --target talmira_art";
    }
}

// The base art enlarged by 2 with nearest-pixel sampling, as the editor draws it, with the pointer
// dots, captions and values over it; saved for a person to look at.
TEST(Art, PanelAtScaleTwoIsAnExactEnlargementAndIsSaved)
{
    const int s = 2;
    const auto& base = talmira::skin::baseImage();
    auto image = talmira::test::blankImage(540 * s, 320 * s);
    {
        juce::Graphics g(image);
        talmira::skin::drawEnlarged(g, base, 0, 0, s);
    }
    int differing = 0;
    // Integer division maps each 2 x 2 block back to its source pixel: x 0 and 1 read column 0,
    // and x 1079 reads column 539.
    for (int y = 0; y < 320 * s; ++y)
        for (int x = 0; x < 540 * s; ++x)
            differing += argbAt(image, x, y) != argbAt(base, x / s, y / s);
    EXPECT_EQ(differing, 0);

    {
        juce::Graphics g(image);
        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        const juce::Colour accent(0xff7d7dff);
        const auto& knob = talmira::skin::knobImage();
        // The three arrays are paired by index. The texts are literals and are not computed from
        // these positions.
        const float values[] = {0.5f, 0.3f, 1.0f, 0.0f, 0.75f};
        const int pointerX[] = {161, 229, 297, 365, 433};
        const char* texts[] = {"+2ST", "-0.35", "0.75", "0.33", "100%"};
        for (int i = 0; i < 5; ++i)
        {
            // Positions 0, 0.5 and 1 become -135, 0 and 135 degrees, then radians. Zero points up,
            // hence sine for x and minus cosine for y.
            const float a = (values[i] * 270.0f - 135.0f) * 0.017453292f;
            const float cx = pointerX[i] + std::sin(a) * 10.0f, cy = 231.0f - std::cos(a) * 10.0f;
            // The centre is scaled before rounding, then half the dot is taken off. For 0.75 the
            // centre is about (442.24, 227.17), which gives 884 - 5 = 879 and 454 - 5 = 449.
            talmira::skin::drawEnlarged(g, knob, juce::roundToInt(s * cx) - (5 * s) / 2,
                                        juce::roundToInt(s * cy) - (5 * s) / 2, s);
            const int w = talmira::ui::PixelFont::width(texts[i], s);
            talmira::ui::PixelFont::draw(g, (pointerX[i] + 1) * s - w / 2,
                                         260 * s + (11 * s) / 2 - (7 * s) / 2, s, accent, texts[i]);
        }
        const juce::String model = "ALTO SAX VOICE";
        talmira::ui::PixelFont::draw(g, 195 * s + (276 * s) / 2 - talmira::ui::PixelFont::width(model, s) / 2,
                                     15 * s + (24 * s) / 2 - (7 * s) / 2, s, accent, model);
        // AtlasFont takes the box and the row in unscaled pixels and the scale separately, while
        // the PixelFont calls around it take positions already multiplied by s.
        talmira::ui::AtlasFont::drawCentred(g, "CAPTURE", {21, 195, 102, 77}, 220, s, juce::Colours::white,
                                            juce::Colour(0xff5050a8));
        talmira::ui::AtlasFont::drawCentred(g, "THEN PLAY", {21, 195, 102, 77}, 239, s, juce::Colours::white,
                                            juce::Colour(0xff5050a8));
        talmira::ui::AtlasFont::drawCentred(g, "BYPASS", {21, 284, 99, 21}, 290, s, juce::Colours::black,
                                            juce::Colour(0x46000000));
        for (int i = 0; i < 12; ++i)
            g.fillRect(485 * s, (284 - 4 * i) * s, 26 * s, 2 * s);
        const juce::String gain = "-3.0DB";
        // Six characters are 6 * 6 - 1 = 35 wide, so the text starts at (40 - 35) / 2 + 478 = 480.
        // Scaling comes last, which keeps the start on a whole art pixel.
        talmira::ui::PixelFont::draw(g, s * ((40 - (6 * gain.length() - 1)) / 2 + 478), 292 * s, s, accent,
                                     gain);
        talmira::ui::PixelFont::drawFitted(g, {139 * s, 284 * s, 318 * s, 21 * s}, s, accent,
                                           "PRESS CAPTURE - THEN PLAY YOUR TRACK", 0.0);
        juce::Graphics::ScopedSaveState saved(g);
        // The clip ends at x 517 and y 178, while the 42 x 39 logo at (478, 142) would reach 520
        // and 181, so its last three columns and rows are cut off.
        g.reduceClipRegion(23 * s, 50 * s, 494 * s, 128 * s);
        talmira::skin::drawEnlarged(g, talmira::skin::logoImage(), (23 + 455) * s, (50 + 92) * s, s);
    }
    const auto file = talmira::test::testOutputFolder().getChildFile("panel_scale2.png");
    ASSERT_TRUE(talmira::test::savePng(image, file)) << file.getFullPathName();
    EXPECT_GT(file.getSize(), 0);
}

} // namespace
