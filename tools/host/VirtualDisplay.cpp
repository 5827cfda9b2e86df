/*
 * Connects to an X server, either a running one or an Xvfb child process started here, then plays
 * a user's mouse on it through XTest and reads back its pixels and windows. A constructor either
 * ends with an open connection or throws, and the other methods all work through that connection.
 * Clicks and drags pump this process's message loop between events, so they belong on the message
 * thread. The destructor drops the connection before it ends a server started here.
 */
#include "tools/host/VirtualDisplay.h"

#include "tools/host/HostHarness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestahost
{

namespace
{

Display* asDisplay(void* d)
{
    return static_cast<Display*>(d);
}

// Reads the display number Xvfb writes to -displayfd once it accepts connections.
std::string readDisplayNumber(int fd, int timeoutMs)
{
    std::string text;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is checked again even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        // A read of 0 bytes means Xvfb exited without finishing the line. That end shows only
        // because the parent has closed its own copy of the write end. Digits read so far are
        // dropped.
        if (::read(fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return text;
        text += c;
    }
    return {};
}

// Hosts own the process's X error handling: Xlib's default handler exits on any error, such as
// the missing window-manager atoms of a bare Xvfb. Like a host, this one ignores them.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

void prepareXlib()
{
    // XInitThreads has to come before other Xlib calls, so every path that opens a display passes
    // through here first; the static makes it run once.
    static const bool threadsReady = XInitThreads() != 0;
    if (!threadsReady)
        throw std::runtime_error("cannot make Xlib thread-safe");
    XSetErrorHandler(ignoreXError);
}

} // namespace

VirtualDisplay::VirtualDisplay(Existing, const std::string& name) : displayName(name)
{
    prepareXlib();
    display = XOpenDisplay(displayName.c_str());
    if (display == nullptr)
        throw std::runtime_error("cannot connect to " + displayName);
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::currentOrVirtual(int width, int height)
{
    prepareXlib();
    // A DISPLAY that is set but does not answer falls through to a new Xvfb. Width and height
    // count only there; an existing screen keeps its size.
    if (const char* name = std::getenv("DISPLAY"); name != nullptr && *name != 0)
        if (auto* probe = XOpenDisplay(name))
        {
            XCloseDisplay(probe);
            return std::make_unique<VirtualDisplay>(Existing{}, name);
        }
    return std::make_unique<VirtualDisplay>(width, height);
}

VirtualDisplay::VirtualDisplay(int width, int height)
{
    prepareXlib();

    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("cannot make a pipe for Xvfb");
    // The child inherits the pipe's write end under the same number, so that number can be passed
    // as text.
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args{"Xvfb", "-displayfd", fd,    "-screen", "0",
                                  screen, "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0)
    {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb (run tools/setup.sh)");
    }
    serverPid = pid;
    const auto number = readDisplayNumber(fds[0], 10000);
    ::close(fds[0]);
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    if (number.empty())
    {
        ::kill(serverPid, SIGKILL);
        ::waitpid(serverPid, nullptr, 0);
        throw std::runtime_error("Xvfb did not report a display within 10 s");
    }
    // Connections opened later by the DISPLAY variable, such as the framework's, reach this server
    // too; 99 becomes ":99".
    displayName = ":" + number;
    ::setenv("DISPLAY", displayName.c_str(), 1);
    display = XOpenDisplay(displayName.c_str());
    if (display == nullptr)
        throw std::runtime_error("cannot connect to " + displayName);
}

VirtualDisplay::~VirtualDisplay()
{
    // Closed while the server still runs, since Xlib ends the process when a connection breaks.
    if (display != nullptr)
        XCloseDisplay(asDisplay(display));
    if (serverPid > 0)
    {
        ::kill(serverPid, SIGTERM);
        for (int i = 0; i < 200; ++i) // at most 2 s, then it is killed
        {
            if (::waitpid(serverPid, nullptr, WNOHANG) == serverPid)
                return;
            ::usleep(10000);
        }
        ::kill(serverPid, SIGKILL);
        ::waitpid(serverPid, nullptr, 0);
    }
}

juce::Image VirtualDisplay::grab(juce::Rectangle<int> area) const
{
    auto* d = asDisplay(display);
    // Waits until the server has handled the requests sent earlier on this connection.
    XSync(d, False);
    juce::Image image(juce::Image::RGB, area.getWidth(), area.getHeight(), true, juce::SoftwareImageType());
    XImage* x =
        XGetImage(d, DefaultRootWindow(d), area.getX(), area.getY(), static_cast<unsigned>(area.getWidth()),
                  static_cast<unsigned>(area.getHeight()), AllPlanes, ZPixmap);
    // An area reaching outside the screen fails here, and the caller gets a black image of the
    // requested size.
    if (x == nullptr)
        return image;
    juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int i = 0; i < area.getWidth(); ++i)
        {
            // Red sits in the high byte: 0xe5484d gives e5, 48 and 4d. The colour is opaque, so it
            // can be compared exactly with opaque colours.
            const auto p = XGetPixel(x, i, y);
            pixels.setPixelColour(i, y,
                                  juce::Colour(static_cast<juce::uint8>((p >> 16) & 0xff),
                                               static_cast<juce::uint8>((p >> 8) & 0xff),
                                               static_cast<juce::uint8>(p & 0xff)));
        }
    XDestroyImage(x);
    return image;
}

void VirtualDisplay::moveTo(int x, int y) const
{
    auto* d = asDisplay(display);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XSync(d, False);
}

// The pauses let the editor handle the motion and the press before the next event. Nothing is
// pumped after the release, so the caller must pump for it to take effect.
void VirtualDisplay::click(int x, int y, int button) const
{
    auto* d = asDisplay(display);
    moveTo(x, y);
    Harness::pump(60);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XSync(d, False);
    Harness::pump(60);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
    XSync(d, False);
}

void VirtualDisplay::drag(juce::Point<int> from, juce::Point<int> to, int steps) const
{
    auto* d = asDisplay(display);
    moveTo(from.x, from.y);
    Harness::pump(60);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    for (int i = 1; i <= steps; ++i)
    {
        Harness::pump(20);
        // Multiplying before dividing keeps the rounding from adding up, and the last step lands
        // exactly on the target. From y 231 to 201 in 10 steps, step 3 gives 231 - 90 / 10 = 222.
        moveTo(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    }
    Harness::pump(60);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

std::vector<juce::Rectangle<int>> VirtualDisplay::topLevelWindows() const
{
    auto* d = asDisplay(display);
    std::vector<juce::Rectangle<int>> windows;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0)
        return windows;
    for (unsigned i = 0; i < count; ++i)
    {
        XWindowAttributes a;
        // A window may vanish after the query; its attributes then fail and it is skipped, as are
        // unmapped ones. Positions are relative to the screen, because these are the root's direct
        // children.
        if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable)
            windows.emplace_back(a.x, a.y, a.width, a.height);
    }
    if (children != nullptr)
        XFree(children);
    return windows;
}

} // namespace kestahost
