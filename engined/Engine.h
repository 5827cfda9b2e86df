#pragma once

namespace talmira
{
// The whole engine program: starts the reader, answers the handshake, runs the job loop until the
// input ends and the queue is drained. Returns the exit code.
int runEngine();
} // namespace talmira
