#pragma once

// Pieces of the window conversion that stand on their own: the synthesizer's length variants, the
// window key, the synthesizer's noise, the native-rate snap and the variant list.
#include "engine/OrtModel.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talmira
{
// A fixed-length synthesizer variant, loaded on first use.
struct SynthVariant
{
    std::string path;
    int32_t frames = 0; // the number after the last "_b" of the file name
    std::unique_ptr<OrtModel> model;
    int32_t modelFrames = 0; // 0 until loaded, then the model's fixed length, -1 when unusable
};

namespace detail
{
constexpr uint64_t kHashBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kHashPrime = 0x100000001b3ull;

// FNV-1a style steps over raw bytes, and over one whole 64-bit value.
uint64_t hashBytes(uint64_t hash, const void* data, std::size_t size);
inline uint64_t hashWord(uint64_t hash, uint64_t value)
{
    return (hash ^ value) * kHashPrime;
}

// The file's path bytes, size and modification time (0 for what cannot be read), byte by byte.
uint64_t hashFileIdentity(uint64_t hash, const std::string& path);

// Key of a window's features: its samples, the input rate, the conditioning flag and the identity of
// the models that made them.
uint64_t windowHash(const std::vector<float>& input, double inputRate, bool conditioning,
                    uint64_t modelIdentity);

// The "rnd" input of g frames: 192 x g standard normal values x 0.66666 from mt19937(1234), polar method.
std::vector<float> synthNoise(int64_t frames);

// The nearest of the synthesizer rates 16000 ... 48000; a tie goes to the lower one.
double snapNativeRate(double impliedRate);

struct VariantList
{
    std::string dynamicPath;         // the last entry ending "_dyn.onnx", or ""
    std::vector<SynthVariant> fixed; // sorted by frames, ascending
};
VariantList parseVariantList(const std::string& list);
} // namespace detail
} // namespace talmira
