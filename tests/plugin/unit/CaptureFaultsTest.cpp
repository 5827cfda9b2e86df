// Captures that meet a host or a file system that does not go along: a rate change mid-take, no
// place to write, a disk that fills. Driven through the host harness, as a DAW drives the plug-in.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "editor/PluginEditor.h"
#include "plugin/ModelFiles.h"

#include <gtest/gtest.h>

namespace
{

using kestahost::Harness;
using kestahost::Timeline;
using talmira::CaptureState;
using talmira::RegionState;
using talmira::TalmiraAudioProcessor;

class CaptureFaultsTest : public ::testing::Test
{
  protected:
    void SetUp() override { start(); }

    void start()
    {
        host.reset();
        processor = std::make_unique<TalmiraAudioProcessor>();
        // The conversion thread is started by the tests that want it.
        processor->engine.stopThread(4000);
        host = std::make_unique<Harness>(*processor);
    }

    void TearDown() override
    {
        host.reset();
        processor.reset();
    }

    bool play(juce::int64 from, juce::int64 length)
    {
        Timeline t;
        t.start = from;
        t.length = length;
        t.signal = [](int, juce::int64 s) { return (float)(s % 1000) / 1000.0f; };
        return host->play(kestahost::timeline(t));
    }

    talmira::RegionPtr waitForRegion()
    {
        if (!Harness::pumpUntil([&] { return !processor->regionStore.copyRegions().empty(); }, 3000))
            return nullptr;
        return processor->regionStore.copyRegions()[0];
    }

    std::unique_ptr<TalmiraAudioProcessor> processor;
    std::unique_ptr<Harness> host;
};

// Armed at 44.1 kHz, the host prepares at 48 kHz mid-take and plays on: the take ends at the change,
// keeps its 44.1 kHz, and its conversion leaves the capture's header as it was recorded.
TEST_F(CaptureFaultsTest, ATakeKeepsTheRateItWasArmedWith)
{
    host->prepare(44100.0, 512);
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    ASSERT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
    ASSERT_TRUE(play(0, 8 * 512));
    host->prepare(48000.0, 512);
    ASSERT_TRUE(play(8 * 512, 8 * 512));
    const auto region = waitForRegion();
    ASSERT_NE(region, nullptr);
    ASSERT_TRUE(plugintest::playStoppedBlock(*host));
    host->prepare(48000.0, 512); // and after: the collected take is not touched
    Harness::pump(100);
    ASSERT_EQ(processor->regionStore.copyRegions().size(), 1u) << "nothing after the change is a take";

    EXPECT_EQ(region->start, 0);
    EXPECT_EQ(region->length, 8 * 512) << "the take ends at the change";
    EXPECT_EQ(region->sampleRate, 44100.0);
    const auto capture = juce::File(region->dryFile);
    auto wav = plugintest::readWav(capture);
    EXPECT_EQ(wav.sampleRate, 44100.0);
    ASSERT_EQ(wav.channels.size(), 1u);
    EXPECT_EQ(wav.channels[0].size(), (size_t)(8 * 512));

    processor->engine.startThread();
    ASSERT_TRUE(Harness::pumpUntil(
        [&]
        {
            const auto s = region->state.load();
            return s == RegionState::converted || s == RegionState::failed;
        },
        20000));
    ASSERT_EQ(region->state.load(), RegionState::converted);
    EXPECT_EQ(plugintest::readWav(capture).sampleRate, 44100.0) << "the capture is not re-headed";
    EXPECT_EQ(plugintest::readWav(juce::File(region->convertedFile)).sampleRate, 44100.0);
    EXPECT_FALSE(
        talmira::getEngineLogFile().loadFileAsString().contains("rewriting " + capture.getFileName()));
}

} // namespace
