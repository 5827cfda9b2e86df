// One region's road through the conversion thread: read the capture, resolve the model, convert
// through the engine program, in process or with the placeholder, then write and publish the result.
#include "platform/Files.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"

#include <cmath>
#include <unistd.h>

namespace talmira
{
namespace
{
constexpr int kMaxNameClaims = 100000;
// +24 dBFS: no voice comes near it; a model whose output goes beyond is broken or hostile.
constexpr float kMaxModelPeak = 15.8489f;

// Why a model's output must not play, or empty when it may.
juce::String refusalOf(const juce::AudioBuffer<float>& audio)
{
    float peak = 0.0f;
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const float sample = audio.getSample(0, i);
        if (!std::isfinite(sample))
            return "CONVERT FAILED (NON-FINITE OUTPUT)";
        peak = std::max(peak, std::abs(sample));
    }
    return peak > kMaxModelPeak ? juce::String("CONVERT FAILED (OUTPUT TOO LOUD)") : juce::String();
}

juce::String rateText(double rate)
{
    return juce::String(rate, rate == std::floor(rate) ? 0 : 3);
}
} // namespace

void ConversionEngine::notifyRegionChanged()
{
    if (onRegionChanged)
        onRegionChanged();
}

void ConversionEngine::failRegion(const std::shared_ptr<Region>& region)
{
    region->state.exchange(RegionState::failed);
    unexplainedCancels.erase(region->id);
    notifyRegionChanged();
}

juce::File ConversionEngine::outputFolderFor(const juce::File& capture)
{
    const auto sessions = getSessionsFolder();
    if (sessions != juce::File() && capture.isAChildOf(sessions))
        return capture.getParentDirectory();
    auto folder = getSessionFolder();
    const bool made = folder == juce::File() && sessions != juce::File();
    if (made)
        folder = newSessionFolder();
    // Without a home folder there is nowhere of our own to write.
    if (folder == juce::File() || !folder.createDirectory())
        return {};
    // Kept, so later conversions (and the next capture) share the one session folder.
    if (made)
        setSessionFolder(folder);
    return folder;
}

bool ConversionEngine::requeueIfSettingsChanged(const std::shared_ptr<Region>& region,
                                                RegionState stateBefore, int32_t generationBefore)
{
    if (threadShouldExit() || settingsGeneration.load() == generationBefore)
        return false;
    const bool wasStale = stateBefore == RegionState::stale;
    region->state.exchange(wasStale ? RegionState::stale : RegionState::queued);
    return true;
}

void ConversionEngine::processRegion(const std::shared_ptr<Region>& region)
{
    const RegionState stateBefore = region->state.exchange(RegionState::converting);
    const int32_t generationBefore = settingsGeneration.load();
    region->progress.exchange(0.0f);

    const juce::File capture(region->dryFile);
    juce::AudioBuffer<float> dry;
    double fileRate = 0.0;
    if (!juce::File::isAbsolutePath(region->dryFile) || !loadAudioFileMono(capture, dry, fileRate))
    {
        failRegion(region);
        return;
    }

    const auto outputFolder = outputFolderFor(capture);
    if (outputFolder == juce::File())
    {
        failRegion(region);
        return;
    }
    auto input = capture;
    double rate = fileRate;
    if (region->sampleRate > 0.0 && std::abs(region->sampleRate - fileRate) > 0.5)
    {
        appendToEngineLog("capture header says " + rateText(fileRate) + " Hz, region is " +
                          rateText(region->sampleRate) + " Hz - rewriting " + capture.getFileName());
        // A capture from elsewhere is never written over: its re-headed copy goes to our session.
        const auto reheaded =
            outputFolder == capture.getParentDirectory()
                ? capture
                : outputFolder.getChildFile(capture.getFileNameWithoutExtension() + "_header.wav");
        // writeWav goes through a checked temporary file, so a failed write never loses the capture.
        if (writeWav(reheaded, dry, region->sampleRate))
            input = reheaded;
        rate = region->sampleRate;
    }

    const auto copy = getSettings();
    const auto modelCopy = getModelPath();
    const auto model = juce::File::isAbsolutePath(modelCopy) ? juce::File(modelCopy) : juce::File();

    juce::AudioBuffer<float> converted;
    ModelSet models;
    if (resolveModels(model, region, models))
    {
        const auto end = isEngineAvailable()
                             ? convertThroughEngine(region, input, outputFolder, models, copy, stateBefore,
                                                    generationBefore, converted)
                             : convertInProcess(acquireNativePipeline(model, region), model, dry, rate, copy,
                                                region, stateBefore, generationBefore, converted);
        if (end == RouteEnd::failed || end == RouteEnd::cancelled)
            return;
        // What a model gives is refused before it is written, stored or played.
        if (const auto refusal = end == RouteEnd::audio ? refusalOf(converted) : juce::String();
            refusal.isNotEmpty())
        {
            setStatusText(refusal);
            failRegion(region);
            return;
        }
        if (end == RouteEnd::noPipeline && !convertWithPlaceholder(dry, rate, copy, region, converted))
            return;
    }
    else if (!convertWithPlaceholder(dry, rate, copy, region, converted))
    {
        return;
    }
    finishRegion(region, converted, rate, modelCopy, outputFolder, generationBefore);
}

ConversionEngine::RouteEnd
ConversionEngine::convertThroughEngine(const std::shared_ptr<Region>& region, const juce::File& input,
                                       const juce::File& outputFolder, const ModelSet& models,
                                       const ConversionSettings& copy, RegionState stateBefore,
                                       int32_t generationBefore, juce::AudioBuffer<float>& converted)
{
    const auto part = outputFolder.getChildFile(juce::File(region->dryFile).getFileNameWithoutExtension() +
                                                "_conv.part.wav");
    const int threads = jobThreadCount();
    auto progress = [region](float f) { region->progress.exchange(0.35f + 0.6f * f); };
    auto cancel = [this, generationBefore]
    { return threadShouldExit() || settingsGeneration.load() != generationBefore; };
    auto send = [&](int device)
    {
        return engineProcess.convert(input, part, models.contentEncoder, models.synthesizer,
                                     models.pitchModel, models.indexBank, models.variants,
                                     copy.pitchSemitones, copy.indexRate, copy.protect, device, threads,
                                     progress, cancel);
    };

    auto reply = send(forceCpu || engineReportedCpu ? 0 : 1);
    // No retry is started for a thread that is told to exit: shutdown must not wait for it.
    if (reply.died && !threadShouldExit())
    {
        setStatusText("ENGINE CRASHED - RETRYING ON CPU");
        engineProcess.shutdown();
        forceCpu = true;
        reply = send(0);
    }

    if (reply.cancelled || threadShouldExit())
    {
        part.deleteFile();
        if (requeueIfSettingsChanged(region, stateBefore, generationBefore) || threadShouldExit())
            return RouteEnd::cancelled;
        // A cancel that nothing here asked for (the engine's own end of input, a restart): try again
        // a few times, then give up rather than leave the region converting for ever.
        if (++unexplainedCancels[region->id] <= kMaxUnexplainedCancels)
        {
            region->state.exchange(stateBefore);
            return RouteEnd::cancelled;
        }
        setStatusText("CONVERT FAILED: ENGINE CANCELLED");
        failRegion(region);
        return RouteEnd::failed;
    }

    if (reply.ok)
    {
        if (reply.text.isNotEmpty())
            engineReportedCpu = reply.text == "CPU";
        double ignoredRate = 0.0;
        if (!loadAudioFileMono(part, converted, ignoredRate))
        {
            reply.ok = false;
            reply.error = "engine output unreadable";
        }
    }
    part.deleteFile();

    if (!reply.ok)
    {
        setStatusText(reply.died ? juce::String("ENGINE KEEPS CRASHING (CHECK MODEL)")
                                 : "CONVERT FAILED: " + reply.error.substring(0, 26).toUpperCase());
        failRegion(region);
        return RouteEnd::failed;
    }

    juce::String text = "RVC ONNX";
    if (models.pitchModel != juce::File() && models.pitchModel.existsAsFile())
        text << " + RMVPE";
    if (models.indexBank != juce::File())
        text << " + INDEX";
    if (reply.text.isNotEmpty() && reply.text != "CPU")
        text << " + " << reply.text.toUpperCase();
    setStatusText(text + " (ISOLATED)");
    return RouteEnd::audio;
}

void ConversionEngine::finishRegion(const std::shared_ptr<Region>& region, juce::AudioBuffer<float>& audio,
                                    double rate, const juce::String& modelCopy,
                                    const juce::File& outputFolder, int32_t generationBefore)
{
    if (audio.getNumSamples() == 0)
    {
        failRegion(region);
        return;
    }
    const auto tag = modelTag(modelCopy);
    const auto stem =
        juce::File(region->dryFile).getFileNameWithoutExtension() + (tag.isEmpty() ? "" : "_" + tag);

    // The first free number is claimed by a rename that never replaces, so another instance, a
    // duplicated track or a reopened project never loses a converted take it plays.
    const auto temp = outputFolder.getChildFile(stem + "_r.tmp" + juce::String(::getpid()) + ".wav");
    if (!writeWav(temp, audio, rate))
    {
        temp.deleteFile();
        failRegion(region);
        return;
    }
    juce::File target;
    for (int attempt = 0; attempt < kMaxNameClaims && target == juce::File(); ++attempt)
    {
        const int n = ++outputCounter;
        const auto candidate = outputFolder.getChildFile(stem + "_r" + juce::String(n) + ".wav");
        if (!candidate.exists() && moveWithoutReplacing(temp.getFullPathName().toStdString(),
                                                        candidate.getFullPathName().toStdString()))
            target = candidate;
    }
    if (target == juce::File())
    {
        temp.deleteFile();
        failRegion(region);
        return;
    }

    regionStore->setConverted(*region, target.getFullPathName(),
                              std::make_shared<juce::AudioBuffer<float>>(std::move(audio)));
    region->progress.exchange(1.0f);
    const bool changed = settingsGeneration.load() != generationBefore;
    region->state.exchange(changed ? RegionState::stale : RegionState::converted);
    unexplainedCancels.erase(region->id);
    notifyRegionChanged();
}
} // namespace talmira
