#pragma once

// The three ways a prepared take is converted: through the engine program, by the pipeline in the
// plug-in's own process, or by the placeholder pitch shift. The conversion thread chooses one per
// job; each gives its audio or says why there is none, and the thread settles the region.
#include "engine/Pipeline.h"
#include "plugin/EngineProcess.h"
#include "plugin/ModelPreparation.h"
#include "plugin/Regions.h"

#include <JuceHeader.h>

#include <cstdint>
#include <functional>
#include <memory>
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

// What holds an instance to the CPU. Conversion thread only.
struct DeviceFlags
{
    // Once true, every later conversion of this instance requests the CPU; never set back.
    bool forceCpu = false;
    // The last conversion the engine program answered named the CPU as its provider.
    bool engineReportedCpu = false;

    bool cpuRequested() const { return forceCpu || engineReportedCpu; }
};

// What every backend is handed once, by the conversion thread that owns it.
struct BackendContext
{
    std::function<void(const juce::String&)> status;
    std::function<bool()> shouldStop;
    // Waits on the thread's wake-up event for up to the given milliseconds.
    std::function<void(int)> pause;
    DeviceFlags* devices = nullptr;
};

// One take, read and prepared, ready to convert.
struct TakeToConvert
{
    std::shared_ptr<Region> region;
    juce::File input;        // the capture as the engine program reads it
    juce::File outputFolder; // where the engine program writes its output
    const juce::AudioBuffer<float>& dry;
    double rate = 0.0; // the conversion rate
    ConversionSettings settings;
    ModelSet models; // empty for the placeholder
    // True once the thread must stop or the settings moved since the job began.
    std::function<bool()> cancel;
};

enum class BackendEnd
{
    audio,     // converted audio for the output stage
    failed,    // no audio; the backend has published why
    cancelled, // stopped by the cancel predicate (or for no reason of ours, see below)
    noPipeline // no model could be loaded: the placeholder converts instead
};

struct BackendResult
{
    BackendEnd end = BackendEnd::failed;
    juce::AudioBuffer<float> audio; // one channel at the conversion rate
    // A cancel that may not have come from the cancel predicate (the engine program's own end of
    // input, a restart), so one the thread may retry.
    bool mayBeUnexplained = false;
};

class ConversionBackend
{
  public:
    virtual ~ConversionBackend() = default;
    virtual BackendResult convert(const TakeToConvert& take) = 0;
    // Makes the model ready before the first take; cancel ends the attempt early.
    virtual void warmUp(const ModelSet& models, const ConversionSettings& settings,
                        const std::function<bool()>& cancel) = 0;
};

// Through the engine program, with one CPU retry after a death.
class EngineBackend final : public ConversionBackend
{
  public:
    EngineBackend(BackendContext context, EngineProcess& engine);
    BackendResult convert(const TakeToConvert& take) override;
    void warmUp(const ModelSet& models, const ConversionSettings& settings,
                const std::function<bool()>& cancel) override;

  private:
    BackendContext context;
    EngineProcess& engine;
};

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

// In the plug-in's own process: the cached pipeline with its crash marker, and one CPU retry after an
// accelerated failure.
class InProcessBackend final : public ConversionBackend
{
  public:
    explicit InProcessBackend(BackendContext context);
    BackendResult convert(const TakeToConvert& take) override;
    // Loads the pipeline and keeps it loaded.
    void warmUp(const ModelSet& models, const ConversionSettings& settings,
                const std::function<bool()>& cancel) override;

    // The cached pipeline for the model set, or a newly built one; none when building failed or the
    // thread must stop. It stays owned here.
    Pipeline* acquireNativePipeline(const ModelSet& models);
    void releasePipeline() { nativePipeline.reset(); }
    bool hasPipeline() const { return nativePipeline != nullptr; }

    // Set before the thread starts, never while it runs.
    void setPipelineFactory(PipelineFactory factory) { pipelineFactory = std::move(factory); }
    void setPipelineRunner(PipelineRunner runner) { pipelineRunner = std::move(runner); }

  private:
    BackendContext context;
    std::unique_ptr<Pipeline> nativePipeline;
    juce::String pipelineModelKey, pipelineContentKey, pipelinePitchKey, pipelineBankKey, pipelineVariantsKey;
    // Shared by every pipeline of this instance, across rebuilds.
    std::shared_ptr<FeatureCache> featureCache = std::make_shared<FeatureCache>();
    PipelineFactory pipelineFactory;
    PipelineRunner pipelineRunner;
};

// Without a usable model: the dry take pitch-shifted by the settings, after a short wait that shows
// progress, so the user always gets a converted take.
class PlaceholderBackend final : public ConversionBackend
{
  public:
    explicit PlaceholderBackend(BackendContext context);
    BackendResult convert(const TakeToConvert& take) override;
    void warmUp(const ModelSet&, const ConversionSettings&, const std::function<bool()>&) override {}

  private:
    BackendContext context;
};
} // namespace talmira
