#pragma once

// The engine's switches are environment variables that count as set whatever their value, even empty.
#include <cstdlib>

namespace talmira
{
inline bool environmentSet(const char* name)
{
    return std::getenv(name) != nullptr;
}
} // namespace talmira
