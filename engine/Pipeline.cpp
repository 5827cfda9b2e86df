#include "engine/Pipeline.h"
#include "engine/Environment.h"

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
    featureCache = cache ? std::move(cache) : std::make_shared<FeatureCache>();
    detail::VariantList parsed = detail::parseVariantList(variantList);
    variants = std::move(parsed.fixed);

    if (environment)
        env = environment;
    else
    {
        ownedEnv = std::make_unique<Ort::Env>(detail::makeOrtEnv(ORT_LOGGING_LEVEL_WARNING, "talmira"));
        Ort::ThrowOnError(
            Ort::GetApi().SetLanguageProjection(*ownedEnv, static_cast<OrtLanguageProjection>(1)));
        env = ownedEnv.get();
    }
    runOptions = Ort::RunOptions();

    const bool accelerator = options.device == 1;
    const bool dynamicFirst = !parsed.dynamicPath.empty() && !accelerator;
    ortCacheDir = ortCacheFolder();
    if (!ortCacheDir.empty())
        pruneOrtCache(ortCacheDir, kOrtCacheMaxFiles, kOrtCacheMaxBytes);

    // The three loads overlap: each may take seconds of graph optimization. A loader that cannot be
    // started leaves the constructor only after the one already running has been joined.
    FailureSlot failure;
    detail::ThreadGroup loaders;
    loaders.start(
        [&]
        {
            try
            {
                contentModel = sharedContent ? sharedContent
                                             : std::make_shared<OrtModel>(*env, contentPath, options.threads,
                                                                          0, ortCacheDir);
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
                    pitchModel = sharedPitch;
                else if (!pitchPath.empty())
                    pitchModel = std::make_shared<OrtModel>(*env, pitchPath, options.threads, 0, ortCacheDir);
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
                synthesizer =
                    std::make_unique<OrtModel>(*env, parsed.dynamicPath, options.threads, 0, ortCacheDir);
                dynamicSynth = true;
            }
            catch (...)
            {
                // The dynamic variant is only preferred: the main synthesizer below is the fallback,
                // and its own failure is the one that is reported.
                synthesizer.reset();
            }
        }
        if (!synthesizer)
            synthesizer = std::make_unique<OrtModel>(*env, synthPath, options.threads, accelerator ? 1 : 0,
                                                     ortCacheDir);
    }
    catch (...)
    {
        failure.storeCurrent();
    }
    loaders.join();
    if (failure.first)
        std::rethrow_exception(failure.first);

    // An accelerator that was asked for but unusable: a CPU run is better served by the dynamic variant.
    if (!dynamicSynth && !parsed.dynamicPath.empty() && synthesizer->provider == "CPU")
    {
        try
        {
            synthesizer =
                std::make_unique<OrtModel>(*env, parsed.dynamicPath, options.threads, 0, ortCacheDir);
            dynamicSynth = true;
        }
        catch (...)
        {
            // The main synthesizer is loaded and works on the CPU; the variant was only an improvement.
        }
    }
    if (dynamicSynth)
        variants.clear();

    // Features depend on which content encoder and pitch model made them.
    modelIdentity =
        detail::hashFileIdentity(detail::hashFileIdentity(detail::kHashBasis, contentPath), pitchPath);

    if (!bankPath.empty())
        loadIndexBank(bankPath);

    for (std::size_t i = 0; i < synthesizer->inputNames.size(); ++i)
    {
        const auto& dims = synthesizer->inputShapes[i];
        if (synthesizer->inputNames[i] == "phone" && dims.size() == 3 && dims[1] > 0)
            synthFrames = static_cast<int32_t>(dims[1]);
    }
    if (options.indexRate > 0.0f && bankRowCount == 0)
        std::fputs("talmira: note \u2014 index rate set but no index bank loaded; blend inactive.\n", stderr);

    if (pitchModel && !pitchModel->inputShapes.empty() && pitchModel->inputShapes[0].size() == 3 &&
        pitchModel->inputShapes[0][1] == 128)
        rmvpeMel = std::make_unique<RmvpeMel>();

    if (accelerator && rmvpeMel && !environmentSet("KESTA_NO_RMVPE_ACCEL") &&
        !pitchModel->inputDimNames.empty() && pitchModel->inputDimNames[0].size() == 3 &&
        !pitchModel->inputDimNames[0][2].empty())
    {
        try
        {
            auto accel = std::make_shared<OrtModel>(
                *env, pitchPath, options.threads, 1, std::string(),
                std::vector<FreeDimOverride>{{pitchModel->inputDimNames[0][2], 1120}});
            if (accel->provider != "CPU" || environmentSet("KESTA_FORCE_RMVPE_STATIC"))
            {
                rmvpeAccel = std::move(accel);
                rmvpeAccelFrames = 1120;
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
    cancelled.store(true);
    if (runOptions)
        runOptions.SetTerminate();
}

std::string Pipeline::providerName() const
{
    return synthesizer ? synthesizer->provider : std::string("CPU");
}

namespace
{
// Clears Pipeline::parallelWindows however the conversion of the windows ends.
struct ParallelWindowsScope
{
    bool& flag;
    ParallelWindowsScope(bool& f, bool value) : flag(f) { flag = value; }
    ~ParallelWindowsScope() { flag = false; }
};

ProcessResult cancelledResult(double R)
{
    ProcessResult result;
    result.outputRate = R;
    result.cancelled = true;
    return result;
}

void printPlan(const LevelAnalysis& levels, const std::vector<LivePiece>& pieces, std::size_t liveLength,
               std::size_t n, double r, std::size_t windows)
{
    std::fprintf(
        stderr,
        "[cond] live above %.1f dBFS, dead below %.1f dBFS; %zu piece(s), %.2f s of %.2f s converted in "
        "%zu window(s)\n",
        20.0 * std::log10(levels.liveThreshold + 1e-20), 20.0 * std::log10(levels.deadThreshold + 1e-20),
        pieces.size(), static_cast<double>(liveLength) / r, static_cast<double>(n) / r, windows);
    for (const LivePiece& p : pieces)
        std::fprintf(stderr, "[cond]   piece %.2f - %.2f s\n", static_cast<double>(p.start) / r,
                     static_cast<double>(p.end) / r);
}
} // namespace

ProcessResult Pipeline::process(const std::vector<float>& audio, double r, const ProcessCallbacks& callbacks)
{
    if (!options.conditioning)
        return processPlain(audio, r, callbacks);
    const double R = options.outputRate > 0.0 ? options.outputRate : r;
    // Reset before the first stage, so a cancel during the denoiser already counts.
    cancelled.exchange(false);
    runOptions.UnsetTerminate();
    try
    {
        return processConditioned(audio, r, R, callbacks);
    }
    catch (const ConversionCancelled&)
    {
        return cancelledResult(R);
    }
}

ProcessResult Pipeline::processConditioned(const std::vector<float>& audio, double r, double R,
                                           const ProcessCallbacks& callbacks)
{
    // Every stage that can run for seconds polls this, so a cancel is answered within a moment.
    const StopCheck stop = [this, &callbacks]
    { return cancelled.load() || (callbacks.shouldCancel && callbacks.shouldCancel()); };
    std::vector<float> cleaned;
    if (!environmentSet("KESTA_NO_DENOISE"))
    {
        StageTimer timer;
        cleaned = denoise(audio, r, 12.0, stop);
        timer.mark("denoise");
    }
    const std::vector<float>& S = cleaned.empty() ? audio : cleaned;

    const std::size_t n = S.size();
    const auto outLen = std::llround(static_cast<double>(n) * R / r);
    const int64_t W = windowLength(options, synthFrames, r, 0);

    const LevelAnalysis levels = analyzeLevels(S, r, stop);
    const std::vector<LivePiece> pieces = findLivePieces(S, levels);

    ProcessResult result;
    result.outputRate = R;
    auto silentResult = [&]
    {
        result.audio.assign(static_cast<std::size_t>(std::max<int64_t>(outLen, 0)), 0.0f);
        result.track.assign(static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 100.0 / r)), 0.0f);
    };
    if (pieces.empty())
    {
        silentResult();
        if (callbacks.onProgress)
            callbacks.onProgress(1.0f);
        return result;
    }

    // The live pieces, joined: converted as one continuous signal.
    std::vector<float> live;
    std::vector<uint64_t> offsets;
    for (const LivePiece& p : pieces)
    {
        offsets.push_back(live.size());
        live.insert(live.end(), S.begin() + static_cast<std::ptrdiff_t>(p.start),
                    S.begin() + static_cast<std::ptrdiff_t>(p.end));
    }
    // A long take is held several times over; what is done with goes early.
    std::vector<float>().swap(cleaned);
    LevelAnalysis liveLevels = analyzeLevels(live, r, stop);
    liveLevels.liveThreshold = levels.liveThreshold;
    liveLevels.deadThreshold = levels.deadThreshold;
    const LivePiece whole{0, live.size(), pieces.front().atSignalStart && pieces.front().start == 0,
                          pieces.back().atSignalEnd && pieces.back().end == n};
    const std::vector<PlannedWindow> plan =
        planWindows({whole}, liveLevels, live.size(), r, static_cast<uint64_t>(std::max<int64_t>(W, 0)));
    if (profilingEnabled())
        printPlan(levels, pieces, live.size(), n, r, plan.size());

    WindowJobs jobs{*this, callbacks, [&](std::size_t i) { return windowInput(live, plan[i]); },
                    r,     R,         static_cast<int32_t>(plan.size())};
    jobs.slots.resize(plan.size());
    {
        ParallelWindowsScope scope(parallelWindows, windowMayRunPitchAside(plan.size()));
        runWindowWorkers(jobs, windowWorkerCount(options.threads, plan.size()));
    }
    if (jobs.firstError && !cancelled.load())
        std::rethrow_exception(jobs.firstError);
    if (jobs.stop.load() || cancelled.load())
        return cancelledResult(R);

    const uint64_t liveLength = live.size();
    std::vector<float>().swap(live);
    StitchedSignal stitched = stitchWindows(plan, jobs.slots, liveLength, r, R, stop);
    std::vector<WindowOutput>().swap(jobs.slots);
    silentResult();
    placePieces(pieces, offsets, stitched, n, r, R, result.audio, result.track);
    result.windowCount = static_cast<int32_t>(plan.size());
    result.nativeRate = stitched.nativeRate;
    if (callbacks.onProgress)
        callbacks.onProgress(1.0f);
    return result;
}
} // namespace talmira
