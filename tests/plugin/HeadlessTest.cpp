// The built KESTA.vst3 in a host without a display (DISPLAY unset: a headless session tool, a
// render server): loaded, played and saved, it offers no editor and opens no X display. A process
// of its own, so that nothing before it has opened one.
#include <JuceHeader.h>

#include "tests/TempDir.h"
#include "tests/plugin/BundleLoader.h"
#include "tools/host/HostHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// A stand-in X server on display :0 (Xlib's first try when DISPLAY is unset) that counts the
// connections this process makes to it and closes each at once, so that Xlib gives up. In a network
// namespace of its own where the system allows it, so that no other process holds :0 or reaches it.
class DisplayZeroListener
{
  public:
    DisplayZeroListener()
    {
        [[maybe_unused]] const bool isolated = ::unshare(CLONE_NEWNET) == 0;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        constexpr char kName[] = "/tmp/.X11-unix/X0"; // abstract: the leading byte stays 0
        std::memcpy(address.sun_path + 1, kName, sizeof kName - 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kName);
        listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::listen(fd, 16) == 0;
        if (listening)
            acceptor = std::thread([this] { run(); });
    }
    ~DisplayZeroListener()
    {
        stop = true;
        if (acceptor.joinable())
            acceptor.join();
        if (fd >= 0)
            ::close(fd);
    }

    bool listening = false;
    std::atomic<int> connections{0};

  private:
    void run()
    {
        while (!stop)
        {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            ucred credentials{};
            socklen_t size = sizeof credentials;
            if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                credentials.pid == ::getpid())
                ++connections;
            ::close(peer);
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
};
} // namespace

TEST(PluginWithoutADisplay, LoadsPlaysAndSavesWithNoEditorAndOpensNoDisplay)
{
    DisplayZeroListener displayZero;
    if (!displayZero.listening)
        GTEST_SKIP() << "display :0 is taken on this machine";
    ::unsetenv("DISPLAY");
    testsupport::TempDir home("kesta_headless_home");
    ::setenv("HOME", home.path.c_str(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    {
        juce::ScopedJuceInitialiser_GUI initialiser;
        talmira::test::BundleLoader bundle;
        juce::String error;
        auto instance = bundle.create(48000.0, 512, error);
        ASSERT_NE(instance, nullptr) << error;
        EXPECT_FALSE(instance->hasEditor());
        EXPECT_EQ(instance->createEditorIfNeeded(), nullptr);

        kestahost::Harness host(*instance);
        host.prepare(48000.0, 512);
        kestahost::Timeline t;
        t.length = 4096;
        t.signal = [](int, juce::int64 s) { return 0.001f * (float)(s % 100); };
        ASSERT_TRUE(host.play(kestahost::timeline(t)));
        juce::MemoryBlock saved;
        instance->getStateInformation(saved);
        EXPECT_GT(saved.getSize(), 8u);
        instance->setStateInformation(saved.getData(), (int)saved.getSize());
        kestahost::Harness::pump(200);
        instance->releaseResources();
    }
    EXPECT_EQ(displayZero.connections.load(), 0) << "connections to display :0";
}
