#pragma once

// The element generator of tools/reference/knn_faiss.py (splitmix64 of the element index, as a
// 24-bit float), so C++ tests and benchmarks fill the same banks the faiss reference searches.
#include <cstdint>

namespace talmira::detail
{
inline float knnReferenceValue(uint64_t seed, uint64_t index)
{
    uint64_t z = index + (seed << 40) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 40) / 16777216.0 - 0.5);
}
} // namespace talmira::detail
