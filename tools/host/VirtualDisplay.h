#pragma once

// An X display to drive a plug-in's editor on, with the two things a user does to it: look at the
// screen and click. Either a virtual one of the caller's own (Xvfb, started and stopped with this
// object) or the one DISPLAY names. Clicks go through the X server's XTest extension, so the
// window under the pointer receives them exactly as from a real mouse. Create it before the
// framework's first X call: it makes Xlib thread-safe and takes over X error handling, as a host does.
#include <JuceHeader.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestahost
{

class VirtualDisplay
{
  public:
    // Starts Xvfb on a free display number and points DISPLAY at it; throws when it cannot.
    VirtualDisplay(int width, int height);
    // The display DISPLAY names when it can be opened, else a new virtual one.
    static std::unique_ptr<VirtualDisplay> currentOrVirtual(int width, int height);
    ~VirtualDisplay();

    // Connects to a display that is already there, starting nothing.
    struct Existing
    {
    };
    VirtualDisplay(Existing, const std::string& name);

    bool isVirtual() const { return serverPid > 0; }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return displayName; }

    // The screen's pixels in the rectangle, as an opaque image.
    juce::Image grab(juce::Rectangle<int> area) const;

    void moveTo(int x, int y) const;
    void click(int x, int y, int button = 1) const;
    // Presses the left button at from, moves to to in steps, and lets go there.
    void drag(juce::Point<int> from, juce::Point<int> to, int steps = 10) const;

    // Mapped top-level windows in stacking order (the top one last), in screen coordinates.
    std::vector<juce::Rectangle<int>> topLevelWindows() const;

  private:
    int serverPid = -1;
    std::string displayName;
    void* display = nullptr; // the test's own X connection, for grabbing and clicking
};

} // namespace kestahost
