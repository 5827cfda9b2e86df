// What a plug-in validator does to the built KESTA.vst3 from the outside, through the framework's
// VST3 hosting with the message loop pumped: instances coming and going, every sample rate, block
// size and layout, odd transports, parameters swept and set from many threads, and hostile input.
// With no converted take and the gain at 0 dB the plug-in is a wire, so most checks are exact.
#include <JuceHeader.h>

#include "tests/TempDir.h"
#include "tests/plugin/BundleLoader.h"
#include "tools/host/HostHarness.h"
#include "tools/host/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using juce::int64;
using kestahost::Harness;

// A different value at every sample and channel, so a shifted, swapped or repeated sample shows.
float testSignal(int channel, int64 n)
{
    uint64_t x = (uint64_t)n * 0x9E3779B97F4A7C15ull + (uint64_t)(channel + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return (float)(x >> 40) / 16777216.0f * 1.8f - 0.9f;
}

// One block as the host gives it.
struct Step
{
    int numSamples = 512;
    bool playing = true;
    int64 position = 0;
    bool hasPlayHead = true;
    bool hasPosition = true;
};

// Contiguous playing blocks of the given sizes from a start position.
std::vector<Step> contiguous(int64 start, const std::vector<int>& sizes, bool playing = true)
{
    std::vector<Step> steps;
    for (const int n : sizes)
    {
        steps.push_back({n, playing, start});
        start += n;
    }
    return steps;
}

// What came out of a run, gathered on the audio thread and read after it has been joined.
struct Outcome
{
    int64 blocks = 0, samples = 0, mismatches = 0, nonFinite = 0;
    std::string first;
};

// The input at a sample of the run (counted from its first block), and what must come out there.
using Feed = std::function<float(int channel, int64 runSample)>;
// No value: any finite output will do there (or any output, where the input was not finite).
using Expect = std::function<std::optional<float>(int channel, int64 runSample, float input)>;

// One scripted run on the harness's audio thread; start() and finish() let two hosts run at once
// while the message thread pumps for both.
class ScriptedRun
{
  public:
    ScriptedRun(Harness& h, std::vector<Step> s, Feed f = testSignal, Expect e = {}, float tol = 0.0f)
        : host(h), steps(std::move(s)), feed(std::move(f)), expect(std::move(e)), tolerance(tol)
    {
    }

    void start()
    {
        host.startAudio([this](kestahost::Block& block, juce::AudioBuffer<float>& input)
                        { return next(block, input); },
                        [this](const kestahost::Block& block, const juce::AudioBuffer<float>& out)
                        { check(block, out); });
    }

    bool finished() const { return host.audioFinished(); }

    // Ends the run where it stands, for a caller that plays until it is done with something else.
    Outcome stop()
    {
        host.stopAudio();
        return outcome;
    }

    Outcome finish()
    {
        EXPECT_TRUE(Harness::pumpUntil([this] { return finished(); }, 30000))
            << "the run did not end in time";
        host.stopAudio();
        return outcome;
    }

  private:
    bool next(kestahost::Block& block, juce::AudioBuffer<float>& input)
    {
        if (nextStep >= steps.size())
            return false;
        const auto& s = steps[nextStep++];
        block.numSamples = s.numSamples;
        block.playing = s.playing;
        block.position = s.hasPosition ? s.position : -1;
        block.hasPlayHead = s.hasPlayHead;
        block.hasPosition = s.hasPosition;
        input.setSize(input.getNumChannels(), s.numSamples, false, false, true);
        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            for (int i = 0; i < s.numSamples; ++i)
                input.setSample(ch, i, feed(ch, offset + i));
        offsets.push_back(offset);
        offset += s.numSamples;
        return true;
    }

    void check(const kestahost::Block& block, const juce::AudioBuffer<float>& out)
    {
        const int64 first = offsets[(size_t)block.index];
        ++outcome.blocks;
        outcome.samples += out.getNumSamples();
        for (int ch = 0; ch < out.getNumChannels(); ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
            {
                const float got = out.getSample(ch, i);
                const float in = feed(ch, first + i);
                const auto expected = expect ? expect(ch, first + i, in) : std::optional<float>(in);
                if (!std::isfinite(got) && std::isfinite(in))
                    ++outcome.nonFinite;
                if (!expected)
                    continue;
                const float want = *expected;
                const bool same = (std::isnan(want) && std::isnan(got)) || got == want ||
                                  std::abs(got - want) <= tolerance * std::max(1.0f, std::abs(want));
                if (!same && outcome.mismatches++ == 0)
                    outcome.first = "block " + std::to_string(block.index) + " channel " +
                                    std::to_string(ch) + " sample " + std::to_string(i) + ": got " +
                                    std::to_string(got) + ", want " + std::to_string(want);
            }
    }

    Harness& host;
    const std::vector<Step> steps;
    const Feed feed;
    const Expect expect;
    const float tolerance;
    size_t nextStep = 0;
    int64 offset = 0;
    std::vector<int64> offsets;
    Outcome outcome;
};

Outcome run(Harness& host, std::vector<Step> steps, Feed feed = testSignal, Expect expect = {},
            float tolerance = 0.0f)
{
    ScriptedRun r(host, std::move(steps), std::move(feed), std::move(expect), tolerance);
    r.start();
    return r.finish();
}

void expectUnchanged(const Outcome& o, int64 expectedBlocks)
{
    EXPECT_EQ(o.blocks, expectedBlocks);
    EXPECT_EQ(o.nonFinite, 0);
    EXPECT_EQ(o.mismatches, 0) << o.first;
}

// The framework's host wraps the plug-in's own state (IComponent) in an XML of its own.
juce::MemoryBlock componentState(const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    const auto outer = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int)hostState.getSize());
    if (outer != nullptr && outer->getChildByName("IComponent") != nullptr)
        component.fromBase64Encoding(outer->getChildByName("IComponent")->getAllSubText());
    return component;
}

std::unique_ptr<juce::XmlElement> pluginStateXml(juce::AudioProcessor& instance)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation(hostState);
    const auto component = componentState(hostState);
    return juce::AudioProcessor::getXmlFromBinary(component.getData(), (int)component.getSize());
}

// What the plug-in itself says about its settings, as text to compare.
std::string pluginStateText(juce::AudioProcessor& instance)
{
    const auto xml = pluginStateXml(instance);
    return xml != nullptr ? xml->toString().toStdString() : std::string("(no state)");
}

// Hands these bytes to the plug-in's own state reader, as a host restoring a project does.
void setComponentState(juce::AudioProcessor& instance, const void* data, size_t size)
{
    juce::XmlElement outer("VST3PluginState");
    outer.createNewChildElement("IComponent")
        ->addTextElement(juce::MemoryBlock(data, size).toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary(outer, hostState);
    instance.setStateInformation(hostState.getData(), (int)hostState.getSize());
}

void setComponentState(juce::AudioProcessor& instance, const juce::XmlElement& plugin)
{
    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary(plugin, bytes);
    setComponentState(instance, bytes.getData(), bytes.getSize());
}

// A converted take on disk and in a saved state: a WAV file of known samples in a session folder.
struct Take
{
    int64 start = 2048;
    int64 length = 4096;
    double rate = 48000.0;
    juce::File dry, converted;

    static float sample(int64 k) { return 0.5f * testSignal(5, k); }

    bool write(const juce::File& session) const
    {
        if (!session.createDirectory())
            return false;
        juce::AudioBuffer<float> audio(1, (int)length);
        for (int k = 0; k < (int)length; ++k)
            audio.setSample(0, k, sample(k));
        for (const auto& file : {dry, converted})
        {
            file.deleteFile();
            auto stream = file.createOutputStream();
            std::unique_ptr<juce::AudioFormatWriter> writer(
                juce::WavAudioFormat().createWriterFor(stream.get(), rate, 1, 32, {}, 0));
            if (writer == nullptr)
                return false;
            stream.release();
            if (!writer->writeFromAudioSampleBuffer(audio, 0, (int)length))
                return false;
        }
        return true;
    }

    // The instance's own state with this take added and the given settings (in their own units). A
    // restore applies them without marking the take stale, as a project reopened in a host does.
    std::unique_ptr<juce::XmlElement>
    state(juce::AudioProcessor& instance, const juce::File& session,
          const std::vector<std::pair<juce::String, double>>& settings) const
    {
        auto xml = pluginStateXml(instance);
        if (xml == nullptr || xml->getChildByName("REGIONS") == nullptr ||
            xml->getChildByName("PARAMS") == nullptr)
            return nullptr;
        for (const auto& [id, value] : settings)
            if (auto* param = xml->getChildByName("PARAMS")->getChildByAttribute("id", id))
                param->setAttribute("value", value);
            else
                return nullptr;
        xml->setAttribute("sessionDir", session.getFullPathName());
        auto* region = xml->getChildByName("REGIONS")->createNewChildElement("REGION");
        region->setAttribute("start", juce::String(start));
        region->setAttribute("length", juce::String(length));
        region->setAttribute("sr", rate);
        region->setAttribute("dry", dry.getFullPathName());
        region->setAttribute("conv", converted.getFullPathName());
        return xml;
    }
};

class PluginValidation : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Whatever an instance writes goes to a scratch home of the suite's own.
        home = std::make_unique<testsupport::TempDir>("kesta_validation_home");
        ::setenv("HOME", home->path.c_str(), 1);
        for (const char* name : {"XDG_DOCUMENTS_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::unsetenv(name);
        // No X server: with DISPLAY empty the framework would try ":0.0", maybe another test's.
        ::setenv("DISPLAY", ":none", 1);
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        bundle = std::make_unique<talmira::test::BundleLoader>();
    }

    static void TearDownTestSuite()
    {
        bundle.reset();
        initialiser.reset();
        home.reset();
    }

    void SetUp() override { ASSERT_EQ(bundle->descriptions.size(), 1); }

    static std::unique_ptr<juce::AudioPluginInstance> create(double rate = 48000.0, int block = 512)
    {
        juce::String error;
        auto instance = bundle->create(rate, block, error);
        EXPECT_NE(instance, nullptr) << error.toStdString();
        return instance;
    }

    // A full cycle, as a host that stops, changes its settings and starts again.
    static void prepare(Harness& host, double rate, int block)
    {
        host.processor.releaseResources();
        host.prepare(rate, block);
    }

    static bool setLayout(juce::AudioProcessor& p, const juce::AudioChannelSet& set)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(set);
        p.releaseResources();
        return p.setBusesLayout(layout);
    }

    // A converted take restored into the instance through its saved state, so playback can be
    // checked from the outside.
    static bool restoreTake(juce::AudioProcessor& instance, Take& take,
                            const std::vector<std::pair<juce::String, double>>& settings = {})
    {
        const auto session = juce::File(home->path.string()).getChildFile("Documents/KESTA/Sessions/sess_1");
        take.dry = session.getChildFile("capture_1.wav");
        take.converted = session.getChildFile("capture_1_r1.wav");
        if (!take.write(session))
            return false;
        const auto xml = take.state(instance, session, settings);
        if (xml == nullptr)
            return false;
        setComponentState(instance, *xml);
        const auto restored = pluginStateXml(instance);
        return restored != nullptr && restored->getChildByName("REGIONS")->getNumChildElements() == 1;
    }

    static inline std::unique_ptr<testsupport::TempDir> home;
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
    static inline std::unique_ptr<talmira::test::BundleLoader> bundle;
};

// Instances made and dropped at once, dropped straight after processing without a release, and
// many coming and going while another instance keeps processing: nothing crashes or hangs, and
// the instance that runs throughout passes its input untouched.
TEST_F(PluginValidation, InstancesComeAndGoWhileAnotherProcesses)
{
    for (int i = 0; i < 12; ++i)
        ASSERT_NE(create(), nullptr);

    for (int i = 0; i < 6; ++i)
    {
        auto instance = create();
        ASSERT_NE(instance, nullptr);
        Harness host(*instance);
        host.prepare(44100.0, 256);
        expectUnchanged(run(host, contiguous(0, {256, 256, 100, 256})), 4);
        // The host drops it while it is still active.
    }

    auto steady = create();
    ASSERT_NE(steady, nullptr);
    Harness host(*steady);
    host.prepare(48000.0, 512);
    std::atomic<int64> mismatches{0}, blocks{0};
    auto position = std::make_shared<int64>(0);
    host.startAudio(
        [position](kestahost::Block& block, juce::AudioBuffer<float>& input)
        {
            block.position = *position;
            input.setSize(input.getNumChannels(), 512, false, false, true);
            for (int ch = 0; ch < input.getNumChannels(); ++ch)
                for (int i = 0; i < 512; ++i)
                    input.setSample(ch, i, testSignal(ch, *position + i));
            *position += 512;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return true;
        },
        [&](const kestahost::Block& block, const juce::AudioBuffer<float>& out)
        {
            ++blocks;
            for (int ch = 0; ch < out.getNumChannels(); ++ch)
                for (int i = 0; i < out.getNumSamples(); ++i)
                    if (out.getSample(ch, i) != testSignal(ch, block.position + i))
                        ++mismatches;
        });
    for (int i = 0; i < 10; ++i)
    {
        auto other = create(96000.0, 64);
        ASSERT_NE(other, nullptr);
        Harness otherHost(*other);
        otherHost.prepare(96000.0, 64);
        expectUnchanged(run(otherHost, contiguous(1000, {64, 64, 64})), 3);
        Harness::pump(5);
    }
    host.stopAudio();
    EXPECT_GT(blocks.load(), 10);
    EXPECT_EQ(mismatches.load(), 0);
    steady->releaseResources();
}

// Two instances processing at once on their own audio threads: each passes its own input, and a
// gain set on one leaves the other alone.
TEST_F(PluginValidation, TwoInstancesProcessAtOnceIndependently)
{
    auto a = create(), b = create();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    Harness hostA(*a), hostB(*b);
    hostA.prepare(48000.0, 480);
    hostB.prepare(48000.0, 480);
    ASSERT_TRUE(hostA.setParameter("outgain", -6.0f));
    const float gain = juce::Decibels::decibelsToGain(-6.0f);

    const auto steps = contiguous(0, std::vector<int>(200, 480));
    // The first block ramps from unity to the new gain; every later one holds it.
    ScriptedRun runA(
        hostA, steps, testSignal,
        [gain](int, int64 n, float in)
        { return n < 480 ? in * (1.0f + (float)n * (gain - 1.0f) / 480.0f) : in * gain; },
        1e-6f);
    ScriptedRun runB(hostB, steps, [](int ch, int64 n) { return testSignal(ch + 7, n); });
    runA.start();
    runB.start();
    const auto outcomeA = runA.finish();
    const auto outcomeB = runB.finish();
    expectUnchanged(outcomeA, 200);
    expectUnchanged(outcomeB, 200);
}

// Every rate from 22050 to 192000 with maximum blocks from 1 to 8192, in stereo and mono: blocks of
// the full size, one sample, no samples (a parameter flush) and odd sizes below the maximum, each
// prepared, processed and released; the output is the input, sample for sample.
TEST_F(PluginValidation, EveryRateBlockSizeAndLayoutPassesTheInputUnchanged)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Harness host(*instance);
    const double rates[] = {22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
    const int blocks[] = {1, 2, 15, 64, 480, 512, 1024, 2048, 4096, 8192};
    for (const auto& layout : {juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono()})
    {
        ASSERT_TRUE(setLayout(*instance, layout)) << layout.getDescription();
        for (const double rate : rates)
            for (const int maximum : blocks)
            {
                SCOPED_TRACE(layout.getDescription() + " " + juce::String(rate) + " Hz, blocks up to " +
                             juce::String(maximum));
                prepare(host, rate, maximum);
                ASSERT_EQ(instance->getTotalNumInputChannels(), layout.size());
                const std::vector<int> sizes = {
                    maximum, 1, 0, std::max(1, maximum / 3), maximum, std::max(1, maximum - 1), maximum};
                expectUnchanged(run(host, contiguous((int64)rate, sizes)), (int64)sizes.size());
                instance->releaseResources();
            }
    }
}

// A host that prepares again while active (a new rate without a release first), prepares twice in a
// row, or releases twice, and then processes at the new settings.
TEST_F(PluginValidation, RepeatedPrepareAndReleaseInAnyOrder)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Harness host(*instance);
    instance->releaseResources(); // never prepared yet
    host.prepare(44100.0, 256);
    host.prepare(44100.0, 256);
    instance->prepareToPlay(96000.0, 1024); // a rate change while active
    expectUnchanged(run(host, contiguous(0, {1024, 17, 1024})), 3);
    // Prepared again while active, to a larger block: the larger blocks must fit.
    host.prepare(48000.0, 4096);
    expectUnchanged(run(host, contiguous(0, {4096, 4096, 1})), 3);
    instance->releaseResources();
    instance->releaseResources();
    host.prepare(22050.0, 32);
    expectUnchanged(run(host, contiguous(0, {32, 32, 5})), 3);
    instance->releaseResources();
}

// Transports a validator plays: none at all, one without a position, stopped, a pre-roll through
// negative positions, positions far out on the timeline, jumps both ways, a loop, a position that
// does not advance, and a playing flag that flips every block.
std::vector<std::pair<std::string, std::vector<Step>>> transports()
{
    std::vector<std::pair<std::string, std::vector<Step>>> t;
    std::vector<Step> steps;

    steps = contiguous(0, {512, 512, 512});
    for (auto& s : steps)
        s.hasPlayHead = false;
    t.emplace_back("no play head", steps);

    steps = contiguous(0, {512, 512, 512});
    for (auto& s : steps)
        s.hasPosition = false;
    t.emplace_back("a play head with no position", steps);

    t.emplace_back("stopped at zero", std::vector<Step>(3, Step{512, false, 0}));
    t.emplace_back("stopped mid-song", std::vector<Step>(3, Step{512, false, 48000 * 60}));
    t.emplace_back("pre-roll from negative time", contiguous(-2048 - 100, std::vector<int>(10, 512)));
    t.emplace_back("far out on the timeline", contiguous(int64(1) << 40, {512, 512}));
    t.emplace_back("at 2^62 samples", contiguous(int64(1) << 62, {512, 512}));

    steps = {{512, true, 0},    {512, true, 512}, {512, true, 96000},
             {512, true, 1024}, {300, true, 0},   {512, true, 7}};
    t.emplace_back("jumps forward and back", steps);

    steps.clear();
    for (int pass = 0; pass < 3; ++pass)
        for (const auto& s : contiguous(1000, {512, 512, 512, 464}))
            steps.push_back(s);
    t.emplace_back("a loop of 2000 samples, three times", steps);

    t.emplace_back("a position that does not advance", std::vector<Step>(4, Step{512, true, 4096}));

    steps = contiguous(0, std::vector<int>(8, 256));
    for (size_t i = 0; i < steps.size(); ++i)
        steps[i].playing = i % 2 == 0;
    t.emplace_back("play flag flipping every block", steps);
    return t;
}

TEST_F(PluginValidation, OddTransportsPassTheInputUnchanged)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Harness host(*instance);
    host.prepare(48000.0, 512);
    for (const auto& [name, steps] : transports())
    {
        SCOPED_TRACE(name);
        expectUnchanged(run(host, steps), (int64)steps.size());
    }
    instance->releaseResources();
}

// What the plug-in must play over a converted take at the given wet share: the converted sample
// wherever a playing block covers the take (a count-in block from timeline 0 on), the input
// elsewhere. The VST3 process context always carries a position, so the plug-in sees no position
// as position 0 and not playing.
Expect overTake(const std::vector<Step>& steps, const Take& take, float wet)
{
    std::vector<std::pair<int64, Step>> blocks;
    int64 offset = 0;
    for (const auto& s : steps)
    {
        blocks.emplace_back(offset, s);
        offset += s.numSamples;
    }
    return [blocks, start = take.start, length = take.length, wet](int, int64 n,
                                                                   float in) -> std::optional<float>
    {
        auto it = std::upper_bound(blocks.begin(), blocks.end(), n,
                                   [](int64 v, const auto& b) { return v < b.first; });
        const auto& [first, step] = *std::prev(it);
        if (!step.playing || !step.hasPlayHead || !step.hasPosition)
            return in;
        const int64 at = step.position + (n - first);
        if (at < start || at >= start + length)
            return in;
        return wet * Take::sample(at - start) + (1.0f - wet) * in;
    };
}

// The same transports over a converted take at 48000 Hz, fully wet and half wet: every sample of
// the take plays exactly where the host's timeline says, and nowhere else.
TEST_F(PluginValidation, OddTransportsOverAConvertedTakePlayItWhereTheTimelineSays)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Take take;
    ASSERT_TRUE(restoreTake(*instance, take));
    Harness host(*instance);
    host.prepare(48000.0, 512);

    auto all = transports();
    all.emplace_back("straight through the take", contiguous(1024, std::vector<int>(12, 512)));
    all.emplace_back("odd blocks across both ends",
                     contiguous(2000, {47, 1, 0, 511, 300, 511, 29, 512, 512, 512, 512, 512, 512, 512}));
    all.emplace_back("a loop inside the take",
                     []
                     {
                         std::vector<Step> steps;
                         for (int pass = 0; pass < 3; ++pass)
                             for (const auto& s : contiguous(3000, {512, 512, 176}))
                                 steps.push_back(s);
                         return steps;
                     }());
    all.emplace_back(
        "jumps into and out of the take",
        std::vector<Step>{{512, true, 6000}, {512, true, 2100}, {512, true, 100}, {512, true, 5900}});
    for (const float drywet : {100.0f, 50.0f})
    {
        ASSERT_TRUE(host.setParameter("drywet", drywet));
        for (const auto& [name, steps] : all)
        {
            SCOPED_TRACE(name + " at " + std::to_string(drywet) + " % wet");
            const auto o = run(host, steps, testSignal, overTake(steps, take, drywet * 0.01f), 1e-6f);
            EXPECT_EQ(o.blocks, (int64)steps.size());
            EXPECT_EQ(o.nonFinite, 0);
            EXPECT_EQ(o.mismatches, 0) << o.first;
        }
    }
    instance->releaseResources();
}

// A count-in before a take at the very start of the timeline: the host plays from negative time,
// and the plug-in plays its input there, then the take from sample 0 exactly where it lies.
TEST_F(PluginValidation, PreRollBeforeATakeAtZeroPlaysTheTakeOnlyFromZero)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Take take;
    take.start = 0;
    ASSERT_TRUE(restoreTake(*instance, take));
    Harness host(*instance);
    host.prepare(48000.0, 512);
    for (const int64 from : {int64(-1000), int64(-1024), int64(-48000)})
    {
        SCOPED_TRACE(from);
        std::vector<int> sizes((size_t)((-from + 4096) / 512), 512);
        const auto steps = contiguous(from, sizes);
        const auto o = run(host, steps, testSignal, overTake(steps, take, 1.0f), 1e-6f);
        EXPECT_EQ(o.mismatches, 0) << o.first;
    }
    instance->releaseResources();
}

// A take converted at 48000 Hz is left out while the host runs at 44100 Hz and plays again once it
// is back at 48000 Hz; the plug-in's bypass plays the input at the output gain, the host's bypass
// plays the input untouched, and the take comes back when both are off.
TEST_F(PluginValidation, ConvertedTakeFollowsTheRateAndBothBypasses)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Take take;
    ASSERT_TRUE(restoreTake(*instance, take, {{"outgain", -6.0}}));
    Harness host(*instance);
    const float gain = juce::Decibels::decibelsToGain(-6.0f);
    const auto steps = contiguous(1536, std::vector<int>(6, 512));
    const auto scaled = [gain](Expect inner)
    {
        return [gain, inner](int ch, int64 n, float in) -> std::optional<float>
        { return *inner(ch, n, in) * gain; };
    };
    const auto dry = [](int, int64, float in) -> std::optional<float> { return in; };

    struct Case
    {
        const char* label;
        double rate;
        bool pluginBypass, hostBypass;
        Expect expect;
    };
    const Case cases[] = {
        {"44100 Hz", 44100.0, false, false, scaled(dry)},
        {"back at 48000 Hz", 48000.0, false, false, scaled(overTake(steps, take, 1.0f))},
        {"the plug-in's bypass", 48000.0, true, false, scaled(dry)},
        {"the host's bypass", 48000.0, false, true, dry},
        {"both bypasses off again", 48000.0, false, false, scaled(overTake(steps, take, 1.0f))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        prepare(host, c.rate, 512);
        ASSERT_TRUE(host.setParameter("bypass", c.pluginBypass ? 1.0f : 0.0f));
        instance->getBypassParameter()->setValueNotifyingHost(c.hostBypass ? 1.0f : 0.0f);
        const auto o = run(host, steps, testSignal, c.expect, 1e-6f);
        EXPECT_EQ(o.blocks, (int64)steps.size());
        EXPECT_EQ(o.mismatches, 0) << o.first;
    }
    instance->releaseResources();
}

// Layouts the plug-in does not take are refused by the host's request and leave the layout it had,
// which still processes; the accepted ones switch both ways.
TEST_F(PluginValidation, RefusedLayoutsLeaveTheOldOneWorking)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Harness host(*instance);
    const auto tryLayout = [&](const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(in);
        layout.outputBuses.add(out);
        instance->releaseResources();
        return instance->setBusesLayout(layout);
    };
    using Set = juce::AudioChannelSet;
    ASSERT_TRUE(tryLayout(Set::mono(), Set::mono()));
    EXPECT_FALSE(tryLayout(Set::mono(), Set::stereo()));
    EXPECT_FALSE(tryLayout(Set::stereo(), Set::mono()));
    EXPECT_FALSE(tryLayout(Set::create5point1(), Set::create5point1()));
    EXPECT_FALSE(tryLayout(Set::disabled(), Set::stereo()));
    EXPECT_EQ(instance->getTotalNumInputChannels(), 1);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 1);
    host.prepare(48000.0, 256);
    expectUnchanged(run(host, contiguous(0, {256, 256})), 2);
    ASSERT_TRUE(tryLayout(Set::stereo(), Set::stereo()));
    host.prepare(48000.0, 256);
    EXPECT_EQ(instance->getTotalNumInputChannels(), 2);
    expectUnchanged(run(host, contiguous(0, {256, 256})), 2);
    instance->releaseResources();
}

// The value a host parameter shows for a normalised value, in its own units.
float plainValue(juce::AudioProcessorParameter& p, float normalised)
{
    return p.getText(normalised, 64).getFloatValue();
}

// Every parameter (the plug-in's seven and the host bypass) swept over its whole normalised range
// and beyond it, a block after each step: the output stays finite, the gain is the one the
// parameter shows from the second block on, and with everything back at its default the output is
// the input again.
TEST_F(PluginValidation, EveryParameterSweptAcrossItsRange)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Harness host(*instance);
    host.prepare(48000.0, 256);
    auto* outgain = host.findParameter("outgain");
    ASSERT_NE(outgain, nullptr);
    const auto parameters = instance->getParameters();
    ASSERT_EQ(parameters.size(), 8);

    std::vector<float> values = {-0.5f, 1.5f};
    for (int i = 0; i <= 40; ++i)
        values.push_back((float)i / 40.0f);
    int64 position = 0;
    const auto play = [&](Expect expect)
    {
        const auto o = run(host, contiguous(position, {256, 256}), testSignal, std::move(expect), 1e-5f);
        position += 512;
        return o;
    };
    for (auto* p : parameters)
    {
        SCOPED_TRACE(p->getName(64).toStdString());
        for (const float v : values)
        {
            p->setValueNotifyingHost(v);
            const float gain = juce::Decibels::decibelsToGain(plainValue(*outgain, outgain->getValue()));
            const auto o = play([gain](int, int64 n, float in) -> std::optional<float>
                                { return n < 256 ? std::nullopt : std::optional<float>(in * gain); });
            ASSERT_EQ(o.nonFinite, 0) << "at " << v;
            ASSERT_EQ(o.mismatches, 0) << "at " << v << ": " << o.first;
        }
        p->setValueNotifyingHost(p->getDefaultValue());
    }
    const auto o = play([](int, int64 n, float in) -> std::optional<float>
                        { return n < 256 ? std::nullopt : std::optional<float>(in); });
    EXPECT_EQ(o.mismatches, 0) << o.first;
    instance->releaseResources();
}

// Four threads of the host set, read and print every parameter at random while the audio thread
// processes and this thread pumps the message loop: no crash, the output stays finite, and once
// every parameter is back at its default the input passes unchanged.
TEST_F(PluginValidation, ParametersSetFromOtherThreadsWhileProcessing)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Harness host(*instance);
    host.prepare(44100.0, 128);
    const auto parameters = instance->getParameters();

    std::atomic<int64> nonFinite{0}, blocks{0};
    auto position = std::make_shared<int64>(0);
    host.startAudio(
        [position](kestahost::Block& block, juce::AudioBuffer<float>& input)
        {
            block.position = *position;
            block.numSamples = 128;
            input.setSize(input.getNumChannels(), 128, false, false, true);
            for (int ch = 0; ch < input.getNumChannels(); ++ch)
                for (int i = 0; i < 128; ++i)
                    input.setSample(ch, i, testSignal(ch, *position + i));
            *position += 128;
            return true;
        },
        [&](const kestahost::Block&, const juce::AudioBuffer<float>& out)
        {
            ++blocks;
            for (int ch = 0; ch < out.getNumChannels(); ++ch)
                for (int i = 0; i < out.getNumSamples(); ++i)
                    if (!std::isfinite(out.getSample(ch, i)))
                        ++nonFinite;
        });

    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 random((unsigned)t + 1);
                std::uniform_real_distribution<float> unit(0.0f, 1.0f);
                for (int i = 0; i < 400; ++i)
                {
                    auto* p = parameters[(int)(random() % (unsigned)parameters.size())];
                    p->beginChangeGesture();
                    p->setValueNotifyingHost(unit(random));
                    p->endChangeGesture();
                    (void)p->getValue();
                    (void)p->getCurrentValueAsText();
                    if (i % 50 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                --running;
            });
    const bool done = Harness::pumpUntil([&] { return running.load() == 0; }, 20000);
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(done);
    Harness::pump(100); // the settings a conversion would use settle after a pause
    host.stopAudio();
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(nonFinite.load(), 0);

    for (auto* p : parameters)
        p->setValueNotifyingHost(p->getDefaultValue());
    const auto o = run(host, contiguous(*position, {128, 128, 128}), testSignal,
                       [](int, int64 n, float in) -> std::optional<float>
                       { return n < 128 ? std::nullopt : std::optional<float>(in); });
    EXPECT_EQ(o.mismatches, 0) << o.first;
    instance->releaseResources();
}

// NaN, infinities, the largest floats and denormals fed in one block come out only where they went
// in (scaled by the gain); the blocks before and after are exact, at unity and at -6 dB.
TEST_F(PluginValidation, NonFiniteInputDoesNotPoisonLaterBlocks)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Harness host(*instance);
    host.prepare(48000.0, 512);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kDenormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
    const float hostile[] = {kNaN, kInf, -kInf, kMax, -kMax, kDenormal, -kNaN};

    // Block 1 of 6 carries the hostile values at every seventh sample of both channels.
    const Feed feed = [&](int ch, int64 n) -> float
    {
        if (n >= 512 && n < 1024 && n % 7 == 0)
            return hostile[(size_t)((n / 7 + ch) % 7)];
        return testSignal(ch, n);
    };
    for (const float dB : {0.0f, -6.0f})
    {
        SCOPED_TRACE(dB);
        ASSERT_TRUE(host.setParameter("outgain", dB));
        (void)run(host, contiguous(0, {512})); // the gain ramps in here
        const float gain = juce::Decibels::decibelsToGain(dB);
        const auto o = run(host, contiguous(512, std::vector<int>(6, 512)), feed,
                           [gain](int, int64 n, float in) -> std::optional<float>
                           {
                               if (!std::isfinite(in) || std::abs(in) >= kMax)
                                   return std::isnan(in) ? std::optional<float>(in) : std::nullopt;
                               if (std::fpclassify(in) == FP_SUBNORMAL)
                                   return std::nullopt; // flushed to zero or kept, either will do
                               (void)n;
                               return in * gain;
                           });
        EXPECT_EQ(o.blocks, 6);
        EXPECT_EQ(o.nonFinite, 0) << "finite input came out not finite";
        EXPECT_EQ(o.mismatches, 0) << o.first;
    }
    instance->releaseResources();
}

// A state saved by one instance and restored into a new one gives the same settings and the same
// converted take, and saving it again gives the same state.
TEST_F(PluginValidation, StateRoundTripsIntoANewInstance)
{
    juce::MemoryBlock saved;
    std::string text;
    std::vector<float> values;
    {
        auto first = create();
        ASSERT_NE(first, nullptr);
        Take take;
        ASSERT_TRUE(restoreTake(*first, take,
                                {{"pitch", -7.0},
                                 {"formant", 0.25},
                                 {"index", 0.4},
                                 {"protect", 0.1},
                                 {"drywet", 62.5},
                                 {"outgain", -3.5},
                                 {"bypass", 1.0}}));
        Harness::pump(300); // past the pause after which changed conversion settings would apply
        first->getStateInformation(saved);
        text = pluginStateText(*first);
        for (auto* p : first->getParameters())
            values.push_back(p->getValue());
    }
    auto second = create();
    ASSERT_NE(second, nullptr);
    second->setStateInformation(saved.getData(), (int)saved.getSize());
    EXPECT_EQ(pluginStateText(*second), text);
    ASSERT_EQ(second->getParameters().size(), (int)values.size());
    for (int i = 0; i < (int)values.size(); ++i)
        EXPECT_NEAR(second->getParameters()[i]->getValue(), values[(size_t)i], 1e-6f)
            << second->getParameters()[i]->getName(64);
    const auto xml = pluginStateXml(*second);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getChildByName("REGIONS")->getNumChildElements(), 1);
}

// Bytes no host should send (random, cut short, with a broken header or a length that lies)
// handed to the plug-in's state reader while it holds settings and a converted take: nothing
// crashes, and the settings, the take and its playback are as before.
TEST_F(PluginValidation, RandomAndTruncatedStateBytesChangeNothing)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Take take;
    ASSERT_TRUE(restoreTake(*instance, take, {{"outgain", -2.0}, {"pitch", 3.0}, {"drywet", 80.0}}));
    Harness host(*instance);
    Harness::pump(300);
    const auto reference = pluginStateText(*instance);
    ASSERT_NE(reference.find("<REGION "), std::string::npos) << reference;
    juce::MemoryBlock valid;
    {
        const auto xml = pluginStateXml(*instance);
        ASSERT_NE(xml, nullptr);
        juce::AudioProcessor::copyXmlToBinary(*xml, valid);
    }
    const auto* bytes = static_cast<const uint8_t*>(valid.getData());
    const size_t size = valid.getSize();
    ASSERT_GT(size, 200u);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    std::mt19937 random(20261222);
    for (const size_t n : {0, 1, 4, 8, 9, 16, 100, 1000, 65536})
    {
        std::vector<uint8_t> noise(n);
        for (auto& b : noise)
            b = (uint8_t)random();
        cases.emplace_back("random " + std::to_string(n) + " bytes", noise);
        if (n >= 8)
        {
            std::memcpy(noise.data(), "VC2!", 4);
            cases.emplace_back("magic then random, " + std::to_string(n) + " bytes", noise);
        }
    }
    for (size_t cut = 0; cut + 1 < size; cut += std::max<size_t>(1, size / 97))
        cases.emplace_back("cut to " + std::to_string(cut) + " bytes",
                           std::vector<uint8_t>(bytes, bytes + cut));
    cases.emplace_back("cut inside the last tag", std::vector<uint8_t>(bytes, bytes + size - 4));
    const auto withLength = [&](int32_t length)
    {
        std::vector<uint8_t> v(bytes, bytes + size);
        std::memcpy(v.data() + 4, &length, 4);
        return v;
    };
    cases.emplace_back("length 0", withLength(0));
    cases.emplace_back("negative length", withLength(-5));
    cases.emplace_back("length past the end, text cut",
                       [&]
                       {
                           auto v = withLength(std::numeric_limits<int32_t>::max());
                           v.resize(size / 2);
                           return v;
                       }());
    // The framework's own trailer ("JUCEPrivateData" after its size) with a size that lies.
    for (const uint64_t lying : {uint64_t(100000000), uint64_t(1000), uint64_t(6)})
    {
        std::vector<uint8_t> v{'h', 'e', 'l', 'l', 'o'};
        const auto* size8 = reinterpret_cast<const uint8_t*>(&lying);
        v.insert(v.end(), size8, size8 + 8);
        const std::string magic = "JUCEPrivateData";
        v.insert(v.end(), magic.begin(), magic.end());
        cases.emplace_back("a private-data trailer claiming " + std::to_string(lying) + " bytes", v);
    }
    {
        std::vector<uint8_t> v(bytes, bytes + size);
        v[0] ^= 0xff;
        cases.emplace_back("broken magic", v);
        v = std::vector<uint8_t>(bytes, bytes + size);
        for (size_t i = 8; i < size; i += 13)
            v[i] = (uint8_t)random();
        cases.emplace_back("text scrambled", v);
    }

    for (const auto& [name, data] : cases)
    {
        SCOPED_TRACE(name);
        setComponentState(*instance, data.data(), data.size());
        ASSERT_EQ(pluginStateText(*instance), reference);
        // The host's own wrapper refuses junk before the plug-in sees it; that must hold too.
        instance->setStateInformation(data.data(), (int)data.size());
        ASSERT_EQ(pluginStateText(*instance), reference);
    }

    // The take still plays, at the gain and mix the state held.
    host.prepare(48000.0, 512);
    const auto steps = contiguous(1536, std::vector<int>(4, 512));
    const float gain = juce::Decibels::decibelsToGain(-2.0f);
    const auto mix = overTake(steps, take, 0.8f);
    const auto o = run(
        host, steps, testSignal,
        [&](int ch, int64 n, float in) -> std::optional<float> { return *mix(ch, n, in) * gain; }, 1e-5f);
    EXPECT_EQ(o.mismatches, 0) << o.first;
    instance->releaseResources();
}

// A host that saves (autosave) and restores the same state over and over while the transport plays
// across a converted take: every block plays the take exactly, with no dry gap while the restore
// replaces the region list.
TEST_F(PluginValidation, StateSavedAndRestoredWhileTheTakePlays)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    Take take;
    ASSERT_TRUE(restoreTake(*instance, take));
    juce::MemoryBlock saved;
    instance->getStateInformation(saved);
    Harness host(*instance);
    host.prepare(48000.0, 256);
    host.beforeProcess = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };

    // Round and round over the take's first 2048 samples.
    std::vector<Step> steps;
    for (int pass = 0; pass < 60; ++pass)
        for (const auto& s : contiguous(take.start, std::vector<int>(8, 256)))
            steps.push_back(s);
    ScriptedRun playing(host, steps, testSignal, overTake(steps, take, 1.0f));
    playing.start();
    int restores = 0;
    while (!playing.finished())
    {
        juce::MemoryBlock now;
        instance->getStateInformation(now);
        instance->setStateInformation(saved.getData(), (int)saved.getSize());
        ++restores;
        Harness::pump(1);
    }
    const auto o = playing.finish();
    EXPECT_GT(restores, 1);
    EXPECT_EQ(o.blocks, (int64)steps.size());
    EXPECT_EQ(o.mismatches, 0) << o.first;
    EXPECT_EQ(pluginStateXml(*instance)->getChildByName("REGIONS")->getNumChildElements(), 1);
    instance->releaseResources();
}

// The editor in a real window on a virtual X display of the suite's own, opened and closed over and
// over by the host while the audio thread plays a converted take: some editors live long enough to
// paint and run their timers, some are closed the moment they open. Nothing crashes or hangs, and
// not one block of the playback changes.
class PluginEditorValidation : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        home = std::make_unique<testsupport::TempDir>("kesta_validation_editor_home");
        ::setenv("HOME", home->path.c_str(), 1);
        for (const char* name : {"XDG_DOCUMENTS_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::unsetenv(name);
        display = std::make_unique<kestahost::VirtualDisplay>(1280, 800); // before any X call
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        bundle = std::make_unique<talmira::test::BundleLoader>();
    }

    static void TearDownTestSuite()
    {
        bundle.reset();
        initialiser.reset();
        display.reset();
        home.reset();
    }

    static inline std::unique_ptr<testsupport::TempDir> home;
    static inline std::unique_ptr<kestahost::VirtualDisplay> display;
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
    static inline std::unique_ptr<talmira::test::BundleLoader> bundle;
};

TEST_F(PluginEditorValidation, OpenedAndClosedRepeatedlyWhileProcessing)
{
    juce::String error;
    auto instance = bundle->create(48000.0, 256, error);
    ASSERT_NE(instance, nullptr) << error;
    ASSERT_TRUE(instance->hasEditor());
    Take take;
    {
        const auto session = juce::File(home->path.string()).getChildFile("Documents/KESTA/Sessions/sess_1");
        take.dry = session.getChildFile("capture_1.wav");
        take.converted = session.getChildFile("capture_1_r1.wav");
        ASSERT_TRUE(take.write(session));
        const auto xml = take.state(*instance, session, {});
        ASSERT_NE(xml, nullptr);
        setComponentState(*instance, *xml);
    }
    Harness host(*instance);
    host.prepare(48000.0, 256);
    host.beforeProcess = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
    std::vector<Step> steps;
    for (int pass = 0; pass < 20000; ++pass)
        for (const auto& s : contiguous(take.start - 512, std::vector<int>(8, 256)))
            steps.push_back(s);
    ScriptedRun playing(host, steps, testSignal, overTake(steps, take, 1.0f));
    playing.start();

    bool shown = false;
    for (int i = 0; i < 16; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        if (i % 3 == 2)
            continue; // closed the moment it opened, never shown
        editor->setTopLeftPosition(0, 0);
        editor->addToDesktop(0);
        editor->setVisible(true);
        if (!shown)
            shown = Harness::pumpUntil([&] { return !display->topLevelWindows().empty(); }, 5000);
        else
            Harness::pump(i % 3 == 0 ? 120 : 5);
        editor->removeFromDesktop();
    }
    EXPECT_TRUE(shown) << "no editor window ever appeared";
    ASSERT_FALSE(playing.finished());
    const auto o = playing.stop();
    EXPECT_GT(o.blocks, 100);
    EXPECT_EQ(o.mismatches, 0) << o.first;
    EXPECT_EQ(o.nonFinite, 0);
    instance->releaseResources();
}

// An open editor while three host threads move every parameter and the audio thread processes: the
// editor's controls follow the changes on the message thread, nothing crashes, the output stays
// finite.
TEST_F(PluginEditorValidation, OpenWhileParametersMoveFromOtherThreads)
{
    juce::String error;
    auto instance = bundle->create(44100.0, 128, error);
    ASSERT_NE(instance, nullptr) << error;
    Harness host(*instance);
    host.prepare(44100.0, 128);
    ScriptedRun playing(host, contiguous(0, std::vector<int>(200000, 128)), testSignal,
                        [](int, int64, float) -> std::optional<float> { return std::nullopt; });
    playing.start();

    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->setTopLeftPosition(0, 0);
    editor->addToDesktop(0);
    editor->setVisible(true);
    const auto parameters = instance->getParameters();
    std::atomic<int> running{3};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 random((unsigned)t + 11);
                for (int i = 0; i < 300; ++i)
                {
                    parameters[(int)(random() % (unsigned)parameters.size())]->setValueNotifyingHost(
                        (float)(random() % 1001) / 1000.0f);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                --running;
            });
    const bool done = Harness::pumpUntil([&] { return running.load() == 0; }, 20000);
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(done);
    Harness::pump(100);
    editor->removeFromDesktop();
    editor.reset();
    const auto o = playing.stop();
    EXPECT_GT(o.blocks, 10);
    EXPECT_EQ(o.nonFinite, 0);
    instance->releaseResources();
}

} // namespace
