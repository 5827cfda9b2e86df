#pragma once

// The engine line protocol: tab-separated fields, one request or reply per line. How fields are
// split and read is shared with the plug-in's client (requests/Fields.h).
#include "requests/Fields.h"

#include <string>

namespace talmira
{
// Writes one reply line followed by CR LF in a single write, under the output lock. A failed write
// (the client has gone) is treated as the end of the input; see setOutputFailureHandler.
void writeLine(const std::string& line);

namespace detail
{
// Called once, on the first failed reply write (from whichever thread wrote).
void setOutputFailureHandler(void (*handler)());

// True once a reply write has failed.
bool outputFailed();
} // namespace detail
} // namespace talmira
