#pragma once

// The built KESTA.vst3 as the framework's VST3 host sees it: scanned once, instances made from it
// on demand. Made after the framework is initialised and dropped before it, after every instance.
#include <JuceHeader.h>

#include <memory>

namespace talmira::test
{
struct BundleLoader
{
    BundleLoader() { format.findAllTypesForFile(descriptions, KESTA_VST3_BUNDLE); }

    // Nothing (with the host's reason in error) unless the scan found exactly the one plug-in.
    std::unique_ptr<juce::AudioPluginInstance> create(double rate, int block, juce::String& error)
    {
        if (descriptions.size() != 1)
        {
            error = "the bundle holds " + juce::String(descriptions.size()) + " plug-ins";
            return nullptr;
        }
        return format.createInstanceFromDescription(*descriptions[0], rate, block, error);
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
};
} // namespace talmira::test
