#pragma once

// Content features, F0 tracks and retrieved neighbour features per window input, shared by every
// pipeline of a process so converting the same audio again skips the expensive models.
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace talmira
{
struct WindowFeatures
{
    int64_t sampleCount = 0;     // samples of the window input; a lookup hits only when it matches
    int64_t frames = 0;          // content-feature frames
    int64_t dim = 0;             // content-feature width
    int64_t frameCount = 0;      // 10 ms synthesis frames
    std::vector<float> features; // frames x dim, frame by frame
    std::vector<float> f0;       // frameCount values in Hz (0 = unvoiced), before transposition
};

// Payload budget, counted as 4 bytes per stored float; passing it empties the whole cache.
constexpr uint64_t kFeatureCacheBudget = 0x10000000; // 256 MiB

struct FeatureCache
{
    FeatureCache();
    ~FeatureCache();

    std::unordered_map<uint64_t, WindowFeatures> windows;
    std::unordered_map<uint64_t, std::vector<float>> retrievals;
    uint64_t bytes = 0; // payload inserted since the last clearing
    std::mutex mutex;   // guards both maps and bytes
};

// The budget rule, with cache.mutex held: empties both maps when bytes + payload would pass the
// budget, then counts payload.
void chargeFeatureCache(FeatureCache& cache, uint64_t payload);

// Lookups copy the entry out; stores apply the budget rule and replace an entry of the same key.
// Each takes cache.mutex for its own duration only.
std::optional<WindowFeatures> findWindowFeatures(FeatureCache& cache, uint64_t key, int64_t sampleCount);
void storeWindowFeatures(FeatureCache& cache, uint64_t key, WindowFeatures entry);
std::optional<std::vector<float>> findRetrieval(FeatureCache& cache, uint64_t key, size_t size);
void storeRetrieval(FeatureCache& cache, uint64_t key, std::vector<float> retrieved);
} // namespace talmira
