#pragma once

// The engine line protocol: tab-separated fields, one request or reply per line.
#include <string>
#include <vector>

namespace talmira
{
// Writes one reply line followed by CR LF in a single write, under the output lock. A failed write
// (the client has gone) is treated as the end of the input; see setOutputFailureHandler.
void writeLine(const std::string& line);

// Replaces every tab, carriage return and line feed by a space, so a message stays one field.
std::string sanitizeField(std::string text);

// Splits at every tab; empty fields count, so "a\t" gives {"a", ""} and "" gives {""}.
std::vector<std::string> splitFields(const std::string& line);

// "-" stands for "none" and becomes the empty string; any other field is returned unchanged.
std::string optionalPath(const std::string& field);

namespace detail
{
// Called once, on the first failed reply write (from whichever thread wrote).
void setOutputFailureHandler(void (*handler)());

// True once a reply write has failed.
bool outputFailed();

// Reads a whole decimal number the way request fields are read: leading white space and a sign
// allowed, reading stops at the first character that cannot continue the number, no digits give
// 0; out-of-range values are clamped. No locale, no hexadecimal, no infinities or NaN.
int parseIntField(const std::string& field);
double parseDoubleField(const std::string& field);
} // namespace detail
} // namespace talmira
