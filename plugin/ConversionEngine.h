#pragma once

// The plug-in's background worker: the conversion settings and voice model path the processor
// pushes, the generation counter that tells a running conversion its settings are out of date, and
// the one-line status text the editor shows.
#include <JuceHeader.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace talmira
{

struct RegionStore;

struct ConversionSettings
{
    int32_t pitchSemitones = 0;
    float formant = 0.0f;
    float indexRate = 0.75f;
    float protect = 0.33f;
};

class ConversionEngine : public juce::Thread
{
  public:
    explicit ConversionEngine(RegionStore& regionStore);
    ~ConversionEngine() override;

    void run() override;

    // Neither wakes the thread nor bumps settingsGeneration: the processor does both when it applies.
    void setSettings(const ConversionSettings& newSettings);
    ConversionSettings getSettings() const;
    // Stores a different path and wakes the thread; the same path again changes nothing.
    void setModelPath(const juce::String& path);
    juce::String getModelPath() const;
    void setStatusText(const juce::String& text);
    juce::String getStatusText() const;

    // Called on the conversion thread without a lock; set and cleared only while it is not running.
    std::function<void()> onRegionChanged;
    RegionStore* regionStore;
    juce::CriticalSection settingsLock;
    ConversionSettings settings;
    juce::String modelPath;
    std::atomic<int32_t> settingsGeneration{0};
    juce::CriticalSection statusLock;
    juce::String statusText{"NO MODEL"};

  private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ConversionEngine)
};

} // namespace talmira
