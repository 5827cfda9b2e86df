#pragma once

// Stand-in for the model folders until they land: the searches that model preparation calls.
#include "formats/Checkpoint.h"

#include <JuceHeader.h>

#include <functional>

namespace talmira
{
juce::File getDataFolder();
juce::File getAppDataFolder(const juce::String& name);
juce::File getConvertedFolder();
juce::File convertedModelPath(const juce::File& checkpoint);
juce::File findFirst(const juce::File& folder, const juce::StringArray& patterns);
juce::File findContentEncoder(const juce::File& folder);
juce::File findIndex(const juce::File& checkpoint);
CheckpointInfo checkpointInfo(const juce::File& checkpoint);
juce::String modelLabel(const juce::File& model);
juce::File findSkeleton(const CheckpointInfo& info, int frames);
juce::File findConverterScript();
juce::String findPython();
} // namespace talmira
