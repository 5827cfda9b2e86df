#pragma once

// Threads started together and always joined together: the destructor joins every thread that was
// started, so when one cannot be started (or anything else throws) the failure leaves the scope only
// after the threads already running have ended.
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace talmira::detail
{
class ThreadGroup
{
  public:
    // How a thread is started; tests pass one that fails.
    using Starter = std::function<std::thread(std::function<void()>)>;

    explicit ThreadGroup(Starter starter = [](std::function<void()> body)
                         { return std::thread(std::move(body)); })
        : starter_(std::move(starter))
    {
    }
    ~ThreadGroup() { join(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Throws what starting the thread throws (std::system_error for a thread the system refuses).
    void start(std::function<void()> body)
    {
        threads_.reserve(threads_.size() + 1);
        threads_.push_back(starter_(std::move(body)));
    }

    void join()
    {
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
    }

  private:
    Starter starter_;
    std::vector<std::thread> threads_;
};
} // namespace talmira::detail
