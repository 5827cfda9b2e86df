#include "engine/Pipeline.h"

#include "engine/FeatureCache.h"
#include "engine/OrtModel.h"
#include "engine/Pitch.h"

#include <stdexcept>

namespace talmira
{
Pipeline::Pipeline(const std::string&, const std::string&, const std::string&, const std::string&,
                   const PipelineOptions& opts, const std::string&, std::shared_ptr<FeatureCache> cache,
                   std::shared_ptr<OrtModel>, std::shared_ptr<OrtModel>, Ort::Env* environment)
    : options(opts), env(environment), featureCache(std::move(cache))
{
    throw std::runtime_error("pipeline not available yet");
}

Pipeline::~Pipeline() = default;

ProcessResult Pipeline::process(const std::vector<float>&, double, const ProcessCallbacks&)
{
    throw std::runtime_error("pipeline not available yet");
}

ProcessResult Pipeline::processPlain(const std::vector<float>&, double, const ProcessCallbacks&)
{
    throw std::runtime_error("pipeline not available yet");
}

std::vector<float> Pipeline::processWindow(const std::vector<float>&, double, double, double&,
                                           std::vector<float>*)
{
    throw std::runtime_error("pipeline not available yet");
}

void Pipeline::cancel()
{
    cancelled.store(true);
}

std::string Pipeline::providerName() const
{
    return synthesizer ? synthesizer->provider : std::string("CPU");
}

void Pipeline::shrinkArenas() {}
void Pipeline::loadIndexBank(const std::string&) {}
void Pipeline::blendIndex(std::vector<float>&, int64_t, int64_t, uint64_t) {}
std::vector<float> Pipeline::searchKnn(const std::vector<float>&, int64_t, int64_t)
{
    return {};
}
std::vector<float> Pipeline::searchKnnScalar(const std::vector<float>&, int64_t, int64_t) const
{
    return {};
}
} // namespace talmira
