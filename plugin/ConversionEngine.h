#pragma once

// The plug-in's background worker: one thread that converts the processor's regions in timeline
// order, prepares the chosen voice model once, and publishes one status line for the editor.
#include "plugin/ConversionBackend.h"
#include "plugin/EngineProcess.h"
#include "plugin/ModelDownload.h"
#include "plugin/ModelPreparation.h"
#include "plugin/Regions.h"

#include <JuceHeader.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace talmira
{
// Appends one timestamped line to "engine.log" in the per-user application-data folder, with CR LF
// line ends; the file is emptied first once it has grown beyond 512 KiB.
void appendToEngineLog(const juce::String& message);

// The file appendToEngineLog writes; none (and no log) without an application-data folder.
juce::File getEngineLogFile();

class ConversionEngine : public juce::Thread
{
  public:
    explicit ConversionEngine(RegionStore& store);
    ~ConversionEngine() override;

    void run() override;

    void setSettings(ConversionSettings newSettings);
    ConversionSettings getSettings() const;
    // Exact comparison: choosing the same path again neither changes nor wakes anything.
    void setModelPath(const juce::String& path);
    juce::String getModelPath() const;
    void setStatusText(const juce::String& text);
    juce::String getStatusText() const;

    // The instance's session folder, where outputs of captures from elsewhere are written (a
    // restored project's captures are never written over).
    void setSessionFolder(const juce::File& folder);
    juce::File getSessionFolder() const;

    // Called on the conversion thread after it has set a region to converted, stale or failed. Set
    // before the thread starts, cleared only after it has stopped.
    void setOnRegionChanged(std::function<void()> callback);

    // The generation a conversion counts from: it moves whenever settings or the model change.
    int32_t getSettingsGeneration() const;
    // A settings change: bumps the generation and marks every converted or failed region stale, in
    // one hold of the region store's lock. The caller wakes the thread.
    void markSettingsChanged();

    // Seams, set before the thread starts, never while it runs: how in-process pipelines are built
    // and run, where base models are downloaded from (tests point it at loopback), and a call on the
    // publishing thread with every status text (for tests that follow the sequence).
    void setPipelineFactory(PipelineFactory factory);
    void setPipelineRunner(PipelineRunner runner);
    void setDownloadSource(DownloadSource source);
    void setOnStatusText(std::function<void(const juce::String&)> callback);

    // How often an engine "cancelled" that no settings change or stop explains is retried before the
    // region fails.
    static constexpr int kMaxUnexplainedCancels = 3;

  private:
    friend struct ConversionEngineTestAccess;

    // How one job is prepared and converted: through the engine program (which then also makes the
    // one-time products first) or in process.
    struct Route
    {
        ConversionBackend& backend;
        EngineProcess* engine; // the engine program, when the route goes through it
    };

    // The one place that asks whether the engine program is installed, once per job or warm-up.
    Route chooseRoute();
    PreparationContext preparationContext(const Route& route);
    BackendContext backendContext();

    // One job: read the capture, prepare the models once, convert with the route's backend, check and
    // write the output, settle. Every state a job ends in is settled by the region store.
    void processRegion(const ConversionJob& job);
    bool requeueIfSettingsChanged(const ConversionJob& job);
    void settleCancelled(const ConversionJob& job, const BackendResult& result);
    void finishRegion(const ConversionJob& job, juce::AudioBuffer<float>& audio, double rate,
                      const juce::String& modelCopy, const juce::File& outputFolder);
    void failRegion(const ConversionJob& job);
    void notifyRegionChanged();
    juce::File outputFolderFor(const juce::File& capture);
    void warmUpModel(const juce::File& model);

    std::function<void()> onRegionChanged;
    RegionStore* regionStore = nullptr;
    juce::CriticalSection settingsLock;
    ConversionSettings settings;
    juce::String modelPath;
    SettingsGeneration settingsGeneration{0};
    std::atomic<int32_t> outputCounter{0};
    juce::String lastWarmedModel;
    EngineProcess engineProcess;
    DeviceFlags devices; // forceCpu and engineReportedCpu
    juce::CriticalSection statusLock;
    juce::String statusText{"NO MODEL"};
    DownloadSource downloadSource;
    std::function<void(const juce::String&)> onStatusText;
    juce::CriticalSection sessionLock;
    juce::File sessionFolder;
    std::map<int32_t, int> unexplainedCancels; // by region id, conversion thread only

    // The three backends; the in-process one holds the cached pipeline, its keys and the feature
    // cache.
    EngineBackend engineBackend;
    InProcessBackend inProcess;
    PlaceholderBackend placeholder;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ConversionEngine)
};

// The placeholder's pitch shift: overlapping Hann frames read at ratio times the speed, so the
// pitch moves by the ratio and the length stays. Output is one channel of max(1, n) samples.
void placeholderPitchShift(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                           double ratio);

// The placeholder's brightness tilt: adds amount x 0.8 of a one-pole high-pass, clipped to +-1.
void applyFormantTilt(juce::AudioBuffer<float>& audio, float amount);

// Short tag for converted file names: the model's file name without its extension, legal as a file
// name, spaces as "_", at most 24 characters; empty without a model.
juce::String modelTag(const juce::String& modelPath);
} // namespace talmira
