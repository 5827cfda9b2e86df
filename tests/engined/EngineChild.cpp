/*
 * Starts the engine program with its standard streams on pipes and lets a test drive it through
 * requests, replies, signals and exit. send writes to the input pipe, while pump and waitExit move
 * output into outBuffer and errText, from which readLine and waitForStderr serve their callers. A
 * descriptor becomes -1 once closed, and the reading loops take that as the end of the stream.
 * waitExit normally reaps the child and sets exited, after which the pid is no longer signalled or
 * waited for, since the system may reuse it.
 */
#include "EngineChild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talmira::test
{
namespace
{
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // The -1 makes a second close harmless, and poll skips negative descriptors, so closed streams
    // can stay in its array.
    fd = -1;
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    // The cast drops fractions, so 0.9 ms left counts as 0. readLine therefore checks the clock
    // itself before it gives up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
} // namespace

std::string enginePath()
{
    return std::string(TALMIRA_BIN_DIR) + "/talmira-engined";
}

EngineChild::EngineChild(const std::vector<std::string>& extraEnv)
{
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding a copy of in[1], it
    // would not see the end of its own input. The dup2 copies on 0, 1 and 2 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        // The test switches are set per child only.
        if (entry.rfind("TALMIRA_ENGINED_", 0) != 0 && entry.rfind("KESTA_PROFILE=", 0) != 0)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These pointers lead into the strings of env, so env must be complete before the loop and
    // must outlive the spawn.
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = enginePath();
    char* argv[] = {path.data(), nullptr};
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, envp.data());
    // With the child started, the parent drops the child's pipe ends too; an out[1] or err[1] left
    // open here would keep read from reporting the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    inFd = in[1];
    outFd = out[0];
    errFd = err[0];
    // posix_spawn returns the error number itself, so rc and not errno goes into the message.
    if (rc != 0)
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    pid = child;
    // If this fails, pidFd is negative and waitExit falls back to polls of at most 20 ms.
    pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

EngineChild::~EngineChild()
{
    // End of input comes first, so the child can finish by itself before it is killed.
    closeFd(inFd);
    if (pid > 0 && !exited)
    {
        // -1 also stands for death by a signal, so exited tells whether a process is left to kill
        // and reap.
        if (waitExit(std::chrono::seconds(10)) == -1 && !exited)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    closeFd(outFd);
    closeFd(errFd);
    closeFd(pidFd);
}

void EngineChild::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // A pipe may take only part of the bytes, hence the loop. As SIGPIPE is ignored, a child
        // that has gone shows up as an error here instead of ending the test program.
        const ssize_t n = ::write(inFd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write to engine failed");
        done += static_cast<size_t>(n);
    }
}

void EngineChild::signal(int number)
{
    if (pid > 0 && !exited)
        ::kill(pid, number);
}

void EngineChild::closeInput()
{
    closeFd(inFd);
}

void EngineChild::closeOutput()
{
    closeFd(outFd);
}

// Reads whatever is available on stdout and stderr; false once the deadline passed or both ended.
bool EngineChild::pump(std::chrono::steady_clock::time_point deadline)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (outFd < 0 && errFd < 0)
        return false;
    const int ready = ::poll(fds, 2, remainingMs(deadline));
    // A timeout gives false; an interrupted poll gives true, so the caller goes round again.
    if (ready <= 0)
        return ready < 0 && errno == EINTR;
    char buffer[65536];
    for (int i = 0; i < 2; ++i)
    {
        // A hang-up sets revents as well; once the pipe is drained, read returns 0 and the
        // descriptor is closed.
        if (fds[i].revents == 0)
            continue;
        int& fd = i == 0 ? outFd : errFd;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            closeFd(fd);
        else
            (i == 0 ? outBuffer : errText).append(buffer, static_cast<size_t>(n));
    }
    return true;
}

std::optional<std::string> EngineChild::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // The buffer is searched before the clock is read, so a complete line is returned even for
        // a zero or negative timeout, which readAll can pass.
        const size_t lf = outBuffer.find('\n');
        if (lf != std::string::npos)
        {
            std::string line = outBuffer.substr(0, lf);
            outBuffer.erase(0, lf + 1);
            // "ok\r\n" gives "ok", while "ok\n" gives "<no CRLF>ok".
            if (line.empty() || line.back() != '\r')
                return "<no CRLF>" + line;
            line.pop_back();
            return line;
        }
        if (outFd < 0)
        {
            if (outBuffer.empty())
                return std::nullopt;
            std::string rest = "<no CRLF>" + outBuffer;
            outBuffer.clear();
            return rest;
        }
        if (!pump(deadline) && std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
    }
}

std::vector<std::string> EngineChild::readAll(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())))
        lines.push_back(*line);
    return lines;
}

bool EngineChild::waitForStderr(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // errText is not trimmed, so text that arrived before this call counts too.
        if (errText.find(text) != std::string::npos)
            return true;
        if (errFd < 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        pump(deadline);
    }
}

int EngineChild::waitExit(std::chrono::milliseconds timeout)
{
    if (exited)
        return exitCode;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        struct rusage usage
        {
        };
        // WNOHANG makes this return 0 while the child runs; wait4 is used because it also reports
        // the peak memory.
        const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
        if (r == pid)
        {
            exited = true;
            peakKb = usage.ru_maxrss;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exitCode;
        }
        const int left = remainingMs(deadline);
        if (left == 0)
            return -1;
        // Waits on the process descriptor while draining the child's output, so it never blocks on a full
        // pipe.
        pollfd fds[3] = {{pidFd, POLLIN, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        ::poll(fds, 3, pidFd >= 0 ? left : std::min(left, 20));
        char buffer[65536];
        for (int i = 1; i < 3; ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            int& fd = i == 1 ? outFd : errFd;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                closeFd(fd);
            else
                (i == 1 ? outBuffer : errText).append(buffer, static_cast<size_t>(n));
        }
    }
}
} // namespace talmira::test
