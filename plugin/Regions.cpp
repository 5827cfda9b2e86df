/*
 * Keeps the list of takes sorted and free of overlaps, carries them through conversion, and loads
 * audio files as mono. A take enters by addRegion or restore, is handed out by takeNextJob through
 * beginJob, and comes back through settle, which compares the job's generation with the current
 * one. markAllStale bumps that generation under the same lock, so a job that was running meanwhile
 * is recognised as outdated. Playback gets a separate snapshot that shares the audio buffers. The
 * store's methods nest their locking, which works because a juce::CriticalSection may be
 * re-entered by the thread that holds it.
 */
#include "plugin/Regions.h"

#include "plugin/ModelFiles.h"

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
    // Takes that only touch survive: for a new take at 100 of length 50, one starting at 150 fails
    // the first test (150 - 50 < 100) and one covering 50 to 100 fails the second (50 > 100 - 50).
    // An erased region lives on while a job or snapshot shares it, and settle may still write to
    // it.
    std::erase_if(regions, overlaps);
    regions.push_back(region);
    std::stable_sort(regions.begin(), regions.end(),
                     [](const RegionPtr& a, const RegionPtr& b) { return a->start < b->start; });
    return region;
}

RegionPtr RegionStore::restore(int64_t start, int64_t length, double sampleRate, const juce::String& dryFile,
                               ConvertedTake take, RegionState state)
{
    const juce::ScopedLock scope(lock);
    // The region is listed as queued from here on, so the lock must stay held until its real state
    // is set below. Overlapping regions are removed as for a new take, so of two overlapping saved
    // takes the one restored later stays.
    auto region = addRegion(start, length, sampleRate, dryFile);
    // Read before take.audio is moved away, because the file and progress below still depend on
    // it.
    const bool hasTake = take.audio != nullptr;
    // A state saved as converting has no job behind it any more, so it turns into a waiting one. A
    // failed region stays failed even with a take, and its earlier audio remains playable.
    if (state != RegionState::converted && state != RegionState::failed)
        state = hasTake ? RegionState::stale : RegionState::queued;
    else if (state == RegionState::converted && !hasTake)
        state = RegionState::queued;
    region->convertedFile = hasTake ? take.file : juce::String();
    region->convertedAudio = std::move(take.audio);
    region->convertedFileUnsaved = false; // a saved state names it
    region->progress.exchange(hasTake ? 1.0f : 0.0f);
    region->state.exchange(state);
    return region;
}

void RegionStore::removeAll()
{
    const juce::ScopedLock scope(lock);
    regions.clear();
}

std::vector<RegionPtr> RegionStore::copyRegions() const
{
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
        if (region->convertedAudio == nullptr)
            continue;
        if (!playsAtHostRate(region->sampleRate, currentSampleRate))
            continue;
        // The shorter length wins: a region of 48000 samples whose audio holds 47000 gets a
        // segment of 47000, so playback never reads past the buffer.
        const auto available = (int64_t)region->convertedAudio->getNumSamples();
        // Sharing the buffer keeps it alive for the snapshot's lifetime, even after settle gives
        // the region a new one.
        snapshot->segments.push_back(
            {region->start, std::min(region->length, available), region->convertedAudio});
    }
    return snapshot;
}

std::optional<ConversionJob> RegionStore::takeNextJob(const SettingsGeneration& generation)
{
    const juce::ScopedLock scope(lock);
    for (const auto& region : regions)
        if (awaitsConversion(region->state.load()))
            return beginJob(region, generation);
    return std::nullopt;
}

ConversionJob RegionStore::beginJob(const RegionPtr& region, const SettingsGeneration& generation)
{
    const juce::ScopedLock scope(lock);
    // The exchange yields the state being left, which settle needs for a retry or a requeue. The
    // old audio is not touched, so it stays available to snapshots during the run.
    ConversionJob job{region, region->state.exchange(RegionState::converting), generation.load()};
    region->progress.exchange(0.0f);
    return job;
}

SettledJob RegionStore::settle(const ConversionJob& job, JobOutcome outcome,
                               const SettingsGeneration& generation, ConvertedTake take)
{
    const juce::ScopedLock scope(lock);
    auto& region = *job.region;
    // Example: a job begun under generation 4 settles after markAllStale made it 5. Its audio is
    // stored, but the region becomes stale and takeNextJob picks it up again.
    const bool moved = generation.load() != job.generation;
    const auto again = job.stateBefore == RegionState::stale ? RegionState::stale : RegionState::queued;
    SettledJob settled;
    switch (outcome)
    {
    case JobOutcome::converted:
        // Must come before the new name is stored, or the old one would be lost and its file never
        // deleted.
        if (region.convertedFileUnsaved && region.convertedFile != take.file)
            settled.superseded = juce::File(region.convertedFile);
        region.convertedFile = take.file;
        region.convertedAudio = std::move(take.audio);
        region.convertedFileUnsaved = true;
        region.progress.exchange(1.0f);
        settled.state = moved ? RegionState::stale : RegionState::converted;
        break;
    case JobOutcome::failed:
        settled.state = moved ? again : RegionState::failed;
        break;
    case JobOutcome::cancelled:
        // Staying in converting tells requeueIfSettingsChanged that nothing moved, and the same
        // job may then be settled a second time as retry or failed.
        settled.state = moved ? again : RegionState::converting;
        break;
    case JobOutcome::retry:
        settled.state = job.stateBefore;
        break;
    }
    region.state.exchange(settled.state);
    return settled;
}

void RegionStore::markAllStale(SettingsGeneration& generation)
{
    const juce::ScopedLock scope(lock);
    generation.fetch_add(1);
    for (const auto& region : regions)
    {
        // Queued regions already wait and converting ones belong to a job, so both are left alone.
        auto expected = RegionState::converted;
        if (!region->state.compare_exchange_strong(expected, RegionState::stale))
        {
            // A failed exchange overwrites expected with the state it found, so it has to be set
            // afresh.
            expected = RegionState::failed;
            region->state.compare_exchange_strong(expected, RegionState::stale);
        }
    }
}

ConvertedTake RegionStore::copyConverted(const Region& region) const
{
    const juce::ScopedLock scope(lock);
    return {region.convertedFile, region.convertedAudio};
}

SavedTake RegionStore::referenceConverted(Region& region)
{
    const juce::ScopedLock scope(lock);
    region.convertedFileUnsaved = false;
    return {region.convertedFile, region.state.load()};
}

juce::String RegionStore::keepConvertedFile(int32_t regionId, const juce::String& picked)
{
    juce::String kept;
    {
        // Chosen and marked in one hold of the lock, so no conversion can replace and delete the
        // file between the two.
        const juce::ScopedLock scope(lock);
        const auto holds = [&](const RegionPtr& r) { return r->convertedFile == picked; };
        const auto picksRegion = [&](const RegionPtr& r) { return r->id == regionId; };
        // Example: "a_r1.wav" was picked from region 7, which has since been given "a_r2.wav". If
        // no region holds the first, region 7's current file is chosen.
        if (std::any_of(regions.begin(), regions.end(), holds))
            kept = picked;
        else if (const auto it = std::find_if(regions.begin(), regions.end(), picksRegion);
                 it != regions.end())
            kept = (*it)->convertedFile;
        // Several regions may name the same file, and a mark left on one of them would still let
        // its next conversion delete it.
        for (const auto& region : regions)
            if (kept.isNotEmpty() && region->convertedFile == kept)
                region->convertedFileUnsaved = false;
    }
    // No conversion deletes it now, but other hands may have.
    return namesExistingFile(kept) ? kept : juce::String();
}

void RegionStore::setConverted(Region& region, const juce::String& file,
                               std::shared_ptr<juce::AudioBuffer<float>> audio)
{
    // Only file and audio change here; state, progress and the unsaved mark keep their values.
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
        // Stereo at 16 bits takes 4 bytes a frame, so a 1000-byte file can hold at most 250
        // frames. The lower bounds keep the divisor from being zero, and dividing the size avoids
        // a product that could overflow.
        const auto frameBytes = channels * (uint64_t)std::max(8u, reader.bitsPerSample) / 8;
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
    // Needed because the channels are added onto what the buffer already holds.
    mono.clear();
    // With two channels each counts half: 0.8 and 0.2 give 0.5.
    const float gain = 1.0f / (float)channels;
    float* out = mono.getWritePointer(0);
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
        if (reader == nullptr || reader->lengthInSamples <= 0 || !lengthFitsFile(*reader, file.getSize()))
            return false;
        // Buffer lengths are int, so a longer file is read only up to this many samples.
        const int n = (int)std::min<juce::int64>(reader->lengthInSamples, 2147483646);
        juce::AudioBuffer<float> mono;
        if (!readMono(*reader, n, mono))
            return false;
        // Reached only after a full read, which leaves the caller's buffer untouched on failure.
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
