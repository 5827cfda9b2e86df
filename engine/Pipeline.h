#pragma once

// One loaded model set of the voice conversion engine (content encoder, synthesizer with its length
// variants, optional pitch model, optional index bank) and the conversion of whole mono signals with it,
// window by window on up to three workers.
#include "engine/FeatureCache.h"
#include "engine/OrtApi.h"
#include "engine/OrtModel.h"
#include "engine/Pitch.h"
#include "engine/Window.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talmira
{
// Copied into the pipeline; its owner rewrites Pipeline::options between runs, never during one.
struct PipelineOptions
{
    int32_t transpose = 0;         // semitones
    int32_t speakerId = 0;         // the synthesizer's "ds" input
    double windowSeconds = 10.0;   // conversion window length
    double crossfadeSeconds = 1.0; // plain path only
    double outputRate = 0.0;       // Hz; 0 or less means the input's rate
    bool zeroNoise = false;        // the synthesizer's noise input gets zeros
    int32_t threads = 1;           // intra-op threads of every session
    float indexRate = 0.0f;        // share of the retrieval blend
    float protect = 0.5f;          // protection of unvoiced frames from the blend (0.499 and up: none)
    bool conditioning = true;      // false selects the plain windowed path
    int32_t device = 0;            // 1 asks for the accelerator; anything else is the CPU
};

struct ProcessCallbacks
{
    std::function<void(float)> onProgress; // fraction done, 0 to 1; may be empty
    std::function<bool()> shouldCancel;    // polled before each window; may be empty
};

struct ProcessResult
{
    std::vector<float> audio; // at outputRate; empty when cancelled
    double outputRate = 0.0;
    double nativeRate = 0.0; // the synthesizer's snapped native rate; 0 when no window ran
    int32_t windowCount = 0; // 0 without live audio or when cancelled
    bool cancelled = false;
    std::vector<float> track; // F0 in Hz per 10 ms of input, before transposition; empty when cancelled
};

// The loaded models: fixed once the pipeline is built, except the length variants, each loaded on
// first use under variantsMutex.
struct PipelineModels
{
    std::unique_ptr<Ort::Env> ownedEnv; // when the caller gave no environment
    Ort::Env* env = nullptr;
    std::shared_ptr<OrtModel> content;
    std::shared_ptr<OrtModel> pitch; // may be empty
    std::unique_ptr<OrtModel> synthesizer;
    bool dynamicSynth = false; // the synthesizer is the dynamic-length CPU variant
    int32_t synthFrames = 0;   // the synthesizer's fixed length in frames; 0 for a dynamic one
    // Chosen from the machine's cores when the pipeline is built: the window workers of a conversion
    // and the intra-op threads of every session they share.
    int32_t windowWorkers = 1;
    int32_t sessionThreads = 1;
    std::vector<SynthVariant> variants;
    std::mutex variantsMutex;
    std::shared_ptr<OrtModel> rmvpeAccel; // the pitch model at a fixed length on the accelerator
    int32_t rmvpeAccelFrames = 0;
    std::unique_ptr<RmvpeMel> rmvpeMel; // for a mel-input pitch model
    // Runs on an accelerated session are serialised: the device queue is not safe to share.
    std::mutex acceleratorMutex;
    // Identity (paths, sizes, modification times) of the content encoder and pitch model, folded into
    // every window key so features made by other models are never reused.
    uint64_t identity = 0;
};

// The index bank the retrieval blend searches, and the kNN session over it.
struct PipelineIndexBank
{
    std::vector<float> rows; // rowCount x dim
    std::vector<float> norms;
    int64_t rowCount = 0;
    int64_t dim = 0;
    uint64_t hash = 0; // path, shape, size and time: keys the retrievals of this bank
    Ort::Session knnSession{nullptr};
};

// What outlives one conversion: the feature cache (often shared) and the optimized-model folder.
struct PipelineCaches
{
    std::shared_ptr<FeatureCache> features;
    std::string ortFolder;
};

// The run in progress.
struct PipelineRun
{
    Ort::RunOptions options{nullptr};
    std::atomic<bool> cancelled{false};
    bool parallelWindows = false; // one window: its pitch may run beside the content encoder
};

class Pipeline
{
  public:
    // pitchPath and bankPath may be empty; variantList is ";"-separated. cache, sharedContent,
    // sharedPitch and env may be empty: a pipeline then makes its own. Throws the first model-load
    // failure (after both loader threads have ended), or the bank's error.
    Pipeline(const std::string& contentPath, const std::string& synthPath, const std::string& pitchPath,
             const std::string& bankPath, const PipelineOptions& options, const std::string& variantList = {},
             std::shared_ptr<FeatureCache> cache = {}, std::shared_ptr<OrtModel> sharedContent = {},
             std::shared_ptr<OrtModel> sharedPitch = {}, Ort::Env* env = nullptr);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Converts one mono signal. Not re-entrant; cancel() may be called from another thread meanwhile.
    ProcessResult process(const std::vector<float>& audio, double sampleRate,
                          const ProcessCallbacks& callbacks);
    // The same, working in the signal's own storage (the caller gives it up): the take is held once.
    ProcessResult process(std::vector<float>&& audio, double sampleRate, const ProcessCallbacks& callbacks);

    // Stops the run in progress (a cancelled result, not an error). Safe from any thread.
    void cancel();

    // "DirectML" or "CPU": where the synthesizer runs.
    std::string providerName() const;
    int64_t indexRows() const { return indexBank.rowCount; }

    // Runs each CPU model once on tiny inputs with arena shrinkage on, giving idle memory back.
    // Only while no process() runs.
    void shrinkArenas();

    PipelineOptions options;

    // The pipeline's state in its parts; outside the engine read them only (tests do).
    PipelineModels models;
    PipelineIndexBank indexBank;
    PipelineCaches caches;
    PipelineRun run;

    // Window conversion and retrieval, used by the window workers; public for the engine's own tests.
    std::vector<float> processWindow(const std::vector<float>& input, double inputRate, double outputRate,
                                     double& nativeRate, std::vector<float>* track);
    ProcessResult processPlain(const std::vector<float>& audio, double sampleRate,
                               const ProcessCallbacks& callbacks);
    // The conditioning path of process; throws ConversionCancelled when stopped.
    // source is the caller's to give up: it is cleaned and cut in place.
    ProcessResult processConditioned(std::vector<float>& source, double inputRate, double outputRate,
                                     const ProcessCallbacks& callbacks);
    void loadIndexBank(const std::string& path);
    void blendIndex(std::vector<float>& features, int64_t frames, int64_t dim, uint64_t windowHash);
    std::vector<float> searchKnn(const std::vector<float>& features, int64_t frames, int64_t dim);
    std::vector<float> searchKnnScalar(const std::vector<float>& features, int64_t frames, int64_t dim) const;
};
} // namespace talmira
