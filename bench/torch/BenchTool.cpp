// Helpers of the realistic-size benchmark that must run the engine's own code:
//   plan IN.wav OUTDIR WINDOW_SECONDS   the engine's window plan, each window written as the 16 kHz
//                                       model input (OUTDIR/window_NNNN.f32) for the PyTorch reference
//   synth MODEL INDIR THREADS           one synthesizer run through the engine's model wrapper on the
//                                       inputs in INDIR (*.bin); writes INDIR/kesta_audio.f32
//   matmul MODEL THREADS N REPS         a large single-precision product in ONNX Runtime: GFLOP/s
#include "engine/Conditioning.h"
#include "engine/OrtModel.h"
#include "engine/Resampler.h"

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// Reads a whole sound file, averages its channels to mono and hands back the sample rate through
// the reference. Throws when the file cannot be opened.
std::vector<float> readMono(const std::string& path, double& rate)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error("could not read " + path);
    // libsndfile delivers interleaved samples, so the buffer holds frames times channels values.
    std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(info.frames, 0.0f);
    for (sf_count_t i = 0; i < info.frames; ++i)
        for (int c = 0; c < info.channels; ++c)
            mono[i] += frames[i * info.channels + c] / info.channels;
    rate = info.samplerate;
    return mono;
}

// Loads a headerless file of T values in the machine's own byte order. The stream is opened at its
// end so that its position gives the size.
template <typename T>
std::vector<T> readRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("could not read " + path);
    // The division drops an incomplete last element: 10 bytes read as float give two values.
    std::vector<T> data(static_cast<size_t>(in.tellg()) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
    return data;
}

void writeRaw(const std::string& path, const std::vector<float>& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
}

// Mirrors the engine's conditioning path up to the window inputs, then its 16 kHz front end.
int plan(const std::string& wav, const std::string& outDir, double windowSeconds)
{
    double r = 0;
    const std::vector<float> audio = readMono(wav, r);
    std::vector<float> s = talmira::denoise(audio, r, 12.0);
    // An empty result from the denoiser means the recording is used as it is.
    if (s.empty())
        s = audio;
    const talmira::LevelAnalysis levels = talmira::analyzeLevels(s, r);
    const std::vector<talmira::LivePiece> pieces = talmira::findLivePieces(s, levels);
    std::vector<float> live;
    // The pieces are joined end to end, so everything from here on is indexed in the spliced
    // signal, not in the recording.
    for (const auto& p : pieces)
        live.insert(live.end(), s.begin() + p.start, s.begin() + p.end);
    // Must come before the uses of front() and back() below, which need at least one piece.
    if (pieces.empty())
    {
        std::cout << "0 windows\n";
        return 0;
    }
    talmira::LevelAnalysis liveLevels = talmira::analyzeLevels(live, r);
    // The thresholds of the whole recording are kept, so a given level counts as live or dead just
    // as it did when the pieces were found.
    liveLevels.liveThreshold = levels.liveThreshold;
    liveLevels.deadThreshold = levels.deadThreshold;
    talmira::LivePiece one{};
    one.start = 0;
    one.end = live.size();
    // The spliced signal touches the recording's start only if its first piece begins at sample 0;
    // the end is treated likewise.
    one.atSignalStart = pieces.front().atSignalStart && pieces.front().start == 0;
    one.atSignalEnd = pieces.back().atSignalEnd && pieces.back().end == s.size();
    // Zero stands for any window length that is not positive. Otherwise 10 s at 44.1 kHz become
    // 441,000 samples.
    const auto w = static_cast<uint64_t>(windowSeconds > 0 ? std::llround(r * windowSeconds) : 0);
    const auto windows = talmira::planWindows({one}, liveLevels, live.size(), r, w);
    double seconds16k = 0;
    for (size_t i = 0; i < windows.size(); ++i)
    {
        const auto& pw = windows[i];
        // The values are unsigned, so this relies on contextBefore being no larger than start, and
        // on b staying within the live signal.
        const uint64_t a = pw.start - pw.contextBefore, b = pw.end + pw.contextAfter;
        std::vector<float> in;
        // Mirrors the signal around its first sample without repeating it: with a = 0 and
        // padBefore = 3 this adds live[3], live[2], live[1], and live[0] follows.
        for (uint64_t k = pw.padBefore; k >= 1; --k)
            in.push_back(live[a + k]);
        in.insert(in.end(), live.begin() + static_cast<std::ptrdiff_t>(a),
                  live.begin() + static_cast<std::ptrdiff_t>(b));
        // The same mirroring at the end. It starts at k = 2 because live[b - 1] is already the
        // last sample: padAfter = 3 adds live[b - 2], live[b - 3], live[b - 4].
        for (uint64_t k = 2; k <= pw.padAfter + 1; ++k)
            in.push_back(live[b - k]);
        std::vector<float> y = talmira::resample(in, r, 16000.0, 0);
        // The filter is made for 16 kHz samples, so it has to follow the resampling.
        talmira::highPass16k(y);
        seconds16k += y.size() / 16000.0;
        char name[64];
        // The zero padding keeps the names in window order when sorted, up to 10,000 windows. The
        // output directory must exist already, since opening a file does not create it.
        std::snprintf(name, sizeof name, "/window_%04zu.f32", i);
        writeRaw(outDir + name, y);
    }
    std::cout << windows.size() << " windows, " << seconds16k << " s of model input from " << live.size() / r
              << " s live of " << audio.size() / r << " s\n";
    return 0;
}

int synth(const std::string& model, const std::string& dir, int threads)
{
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
    talmira::OrtModel m(env, model, threads, 2, "");
    auto phone = readRaw<float>(dir + "/phone.bin");
    auto pitch = readRaw<int64_t>(dir + "/pitch.bin");
    auto pitchf = readRaw<float>(dir + "/pitchf.bin");
    auto rnd = readRaw<float>(dir + "/rnd.bin");
    // The length of pitchf.bin sets the frame count for all inputs, and it must not be zero
    // because it divides the phone size. With 500 frames, 384,000 phone values give a width of
    // 768.
    const auto g = static_cast<int64_t>(pitchf.size());
    std::vector<int64_t> lengths{g}, ds{0};
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    talmira::NamedInputs inputs;
    talmira::addFloatInput(m, inputs, memory, "phone", phone, {1, g, static_cast<int64_t>(phone.size()) / g});
    talmira::addInt64Input(m, inputs, memory, "phone_lengths", lengths, {1});
    talmira::addInt64Input(m, inputs, memory, "pitch", pitch, {1, g});
    talmira::addFloatInput(m, inputs, memory, "pitchf", pitchf, {1, g});
    talmira::addInt64Input(m, inputs, memory, "ds", ds, {1});
    // rnd.bin has to hold 192 values for each frame to fit this shape.
    talmira::addFloatInput(m, inputs, memory, "rnd", rnd, {1, 192, g});
    std::vector<int64_t> shape;
    writeRaw(dir + "/kesta_audio.f32", m.run(inputs, shape));
    return 0;
}

int matmul(const std::string& model, int threads, int64_t n, int reps)
{
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
    talmira::OrtModel m(env, model, threads, 2, "");
    // Constant contents are enough, since a dense product takes the same number of operations
    // whatever the values.
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f);
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    double best = 1e30;
    // One extra run goes first as a warm-up and is left out of the best time, so reps must be at
    // least 1 for a measured result.
    for (int i = 0; i < reps + 1; ++i)
    {
        talmira::NamedInputs inputs;
        talmira::addFloatInput(m, inputs, memory, "a", a, {n, n});
        talmira::addFloatInput(m, inputs, memory, "b", b, {n, n});
        std::vector<int64_t> shape;
        const auto t0 = std::chrono::steady_clock::now();
        m.run(inputs, shape);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (i > 0 && s < best)
            best = s;
    }
    // A product takes n cubed multiplications and as many additions. For n = 1000 in 0.02 s that
    // is 2e9 / 0.02, or 100 GFLOP/s. Starting with 2.0 makes the whole chain floating point, so a
    // large n cannot overflow.
    std::cout << 2.0 * n * n * n / best / 1e9 << "\n";
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        talmira::detail::initOrtApi();
        // A mode runs only with its exact argument count; anything else prints the usage and
        // returns 2. Exceptions, including those for unreadable numbers, end in the handler with
        // 1.
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "plan" && argc == 5)
            return plan(argv[2], argv[3], std::stod(argv[4]));
        if (mode == "synth" && argc == 5)
            return synth(argv[2], argv[3], std::stoi(argv[4]));
        if (mode == "matmul" && argc == 6)
            return matmul(argv[2], std::stoi(argv[3]), std::stoll(argv[4]), std::stoi(argv[5]));
        std::cerr << "usage: bench_realistic plan IN.wav OUTDIR WINDOW_SECONDS | synth MODEL INDIR THREADS"
                     " | matmul MODEL THREADS N REPS\n";
        return 2;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_realistic: " << e.what() << "\n";
        return 1;
    }
}
