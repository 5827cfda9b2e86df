#pragma once

// Shared by the pipeline tests: model paths, scoped environment variables, test signals and measures.
#include "engine/Pipeline.h"
#include "tests/ScopedEnv.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talmira::test
{
inline std::string model(const std::string& name)
{
    return std::string(TALMIRA_TEST_MODELS_DIR) + "/" + name + ".onnx";
}

// A fresh folder under the system's temporary folder, removed with its contents at the scope's end.
class TempFolder
{
  public:
    explicit TempFolder(const std::string& tag)
    {
        path_ = std::filesystem::temp_directory_path() /
                ("kesta-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string path() const { return path_.string(); }

  private:
    static int& counter()
    {
        static int value = 0;
        return value;
    }
    std::filesystem::path path_;
};

// The optimized-model cache of every pipeline a test builds goes to a folder of its own.
struct IsolatedAppData
{
    TempFolder folder{"appdata"};
    ScopedEnv appData{"APPDATA", folder.path().c_str()};
};

// A voiced, syllable-like test signal: harmonics of a gliding 110-220 Hz tone under a slow envelope
// that dips to quiet between syllables, like speech.
inline std::vector<float> voiceLike(double seconds, double rate, double amplitude = 0.3)
{
    const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 150.0 + 40.0 * std::sin(2.0 * M_PI * 0.3 * t);
        phase += 2.0 * M_PI * f0 / rate;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(h * phase) / h;
        const double syllable = 0.55 + 0.45 * std::sin(2.0 * M_PI * 2.1 * t);
        x[i] = static_cast<float>(amplitude * 0.5 * v * syllable * syllable);
    }
    return x;
}

// 10 log10 of reference energy over the energy of the difference, over [from, to).
inline double snrDb(const std::vector<float>& reference, const std::vector<float>& test, std::size_t from = 0,
                    std::size_t to = SIZE_MAX)
{
    to = std::min({to, reference.size(), test.size()});
    double signal = 0.0, noise = 0.0;
    for (std::size_t i = from; i < to; ++i)
    {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double d = static_cast<double>(reference[i]) - test[i];
        noise += d * d;
    }
    return 10.0 * std::log10((signal + 1e-30) / (noise + 1e-30));
}
} // namespace talmira::test
