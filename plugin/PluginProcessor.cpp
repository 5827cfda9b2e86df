#include "plugin/PluginProcessor.h"

namespace talmira
{

TalmiraAudioProcessor::TalmiraAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true))
{
}

TalmiraAudioProcessor::~TalmiraAudioProcessor() = default;

const juce::String TalmiraAudioProcessor::getName() const
{
    return "KESTA";
}

void TalmiraAudioProcessor::prepareToPlay(double, int) {}

void TalmiraAudioProcessor::releaseResources() {}

void TalmiraAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // The layout rule makes input and output match, so this clears nothing in practice.
    for (int channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear(channel, 0, buffer.getNumSamples());
}

double TalmiraAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool TalmiraAudioProcessor::acceptsMidi() const
{
    return false;
}

bool TalmiraAudioProcessor::producesMidi() const
{
    return false;
}

juce::AudioProcessorEditor* TalmiraAudioProcessor::createEditor()
{
    return nullptr;
}

bool TalmiraAudioProcessor::hasEditor() const
{
    return false;
}

int TalmiraAudioProcessor::getNumPrograms()
{
    return 1;
}

int TalmiraAudioProcessor::getCurrentProgram()
{
    return 0;
}

void TalmiraAudioProcessor::setCurrentProgram(int) {}

const juce::String TalmiraAudioProcessor::getProgramName(int)
{
    return "Default";
}

void TalmiraAudioProcessor::changeProgramName(int, const juce::String&) {}

void TalmiraAudioProcessor::getStateInformation(juce::MemoryBlock&) {}

void TalmiraAudioProcessor::setStateInformation(const void*, int) {}

bool TalmiraAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    return in == layouts.getMainOutputChannelSet() &&
           (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

} // namespace talmira

// The framework's VST3 wrapper calls this for every new plug-in instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new talmira::TalmiraAudioProcessor();
}
