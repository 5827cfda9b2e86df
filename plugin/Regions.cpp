/*
 * Keeps the takes of the timeline sorted and free of overlaps, and lists the playable ones for the
 * audio thread. A take enters through addRegion, receives its result through setConverted, and
 * appears in a later buildPlaybackSnapshot once its state is converted or stale. Snapshots share
 * audio buffers by pointer, so a buffer outlives the removal of its region for as long as a
 * snapshot holds it. The file loader at the end works without the store or its lock.
 */
#include "plugin/Regions.h"

#include <algorithm>
#include <cmath>

namespace talmira
{

RegionPtr RegionStore::addRegion(int64_t start, int64_t length, double sampleRate,
                                 const juce::String& dryFile)
{
    const juce::ScopedLock scope(lock);
    auto region = std::make_shared<Region>();
    region->id = nextId++;
    region->start = start;
    region->length = length;
    region->sampleRate = sampleRate;
    region->dryFile = dryFile;

    // Compared as start < otherEnd and end > otherStart without forming the ends, so that no sum of
    // two large values can overflow.
    const auto overlaps = [&](const RegionPtr& r)
    { return r->start - length < start && r->length > start - r->start; };
    // An overlapped take is removed whole, not trimmed. With an old take at 100 of length 50, a
    // new one at 120 removes it (50 > 20), while one at 150 only touches it and both stay (50 > 50
    // is false).
    std::erase_if(regions, overlaps);
    regions.push_back(region);
    std::stable_sort(regions.begin(), regions.end(),
                     [](const RegionPtr& a, const RegionPtr& b) { return a->start < b->start; });
    return region;
}

std::vector<RegionPtr> RegionStore::copyRegions() const
{
    // The copy holds the same Region objects, so callers still see later changes of state and
    // progress.
    const juce::ScopedLock scope(lock);
    return regions;
}

std::shared_ptr<const PlaybackSnapshot> RegionStore::buildPlaybackSnapshot(double currentSampleRate) const
{
    auto snapshot = std::make_shared<PlaybackSnapshot>();
    const juce::ScopedLock scope(lock);
    snapshot->segments.reserve(regions.size());
    for (const auto& region : regions)
    {
        // Read once, so that both comparisons judge the same value even if another thread changes
        // the state in between.
        const auto state = region->state.load();
        if ((state != RegionState::converted && state != RegionState::stale) ||
            region->convertedAudio == nullptr)
            continue;
        // Nothing here resamples, so a take at 44100 is left out of a 48000 snapshot. The negated
        // form also leaves out a NaN rate, for which every comparison is false.
        if (!(std::abs(region->sampleRate - currentSampleRate) < 0.5))
            continue;
        const auto available = (int64_t)region->convertedAudio->getNumSamples();
        // The shorter length wins: a take of 48000 samples with 47000 converted ones plays 47000,
        // so playback never runs past the buffer.
        snapshot->segments.push_back(
            {region->start, std::min(region->length, available), region->convertedAudio});
    }
    return snapshot;
}

ConvertedTake RegionStore::copyConverted(const Region& region) const
{
    // One lock around both reads keeps the file and the audio from the same setConverted call.
    const juce::ScopedLock scope(lock);
    return {region.convertedFile, region.convertedAudio};
}

void RegionStore::setConverted(Region& region, const juce::String& file,
                               std::shared_ptr<juce::AudioBuffer<float>> audio)
{
    // The state is not touched here, so the caller must also set it before a queued or converting
    // take can play.
    const juce::ScopedLock scope(lock);
    region.convertedFile = file;
    region.convertedAudio = std::move(audio);
}

namespace
{

// A reader's claimed length must fit in the file it came from: an uncompressed format needs every
// frame's bytes, a compressed one is allowed a generous ratio.
bool lengthFitsFile(const juce::AudioFormatReader& reader, int64_t fileSize)
{
    const auto frames = (uint64_t)reader.lengthInSamples;
    const auto channels = (uint64_t)std::max(1u, reader.numChannels);
    const auto format = reader.getFormatName();
    const bool uncompressed = format.containsIgnoreCase("WAV") || format.containsIgnoreCase("AIFF");
    if (uncompressed)
    {
        const auto frameBytes = channels * (uint64_t)std::max(8u, reader.bitsPerSample) / 8;
        // Dividing the file size avoids overflow from a huge claimed length. At 16 bits and two
        // channels a frame needs 4 bytes, so 1000 bytes allow at most 250 frames.
        return frames <= (uint64_t)fileSize / frameBytes;
    }
    constexpr uint64_t kMaxCompressedFramesPerByte = 256;
    return frames / channels <= (uint64_t)fileSize * kMaxCompressedFramesPerByte;
}

bool readMono(juce::AudioFormatReader& reader, int n, juce::AudioBuffer<float>& mono)
{
    const int channels = (int)std::max(1u, reader.numChannels);
    // The scratch stays near 4 MB whatever the channel count.
    const int blockFrames = std::max(1, (1 << 20) / channels);
    juce::AudioBuffer<float> block(channels, std::min(n, blockFrames));
    mono.setSize(1, n);
    // Channels are summed into this buffer, so it has to start silent.
    mono.clear();
    const float gain = 1.0f / (float)channels;
    float* out = mono.getWritePointer(0);
    // A stereo file of 1000000 frames takes two passes, 524288 frames and then 475712.
    for (int done = 0; done < n;)
    {
        const int count = std::min(n - done, block.getNumSamples());
        if (!reader.read(block.getArrayOfWritePointers(), channels, done, count))
            return false;
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::addWithMultiply(out + done, block.getReadPointer(ch), gain, count);
        done += count;
    }
    return true;
}

} // namespace

bool loadAudioFileMono(const juce::File& file, juce::AudioBuffer<float>& out, double& outSampleRate)
{
    try
    {
        if (!file.existsAsFile())
            return false;
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
        // The length must be known to be positive before lengthFitsFile casts it to unsigned.
        if (reader == nullptr || reader->lengthInSamples <= 0 || !lengthFitsFile(*reader, file.getSize()))
            return false;
        // Buffer sizes are ints, so a longer file is cut to this many frames.
        const int n = (int)std::min<juce::int64>(reader->lengthInSamples, 2147483646);
        juce::AudioBuffer<float> mono;
        if (!readMono(*reader, n, mono))
            return false;
        out = std::move(mono);
        outSampleRate = reader->sampleRate;
        return true;
    }
    catch (...)
    {
        // Out of memory for a long file, or a reader's own failure: the caller only needs false.
        return false;
    }
}

} // namespace talmira
