#pragma once

// What the in-process plug-in tests share: the scratch HOME every test binary runs under (so session
// folders never land in the real Documents), WAV reading, and converted regions made by hand.
#include <JuceHeader.h>

#include "plugin/ConversionEngine.h"
#include "plugin/PluginProcessor.h"
#include "tests/plugin/unit/EngineTestAccess.h"
#include "tools/host/HostHarness.h"

#include <functional>
#include <memory>
#include <vector>

namespace plugintest
{

// $HOME for this process: a temporary folder made before the first test and removed after the last.
juce::File scratchHome();

inline juce::File sessionsFolder()
{
    return scratchHome().getChildFile("Documents").getChildFile("KESTA").getChildFile("Sessions");
}

struct WavContent
{
    std::vector<std::vector<float>> channels;
    double sampleRate = 0.0;
    unsigned bitsPerSample = 0;
    bool usesFloat = false;
};

inline WavContent readWav(const juce::File& file)
{
    WavContent content;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
        return content;
    content.sampleRate = reader->sampleRate;
    content.bitsPerSample = reader->bitsPerSample;
    content.usesFloat = reader->usesFloatingPointData;
    juce::AudioBuffer<float> buffer((int)reader->numChannels, (int)reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        content.channels.emplace_back(buffer.getReadPointer(ch),
                                      buffer.getReadPointer(ch) + buffer.getNumSamples());
    return content;
}

inline void writeWav(const juce::File& file, const std::vector<std::vector<float>>& channels, double rate)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer(
        juce::WavAudioFormat().createWriterFor(stream.get(), rate, (unsigned)channels.size(), 32, {}, 0));
    if (writer == nullptr)
        return;
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back(c.data());
    writer->writeFromFloatArrays(pointers.data(), (int)pointers.size(),
                                 channels.empty() ? 0 : (int)channels[0].size());
}

inline std::shared_ptr<juce::AudioBuffer<float>> makeBuffer(int n, const std::function<float(int)>& value)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>>(1, n);
    for (int i = 0; i < n; ++i)
        buffer->setSample(0, i, value(i));
    return buffer;
}

// A region as a finished conversion leaves it: converted audio stored, state converted.
inline talmira::RegionPtr addConvertedRegion(talmira::RegionStore& store, int64_t start, int64_t length,
                                             double rate, std::shared_ptr<juce::AudioBuffer<float>> audio,
                                             talmira::RegionState state = talmira::RegionState::converted)
{
    auto region = store.addRegion(start, length, rate, "/nonexistent/capture.wav");
    store.setConverted(*region, "/nonexistent/capture_conv.wav", std::move(audio));
    region->state.store(state);
    region->progress.store(1.0f);
    return region;
}

// One block with the transport stopped, which ends the take being captured.
inline bool playStoppedBlock(kestahost::Harness& host)
{
    kestahost::Timeline stop;
    stop.length = 512;
    stop.playing = false;
    return host.play(kestahost::timeline(stop));
}

} // namespace plugintest
