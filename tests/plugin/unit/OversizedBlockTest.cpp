// A host that breaks its own promise and hands the processor blocks longer than the size it
// prepared: playback, gain and capture stay within the processor's buffers and stay correct, and the
// take is recorded whole.
#include "tests/plugin/unit/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{

using kestahost::Harness;
using talmira::CaptureState;
using talmira::TalmiraAudioProcessor;

float convertedAt(int k)
{
    return 0.25f + 1e-4f * (float)k;
}

TEST(OversizedBlockTest, PlaybackAndCaptureStayCorrectPastThePreparedSize)
{
    TalmiraAudioProcessor processor;
    processor.engine.stopThread(4000); // the region below is converted already
    plugintest::addConvertedRegion(processor.regionStore, 1000, 3000, 48000.0,
                                   plugintest::makeBuffer(3000, convertedAt));
    Harness host(processor);
    host.prepare(48000.0, 256); // the snapshot is rebuilt here
    Harness::onMessageThread([&] { processor.toggleCapture(); });
    ASSERT_EQ(processor.captureRecorder.state.load(), CaptureState::armed);

    kestahost::Timeline t;
    t.start = 0;
    t.length = 8192;
    t.blockSize = 2048;
    t.signal = [](int ch, juce::int64) { return ch == 0 ? -0.5f : 0.25f; };
    std::mutex lock;
    std::vector<std::vector<float>> out(2);
    ASSERT_TRUE(host.play(kestahost::timeline(t),
                          [&](const kestahost::Block&, const juce::AudioBuffer<float>& b)
                          {
                              const std::lock_guard<std::mutex> scope(lock);
                              for (int ch = 0; ch < 2; ++ch)
                                  out[(size_t)ch].insert(out[(size_t)ch].end(), b.getReadPointer(ch),
                                                         b.getReadPointer(ch) + b.getNumSamples());
                          }));
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_EQ(out[(size_t)ch].size(), 8192u);
        for (int j = 0; j < 8192; ++j)
        {
            const float want = j >= 1000 && j < 4000 ? convertedAt(j - 1000) : (ch == 0 ? -0.5f : 0.25f);
            ASSERT_EQ(out[(size_t)ch][(size_t)j], want) << "channel " << ch << " sample " << j;
        }
    }

    // The whole take was captured, each block mixed down in pieces of the prepared size; it covers
    // the converted region, which it replaces.
    ASSERT_TRUE(plugintest::playStoppedBlock(host));
    ASSERT_TRUE(Harness::pumpUntil(
        [&]
        {
            const auto regions = processor.regionStore.copyRegions();
            return regions.size() == 1 && regions[0]->length == 8192;
        },
        3000));
    const auto regions = processor.regionStore.copyRegions();
    EXPECT_EQ(regions[0]->start, 0);
    const auto wav = plugintest::readWav(juce::File(regions[0]->dryFile));
    ASSERT_EQ(wav.channels.size(), 1u);
    ASSERT_EQ(wav.channels[0].size(), 8192u);
    for (const float v : wav.channels[0])
        ASSERT_EQ(v, -0.125f);
}

} // namespace
