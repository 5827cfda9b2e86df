/*
 * Converts one window of audio: processWindow turns samples into content features and an F0 track,
 * shapes them by the user's settings and runs the synthesizer on them. The analysis half is looked
 * up by a hash of the input and computed by analyseWindow only on a miss, while index blending,
 * transposition and protection are applied afterwards on copies. chooseSynthesizer then picks a
 * model, and the features are padded to the length it takes. Concurrent windows share the models,
 * so lazy loading of variants and runs on the accelerator are each guarded by a mutex.
 */
#include "engine/Window.h"
#include "engine/Environment.h"

#include "engine/Conditioning.h"
#include "engine/FeatureCache.h"
#include "engine/OrtModel.h"
#include "engine/Pipeline.h"
#include "engine/Pitch.h"
#include "engine/Resampler.h"
#include "engine/StageTimer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>

namespace talmira
{
namespace detail
{
// The hash passed in is the running state, which lets callers chain several fields; size 0 returns
// it unchanged.
uint64_t hashBytes(uint64_t hash, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * kHashPrime;
    return hash;
}

namespace
{
uint64_t hashLittleEndian(uint64_t hash, uint64_t value)
{
    // Takes the bytes by shifting, lowest first, so the result does not depend on the machine's
    // byte order.
    for (int i = 0; i < 8; ++i)
        hash = (hash ^ ((value >> (8 * i)) & 0xff)) * kHashPrime;
    return hash;
}
} // namespace

// Rests on path, size and modification time; the content is not read. A size or time that cannot
// be had counts as 0, so a missing file still gets a hash and no exception.
uint64_t hashFileIdentity(uint64_t hash, const std::string& path)
{
    hash = hashBytes(hash, path.data(), path.size());
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    hash = hashLittleEndian(hash, error ? 0 : static_cast<uint64_t>(size));
    const auto time = std::filesystem::last_write_time(path, error);
    const auto ticks = error ? 0 : static_cast<uint64_t>(time.time_since_epoch().count());
    return hashLittleEndian(hash, ticks);
}

// Covers what the cached analysis depends on: samples, rate, the conditioning switch and the
// identity passed in. Transpose, index rate and protect are absent because processWindow applies
// them after the lookup, so changing them reuses the stored features. A new option that alters the
// analysis has to be hashed here.
uint64_t windowHash(const std::vector<float>& input, double inputRate, bool conditioning, uint64_t identity)
{
    static_assert(sizeof(double) == 8 && sizeof(float) == 4);
    uint64_t hash = hashBytes(kHashBasis, input.data(), input.size() * sizeof(float));
    hash = hashBytes(hash, &inputRate, sizeof inputRate);
    const unsigned char flag = conditioning ? 1 : 0;
    hash = hashBytes(hash, &flag, 1);
    return hashLittleEndian(hash, identity);
}

// Gaussian noise by the polar method, 192 values per frame. The seed is fixed and the transform is
// spelled out because the standard defines the output of mt19937 but not that of
// std::normal_distribution; equal frame counts thus get equal noise.
std::vector<float> synthNoise(int64_t frames)
{
    const auto count = static_cast<std::size_t>(192 * std::max<int64_t>(frames, 0));
    std::vector<float> noise(count);
    std::mt19937 generator(1234);
    // Keeps the top 24 bits and maps them to [-1, 1): 0 gives -1 and 8388608 gives 0.
    auto uniform = [&generator]
    { return 2.0 * (static_cast<double>(generator() >> 8) * (1.0 / 16777216.0)) - 1.0; };
    std::size_t i = 0;
    while (i < count)
    {
        double u = 0.0, v = 0.0, s = 0.0;
        // Draws again until the point is inside the unit circle and off both axes, which keeps s
        // above 0 and the logarithm finite. For u = v = 0.5, s is 0.5, factor about 1.665 and each
        // stored value about 0.555.
        do
        {
            u = uniform();
            v = uniform();
            s = u * u + v * v;
        } while (s >= 1.0 || u == 0.0 || v == 0.0);
        const double factor = std::sqrt(-2.0 * std::log(s) / s);
        noise[i++] = static_cast<float>(u * factor) * 0.66666f;
        if (i < count)
            noise[i++] = static_cast<float>(v * factor) * 0.66666f;
    }
    return noise;
}

double snapNativeRate(double impliedRate)
{
    static constexpr double kRates[] = {16000, 24000, 32000, 40000, 44100, 48000};
    double best = kRates[0];
    // The strict comparison lets the lower rate win a tie: 39900 gives 40000, but 20000, equally
    // far from 16000 and 24000, gives 16000.
    for (double rate : kRates)
        if (std::abs(impliedRate - rate) < std::abs(impliedRate - best))
            best = rate;
    return best;
}

// Entries are separated by semicolons, and those without a usable length are dropped silently.
// "a_b200.onnx;a_b64.onnx;a_dyn.onnx" gives the fixed lengths 64 and 200 and the dynamic path
// a_dyn.onnx; of several dynamic entries the last one stays.
VariantList parseVariantList(const std::string& list)
{
    VariantList result;
    std::size_t from = 0;
    while (from <= list.size())
    {
        const std::size_t to = std::min(list.find(';', from), list.size());
        const std::string entry = list.substr(from, to - from);
        from = to + 1;
        if (entry.empty())
            continue;
        static const std::string kDyn = "_dyn.onnx";
        if (entry.size() >= 10 && entry.compare(entry.size() - kDyn.size(), kDyn.size(), kDyn) == 0)
        {
            result.dynamicPath = entry;
            continue;
        }
        // The last "_b" counts, so an earlier one in the folder or name does not matter; the
        // number ends at the first character that is not a digit.
        const std::size_t b = entry.size() >= 2 ? entry.rfind("_b") : std::string::npos;
        if (b == std::string::npos)
            continue;
        const long frames = std::strtol(entry.c_str() + b + 2, nullptr, 10);
        // The final 0 means not loaded yet; chooseSynthesizer replaces it with the model's real
        // length or -1.
        if (frames > 0 && frames <= INT32_MAX)
            result.fixed.push_back(SynthVariant{entry, static_cast<int32_t>(frames), nullptr, 0});
    }
    // chooseSynthesizer takes the first variant that fits, and this order makes that the smallest.
    std::stable_sort(result.fixed.begin(), result.fixed.end(),
                     [](const SynthVariant& a, const SynthVariant& b) { return a.frames < b.frames; });
    return result;
}
} // namespace detail

namespace
{

// The content features of one window and its F0 track, from the models or the cache.
struct WindowAnalysis
{
    // Complete only when valid is true. Without samples at 16 kHz or without frames valid stays
    // false, and processWindow returns no audio and caches nothing.
    WindowFeatures entry;
    bool valid = false;
};

// The synthesizer a window of count frames runs on, and its fixed length (0: dynamic).
struct SynthChoice
{
    // Not owned: it points into the pipeline's models.
    const OrtModel* model = nullptr;
    int32_t frames = 0;
};
} // namespace

// Reads the content encoder's first output into frame-by-frame features.
static void readContentFeatures(const std::vector<float>& out, const std::vector<int64_t>& shape,
                                WindowFeatures& entry)
{
    if (shape.size() == 3)
    {
        const int64_t a = shape[1], b = shape[2];
        // A last dimension of 256 or 768 is taken as the feature width, so [1, 50, 768] is already
        // frame by frame. Any other output is read as channel by channel: in [1, 768, 50], channel
        // c of frame f moves from c * 50 + f to f * 768 + c.
        if (b == 256 || b == 768)
        {
            entry.frames = a;
            entry.dim = b;
            entry.features = out;
        }
        else
        {
            entry.frames = b;
            entry.dim = a;
            entry.features.resize(static_cast<std::size_t>(a * b));
            for (int64_t f = 0; f < b; ++f)
                for (int64_t c = 0; c < a; ++c)
                    entry.features[static_cast<std::size_t>(f * a + c)] =
                        out[static_cast<std::size_t>(c * b + f)];
        }
    }
    else if (shape.size() == 2)
    {
        entry.frames = shape[0];
        entry.dim = shape[1];
        entry.features = out;
    }
    else
        throw std::runtime_error("unexpected content-encoder output rank");
    if (entry.features.size() < static_cast<std::size_t>(std::max<int64_t>(entry.frames * entry.dim, 0)))
        throw std::runtime_error("unexpected content-encoder output rank");
}

static WindowAnalysis analyseWindow(Pipeline& p, const std::vector<float>& input, double inputRate,
                                    StageTimer& timer)
{
    WindowAnalysis result;
    std::vector<float> input16k =
        resample(input, inputRate, 16000.0, 0, [&p] { return p.run.cancelled.load(); });
    if (input16k.empty())
        return result;
    if (p.options.conditioning)
        highPass16k(input16k);
    timer.mark("rs16");
    // 160 samples at 16 kHz are 10 ms, so one second gives 100 frames.
    const auto f100 = static_cast<int64_t>(input16k.size() / 160);

    // The pitch model reads y only; the future is declared after y, so it is waited for first.
    std::future<std::vector<float>> pitchTask;
    const RmvpeSessions sessions{p.models.pitch.get(), p.models.rmvpeAccel.get(), p.models.rmvpeAccelFrames,
                                 p.models.rmvpeMel.get(), &p.run.options};
    auto runPitch = [&p, &sessions, &input16k, f100]
    {
        // processWindow holds the same mutex for a synthesizer that is not on the CPU, so
        // accelerated pitch and synthesis take turns.
        if (p.models.rmvpeAccel)
        {
            std::lock_guard accel(p.models.acceleratorMutex);
            return runRmvpe(sessions, input16k, f100);
        }
        return runRmvpe(sessions, input16k, f100);
    };
    // With std::launch::async the pitch model runs beside the content encoder; the default policy
    // could delay it until get().
    if (p.run.parallelWindows && p.models.pitch)
        pitchTask = std::async(std::launch::async, runPitch);

    const OrtModel& content = *p.models.content;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    NamedInputs inputs;
    // The tensor takes the rank the model declares, with leading dimensions of 1; with no declared
    // shape it is flat.
    const std::size_t rank = content.inputShapes.empty() ? 1 : content.inputShapes[0].size();
    const auto len = static_cast<int64_t>(input16k.size());
    const std::vector<int64_t> shape = rank == 3   ? std::vector<int64_t>{1, 1, len}
                                       : rank == 2 ? std::vector<int64_t>{1, len}
                                                   : std::vector<int64_t>{len};
    if (!content.inputNames.empty())
        addFloatInput(content, inputs, memory, content.inputNames[0], input16k, shape);
    std::vector<int64_t> mask;
    if (content.hasInput("attention_mask"))
    {
        mask.assign(input16k.size(), 1);
        addInt64Input(content, inputs, memory, "attention_mask", mask, {1, len});
    }
    std::vector<int64_t> outShape;
    const std::vector<float> out = content.run(inputs, outShape, &p.run.options);
    timer.mark("content");

    WindowFeatures& entry = result.entry;
    readContentFeatures(out, outShape, entry);
    entry.sampleCount = static_cast<int64_t>(input.size());
    // One content frame serves two 10 ms frames, so the count is held to what both cover: 100
    // pitch frames and 49 content frames give 98. Reading row j / 2 in processWindow relies on
    // this limit.
    entry.frameCount = std::min(f100, 2 * entry.frames);
    if (entry.frameCount <= 0)
        return result;

    // If the pitch task threw, get() rethrows it here.
    if (p.models.pitch)
        entry.f0 = pitchTask.valid() ? pitchTask.get() : runPitch();
    else
        entry.f0 = estimatePitchCpu(input16k, entry.frameCount, [&p] { return p.run.cancelled.load(); });
    // processWindow copies exactly frameCount values, so a shorter track is filled up with
    // unvoiced zeros.
    entry.f0.resize(static_cast<std::size_t>(entry.frameCount), 0.0f);
    if (p.options.conditioning && !environmentSet("KESTA_NO_F0_CLEAN"))
    {
        const int repaired = repairOctaveJumps(entry.f0);
        if (repaired > 0 && timer.enabled)
            std::fprintf(stderr, "[cond] pitch track: %d frame(s) repaired\n", repaired);
    }
    timer.mark("f0");
    result.valid = true;
    return result;
}

// The smallest fixed-length variant that holds count frames, loaded on first use; else the main model.
static SynthChoice chooseSynthesizer(Pipeline& p, int64_t count)
{
    SynthChoice choice{p.models.synthesizer.get(), p.models.synthFrames};
    // Variants matter only when the main model has a fixed length greater than the window's; a
    // dynamic one reports no positive length and is used as it is.
    if (p.models.variants.empty() || choice.frames <= 0 || count >= choice.frames)
        return choice;
    // Held while loading too, so two windows cannot load the same variant at once.
    std::lock_guard lock(p.models.variantsMutex);
    for (SynthVariant& v : p.models.variants)
    {
        // A negative modelFrames marks a variant that already failed. With a main length of 400
        // and variants of 64 and 128, a window of 100 frames passes over 64 and tries 128.
        if (v.modelFrames < 0 || v.frames >= choice.frames || v.frames < count)
            continue;
        if (!v.model)
        {
            try
            {
                v.model = std::make_unique<OrtModel>(*p.models.env, v.path, p.models.sessionThreads,
                                                     p.options.device == 1 ? 1 : 0, p.caches.ortFolder);
            }
            catch (...)
            {
                // An unloadable variant is marked unusable and skipped; the main synthesizer serves.
                v.modelFrames = -1;
                continue;
            }
            v.modelFrames = 0;
            // The length in the file name is only a claim; the second dimension of the phone input
            // decides. It must be fixed and shorter than the main model's, or the variant is ruled
            // out for good.
            for (std::size_t i = 0; i < v.model->inputNames.size(); ++i)
            {
                const auto& dims = v.model->inputShapes[i];
                if (v.model->inputNames[i] == "phone" && dims.size() == 3 && dims[1] > 0 &&
                    dims[1] < choice.frames)
                    v.modelFrames = static_cast<int32_t>(dims[1]);
            }
            if (v.modelFrames <= 0)
            {
                v.modelFrames = -1;
                v.model.reset();
                continue;
            }
        }
        // The model's real length can be below the one in its name, in which case the search goes
        // on.
        if (count <= v.modelFrames)
            return SynthChoice{v.model.get(), v.modelFrames};
    }
    return choice;
}

std::vector<float> Pipeline::processWindow(const std::vector<float>& input, double inputRate,
                                           double outputRate, double& nativeRate, std::vector<float>* track)
{
    StageTimer timer;
    const uint64_t key = detail::windowHash(input, inputRate, options.conditioning, models.identity);
    std::optional<WindowFeatures> cached =
        findWindowFeatures(*caches.features, key, static_cast<int64_t>(input.size()));
    timer.mark("hash");
    if (!cached)
    {
        WindowAnalysis analysis = analyseWindow(*this, input, inputRate, timer);
        if (!analysis.valid)
            return {};
        storeWindowFeatures(*caches.features, key, analysis.entry);
        cached = std::move(analysis.entry);
    }
    const WindowFeatures& entry = *cached;
    int64_t count = entry.frameCount;
    const int64_t dim = entry.dim;
    // Appended before transposition, so the caller gets the pitch of the input.
    if (track)
        track->insert(track->end(), entry.f0.begin(), entry.f0.end());

    // A copy, because the protect step below still needs the unblended features.
    std::vector<float> blended = entry.features;
    bool blendApplied = false;
    if (indexBank.rowCount > 0 && options.indexRate > 0.001f && indexBank.dim == dim)
    {
        blendIndex(blended, entry.frames, dim, key);
        blendApplied = true;
    }
    timer.mark("index");

    const auto udim = static_cast<std::size_t>(dim);
    std::vector<float> phone(static_cast<std::size_t>(count) * udim);
    // Each content row is written twice: frames 0 and 1 take row 0, frames 2 and 3 take row 1.
    for (int64_t j = 0; j < count; ++j)
        std::copy_n(blended.begin() + static_cast<std::ptrdiff_t>((j / 2) * dim), udim,
                    phone.begin() + static_cast<std::ptrdiff_t>(j * dim));

    // Semitones to a ratio: 12 doubles the frequency and -12 halves it. Unvoiced frames stay at 0,
    // which the protect step tests for.
    const float factor = std::pow(2.0f, static_cast<float>(options.transpose) / 12.0f);
    std::vector<float> f0(entry.f0.begin(), entry.f0.begin() + count);
    for (float& v : f0)
        v = v > 0.0f ? v * factor : 0.0f;
    std::vector<int64_t> pitch;
    std::vector<float> pitchf;
    coarsePitch(f0, pitch, pitchf);

    // Pulls unvoiced frames back towards the plain features: protect 0.33 keeps 33% of the blended
    // row and adds 67% of the plain one. Without a blend both rows are equal, so the step is
    // skipped.
    if (options.protect < 0.499f && blendApplied)
    {
        const float keep = std::max(options.protect, 0.0f);
        for (int64_t j = 0; j < count; ++j)
        {
            if (pitchf[static_cast<std::size_t>(j)] > 0.0f)
                continue;
            float* row = phone.data() + j * dim;
            const float* plain = entry.features.data() + (j / 2) * dim;
            for (int64_t c = 0; c < dim; ++c)
                row[c] = keep * row[c] + (1.0f - keep) * plain[c];
        }
    }

    const SynthChoice synth = chooseSynthesizer(*this, count);
    // A fixed-length model gets exactly its own length, a dynamic one at least 16 frames. Frames
    // added beyond count are padding; phone_lengths still carries count.
    int64_t fedFrames = count;
    if (synth.frames > 0)
        fedFrames = synth.frames;
    else if (models.dynamicSynth && count < 16)
        fedFrames = 16;
    count = std::min(count, fedFrames);
    phone.resize(static_cast<std::size_t>(fedFrames) * udim, 0.0f);
    pitch.resize(static_cast<std::size_t>(fedFrames), 1);
    pitchf.resize(static_cast<std::size_t>(fedFrames), 0.0f);
    const std::vector<float> noise = options.zeroNoise
                                         ? std::vector<float>(static_cast<std::size_t>(192 * fedFrames), 0.0f)
                                         : detail::synthNoise(fedFrames);
    const std::vector<int64_t> lengths{count};
    const std::vector<int64_t> speaker{options.speakerId};

    const OrtModel& synthModel = *synth.model;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    NamedInputs inputs;
    addFloatInput(synthModel, inputs, memory, "phone", phone, {1, fedFrames, dim});
    addInt64Input(synthModel, inputs, memory, "phone_lengths", lengths, {1});
    addInt64Input(synthModel, inputs, memory, "pitch", pitch, {1, fedFrames});
    addFloatInput(synthModel, inputs, memory, "pitchf", pitchf, {1, fedFrames});
    addInt64Input(synthModel, inputs, memory, "ds", speaker, {1});
    addFloatInput(synthModel, inputs, memory, "rnd", noise, {1, 192, fedFrames});
    if (inputs.size() != synthModel.inputNames.size())
        throw std::runtime_error(
            "synthesizer inputs don't match the standard RVC export (phone, phone_lengths, "
            "pitch, pitchf, ds, rnd); this model has: " +
            synthModel.inputNamesText());
    timer.mark("prep");

    std::vector<int64_t> outShape;
    std::vector<float> synthesized;
    // Only runs off the CPU wait for the accelerator; CPU runs of parallel windows may overlap.
    if (synthModel.provider != "CPU")
    {
        std::lock_guard accel(models.acceleratorMutex);
        synthesized = synthModel.run(inputs, outShape, &run.options);
    }
    else
        synthesized = synthModel.run(inputs, outShape, &run.options);
    timer.mark("synth");

    if (fedFrames > count && fedFrames > 0)
    {
        // Cuts off the sound of the padding. With 256 frames fed, 200 real and 102400 samples out,
        // a frame is 400 samples and 80000 remain.
        const std::size_t spf = synthesized.size() / static_cast<std::size_t>(fedFrames);
        if (spf > 0 && static_cast<std::size_t>(count) * spf < synthesized.size())
            synthesized.resize(static_cast<std::size_t>(count) * spf);
    }
    // Needs the trimmed length: 80000 samples over 200 frames imply 40000, whereas the untrimmed
    // 102400 would imply 51200 and snap to 48000.
    const double native =
        detail::snapNativeRate(static_cast<double>(synthesized.size()) * 100.0 / static_cast<double>(count));
    nativeRate = native;
    std::vector<float> result =
        resample(synthesized, native, outputRate, 1, [this] { return run.cancelled.load(); });
    timer.mark("rsOut");
    return result;
}
} // namespace talmira
