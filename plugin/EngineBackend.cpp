// Conversion through the engine program: one CONVERT per take, repeated once on the CPU when the
// program dies, and the warm-up's short conversion of quiet noise.
#include "platform/Files.h"
#include "plugin/ConversionBackend.h"

#include <cstdint>
#include <optional>
#include <random>

namespace talmira
{
namespace
{
// A folder of our own under the temporary folder (mode 0700), removed with its files.
struct PrivateTempFolder
{
    juce::File folder;

    PrivateTempFolder()
    {
        const auto made = createPrivateFolder(
            juce::File::getSpecialLocation(juce::File::tempDirectory).getFullPathName().toStdString(),
            "kesta-warm-");
        if (!made.empty())
            folder = juce::File(juce::String::fromUTF8(made.c_str()));
    }
    ~PrivateTempFolder()
    {
        if (folder != juce::File())
            folder.deleteRecursively();
    }
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
};

// The engine program's output for one request: beside the capture, named with a random tag and
// created exclusively, so two instances converting one capture never write or delete each other's
// file. Removed on every way out, read or not.
struct EngineOutputFile
{
    static constexpr int kNameAttempts = 16;

    juce::File file;

    EngineOutputFile(const juce::File& folder, const juce::String& captureStem)
    {
        std::random_device entropy;
        for (int attempt = 0; attempt < kNameAttempts; ++attempt)
        {
            const std::uint64_t tag = (std::uint64_t(entropy()) << 32) ^ entropy();
            const auto candidate = folder.getChildFile(
                captureStem + "_conv." + juce::String::toHexString(juce::int64(tag)) + ".part.wav");
            if (createNewFile(candidate.getFullPathName().toStdString()))
            {
                file = candidate;
                return;
            }
            // A folder that takes no file: the program's own "could not write" says so.
            if (!candidate.exists())
            {
                file = candidate;
                return;
            }
        }
    }
    ~EngineOutputFile()
    {
        if (file != juce::File())
            file.deleteFile();
    }
    EngineOutputFile(const EngineOutputFile&) = delete;
    EngineOutputFile& operator=(const EngineOutputFile&) = delete;
};

ConvertRequest requestFor(const juce::File& input, const juce::File& output, const ModelSet& models,
                          const ConversionSettings& settings)
{
    ConvertRequest request = pluginConvertRequest();
    request.input = requestPath(input);
    request.output = requestPath(output);
    request.contentModel = requestPath(models.contentEncoder);
    request.voiceModel = requestPath(models.synthesizer);
    request.pitchModel = requestPath(models.pitchModel);
    request.indexBank = requestPath(models.indexBank);
    request.variants = models.variants.toStdString();
    request.indexRate = settings.indexRate;
    request.protect = settings.protect;
    request.threads = jobThreadCount();
    return request;
}
} // namespace

EngineBackend::EngineBackend(BackendContext backendContext, EngineProcess& engineProcess)
    : context(std::move(backendContext)), engine(engineProcess)
{
}

BackendResult EngineBackend::convert(const TakeToConvert& take)
{
    const auto& region = take.region;
    const auto captureStem = juce::File(region->dryFile).getFileNameWithoutExtension();
    std::optional<EngineOutputFile> part;
    auto request = requestFor(take.input, {}, take.models, take.settings);
    request.transpose = take.settings.pitchSemitones;
    auto progress = [region](float f) { region->progress.exchange(0.35f + 0.6f * f); };
    // Every request, the retry too, writes a file of its own.
    auto send = [&](int device)
    {
        part.emplace(take.outputFolder, captureStem);
        request.output = requestPath(part->file);
        request.device = device;
        return engine.convert(request, progress, take.cancel);
    };

    auto& devices = *context.devices;
    auto reply = send(devices.cpuRequested() ? 0 : 1);
    // No retry is started for a thread that is told to exit: shutdown must not wait for it.
    if (reply.died && !context.shouldStop())
    {
        context.status("ENGINE CRASHED - RETRYING ON CPU");
        engine.shutdown();
        devices.forceCpu = true;
        reply = send(0);
    }

    BackendResult result;
    if (reply.cancelled || context.shouldStop())
    {
        result.end = BackendEnd::cancelled;
        result.mayBeUnexplained = true;
        return result;
    }

    if (reply.ok)
    {
        if (reply.text.isNotEmpty())
            devices.engineReportedCpu = reply.text == "CPU";
        double ignoredRate = 0.0;
        if (!loadAudioFileMono(part->file, result.audio, ignoredRate))
        {
            reply.ok = false;
            reply.error = "engine output unreadable";
        }
    }
    part.reset();

    if (!reply.ok)
    {
        context.status(reply.died ? juce::String("ENGINE KEEPS CRASHING (CHECK MODEL)")
                                  : "CONVERT FAILED: " + reply.error.substring(0, 26).toUpperCase());
        result.end = BackendEnd::failed;
        return result;
    }

    const auto& models = take.models;
    juce::String text = "RVC ONNX";
    if (models.pitchModel != juce::File() && models.pitchModel.existsAsFile())
        text << " + RMVPE";
    if (models.indexBank != juce::File())
        text << " + INDEX";
    if (reply.text.isNotEmpty() && reply.text != "CPU")
        text << " + " << reply.text.toUpperCase();
    context.status(text + " (ISOLATED)");
    result.end = BackendEnd::audio;
    return result;
}

void EngineBackend::warmUp(const ModelSet& models, const ConversionSettings& settings,
                           const std::function<bool()>& cancel)
{
    PrivateTempFolder temp;
    if (temp.folder == juce::File())
        return;
    const auto input = temp.folder.getChildFile("kesta-warm-in.wav");
    const auto output = temp.folder.getChildFile("kesta-warm-out.wav");
    juce::AudioBuffer<float> noise(1, 24000);
    juce::Random random(1234);
    for (int i = 0; i < noise.getNumSamples(); ++i)
        noise.setSample(0, i, (2.0f * random.nextFloat() - 1.0f) * 0.005f);
    if (!writeWav(input, noise, 48000.0))
        return;
    auto request = requestFor(input, output, models, settings);
    request.device = context.devices->cpuRequested() ? 0 : 1;
    // Its reply is not examined: a warm-up that failed still leaves the model chosen.
    engine.convert(request, {}, cancel);
}
} // namespace talmira
