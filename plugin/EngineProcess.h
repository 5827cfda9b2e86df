#pragma once

// Stand-in for the engine-program client until it lands: the interface the conversion thread uses,
// with a client that never reaches a program.
#include <JuceHeader.h>

#include <cstdint>
#include <functional>

namespace talmira
{
struct EngineReply
{
    bool ok = false;
    bool died = false;
    bool cancelled = false;
    juce::String error;
    juce::String text;
    double value = 0.0;
};

class EngineProcess
{
  public:
    EngineProcess() = default;
    ~EngineProcess() { shutdown(); }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    bool ensureStarted() { return false; }
    void shutdown() {}
    EngineReply transact(const juce::StringArray& fields, const juce::String& id,
                         std::function<void(float)> progress, std::function<bool()> cancel);
    EngineReply convert(const juce::File& input, const juce::File& output, const juce::File& content,
                        const juce::File& model, const juce::File& pitch, const juce::File& bank,
                        const juce::String& variants, int pitchSemitones, float indexRate, float protect,
                        int device, int threads, std::function<void(float)> progress,
                        std::function<bool()> cancel);
    EngineReply bake(const juce::File& checkpoint, const juce::File& skeleton, const juce::File& output);

    int32_t requestCounter = 0;
};

juce::File getEngineExecutable();
bool isEngineAvailable();
bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate);
int jobThreadCount();
} // namespace talmira
