#pragma once

// Sets (or with no value unsets) an environment variable for the scope's lifetime, then puts back
// whatever was there before.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace talmira::test
{
class ScopedEnv
{
  public:
    ScopedEnv(std::string nameToSet, const std::optional<std::string>& value) : name(std::move(nameToSet))
    {
        if (const char* old = std::getenv(name.c_str()))
            previous = std::string(old);
        set(value);
    }
    // A null value unsets the variable.
    ScopedEnv(std::string nameToSet, const char* value)
        : ScopedEnv(std::move(nameToSet), value != nullptr ? std::optional<std::string>(value) : std::nullopt)
    {
    }
    ~ScopedEnv() { set(previous); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> previous;
};
} // namespace talmira::test
