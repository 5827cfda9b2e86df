/*
 * Refuses DirectML by throwing, unless the environment switch simulates it; then the call returns
 * with the options untouched.
 */
#include "platform/Accelerator.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace talmira
{
bool directMlSimulated()
{
    const char* value = std::getenv("TALMIRA_SIMULATE_DIRECTML");
    // Exact comparison: "true" or "01" leaves it off.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void appendDirectMlProvider(OrtSessionOptions* options, int deviceId)
{
    (void)options;
    (void)deviceId;
    if (directMlSimulated())
        return;
    throw std::runtime_error("directml is not available on this platform");
}
} // namespace talmira
