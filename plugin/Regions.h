#pragma once

// The takes on the host timeline, their one lock, and the immutable list of playable segments that
// the audio thread reads without taking that lock.
#include <JuceHeader.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace talmira
{

enum class RegionState : int32_t
{
    queued = 0,
    converting = 1,
    converted = 2,
    stale = 3, // converted with older settings: waits to be converted again
    failed = 4,
};

// The settings generation a conversion counts from; the conversion engine owns the counter.
using SettingsGeneration = std::atomic<int32_t>;

// Queued and stale regions are the ones the conversion thread takes up next.
inline bool awaitsConversion(RegionState state)
{
    return state == RegionState::queued || state == RegionState::stale;
}

// Converted audio plays only while the host runs within 0.5 Hz of the rate its take was made at: at
// any other rate it would play at the wrong speed and pitch.
inline bool playsAtHostRate(double takeRate, double hostRate)
{
    return std::abs(takeRate - hostRate) < 0.5;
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
    // convertedFile was written by this instance and no saved state has referenced it yet, so a
    // newer conversion may delete it. Under RegionStore::lock.
    bool convertedFileUnsaved = false;
};

using RegionPtr = std::shared_ptr<Region>;

// A region's converted file and audio, copied together under the store's lock.
struct ConvertedTake
{
    juce::String file;
    std::shared_ptr<juce::AudioBuffer<float>> audio;
};

// A region's converted file and its state, read in one hold of the store's lock: a saved state
// never pairs a file with a state the take was not in at the same moment.
struct SavedTake
{
    juce::String file;
    RegionState state = RegionState::queued;
};

// One conversion handed out by the store: the region, the state it left, and the settings
// generation it started under.
struct ConversionJob
{
    std::shared_ptr<Region> region;
    RegionState stateBefore = RegionState::queued;
    int32_t generation = 0;
};

enum class JobOutcome
{
    converted, // the take holds the new file and audio
    failed,
    cancelled, // stopped by a settings change, or by the thread's exit
    retry,     // stopped for no reason of its own: back to the state it left
};

// What settling a job did: the region's new state, and a converted file it replaced that only this
// instance knew of (the caller deletes it, outside the lock).
struct SettledJob
{
    RegionState state = RegionState::queued;
    juce::File superseded;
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

// The region list and the one writer of region state: every transition (new, queued, converting,
// converted, stale, failed, restored) happens here, under the lock, with the settings generation
// read inside it, so that a settings change can never slip between a check and a write.
struct RegionStore
{
    juce::CriticalSection lock;
    std::vector<RegionPtr> regions; // sorted by start, no two overlapping
    int32_t nextId = 1;             // never reset

    // Adds a queued region and removes every older one that overlaps [start, start + length).
    RegionPtr addRegion(int64_t start, int64_t length, double sampleRate, const juce::String& dryFile);
    // Adds a region from a saved state in one hold of the lock, so the conversion thread never sees
    // it half made: converted with its take, failed, or waiting (stale with a take, else queued).
    RegionPtr restore(int64_t start, int64_t length, double sampleRate, const juce::String& dryFile,
                      ConvertedTake take, RegionState state);
    void removeAll();
    std::vector<RegionPtr> copyRegions() const;
    // Every region with converted audio plays it, whatever its state: a take waiting for or
    // undergoing a new conversion keeps its previous one until the new one replaces it.
    std::shared_ptr<const PlaybackSnapshot> buildPlaybackSnapshot(double currentSampleRate) const;

    // The first region in start order that is queued or stale, now converting; none when none waits.
    std::optional<ConversionJob> takeNextJob(const SettingsGeneration& generation);
    // Starts converting the given region, whatever its state; the thread's loop takes its regions
    // through takeNextJob.
    ConversionJob beginJob(const RegionPtr& region, const SettingsGeneration& generation);
    // Ends a job. A result is stored (converted, or stale when the settings moved meanwhile); a
    // failure or cancellation while the settings moved queues the region again (stale when it was
    // stale); a cancellation without a move leaves it converting (the thread is stopping).
    SettledJob settle(const ConversionJob& job, JobOutcome outcome, const SettingsGeneration& generation,
                      ConvertedTake take = {});
    // A settings change: bumps the generation and marks every converted or failed region stale, in
    // one hold of the lock. A converting one learns of it when it settles.
    void markAllStale(SettingsGeneration& generation);

    ConvertedTake copyConverted(const Region& region) const;
    // The region's take for a saved state: from now on its file is the project's, never deleted.
    SavedTake referenceConverted(Region& region);
    // The file to hand out of the plug-in (dragged to the host) for the one picked from a region,
    // kept from now on like a saved one; empty when there is none to hand. A pick that a conversion
    // has replaced meanwhile gives the region's current take: the replaced file may be deleted at
    // any moment, so whether it still exists proves nothing.
    juce::String keepConvertedFile(int32_t regionId, const juce::String& picked);
    void setConverted(Region& region, const juce::String& file,
                      std::shared_ptr<juce::AudioBuffer<float>> audio);
};

// Reads a whole audio file as the average of its channels. False, with out and outSampleRate
// untouched, for a file that no reader accepts, that holds no samples, that claims more samples than
// it can hold, or that fails to read.
bool loadAudioFileMono(const juce::File& file, juce::AudioBuffer<float>& out, double& outSampleRate);

} // namespace talmira
