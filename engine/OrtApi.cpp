#include "engine/OrtApi.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace talmira::detail
{
void initOrtApi()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once,
                   []
                   {
                       // The telemetry module starts with the first environment and writes its
                       // files at once; only this variable, read then, keeps it from starting.
                       ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
                       const OrtApi* api = OrtGetApiBase()->GetApi(TALMIRA_ORT_API_VERSION);
                       if (api != nullptr)
                       {
                           Ort::InitApi(api);
                           ok = true;
                       }
                   });
    if (!ok)
        throw std::runtime_error("onnx runtime does not provide the required api version");
}

Ort::Env makeOrtEnv(OrtLoggingLevel level, const char* logId)
{
    initOrtApi();
    Ort::Env env(level, logId);
    // Events too: off for this environment's sessions whatever the variable did.
    Ort::ThrowOnError(Ort::GetApi().DisableTelemetryEvents(env));
    // One CPU arena for every session of this environment (sessions ask for it, kSharedArenaEntry):
    // models that run one after the other reuse the same memory instead of each growing its own.
    Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::ThrowOnError(Ort::GetApi().CreateAndRegisterAllocator(env, cpu, nullptr));
    return env;
}
} // namespace talmira::detail
