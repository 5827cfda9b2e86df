/*
 * Keeps computed vectors in two maps that share one byte count and one mutex. Each store measures
 * its payload, locks, charges it through chargeFeatureCache and only then inserts, so a clearing
 * never removes the entry being stored. Lookups hand out copies, which stay valid when another
 * thread clears the maps.
 */
#include "engine/FeatureCache.h"

namespace talmira
{
FeatureCache::FeatureCache() = default;
FeatureCache::~FeatureCache() = default;

void chargeFeatureCache(FeatureCache& cache, uint64_t payload)
{
    // No eviction of single entries: passing the budget drops everything at once.
    if (cache.bytes + payload > kFeatureCacheBudget)
    {
        cache.windows.clear();
        cache.retrievals.clear();
        cache.bytes = 0;
    }
    // Replacing an entry charges it in full with no refund: storing 1 MiB twice under one key
    // counts 2 MiB.
    cache.bytes += payload;
}

std::optional<WindowFeatures> findWindowFeatures(FeatureCache& cache, uint64_t key, int64_t sampleCount)
{
    std::lock_guard lock(cache.mutex);
    auto it = cache.windows.find(key);
    // The length check turns a key collision between inputs of different length into a miss.
    if (it == cache.windows.end() || it->second.sampleCount != sampleCount)
        return std::nullopt;
    return it->second;
}

void storeWindowFeatures(FeatureCache& cache, uint64_t key, WindowFeatures entry)
{
    const uint64_t payload = 4 * static_cast<uint64_t>(entry.features.size() + entry.f0.size());
    std::lock_guard lock(cache.mutex);
    chargeFeatureCache(cache, payload);
    cache.windows.insert_or_assign(key, std::move(entry));
}

std::optional<std::vector<float>> findRetrieval(FeatureCache& cache, uint64_t key, size_t size)
{
    std::lock_guard lock(cache.mutex);
    auto it = cache.retrievals.find(key);
    if (it == cache.retrievals.end() || it->second.size() != size)
        return std::nullopt;
    return it->second;
}

void storeRetrieval(FeatureCache& cache, uint64_t key, std::vector<float> retrieved)
{
    const uint64_t payload = 4 * static_cast<uint64_t>(retrieved.size());
    std::lock_guard lock(cache.mutex);
    chargeFeatureCache(cache, payload);
    cache.retrievals.insert_or_assign(key, std::move(retrieved));
}
} // namespace talmira
