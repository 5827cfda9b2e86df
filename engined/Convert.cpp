#include "engined/EngineState.h"
#include "engined/Jobs.h"
#include "engined/Protocol.h"

namespace talmira
{
EngineState::EngineState() : env(ORT_LOGGING_LEVEL_WARNING, "talmira-engined")
{
    Ort::ThrowOnError(Ort::GetApi().SetLanguageProjection(env, ORT_PROJECTION_CPLUSPLUS));
#ifdef TALMIRA_ENGINED_HAVE_FEATURE_CACHE
    featureCache = std::make_shared<FeatureCache>();
#endif
}

EngineState::~EngineState()
{
#ifdef TALMIRA_ENGINED_HAVE_PIPELINE
    pipelines.clear();
#endif
#ifdef TALMIRA_ENGINED_HAVE_FEATURE_CACHE
    featureCache.reset();
#endif
}

void runConvert(EngineState&, const std::vector<std::string>& fields)
{
    const std::string id = fields.size() > 1 ? fields[1] : std::string();
    if (fields.size() != 17 && fields.size() != 18)
    {
        writeLine("E\t" + id + "\tbad CONVERT arity");
        return;
    }
    writeLine("E\t" + id + "\tCONVERT not available yet");
}

namespace detail
{
void cancelRunningJob() {}

std::size_t trimIdlePipelines(EngineState&)
{
    return 0;
}
} // namespace detail
} // namespace talmira
