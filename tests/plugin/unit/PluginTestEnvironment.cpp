// Every in-process plug-in test runs with the framework initialised on the main thread (which becomes
// the message thread the harness pumps) and with HOME pointing at a folder of its own.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "tests/JuceTestEnvironment.h"

namespace
{
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new talmira::test::HeadlessJuceEnvironment("kesta_plugin_home"));
} // namespace

namespace plugintest
{
juce::File scratchHome()
{
    return talmira::test::HeadlessJuceEnvironment::scratchHome();
}
} // namespace plugintest
