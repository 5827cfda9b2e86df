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

    // Stops the run in progress (a cancelled result, not an error). Safe from any thread.
    void cancel();

    // "DirectML" or "CPU": where the synthesizer runs.
    std::string providerName() const;
    int64_t indexRows() const { return bankRowCount; }

    // Runs each CPU model once on tiny inputs with arena shrinkage on, giving idle memory back.
    // Only while no process() runs.
    void shrinkArenas();

    PipelineOptions options;

    // The members below are the pipeline's state; outside the engine read them only (tests do).
    Ort::RunOptions runOptions{nullptr};
    std::atomic<bool> cancelled{false};
    bool parallelWindows = false;
    std::unique_ptr<Ort::Env> ownedEnv;
    Ort::Env* env = nullptr;
    std::shared_ptr<OrtModel> contentModel;
    std::shared_ptr<OrtModel> pitchModel;
    std::unique_ptr<OrtModel> synthesizer;
    std::shared_ptr<OrtModel> rmvpeAccel;
    int32_t rmvpeAccelFrames = 0;
    std::unique_ptr<RmvpeMel> rmvpeMel;
    int32_t synthFrames = 0;
    bool dynamicSynth = false;
    std::string ortCacheDir;
    std::vector<SynthVariant> variants;
    std::mutex variantsMutex;
    std::vector<float> bankRows;
    std::vector<float> bankNorms;
    int64_t bankRowCount = 0;
    int64_t bankDim = 0;
    uint64_t bankHash = 0;
    Ort::Session knnSession{nullptr};
    std::shared_ptr<FeatureCache> featureCache;

    // Identity (paths, sizes, modification times) of the content encoder and pitch model, folded into
    // every window key so features made by other models are never reused.
    uint64_t modelIdentity = 0;
    // Runs on an accelerated session are serialised: the device queue is not safe to share.
    std::mutex acceleratorMutex;

    // Window conversion and retrieval, used by the window workers; public for the engine's own tests.
    std::vector<float> processWindow(const std::vector<float>& input, double inputRate, double outputRate,
                                     double& nativeRate, std::vector<float>* track);
    ProcessResult processPlain(const std::vector<float>& audio, double sampleRate,
                               const ProcessCallbacks& callbacks);
    // The conditioning path of process, at output rate R; throws ConversionCancelled when stopped.
    ProcessResult processConditioned(const std::vector<float>& audio, double r, double R,
                                     const ProcessCallbacks& callbacks);
    void loadIndexBank(const std::string& path);
    void blendIndex(std::vector<float>& features, int64_t frames, int64_t dim, uint64_t windowHash);
    std::vector<float> searchKnn(const std::vector<float>& features, int64_t frames, int64_t dim);
    std::vector<float> searchKnnScalar(const std::vector<float>& features, int64_t frames, int64_t dim) const;
};
} // namespace talmira
