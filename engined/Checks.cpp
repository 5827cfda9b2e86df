/*
 * Refuses bad requests by throwing, with a message the handlers pass on as their error reply; a
 * check that passes changes nothing. A conversion has its paths checked first, its rates and
 * length once the input is read, and its samples before they are written.
 */
#include "engined/Checks.h"

#include "engined/Protocol.h"
#include "platform/Files.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace talmira
{
namespace
{
constexpr double kMinRate = 1000.0;
constexpr double kMaxInputRate = 1.0e6;
constexpr double kMaxOutputSamples = 2147483647.0; // output positions are 32-bit

// Each path a request reads, with the name its error gives it.
void checkPaths(std::initializer_list<std::pair<const std::string*, const char*>> paths)
{
    for (const auto& [path, what] : paths)
        refuseNonRegularFile(*path, what);
}

// Six significant digits keep the message short: 500 becomes "500 Hz" and 2000000 becomes "2e+06
// Hz".
std::string hertz(double rate)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6g Hz", rate);
    return text;
}
} // namespace

void checkRequestFiles(const ConvertRequest& request)
{
    checkPaths({{&request.input, "input"},
                {&request.contentModel, "content encoder"},
                {&request.voiceModel, "synthesizer"},
                {&request.pitchModel, "pitch model"},
                {&request.indexBank, "index bank"}});
}

void checkRequestFiles(const BakeRequest& request)
{
    checkPaths({{&request.checkpoint, "checkpoint"}, {&request.skeleton, "skeleton"}});
}

void checkRequestFiles(const BankRequest& request)
{
    checkPaths({{&request.faissIndex, "faiss index"}});
}

void checkConversionBounds(double inputRate, std::size_t inputSamples, double outputRate)
{
    // The negated range also refuses a NaN, which fails both comparisons, and it keeps the
    // division by inputRate below away from zero.
    if (!(inputRate >= kMinRate && inputRate <= kMaxInputRate))
        throw std::runtime_error("input sample rate out of range (1 kHz to 1 MHz): " + hertz(inputRate));
    if (outputRate > 0.0 && outputRate < kMinRate)
        throw std::runtime_error("output sample rate below 1 kHz: " + hertz(outputRate));
    const double rate = outputRate > 0.0 ? outputRate : inputRate;
    // Worked out in double so that a huge product cannot wrap: 480000 samples at 48000 Hz, asked
    // for at 16000 Hz, give 160000.
    const double outputSamples = std::round(static_cast<double>(inputSamples) * rate / inputRate);
    if (outputSamples > kMaxOutputSamples)
        throw std::runtime_error("output too long: " + std::to_string(static_cast<long long>(outputSamples)) +
                                 " samples (at most 2^31 - 1)");
}

void checkFiniteOutput(const std::vector<float>& audio)
{
    for (const float sample : audio)
    {
        // An empty result passes, as there is no sample to refuse.
        if (!std::isfinite(sample))
            throw std::runtime_error("conversion produced non-finite samples");
    }
}
} // namespace talmira
