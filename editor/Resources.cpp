#include "editor/Resources.h"

#include "BinaryData.h"

#include <map>
#include <utility>

namespace talmira::skin
{

// Function-local statics: the first caller decodes, concurrent first callers wait for it.
const juce::Image& baseImage()
{
    static const juce::Image image =
        juce::ImageCache::getFromMemory(BinaryData::base_png, BinaryData::base_pngSize);
    return image;
}

const juce::Image& knobImage()
{
    static const juce::Image image =
        juce::ImageCache::getFromMemory(BinaryData::knob_png, BinaryData::knob_pngSize);
    return image;
}

const juce::Image& atlasImage()
{
    static const juce::Image image =
        juce::ImageCache::getFromMemory(BinaryData::d808_atlas_png, BinaryData::d808_atlas_pngSize);
    return image;
}

const juce::Image& logoImage()
{
    static const juce::Image image =
        juce::ImageCache::getFromMemory(BinaryData::logo_png, BinaryData::logo_pngSize);
    return image;
}

juce::Image enlarged(const juce::Image& image, int scale)
{
    if (!image.isValid() || scale < 1)
        return {};
    // The new image is not cleared, because the loops write every pixel. Integer division picks
    // the source: at scale 3, columns 0 to 2 read column 0 and columns 3 to 5 read column 1.
    juce::Image big(juce::Image::ARGB, image.getWidth() * scale, image.getHeight() * scale, false,
                    juce::SoftwareImageType());
    const juce::Image::BitmapData source(image, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData target(big, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < big.getHeight(); ++y)
        for (int x = 0; x < big.getWidth(); ++x)
            target.setPixelColour(x, y, source.getPixelColour(x / scale, y / scale));
    return big;
}

void drawEnlarged(juce::Graphics& g, const juce::Image& picture, int x, int y, int scale)
{
    static std::map<std::pair<const juce::ImagePixelData*, int>, juce::Image> cache;
    auto& entry = cache[{picture.getPixelData().get(), scale}];
    if (!entry.isValid())
        entry = enlarged(picture, scale);
    if (!entry.isValid())
        return;
    // A host's content scale arrives as a transform on top of ours: the blit must stay nearest-pixel
    // under it too, or the art is smoothed while the pixel text stays sharp.
    juce::Graphics::ScopedSaveState saved(g);
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImageAt(entry, x, y);
}

} // namespace talmira::skin
