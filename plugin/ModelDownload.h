#pragma once

// Stand-in for the base-model download until it lands: the call model preparation makes.
#include <JuceHeader.h>

#include <functional>

namespace talmira
{
using DownloadStatus = std::function<void(const juce::String&)>;
using DownloadStop = std::function<bool()>;

struct DownloadSource
{
    juce::String baseAddress;
    juce::File certificateAuthorities;
};

bool ensureBaseModels(const juce::File& modelFolder, const DownloadStatus& status, const DownloadStop& stop,
                      juce::String& error, const DownloadSource& source = {});
} // namespace talmira
