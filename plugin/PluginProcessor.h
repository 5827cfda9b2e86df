#pragma once

// The audio processor the host's VST3 wrapper creates for each plug-in instance: it records the dry
// input, turns finished takes into regions, and plays their converted audio back in time with the host.
// The editor builds on this header alone, so it names the conversion engine without including it: no
// engine or ONNX Runtime header reaches the editor.
#include <JuceHeader.h>

#include "plugin/CaptureRecorder.h"
#include "plugin/Regions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talmira
{

enum class ProcessorStatus : int32_t
{
    idle = 0,
    armed = 1,
    capturing = 2,
    converting = 3,
    ready = 4,
};

class ConversionEngine;
struct ConversionSettings;

// One region as the editor shows it, copied whole under the region store's lock.
struct RegionStatus
{
    int32_t id = 0;
    int64_t start = 0;
    int64_t length = 0;
    juce::String dryFile;
    juce::String convertedFile;
    RegionState state = RegionState::queued;
    float progress = 0.0f;
};

// Everything the editor shows of the processor, the recorder, the regions and the engine, taken once
// per editor timer tick: the editor paints and hit-tests from it and reads no shared state itself.
struct EditorStatus
{
    ProcessorStatus status = ProcessorStatus::idle;
    juce::String statusText; // the engine's status line
    juce::String modelPath;
    juce::String captureNotice; // why the last capture could not start, or ended early
    // Why takes with converted audio play nothing: they were made at another rate than the host's.
    juce::String rateNotice;
    CaptureState captureState = CaptureState::idle;
    int64_t captureStart = -1;
    int64_t samplesWritten = 0;
    double captureSampleRate = 48000.0;
    double currentSampleRate = 48000.0;
    int64_t hostPosition = -1;
    std::vector<RegionStatus> regions; // in start order
};

class TalmiraAudioProcessor : public juce::AudioProcessor,
                              public juce::Timer,
                              public juce::AsyncUpdater,
                              public juce::AudioProcessorValueTreeState::Listener
{
  public:
    TalmiraAudioProcessor();
    ~TalmiraAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    void timerCallback() override;
    void handleAsyncUpdate() override;
    void parameterChanged(const juce::String& parameterID, float newValue) override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    ConversionSettings makeSettings() const;
    void applySettingsAndRequeue();
    void rebuildPlaybackSnapshot();
    ProcessorStatus getStatus() const;
    EditorStatus getEditorStatus() const;
    juce::File getSessionFolder();
    void setModelPath(const juce::String& path);
    void toggleCapture();
    // Why the last press of capture armed nothing, or why the last take ended early; empty once a
    // capture arms. The editor shows it in place of its status line while nothing is captured.
    juce::String getCaptureNotice() const;
    // The converted file to hand outside (dragged to the host) for the one picked from a region,
    // never deleted by a newer conversion; empty for none.
    juce::String keepConvertedFile(int32_t regionId, const juce::String& picked);

    juce::AudioProcessorValueTreeState parameters;
    RegionStore regionStore;
    CaptureRecorder captureRecorder;
    // Held through a pointer so that this header needs no engine header; `engine` is the engine
    // itself, for the code that includes plugin/ConversionEngine.h.
    const std::unique_ptr<ConversionEngine> engineHolder;
    ConversionEngine& engine;
    std::atomic<int32_t> snapshotLock{0};
    std::shared_ptr<const PlaybackSnapshot> playbackSnapshot;
    juce::String sessionDir;
    std::atomic<double> currentSampleRate{48000.0};
    std::atomic<int64_t> hostPosition{-1};
    std::atomic<bool> paramsDirty{false};
    std::atomic<uint32_t> lastParamChangeMs{0};
    float currentOutGain = 1.0f;

  private:
    // The settings the four conversion parameters give, wherever their values are read from.
    static ConversionSettings settingsFrom(float pitch, float formant, float index, float protect);
    // The settings a copy of the parameter tree gives once it is restored.
    ConversionSettings savedSettings(const juce::ValueTree& params) const;
    bool isUnderSessions(const juce::String& folder) const;
    void armCapture();
    void setCaptureNotice(const juce::String& text);
    void restoreState(const juce::ValueTree& tree);
    void restoreRegions(const juce::ValueTree& regions);

    void publishSnapshot(std::shared_ptr<const PlaybackSnapshot> next);
    void releaseRetiredSnapshots();
    void collectFinishedTake();
    // Capture and playback of a block (or of its part from timeline 0 on) whose first sample is at
    // position, -1 or below for none.
    void processLocated(juce::AudioBuffer<float>& buffer, bool playing, int64_t position) noexcept;
    void mixConverted(juce::AudioBuffer<float>& buffer, int64_t position, float wet) noexcept;
    void applyOutputGain(juce::AudioBuffer<float>& buffer) noexcept;

    std::atomic<float>* pitchValue;
    std::atomic<float>* formantValue;
    std::atomic<float>* indexValue;
    std::atomic<float>* protectValue;
    std::atomic<float>* dryWetValue;
    std::atomic<float>* outGainValue;
    std::atomic<float>* bypassValue;

    // The snapshot the audio thread is reading in the current block, null between blocks. A replaced
    // snapshot is kept in retiredSnapshots until the audio thread no longer reads it, so that its
    // last release (and the buffers of removed regions) never happens on the audio thread.
    std::atomic<const PlaybackSnapshot*> audioSnapshot{nullptr};
    // The thread restoring a state: its own parameter notifications are not changes to apply.
    std::atomic<std::thread::id> restoringThread{};
    std::mutex retireLock;
    std::vector<std::shared_ptr<const PlaybackSnapshot>> retiredSnapshots;
    juce::CriticalSection noticeLock;
    juce::String captureNotice;
    // Serialises the host's state calls, from whatever thread, with the timer's work and the
    // editor's actions; never the message manager's lock, which a host thread could wait on for ever.
    juce::CriticalSection workLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TalmiraAudioProcessor)
};

} // namespace talmira
