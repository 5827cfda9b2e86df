#pragma once

// Stand-in for the engine-program client until it lands: the interface the conversion thread uses,
// with a client that never reaches a program.
#include <JuceHeader.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    bool stopped = false;
};

class EngineProcess
{
  public:
    using Progress = std::function<void(float)>;
    using Predicate = std::function<bool()>;

    explicit EngineProcess(Predicate exitRequested = {}) : exitRequested(std::move(exitRequested)) {}
    ~EngineProcess() { shutdown(); }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    void setExitRequested(Predicate predicate) { exitRequested = std::move(predicate); }
    bool ensureStarted() { return false; }
    void shutdown() {}
    EngineReply transact(const std::vector<std::string>& fields, const std::string& id,
                         const Progress& progress, const Predicate& cancel);
    EngineReply convert(const juce::File& input, const juce::File& output, const juce::File& contentModel,
                        const juce::File& voiceModel, const juce::File& pitchModel,
                        const juce::File& indexBank, const juce::String& variants, int pitchSemitones,
                        float indexRate, float protect, int device, int threads, const Progress& progress,
                        const Predicate& cancel);
    EngineReply bake(const juce::File& checkpoint, const juce::File& skeleton, const juce::File& output);
    EngineReply bank(const juce::File& faissIndex, const juce::File& output);
    std::string nextRequestId() { return std::to_string(++requestCounter); }

    int requestCounter = 0;

  private:
    Predicate exitRequested;
};

juce::File getEngineExecutable();
bool isEngineAvailable();
bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate);
int jobThreadCount();
} // namespace talmira
