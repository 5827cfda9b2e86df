#pragma once

// For a test that must run as on a machine with no X server. The framework opens an X display as
// soon as a message thread of its own starts (the plug-in's does when loaded), and with DISPLAY
// unset it tries ":0" -- which another test's virtual display may be holding, and may take away
// mid-test, when Xlib ends the process. A display number no virtual display takes means none.
#include <cstdlib>

namespace testsupport
{
inline void runWithoutDisplay()
{
    ::setenv("DISPLAY", ":59999", 1);
}
} // namespace testsupport
