#pragma once

// The DirectML execution provider. It exists only on Windows; elsewhere appending it fails, so a
// request for the accelerator ends on the CPU.
//
// Test switch: with TALMIRA_SIMULATE_DIRECTML=1 in the environment the call succeeds without
// adding anything, so a CPU session reports "DirectML" and the accelerated code paths run.
struct OrtSessionOptions;

namespace talmira
{
// True when TALMIRA_SIMULATE_DIRECTML is "1" (read at every call).
bool directMlSimulated();

// Appends DirectML on the given adapter; throws std::runtime_error when it cannot be used.
void appendDirectMlProvider(OrtSessionOptions* options, int deviceId);
} // namespace talmira
