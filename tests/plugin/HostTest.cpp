// Loads the built KESTA.vst3 bundle from disk through the framework's VST3 hosting, as a host does,
// and checks what the host sees. Runs without a display: nothing here may need one.
#include <JuceHeader.h>

#include "tests/TempDir.h"
#include "tests/plugin/BundleLoader.h"
#include "tools/host/HostHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{

using Layout = juce::AudioProcessor::BusesLayout;

// Loads the built bundle once for the whole suite and then checks it from the host's side, from
// the scan result through buses, layouts and parameters to sound and saved state. Tests that need
// a running plug-in make their own instance with createInstance, so settings do not carry over
// from one test to the next. Played signals go through a kestahost::Harness wrapped around that
// instance. The state test opens the host's saved blob with pluginStateXml, edits the plug-in's
// part and packs it again with withPluginState.
class PluginHostTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Proves the plug-in loads, describes itself and processes on a machine with no X server.
        // An empty DISPLAY makes the framework try ":0.0", possibly another test's virtual display.
        setenv("DISPLAY", ":none", 1);
        // The plug-in's data folder lies in a HOME of the suite's own.
        home = std::make_unique<testsupport::TempDir>("kesta_host_home");
        // Set before the framework starts and the bundle loads, so that neither can pick up the
        // real home first. The last argument makes setenv replace a value that is already there.
        setenv("HOME", home->path.c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        bundle = std::make_unique<talmira::test::BundleLoader>();
    }

    static void TearDownTestSuite()
    {
        // The reverse of the set-up order: the bundle goes while the framework is still
        // initialised, and the temporary home outlasts both. Left to static destruction, this
        // would happen only at program exit.
        bundle.reset();
        initialiser.reset();
        home.reset();
    }

    // Makes a fresh instance at 48000 Hz with blocks of 512. The check here cannot be an ASSERT,
    // which needs a function returning void, so a failure is recorded with the loader's error text
    // and null is returned. Callers must therefore assert on the pointer before using it.
    std::unique_ptr<juce::AudioPluginInstance> createInstance()
    {
        juce::String error;
        auto instance = bundle->create(48000.0, 512, error);
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    static inline std::unique_ptr<testsupport::TempDir> home;
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
    static inline std::unique_ptr<talmira::test::BundleLoader> bundle;
};

TEST_F(PluginHostTest, ScanFindsOneEffectWithTheIdentity)
{
    // Fatal on a mismatch, because the next line indexes the first description.
    ASSERT_EQ(bundle->descriptions.size(), 1);
    const auto& d = *bundle->descriptions[0];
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
        // Fatal on a mismatch, since the bus fetched next is dereferenced without another check.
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
        // One bus each way, as the instance has, so the answer depends on the channel sets alone.
        // For example mono in with stereo out must be refused although each set is accepted when
        // paired with itself.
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
    // The right channel runs at twice the left one's frequency, so swapped or duplicated channels
    // show. At i = 100 the left holds 0.5 * sin(1), about 0.421, and the right 0.5 * sin(2), about
    // 0.455.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < kSamples; ++i)
            buffer.setSample(ch, i, 0.5f * std::sin(0.01f * float((ch + 1) * i)));
    // processBlock works in place, so the input has to be copied before the call to have something
    // to compare with.
    const juce::AudioBuffer<float> input(buffer);
    juce::MidiBuffer midi;
    instance->processBlock(buffer, midi);
    instance->releaseResources();

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < kSamples; ++i)
            ASSERT_EQ(buffer.getSample(ch, i), input.getSample(ch, i)) << "channel " << ch << " sample " << i;
    EXPECT_TRUE(midi.isEmpty());
}

TEST_F(PluginHostTest, EightParametersWithTheirNamesRangesAndDefaults)
{
    auto instance = createInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getParameters().size(), 8) << "seven of its own and the host bypass";
    kestahost::Harness host(*instance);

    struct Expected
    {
        const char* id;
        const char* name;
        float min, max, defaultValue;
    };
    const Expected expected[] = {
        {"pitch", "Pitch", -24, 24, 0},     {"formant", "Formant", -1, 1, 0},
        {"index", "Index", 0, 1, 0.75f},    {"protect", "Protect", 0, 0.5f, 0.33f},
        {"drywet", "Dry/Wet", 0, 100, 100}, {"outgain", "Output Gain", -24, 12, 0},
        {"bypass", "Bypass", 0, 1, 0},
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.id);
        auto* p = host.findParameter(e.id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getName(64), e.name);
        EXPECT_TRUE(p->isAutomatable());
        // The plug-in's own bypass is a switch, so it is checked by its normalised default and its
        // two steps instead of by the numbers in its text.
        if (juce::String(e.id) == "bypass")
        {
            EXPECT_EQ(p->getDefaultValue(), 0.0f);
            EXPECT_EQ(p->getNumSteps(), 2);
            EXPECT_NE(p, instance->getBypassParameter()) << "the host bypass is the wrapper's own";
            continue;
        }
        // getText takes a normalised value and getFloatValue reads the number at the start of the
        // text. Normalised 0 and 1 must therefore show the ends of the range, such as -24 and 12
        // for the output gain, and the normalised default must show the default in the parameter's
        // own units.
        EXPECT_NEAR(p->getText(0.0f, 64).getFloatValue(), e.min, 1e-6f);
        EXPECT_NEAR(p->getText(1.0f, 64).getFloatValue(), e.max, 1e-6f);
        EXPECT_NEAR(p->getText(p->getDefaultValue(), 64).getFloatValue(), e.defaultValue, 1e-6f);
    }
    // Pitch moves in whole semitones.
    EXPECT_EQ(host.findParameter("pitch")->getText(25.0f / 48.0f, 64), "1");
    // The comparison with the plug-in's bypass in the loop would also hold for a null pointer, so
    // this is what proves that the host bypass exists.
    ASSERT_NE(instance->getBypassParameter(), nullptr);
}

// A playing signal through the bundle: the output gain ramps in and holds, the plug-in's own bypass
// keeps it, and the host's bypass passes the input untouched.
TEST_F(PluginHostTest, OutputGainAndBypassOnAPlayedSignal)
{
    auto instance = createInstance();
    ASSERT_NE(instance, nullptr);
    kestahost::Harness host(*instance);
    host.prepare(48000.0, 512);

    // Plays 2048 samples of a constant 0.5 from position 96000. The callback overwrites the vector
    // on each block, so only the last block's right channel is returned, by which time the gain
    // ramp that follows a parameter change is over.
    const auto playAndTakeLastBlock = [&]
    {
        kestahost::Timeline t;
        t.start = 96000;
        t.length = 4 * 512;
        t.signal = [](int, juce::int64) { return 0.5f; };
        std::vector<float> last;
        EXPECT_TRUE(host.play(
            kestahost::timeline(t), [&](const kestahost::Block&, const juce::AudioBuffer<float>& out)
            { last.assign(out.getReadPointer(1), out.getReadPointer(1) + out.getNumSamples()); }));
        return last;
    };

    ASSERT_TRUE(host.setParameter("outgain", -6.0f));
    // -6 dB is a factor of about 0.501, so the constant 0.5 should come out near 0.251.
    const float gain = juce::Decibels::decibelsToGain(-6.0f);
    for (const float v : playAndTakeLastBlock())
        ASSERT_NEAR(v, 0.5f * gain, 1e-5f);

    ASSERT_TRUE(host.setParameter("bypass", 1.0f));
    for (const float v : playAndTakeLastBlock())
        ASSERT_NEAR(v, 0.5f * gain, 1e-5f) << "the plug-in's bypass keeps the output gain";

    // The plug-in's bypass and the -6 dB gain are both still set here. An output of exactly 0.5
    // instead of about 0.251 shows that the host's bypass skips the gain as well.
    instance->getBypassParameter()->setValueNotifyingHost(1.0f);
    for (const float v : playAndTakeLastBlock())
        ASSERT_EQ(v, 0.5f) << "the host's bypass passes the input";
    instance->releaseResources();
}

// The framework's host wraps the plug-in's own state (IComponent) in an XML of its own.
std::unique_ptr<juce::XmlElement> pluginStateXml(const juce::MemoryBlock& hostState)
{
    // Unwraps two layers: the host's binary blob becomes XML, and the base64 text of its
    // IComponent child becomes the plug-in's own binary, which is parsed as XML again. The result
    // is null if either layer does not parse or the child is missing.
    const auto outer = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int)hostState.getSize());
    if (outer == nullptr || outer->getChildByName("IComponent") == nullptr)
        return nullptr;
    juce::MemoryBlock component;
    component.fromBase64Encoding(outer->getChildByName("IComponent")->getAllSubText());
    return juce::AudioProcessor::getXmlFromBinary(component.getData(), (int)component.getSize());
}

// The inverse of pluginStateXml: puts the edited plug-in XML back into the host's wrapper and
// keeps the rest of the wrapper. The host state must parse and contain IComponent, which the
// caller has established by unwrapping the same blob first.
juce::MemoryBlock withPluginState(const juce::MemoryBlock& hostState, const juce::XmlElement& plugin)
{
    auto outer = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int)hostState.getSize());
    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary(plugin, component);
    auto* child = outer->getChildByName("IComponent");
    // The old text must go first, because getAllSubText joins all text in the element and would
    // read the old and new base64 as one string.
    child->deleteAllTextElements();
    child->addTextElement(component.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(*outer, out);
    return out;
}

// Save, destroy, create, restore: the first playing block over the take plays its converted audio,
// and the take is still converted later (a stale one would not be saved again).
TEST_F(PluginHostTest, SavedStatePlaysInANewInstanceWithoutConvertingAgain)
{
    const auto session = juce::File(home->path.string()).getChildFile("Documents/KESTA/Sessions/sess_1");
    ASSERT_TRUE(session.createDirectory());
    // A ramp from 0.2 to just under 0.3 that repeats every 1000 samples. It stays far from the
    // -0.5 played in later, so live input in place of the take is unmistakable.
    const auto converted = [](int k) { return 0.2f + 1e-4f * (float)(k % 1000); };
    {
        juce::AudioBuffer<float> take(1, 4096);
        for (int k = 0; k < 4096; ++k)
            take.setSample(0, k, converted(k));
        for (const char* name : {"capture_1.wav", "capture_1_r1.wav"})
        {
            auto stream = session.getChildFile(name).createOutputStream();
            std::unique_ptr<juce::AudioFormatWriter> writer(
                juce::WavAudioFormat().createWriterFor(stream.get(), 48000.0, 1, 32, {}, 0));
            ASSERT_NE(writer, nullptr);
            // The writer owns the stream only once it has been created, so the stream is let go
            // after the null check. Releasing it earlier would leak it on failure, and not
            // releasing it would delete it twice.
            stream.release();
            writer->writeFromAudioSampleBuffer(take, 0, 4096);
        }
    }

    juce::MemoryBlock saved;
    {
        auto first = createInstance();
        ASSERT_NE(first, nullptr);
        // The state as it would be after this take was captured and converted, at a pitch that a
        // new instance does not start with.
        kestahost::Harness(*first).setParameter("pitch", 5.0f);
        juce::MemoryBlock initial;
        first->getStateInformation(initial);
        auto xml = pluginStateXml(initial);
        ASSERT_NE(xml, nullptr);
        xml->setAttribute("sessionDir", session.getFullPathName());
        auto* region = xml->getChildByName("REGIONS")->createNewChildElement("REGION");
        // The take covers timeline samples 2048 to 6143.
        region->setAttribute("start", 2048);
        region->setAttribute("length", 4096);
        region->setAttribute("sr", 48000.0);
        region->setAttribute("dry", session.getChildFile("capture_1.wav").getFullPathName());
        region->setAttribute("conv", session.getChildFile("capture_1_r1.wav").getFullPathName());
        const auto crafted = withPluginState(initial, *xml);
        // The edited state passes through the first instance and is saved again, so the second
        // instance restores what the plug-in itself wrote, not the hand-made XML.
        first->setStateInformation(crafted.getData(), (int)crafted.getSize());
        first->getStateInformation(saved);
    }
    auto second = createInstance();
    ASSERT_NE(second, nullptr);
    second->setStateInformation(saved.getData(), (int)saved.getSize());

    kestahost::Harness host(*second);
    host.prepare(48000.0, 512);
    kestahost::Timeline t;
    // The block starts exactly at the region's start, so output sample k must be take sample k
    // with no offset. The comparison can be exact because a 32-bit WAV file from this writer
    // stores floats.
    t.start = 2048;
    t.length = 512;
    t.signal = [](int, juce::int64) { return -0.5f; };
    std::vector<float> first;
    ASSERT_TRUE(
        host.play(kestahost::timeline(t), [&](const kestahost::Block&, const juce::AudioBuffer<float>& out)
                  { first.assign(out.getReadPointer(0), out.getReadPointer(0) + out.getNumSamples()); }));
    ASSERT_EQ(first.size(), 512u);
    for (int k = 0; k < 512; ++k)
        ASSERT_EQ(first[(size_t)k], converted(k)) << k;

    // Runs the message loop for a while, so that a conversion wrongly triggered by the restore has
    // a chance to start before the state and the folder are examined.
    kestahost::Harness::pump(400);
    juce::MemoryBlock later;
    second->getStateInformation(later);
    const auto xml = pluginStateXml(later);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getStringAttribute("sessionDir"), session.getFullPathName());
    EXPECT_EQ(xml->getChildByName("PARAMS")->getChildByAttribute("id", "pitch")->getDoubleAttribute("value"),
              5.0);
    ASSERT_EQ(xml->getChildByName("REGIONS")->getNumChildElements(), 1);
    EXPECT_EQ(session.findChildFiles(juce::File::findFiles, false).size(), 2)
        << "nothing was converted again";
    second->releaseResources();
}

} // namespace
