#pragma once

// The engine line protocol: tab-separated fields, one request or reply per line.
#include <string>
#include <vector>

namespace talmira
{
// Writes one reply line followed by CR LF in a single write, under the output lock. A failed write
// (the client has gone) is treated as the end of the input; see setOutputFailureHandler.
void writeLine(const std::string& line);

// Replaces every control byte below 0x20 (tab, carriage return, line feed, NUL, escape and the
// others) by a space, so a message stays one field and carries no raw control bytes.
std::string sanitizeField(std::string text);

// Splits at every tab; empty fields count, so "a\t" gives {"a", ""} and "" gives {""}.
std::vector<std::string> splitFields(const std::string& line);

// The index of the first field holding a NUL byte, or -1. Such a field cannot reach the file
// system intact (a path would be cut at the NUL), so the request is refused.
int firstFieldWithNul(const std::vector<std::string>& fields);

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
