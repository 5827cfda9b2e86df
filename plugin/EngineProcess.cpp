#include "plugin/EngineProcess.h"

#include "platform/ModulePath.h"

namespace talmira
{
EngineReply EngineProcess::transact(const std::vector<std::string>&, const std::string&, const Progress&,
                                    const Predicate&)
{
    EngineReply reply;
    reply.died = true;
    reply.error = "engine process would not start";
    return reply;
}

EngineReply EngineProcess::convert(const juce::File&, const juce::File&, const juce::File&, const juce::File&,
                                   const juce::File&, const juce::File&, const juce::String&, int, float,
                                   float, int, int, const Progress&, const Predicate&)
{
    return transact({}, nextRequestId(), {}, {});
}

EngineReply EngineProcess::bake(const juce::File&, const juce::File&, const juce::File&)
{
    return transact({}, nextRequestId(), {}, {});
}

EngineReply EngineProcess::bank(const juce::File&, const juce::File&)
{
    return transact({}, nextRequestId(), {}, {});
}

juce::File getEngineExecutable()
{
    const juce::String fromEnvironment = juce::SystemStats::getEnvironmentVariable("KESTA_ENGINED", {});
    if (fromEnvironment.isNotEmpty())
        return juce::File(fromEnvironment);
    return juce::File(juce::String(getOwnModuleFolder())).getChildFile("talmira-engined");
}

bool isEngineAvailable()
{
    return getEngineExecutable().existsAsFile();
}

bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file, 32768);
    if (!stream->openedOk())
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, 1, 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
}

int jobThreadCount()
{
    const int cores = juce::SystemStats::getNumPhysicalCpus();
    const int logical = juce::SystemStats::getNumCpus();
    return juce::jlimit(2, 8, std::max(cores, logical / 2));
}
} // namespace talmira
