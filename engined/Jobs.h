#pragma once

// The queued request handlers and the job loop of the engine program.
#include <string>
#include <vector>

namespace talmira
{
struct EngineState;

// Each handler writes its own replies with writeLine and lets no failure escape.
void runConvert(EngineState& state, const std::vector<std::string>& fields);
void runBake(const std::vector<std::string>& fields);
void runBank(const std::vector<std::string>& fields);

// The cancel predicate of the running job: a CANCEL for this id arrived, or the input has ended.
bool jobCancelled(const std::string& id);
} // namespace talmira
