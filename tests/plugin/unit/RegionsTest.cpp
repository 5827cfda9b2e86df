// The region list, the playback snapshot built from it, and reading audio files as mono.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{

using talmira::JobOutcome;
using talmira::RegionState;
using talmira::RegionStore;
using talmira::SettingsGeneration;

// Returns the start positions in the order copyRegions() hands the regions out, so a comparison
// against a literal list checks the store's ordering as well as which regions survived.
std::vector<int64_t> starts(const RegionStore& store)
{
    std::vector<int64_t> out;
    for (const auto& r : store.copyRegions())
        out.push_back(r->start);
    return out;
}

// Spans are half-open, so a take that merely touches a neighbour leaves it alone, while one shared
// sample removes the older region whole; nothing is trimmed or split. The take [320, 330) lies
// inside [300, 400), and the expected starts 100, 320, 500 show no remainder of the older region.
TEST(RegionStore, NewTakeRemovesExactlyTheRegionsItOverlaps)
{
    // Older regions [100, 200) and [300, 400) and [500, 600); then one new take.
    struct Case
    {
        const char* label;
        int64_t start, length;
        std::vector<int64_t> survivors; // starts, new take included
    };
    // The zero-length rows pin an edge: at 350 the empty take falls strictly inside [300, 400) and
    // removes it, but at 300 it sits on the boundary, so both regions stay and 300 is listed
    // twice. In the last row start plus length is exactly the int64 maximum, the largest end that
    // can be computed without overflow.
    const Case cases[] = {
        {"ends where one begins", 0, 100, {0, 100, 300, 500}},
        {"begins where one ends", 200, 100, {100, 200, 300, 500}},
        {"covers two partly", 150, 200, {150, 500}},
        {"inside one", 320, 10, {100, 320, 500}},
        {"covers all", 0, 1000, {0}},
        {"zero length inside one", 350, 0, {100, 350, 500}},
        {"zero length at a start", 300, 0, {100, 300, 300, 500}},
        {"huge length", 450, std::numeric_limits<int64_t>::max() - 450, {100, 300, 450}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        RegionStore store;
        // Added out of order on purpose of the check: the expected lists are ascending, so the
        // store has to sort by start rather than keep insertion order.
        for (const int64_t s : {300, 100, 500})
            store.addRegion(s, 100, 48000.0, "dry.wav");
        const auto added = store.addRegion(c.start, c.length, 48000.0, "new.wav");
        // Three regions came first, so the new take is number 4 even in the rows where it removes
        // some or all of them.
        EXPECT_EQ(added->id, 4);
        EXPECT_EQ(added->state.load(), RegionState::queued);
        EXPECT_EQ(starts(store), c.survivors);
    }
}

// Each take covers the same span as the one before, so the store never holds more than one region.
// An id derived from the current size would repeat; these must run 1, 2, 3.
TEST(RegionStore, IdsKeepCountingAcrossRemovals)
{
    RegionStore store;
    EXPECT_EQ(store.addRegion(0, 100, 48000.0, "a")->id, 1);
    EXPECT_EQ(store.addRegion(0, 100, 48000.0, "b")->id, 2); // replaces the first
    EXPECT_EQ(store.addRegion(0, 100, 48000.0, "c")->id, 3);
    ASSERT_EQ(store.copyRegions().size(), 1u);
    EXPECT_EQ(store.copyRegions()[0]->dryFile, "c");
}

// A region yields a segment when it has audio and its rate matches the host's; its state plays no
// part. The segment length is the shorter of region and buffer: 100 against 60 gives 60, and 100
// against 300 gives 100.
TEST(RegionStore, SnapshotTakesPlayableRegionsAtTheHostRate)
{
    RegionStore store;
    using plugintest::addConvertedRegion;
    using plugintest::makeBuffer;
    const auto ones = [](int) { return 1.0f; };
    addConvertedRegion(store, 0, 100, 48000.0, makeBuffer(100, ones));
    addConvertedRegion(store, 1000, 100, 48000.0, makeBuffer(60, ones), RegionState::stale); // short buffer
    addConvertedRegion(store, 2000, 100, 48000.0, makeBuffer(300, ones));                    // long buffer
    addConvertedRegion(store, 3000, 100, 48000.0, makeBuffer(100, ones), RegionState::failed);
    addConvertedRegion(store, 4000, 100, 48000.0, makeBuffer(100, ones), RegionState::queued);
    addConvertedRegion(store, 5000, 100, 48000.0, makeBuffer(100, ones), RegionState::converting);
    addConvertedRegion(store, 6000, 100, 44100.0, makeBuffer(100, ones));
    // Together with the next region this brackets the rate tolerance: a difference of 0.5 Hz is
    // already too much, while 0.4 Hz still counts as the host's rate.
    addConvertedRegion(store, 7000, 100, 48000.5, makeBuffer(100, ones));
    addConvertedRegion(store, 8000, 100, 48000.4, makeBuffer(100, ones));
    addConvertedRegion(store, 9000, 100, 48000.0, nullptr);

    const auto at48 = store.buildPlaybackSnapshot(48000.0);
    std::vector<std::pair<int64_t, int64_t>> segments;
    for (const auto& s : at48->segments)
        segments.emplace_back(s.start, s.length);
    // A take waiting for, undergoing or failing a new conversion keeps playing its previous one.
    const std::vector<std::pair<int64_t, int64_t>> expected = {
        {0, 100}, {1000, 60}, {2000, 100}, {3000, 100}, {4000, 100}, {5000, 100}, {8000, 100}};
    EXPECT_EQ(segments, expected);
    // The segment shares the region's buffer, so it outlives the region's removal.
    EXPECT_EQ(at48->segments[0].audio.get(), store.copyRegions()[0]->convertedAudio.get());

    // The same store asked for another rate gives the complementary choice: only the region at
    // 6000 matches, and the 48 kHz ones drop out.
    const auto at441 = store.buildPlaybackSnapshot(44100.0);
    ASSERT_EQ(at441->segments.size(), 1u);
    EXPECT_EQ(at441->segments[0].start, 6000);
}

// Every end of a conversion is settled against the settings generation read under the store's lock:
// a knob turned during the run queues the region again, whatever the run's outcome.
TEST(RegionStore, SettlingAJobFollowsTheSettingsGeneration)
{
    struct Case
    {
        RegionState before;
        JobOutcome outcome;
        bool settingsMoved;
        RegionState after;
    };
    // Failure with unchanged settings ends in failed, but with moved settings the region returns
    // to the state it had before the job, as retry also does. A success whose settings moved ends
    // stale. Cancelling without a move leaves the region converting.
    const Case cases[] = {
        {RegionState::queued, JobOutcome::converted, false, RegionState::converted},
        {RegionState::stale, JobOutcome::converted, true, RegionState::stale},
        {RegionState::queued, JobOutcome::failed, false, RegionState::failed},
        {RegionState::queued, JobOutcome::failed, true, RegionState::queued},
        {RegionState::stale, JobOutcome::failed, true, RegionState::stale},
        {RegionState::queued, JobOutcome::cancelled, true, RegionState::queued},
        {RegionState::stale, JobOutcome::cancelled, true, RegionState::stale},
        {RegionState::stale, JobOutcome::cancelled, false, RegionState::converting}, // stopping
        {RegionState::stale, JobOutcome::retry, false, RegionState::stale},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << (int)c.before << " " << (int)c.outcome << " " << c.settingsMoved);
        RegionStore store;
        SettingsGeneration generation{7};
        auto region = store.addRegion(0, 10, 48000.0, "dry.wav");
        // addRegion() leaves the region queued, so the stale rows need the state forced before the
        // job is taken.
        region->state.store(c.before);
        // Taking a job does two things at once: it records the previous state and the generation
        // in the job, and flips the region to converting. settle() needs the recorded pair to
        // decide where the region goes.
        const auto job = store.takeNextJob(generation);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->region, region);
        EXPECT_EQ(job->stateBefore, c.before);
        EXPECT_EQ(job->generation, 7);
        EXPECT_EQ(region->state.load(), RegionState::converting);
        EXPECT_FALSE(store.takeNextJob(generation).has_value()) << "a converting region is not handed out";
        if (c.settingsMoved)
            store.markAllStale(generation); // skips the converting region: settling sees the move
        // The same file and buffer are passed for every outcome, so the last check of the loop
        // shows that only a converted outcome stores them. That includes the row ending stale,
        // whose result is kept although its settings are outdated.
        const auto settled =
            store.settle(*job, c.outcome, generation,
                         {"/x/conv.wav", plugintest::makeBuffer(10, [](int) { return 1.0f; })});
        EXPECT_EQ(settled.state, c.after);
        EXPECT_EQ(region->state.load(), c.after);
        EXPECT_EQ(store.copyConverted(*region).file.isNotEmpty(), c.outcome == JobOutcome::converted);
    }
}

TEST(RegionStore, ConvertedFileAndAudioAreCopiedTogether)
{
    RegionStore store;
    auto region = store.addRegion(0, 10, 48000.0, "dry.wav");
    EXPECT_TRUE(store.copyConverted(*region).file.isEmpty());
    EXPECT_EQ(store.copyConverted(*region).audio, nullptr);
    auto audio = plugintest::makeBuffer(10, [](int i) { return (float)i; });
    store.setConverted(*region, "/x/conv.wav", audio);
    const auto copy = store.copyConverted(*region);
    EXPECT_EQ(copy.file, "/x/conv.wav");
    // Compares the handles, not the samples: the copy has to refer to the very buffer that was
    // stored.
    EXPECT_EQ(copy.audio, audio);
}

class LoadAudioFileMono : public ::testing::Test
{
  protected:
    testsupport::TempDir dir{"kesta_mono"};
    juce::File file(const char* name) const { return juce::File(dir.file(name)); }
};

TEST_F(LoadAudioFileMono, StereoIsTheAverageOfItsChannels)
{
    const auto f = file("stereo.wav");
    std::vector<float> left(70000), right(70000);
    for (int i = 0; i < 70000; ++i)
    {
        // Left is a ramp and right a constant, so mixing mistakes show. At sample 50 the average
        // is (0.5 - 0.25) / 2 = 0.125, where a plain sum would give 0.25 and the left channel
        // alone 0.5.
        left[(size_t)i] = (float)(i % 100) / 100.0f;
        right[(size_t)i] = -0.25f;
    }
    plugintest::writeWav(f, {left, right}, 44100.0);
    juce::AudioBuffer<float> out;
    double rate = 0;
    ASSERT_TRUE(talmira::loadAudioFileMono(f, out, rate));
    EXPECT_EQ(rate, 44100.0);
    ASSERT_EQ(out.getNumChannels(), 1);
    ASSERT_EQ(out.getNumSamples(), 70000);
    for (int i = 0; i < 70000; ++i)
        ASSERT_FLOAT_EQ(out.getSample(0, i), (left[(size_t)i] + right[(size_t)i]) / 2) << i;
}

TEST_F(LoadAudioFileMono, RefusedFilesLeaveTheOutputsUntouched)
{
    plugintest::writeWav(file("empty.wav"), {std::vector<float>{}}, 48000.0);
    file("text.wav").replaceWithText("not audio at all");
    file("folder.wav").createDirectory();
    // A WAV header that claims a data chunk of 2 GiB in a file of a few bytes.
    plugintest::writeWav(file("lying.wav"), {std::vector<float>(16, 0.5f)}, 48000.0);
    {
        juce::MemoryBlock bytes;
        file("lying.wav").loadFileAsData(bytes);
        auto* data = static_cast<uint8_t*>(bytes.getData());
        // Walks the RIFF chunks: 12 bytes of file header, then chunks of a 4-byte name, a 4-byte
        // little-endian size and the payload.
        for (size_t i = 12; i + 8 <= bytes.getSize();)
        {
            const uint32_t size =
                data[i + 4] | (data[i + 5] << 8) | (data[i + 6] << 16) | ((uint32_t)data[i + 7] << 24);
            if (std::memcmp(data + i, "data", 4) == 0)
            {
                // Little-endian 0x7ffffff0, 16 bytes short of 2 GiB. Only the size field changes;
                // the file keeps its real length.
                data[i + 4] = 0xf0, data[i + 5] = 0xff, data[i + 6] = 0xff, data[i + 7] = 0x7f;
                break;
            }
            // RIFF pads odd-sized chunks to an even length, hence the extra byte; without it the
            // walk would lose its alignment after such a chunk.
            i += 8 + size + (size & 1);
        }
        file("lying.wav").replaceWithData(bytes.getData(), bytes.getSize());
    }

    for (const char* name : {"empty.wav", "text.wav", "folder.wav", "lying.wav", "missing.wav"})
    {
        SCOPED_TRACE(name);
        // Recognisable values in both outputs, so a resize, an overwritten first sample or a
        // changed rate shows up after the refusal. The buffer's constructor does not initialise
        // its samples, hence the clear().
        juce::AudioBuffer<float> out(1, 3);
        out.clear();
        out.setSample(0, 0, 7.0f);
        double rate = 1234.0;
        EXPECT_FALSE(talmira::loadAudioFileMono(file(name), out, rate));
        EXPECT_EQ(rate, 1234.0);
        EXPECT_EQ(out.getNumSamples(), 3);
        EXPECT_EQ(out.getSample(0, 0), 7.0f);
    }
}

} // namespace
