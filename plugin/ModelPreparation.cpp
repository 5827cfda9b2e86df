// Turning the chosen voice model into the files one conversion needs: a checkpoint is baked (or
// converted by the Python script) once, its index becomes a bank once, and synthesizer variants are
// baked as takes call for them. The existence of each file is the only record that it was made.
#include "plugin/ModelPreparation.h"

#include "formats/Faiss.h"
#include "formats/IndexBank.h"
#include "formats/Skeleton.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"

#include <cmath>
#include <functional>

namespace talmira
{
namespace
{
// The row limit for a bank written in process. The engine program's bank request carries only the
// two paths, so this value is not passed to it.
constexpr std::uint64_t kMaxBankRows = 131072;

juce::String flag(bool value)
{
    return value ? "1" : "0";
}

// What makeProduct did.
struct ProductAttempt
{
    bool done = false;        // the output was made, one way or the other
    bool askedEngine = false; // the engine program was asked first
    EngineReply reply;        // its answer
    bool threw = false;       // the in-process way threw
    juce::String error;       // its message
};

// One one-time product (a bake, a bank): through the engine program when the job has it, else, or
// when its request left no output, in process. The in-process way cannot be interrupted once begun,
// so it never begins for a thread that must stop.
ProductAttempt makeProduct(const PreparationContext& context, const juce::File& output,
                           const std::function<EngineReply(EngineProcess&)>& throughEngine,
                           const std::function<void()>& inProcess)
{
    // The outcomes of the two ways are kept apart, so a caller can still log a failed engine
    // request after the in-process run has succeeded: askedEngine is then true, reply.ok false and
    // done true.
    ProductAttempt attempt;
    if (context.engine != nullptr)
    {
        attempt.askedEngine = true;
        attempt.reply = throughEngine(*context.engine);
        // The next request starts it again.
        if (attempt.reply.died)
            context.engine->shutdown();
        // An ok reply does not count without the file itself. If the output is absent, the work
        // falls through to the in-process way.
        if (attempt.reply.ok && output.existsAsFile())
        {
            attempt.done = true;
            return attempt;
        }
    }
    // A stop seen here leaves both done and threw false, so a caller that looks only at threw
    // would take it for success; done or the output file has to be checked as well.
    if (context.shouldStop())
        return attempt;
    // Anything derived from std::exception ends here as a message, so a failed bake or bank write
    // leaves the caller free to go on to its next resort.
    try
    {
        inProcess();
        attempt.done = true;
    }
    catch (const std::exception& e)
    {
        attempt.threw = true;
        attempt.error = juce::String(e.what());
    }
    return attempt;
}
} // namespace

// Counts the take in frames, 100 to the second, and looks only at its last stretch of about 1000
// frames: up to 300 frames left there call for the 300 variant, up to 600 for the 600 variant, and
// more for neither.
int wantedVariantFrames(int64_t length, double sampleRate)
{
    if (length <= 0 || sampleRate <= 0.0)
        return 300;
    // At 48000 Hz, 120000 samples are 250 frames and give 300, 240000 samples are 500 frames and
    // give 600, and 384000 samples are 800 frames and give 0.
    const auto frames = static_cast<int64_t>(std::round(static_cast<double>(length) * 100.0 / sampleRate));
    // A remainder of up to 100 frames is counted with the stretch before it. 1100 frames keep base
    // 1000, so rest is 1100 and the result 0; 1101 frames move to base 2000, so rest is 101 and
    // the result 300.
    const int64_t base = frames <= 1100 ? 1000 : ((frames - 101) / 1000 + 1) * 1000;
    const int64_t rest = frames - base + 1000;
    return rest <= 300 ? 300 : rest <= 600 ? 600 : 0;
}

bool resolveModels(const PreparationContext& context, const juce::File& model,
                   const std::shared_ptr<Region>& region, ModelSet& set)
{
    // Cleared first, so a failed call never leaves files of an earlier model in the set.
    set = {};
    auto path = model;
    if (path != juce::File() && path.existsAsFile() && path.hasFileExtension("pth"))
    {
        const auto converted = ensureConverted(context, path, region);
        if (converted == juce::File())
            return false;
        set.variants = bakeStaticShapes(context, path, converted, region);
        path = converted;
    }
    if (path != juce::File() && path.existsAsFile() && path.hasFileExtension("onnx"))
    {
        const auto folder = path.getParentDirectory();
        // Folders take precedence over patterns: a hubert file beside the model is chosen before a
        // contentvec file in the data folder's "Models". For a checkpoint, the folder searched
        // first is the one of the converted file.
        auto content = findFirst(
            folder, {"contentvec*.onnx", "content_vec*.onnx", "vec-*-layer-*.onnx", "hubert*.onnx"});
        if (content == juce::File() || !content.existsAsFile())
        {
            juce::String error;
            ensureBaseModels(folder, context.status, context.shouldStop, error, context.downloadSource);
            content = findContentEncoder(folder);
            if (content == juce::File() || !content.existsAsFile())
            {
                context.status(error.isNotEmpty() ? error
                                                  : juce::String("MODEL DOWNLOAD FAILED - CHECK INTERNET"));
                return false;
            }
        }
        set.synthesizer = path;
        set.contentEncoder = content;
        // A pitch model that is not found does not fail the call; the set simply carries an empty
        // file.
        set.pitchModel = findFirst(folder, {"rmvpe*.onnx"});
        const auto bank = path.withFileExtension("bank");
        set.indexBank = bank.existsAsFile() ? bank : juce::File();
        return true;
    }
    context.status(path != juce::File() && path.existsAsFile() ? "UNSUPPORTED MODEL (PLACEHOLDER)"
                                                               : "NO MODEL (PLACEHOLDER)");
    return false;
}

// Works out what is missing, tries to make each part natively, and leaves the rest to the Python
// converter. The converted name depends on the checkpoint's path, size and time, so a changed
// checkpoint gets a new name and is converted again.
juce::File ensureConverted(const PreparationContext& context, const juce::File& checkpoint,
                           const std::shared_ptr<Region>& region)
{
    const auto converted = convertedModelPath(checkpoint);
    const auto bank = converted.withFileExtension("bank");
    bool needModel = converted == juce::File() || !converted.existsAsFile();
    const auto index = findIndex(checkpoint);
    // A bank is wanted only when there is an index to make it from; a checkpoint without one is
    // complete with its model alone. An index added later leads to a run that makes just the bank.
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
        // These refusals apply only while the model is missing. When just the bank is needed, the
        // inspection serves the log and the work goes on.
        if (!info.ok)
        {
            context.status("NOT AN RVC MODEL (PLACEHOLDER)");
            return {};
        }
        if (info.embeddingWidth == 256)
        {
            context.status("V1 MODEL NOT SUPPORTED - USE A V2 MODEL");
            return {};
        }
        const auto skeleton = findSkeleton(info, 1200);
        const bool skeletonFound = skeleton != juce::File() && skeleton.existsAsFile();
        appendToEngineLog(
            "skeleton: " + (skeletonFound ? skeleton.getFullPathName() : juce::String("NONE MATCHED")) +
            "  helper=" + flag(context.engine != nullptr));
        if (skeletonFound)
        {
            context.status("BAKING " + modelLabel(checkpoint) + " MODEL (NATIVE)");
            const auto made = makeProduct(
                context, converted,
                [&](EngineProcess& engine) { return engine.bake(checkpoint, skeleton, converted); },
                [&]
                {
                    bakeModel(checkpointPath, skeleton.getFullPathName().toStdString(),
                              converted.getFullPathName().toStdString());
                });
            if (made.askedEngine && !made.reply.ok)
                appendToEngineLog("isolated bake failed: died=" + flag(made.reply.died) +
                                  " err=" + made.reply.error);
            // Checked before the result is used: on a stop neither the bank nor the Python
            // converter may begin, and the caller gets an empty file.
            if (context.shouldStop())
                return {};
            if (made.threw)
            {
                appendToEngineLog("in-process bake failed: " + made.error);
                if (made.error.isNotEmpty())
                    context.status("BAKE FAILED: " + made.error.substring(0, 30).toUpperCase());
            }
            if (made.done)
            {
                appendToEngineLog("bake OK -> " + converted.getFullPathName());
                // Once cleared, the Python converter is told to leave the model alone, should it
                // still be run for the bank.
                needModel = false;
                if (region != nullptr)
                    region->progress.exchange(0.1f);
            }
        }
    }

    if (needBank)
    {
        context.status("EXTRACTING INDEX (NATIVE)");
        // A failed extraction is not reported: the converter may still make the bank.
        needBank =
            !makeProduct(
                 context, bank, [&](EngineProcess& engine) { return engine.bank(index, bank); },
                 [&]
                 {
                     writeIndexBank(bank.getFullPathName().toStdString(),
                                    readFaissIndex(index.getFullPathName().toStdString()), kMaxBankRows);
                 })
                 .done;
        if (context.shouldStop())
            return {};
    }

    // Reached with needModel still set when no skeleton matched or the bake failed, and with
    // needBank set when the extraction failed. Either one is enough to run the converter.
    if (!needModel && !needBank)
        return converted;
    return runPythonConverter(context, checkpoint, converted, needModel, region);
}

// Existing variants are found by name beside the converted model: for a stem "voice-1a" they are
// "voice-1a_b300.onnx", "voice-1a_b600.onnx" and "voice-1a_dyn.onnx".
juce::String bakeStaticShapes(const PreparationContext& context, const juce::File& checkpoint,
                              const juce::File& converted, const std::shared_ptr<Region>& region)
{
    const int wanted = region != nullptr ? wantedVariantFrames(region->length, region->sampleRate) : 300;
    const auto info = checkpointInfo(checkpoint);
    const auto folder = converted.getParentDirectory();
    const auto stem = converted.getFileNameWithoutExtension();

    // On the CPU a dynamic variant is returned alone. If it neither exists nor can be baked, the
    // fixed lengths below are used instead.
    if (context.cpu)
    {
        const auto dynamic = folder.getChildFile(stem + "_dyn.onnx");
        if (dynamic.existsAsFile())
            return dynamic.getFullPathName();
        const auto skeleton = findSkeleton(info, 0);
        if (skeleton != juce::File() && skeleton.existsAsFile() &&
            bakeWithSkeleton(context, checkpoint, skeleton, dynamic, "dynamic"))
            return dynamic.getFullPathName();
    }

    juce::StringArray list;
    // A variant left by an earlier take is listed even when this take does not call for it. With
    // 600 wanted and the 300 file present, the list holds both, joined by a semicolon; with 0
    // wanted nothing is baked.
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
                bakeWithSkeleton(context, checkpoint, skeleton, candidate, "short b" + juce::String(n)))
                list.add(candidate.getFullPathName());
        }
    }
    return list.joinIntoString(";");
}

bool bakeWithSkeleton(const PreparationContext& context, const juce::File& checkpoint,
                      const juce::File& skeleton, const juce::File& output, const juce::String& tag)
{
    const auto made = makeProduct(
        context, output, [&](EngineProcess& engine) { return engine.bake(checkpoint, skeleton, output); },
        [&]
        {
            bakeModel(checkpoint.getFullPathName().toStdString(), skeleton.getFullPathName().toStdString(),
                      output.getFullPathName().toStdString());
        });
    if (made.threw)
    {
        appendToEngineLog(tag + " bake failed (non-fatal): " + made.error);
        return false;
    }
    // Covers the case in which nothing was thrown but no file came about, as when a stop was
    // requested before the in-process bake.
    if (!output.existsAsFile())
        return false;
    appendToEngineLog(tag + " bake OK -> " + output.getFullPathName());
    return true;
}
} // namespace talmira
