/*
 * Tests the byte accounting and the lookups of a cache that keeps window features and retrieval
 * results in two maps under one byte counter. Vector sizes are small and chosen so that the
 * expected totals can be worked out by hand at four bytes a float. One test sets the counter
 * directly to reach the budget, one stores twice under the same key, and one varies the key and
 * the length given to the lookups.
 */
#include "engine/FeatureCache.h"

#include <gtest/gtest.h>

using namespace talmira;

namespace
{
WindowFeatures entry(size_t features, size_t f0, int64_t sampleCount = 1600)
{
    WindowFeatures w;
    w.sampleCount = sampleCount;
    w.frames = 5;
    w.dim = 768;
    w.frameCount = static_cast<int64_t>(f0);
    w.features.assign(features, 0.5f);
    w.f0.assign(f0, 220.0f);
    return w;
}
} // namespace

TEST(FeatureCache, BudgetBoundaryClearsBothMapsBeforeTheNewEntry)
{
    struct Case
    {
        const char* what;
        uint64_t before; // payload already counted
        bool window;     // the insert goes to windows (else retrievals)
        bool cleared;
    };
    // The new entry's payload is 4 x (30 + 10) = 160 bytes either way.
    const Case cases[] = {
        {"window lands exactly on the budget", kFeatureCacheBudget - 160, true, false},
        {"window passes the budget by one byte", kFeatureCacheBudget - 159, true, true},
        {"retrieval lands exactly on the budget", kFeatureCacheBudget - 160, false, false},
        {"retrieval passes the budget by one byte", kFeatureCacheBudget - 159, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        FeatureCache cache;
        storeWindowFeatures(cache, 1, entry(3, 1));
        storeRetrieval(cache, 2, std::vector<float>(4, 1.0f));
        // Overwriting the counter reaches the budget without allocating that much memory. The two
        // small entries stay in their maps, which is how a clear becomes visible.
        cache.bytes = c.before;
        if (c.window)
            storeWindowFeatures(cache, 3, entry(30, 10));
        else
            storeRetrieval(cache, 3, std::vector<float>(40, 2.0f));
        // Budget - 160 + 160 is exactly the budget and is still allowed. Budget - 159 + 160 is one
        // byte over, so both maps are emptied and the new 160 bytes alone are counted.
        EXPECT_EQ(cache.bytes, c.cleared ? 160u : kFeatureCacheBudget);
        EXPECT_EQ(cache.windows.size() + cache.retrievals.size(), c.cleared ? 1u : 3u);
        EXPECT_EQ(cache.windows.count(1) + cache.retrievals.count(2), c.cleared ? 0u : 2u);
        EXPECT_EQ(c.window ? cache.windows.count(3) : cache.retrievals.count(3), 1u);
    }
}

TEST(FeatureCache, ReplacingAKeyCountsItsPayloadAgain)
{
    FeatureCache cache;
    storeWindowFeatures(cache, 7, entry(100, 20));
    storeWindowFeatures(cache, 7, entry(10, 2));
    EXPECT_EQ(cache.windows.size(), 1u);
    // The replaced entry's 480 bytes stay in the count beside the new 48, giving 528, so the
    // counter can exceed what the maps really hold.
    EXPECT_EQ(cache.bytes, 4u * 120 + 4u * 12);
    ASSERT_TRUE(findWindowFeatures(cache, 7, 1600));
    EXPECT_EQ(findWindowFeatures(cache, 7, 1600)->features.size(), 10u);

    // Key 7 is also taken in the windows map; the two kinds of entry do not collide.
    storeRetrieval(cache, 7, std::vector<float>(8, 1.0f));
    storeRetrieval(cache, 7, std::vector<float>(8, 3.0f));
    EXPECT_EQ(cache.bytes, 4u * 120 + 4u * 12 + 4u * 16);
    EXPECT_EQ(*findRetrieval(cache, 7, 8), std::vector<float>(8, 3.0f));
}

TEST(FeatureCache, LookupsHitOnlyOnTheRecordedLength)
{
    FeatureCache cache;
    EXPECT_EQ(cache.bytes, 0u);
    EXPECT_FALSE(findWindowFeatures(cache, 1, 1600));
    storeWindowFeatures(cache, 1, entry(4, 2, 1600));
    storeRetrieval(cache, 1, std::vector<float>(6, 1.0f));
    EXPECT_FALSE(findWindowFeatures(cache, 1, 1601)); // same key, another window length
    EXPECT_FALSE(findRetrieval(cache, 1, 5));
    EXPECT_FALSE(findWindowFeatures(cache, 2, 1600));
    const auto hit = findWindowFeatures(cache, 1, 1600);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->f0, std::vector<float>(2, 220.0f));
    EXPECT_TRUE(findRetrieval(cache, 1, 6));
}
