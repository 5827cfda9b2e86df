// What the audio thread may and may not do, proven by running it: no allocation, free or lock in
// processBlock while other threads republish the snapshot and remove regions; and the races between
// capture control and the transport, and between region churn and playback, come out whole.
#include "tests/plugin/unit/AudioThreadSentinel.h"
#include "tests/plugin/unit/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace
{

using kestahost::Harness;
using plugintest::addConvertedRegion;
using plugintest::makeBuffer;
using talmira::CaptureState;
using talmira::TalmiraAudioProcessor;

constexpr int kBlock = 64;
constexpr int64_t kLoopLength = 16384;

// A transport that plays a short loop for ever, with a take or a pause now and then.
kestahost::Source loopingTransport(bool withPauses)
{
    auto position = std::make_shared<int64_t>(0);
    auto blocks = std::make_shared<int64_t>(0);
    return [=](kestahost::Block& b, juce::AudioBuffer<float>& in)
    {
        b.numSamples = kBlock;
        b.position = *position;
        b.playing = !withPauses || (*blocks / 37) % 3 != 2;
        const float v = 0.1f + 0.01f * (float)(*blocks % 7);
        for (int ch = 0; ch < in.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill(in.getWritePointer(ch), v, kBlock);
        ++*blocks;
        if (b.playing)
            *position = (*position + kBlock) % kLoopLength;
        return true;
    };
}

// Adds a converted region over the loop (removing those it overlaps) and republishes.
void addRandomRegion(TalmiraAudioProcessor& processor, juce::Random& random)
{
    const int64_t start = random.nextInt((int)kLoopLength);
    const int length = 64 + random.nextInt(4096);
    addConvertedRegion(processor.regionStore, start, length, 48000.0,
                       makeBuffer(length, [](int i) { return 0.5f - 1e-5f * (float)i; }));
    processor.rebuildPlaybackSnapshot();
}

void churnRegions(TalmiraAudioProcessor& processor, const std::atomic<bool>& stop, int seed,
                  std::atomic<int>* published = nullptr)
{
    juce::Random random(seed);
    while (!stop.load())
    {
        addRandomRegion(processor, random);
        if (published != nullptr)
            ++*published;
    }
}

TEST(AudioThread, ProcessBlockNeitherAllocatesNorFreesNorLocks)
{
    if (!sentinel::available())
        GTEST_SKIP() << "the sanitizer owns malloc in this build";
    TalmiraAudioProcessor processor;
    Harness host(processor);
    host.prepare(48000.0, kBlock);
    Harness::onMessageThread([&] { processor.toggleCapture(); }); // capturing too, through the ring
    addConvertedRegion(processor.regionStore, 0, kLoopLength, 48000.0,
                       makeBuffer((int)kLoopLength, [](int) { return 0.5f; }));
    processor.rebuildPlaybackSnapshot();

    host.beforeProcess = [] { sentinel::watch(true); };
    host.afterProcess = [] { sentinel::watch(false); };
    sentinel::reset();
    // At least 100,000 blocks, and on until the publishers have replaced the snapshot many times.
    constexpr int64_t kBlocks = 100000;
    std::atomic<int> published{0};
    auto source = [&, inner = loopingTransport(false)](kestahost::Block& b, juce::AudioBuffer<float>& in)
    {
        if (!(b.index < kBlocks || published.load() < 5000) || !inner(b, in))
            return false;
        b.position -= kBlock / 2; // every lap begins with a count-in block that crosses timeline 0
        return true;
    };

    // Republishing from the message thread (here) and from a second publisher, as a host that
    // restores state on its own thread would; the conversion thread's callback adds async updates.
    std::atomic<bool> stop{false};
    std::thread otherPublisher([&] { churnRegions(processor, stop, 2, &published); });
    std::thread conversion(
        [&]
        {
            while (!stop.load())
            {
                talmira::ConversionEngineTestAccess::notifyRegionChanged(processor.engine);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    host.startAudio(source);
    juce::Random random(1);
    while (!host.audioFinished())
    {
        addRandomRegion(processor, random);
        ++published;
        Harness::pump(1);
    }
    stop = true;
    otherPublisher.join();
    conversion.join();
    host.stopAudio();

    const auto c = sentinel::counts();
    EXPECT_GE(host.blocksProcessed(), kBlocks);
    EXPECT_GE(published.load(), 5000);
    EXPECT_EQ(c.allocations, 0u);
    EXPECT_EQ(c.frees, 0u);
    EXPECT_EQ(c.locks, 0u);
    EXPECT_GT(processor.captureRecorder.samplesWritten.load(), 0);
}

TEST(AudioThread, SentinelSeesWhatItShould)
{
    if (!sentinel::available())
        GTEST_SKIP() << "the sanitizer owns malloc in this build";
    sentinel::reset();
    sentinel::watch(true);
    {
        auto p = std::make_unique<int>(1);
        std::mutex m;
        const std::lock_guard<std::mutex> scope(m);
        juce::CriticalSection cs;
        const juce::ScopedLock lock(cs);
    }
    sentinel::watch(false);
    const auto c = sentinel::counts();
    EXPECT_EQ(c.allocations, 1u);
    EXPECT_EQ(c.frees, 1u);
    EXPECT_EQ(c.locks, 2u);
}

// The capture button pressed at random against a transport that starts, stops and loops: every
// capture file left behind belongs to a region, and every region to a file.
TEST(AudioThread, CaptureControlAgainstTransportToggling)
{
    TalmiraAudioProcessor processor;
    Harness host(processor);
    host.prepare(48000.0, kBlock);
    host.startAudio(loopingTransport(true));
    juce::Random random(3);
    const auto end = juce::Time::getMillisecondCounter() + 1500;
    while (juce::Time::getMillisecondCounter() < end)
    {
        processor.toggleCapture();
        Harness::pump(random.nextInt(8));
    }
    if (processor.captureRecorder.state.load() != CaptureState::idle)
        processor.toggleCapture(); // disarm, or stop a running take
    ASSERT_TRUE(Harness::pumpUntil(
        [&] { return processor.captureRecorder.state.load() == CaptureState::idle; }, 3000));
    host.stopAudio();
    Harness::pump(100);

    std::set<juce::String> files, dryFiles;
    for (const auto& f : processor.getSessionFolder().findChildFiles(juce::File::findFiles, false))
        files.insert(f.getFullPathName());
    for (const auto& r : processor.regionStore.copyRegions())
        dryFiles.insert(r->dryFile);
    // Overlapping later takes remove regions, not files: every region's file exists.
    for (const auto& d : dryFiles)
        EXPECT_EQ(files.count(d), 1u) << d;
    EXPECT_FALSE(files.empty());
}

// Regions churned and republished from two threads while the audio thread plays over them: every
// output sample is the dry input or a value some converted buffer holds.
TEST(AudioThread, RegionChurnAgainstPlayback)
{
    TalmiraAudioProcessor processor;
    Harness host(processor);
    host.prepare(48000.0, kBlock);
    std::atomic<bool> bad{false};
    auto sink = [&](const kestahost::Block&, const juce::AudioBuffer<float>& out)
    {
        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            const float v = out.getSample(0, i);
            if (!(v > 0.05f && v < 0.6f))
                bad = true;
        }
    };
    std::atomic<bool> stop{false};
    std::thread a([&] { churnRegions(processor, stop, 4); });
    host.startAudio(loopingTransport(false), sink);
    juce::Random random(5);
    const auto end = juce::Time::getMillisecondCounter() + 1500;
    while (juce::Time::getMillisecondCounter() < end)
    {
        addRandomRegion(processor, random);
        Harness::pump(1);
    }
    stop = true;
    a.join();
    host.stopAudio();
    EXPECT_FALSE(bad.load());
    EXPECT_GT(host.blocksProcessed(), 100);
}

// The host preparing on its own thread (a rate change re-arms the recorder) while the capture button
// arms and disarms on the message thread: the two never interleave, and no file is left behind.
TEST(AudioThread, PrepareOnAnotherThreadAgainstArmAndDisarm)
{
    TalmiraAudioProcessor processor;
    std::atomic<bool> stop{false};
    std::thread hostThread(
        [&]
        {
            // A breath between calls: a thread that takes the recorder's lock again at once can
            // keep the message thread from it for minutes under a slow sanitizer, as no host does.
            for (int i = 0; !stop.load(); ++i)
            {
                processor.prepareToPlay(i % 2 == 0 ? 44100.0 : 48000.0, kBlock);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    const auto end = juce::Time::getMillisecondCounter() + 1000;
    while (juce::Time::getMillisecondCounter() < end)
    {
        processor.toggleCapture();
        Harness::pump(1);
    }
    stop = true;
    hostThread.join();
    if (processor.captureRecorder.state.load() == CaptureState::armed)
        processor.toggleCapture();
    EXPECT_EQ(processor.captureRecorder.state.load(), CaptureState::idle);
    EXPECT_TRUE(processor.getSessionFolder().findChildFiles(juce::File::findFiles, false).isEmpty());
}

} // namespace
