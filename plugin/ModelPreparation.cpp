// Turning the chosen voice model into the files one conversion needs: a checkpoint is baked (or
// converted by the Python script) once, its index becomes a bank once, and synthesizer variants are
// baked as takes call for them. The existence of each file is the only record that it was made.
#include "formats/Faiss.h"
#include "formats/IndexBank.h"
#include "formats/Skeleton.h"
#include "platform/Files.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelDownload.h"
#include "plugin/ModelFiles.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace talmira
{
namespace
{
constexpr std::uint64_t kMaxBankRows = 131072;

juce::String flag(bool value)
{
    return value ? "1" : "0";
}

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
} // namespace

int wantedVariantFrames(int64_t length, double sampleRate)
{
    if (length <= 0 || sampleRate <= 0.0)
        return 300;
    const auto frames = static_cast<int64_t>(std::round(static_cast<double>(length) * 100.0 / sampleRate));
    const int64_t base = frames <= 1100 ? 1000 : ((frames - 101) / 1000 + 1) * 1000;
    const int64_t rest = frames - base + 1000;
    return rest <= 300 ? 300 : rest <= 600 ? 600 : 0;
}

bool ConversionEngine::resolveModels(const juce::File& model, const std::shared_ptr<Region>& region,
                                     juce::File& synthesizer, juce::File& contentEncoder,
                                     juce::File& pitchModel, juce::File& indexBank, juce::String& variants)
{
    variants = {};
    auto path = model;
    if (path != juce::File() && path.existsAsFile() && path.hasFileExtension("pth"))
    {
        const auto converted = ensureConverted(path, region);
        if (converted == juce::File())
            return false;
        variants = bakeStaticShapes(path, converted, region);
        path = converted;
    }
    if (path != juce::File() && path.existsAsFile() && path.hasFileExtension("onnx"))
    {
        const auto folder = path.getParentDirectory();
        auto content = findFirst(
            folder, {"contentvec*.onnx", "content_vec*.onnx", "vec-*-layer-*.onnx", "hubert*.onnx"});
        if (content == juce::File() || !content.existsAsFile())
        {
            juce::String error;
            ensureBaseModels(
                folder, [this](const juce::String& text) { setStatusText(text); },
                [this] { return threadShouldExit(); }, error, downloadSource);
            content = findContentEncoder(folder);
            if (content == juce::File() || !content.existsAsFile())
            {
                setStatusText(error.isNotEmpty() ? error
                                                 : juce::String("MODEL DOWNLOAD FAILED - CHECK INTERNET"));
                return false;
            }
        }
        synthesizer = path;
        contentEncoder = content;
        pitchModel = findFirst(folder, {"rmvpe*.onnx"});
        const auto bank = path.withFileExtension("bank");
        indexBank = bank.existsAsFile() ? bank : juce::File();
        return true;
    }
    setStatusText(path != juce::File() && path.existsAsFile() ? "UNSUPPORTED MODEL (PLACEHOLDER)"
                                                              : "NO MODEL (PLACEHOLDER)");
    return false;
}

bool ConversionEngine::resolveModels(const juce::File& model, const std::shared_ptr<Region>& region,
                                     ModelSet& set)
{
    set = {};
    return resolveModels(model, region, set.synthesizer, set.contentEncoder, set.pitchModel, set.indexBank,
                         set.variants);
}

juce::File ConversionEngine::ensureConverted(const juce::File& checkpoint,
                                             const std::shared_ptr<Region>& region)
{
    const auto converted = convertedModelPath(checkpoint);
    const auto bank = converted.withFileExtension("bank");
    bool needModel = converted == juce::File() || !converted.existsAsFile();
    const auto index = findIndex(checkpoint);
    bool needBank = !bank.existsAsFile() && index != juce::File() && index.existsAsFile();
    if (!needModel && !needBank)
        return converted;

    appendToEngineLog("ensureConverted: " + checkpoint.getFullPathName() + "  needModel=" + flag(needModel) +
                      " needBank=" + flag(needBank));
    const auto info = checkpointInfo(checkpoint);
    appendToEngineLog("inspect: ok=" + flag(info.ok) + " ver=" + juce::String(info.version) +
                      " sr=" + juce::String(info.sampleRate) + " emb=" + juce::String(info.embeddingWidth) +
                      (info.ok ? juce::String() : " err=" + juce::String(info.error)));

    const auto checkpointPath = checkpoint.getFullPathName().toStdString();
    if (needModel)
    {
        if (!info.ok)
        {
            setStatusText("NOT AN RVC MODEL (PLACEHOLDER)");
            return {};
        }
        if (info.embeddingWidth == 256)
        {
            setStatusText("V1 MODEL NOT SUPPORTED - USE A V2 MODEL");
            return {};
        }
        const auto skeleton = findSkeleton(info, 1200);
        const bool skeletonFound = skeleton != juce::File() && skeleton.existsAsFile();
        const bool helper = isEngineAvailable();
        appendToEngineLog(
            "skeleton: " + (skeletonFound ? skeleton.getFullPathName() : juce::String("NONE MATCHED")) +
            "  helper=" + flag(helper));
        if (skeletonFound)
        {
            setStatusText("BAKING " + modelLabel(checkpoint) + " MODEL (NATIVE)");
            bool baked = false;
            if (helper)
            {
                const auto reply = engineProcess.bake(checkpoint, skeleton, converted);
                if (reply.died)
                    engineProcess.shutdown();
                if (threadShouldExit())
                    return {};
                baked = reply.ok && converted.existsAsFile();
                if (!reply.ok)
                    appendToEngineLog("isolated bake failed: died=" + flag(reply.died) +
                                      " err=" + reply.error);
            }
            // A bake cannot be interrupted once started: one that is not yet begun is never
            // started for a thread that must stop.
            if (!baked && threadShouldExit())
                return {};
            if (!baked)
            {
                try
                {
                    bakeModel(checkpointPath, skeleton.getFullPathName().toStdString(),
                              converted.getFullPathName().toStdString());
                    baked = true;
                }
                catch (const std::exception& e)
                {
                    const juce::String message(e.what());
                    appendToEngineLog("in-process bake failed: " + message);
                    if (message.isNotEmpty())
                        setStatusText("BAKE FAILED: " + message.substring(0, 30).toUpperCase());
                }
            }
            if (baked)
            {
                appendToEngineLog("bake OK -> " + converted.getFullPathName());
                needModel = false;
                if (region != nullptr)
                    region->progress.exchange(0.1f);
            }
        }
    }

    if (needBank)
    {
        setStatusText("EXTRACTING INDEX (NATIVE)");
        if (isEngineAvailable())
        {
            const auto reply = engineProcess.bank(index, bank);
            if (reply.died)
                engineProcess.shutdown();
            if (threadShouldExit())
                return {};
            if (reply.ok)
                needBank = false;
        }
        if (needBank && threadShouldExit())
            return {};
        if (needBank)
        {
            try
            {
                writeIndexBank(bank.getFullPathName().toStdString(),
                               readFaissIndex(index.getFullPathName().toStdString()), kMaxBankRows);
                needBank = false;
            }
            catch (const std::exception&)
            {
            }
        }
    }

    if (!needModel && !needBank)
        return converted;
    return runPythonConverter(checkpoint, converted, needModel, region);
}

juce::String ConversionEngine::bakeStaticShapes(const juce::File& checkpoint, const juce::File& converted,
                                                const std::shared_ptr<Region>& region)
{
    const int wanted = region != nullptr ? wantedVariantFrames(region->length, region->sampleRate) : 300;
    const auto info = checkpointInfo(checkpoint);
    bakeCheckpoint = checkpoint;
    const auto folder = converted.getParentDirectory();
    const auto stem = converted.getFileNameWithoutExtension();

    if (forceCpu || engineReportedCpu)
    {
        const auto dynamic = folder.getChildFile(stem + "_dyn.onnx");
        if (dynamic.existsAsFile())
            return dynamic.getFullPathName();
        const auto skeleton = findSkeleton(info, 0);
        if (skeleton != juce::File() && skeleton.existsAsFile() &&
            bakeWithSkeleton(skeleton, dynamic, "dynamic"))
            return dynamic.getFullPathName();
    }

    juce::StringArray list;
    for (const int n : {300, 600})
    {
        const auto candidate = folder.getChildFile(stem + "_b" + juce::String(n) + ".onnx");
        if (candidate.existsAsFile())
        {
            list.add(candidate.getFullPathName());
        }
        else if (n == wanted)
        {
            const auto skeleton = findSkeleton(info, n);
            if (skeleton != juce::File() && skeleton.existsAsFile() &&
                bakeWithSkeleton(skeleton, candidate, "short b" + juce::String(n)))
                list.add(candidate.getFullPathName());
        }
    }
    return list.joinIntoString(";");
}

bool ConversionEngine::bakeWithSkeleton(const juce::File& skeleton, const juce::File& output,
                                        const juce::String& tag)
{
    bool done = false;
    if (isEngineAvailable())
    {
        const auto reply = engineProcess.bake(bakeCheckpoint, skeleton, output);
        if (reply.died)
            engineProcess.shutdown();
        done = reply.ok;
    }
    if (!done && !threadShouldExit())
    {
        try
        {
            bakeModel(bakeCheckpoint.getFullPathName().toStdString(),
                      skeleton.getFullPathName().toStdString(), output.getFullPathName().toStdString());
        }
        catch (const std::exception& e)
        {
            appendToEngineLog(tag + " bake failed (non-fatal): " + juce::String(e.what()));
            return false;
        }
    }
    if (!output.existsAsFile())
        return false;
    appendToEngineLog(tag + " bake OK -> " + output.getFullPathName());
    return true;
}

void ConversionEngine::warmUpModel(const juce::File& model)
{
    setStatusText("PREPPING VOICE MODEL...");
    ModelSet set;
    if (!resolveModels(model, {}, set))
        return;
    const auto chosen = model.getFullPathName();
    // The model path as set may hold "//" or a trailing "/" (a hand-made state); the warmed model's
    // is normalised, so both are compared as files.
    auto stillChosen = [this, chosen]
    {
        const auto path = getModelPath();
        return juce::File::isAbsolutePath(path) && juce::File(path).getFullPathName() == chosen;
    };
    if (!isEngineAvailable())
    {
        acquireNativePipeline(model, {});
    }
    else
    {
        PrivateTempFolder temp;
        if (temp.folder != juce::File())
        {
            const auto input = temp.folder.getChildFile("kesta-warm-in.wav");
            const auto output = temp.folder.getChildFile("kesta-warm-out.wav");
            juce::AudioBuffer<float> noise(1, 24000);
            juce::Random random(1234);
            for (int i = 0; i < noise.getNumSamples(); ++i)
                noise.setSample(0, i, (2.0f * random.nextFloat() - 1.0f) * 0.005f);
            if (writeWav(input, noise, 48000.0))
            {
                const auto copy = getSettings();
                auto cancel = [this, stillChosen]
                {
                    if (threadShouldExit() || !stillChosen())
                        return true;
                    const juce::ScopedLock held(regionStore->lock);
                    for (const auto& region : regionStore->regions)
                    {
                        if (awaitsConversion(region->state.load()))
                            return true;
                    }
                    return false;
                };
                ConvertRequest request = pluginConvertRequest();
                request.input = requestPath(input);
                request.output = requestPath(output);
                request.contentModel = requestPath(set.contentEncoder);
                request.voiceModel = requestPath(set.synthesizer);
                request.pitchModel = requestPath(set.pitchModel);
                request.indexBank = requestPath(set.indexBank);
                request.variants = set.variants.toStdString();
                request.indexRate = copy.indexRate;
                request.protect = copy.protect;
                request.device = forceCpu || engineReportedCpu ? 0 : 1;
                request.threads = jobThreadCount();
                engineProcess.convert(request, {}, cancel);
            }
        }
    }
    if (!threadShouldExit() && stillChosen())
        setStatusText("VOICE MODEL READY");
}
} // namespace talmira
