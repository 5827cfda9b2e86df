#include "engine/OrtApi.h"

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
} // namespace talmira::detail
