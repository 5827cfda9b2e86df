#include "plugin/ConversionEngine.h"

namespace talmira
{

namespace
{
constexpr int kIdleWaitMs = 400;
constexpr int kStopWaitMs = 6000;
} // namespace

ConversionEngine::ConversionEngine(RegionStore& store)
    : juce::Thread("Talmira Conversion"), regionStore(&store)
{
}

ConversionEngine::~ConversionEngine()
{
    stopThread(kStopWaitMs);
}

void ConversionEngine::run()
{
    while (!threadShouldExit())
        wait(kIdleWaitMs);
}

void ConversionEngine::setSettings(const ConversionSettings& newSettings)
{
    const juce::ScopedLock scope(settingsLock);
    settings = newSettings;
}

ConversionSettings ConversionEngine::getSettings() const
{
    const juce::ScopedLock scope(settingsLock);
    return settings;
}

void ConversionEngine::setModelPath(const juce::String& path)
{
    {
        const juce::ScopedLock scope(settingsLock);
        if (modelPath == path)
            return;
        modelPath = path;
    }
    notify();
}

juce::String ConversionEngine::getModelPath() const
{
    const juce::ScopedLock scope(settingsLock);
    return modelPath;
}

void ConversionEngine::setStatusText(const juce::String& text)
{
    const juce::ScopedLock scope(statusLock);
    statusText = text;
}

juce::String ConversionEngine::getStatusText() const
{
    const juce::ScopedLock scope(statusLock);
    return statusText;
}

} // namespace talmira
