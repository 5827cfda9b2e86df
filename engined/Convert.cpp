/*
 * Carries a CONVERT request from its fields to a written WAV file and a final reply, keeping
 * loaded pipelines for later requests. runConvert parses the fields; convert then limits the
 * options, finds or builds a cached pipeline, reads the input, processes it and writes the result.
 * The cache in EngineState is used without a lock, so convert and trimIdlePipelines must not
 * overlap. cancelRunningJob touches only currentPipeline, under its mutex, and can therefore be
 * called from another thread while a conversion runs.
 */
#include "engined/Checks.h"
#include "engined/EngineState.h"
#include "engined/Jobs.h"
#include "engined/Protocol.h"
#include "engined/Wav.h"
#include "requests/Requests.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace talmira
{
namespace
{
// Held for the whole of a cancel() call, so the pipeline cannot be unregistered, and then
// destroyed, in the middle of it.
std::mutex currentPipelineMutex;
// Not owned: the cache entry owns the pipeline. There is one slot, so conversions have to run one
// after another.
Pipeline* currentPipeline = nullptr;

// Holds currentPipeline for the duration of one conversion, cleared on every way out.
struct CurrentPipeline
{
    explicit CurrentPipeline(Pipeline* pipeline)
    {
        std::lock_guard<std::mutex> lock(currentPipelineMutex);
        currentPipeline = pipeline;
    }
    ~CurrentPipeline()
    {
        // Waits for a cancel() in progress to return; only after that may the cache drop the
        // pipeline.
        std::lock_guard<std::mutex> lock(currentPipelineMutex);
        currentPipeline = nullptr;
    }
    // A copy would clear the pointer when it died, while the conversion was still running.
    CurrentPipeline(const CurrentPipeline&) = delete;
    CurrentPipeline& operator=(const CurrentPipeline&) = delete;
};

// Request numbers are clamped to what the engine can compute with; ten octaves of transpose, a day
// of window, a megahertz of output rate and 256 threads are far beyond any real request.
constexpr int kMaxTranspose = 120;
constexpr double kMaxSeconds = 86400.0;
constexpr double kMaxOutputRate = 1.0e6;
constexpr int kMaxThreads = 256;

PipelineOptions readOptions(const ConvertRequest& request)
{
    PipelineOptions options;
    options.transpose = std::clamp(request.transpose, -kMaxTranspose, kMaxTranspose);
    options.speakerId = 0;
    options.indexRate = request.indexRate;
    options.protect = request.protect;
    options.device = request.device;
    options.zeroNoise = request.zeroNoise;
    // Limited from above only: zero or less passes through and means that no window length is set.
    options.windowSeconds = std::min(request.windowSeconds, kMaxSeconds);
    options.crossfadeSeconds = std::clamp(request.crossfadeSeconds, -kMaxSeconds, kMaxSeconds);
    // Zero or less passes through here too, meaning that no output rate is asked for.
    options.outputRate = std::min(request.outputRate, kMaxOutputRate);
    options.threads = std::clamp(request.threads, 0, kMaxThreads);
    options.conditioning = true;
    return options;
}

// Returns the cached pipeline for key, or builds one and evicts down to two entries. The key
// leaves out the content path, pitch path and thread count, so the caller must have emptied the
// cache when one of those changed. The returned reference is good only until the cache next
// changes.
PipelineCacheEntry& findOrBuildEntry(EngineState& state, const std::string& key,
                                     const std::string& contentPath, const std::string& synthPath,
                                     const std::string& pitchPath, const std::string& bankPath,
                                     const PipelineOptions& options, const std::string& variantList)
{
    for (PipelineCacheEntry& entry : state.pipelines)
    {
        if (entry.key == key)
            return entry;
    }
    // The content encoder and pitch model are the same for every cached pipeline: load them once.
    std::shared_ptr<OrtModel> sharedContent;
    std::shared_ptr<OrtModel> sharedPitch;
    if (!state.pipelines.empty())
    {
        // The first entry serves as well as the other, since all cached pipelines were built with
        // the same content and pitch paths.
        sharedContent = state.pipelines.front().pipeline->models.content;
        sharedPitch = state.pipelines.front().pipeline->models.pitch;
    }
    auto pipeline =
        std::make_unique<Pipeline>(contentPath, synthPath, pitchPath, bankPath, options, variantList,
                                   state.featureCache, sharedContent, sharedPitch, &state.env);
    // Runs after the new pipeline has been built, so a constructor that throws evicts nothing
    // here. At most one entry is left before the push: of two last used at 4 and 7, the one at 4
    // goes.
    while (state.pipelines.size() >= 2)
    {
        // The least recently used goes; among equals the earliest in cache order.
        auto oldest = std::min_element(state.pipelines.begin(), state.pipelines.end(),
                                       [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
        state.pipelines.erase(oldest);
    }
    // The 0 is a placeholder that convert overwrites with the next use count straight away.
    state.pipelines.push_back({key, std::move(pipeline), 0});
    return state.pipelines.back();
}

void convert(EngineState& state, const ConvertRequest& request)
{
    const std::string& id = request.id;
    const PipelineOptions options = readOptions(request);
    const std::string& inputPath = request.input;
    const std::string& outputPath = request.output;
    const std::string& contentPath = request.contentModel;
    const std::string& synthPath = request.voiceModel;
    const std::string& pitchPath = request.pitchModel;
    const std::string& bankPath = request.indexBank;
    const std::string& variantList = request.variants;

    // Compares the thread count after clamping, so a request for 300 threads following one for 256
    // keeps the cache. The keys are set before anything loads; if loading then fails, they
    // describe an empty cache.
    if (state.contentKey != contentPath || state.pitchKey != pitchPath || state.threadsKey != options.threads)
    {
        state.pipelines.clear();
        state.contentKey = contentPath;
        state.pitchKey = pitchPath;
        state.threadsKey = options.threads;
    }
    try
    {
        // Comes before any file is opened, because opening a FIFO that has no writer would block
        // the job.
        checkRequestFiles(request);
        // Holds what tells cached pipelines apart. Options such as transpose are absent because
        // they are assigned anew for each request.
        const std::string key =
            synthPath + "|" + variantList + "|" + bankPath + "|" + std::to_string(options.device);
        PipelineCacheEntry& entry =
            findOrBuildEntry(state, key, contentPath, synthPath, pitchPath, bankPath, options, variantList);
        entry.lastUse = ++state.useCounter;
        Pipeline& pipeline = *entry.pipeline;
        // A cached pipeline still carries the options of its previous request, so without this
        // line an old transpose would be applied again.
        pipeline.options = options;

        std::vector<float> samples;
        double rate = 0.0;
        std::string why;
        if (!readWavMono(inputPath, samples, rate, &why))
            throw std::runtime_error("could not read " + inputPath + (why.empty() ? "" : ": " + why));
        // Needs the rate and sample count from the file, so it can only run after the read, but
        // still ahead of the costly processing.
        checkConversionBounds(rate, samples.size(), options.outputRate);

        ProcessCallbacks callbacks;
        callbacks.onProgress = [&id](float fraction) { reportProgress(id, fraction); };
        callbacks.shouldCancel = [&id] { return jobCancelled(id); };
        ProcessResult result;
        {
            // Registered only while process runs. If that throws, unwinding clears the pointer
            // before the handlers below empty the cache, so a cancel cannot reach a destroyed
            // pipeline.
            CurrentPipeline running(&pipeline);
            // The samples are not needed again: the pipeline cleans and cuts them in place.
            result = pipeline.process(std::move(samples), rate, callbacks);
        }
        // A cancelled job writes no output file and, unlike a failed one, keeps the cached
        // pipelines.
        if (result.cancelled)
        {
            writeFinalReply(cancelledReply(id));
            return;
        }
        // Checked before writing, so a NaN or infinity ends in an error reply and leaves the
        // output path untouched.
        checkFiniteOutput(result.audio);
        if (!writeWavFloat(outputPath, result.audio, result.outputRate))
            throw std::runtime_error("could not write " + outputPath);
        // Sent only once the output has been written, so the reply tells the client that the file
        // is ready.
        writeFinalReply(convertedReply(id, result.nativeRate, pipeline.providerName(), result.windowCount));
    }
    catch (const std::exception& e)
    {
        // A failed job may have left a model half-used: the next CONVERT loads afresh.
        state.pipelines.clear();
        writeFinalReply(errorReply(id, e.what()));
    }
    catch (...)
    {
        // Not a std::exception, so no text to pass on; handled like any failed conversion.
        state.pipelines.clear();
        writeFinalReply(errorReply(id, "unknown failure"));
    }
}
} // namespace

// When parsing fails, the id is taken straight from the second field so that the error reply can
// still be matched to its request; with fewer fields the id is empty.
void runConvert(EngineState& state, const std::vector<std::string>& fields)
{
    const std::optional<ConvertRequest> request = ConvertRequest::parse(fields);
    if (!request)
    {
        const std::string id = fields.size() > 1 ? fields[1] : std::string();
        writeFinalReply(errorReply(id, "bad CONVERT arity"));
        return;
    }
    convert(state, *request);
}

namespace detail
{
// Does nothing when no conversion is registered. A std::exception from cancel() is printed to
// stderr and goes no further, and the conversion carries on.
void cancelRunningJob()
{
    std::lock_guard<std::mutex> lock(currentPipelineMutex);
    if (currentPipeline == nullptr)
        return;
    try
    {
        currentPipeline->cancel();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "talmira-engined: cancel failed: %s\n", e.what());
    }
}

// Shrinks the arenas of the cached pipelines but keeps them loaded, and returns how many there
// are; 0 means that nothing is cached.
std::size_t trimIdlePipelines(EngineState& state)
{
    for (PipelineCacheEntry& entry : state.pipelines)
        entry.pipeline->shrinkArenas();
    return state.pipelines.size();
}
} // namespace detail
} // namespace talmira
