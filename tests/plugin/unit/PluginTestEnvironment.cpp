// Every in-process plug-in test runs with the framework initialised on the main thread (which becomes
// the message thread the harness pumps) and with HOME pointing at a folder of its own.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{

std::unique_ptr<testsupport::TempDir> home;

class PluginTestEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        home = std::make_unique<testsupport::TempDir>("kesta_plugin_home");
        ::setenv("HOME", home->path.c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        // No X server: the framework opens ":0.0" when DISPLAY is empty, which may be another
        // test's virtual display that goes away mid-run; a name that never parses keeps it headless.
        ::setenv("DISPLAY", ":none", 1);
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        juce.reset();
        home.reset();
    }

  private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginTestEnvironment);

} // namespace

namespace plugintest
{
juce::File scratchHome()
{
    return juce::File(home->path.string());
}
} // namespace plugintest
