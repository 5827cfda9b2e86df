// Loads the built KESTA.vst3 bundle from disk through the framework's VST3 hosting, as a host does,
// and checks what the host sees. Runs without a display: nothing here may need one.
#include <JuceHeader.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{

using Layout = juce::AudioProcessor::BusesLayout;

class PluginHostTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Proves the plug-in loads, describes itself and processes on a machine with no X server.
        unsetenv("DISPLAY");
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        format = std::make_unique<juce::VST3PluginFormat>();
        format->findAllTypesForFile(descriptions, KESTA_VST3_BUNDLE);
    }

    static void TearDownTestSuite()
    {
        descriptions.clear();
        format.reset();
        initialiser.reset();
    }

    std::unique_ptr<juce::AudioPluginInstance> createInstance()
    {
        if (descriptions.size() != 1)
            return nullptr;
        juce::String error;
        auto instance = format->createInstanceFromDescription(*descriptions[0], 48000.0, 512, error);
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
    static inline std::unique_ptr<juce::VST3PluginFormat> format;
    static inline juce::OwnedArray<juce::PluginDescription> descriptions;
};

TEST_F(PluginHostTest, ScanFindsOneEffectWithTheIdentity)
{
    ASSERT_EQ(descriptions.size(), 1);
    const auto& d = *descriptions[0];
    EXPECT_EQ(d.pluginFormatName, "VST3");
    EXPECT_EQ(d.name, "KESTA");
    EXPECT_EQ(d.manufacturerName, "Quellmark");
    EXPECT_EQ(d.version, "0.16.1");
    EXPECT_EQ(d.category, "Fx");
    EXPECT_FALSE(d.isInstrument);
    EXPECT_EQ(d.numInputChannels, 2);
    EXPECT_EQ(d.numOutputChannels, 2);
}

TEST_F(PluginHostTest, InstanceHasOneStereoBusEachWayAndNoMidi)
{
    auto instance = createInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getName(), "KESTA");
    EXPECT_FALSE(instance->acceptsMidi());
    EXPECT_FALSE(instance->producesMidi());
    EXPECT_EQ(instance->getTailLengthSeconds(), 0.0);

    for (const bool isInput : {true, false})
    {
        SCOPED_TRACE(isInput ? "input" : "output");
        ASSERT_EQ(instance->getBusCount(isInput), 1);
        const auto* bus = instance->getBus(isInput, 0);
        EXPECT_EQ(bus->getName(), isInput ? "Input" : "Output");
        EXPECT_EQ(bus->getCurrentLayout(), juce::AudioChannelSet::stereo());
        EXPECT_TRUE(bus->isEnabled());
    }
}

TEST_F(PluginHostTest, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    auto instance = createInstance();
    ASSERT_NE(instance, nullptr);

    struct Case
    {
        const char* label;
        juce::AudioChannelSet in, out;
        bool supported;
    };
    const Case cases[] = {
        {"mono/mono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true},
        {"stereo/stereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true},
        {"mono/stereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false},
        {"stereo/mono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false},
        {"5.1/5.1", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false},
    };
    for (const auto& c : cases)
    {
        Layout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(instance->checkBusesLayoutSupported(layout), c.supported) << c.label;
    }
    // Asking leaves the default layout in place.
    EXPECT_EQ(instance->getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
}

TEST_F(PluginHostTest, ProcessesABlockUnchanged)
{
    auto instance = createInstance();
    ASSERT_NE(instance, nullptr);
    constexpr int kSamples = 480;
    instance->prepareToPlay(48000.0, kSamples);

    juce::AudioBuffer<float> buffer(2, kSamples);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < kSamples; ++i)
            buffer.setSample(ch, i, 0.5f * std::sin(0.01f * float((ch + 1) * i)));
    const juce::AudioBuffer<float> input(buffer);
    juce::MidiBuffer midi;
    instance->processBlock(buffer, midi);
    instance->releaseResources();

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < kSamples; ++i)
            ASSERT_EQ(buffer.getSample(ch, i), input.getSample(ch, i)) << "channel " << ch << " sample " << i;
    EXPECT_TRUE(midi.isEmpty());
}

} // namespace
