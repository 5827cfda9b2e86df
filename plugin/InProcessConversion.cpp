// Conversion in the plug-in's own process, for when no engine program is installed: the cached
// pipeline with its crash marker, one CPU retry after an accelerated failure, and the placeholder.
#include "plugin/ConversionBackend.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"

#include <cmath>

namespace talmira
{
namespace
{
juce::File crashMarker()
{
    // None without an application-data folder (an unknown folder's child is in the root).
    const auto folder = getAppDataFolder("KESTA");
    return folder == juce::File() ? juce::File() : folder.getChildFile("accel.probe");
}

// An unset file and a path with nothing behind it count alike, so an optional model that is absent
// reaches the pipeline as an empty path.
bool namesFile(const juce::File& file)
{
    return file != juce::File() && file.existsAsFile();
}

std::unique_ptr<Pipeline> buildPipeline(const NativePipelineRequest& request)
{
    return std::make_unique<Pipeline>(request.contentPath, request.synthPath, request.pitchPath,
                                      request.bankPath, request.options, request.variants, request.cache);
}

// These three settings change per take and are written into the live options. They are not among
// the keys acquireNativePipeline compares, so changing them causes no reload.
void applySettings(PipelineOptions& options, const ConversionSettings& copy)
{
    options.transpose = copy.pitchSemitones;
    options.indexRate = copy.indexRate;
    options.protect = copy.protect;
}
} // namespace

InProcessBackend::InProcessBackend(BackendContext backendContext) : context(std::move(backendContext)) {}

// Returns the cached pipeline when all four paths and the variants match the last successful load,
// else builds a new one. nativePipeline keeps ownership, so the pointer is good only until the
// next reset or rebuild. Null means either a stop request or a failed load, and callers must check
// for it.
Pipeline* InProcessBackend::acquireNativePipeline(const ModelSet& set)
{
    const auto key = [](const juce::File& f)
    { return f == juce::File() ? juce::String() : f.getFullPathName(); };
    if (nativePipeline != nullptr && key(set.synthesizer) == pipelineModelKey &&
        key(set.contentEncoder) == pipelineContentKey && key(set.pitchModel) == pipelinePitchKey &&
        key(set.indexBank) == pipelineBankKey && set.variants == pipelineVariantsKey)
        return nativePipeline.get();
    // A load cannot be interrupted once begun, and shutdown waits for it: none begins for a thread
    // that must stop (preparation before it may have taken long).
    if (context.shouldStop())
        return nullptr;

    // The old pipeline goes before the new one loads, so two sets of models are never held at
    // once. The stop check above returns before this point and so leaves the old one cached.
    nativePipeline.reset();
    // A reference into the shared device state: once set to true here, the choice outlasts this
    // call and applies to later loads too.
    auto& forceCpu = context.devices->forceCpu;
    const auto marker = crashMarker();
    // A marker left behind means an accelerated load took the host down last time.
    if (marker.existsAsFile())
        forceCpu = true;

    NativePipelineRequest request;
    request.options.transpose = 0;
    request.options.speakerId = 0;
    request.options.windowSeconds = 10.0;
    request.options.crossfadeSeconds = 1.0;
    request.options.outputRate = 0.0;
    request.options.zeroNoise = false;
    request.options.threads = jobThreadCount();
    request.options.indexRate = 0.0f;
    request.options.protect = 0.5f;
    request.options.conditioning = true;
    request.options.device = forceCpu ? 0 : 1;
    request.variants = set.variants.toStdString();
    request.cache = featureCache;

    try
    {
        if (!forceCpu)
        {
            marker.getParentDirectory().createDirectory();
            // Written just before an accelerated load and deleted after success or a caught
            // exception, so it survives only if the process dies in between. It covers loading,
            // not the conversion that follows.
            marker.create();
        }
        request.contentPath = set.contentEncoder.getFullPathName().toStdString();
        request.synthPath = set.synthesizer.getFullPathName().toStdString();
        request.pitchPath = namesFile(set.pitchModel) ? set.pitchModel.getFullPathName().toStdString() : "";
        request.bankPath = namesFile(set.indexBank) ? set.indexBank.getFullPathName().toStdString() : "";
        nativePipeline = pipelineFactory ? pipelineFactory(request) : buildPipeline(request);
        // A factory that returns null joins the exception path, so the cleanup, log entry and
        // status are the same for both kinds of failure.
        if (nativePipeline == nullptr)
            throw std::runtime_error("no pipeline");
        marker.deleteFile();
        // The keys are recorded only once the load has succeeded. After a failure they may be
        // stale, which does no harm because an empty nativePipeline never matches.
        pipelineModelKey = key(set.synthesizer);
        pipelineContentKey = key(set.contentEncoder);
        pipelinePitchKey = key(set.pitchModel);
        pipelineBankKey = key(set.indexBank);
        pipelineVariantsKey = set.variants;

        juce::String text = "RVC ONNX";
        if (namesFile(set.pitchModel))
            text << " + RMVPE";
        if (nativePipeline->indexRows() > 0)
            text << " + INDEX";
        const juce::String provider(nativePipeline->providerName());
        if (provider.isNotEmpty() && provider != "CPU")
            text << " + " << provider.toUpperCase();
        context.status(text);
        return nativePipeline.get();
    }
    catch (const std::exception& e)
    {
        nativePipeline.reset();
        // A load that throws has not taken the process down, so the marker must not force the CPU
        // next time. With no pipeline cached, the next call tries the load again.
        marker.deleteFile();
        appendToEngineLog("in-process model load failed: " + juce::String(e.what()));
        context.status("MODEL LOAD FAILED (PLACEHOLDER)");
        return nullptr;
    }
}

void InProcessBackend::warmUp(const ModelSet& models, const ConversionSettings&, const std::function<bool()>&)
{
    // The result is dropped on purpose: a later convert with the same models finds the pipeline
    // cached, and a failed load has already been logged and shown.
    acquireNativePipeline(models);
}

BackendResult InProcessBackend::convert(const TakeToConvert& take)
{
    BackendResult outcome;
    Pipeline* pipeline = acquireNativePipeline(take.models);
    if (pipeline == nullptr)
    {
        outcome.end = BackendEnd::noPipeline;
        return outcome;
    }
    const auto& region = take.region;
    const auto& copy = take.settings;
    applySettings(pipeline->options, copy);
    pipeline->options.windowSeconds = 11.0;
    pipeline->options.crossfadeSeconds = 1.0;

    ProcessCallbacks callbacks;
    // The pipeline's 0 to 1 is mapped onto 0.35 to 0.95 of the region's progress; 0.5 becomes
    // 0.65.
    callbacks.onProgress = [region](float f) { region->progress.exchange(0.35f + 0.6f * f); };
    callbacks.shouldCancel = take.cancel;
    const auto& dry = take.dry;
    const std::vector<float> samples(dry.getReadPointer(0), dry.getReadPointer(0) + dry.getNumSamples());
    auto runOnce = [&](Pipeline& q)
    {
        return pipelineRunner ? pipelineRunner(q, samples, take.rate, callbacks)
                              : q.process(samples, take.rate, callbacks);
    };

    ProcessResult result;
    try
    {
        try
        {
            result = runOnce(*pipeline);
        }
        catch (const std::exception&)
        {
            // One retry on the CPU, and none for a thread that is told to exit.
            if (pipeline->providerName() == "CPU" || context.shouldStop())
                throw;
            // Set before the rebuild because acquireNativePipeline reads it to pick the device.
            // The reset below is needed as well: the models are unchanged, so the cached
            // accelerated pipeline would otherwise be returned again. From there on the pointer in
            // pipeline is dangling and only cpu may be used.
            context.devices->forceCpu = true;
            nativePipeline.reset();
            Pipeline* cpu = acquireNativePipeline(take.models);
            if (cpu == nullptr)
                throw;
            // The rebuilt pipeline keeps its own window and cross-fade.
            applySettings(cpu->options, copy);
            result = runOnce(*cpu);
        }
    }
    catch (const std::exception& e)
    {
        appendToEngineLog("in-process conversion failed: " + juce::String(e.what()));
        context.status("CONVERT FAILED (SEE MODEL)");
        outcome.end = BackendEnd::failed;
        return outcome;
    }

    if (result.cancelled)
    {
        outcome.end = BackendEnd::cancelled;
        return outcome;
    }
    outcome.audio.setSize(1, static_cast<int>(result.audio.size()));
    if (!result.audio.empty())
        outcome.audio.copyFrom(0, 0, result.audio.data(), static_cast<int>(result.audio.size()));
    outcome.end = BackendEnd::audio;
    return outcome;
}

PlaceholderBackend::PlaceholderBackend(BackendContext backendContext) : context(std::move(backendContext)) {}

BackendResult PlaceholderBackend::convert(const TakeToConvert& take)
{
    BackendResult outcome;
    const auto& dry = take.dry;
    const double rate = take.rate;
    const int n = dry.getNumSamples();
    // The simulated work lasts 8% of the take's length, but at least 300 ms. Ten seconds of audio
    // give about 800 ms in 12 pauses of 66 ms; one second gives 80, raised to 300, in pauses of 25
    // ms. The inner max avoids a division by zero.
    const int budget = std::max(300, static_cast<int>(n / std::max(rate, 1.0) * 1000.0 * 0.08));
    const int step = std::max(10, budget / 12);
    for (int i = 0; i < 12; ++i)
    {
        // Stopping: no result, and the region stays as it is.
        if (context.shouldStop())
        {
            outcome.end = BackendEnd::cancelled;
            return outcome;
        }
        take.region->progress.exchange(static_cast<float>(i) / 12.0f);
        context.pause(step);
    }
    // Semitones become a frequency ratio: 12 gives 2.0, -12 gives 0.5 and 0 gives 1.0, which
    // copies the input unchanged.
    placeholderPitchShift(dry, outcome.audio, std::pow(2.0, take.settings.pitchSemitones / 12.0));
    if (std::abs(take.settings.formant) > 0.001f)
        applyFormantTilt(outcome.audio, take.settings.formant);
    outcome.end = BackendEnd::audio;
    return outcome;
}

// Changes pitch but keeps the length by overlap-add: grains start at the same position in input
// and output, but each is read at ratio times normal speed. Input and output must be different
// buffers, since the output is cleared before the input is read.
void placeholderPitchShift(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                           double ratio)
{
    const int n = input.getNumChannels() > 0 ? input.getNumSamples() : 0;
    // An empty input still yields one silent sample, so callers get a buffer with a valid channel.
    output.setSize(1, std::max(1, n));
    output.clear();
    if (n <= 0)
        return;
    const float* in = input.getReadPointer(0);
    float* out = output.getWritePointer(0);
    if (std::abs(ratio - 1.0) < 0.000001)
    {
        std::copy(in, in + n, out);
        return;
    }
    constexpr int kFrame = 2048;
    constexpr int kHop = 512;
    std::vector<float> window(kFrame);
    // A Hann window, 0 at both ends and near 1 in the middle, fades each grain in and out. With a
    // hop of a quarter frame, up to four grains overlap.
    for (int k = 0; k < kFrame; ++k)
        window[static_cast<size_t>(k)] = static_cast<float>(
            (1.0 - std::cos(2.0 * juce::MathConstants<double>::pi * k / (kFrame - 1))) * 0.5);
    // The tiny starting weight prevents a division by zero where no grain contributes, as at
    // sample 0, where the window is 0. Such samples come out as silence.
    std::vector<float> weights(static_cast<size_t>(n), 0.000001f);
    for (int s = 0; s < n; s += kHop)
    {
        for (int k = 0; k < kFrame && s + k < n; ++k)
        {
            // The read position is fractional: with s = 512, k = 3 and ratio 1.5 it is 516.5, the
            // mean of samples 516 and 517.
            const double p = s + k * ratio;
            const auto j = static_cast<int64_t>(p);
            // Interpolation needs the following sample too. The position only grows with k, so the
            // rest of the grain is past the end as well.
            if (j + 1 >= n)
                break;
            const auto frac = static_cast<float>(p - static_cast<double>(j));
            const float sample = in[j] * (1.0f - frac) + in[j + 1] * frac;
            const float w = window[static_cast<size_t>(k)];
            out[s + k] += sample * w;
            weights[static_cast<size_t>(s + k)] += w;
        }
    }
    // Dividing by the summed window evens out the level, also near the edges where fewer grains
    // overlap.
    for (int i = 0; i < n; ++i)
        out[i] /= weights[static_cast<size_t>(i)];
}

// Splits off the highs as the difference from a one-pole low-pass and adds them back scaled, in
// place on channel 0, which must exist. A positive amount brightens, a negative one dulls. For a
// first sample of 0.5 and amount 1, low is 0.075 and the result 0.5 + 0.425 * 0.8 = 0.84.
void applyFormantTilt(juce::AudioBuffer<float>& audio, float amount)
{
    float* data = audio.getWritePointer(0);
    float low = 0.0f;
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        // Taken before the write below, so the filter follows the input and not its own clamped
        // output.
        const float x = data[i];
        low = low + (x - low) * 0.15f;
        data[i] = juce::jlimit(-1.0f, 1.0f, x + (x - low) * amount * 0.8f);
    }
}
} // namespace talmira
