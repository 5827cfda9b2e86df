#include "engined/Protocol.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace talmira
{
namespace
{
std::mutex outputMutex;
std::atomic<bool> writeFailed{false};
std::atomic<void (*)()> failureHandler{nullptr};

bool writeAll(const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
} // namespace

void writeLine(const std::string& line)
{
    std::string out;
    out.reserve(line.size() + 2);
    out += line;
    out += "\r\n";
    bool failedNow = false;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (writeFailed.load())
            return;
        if (!writeAll(out.data(), out.size()))
        {
            writeFailed.store(true);
            failedNow = true;
        }
    }
    // The handler takes other locks, so it runs after the leaf output lock is released.
    if (failedNow)
    {
        if (auto handler = failureHandler.load())
            handler();
    }
}

namespace detail
{
void setOutputFailureHandler(void (*handler)())
{
    failureHandler.store(handler);
}

bool outputFailed()
{
    return writeFailed.load();
}
} // namespace detail
} // namespace talmira
