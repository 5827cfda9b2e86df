#pragma once

// The plug-in's background worker: one thread that converts the processor's regions in timeline
// order, prepares the chosen voice model once, and publishes one status line for the editor.
#include "engine/Pipeline.h"
#include "plugin/EngineProcess.h"
#include "plugin/ModelDownload.h"
#include "plugin/Regions.h"

#include <JuceHeader.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talmira
{
// Pushed by the processor, always copied by value.
struct ConversionSettings
{
    int32_t pitchSemitones = 0;
    float formant = 0.0f; // only the placeholder conversion uses it
    float indexRate = 0.75f;
    float protect = 0.33f;
};

// Appends one timestamped line to "engine.log" in the per-user application-data folder, with CR LF
// line ends; the file is emptied first once it has grown beyond 512 KiB.
void appendToEngineLog(const juce::String& message);

// The file appendToEngineLog writes.
juce::File getEngineLogFile();

// Everything an in-process pipeline is built from.
struct NativePipelineRequest
{
    std::string contentPath;
    std::string synthPath;
    std::string pitchPath;
    std::string bankPath;
    PipelineOptions options;
    std::string variants;
    std::shared_ptr<FeatureCache> cache;
};

// Seams for the in-process route: how a pipeline is built and run. Tests replace them to record the
// options, throw, or fail an accelerated run; by default they are the engine library itself.
using PipelineFactory = std::function<std::unique_ptr<Pipeline>(const NativePipelineRequest&)>;
using PipelineRunner =
    std::function<ProcessResult(Pipeline&, const std::vector<float>&, double, const ProcessCallbacks&)>;

// The length of the fixed-length synthesizer variant a take calls for: 300, 600, or 0 for none.
// Without a take (length or rate not above 0) 300 is wanted.
int wantedVariantFrames(int64_t length, double sampleRate);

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

    std::function<void()> onRegionChanged;
    RegionStore* regionStore = nullptr;
    juce::CriticalSection settingsLock;
    ConversionSettings settings;
    juce::String modelPath;
    std::atomic<int32_t> settingsGeneration{0};
    std::atomic<int32_t> outputCounter{0};
    std::unique_ptr<Pipeline> nativePipeline;
    juce::String pipelineModelKey, pipelineContentKey, pipelinePitchKey, pipelineBankKey;
    juce::String lastWarmedModel;
    std::shared_ptr<FeatureCache> featureCache;
    juce::String pipelineVariantsKey;
    EngineProcess engineProcess;
    bool engineReportedCpu = false;
    bool forceCpu = false;
    juce::CriticalSection statusLock;
    juce::String statusText{"NO MODEL"};

    // Set before the thread starts, never while it runs.
    PipelineFactory pipelineFactory;
    PipelineRunner pipelineRunner;
    // Where base models are downloaded from (tests point it at loopback).
    DownloadSource downloadSource;
    // Called on the publishing thread with every status text; for tests that follow the sequence.
    std::function<void(const juce::String&)> onStatusText;

    // How often an engine "cancelled" that no settings change or stop explains is retried before the
    // region fails.
    static constexpr int kMaxUnexplainedCancels = 3;

    // Model preparation (conversion thread only).
    juce::File ensureConverted(const juce::File& checkpoint, const std::shared_ptr<Region>& region);
    juce::String bakeStaticShapes(const juce::File& checkpoint, const juce::File& converted,
                                  const std::shared_ptr<Region>& region);
    bool bakeWithSkeleton(const juce::File& skeleton, const juce::File& output, const juce::String& tag);

  private:
    friend struct ConversionEngineTestAccess;

    enum class RouteEnd
    {
        audio,     // converted audio for the output stage
        failed,    // the region is already failed and notified
        cancelled, // the region has been re-queued (or left while stopping)
        noPipeline // the placeholder converts instead
    };

    struct ModelSet
    {
        juce::File synthesizer, contentEncoder, pitchModel, indexBank;
        juce::String variants;
    };

    // Region conversion. Every state a job ends in is settled by the region store.
    void processRegion(const ConversionJob& job);
    bool requeueIfSettingsChanged(const ConversionJob& job);
    RouteEnd convertThroughEngine(const ConversionJob& job, const juce::File& input,
                                  const juce::File& outputFolder, const ModelSet& models,
                                  const ConversionSettings& copy, juce::AudioBuffer<float>& converted);
    void finishRegion(const ConversionJob& job, juce::AudioBuffer<float>& audio, double rate,
                      const juce::String& modelCopy, const juce::File& outputFolder);
    void failRegion(const ConversionJob& job);
    void notifyRegionChanged();
    juce::File outputFolderFor(const juce::File& capture);

    // Model preparation.
    bool resolveModels(const juce::File& model, const std::shared_ptr<Region>& region,
                       juce::File& synthesizer, juce::File& contentEncoder, juce::File& pitchModel,
                       juce::File& indexBank, juce::String& variants);
    bool resolveModels(const juce::File& model, const std::shared_ptr<Region>& region, ModelSet& set);
    void warmUpModel(const juce::File& model);
    juce::File runPythonConverter(const juce::File& checkpoint, const juce::File& converted, bool needModel,
                                  const std::shared_ptr<Region>& region);

    // In-process route and placeholder.
    Pipeline* acquireNativePipeline(const juce::File& model, const std::shared_ptr<Region>& region);
    RouteEnd convertInProcess(Pipeline* pipeline, const juce::File& model,
                              const juce::AudioBuffer<float>& dry, double rate,
                              const ConversionSettings& copy, const ConversionJob& job,
                              juce::AudioBuffer<float>& converted);
    bool convertWithPlaceholder(const juce::AudioBuffer<float>& dry, double rate,
                                const ConversionSettings& copy, const std::shared_ptr<Region>& region,
                                juce::AudioBuffer<float>& converted);

    juce::File bakeCheckpoint; // the checkpoint bakeStaticShapes hands to bakeWithSkeleton
    juce::CriticalSection sessionLock;
    juce::File sessionFolder;
    std::map<int32_t, int> unexplainedCancels; // by region id, conversion thread only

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
