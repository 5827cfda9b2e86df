#pragma once

// Every use of ONNX Runtime goes through this: the C API table of the version the engine was
// written against, fetched once, so a newer runtime library serves it unchanged.
#include <onnxruntime_cxx_api.h>

namespace talmira::detail
{
// Fetches the API table (once, thread-safe) and hands it to the C++ wrapper; throws when the
// runtime library cannot serve the requested version.
void initOrtApi();

// A new ONNX Runtime environment with the library's telemetry off: no device id, no events
// database in the user's home and no debug log in the temporary folder. Every environment the
// engine makes comes from here. It holds one CPU arena that the sessions of the engine share.
Ort::Env makeOrtEnv(OrtLoggingLevel level, const char* logId);
} // namespace talmira::detail
