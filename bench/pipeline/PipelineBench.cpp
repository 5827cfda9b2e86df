// Figures of the voice conversion pipeline with the generated test models (so they measure the engine's
// own overhead, not a real voice model's):
//   peak memory converting a 1, 10 and 30-minute take, each in a process of its own (a peak never falls);
//   real-time factor of Pipeline::process on a 60 s 48 kHz take
//   with 1 and 3 window workers; the speed-up of a cached re-conversion; the kNN search time per window
//   against faiss's flat search on the same 131,072 x 768 bank.
// Usage: talmira_pipeline_bench [kNN threads, default 4]
//        talmira_pipeline_bench peak MINUTES   (one take's peak, as a line of numbers)
#include "engine/KnnModel.h"
#include "engine/Pipeline.h"
#include "engine/Retrieval.h"
#include "tools/reference/KnnData.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace talmira;
using Clock = std::chrono::steady_clock;

std::string model(const char* name)
{
    return std::string(TALMIRA_TEST_MODELS_DIR) + "/" + name + ".onnx";
}

// The samples depend on nothing but length and rate, so repeated calls give identical takes. The
// level stays below 0.15 times the sum of 1/h for h = 1 to 8, about 0.41.
std::vector<float> take(double seconds, double rate)
{
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        // The phase is summed step by step because the pitch moves between 110 and 190 Hz;
        // multiplying the momentary frequency by t instead would distort the pitch more and more
        // as t grows. The harmonics use multiples of this one phase and so stay locked to the
        // fundamental.
        phase += 2.0 * M_PI * (150.0 + 40.0 * std::sin(2.0 * M_PI * 0.3 * t)) / rate;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(h * phase) / h;
        const double syllable = 0.55 + 0.45 * std::sin(2.0 * M_PI * 2.1 * t);
        // A pause of 0.7 s every 6 s, as in speech.
        const double pause = std::fmod(t, 6.0) > 5.3 ? 0.0 : 1.0;
        x[i] = static_cast<float>(0.15 * v * syllable * syllable * pause);
    }
    return x;
}

// ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::unique_ptr<Pipeline> makePipeline(int threads)
{
    PipelineOptions o;
    o.windowSeconds = 10.0;
    o.threads = threads;
    return std::make_unique<Pipeline>(model("content_768_3d"), model("passthrough"), model("rmvpe_mel"), "",
                                      o);
}

// Times one conversion. x is taken by value: a caller that passes an lvalue pays for the copy
// before the clock starts, and one that moves its samples in keeps no second copy. windows is
// written only when given.
double secondsOf(Pipeline& p, std::vector<float> x, double rate, int* windows = nullptr)
{
    const auto t = Clock::now();
    // The take is handed over, as the engine program hands over the samples it read.
    const ProcessResult r = p.process(std::move(x), rate, {});
    if (windows)
        *windows = r.windowCount;
    return std::chrono::duration<double>(Clock::now() - t).count();
}

float valueAt(uint64_t seed, uint64_t index)
{
    return detail::knnReferenceValue(seed, index);
}

// Runs the reference script in a child process and reads the first number it prints as seconds.
// Returns -1 when the pipe cannot be opened or no number comes back, so a caller must test the
// result before dividing by it.
double faissSeconds(int64_t rows, int64_t dim, int64_t frames, int threads)
{
    const std::string command = "OMP_NUM_THREADS=" + std::to_string(threads) + " " + TALMIRA_PYTHON + " " +
                                TALMIRA_SOURCE_DIR + "/tools/reference/knn_faiss.py " + std::to_string(rows) +
                                " " + std::to_string(dim) + " " + std::to_string(frames) + " 1 --time " +
                                std::to_string(threads);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    double seconds = -1.0;
    if (!pipe || std::fscanf(pipe.get(), "%lf", &seconds) != 1)
        return -1.0;
    return seconds;
}

void knnFigures(int threads)
{
    const int64_t rows = 131072, dim = 768, frames = 500; // a 10 s window: 500 content frames
    std::vector<float> bank(static_cast<std::size_t>(rows * dim)), q(static_cast<std::size_t>(frames * dim));
    for (std::size_t i = 0; i < bank.size(); ++i)
        bank[i] = valueAt(1, i);
    for (std::size_t i = 0; i < q.size(); ++i)
        q[i] = valueAt(2, i);
    const std::vector<float> norms = bankRowNorms(bank, rows, dim);
    // The view is given raw pointers into bank and norms, so both vectors must stay alive and keep
    // their size while it is in use.
    const BankView view{bank.data(), norms.data(), rows, dim};
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
    Ort::Session session = makeKnnSession(env, threads);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i)
    {
        const auto t = Clock::now();
        const auto means =
            neighbourMeans(view, q, frames, knnNeighboursGraph(session, nullptr, view, q, frames));
        times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    // After sorting, index 2 of the five runs is the median, so a slow first run does not shift
    // the figure.
    std::sort(times.begin(), times.end());
    const double ours = times[2];
    const double faiss = faissSeconds(rows, dim, frames, threads);
    std::printf(
        "kNN per 10 s window (%lld frames, 131,072 x 768 bank, %d threads): graph %.1f ms, faiss flat "
        "%.1f ms, ratio %.2f\n",
        static_cast<long long>(frames), threads, ours * 1000.0, faiss * 1000.0,
        faiss > 0.0 ? ours / faiss : 0.0);
    // The scalar search runs on the first 50 of the 500 frames and is scaled up by 500 / 50 = 10:
    // 0.8 s measured is reported as 8000 ms.
    const auto t = Clock::now();
    neighbourMeans(view, q, 50, knnNeighboursScalar(view, q, 50));
    const double scalar = std::chrono::duration<double>(Clock::now() - t).count() * frames / 50.0;
    std::printf("kNN scalar search per 10 s window (1 thread): %.0f ms\n", scalar * 1000.0);
}

// Converts one take of the given length in this process; prints "peak before windows seconds".
int peakOfTake(double minutes)
{
    const double rate = 48000.0;
    // A 30-minute take is 86,400,000 samples, about 330 MiB, so it is moved on into secondsOf
    // below: a copy would count towards the peak.
    std::vector<float> x = take(minutes * 60.0, rate);
    auto p = makePipeline(1);
    const double before = peakMegabytes();
    int windows = 0;
    const double seconds = secondsOf(*p, std::move(x), rate, &windows);
    std::printf("%.1f %.1f %d %.2f\n", peakMegabytes(), before, windows, seconds);
    return 0;
}

void peakFigures(const std::string& self)
{
    double peaks[2] = {0.0, 0.0};
    const double lengths[3] = {1.0, 10.0, 30.0};
    for (int i = 0; i < 3; ++i)
    {
        // Single quotes keep a path with spaces as one shell word. The child takes the "peak"
        // branch of main, and the scan below must read its four numbers in the order peakOfTake
        // prints them.
        const std::string command = "'" + self + "' peak " + std::to_string(lengths[i]);
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        double peak = 0.0, before = 0.0, seconds = 0.0;
        int windows = 0;
        if (!pipe || std::fscanf(pipe.get(), "%lf %lf %d %lf", &peak, &before, &windows, &seconds) != 4)
        {
            std::printf("%.0f-minute take: failed\n", lengths[i]);
            continue;
        }
        std::printf(
            "%2.0f-minute 48 kHz take: peak memory %.0f MiB (%.0f MiB before converting: the take and "
            "models), %d windows, %.1f s\n",
            lengths[i], peak, before, windows, seconds);
        if (i == 0)
            peaks[0] = peak;
        if (i == 2)
            peaks[1] = peak;
    }
    // The two takes differ by 29 minutes, and memory that does not depend on length cancels out:
    // peaks of 150 and 440 MiB give 10.0 MiB per minute. A failed take leaves its slot at 0, and
    // the line is then left out.
    if (peaks[0] > 0.0 && peaks[1] > 0.0)
        std::printf("peak memory per minute of take (1 to 30 minutes): %.1f MiB\n",
                    (peaks[1] - peaks[0]) / 29.0);
}
} // namespace

int main(int argc, char** argv)
{
    detail::initOrtApi();
    // Set before either mode runs, so that the children started by peakFigures inherit the same
    // directory. A child returns before the removal at the end of main and leaves it to the
    // parent.
    const auto cacheDir = std::filesystem::temp_directory_path() / "kesta-pipeline-bench";
    ::setenv("APPDATA", cacheDir.c_str(), 1);
    if (argc == 3 && std::string(argv[1]) == "peak")
        return peakOfTake(std::atof(argv[2]));
    const int knnThreads = argc > 1 ? std::atoi(argv[1]) : 4;
    const double rate = 48000.0;
    peakFigures(std::filesystem::read_symlink("/proc/self/exe").string());

    const std::vector<float> minute = take(60.0, rate);
    for (int workers : {1, 3})
    {
        if (workers == 1)
            ::setenv("TALMIRA_NO_PARALLEL", "1", 1);
        else
            ::unsetenv("TALMIRA_NO_PARALLEL");
        auto p = makePipeline(1);
        int windows = 0;
        // Both calls use the same Pipeline and copies of the same samples, so the second can be
        // answered from the cache. An RTF below 1 is faster than real time: 3 s for the 60 s take
        // gives 0.05.
        const double first = secondsOf(*p, minute, rate, &windows);
        const double cached = secondsOf(*p, minute, rate);
        std::printf("60 s 48 kHz take, %d worker(s), %d windows: RTF %.4f (%.2f s); cached re-conversion "
                    "%.2f s, speed-up %.1fx\n",
                    workers, windows, first / 60.0, first, cached, first / cached);
    }
    knnFigures(knnThreads);
    std::error_code ignored;
    std::filesystem::remove_all(cacheDir, ignored);
    return 0;
}
