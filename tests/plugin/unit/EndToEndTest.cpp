// The product's main road, in a host: arm capture as the editor's button does, play a take, let the
// conversion thread convert it through the bundle's own talmira-engined with the test models, then
// play the span again with a silent input and hear exactly the converted file; turn the pitch knob
// and hear the next conversion.
#include "ConversionTestSupport.h"
#include "tests/plugin/unit/PluginTestSupport.h"

using kestahost::Harness;
using kestahost::Timeline;
using namespace talmira;
using namespace talmira::test;

namespace
{
const std::string kBundleEngine = std::string(KESTA_VST3_BUNDLE) + "/Contents/x86_64-linux/talmira-engined";
constexpr juce::int64 kTakeStart = 48000;

// A voiced, vowel-like take: a few harmonics of a gliding fundamental.
float takeAt(juce::int64 i)
{
    const double t = static_cast<double>(i) / 48000.0;
    const double f0 = 140.0 + 30.0 * std::sin(2.0 * juce::MathConstants<double>::pi * 0.7 * t);
    double v = 0.0;
    for (int h = 1; h <= 5; ++h)
        v += std::sin(2.0 * juce::MathConstants<double>::pi * f0 * h * t) / h;
    return static_cast<float>(0.2 * v);
}

struct Heard
{
    std::mutex lock;
    std::vector<std::vector<float>> channels{2};
    std::vector<juce::int64> positions;

    kestahost::Sink sink()
    {
        return [this](const kestahost::Block& block, const juce::AudioBuffer<float>& out)
        {
            const std::lock_guard held(lock);
            for (int ch = 0; ch < 2; ++ch)
                channels[static_cast<size_t>(ch)].insert(channels[static_cast<size_t>(ch)].end(),
                                                         out.getReadPointer(ch),
                                                         out.getReadPointer(ch) + block.numSamples);
            for (int i = 0; i < block.numSamples; ++i)
                positions.push_back(block.position + i);
        };
    }
};

// Plays [0, end) with a silent input and checks that the host hears the converted file under the
// region and silence elsewhere.
void expectPlayback(Harness& host, const juce::File& converted, juce::int64 end)
{
    const auto expected = readWav(converted);
    Heard heard;
    Timeline silent;
    silent.start = 0;
    silent.length = end;
    ASSERT_TRUE(host.play(kestahost::timeline(silent), heard.sink()));
    ASSERT_EQ(heard.positions.size(), static_cast<size_t>(end));
    int mismatches = 0;
    for (size_t k = 0; k < heard.positions.size(); ++k)
    {
        const auto p = heard.positions[k];
        const auto i = p - kTakeStart;
        const float want =
            i >= 0 && i < expected.getNumSamples() ? expected.getSample(0, static_cast<int>(i)) : 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            if (std::abs(heard.channels[static_cast<size_t>(ch)][k] - want) > 1e-6f && ++mismatches < 5)
                ADD_FAILURE() << "at " << p << " channel " << ch << ": "
                              << heard.channels[static_cast<size_t>(ch)][k] << " for " << want;
    }
    EXPECT_EQ(mismatches, 0);
}
} // namespace

TEST(EndToEnd, ACapturedTakeIsConvertedByTheBundledEngineAndPlayedBackInPlace)
{
    ASSERT_TRUE(juce::File(juce::String(kBundleEngine)).existsAsFile());
    ScratchUser user(kBundleEngine);
    const auto voice = user.stageOnnxVoice(user.models(), "voice.onnx", true, "passthrough48k.onnx");

    auto processor = std::make_unique<TalmiraAudioProcessor>();
    // Set while the thread idles: no model is chosen and no region waits, so it publishes nothing.
    StatusRecorder status(processor->engine);
    Harness host(*processor);
    host.prepare(48000.0, 512);
    Harness::onMessageThread([&] { processor->setModelPath(voice.getFullPathName()); });
    ASSERT_TRUE(
        Harness::pumpUntil([&] { return processor->engine.getStatusText() == "VOICE MODEL READY"; }, 30000))
        << processor->engine.getStatusText();

    // Arm, play two seconds of take from 48000, stop.
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    ASSERT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
    Timeline take;
    take.start = kTakeStart;
    take.length = 96000;
    take.signal = [](int, juce::int64 s) { return takeAt(s - kTakeStart); };
    ASSERT_TRUE(host.play(kestahost::timeline(take)));
    ASSERT_TRUE(plugintest::playStoppedBlock(host));

    std::shared_ptr<Region> region;
    ASSERT_TRUE(Harness::pumpUntil(
        [&]
        {
            const auto regions = processor->regionStore.copyRegions();
            region = regions.empty() ? nullptr : regions[0];
            return region != nullptr && region->state.load() == RegionState::converted;
        },
        60000))
        << processor->engine.getStatusText();
    EXPECT_EQ(region->start, kTakeStart);
    EXPECT_EQ(region->length, 96000);
    const auto first = processor->regionStore.copyConverted(*region).file;
    const juce::File dry(region->dryFile);
    EXPECT_EQ(juce::File(first).getFileName(), dry.getFileNameWithoutExtension() + "_voice_r1.wav");
    EXPECT_EQ(processor->engine.getStatusText(), "RVC ONNX + RMVPE (ISOLATED)");
    // The pass-through voice gives the take back, band-limited by its 16 kHz content features.
    const auto converted = readWav(juce::File(first));
    ASSERT_EQ(converted.getNumSamples(), 96000);
    EXPECT_GT(converted.getRMSLevel(0, 0, 96000), 0.05f);

    ASSERT_TRUE(host.setParameter("drywet", 100.0f));
    Harness::pump(50);
    expectPlayback(host, juce::File(first), kTakeStart + 96000 + 24000);

    // The pitch knob: the region is converted again into a new file, and the next playback plays it.
    ASSERT_TRUE(host.setParameter("pitch", 3.0f));
    ASSERT_TRUE(Harness::pumpUntil(
        [&]
        {
            const auto file = processor->regionStore.copyConverted(*region).file;
            return region->state.load() == RegionState::converted && file != first;
        },
        60000));
    const auto second = processor->regionStore.copyConverted(*region).file;
    EXPECT_EQ(juce::File(second).getFileName(), dry.getFileNameWithoutExtension() + "_voice_r2.wav");
    // Deleted by the conversion thread just after it has published its successor.
    EXPECT_TRUE(Harness::pumpUntil([&] { return !juce::File(first).existsAsFile(); }, 5000))
        << "no saved project named it";
    Harness::pump(100);
    expectPlayback(host, juce::File(second), kTakeStart + 96000 + 24000);

    const auto texts = status.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), juce::String("RVC ONNX + RMVPE (ISOLATED)")), 2);
}
