#pragma once

// The takes on the host timeline, their one lock, and the immutable list of playable segments that
// the audio thread reads without taking that lock.
#include <JuceHeader.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace talmira
{

enum class RegionState : int32_t
{
    queued = 0,
    converting = 1,
    converted = 2,
    stale = 3, // converted with older settings: still plays its old audio until converted again
    failed = 4,
};

// Queued and stale regions are the ones the conversion thread takes up next.
inline bool awaitsConversion(RegionState state)
{
    return state == RegionState::queued || state == RegionState::stale;
}

// One captured take. Always held by a shared pointer; id, start, length, sampleRate and dryFile are
// written before the region becomes reachable and never again.
struct Region
{
    int32_t id = 0;
    int64_t start = 0;
    int64_t length = 0;
    double sampleRate = 48000.0;
    juce::String dryFile;
    juce::String convertedFile;                          // under RegionStore::lock
    std::atomic<RegionState> state{RegionState::queued}; // by exchange or compare-exchange
    std::atomic<float> progress{0.0f};                   // by exchange
    std::shared_ptr<juce::AudioBuffer<float>>
        convertedAudio; // under RegionStore::lock; never written once stored
};

using RegionPtr = std::shared_ptr<Region>;

// A region's converted file and audio, copied together under the store's lock.
struct ConvertedTake
{
    juce::String file;
    std::shared_ptr<juce::AudioBuffer<float>> audio;
};

struct PlaybackSegment
{
    int64_t start = 0;
    int64_t length = 0;
    std::shared_ptr<const juce::AudioBuffer<float>> audio;
};

// Built whole on a non-audio thread and never changed afterwards.
struct PlaybackSnapshot
{
    std::vector<PlaybackSegment> segments;
};

struct RegionStore
{
    juce::CriticalSection lock;
    std::vector<RegionPtr> regions; // sorted by start, no two overlapping
    int32_t nextId = 1;             // never reset

    // Adds a queued region and removes every older one that overlaps [start, start + length).
    RegionPtr addRegion(int64_t start, int64_t length, double sampleRate, const juce::String& dryFile);
    std::vector<RegionPtr> copyRegions() const;
    std::shared_ptr<const PlaybackSnapshot> buildPlaybackSnapshot(double currentSampleRate) const;

    ConvertedTake copyConverted(const Region& region) const;
    void setConverted(Region& region, const juce::String& file,
                      std::shared_ptr<juce::AudioBuffer<float>> audio);
};

// Reads a whole audio file as the average of its channels. False, with out and outSampleRate
// untouched, for a file that no reader accepts, that holds no samples, that claims more samples than
// it can hold, or that fails to read.
bool loadAudioFileMono(const juce::File& file, juce::AudioBuffer<float>& out, double& outSampleRate);

} // namespace talmira
