#pragma once

// What the job loop owns for the whole run and hands to the CONVERT handler.
#include "engine/OrtApi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/FeatureCache.h"
#include "engine/Pipeline.h"

namespace talmira
{
struct PipelineCacheEntry
{
    std::string key;
    std::unique_ptr<Pipeline> pipeline;
    std::uint64_t lastUse = 0;
};

struct EngineState
{
    // Creates the ONNX Runtime environment; initOrtApi must have run.
    EngineState();
    // Cached pipelines go first, then the feature cache, and the environment last.
    ~EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    Ort::Env env;
    std::vector<PipelineCacheEntry> pipelines;
    std::uint64_t useCounter = 0;
    std::shared_ptr<FeatureCache> featureCache;
    std::string contentKey;
    std::string pitchKey;
    std::int32_t threadsKey = 0;
};

namespace detail
{
// Stops the running conversion at once (Pipeline::cancel); does nothing while none runs.
void cancelRunningJob();

// Gives the cached pipelines' arena memory back; returns how many pipelines were trimmed.
std::size_t trimIdlePipelines(EngineState& state);
} // namespace detail
} // namespace talmira
