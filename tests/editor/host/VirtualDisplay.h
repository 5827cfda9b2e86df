#pragma once

// A virtual X display of the test's own (Xvfb, started and stopped by the test), with the two
// things a user does to it: look at the screen and click. Clicks go through the X server's XTest
// extension, so the window under the pointer receives them exactly as from a real mouse.
#include <JuceHeader.h>

#include <string>
#include <vector>

namespace talmira::test
{

class VirtualDisplay
{
  public:
    // Starts Xvfb on a free display number and points DISPLAY at it; throws when it cannot.
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return displayName; }

    // The screen's pixels in the rectangle, as an opaque image.
    juce::Image grab(juce::Rectangle<int> area) const;

    void moveTo(int x, int y) const;
    void click(int x, int y, int button = 1) const;

    // Mapped top-level windows in stacking order (the top one last), in screen coordinates.
    std::vector<juce::Rectangle<int>> topLevelWindows() const;

  private:
    int serverPid = -1;
    std::string displayName;
    void* display = nullptr; // the test's own X connection, for grabbing and clicking
};

// Runs the host's message loop until the predicate holds or the time is up; returns the
// predicate's last value.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);

// Runs the host's message loop for a while.
void pumpFor(int milliseconds);

} // namespace talmira::test
