#include "engine/Pipeline.h"
#include "engine/Environment.h"
#include "engine/HeapTrim.h"

#include "engine/Conditioning.h"
#include "engine/FeatureCache.h"
#include "engine/OrtModel.h"
#include "engine/Pitch.h"
#include "engine/StageTimer.h"
#include "engine/Stitch.h"
#include "engine/ThreadGroup.h"
#include "engine/Window.h"
#include "engine/WindowJobs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talmira
{
namespace
{

// The first failure of the parallel model loads.
struct FailureSlot
{
    std::mutex mutex;
    std::exception_ptr first;
    // Must be called inside a catch handler, since std::current_exception() is null elsewhere and
    // would leave the slot looking successful. With several failures, the earliest in time is
    // kept, whichever load it came from.
    void storeCurrent()
    {
        std::lock_guard lock(mutex);
        if (!first)
            first = std::current_exception();
    }
};
} // namespace

Pipeline::Pipeline(const std::string& contentPath, const std::string& synthPath, const std::string& pitchPath,
                   const std::string& bankPath, const PipelineOptions& opts, const std::string& variantList,
                   std::shared_ptr<FeatureCache> cache, std::shared_ptr<OrtModel> sharedContent,
                   std::shared_ptr<OrtModel> sharedPitch, Ort::Env* environment)
    : options(opts)
{
    detail::initOrtApi();
    caches.features = cache ? std::move(cache) : std::make_shared<FeatureCache>();
    detail::VariantList parsed = detail::parseVariantList(variantList);
    models.variants = std::move(parsed.fixed);

    if (environment)
        models.env = environment;
    else
    {
        models.ownedEnv =
            std::make_unique<Ort::Env>(detail::makeOrtEnv(ORT_LOGGING_LEVEL_WARNING, "talmira"));
        Ort::ThrowOnError(
            Ort::GetApi().SetLanguageProjection(*models.ownedEnv, static_cast<OrtLanguageProjection>(1)));
        models.env = models.ownedEnv.get();
    }
    run.options = Ort::RunOptions();

    const bool accelerator = options.device == 1;
    const bool dynamicFirst = !parsed.dynamicPath.empty() && !accelerator;
    caches.ortFolder = ortCacheFolder();
    if (!caches.ortFolder.empty())
        pruneOrtCache(caches.ortFolder, kOrtCacheMaxFiles, kOrtCacheMaxBytes);

    // The workers share every session, so the sessions' pools are sized for all of them at once.
    uint64_t modelBytes = 0;
    for (const std::string* path : {&contentPath, &pitchPath, &synthPath})
    {
        std::error_code ec;
        const auto size = path->empty() ? 0 : std::filesystem::file_size(*path, ec);
        if (!ec)
            modelBytes += static_cast<uint64_t>(size);
    }
    const WorkerPlan plan = planWorkersHere(options.threads, modelBytes, options.windowSeconds);
    models.windowWorkers = plan.workers;
    models.sessionThreads = plan.sessionThreads;
    const int threads = plan.sessionThreads;

    // The three loads overlap: each may take seconds of graph optimization. A loader that cannot be
    // started leaves the constructor only after the one already running has been joined.
    FailureSlot failure;
    detail::ThreadGroup loaders;
    loaders.start(
        [&]
        {
            try
            {
                models.content = sharedContent ? sharedContent
                                               : std::make_shared<OrtModel>(*models.env, contentPath, threads,
                                                                            0, caches.ortFolder);
            }
            catch (...)
            {
                failure.storeCurrent();
            }
        });
    loaders.start(
        [&]
        {
            try
            {
                if (sharedPitch)
                    models.pitch = sharedPitch;
                else if (!pitchPath.empty())
                    models.pitch =
                        std::make_shared<OrtModel>(*models.env, pitchPath, threads, 0, caches.ortFolder);
            }
            catch (...)
            {
                failure.storeCurrent();
            }
        });
    try
    {
        if (dynamicFirst)
        {
            try
            {
                models.synthesizer =
                    std::make_unique<OrtModel>(*models.env, parsed.dynamicPath, threads, 0, caches.ortFolder);
                models.dynamicSynth = true;
            }
            catch (...)
            {
                // The dynamic variant is only preferred: the main synthesizer below is the fallback,
                // and its own failure is the one that is reported.
                models.synthesizer.reset();
            }
        }
        if (!models.synthesizer)
            models.synthesizer = std::make_unique<OrtModel>(*models.env, synthPath, threads,
                                                            accelerator ? 1 : 0, caches.ortFolder);
    }
    catch (...)
    {
        failure.storeCurrent();
    }
    loaders.join();
    if (failure.first)
        std::rethrow_exception(failure.first);
    // Optimizing a model on its first use frees far more than the loaded sessions keep; hand it back
    // rather than hold it for the pipeline's life.
    detail::releaseFreedHeap();

    // An accelerator that was asked for but unusable: a CPU run is better served by the dynamic variant.
    if (!models.dynamicSynth && !parsed.dynamicPath.empty() && models.synthesizer->provider == "CPU")
    {
        try
        {
            models.synthesizer =
                std::make_unique<OrtModel>(*models.env, parsed.dynamicPath, threads, 0, caches.ortFolder);
            models.dynamicSynth = true;
        }
        catch (...)
        {
            // The main synthesizer is loaded and works on the CPU; the variant was only an improvement.
        }
    }
    if (models.dynamicSynth)
        models.variants.clear();

    // Features depend on which content encoder and pitch model made them.
    models.identity =
        detail::hashFileIdentity(detail::hashFileIdentity(detail::kHashBasis, contentPath), pitchPath);

    if (!bankPath.empty())
        loadIndexBank(bankPath);

    for (std::size_t i = 0; i < models.synthesizer->inputNames.size(); ++i)
    {
        const auto& dims = models.synthesizer->inputShapes[i];
        if (models.synthesizer->inputNames[i] == "phone" && dims.size() == 3 && dims[1] > 0)
            models.synthFrames = static_cast<int32_t>(dims[1]);
    }
    if (options.indexRate > 0.0f && indexBank.rowCount == 0)
        std::fputs("talmira: note \u2014 index rate set but no index bank loaded; blend inactive.\n", stderr);

    if (models.pitch && !models.pitch->inputShapes.empty() && models.pitch->inputShapes[0].size() == 3 &&
        models.pitch->inputShapes[0][1] == 128)
        models.rmvpeMel = std::make_unique<RmvpeMel>();

    if (accelerator && models.rmvpeMel && !environmentSet("KESTA_NO_RMVPE_ACCEL") &&
        !models.pitch->inputDimNames.empty() && models.pitch->inputDimNames[0].size() == 3 &&
        !models.pitch->inputDimNames[0][2].empty())
    {
        try
        {
            auto accel = std::make_shared<OrtModel>(
                *models.env, pitchPath, options.threads, 1, std::string(),
                std::vector<FreeDimOverride>{{models.pitch->inputDimNames[0][2], 1120}});
            if (accel->provider != "CPU" || environmentSet("KESTA_FORCE_RMVPE_STATIC"))
            {
                models.rmvpeAccel = std::move(accel);
                models.rmvpeAccelFrames = 1120;
            }
        }
        catch (...)
        {
            // The CPU pitch model is loaded; the accelerated copy only speeds it up.
        }
    }
}

Pipeline::~Pipeline() = default;

void Pipeline::cancel()
{
    // The flag is for the code that polls between steps; SetTerminate also ends a model run
    // already under way, which would otherwise hold the cancel up until it finished.
    run.cancelled.store(true);
    if (run.options)
        run.options.SetTerminate();
}

std::string Pipeline::providerName() const
{
    return models.synthesizer ? models.synthesizer->provider : std::string("CPU");
}

namespace
{
// Clears run.parallelWindows however the conversion of the windows ends.
struct ParallelWindowsScope
{
    bool& flag;
    ParallelWindowsScope(bool& f, bool value) : flag(f) { flag = value; }
    // Writes false, not the earlier value, so scopes on the same flag must not be nested.
    ~ParallelWindowsScope() { flag = false; }
};

// Audio and track stay empty and the window count 0, so callers can tell a stop from a silent
// input, which yields zero-filled vectors.
ProcessResult cancelledResult(double outputRate)
{
    ProcessResult result;
    result.outputRate = outputRate;
    result.cancelled = true;
    return result;
}

void printPlan(const LevelAnalysis& levels, const std::vector<LivePiece>& pieces, std::size_t liveLength,
               std::size_t inputLength, double inputRate, std::size_t windows)
{
    // The added 1e-20 keeps a threshold of 0 printable: it shows as -400 dBFS instead of minus
    // infinity.
    std::fprintf(
        stderr,
        "[cond] live above %.1f dBFS, dead below %.1f dBFS; %zu piece(s), %.2f s of %.2f s converted in "
        "%zu window(s)\n",
        20.0 * std::log10(levels.liveThreshold + 1e-20), 20.0 * std::log10(levels.deadThreshold + 1e-20),
        pieces.size(), static_cast<double>(liveLength) / inputRate,
        static_cast<double>(inputLength) / inputRate, windows);
    for (const LivePiece& p : pieces)
        std::fprintf(stderr, "[cond]   piece %.2f - %.2f s\n", static_cast<double>(p.start) / inputRate,
                     static_cast<double>(p.end) / inputRate);
}
} // namespace

ProcessResult Pipeline::process(const std::vector<float>& audio, double inputRate,
                                const ProcessCallbacks& callbacks)
{
    if (!options.conditioning)
        return processPlain(audio, inputRate, callbacks);
    return process(std::vector<float>(audio), inputRate, callbacks);
}

ProcessResult Pipeline::process(std::vector<float>&& audio, double inputRate,
                                const ProcessCallbacks& callbacks)
{
    if (!options.conditioning)
        return processPlain(audio, inputRate, callbacks);
    const double outputRate = options.outputRate > 0.0 ? options.outputRate : inputRate;
    // Reset before the first stage, so a cancel during the denoiser already counts.
    run.cancelled.exchange(false);
    run.options.UnsetTerminate();
    try
    {
        return processConditioned(audio, inputRate, outputRate, callbacks);
    }
    catch (const ConversionCancelled&)
    {
        return cancelledResult(outputRate);
    }
}

ProcessResult Pipeline::processConditioned(std::vector<float>& source, double inputRate, double outputRate,
                                           const ProcessCallbacks& callbacks)
{
    // Every stage that can run for seconds polls this, so a cancel is answered within a moment.
    const StopCheck stop = [this, &callbacks]
    { return run.cancelled.load() || (callbacks.shouldCancel && callbacks.shouldCancel()); };
    // The signal is cleaned, then cut down to its live pieces, in its own storage: a long take is held
    // once, not once per stage.
    if (!environmentSet("KESTA_NO_DENOISE"))
    {
        StageTimer timer;
        denoiseInPlace(source, inputRate, 12.0, stop);
        timer.mark("denoise");
    }

    const std::size_t inputLength = source.size();
    const auto outputLength = std::llround(static_cast<double>(inputLength) * outputRate / inputRate);
    const int64_t maxWindow = windowLength(options, models.synthFrames, inputRate, 0);

    const LevelAnalysis levels = analyzeLevels(source, inputRate, stop);
    const std::vector<LivePiece> pieces = findLivePieces(source, levels);

    ProcessResult result;
    result.outputRate = outputRate;
    result.track.assign(
        static_cast<std::size_t>(std::ceil(static_cast<double>(inputLength) * 100.0 / inputRate)), 0.0f);
    if (pieces.empty())
    {
        result.audio.assign(static_cast<std::size_t>(std::max<int64_t>(outputLength, 0)), 0.0f);
        if (callbacks.onProgress)
            callbacks.onProgress(1.0f);
        return result;
    }

    // The live pieces, joined: converted as one continuous signal. Each piece lies at or after its place
    // in the joined buffer, so they are moved down in order.
    std::vector<uint64_t> offsets;
    uint64_t liveLength = 0;
    for (const LivePiece& p : pieces)
    {
        offsets.push_back(liveLength);
        std::copy(source.begin() + static_cast<std::ptrdiff_t>(p.start),
                  source.begin() + static_cast<std::ptrdiff_t>(p.end),
                  source.begin() + static_cast<std::ptrdiff_t>(liveLength));
        liveLength += p.end - p.start;
    }
    source.resize(liveLength);
    const std::vector<float>& live = source;
    LevelAnalysis liveLevels = analyzeLevels(live, inputRate, stop);
    liveLevels.liveThreshold = levels.liveThreshold;
    liveLevels.deadThreshold = levels.deadThreshold;
    const LivePiece whole{0, live.size(), pieces.front().atSignalStart && pieces.front().start == 0,
                          pieces.back().atSignalEnd && pieces.back().end == inputLength};
    const std::vector<PlannedWindow> plan = planWindows(
        {whole}, liveLevels, live.size(), inputRate, static_cast<uint64_t>(std::max<int64_t>(maxWindow, 0)));
    if (profilingEnabled())
        printPlan(levels, pieces, live.size(), inputLength, inputRate, plan.size());

    // Windows are laid down in plan order as soon as they and all before them are converted, so only
    // the few still waiting for an earlier one are held.
    LiveStitch stitch = startStitch(liveLength, inputRate, outputRate,
                                    static_cast<uint64_t>(std::max<int64_t>(outputLength, 0)));
    std::mutex stitchMutex;
    std::vector<char> converted(plan.size(), 0);
    std::size_t nextToStitch = 0;
    WindowJobs jobs{*this,     callbacks,  [&](std::size_t i) { return windowInput(live, plan[i]); },
                    inputRate, outputRate, static_cast<int32_t>(plan.size())};
    jobs.slots.resize(plan.size());
    jobs.windowDone = [&](std::size_t i)
    {
        std::lock_guard lock(stitchMutex);
        converted[i] = 1;
        for (; nextToStitch < plan.size() && converted[nextToStitch]; ++nextToStitch)
        {
            WindowOutput& done = jobs.slots[nextToStitch];
            stitchWindow(stitch, plan[nextToStitch], done);
            std::vector<float>().swap(done.audio);
            std::vector<float>().swap(done.track);
        }
    };
    {
        ParallelWindowsScope scope(run.parallelWindows, windowMayRunPitchAside(plan.size()));
        runWindowWorkers(jobs, windowWorkerCount(models.windowWorkers, plan.size()));
    }
    if (jobs.firstError && !run.cancelled.load())
        std::rethrow_exception(jobs.firstError);
    if (jobs.stop.load() || run.cancelled.load())
        return cancelledResult(outputRate);
    pollStop(stop);

    std::vector<float>().swap(source);
    std::vector<WindowOutput>().swap(jobs.slots);
    StitchedSignal stitched = finishStitch(stitch);
    result.audio =
        placePiecesInPlace(pieces, offsets, stitched, inputLength, inputRate, outputRate,
                           static_cast<uint64_t>(std::max<int64_t>(outputLength, 0)), result.track);
    result.windowCount = static_cast<int32_t>(plan.size());
    result.nativeRate = stitched.nativeRate;
    if (callbacks.onProgress)
        callbacks.onProgress(1.0f);
    return result;
}
} // namespace talmira
