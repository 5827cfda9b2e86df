// The processor driven through the host harness: blocks on an audio thread with a scripted play
// head, the message loop pumped here so that its timer and asynchronous updates run.
#include "tests/plugin/unit/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace
{

using kestahost::Harness;
using kestahost::Timeline;
using plugintest::addConvertedRegion;
using plugintest::makeBuffer;
using talmira::CaptureState;
using talmira::ProcessorStatus;
using talmira::RegionState;
using talmira::TalmiraAudioProcessor;

// Output samples of a run, by channel and by samples played.
struct Recording
{
    // The sink holds this for each block it appends. The tests read the vectors without it, and do
    // so after play has returned.
    std::mutex lock;
    // Empty until the first block arrives, then one vector per output channel. A test that indexes
    // it relies on at least one block having reached the sink.
    std::vector<std::vector<float>> channels;
    std::vector<int64_t> positions;

    // The returned function keeps a pointer to this Recording, so the Recording has to outlive the
    // run it is passed to. Blocks are appended, so index i is the i-th sample played since the
    // Recording was made, whatever the block size and wherever the play head stood. It copies
    // block.numSamples samples, the length of the block, rather than the length of the buffer.
    kestahost::Sink sink()
    {
        return [this](const kestahost::Block& block, const juce::AudioBuffer<float>& out)
        {
            const std::lock_guard<std::mutex> scope(lock);
            channels.resize((size_t)out.getNumChannels());
            for (int ch = 0; ch < out.getNumChannels(); ++ch)
                channels[(size_t)ch].insert(channels[(size_t)ch].end(), out.getReadPointer(ch),
                                            out.getReadPointer(ch) + block.numSamples);
            for (int i = 0; i < block.numSamples; ++i)
                positions.push_back(block.position < 0 ? -1 : block.position + i);
        };
    }
};

// Gives each test its own processor with a harness built around it. The harness is constructed
// from a reference to the processor, so wherever one of the pair is replaced or destroyed, the
// harness goes first.
class ProcessorTest : public ::testing::Test
{
  protected:
    void SetUp() override { start(48000.0, 512); }

    // Can be called again inside a test for another rate or block size. It builds a new processor,
    // so parameters return to their defaults and regions added earlier are gone from the store;
    // pointers and references taken from the old processor must not be used afterwards.
    void start(double rate, int block)
    {
        // The assignment below destroys the previous processor, which the old harness still refers
        // to until this reset.
        host.reset();
        processor = std::make_unique<TalmiraAudioProcessor>();
        // These tests drive the processor alone: a running conversion thread would take their
        // regions and write converted files. It has its own tests.
        processor->engine.stopThread(4000);
        host = std::make_unique<Harness>(*processor);
        host->prepare(rate, block);
    }

    void TearDown() override
    {
        host.reset();
        processor.reset();
    }

    // Reads a parameter in its own units, for instance percent for drywet and decibels for
    // outgain. Expected values are computed from this rather than from the number passed to
    // setParameter, so any snapping to the parameter's range is already included. The id must
    // exist, as the pointer is dereferenced unchecked.
    float raw(const char* id) const { return processor->parameters.getRawParameterValue(id)->load(); }

    std::unique_ptr<TalmiraAudioProcessor> processor;
    // Declared after the processor, so it is also destroyed before it if the fixture goes away
    // without TearDown having run.
    std::unique_ptr<Harness> host;
};

// Sample k of the converted audio. It climbs by 0.0001 per sample, a hundred times the 1e-6
// tolerance used below, so audio placed one sample early or late fails the comparison. Over 2000
// samples it runs from 0.5 to 0.6999, well away from both dry levels.
float convertedAt(int k)
{
    return 0.5f + 1e-4f * (float)k;
}

// Constant over time but different per channel, so swapped channels show up, and any departure
// from the constant marks where converted audio was mixed in.
float dryAt(int channel)
{
    return channel == 0 ? -0.2f : 0.1f;
}

// Each row sets up one playback situation, plays it, and compares every output sample with a small
// model of the mix worked out in the test.
TEST_F(ProcessorTest, PlaybackMixesConvertedAudioOnlyWhereAndWhenItShould)
{
    // Rows are filled in field order and may stop early; the fields left out keep the defaults
    // here, which together describe plain playback at full wet. A new field belongs at the end, or
    // the existing rows shift.
    struct Case
    {
        const char* label;
        float drywet = 100.0f;
        bool bypass = false;
        bool playing = true;
        int positionKind = 0; // 0 a position, 1 no time in samples, 2 no position, 3 no play head
        int bufferLength = 2000;
        double regionRate = 48000.0;
        double hostRate = 48000.0;
    };
    const Case cases[] = {
        {"dry/wet 100"},
        {"dry/wet 50", 50.0f},
        {"dry/wet 0", 0.0f},
        {"dry/wet 0.01 is dry", 0.01f},
        {"bypass", 100.0f, true},
        {"stopped", 100.0f, false, false},
        {"no time in samples", 100.0f, false, true, 1},
        {"no position", 100.0f, false, true, 2},
        {"no play head", 100.0f, false, true, 3},
        {"buffer shorter than the region", 100.0f, false, true, 0, 1500},
        {"buffer longer than the region", 100.0f, false, true, 0, 3000},
        {"44.1 kHz region on a 48 kHz host", 100.0f, false, true, 0, 2000, 44100.0},
        {"44.1 kHz region on a 44.1 kHz host", 100.0f, false, true, 0, 2000, 44100.0, 44100.0},
        {"48000.5 Hz region on a 48 kHz host", 100.0f, false, true, 0, 2000, 48000.5},
    };
    // The run covers 600 to 3599 and the region 1000 to 2999, so there is dry signal on both
    // sides. The region's edges lie 400 and 2400 samples into the run, neither a multiple of the
    // 512 the host is prepared with.
    constexpr int64_t kStart = 1000, kLength = 2000, kFrom = 600, kPlayed = 3000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A fresh processor per row keeps the parameters and the region of the previous row out of
        // this one.
        start(c.hostRate, 512);
        addConvertedRegion(processor->regionStore, kStart, kLength, c.regionRate,
                           makeBuffer(c.bufferLength, convertedAt));
        // The region went straight into the store, with no engine notification to trigger an
        // update, so the snapshot is rebuilt by hand before playing.
        processor->rebuildPlaybackSnapshot();
        ASSERT_TRUE(host->setParameter("drywet", c.drywet));
        ASSERT_TRUE(host->setParameter("bypass", c.bypass ? 1.0f : 0.0f));

        Timeline t;
        t.start = kFrom;
        t.length = kPlayed;
        t.playing = c.playing;
        t.signal = [](int ch, juce::int64) { return dryAt(ch); };
        // Wraps the ordinary timeline source and changes the block after it has been filled in;
        // done earlier, the inner source could overwrite the changes. The kinds are separate: kind
        // 1 still has a position and a play head, and kind 2 still has a play head.
        auto source = [inner = kestahost::timeline(t), kind = c.positionKind](kestahost::Block& b, auto& in)
        {
            const bool more = inner(b, in);
            b.position = kind == 1 ? -1 : b.position;
            b.hasPosition = kind != 2;
            b.hasPlayHead = kind != 3;
            return more;
        };
        Recording out;
        ASSERT_TRUE(host->play(source, out.sink()));

        const float wet = raw("drywet") * 0.01f;
        // The wet threshold is strict: a mix at or below 0.0001 counts as fully dry. All four
        // conditions have to hold before any converted sample is expected.
        const bool mixing = !c.bypass && c.playing && c.positionKind == 0 && wet > 0.0001f;
        // Also strict. 48000.5 against 48000 differs by exactly 0.5, so that row counts as a
        // mismatch and stays dry throughout.
        const bool rateMatches = std::abs(c.regionRate - c.hostRate) < 0.5;
        // The shorter of region and buffer wins: a 1500-sample buffer ends playback at 2500, while
        // a 3000-sample buffer still stops at the region's end, 3000.
        const int64_t end = kStart + std::min<int64_t>(kLength, c.bufferLength);
        ASSERT_EQ(out.channels.size(), 2u);
        for (int ch = 0; ch < 2; ++ch)
            for (int64_t i = 0; i < kPlayed; ++i)
            {
                const int64_t s = kFrom + i;
                float expected = dryAt(ch);
                // At 50 % the first region sample on the left is 0.5 * 0.5 + 0.5 * -0.2 = 0.15,
                // and on the right 0.25 + 0.05 = 0.3. The mono converted audio is expected on both
                // channels, each blended with its own dry signal.
                if (mixing && rateMatches && s >= kStart && s < end)
                    expected = wet * convertedAt((int)(s - kStart)) + (1.0f - wet) * dryAt(ch);
                ASSERT_NEAR(out.channels[(size_t)ch][(size_t)i], expected, 1e-6f)
                    << "channel " << ch << " sample " << s;
            }
    }
}

TEST_F(ProcessorTest, OutputGainRampsAcrossOneBlockThenHolds)
{
    // Host block and timeline are both 480 long, so each play call below is exactly one block and
    // the ramp fills one Recording.
    start(48000.0, 480);
    Timeline t;
    t.length = 480;
    t.blockSize = 480;
    t.playing = false;
    // With a constant input of 1 and the transport stopped, the output is the gain itself, sample
    // by sample.
    t.signal = [](int, juce::int64) { return 1.0f; };
    Recording before, ramp, after;
    ASSERT_TRUE(host->play(kestahost::timeline(t), before.sink()));
    ASSERT_TRUE(host->setParameter("outgain", -6.0f));
    ASSERT_TRUE(host->play(kestahost::timeline(t), ramp.sink()));
    ASSERT_TRUE(host->play(kestahost::timeline(t), after.sink()));

    const float target = juce::Decibels::decibelsToGain(raw("outgain"));
    EXPECT_NEAR(target, 0.501f, 0.001f);
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 480; ++k)
        {
            ASSERT_EQ(before.channels[(size_t)ch][(size_t)k], 1.0f);
            // The ramp starts at the old gain and moves by 1/480 of the difference per sample.
            // Sample 0 is still 1, sample 240 is about 0.75, and sample 479 is one step short of
            // the target, which the next block then holds exactly.
            ASSERT_NEAR(ramp.channels[(size_t)ch][(size_t)k], 1.0f + (float)k * (target - 1.0f) / 480.0f,
                        1e-6f)
                << k;
            ASSERT_EQ(after.channels[(size_t)ch][(size_t)k], target);
        }

    // prepareToPlay takes the new gain at once.
    ASSERT_TRUE(host->setParameter("outgain", -12.0f));
    host->prepare(48000.0, 480);
    Recording prepared;
    ASSERT_TRUE(host->play(kestahost::timeline(t), prepared.sink()));
    // About 0.251. Every sample including the first has to equal it, so a ramp left over from -6
    // dB would fail here.
    const float g12 = juce::Decibels::decibelsToGain(raw("outgain"));
    for (const float v : prepared.channels[0])
        ASSERT_EQ(v, g12);
}

// Walks through the order of precedence: anything but an idle recorder decides the status;
// otherwise a region waiting or converting outranks a converted one, and a failed region alone
// counts as idle. The regions start 100 apart and are 10 long, so none overlaps another.
TEST_F(ProcessorTest, StatusFollowsTheRecorderThenTheRegions)
{
    auto& store = processor->regionStore;
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::idle);
    addConvertedRegion(store, 0, 10, 48000.0, makeBuffer(10, convertedAt), RegionState::failed);
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::idle);
    addConvertedRegion(store, 100, 10, 48000.0, makeBuffer(10, convertedAt));
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::ready);
    auto stale = addConvertedRegion(store, 200, 10, 48000.0, makeBuffer(10, convertedAt), RegionState::stale);
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::converting);
    stale->state = RegionState::converting;
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::converting);
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::armed);
    // Set by hand: a take that has finished but is not yet a region still reports as capturing.
    processor->captureRecorder.state = CaptureState::finished;
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::capturing);
    // Put back to armed so that the second toggle disarms. The region left in converting then
    // decides the status again.
    processor->captureRecorder.state = CaptureState::armed;
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::converting);
}

// The changes come about 30 ms apart, far less than the 200 ms wait, so each one restarts the wait
// and the settings generation should rise once for all four.
TEST_F(ProcessorTest, ABurstOfPitchChangesIsAppliedOnceAfterTheWait)
{
    auto& store = processor->regionStore;
    auto converted = addConvertedRegion(store, 0, 10, 48000.0, makeBuffer(10, convertedAt));
    auto failed = addConvertedRegion(store, 100, 10, 48000.0, nullptr, RegionState::failed);
    auto queued = addConvertedRegion(store, 200, 10, 48000.0, nullptr, RegionState::queued);
    const int generation = processor->engine.getSettingsGeneration();

    for (const float pitch : {1.0f, 2.0f, 3.0f, 4.0f})
    {
        ASSERT_TRUE(host->setParameter("pitch", pitch));
        Harness::pump(30);
    }
    EXPECT_EQ(processor->engine.getSettingsGeneration(), generation) << "nothing applied during the burst";
    ASSERT_TRUE(
        Harness::pumpUntil([&] { return processor->engine.getSettingsGeneration() != generation; }, 3000));
    // Measured from the last change, not the first. The unsigned subtraction stays right even if
    // the millisecond counter wraps in between.
    const uint32_t waited = juce::Time::getMillisecondCounter() - processor->lastParamChangeMs.load();
    EXPECT_GE(waited, 200u);
    // The timer ticks every 50 ms; a loaded machine may be late, never early.
    EXPECT_LT(waited, 1000u);
    // Longer than the wait plus a timer tick, so a second application of the same burst would have
    // time to show in the generation.
    Harness::pump(300);
    EXPECT_EQ(processor->engine.getSettingsGeneration(), generation + 1);
    EXPECT_EQ(processor->engine.getSettings().pitchSemitones, 4);
    EXPECT_EQ(converted->state.load(), RegionState::stale);
    EXPECT_EQ(failed->state.load(), RegionState::stale);
    // A region already queued keeps its state; the converted and the failed one are both sent back
    // as stale.
    EXPECT_EQ(queued->state.load(), RegionState::queued);

    // The audio-side parameters never requeue anything.
    auto again = addConvertedRegion(store, 300, 10, 48000.0, makeBuffer(10, convertedAt));
    ASSERT_TRUE(host->setParameter("drywet", 20.0f));
    ASSERT_TRUE(host->setParameter("outgain", -3.0f));
    ASSERT_TRUE(host->setParameter("bypass", 1.0f));
    // Twice the wait, so a requeue caused by these three would have happened by now.
    Harness::pump(400);
    EXPECT_EQ(processor->engine.getSettingsGeneration(), generation + 1);
    EXPECT_EQ(again->state.load(), RegionState::converted);
}

TEST_F(ProcessorTest, SettingsFromTheParameters)
{
    ASSERT_TRUE(host->setParameter("formant", -0.5f));
    ASSERT_TRUE(host->setParameter("index", 0.25f));
    ASSERT_TRUE(host->setParameter("protect", 0.1f));
    ASSERT_TRUE(host->setParameter("pitch", -7.0f));
    // Reads the parameters directly, so there is no need to wait for the delayed update.
    const auto s = processor->makeSettings();
    EXPECT_EQ(s.pitchSemitones, -7);
    EXPECT_NEAR(s.formant, -0.5f, 1e-6f);
    EXPECT_NEAR(s.indexRate, 0.25f, 1e-6f);
    EXPECT_NEAR(s.protect, 0.1f, 1e-6f);
    // The engine starts with the processor's own settings and status.
    TalmiraAudioProcessor fresh;
    EXPECT_EQ(fresh.engine.getSettings().pitchSemitones, 0);
    EXPECT_FLOAT_EQ(fresh.engine.getSettings().indexRate, 0.75f);
    EXPECT_FLOAT_EQ(fresh.engine.getSettings().protect, 0.33f);
    EXPECT_EQ(fresh.engine.getStatusText(), "NO MODEL");
    // This processor did not go through start(), which stops the thread, so it shows the state the
    // constructor leaves behind.
    EXPECT_TRUE(fresh.engine.isThreadRunning());
}

// No message loop is pumped between the call and the checks: unlike a pitch change, a new model
// takes effect before setModelPath returns.
TEST_F(ProcessorTest, ChoosingAModelRequeuesAtOnce)
{
    auto converted = addConvertedRegion(processor->regionStore, 0, 10, 48000.0, makeBuffer(10, convertedAt));
    const int generation = processor->engine.getSettingsGeneration();
    processor->setModelPath("/models/voice.onnx");
    EXPECT_EQ(processor->engine.getModelPath(), "/models/voice.onnx");
    EXPECT_EQ(processor->parameters.state.getProperty("modelPath").toString(), "/models/voice.onnx");
    EXPECT_EQ(processor->engine.getSettingsGeneration(), generation + 1);
    EXPECT_EQ(converted->state.load(), RegionState::stale);
}

// Press capture, play a stereo ramp from 48000, stop: one capture file holding (L+R)/2 and one
// queued region at 48000.
TEST_F(ProcessorTest, CaptureBecomesARegionAtItsTimelinePosition)
{
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    ASSERT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
    const auto session = processor->getSessionFolder();
    EXPECT_EQ(session.getParentDirectory(), plugintest::sessionsFolder());
    EXPECT_TRUE(session.getFileName().startsWith("sess_"));

    // The two ramps repeat every 1000 and 700 samples, together every 7000, so a dropped or
    // shifted block shows. The right channel goes beyond -1 while the mean stays within range. At
    // 48000 left is 0 and right is -400/350, so the first captured sample is about -0.571.
    const auto left = [](juce::int64 s) { return (float)(s % 1000) / 1000.0f; };
    const auto right = [](juce::int64 s) { return -(float)(s % 700) / 350.0f; };
    Timeline t;
    t.start = 48000;
    t.length = 48000;
    t.signal = [&](int ch, juce::int64 s) { return ch == 0 ? left(s) : right(s); };
    ASSERT_TRUE(host->play(kestahost::timeline(t)));
    ASSERT_TRUE(plugintest::playStoppedBlock(*host));
    // The region appears while the message loop runs, not inside play, so the test has to pump
    // before looking at the store.
    ASSERT_TRUE(Harness::pumpUntil([&] { return !processor->regionStore.copyRegions().empty(); }, 3000));

    const auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->start, 48000);
    EXPECT_EQ(regions[0]->length, 48000);
    EXPECT_EQ(regions[0]->sampleRate, 48000.0);
    // It stays queued because start() stopped the conversion thread; with that running, this check
    // and the status check below would be a race.
    EXPECT_EQ(regions[0]->state.load(), RegionState::queued);
    EXPECT_EQ(processor->captureRecorder.state.load(), CaptureState::idle);
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::converting);

    const auto files = session.findChildFiles(juce::File::findFiles, false);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].getFullPathName(), regions[0]->dryFile);
    const auto wav = plugintest::readWav(files[0]);
    ASSERT_EQ(wav.channels.size(), 1u);
    ASSERT_EQ(wav.channels[0].size(), 48000u);
    // Compared exactly, so the file has to keep the float samples without rounding them.
    for (juce::int64 i = 0; i < 48000; ++i)
        ASSERT_EQ(wav.channels[0][(size_t)i], (left(48000 + i) + right(48000 + i)) / 2) << i;
}

TEST_F(ProcessorTest, ACountInBlockThatCrossesZeroPlaysAndCapturesFromZeroAtItsExactSample)
{
    // One block from -256 to 256, then one more; a converted region at 0 and an armed capture.
    addConvertedRegion(processor->regionStore, 0, 1024, 48000.0, makeBuffer(1024, convertedAt));
    processor->rebuildPlaybackSnapshot();
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    ASSERT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
    // Equals 0.044 at -256 and 0.3 at 0, so the count-in is neither silent nor equal to the
    // converted audio, which starts at 0.5.
    const auto input = [](juce::int64 s) { return 0.001f * (float)(s + 300); };
    Timeline t;
    t.start = -256;
    t.length = 1024;
    t.signal = [&](int, juce::int64 s) { return input(s); };
    Recording out;
    ASSERT_TRUE(host->play(kestahost::timeline(t), out.sink()));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 1024; ++i)
        {
            const juce::int64 s = i - 256;
            // The switch happens at index 256, in the middle of the first block. Exact equality
            // also relies on the default dry/wet being fully wet.
            ASSERT_EQ(out.channels[(size_t)ch][(size_t)i], s < 0 ? input(s) : convertedAt((int)s))
                << "channel " << ch << " sample " << s;
        }

    ASSERT_TRUE(plugintest::playStoppedBlock(*host));
    // Waits for the recorder rather than for a region, since the store already holds one from the
    // start.
    ASSERT_TRUE(Harness::pumpUntil(
        [&] { return processor->captureRecorder.state.load() == CaptureState::idle; }, 3000));
    const auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u) << "the take replaces the region it covers";
    EXPECT_EQ(regions[0]->state.load(), RegionState::queued);
    EXPECT_EQ(regions[0]->start, 0);
    // 1024 played samples less the 256 before zero.
    EXPECT_EQ(regions[0]->length, 768);
    const auto wav = plugintest::readWav(juce::File(regions[0]->dryFile));
    ASSERT_EQ(wav.channels.size(), 1u);
    ASSERT_EQ(wav.channels[0].size(), 768u);
    // The file holds the input although converted audio was playing over the same range, so the
    // capture must take the signal before the mix.
    for (int i = 0; i < 768; ++i)
        ASSERT_EQ(wav.channels[0][(size_t)i], input(i)) << i;
}

TEST_F(ProcessorTest, JumpEndsTheTakeWithoutTheJumpingBlock)
{
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    Timeline t;
    t.start = 10000;
    t.length = 8 * 512;
    // After four blocks, 2048 samples, the play head moves to 0. No stopped block follows, so the
    // jump alone has to end the take.
    t.jumps = {{4 * 512, 0}};
    // Everything before 10000 is 9, so a single sample from the block after the jump would stand
    // out in the file.
    t.signal = [](int, juce::int64 s) { return s < 10000 ? 9.0f : 0.25f; };
    ASSERT_TRUE(host->play(kestahost::timeline(t)));
    ASSERT_TRUE(Harness::pumpUntil([&] { return !processor->regionStore.copyRegions().empty(); }, 3000));
    const auto region = processor->regionStore.copyRegions()[0];
    EXPECT_EQ(region->start, 10000);
    EXPECT_EQ(region->length, 4 * 512);
    const auto wav = plugintest::readWav(juce::File(region->dryFile));
    ASSERT_EQ(wav.channels[0].size(), 4u * 512u);
    EXPECT_EQ(wav.channels[0].back(), 0.25f);
}

TEST_F(ProcessorTest, StopPressedWhileCapturingEndsTheTake)
{
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    Timeline t;
    // A minute of timeline, so that the toggle and not the end of the source finishes the take.
    t.length = 48000 * 60;
    t.signal = [](int, juce::int64) { return 0.5f; };
    host->startAudio(kestahost::timeline(t));
    // Waiting until more than 4096 samples are written is what makes the length check below valid.
    ASSERT_TRUE(
        Harness::pumpUntil([&] { return processor->captureRecorder.samplesWritten.load() > 4096; }, 5000));
    EXPECT_EQ(processor->getStatus(), ProcessorStatus::capturing);
    processor->toggleCapture();
    ASSERT_TRUE(Harness::pumpUntil([&] { return !processor->regionStore.copyRegions().empty(); }, 3000));
    // Stopped after the region has appeared, which shows that the take ended while the transport
    // was still rolling.
    host->stopAudio();
    const auto region = processor->regionStore.copyRegions()[0];
    EXPECT_EQ(region->start, 0);
    EXPECT_GT(region->length, 4096);
    // Where the stop lands varies from run to run, so the file is checked against the region's own
    // length instead of a fixed number.
    EXPECT_EQ(plugintest::readWav(juce::File(region->dryFile)).channels[0].size(), (size_t)region->length);
}

TEST_F(ProcessorTest, ZeroLengthTakeLeavesNoFileAndNoRegion)
{
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    int step = 0;
    // The first call gives a playing block of no samples, the second a stopped block of 512, and
    // the third returns false to end the run. The take thus starts and ends at 100 with nothing in
    // it.
    auto source = [&step](kestahost::Block& b, juce::AudioBuffer<float>&)
    {
        b.position = 100;
        b.playing = step == 0;
        b.numSamples = step == 0 ? 0 : 512;
        return step++ < 2;
    };
    ASSERT_TRUE(host->play(source));
    ASSERT_TRUE(Harness::pumpUntil(
        [&] { return processor->captureRecorder.state.load() == CaptureState::idle; }, 3000));
    // Some extra time after the recorder goes idle, so a region added late would still be caught.
    Harness::pump(100);
    EXPECT_TRUE(processor->regionStore.copyRegions().empty());
    EXPECT_TRUE(processor->getSessionFolder().findChildFiles(juce::File::findFiles, false).isEmpty());
}

TEST_F(ProcessorTest, RateChangeWhileArmedRecordsAtTheNewRate)
{
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    // The capture was armed at 48000, so the rate known at that moment must not end up in the
    // region or in the file header.
    host->prepare(44100.0, 512);
    Timeline t;
    t.length = 4096;
    t.signal = [](int, juce::int64) { return 0.5f; };
    ASSERT_TRUE(host->play(kestahost::timeline(t)));
    ASSERT_TRUE(plugintest::playStoppedBlock(*host));
    ASSERT_TRUE(Harness::pumpUntil([&] { return !processor->regionStore.copyRegions().empty(); }, 3000));
    const auto region = processor->regionStore.copyRegions()[0];
    EXPECT_EQ(region->sampleRate, 44100.0);
    EXPECT_EQ(plugintest::readWav(juce::File(region->dryFile)).sampleRate, 44100.0);
    // One file in total: arming at the old rate leaves no second file behind.
    EXPECT_EQ(processor->getSessionFolder().findChildFiles(juce::File::findFiles, false).size(), 1);
}

// A conversion finishing on the engine's thread reaches playback through the asynchronous update.
TEST_F(ProcessorTest, ConvertedRegionPlaysAfterTheEngineReportsIt)
{
    auto region = processor->regionStore.addRegion(2048, 1024, 48000.0, "/nonexistent/dry.wav");
    // Taken before the region has any audio, so playback can pick up the converted samples only if
    // the snapshot is rebuilt later.
    processor->rebuildPlaybackSnapshot();
    processor->regionStore.setConverted(*region, "/nonexistent/conv.wav", makeBuffer(1024, convertedAt));
    region->state = RegionState::converted;
    // Notifies from another thread, as the engine would. The join makes sure the notification has
    // been sent before the pump below gives the message thread time to handle it.
    std::thread([&] { talmira::ConversionEngineTestAccess::notifyRegionChanged(processor->engine); }).join();
    Harness::pump(100);

    Timeline t;
    t.start = 2048;
    t.length = 1024;
    t.signal = [](int ch, juce::int64) { return dryAt(ch); };
    Recording out;
    ASSERT_TRUE(host->play(kestahost::timeline(t), out.sink()));
    for (int k = 0; k < 1024; ++k)
        ASSERT_FLOAT_EQ(out.channels[1][(size_t)k], convertedAt(k));
}

TEST_F(ProcessorTest, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    using Set = juce::AudioChannelSet;
    // The last two rows separate the two conditions: mono to stereo has allowed sets that differ,
    // and 5.1 to 5.1 has matching sets that are too wide.
    const std::tuple<Set, Set, bool> cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::create5point1(), Set::create5point1(), false},
    };
    for (const auto& [in, out, ok] : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(in);
        layout.outputBuses.add(out);
        EXPECT_EQ(processor->checkBusesLayoutSupported(layout), ok)
            << in.getDescription() << " / " << out.getDescription();
    }
}

} // namespace
