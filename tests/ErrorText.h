#pragma once

// The message of the error an action throws, for tests that compare failure texts.
#include <exception>
#include <functional>
#include <string>

namespace testsupport
{
// The what() of the std::exception the action throws, or "no error" when it throws none.
inline std::string errorOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}
} // namespace testsupport
