// The capture recorder driven directly, this thread standing in for both the audio and the message
// thread: states, files, the FIFO's overrun handling and the disarm race.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

using talmira::CaptureRecorder;
using talmira::CaptureState;
using talmira::CaptureTake;

// Drives a CaptureRecorder through whole takes on one thread: arm opens a file, captureBlock feeds
// it blocks with a playing flag and a timeline position, and collect hands over the finished take
// and returns the recorder to idle. The fixture's play feeds contiguous blocks of a known ramp, so
// a test can compare the WAV sample by sample with the timeline position it came from. A take ends
// only when a further call shows a reason, which is why tests send a stopped block or call prepare
// before they collect. Files left behind are counted through the temporary folder's names.
constexpr int kBlock = 512;

// A block whose channel c holds value(c, i) at sample i.
juce::AudioBuffer<float> block(int channels, int n, const std::function<float(int, int)>& value)
{
    juce::AudioBuffer<float> b(channels, n);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample(c, i, value(c, i));
    return b;
}

class CaptureRecorderTest : public ::testing::Test
{
  protected:
    // The rate given here is the one a take is armed with, so this must come before any arm.
    void SetUp() override { recorder.prepare(48000.0, kBlock); }

    juce::File folder() const { return juce::File(dir.path.string()); }

    // Plays count blocks from position, sample value = (timeline sample % 1000 + 1) / 1000 on every channel.
    void play(int64_t position, int count, int channels = 1)
    {
        for (int b = 0; b < count; ++b, position += kBlock)
        {
            const auto p = position;
            recorder.captureBlock(block(channels, kBlock, [p](int, int i) { return rampAt(p + i); }), true,
                                  p);
        }
    }

    // Runs from 0.001 to 1.0 and never gives 0 for a position of 0 or more, so a captured sample
    // can't be mistaken for silence: 48000 gives 0.001, 48999 gives 1.0. The period of 1000 is no
    // multiple of kBlock, so a slip by one block shows up as wrong values.
    static float rampAt(int64_t sample) { return (float)(sample % 1000 + 1) / 1000.0f; }

    // Position 0 is irrelevant to a stopped transport; its zero samples would lengthen the take if
    // this block were written.
    void stopTransport()
    {
        recorder.captureBlock(block(1, kBlock, [](int, int) { return 0.0f; }), false, 0);
    }

    // Declared before the recorder, so it is destroyed after it and the folder object outlives
    // whatever the recorder still holds open.
    testsupport::TempDir dir{"kesta_capture"};
    CaptureRecorder recorder;
};

TEST_F(CaptureRecorderTest, ArmedWaitsForAPlayingTransportAtAKnownPosition)
{
    ASSERT_TRUE(recorder.arm(folder()));
    EXPECT_EQ(recorder.state.load(), CaptureState::armed);
    EXPECT_FALSE(recorder.arm(folder())) << "arming twice";
    const auto file = juce::File(recorder.captureFile);
    EXPECT_TRUE(file.existsAsFile());
    EXPECT_TRUE(file.getFileName().startsWith("capture_") && file.getFileName().endsWith(".wav"));

    // A constant 0.3 on two channels; neither block may start the take, so samplesWritten has to
    // stay 0.
    const auto silence = block(2, kBlock, [](int, int) { return 0.3f; });
    recorder.captureBlock(silence, false, 1000); // stopped
    recorder.captureBlock(silence, true, -1);    // no position
    EXPECT_EQ(recorder.state.load(), CaptureState::armed);
    EXPECT_EQ(recorder.samplesWritten.load(), 0);

    // Two equal channels go in and one comes out at the same level. A plain sum would fail the
    // sample check, with 0.002 instead of 0.001 at the first sample.
    play(48000, 4, 2);
    EXPECT_EQ(recorder.state.load(), CaptureState::capturing);
    EXPECT_EQ(recorder.startSample.load(), 48000);
    stopTransport();
    ASSERT_EQ(recorder.state.load(), CaptureState::finished);

    CaptureTake take;
    ASSERT_TRUE(recorder.collect(take));
    EXPECT_EQ(recorder.state.load(), CaptureState::idle);
    EXPECT_EQ(take.start, 48000);
    EXPECT_EQ(take.length, 4 * kBlock);
    EXPECT_EQ(take.sampleRate, 48000.0);
    const auto wav = plugintest::readWav(juce::File(take.file));
    EXPECT_TRUE(wav.usesFloat);
    EXPECT_EQ(wav.bitsPerSample, 32u);
    EXPECT_EQ(wav.sampleRate, 48000.0);
    ASSERT_EQ(wav.channels.size(), 1u);
    ASSERT_EQ(wav.channels[0].size(), (size_t)(4 * kBlock));
    // Exact equality is possible because the file stores 32-bit floats, so nothing is rounded on
    // the way.
    for (int i = 0; i < 4 * kBlock; ++i)
        ASSERT_EQ(wav.channels[0][(size_t)i], rampAt(48000 + i)) << i;
}

TEST_F(CaptureRecorderTest, TakeEndsAtAJumpAStopRequestOrALostPosition)
{
    struct Case
    {
        const char* label;
        std::function<void(CaptureRecorder&)> end;
    };
    // After play(1000, 3) the next contiguous position is 1000 + 3 * 512 = 2536. The jump goes to
    // 0 and the loop to 2024, while the stop request arrives at 2536 itself, so there only the
    // flag can end the take. The value 9.0 lies outside the ramp and would stand out at the end of
    // the file.
    const Case cases[] = {
        {"jump", [](CaptureRecorder& r)
         { r.captureBlock(block(1, kBlock, [](int, int) { return 9.0f; }), true, 0); }},
        {"loop back one block", [](CaptureRecorder& r)
         { r.captureBlock(block(1, kBlock, [](int, int) { return 9.0f; }), true, 1000 + 2 * kBlock); }},
        {"stop request",
         [](CaptureRecorder& r)
         {
             r.stopRequested = true;
             r.captureBlock(block(1, kBlock, [](int, int) { return 9.0f; }), true, 1000 + 3 * kBlock);
         }},
        {"no position", [](CaptureRecorder& r)
         { r.captureBlock(block(1, kBlock, [](int, int) { return 9.0f; }), true, -1); }},
    };
    // One recorder serves all cases, so each collect must leave it ready to arm again, and the
    // stop request must not carry over into the case after it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(recorder.arm(folder()));
        play(1000, 3);
        c.end(recorder);
        ASSERT_EQ(recorder.state.load(), CaptureState::finished);
        CaptureTake take;
        ASSERT_TRUE(recorder.collect(take));
        EXPECT_EQ(take.length, 3 * kBlock) << "the block that shows the change is not written";
        const auto wav = plugintest::readWav(juce::File(take.file));
        ASSERT_EQ(wav.channels.size(), 1u);
        EXPECT_EQ(wav.channels[0].size(), (size_t)(3 * kBlock));
        // The last sample kept is at 2535, which the ramp makes 0.536.
        EXPECT_EQ(wav.channels[0].back(), rampAt(1000 + 3 * kBlock - 1));
    }
}

TEST_F(CaptureRecorderTest, EmptyAndDisarmedTakesLeaveNoFile)
{
    // Disarmed while armed.
    ASSERT_TRUE(recorder.arm(folder()));
    // No audio block is needed here: while merely armed, disarm itself returns to idle and removes
    // the file.
    recorder.disarm();
    EXPECT_EQ(recorder.state.load(), CaptureState::idle);
    EXPECT_TRUE(dir.names().empty());

    // Started, but every block was empty.
    ASSERT_TRUE(recorder.arm(folder()));
    // A playing block with a position starts the take even with zero samples, so collect meets a
    // finished take of length 0 and must refuse it.
    recorder.captureBlock(juce::AudioBuffer<float>(2, 0), true, 500);
    EXPECT_EQ(recorder.state.load(), CaptureState::capturing);
    stopTransport();
    CaptureTake take;
    EXPECT_FALSE(recorder.collect(take));
    EXPECT_EQ(take.length, 0);
    EXPECT_TRUE(dir.names().empty());
    EXPECT_FALSE(recorder.collect(take)) << "nothing left to collect";
}

TEST_F(CaptureRecorderTest, DisarmThatLosesTheRaceToTheFirstBlockStillDropsTheTake)
{
    ASSERT_TRUE(recorder.arm(folder()));
    play(0, 1); // the audio thread starts the take just before the disarm arrives
    recorder.disarm();
    // The block follows on directly at 512, so nothing but the pending disarm can finish the take.
    play(kBlock, 1);
    ASSERT_EQ(recorder.state.load(), CaptureState::finished);
    CaptureTake take;
    EXPECT_FALSE(recorder.collect(take));
    EXPECT_EQ(recorder.state.load(), CaptureState::idle);
    EXPECT_TRUE(dir.names().empty());

    // The next take is not affected.
    ASSERT_TRUE(recorder.arm(folder()));
    // The earlier disarm must not stick, or this take would be dropped as well.
    play(0, 2);
    stopTransport();
    EXPECT_TRUE(recorder.collect(take));
}

TEST_F(CaptureRecorderTest, RateChangeReplacesAnArmedFileAndEndsARunningTake)
{
    ASSERT_TRUE(recorder.arm(folder()));
    // Still armed with one file in the folder: the file opened for 48000 has been replaced, not
    // joined by a second.
    recorder.prepare(44100.0, kBlock);
    EXPECT_EQ(recorder.state.load(), CaptureState::armed);
    EXPECT_EQ(dir.names().size(), 1u);
    play(0, 2);
    recorder.prepare(44100.0, 2 * kBlock); // the same rate: the take goes on
    play(2 * kBlock, 1);
    EXPECT_EQ(recorder.state.load(), CaptureState::capturing);
    recorder.prepare(48000.0, kBlock); // while capturing: the take ends at the change
    EXPECT_EQ(recorder.state.load(), CaptureState::finished);
    // These blocks reach a finished take that is not yet collected and must be ignored, so the
    // length stays 3 * 512 = 1536.
    play(3 * kBlock, 2);
    CaptureTake take;
    ASSERT_TRUE(recorder.collect(take));
    EXPECT_EQ(take.sampleRate, 44100.0) << "the take keeps the rate it was armed with";
    EXPECT_EQ(take.length, 3 * kBlock);
    const auto wav = plugintest::readWav(juce::File(take.file));
    EXPECT_EQ(wav.sampleRate, 44100.0);
    ASSERT_EQ(wav.channels.size(), 1u);
    EXPECT_EQ(wav.channels[0].size(), (size_t)(3 * kBlock));
    EXPECT_EQ(dir.names().size(), 1u);
}

TEST_F(CaptureRecorderTest, ExistingFilesOfTheSameNameAreNeitherReusedNorDeleted)
{
    // Another instance's captures for the next 300 milliseconds' names.
    const auto now = juce::Time::currentTimeMillis();
    // Names are taken for a span of milliseconds rather than one, since writing the files itself
    // takes time before arm picks a name.
    for (int i = 0; i < 300; ++i)
        folder().getChildFile("capture_" + juce::String(now + i) + ".wav").replaceWithText("theirs");
    ASSERT_TRUE(recorder.arm(folder()));
    const auto ours = juce::File(recorder.captureFile);
    for (int i = 0; i < 300; ++i)
    {
        const auto theirs = folder().getChildFile("capture_" + juce::String(now + i) + ".wav");
        ASSERT_NE(theirs, ours);
        ASSERT_EQ(theirs.loadFileAsString(), "theirs");
    }
    recorder.disarm();
    // Exactly 300 means that disarm removed the recorder's own file and none of the others.
    EXPECT_EQ(dir.names().size(), 300u);
}

TEST_F(CaptureRecorderTest, UnwritableFolderLeavesTheRecorderIdle)
{
    const auto blocker = folder().getChildFile("file");
    // A plain file stands where the parent folder should be, so "sub" can't be created beneath it.
    blocker.replaceWithText("x");
    EXPECT_FALSE(recorder.arm(blocker.getChildFile("sub")));
    EXPECT_EQ(recorder.state.load(), CaptureState::idle);
}

// Holds the writer thread until released, as a disk that stalls would.
struct WriterParker : juce::TimeSliceClient
{
    // Runs on the writer thread, so blocking here keeps that thread from serving its other
    // clients. The wait is bounded, so a test that never releases it can't hang forever.
    int useTimeSlice() override
    {
        parked.signal();
        release.wait(10000);
        return -1; // off the thread's list again
    }
    juce::WaitableEvent parked, release;
};

TEST_F(CaptureRecorderTest, OverrunIsWrittenAsSilenceSoTheFileStaysAligned)
{
    WriterParker parker;
    recorder.writerThread.addTimeSliceClient(&parker);
    // The signal comes first because removing a client waits for its running callback; the other
    // way round it would sit out the ten-second limit.
    const auto unpark = [&]
    {
        parker.release.signal();
        recorder.writerThread.removeTimeSliceClient(&parker);
    };
    // A failed ASSERT returns early, and the thread must not be left with a pointer to the dead
    // parker. Being declared after parker, the guard runs before parker is destroyed. On the
    // normal path it repeats unpark, which then finds no waiter and no listed client.
    struct Guard
    {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{unpark};
    // The writer has to be held before the first block arrives, or it could drain the FIFO and
    // there would be no overrun.
    ASSERT_TRUE(parker.parked.wait(5000));
    ASSERT_TRUE(recorder.arm(folder()));

    const int fifoBlocks = CaptureRecorder::kFifoSamples / kBlock;
    play(0, fifoBlocks + 40); // 40 blocks do not fit
    unpark();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the writer catches up, closing the gap
    // Continues at the position after the dropped blocks, so the recorder sees no jump and the
    // same take goes on.
    play((int64_t)(fifoBlocks + 40) * kBlock, 10);
    stopTransport();
    CaptureTake take;
    ASSERT_TRUE(recorder.collect(take));

    // Dropped blocks count towards the length: the 40 lost ones make 40 * 512 = 20480 samples of
    // silence, followed by 5120 samples of ramp.
    const auto total = (int64_t)(fifoBlocks + 50) * kBlock;
    EXPECT_EQ(take.length, total);
    const auto wav = plugintest::readWav(juce::File(take.file));
    ASSERT_EQ(wav.channels.size(), 1u);
    ASSERT_EQ((int64_t)wav.channels[0].size(), total) << "the file is as long as the region";
    const auto& s = wav.channels[0];
    for (int64_t i = 0; i < CaptureRecorder::kFifoSamples; ++i)
        ASSERT_EQ(s[(size_t)i], rampAt(i)) << i;
    // The ramp has no zeros, so a 0 here can only be the filled gap.
    for (int64_t i = CaptureRecorder::kFifoSamples; i < (int64_t)(fifoBlocks + 40) * kBlock; ++i)
        ASSERT_EQ(s[(size_t)i], 0.0f) << i;
    for (int64_t i = (int64_t)(fifoBlocks + 40) * kBlock; i < total; ++i)
        ASSERT_EQ(s[(size_t)i], rampAt(i)) << "after the gap, samples sit at their own positions: " << i;
}

} // namespace
