// Field splitting, sanitising and the locale-free number reading of request fields.
#include "engined/Protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace talmira
{
namespace
{
// Each tab is a boundary, so n tabs give n + 1 fields: "\ta\t\tb" has three tabs and gives four
// fields, two of them empty. An empty line still gives one empty field, which lets a caller look
// at field 0 without a check.
TEST(ProtocolFields, SplitKeepsEmptyFields)
{
    EXPECT_EQ(splitFields(""), std::vector<std::string>{""});
    EXPECT_EQ(splitFields("HELLO"), std::vector<std::string>{"HELLO"});
    EXPECT_EQ(splitFields("a\t"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(splitFields("\ta\t\tb"), (std::vector<std::string>{"", "a", "", "b"}));
}

// Tab, CR and LF each become one space, since inside a field they would split it or end the line
// early. Only a lone "-" stands for no path; "--" comes back unchanged.
TEST(ProtocolFields, SanitizeAndOptionalPath)
{
    EXPECT_EQ(sanitizeField("a\tb\rc\nd"), "a b c d");
    EXPECT_EQ(optionalPath("-"), "");
    EXPECT_EQ(optionalPath("--"), "--");
    EXPECT_EQ(optionalPath(""), "");
    EXPECT_EQ(optionalPath("/x/y.onnx"), "/x/y.onnx");
}

TEST(ProtocolFields, IntegersAreReadLenientlyAndClamped)
{
    // Reading stops at the first character that cannot continue a decimal integer, so "0x10" gives
    // 0. 4294967297 is 2^32 + 1: wrapped to 32 bits it would be 1, so this row proves clamping.
    const struct
    {
        const char* text;
        int value;
    } cases[] = {
        {"12", 12},
        {"  -3", -3},
        {"+4", 4},
        {"7semitones", 7},
        {"", 0},
        {"abc", 0},
        {"0x10", 0},
        {"1.9", 1},
        {"99999999999999999999", std::numeric_limits<int>::max()},
        {"-99999999999999999999", std::numeric_limits<int>::min()},
        {"4294967297", std::numeric_limits<int>::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::parseIntField(c.text), c.value) << '"' << c.text << '"';
}

TEST(ProtocolFields, FloatsAreDecimalAndFinite)
{
    // An unfinished exponent is dropped ("3e" is 3), and hexadecimal stops at the x, giving 0
    // rather than 8.
    const struct
    {
        const char* text;
        double value;
    } cases[] = {
        {"0.5", 0.5},
        {" -1.25e1", -12.5},
        {"+.5", 0.5},
        {"3e", 3.0},
        {"2,5", 2.0}, // the separator is always '.', whatever the locale
        {"", 0.0},
        {"inf", 0.0},
        {"-infinity", 0.0},
        {"nan", 0.0},
        {"0x1p3", 0.0},
        {"1e-400", 0.0},
        {"1e400", std::numeric_limits<double>::max()},
        {"-1e400", std::numeric_limits<double>::lowest()},
    };
    for (const auto& c : cases)
    {
        const double v = detail::parseDoubleField(c.text);
        EXPECT_TRUE(std::isfinite(v)) << c.text;
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}
} // namespace
} // namespace talmira
