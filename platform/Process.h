#pragma once

// A child program on two anonymous pipes: its standard input, and one pipe that carries both its
// standard output and its standard error. Windows does this with CreateProcessW, inheritable pipe
// handles and PeekNamedPipe; on Linux it is posix_spawn, poll and a process file descriptor, so a
// host that reaps SIGCHLD itself cannot hide the child's death from us. Never throws.
#include <string>
#include <string_view>
#include <vector>

namespace talmira
{
class ChildProcess
{
  public:
    ChildProcess() = default;
    // Kills and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program (a full path) with the given arguments (argv[1] on) and the parent's
    // environment, in which each "NAME=value" of extraEnvironment replaces or adds that variable.
    // The child gets an empty signal mask, default signal dispositions and none of our other
    // descriptors. False with a reason in error when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment, std::string& error);

    bool isStarted() const { return pid > 0; }

    // True while the child has not ended (it may already have closed its pipes).
    bool isRunning();

    // Writes all of bytes to the child's standard input. A child that has gone makes this return
    // false; it never raises SIGPIPE in this process.
    bool write(std::string_view bytes);

    enum class ReadResult
    {
        data,    // at least one byte was appended
        timeout, // nothing arrived within the time limit
        ended,   // the child closed its output (or the pipe failed)
    };
    // Waits up to timeoutMs (0: do not wait) for output and appends at most maxBytes of it to out.
    ReadResult read(std::string& out, int timeoutMs, size_t maxBytes = 4096);

    // Closing standard input tells a well-behaved child to finish.
    void closeInput();
    void closeOutput();

    // Waits up to timeoutMs for the child to end; true once it has.
    bool waitForExit(int timeoutMs);

    // Kills the child at once (SIGKILL).
    void kill();

    // Closes both pipes, waits up to graceMs for the child to end, kills it if it has not, and
    // collects it. Its exit code, or -1 when it was killed, died by a signal or was reaped by
    // someone else. The object can start another child afterwards.
    int stop(int graceMs);

    int processId() const { return pid; }

  private:
    void reap();

    int pid = -1;
    int pidFd = -1;
    int inputFd = -1;
    int outputFd = -1;
    bool ended = false;
    int exitCode = -1;
};
} // namespace talmira
