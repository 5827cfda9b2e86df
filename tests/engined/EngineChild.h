#pragma once

// Runs talmira-engined as a child on three pipes, with every wait bounded by a poll timeout.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talmira::test
{
class EngineChild
{
  public:
    // Starts the program with the given extra environment entries ("NAME=value").
    explicit EngineChild(const std::vector<std::string>& extraEnv = {});
    ~EngineChild();
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;

    // Writes raw bytes to the child's standard input (blocking until all are written).
    void send(const std::string& bytes);
    void closeInput();
    // Closes the read end of the child's standard output, so its next reply write fails.
    void closeOutput();

    // The next reply line without its CR LF, or nothing on end of output or timeout. A line that
    // does not end in CR LF is returned with the marker "<no CRLF>" in front.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Every remaining reply line up to end of output (bounded by the timeout).
    std::vector<std::string> readAll(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Reads standard error until a line holding the text appears; false on end or timeout.
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
    const std::string& stderrText() const { return errText; }

    // Waits for the child to exit; its exit code, or -1 on timeout or death by a signal.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The child's peak resident memory in KiB, known once waitExit has seen it exit (else 0).
    long peakMemoryKb() const { return peakKb; }

    int processId() const { return pid; }
    // Sends a signal to the running child.
    void signal(int number);

  private:
    bool pump(std::chrono::steady_clock::time_point deadline);

    int pid = -1;
    int pidFd = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    std::string outBuffer;
    std::string errText;
    bool exited = false;
    int exitCode = -1;
    long peakKb = 0;
};

// The path of the built engine program.
std::string enginePath();
} // namespace talmira::test
