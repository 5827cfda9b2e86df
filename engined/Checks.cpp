#include "engined/Checks.h"

#include "engined/Protocol.h"
#include "platform/Files.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace talmira
{
namespace
{
constexpr double kMinRate = 1000.0;
constexpr double kMaxInputRate = 1.0e6;
constexpr double kMaxOutputSamples = 2147483647.0; // output positions are 32-bit

struct PathField
{
    std::size_t index;
    const char* what;
};

constexpr PathField kConvertPaths[] = {
    {2, "input"}, {4, "content encoder"}, {5, "synthesizer"}, {6, "pitch model"}, {7, "index bank"}};
constexpr PathField kBakePaths[] = {{2, "checkpoint"}, {3, "skeleton"}};
constexpr PathField kBankPaths[] = {{2, "faiss index"}};

template <std::size_t N>
void checkAll(const std::vector<std::string>& fields, const PathField (&paths)[N])
{
    for (const PathField& field : paths)
    {
        if (field.index < fields.size())
            refuseNonRegularFile(optionalPath(fields[field.index]), field.what);
    }
}

std::string hertz(double rate)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6g Hz", rate);
    return text;
}
} // namespace

void checkRequestFiles(const std::vector<std::string>& fields)
{
    if (fields.empty())
        return;
    if (fields[0] == "CONVERT")
        checkAll(fields, kConvertPaths);
    else if (fields[0] == "BAKE")
        checkAll(fields, kBakePaths);
    else if (fields[0] == "BANK")
        checkAll(fields, kBankPaths);
}

void checkConversionBounds(double inputRate, std::size_t inputSamples, double outputRate)
{
    if (!(inputRate >= kMinRate && inputRate <= kMaxInputRate))
        throw std::runtime_error("input sample rate out of range (1 kHz to 1 MHz): " + hertz(inputRate));
    if (outputRate > 0.0 && outputRate < kMinRate)
        throw std::runtime_error("output sample rate below 1 kHz: " + hertz(outputRate));
    const double rate = outputRate > 0.0 ? outputRate : inputRate;
    const double outputSamples = std::round(static_cast<double>(inputSamples) * rate / inputRate);
    if (outputSamples > kMaxOutputSamples)
        throw std::runtime_error("output too long: " + std::to_string(static_cast<long long>(outputSamples)) +
                                 " samples (at most 2^31 - 1)");
}

void checkFiniteOutput(const std::vector<float>& audio)
{
    for (const float sample : audio)
    {
        if (!std::isfinite(sample))
            throw std::runtime_error("conversion produced non-finite samples");
    }
}
} // namespace talmira
