#include "plugin/Regions.h"

#include <algorithm>

namespace talmira
{
std::shared_ptr<Region> RegionStore::addRegion(int64_t start, int64_t length, double sampleRate,
                                               const juce::String& dryFile)
{
    const juce::ScopedLock held(lock);
    auto region = std::make_shared<Region>();
    region->id = nextId++;
    region->start = start;
    region->length = length;
    region->sampleRate = sampleRate;
    region->dryFile = dryFile;
    std::erase_if(regions, [&](const std::shared_ptr<Region>& r)
                  { return r->start < start + length && r->start + r->length > start; });
    regions.push_back(region);
    std::sort(regions.begin(), regions.end(),
              [](const auto& a, const auto& b) { return a->start < b->start; });
    return region;
}

std::vector<std::shared_ptr<Region>> RegionStore::copyRegions()
{
    const juce::ScopedLock held(lock);
    return regions;
}

bool loadAudioFileMono(const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return false;
    sampleRate = reader->sampleRate;
    const int n = static_cast<int>(std::min<int64_t>(reader->lengthInSamples, 2147483646));
    const int channels = static_cast<int>(reader->numChannels);
    juce::AudioBuffer<float> all(channels, n);
    reader->read(&all, 0, n, 0, true, true);
    out.setSize(1, n);
    out.clear();
    for (int c = 0; c < channels; ++c)
        out.addFrom(0, 0, all, c, 0, n, 1.0f / static_cast<float>(std::max(1, channels)));
    return true;
}
} // namespace talmira
