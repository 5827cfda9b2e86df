// One region's road through the conversion thread: read the capture, prepare the model once, convert
// with the backend chosen for the job, check and write the result, and settle it in the region store.
#include "plugin/ConversionBackend.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"

#include <cmath>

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

// A take's dry samples, the file the engine program reads them from, and the conversion rate.
struct Capture
{
    juce::File file;
    juce::AudioBuffer<float> dry;
    juce::File input;
    double rate = 0.0;
};

// Why the take's capture cannot be converted, or empty once it is read.
juce::String readCapture(const Region& region, Capture& capture)
{
    // A capture deleted or moved since its take was made (or since the project was saved) is told
    // apart from one that is there but no audio file.
    if (!juce::File::isAbsolutePath(region.dryFile) || !juce::File(region.dryFile).existsAsFile())
        return "CONVERT FAILED: CAPTURE MISSING";
    capture.file = juce::File(region.dryFile);
    if (!loadAudioFileMono(capture.file, capture.dry, capture.rate))
        return "CONVERT FAILED: CAPTURE UNREADABLE";
    capture.input = capture.file;
    return {};
}

// A capture whose header disagrees with its region converts at the region's rate, from a file that
// says so.
void matchRegionRate(const Region& region, const juce::File& outputFolder, Capture& capture)
{
    const double fileRate = capture.rate;
    if (region.sampleRate <= 0.0 || std::abs(region.sampleRate - fileRate) <= 0.5)
        return;
    appendToEngineLog("capture header says " + rateText(fileRate) + " Hz, region is " +
                      rateText(region.sampleRate) + " Hz - rewriting " + capture.file.getFileName());
    // A capture from elsewhere is never written over: its re-headed copy goes to our session.
    const auto reheaded =
        outputFolder == capture.file.getParentDirectory()
            ? capture.file
            : outputFolder.getChildFile(capture.file.getFileNameWithoutExtension() + "_header.wav");
    // writeWav goes through a checked temporary file, so a failed write never loses the capture.
    if (writeWav(reheaded, capture.dry, region.sampleRate))
        capture.input = reheaded;
    capture.rate = region.sampleRate;
}
} // namespace

void ConversionEngine::notifyRegionChanged()
{
    if (onRegionChanged)
        onRegionChanged();
}

void ConversionEngine::failRegion(const ConversionJob& job)
{
    // Failed, or queued again when the settings moved during the run.
    regionStore->settle(job, JobOutcome::failed, settingsGeneration);
    unexplainedCancels.erase(job.region->id);
    notifyRegionChanged();
}

juce::File ConversionEngine::outputFolderFor(const juce::File& capture)
{
    const auto sessions = getSessionsFolder();
    // Resolved, as the restore resolves a saved session folder: a session folder that links out of
    // Sessions is a project from elsewhere, and nothing is written there.
    if (isInsideFolder(capture, sessions))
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

bool ConversionEngine::requeueIfSettingsChanged(const ConversionJob& job)
{
    if (threadShouldExit())
        return false;
    return regionStore->settle(job, JobOutcome::cancelled, settingsGeneration).state !=
           RegionState::converting;
}

void ConversionEngine::settleCancelled(const ConversionJob& job, const BackendResult& result)
{
    if (requeueIfSettingsChanged(job) || threadShouldExit() || !result.mayBeUnexplained)
        return;
    // A cancel that nothing here asked for (the engine's own end of input, a restart): try again a
    // few times, then give up rather than leave the region converting for ever.
    if (++unexplainedCancels[job.region->id] <= kMaxUnexplainedCancels)
    {
        regionStore->settle(job, JobOutcome::retry, settingsGeneration);
        return;
    }
    setStatusText("CONVERT FAILED: ENGINE CANCELLED");
    failRegion(job);
}

void ConversionEngine::processRegion(const ConversionJob& job)
{
    const auto& region = job.region;

    Capture capture;
    if (const auto unreadable = readCapture(*region, capture); unreadable.isNotEmpty())
    {
        setStatusText(unreadable);
        failRegion(job);
        return;
    }
    const auto outputFolder = outputFolderFor(capture.file);
    if (outputFolder == juce::File())
    {
        setStatusText("CONVERT FAILED: CANNOT WRITE TAKE");
        failRegion(job);
        return;
    }
    matchRegionRate(*region, outputFolder, capture);

    const auto copy = getSettings();
    const auto modelCopy = getModelPath();
    const auto model = juce::File::isAbsolutePath(modelCopy) ? juce::File(modelCopy) : juce::File();
    const int32_t generationBefore = job.generation;
    auto cancel = [this, generationBefore]
    { return threadShouldExit() || settingsGeneration.load() != generationBefore; };
    TakeToConvert take{region, capture.input, outputFolder, capture.dry, capture.rate, copy, {}, cancel};

    const auto route = chooseRoute();
    const bool prepared = resolveModels(preparationContext(route), model, region, take.models);
    ConversionBackend* backend = prepared ? &route.backend : &placeholder;
    auto result = backend->convert(take);
    if (result.end == BackendEnd::noPipeline)
    {
        backend = &placeholder;
        result = placeholder.convert(take);
    }

    if (result.end == BackendEnd::cancelled)
    {
        settleCancelled(job, result);
        return;
    }
    if (result.end == BackendEnd::failed)
    {
        failRegion(job);
        return;
    }
    // What a model gives is refused before it is written, stored or played.
    if (const auto refusal = backend != &placeholder ? refusalOf(result.audio) : juce::String();
        refusal.isNotEmpty())
    {
        setStatusText(refusal);
        failRegion(job);
        return;
    }
    finishRegion(job, result.audio, capture.rate, modelCopy, outputFolder);
}

void ConversionEngine::finishRegion(const ConversionJob& job, juce::AudioBuffer<float>& audio, double rate,
                                    const juce::String& modelCopy, const juce::File& outputFolder)
{
    const auto& region = job.region;
    if (audio.getNumSamples() == 0)
    {
        setStatusText("CONVERT FAILED (EMPTY OUTPUT)");
        failRegion(job);
        return;
    }
    const auto tag = modelTag(modelCopy);
    const auto stem =
        juce::File(region->dryFile).getFileNameWithoutExtension() + (tag.isEmpty() ? "" : "_" + tag);

    // The first free number is claimed by linking a complete file in without replacing, each
    // attempt from a file of its own, so another instance, a duplicated track or a reopened project
    // never loses a converted take it plays, nor gets another's audio under its name.
    juce::File target;
    for (int attempt = 0; attempt < kMaxNameClaims && target == juce::File(); ++attempt)
    {
        const int n = ++outputCounter;
        const auto candidate = outputFolder.getChildFile(stem + "_r" + juce::String(n) + ".wav");
        if (candidate.exists())
            continue;
        if (writeNewWav(candidate, audio, rate))
            target = candidate;
        else if (!candidate.exists())
            break; // not a name taken meanwhile: the folder cannot be written
    }
    if (target == juce::File())
    {
        setStatusText("CONVERT FAILED: CANNOT WRITE TAKE");
        failRegion(job);
        return;
    }

    const auto settled = regionStore->settle(
        job, JobOutcome::converted, settingsGeneration,
        {target.getFullPathName(), std::make_shared<juce::AudioBuffer<float>>(std::move(audio))});
    // A conversion that no saved project names gives way to its successor instead of piling up.
    if (settled.superseded != juce::File())
        settled.superseded.deleteFile();
    unexplainedCancels.erase(region->id);
    notifyRegionChanged();
}
} // namespace talmira
