#pragma once

// The processor features that decide which kernels ONNX Runtime's CPU code runs, and so which
// hardware-specific nodes an optimized model may hold.
#include <string>

namespace talmira
{
// The architecture and its vector extensions usable here (the processor has them and the system
// saves their registers), as one line of names; the same for every call on one machine.
std::string cpuFeatureText();
} // namespace talmira
