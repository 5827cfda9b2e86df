#pragma once

// How one protocol line is cut into fields and how a field is read or written: tab-separated text
// with no quoting, so no field may hold a tab, carriage return or line feed.
#include <string>
#include <vector>

namespace talmira
{
// Splits at every tab; empty fields count, so "a\t" gives {"a", ""} and "" gives {""}.
std::vector<std::string> splitFields(const std::string& line);

// Joins with one tab between fields; no line end is added.
std::string joinFields(const std::vector<std::string>& fields);

// True when some field holds a tab, carriage return or line feed and so cannot travel as one field.
bool hasUnsendableField(const std::vector<std::string>& fields);

// Replaces every control byte below 0x20 (tab, carriage return, line feed, NUL, escape and the
// others) by a space, so a message stays one field and carries no raw control bytes.
std::string sanitizeField(std::string text);

// The index of the first field holding a NUL byte, or -1. Such a field cannot reach the file
// system intact (a path would be cut at the NUL), so the request is refused.
int firstFieldWithNul(const std::vector<std::string>& fields);

// "-" stands for "none" and becomes the empty string; any other field is returned unchanged.
std::string optionalPath(const std::string& field);

// The reverse of optionalPath: an empty path travels as "-".
std::string optionalField(const std::string& path);

// Numbers as they travel: decimal, "." as the separator whatever the locale.
std::string formatInt(long long value);
// Exactly `decimals` digits after the point (fixed notation).
std::string formatFixed(double value, int decimals);
// The shortest text that reads back as the same value ("11", "0.5").
std::string formatNumber(double value);

namespace detail
{
// Reads a whole decimal number the way request fields are read: leading white space and a sign
// allowed, reading stops at the first character that cannot continue the number, no digits give
// 0; out-of-range values are clamped. No locale, no hexadecimal, no infinities or NaN.
int parseIntField(const std::string& field);
double parseDoubleField(const std::string& field);
} // namespace detail
} // namespace talmira
