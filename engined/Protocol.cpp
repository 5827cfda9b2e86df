#include "engined/Protocol.h"
#include "platform/Files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace talmira
{
namespace
{
std::mutex outputMutex;
std::atomic<bool> writeFailed{false};
std::atomic<void (*)()> failureHandler{nullptr};

// Skips leading white space as strtol would, and a leading '+', which from_chars does not take.
const char* skipLead(const char* p, const char* end)
{
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v'))
        ++p;
    if (p != end && *p == '+')
        ++p;
    return p;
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

std::string sanitizeField(std::string text)
{
    // Every C0 control byte, not only the field and line separators: a reply never carries raw
    // NUL or escape sequences to whatever displays it.
    for (char& c : text)
    {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return text;
}

std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;)
    {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos)
        {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

int firstFieldWithNul(const std::vector<std::string>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        if (fields[i].find('\0') != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

std::string optionalPath(const std::string& field)
{
    return field == "-" ? std::string() : field;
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

int parseIntField(const std::string& field)
{
    const char* end = field.data() + field.size();
    const char* p = skipLead(field.data(), end);
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(p, end, value);
    if (ec == std::errc::result_out_of_range)
        return (p != end && *p == '-') ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    if (ec != std::errc())
        return 0;
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

double parseDoubleField(const std::string& field)
{
    const char* end = field.data() + field.size();
    const char* p = skipLead(field.data(), end);
    // Only plain decimal text counts: "inf", "nan" and hexadecimal digits are not numbers here.
    const char* digits = (p != end && *p == '-') ? p + 1 : p;
    if (digits == end || !((*digits >= '0' && *digits <= '9') || *digits == '.'))
        return 0.0;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range)
    {
        // from_chars leaves the value untouched on overflow and underflow; tell them apart by the exponent.
        const std::string text(p, end);
        const bool negative = *p == '-';
        const size_t e = text.find_first_of("eE");
        const bool tiny = e != std::string::npos && text.find('-', e) == e + 1;
        if (tiny)
            return negative ? -0.0 : 0.0;
        return negative ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max();
    }
    if (ec != std::errc() || !std::isfinite(value))
        return 0.0;
    return value;
}
} // namespace detail
} // namespace talmira
