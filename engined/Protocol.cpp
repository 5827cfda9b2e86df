#include "engined/Protocol.h"
#include "platform/Files.h"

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
        if (!writeAll(STDOUT_FILENO, out.data(), out.size()))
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
