#pragma once

// The queued request handlers and the job loop of the engine program.
#include <string>
#include <vector>

namespace talmira
{
struct EngineState;

// Each handler writes its own replies (progress with reportProgress, the last one with
// writeFinalReply) and lets no failure escape.
void runConvert(EngineState& state, const std::vector<std::string>& fields);
void runBake(const std::vector<std::string>& fields);
void runBank(const std::vector<std::string>& fields);

// Writes the running job's progress line ("P"), which the heartbeat repeats while the job is quiet.
void reportProgress(const std::string& id, float fraction);

// Writes the running job's last reply ("D" or "E"); no heartbeat line follows it.
void writeFinalReply(const std::string& line);

// The cancel predicate of the running job: a CANCEL for this id arrived, or the input has ended.
bool jobCancelled(const std::string& id);
} // namespace talmira
