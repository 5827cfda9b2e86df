/*
 * Runs one child program at a time through posix_spawn and talks to it over two pipes whose parent
 * ends never block. start() fills pid, the pipe ends and, where the kernel offers it, a process
 * descriptor; write() and read() then wait with poll under a time limit. isRunning() and
 * waitForExit() only observe the child's end and remember it in ended. Collecting the exit status
 * is left to stop(), so the process id stays reserved until then unless other code in the process
 * reaps the child. start() and the destructor both go through stop(0), which makes the object
 * reusable.
 */
#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace talmira
{
namespace
{
// A child killed with SIGKILL normally ends at once; one stuck in the kernel is left behind rather
// than blocking the caller.
constexpr int kKillWaitMs = 5000;
// A child that stops reading its input cannot make a write wait longer than this.
constexpr int kWriteTimeoutMs = 5000;

// Leaves -1 behind, so a second call does nothing and cannot close a number the system has since
// given to another file.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever"; a deadline already passed
// must give an immediate check instead.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll on one descriptor, restarted after a signal with the time that is left. >0 ready, 0 timeout.
int pollOne(int fd, short events, int timeoutMs, short& revents)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        pollfd p{fd, events, 0};
        // A negative timeoutMs waits without limit. Otherwise each restart uses what is left: with
        // 100 ms and a signal after 30 ms, the second poll gets about 70.
        const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        // poll also reports hang-ups and errors that were not asked for, so a result above 0 means
        // the next call on fd will not block, not that there is data.
        revents = p.revents;
        return r;
    }
}

// Pipe ends are moved above the standard descriptors, so the child's dup2 steps cannot overwrite
// one another when the host runs with 0, 1 or 2 closed.
bool makePipe(int fds[2])
{
    // Close-on-exec is set in the same call that makes the pipe, so a program started by another
    // thread at this moment cannot inherit the ends.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i)
    {
        if (fds[i] > 2)
            continue;
        // Takes the lowest free number from 3 up: an end that came out as 0 may become 5. On
        // failure the result is -1, which the check after the loop turns into a failed pipe.
        const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        ::close(fds[i]);
        fds[i] = moved;
    }
    if (fds[0] < 0 || fds[1] < 0)
    {
        closeFd(fds[0]);
        closeFd(fds[1]);
        return false;
    }
    return true;
}

// The parent's variables come first, without those that extra sets again, followed by all of extra
// in its own order.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        // The "=" is part of the comparison, so only whole names match: "PATH=/x" replaces
        // "PATH=/usr/bin" but leaves "PATHEXT=1" alone.
        for (const std::string& e : extra)
            replaced = replaced || e.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            result.push_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// The result points into the strings themselves: texts must outlive it and must not be changed or
// grown while it is in use. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// SIGPIPE blocked in this thread only, for the life of the object; a SIGPIPE that a failed write
// raised meanwhile is taken off the thread before the old mask returns.
class SigpipeBlock
{
  public:
    SigpipeBlock()
    {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A SIGPIPE that was waiting before this object existed belongs to someone else and must
        // still be delivered, so the destructor has to know about it.
        wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock()
    {
        // The signal has to be taken while it is still blocked; restoring the mask first would
        // deliver it, and its default action ends the host. The zero timeout makes sigtimedwait
        // return at once when nothing is pending.
        if (raised && !wasPending)
        {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR)
            {
            }
        }
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    bool raised = false;

  private:
    sigset_t pipeSet;
    sigset_t oldMask;
    bool wasPending = false;
};
} // namespace

ChildProcess::~ChildProcess()
{
    stop(0);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& extraEnvironment, std::string& error)
{
    stop(0);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // When the second pipe fails the first one is open and gets closed below; when the first fails
    // its ends are already -1 and closing them does nothing.
    if (!makePipe(in) || !makePipe(out))
    {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        closeFd(in[0]);
        closeFd(in[1]);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec. The copies must be
    // made before everything from 3 up is closed, because the pipe ends themselves lie there.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // Descriptors the host opened without close-on-exec must not leak into the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the defaults take effect only with these flags. Signals the host ignores would
    // otherwise stay ignored in the child, since exec keeps that setting.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = childEnvironment(extraEnvironment);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envpPointers = pointers(envp);

    pid_t child = -1;
    // posix_spawn returns the error number itself, which is why the message is made from rc and
    // not from errno.
    const int rc = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argvPointers.data(),
                                 envpPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must give up the child's ends. While it held out[1], read() would never see the
    // end of the output, and while it held in[0], write() would not notice that the child is gone.
    closeFd(in[0]);
    closeFd(out[1]);
    if (rc != 0)
    {
        closeFd(in[1]);
        closeFd(out[0]);
        error = "cannot start " + program + ": " + std::strerror(rc);
        return false;
    }
    pid = child;
    ended = false;
    exitCode = -1;
    // Both ends become non-blocking, so a full pipe gives EAGAIN and write() can apply its time
    // limit instead of hanging.
    inputFd = in[1];
    outputFd = out[0];
    ::fcntl(inputFd, F_SETFL, ::fcntl(inputFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(outputFd, F_SETFL, ::fcntl(outputFd, F_GETFL) | O_NONBLOCK);
    // A failure leaves -1 here; the other methods then work with the process id and waitid.
    pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0)
        ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    return true;
}

bool ChildProcess::isRunning()
{
    if (pid <= 0 || ended)
        return false;
    if (pidFd >= 0)
    {
        short revents = 0;
        // A process descriptor becomes readable when the process ends. The answer is kept in
        // ended, so later calls skip the poll.
        ended = pollOne(pidFd, POLLIN, 0, revents) > 0;
        return !ended;
    }
    // Without a process descriptor: ask without collecting; a child someone else reaped is gone too.
    siginfo_t info{};
    // WNOWAIT leaves the status for reap(). With nothing to report waitid also returns 0, and
    // si_pid stays 0, hence the comparison with pid.
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    ended = (r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD);
    return !ended;
}

bool ChildProcess::write(std::string_view bytes)
{
    if (inputFd < 0)
        return false;
    SigpipeBlock block;
    // One deadline covers the whole call, however many partial writes it takes. After a false
    // return, part of bytes may already have reached the child.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (!bytes.empty())
    {
        const ssize_t n = ::write(inputFd, bytes.data(), bytes.size());
        if (n > 0)
        {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            short revents = 0;
            // If the reader has gone, poll reports the descriptor as ready and the next write
            // returns EPIPE.
            if (pollOne(inputFd, POLLOUT, remainingMs(deadline), revents) <= 0)
                return false;
            continue;
        }
        block.raised = n < 0 && errno == EPIPE;
        return false;
    }
    return true;
}

ChildProcess::ReadResult ChildProcess::read(std::string& out, int timeoutMs, size_t maxBytes)
{
    if (outputFd < 0)
        return ReadResult::ended;
    short revents = 0;
    // A negative limit is turned into 0, because pollOne would wait for ever on it.
    const int ready = pollOne(outputFd, POLLIN, timeoutMs < 0 ? 0 : timeoutMs, revents);
    if (ready < 0)
        return ReadResult::ended;
    if (ready == 0)
        return ReadResult::timeout;
    char buffer[4096];
    const size_t want = maxBytes < sizeof buffer ? maxBytes : sizeof buffer;
    for (;;)
    {
        const ssize_t n = ::read(outputFd, buffer, want == 0 ? 1 : want);
        if (n > 0)
        {
            out.append(buffer, static_cast<size_t>(n));
            return ReadResult::data;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadResult::timeout;
        // A return of 0 means every writing end is closed. Output still in the pipe is delivered
        // by earlier calls first, so nothing is cut off.
        return ReadResult::ended;
    }
}

void ChildProcess::closeInput()
{
    closeFd(inputFd);
}

void ChildProcess::closeOutput()
{
    closeFd(outputFd);
}

bool ChildProcess::waitForExit(int timeoutMs)
{
    if (!isRunning())
        return true;
    if (pidFd >= 0)
    {
        short revents = 0;
        ended = pollOne(pidFd, POLLIN, timeoutMs, revents) > 0;
        return ended;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (isRunning())
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ChildProcess::kill()
{
    if (!isRunning())
        return;
    // Through the process descriptor the signal cannot reach a recycled process id.
    if (pidFd >= 0)
        ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
    else
        ::kill(pid, SIGKILL);
}

void ChildProcess::reap()
{
    int status = 0;
    pid_t r;
    // WNOHANG keeps a child that outlived even the wait after SIGKILL from blocking here; its exit
    // code is then reported as -1.
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR)
    {
    }
    if (r == pid)
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    else
        exitCode = -1;
}

int ChildProcess::stop(int graceMs)
{
    // The child sees the end of its input before the grace period starts, which gives it the
    // chance to finish by itself.
    closeInput();
    closeOutput();
    // Without a child, the last exit code is returned again, so repeated calls do no harm.
    if (pid <= 0)
        return exitCode;
    if (!waitForExit(graceMs))
    {
        kill();
        waitForExit(kKillWaitMs);
    }
    reap();
    closeFd(pidFd);
    pid = -1;
    ended = true;
    return exitCode;
}
} // namespace talmira
