#pragma once

// The cancel request as the long stages of a conversion see it: each polls it every few
// milliseconds of work and leaves by throwing ConversionCancelled, which the conversion turns into
// its cancelled result.
#include <exception>
#include <functional>

namespace talmira
{
// True when the conversion should stop; may be empty (never stop).
using StopCheck = std::function<bool()>;

struct ConversionCancelled : std::exception
{
    const char* what() const noexcept override { return "conversion cancelled"; }
};

// Throws ConversionCancelled when stop is set and says so.
inline void pollStop(const StopCheck& stop)
{
    if (stop && stop())
        throw ConversionCancelled();
}
} // namespace talmira
