#pragma once

// Stand-in for the region list until the real-time core lands: only what the conversion thread uses.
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
    stale = 3,
    failed = 4
};

struct Region
{
    int32_t id = 0;
    int64_t start = 0;
    int64_t length = 0;
    double sampleRate = 48000.0;
    juce::String dryFile;
    juce::String convertedFile;
    std::atomic<RegionState> state{RegionState::queued};
    std::atomic<float> progress{0.0f};
    std::shared_ptr<juce::AudioBuffer<float>> convertedAudio;
};

struct RegionStore
{
    juce::CriticalSection lock;
    std::vector<std::shared_ptr<Region>> regions;
    int32_t nextId = 1;

    std::shared_ptr<Region> addRegion(int64_t start, int64_t length, double sampleRate,
                                      const juce::String& dryFile);
    std::vector<std::shared_ptr<Region>> copyRegions();
};

bool loadAudioFileMono(const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate);
} // namespace talmira
