// Takes through a knob change, in a processor: they keep playing their previous conversion until the
// new one replaces it, a project saved meanwhile keeps every one of them, and conversions that no
// saved project names do not pile up on disk.
#include "ConversionTestSupport.h"
#include "tests/plugin/unit/PluginTestSupport.h"

#include <thread>

using kestahost::Harness;
using kestahost::Timeline;
using namespace talmira;
using namespace talmira::test;

namespace
{
const std::string kFakeEngine = std::string(TALMIRA_BIN_DIR) + "/talmira-fake-engined";
constexpr int kTakeLength = 4800;

// An engine program that takes half a second a conversion, and a voice it can be asked to use.
struct SlowEngineUser
{
    ScopedEnv convert{"FAKE_ENGINE_CONVERT", "slow"};
    ScopedEnv steps{"FAKE_ENGINE_STEPS", "10"};
    ScratchUser user{kFakeEngine};
};

struct Instance
{
    Instance() { host.prepare(48000.0, 512); }

    // A captured take in the scratch user's session, handed to the conversion thread.
    RegionPtr addTake(const ScratchUser& user, const juce::String& name, int64_t start)
    {
        const auto capture = user.session().getChildFile(name);
        EXPECT_TRUE(writeWav(capture, sine(kTakeLength, 300.0, 48000.0), 48000.0));
        auto region =
            processor->regionStore.addRegion(start, kTakeLength, 48000.0, capture.getFullPathName());
        processor->rebuildPlaybackSnapshot();
        processor->engine.notify();
        return region;
    }

    juce::String fileOf(const RegionPtr& region)
    {
        return processor->regionStore.copyConverted(*region).file;
    }

    bool waitForNewFiles(const std::vector<RegionPtr>& regions, const std::vector<juce::String>& old)
    {
        return Harness::pumpUntil(
            [&]
            {
                for (size_t i = 0; i < regions.size(); ++i)
                    if (regions[i]->state.load() != RegionState::converted || fileOf(regions[i]) == old[i])
                        return false;
                return true;
            },
            60000);
    }

    std::unique_ptr<TalmiraAudioProcessor> processor = std::make_unique<TalmiraAudioProcessor>();
    Harness host{*processor};
};

// Blocks, or the parts of blocks, that fall in a take's span with nothing audible.
struct SilenceWatch
{
    std::vector<juce::int64> starts;
    std::atomic<int> judged{0}, silent{0};

    kestahost::Sink sink()
    {
        return [this](const kestahost::Block& block, const juce::AudioBuffer<float>& out)
        {
            for (const auto start : starts)
            {
                const auto lo = std::max(block.position, start);
                const auto hi = std::min<juce::int64>(block.position + block.numSamples, start + kTakeLength);
                if (hi - lo < 32)
                    continue;
                float peak = 0.0f;
                for (auto j = lo; j < hi; ++j)
                    peak = std::max(peak, std::abs(out.getSample(0, static_cast<int>(j - block.position))));
                ++judged;
                if (peak < 0.01f)
                    ++silent;
            }
        };
    }
};

// A transport that loops over [loopStart, loopEnd) in real time with a silent input until told to stop.
kestahost::Source realTimeLoop(juce::int64 loopStart, juce::int64 loopEnd, const std::atomic<bool>& stop)
{
    Timeline loop;
    loop.start = loopStart;
    loop.length = std::numeric_limits<juce::int64>::max() / 2;
    loop.loopStart = loopStart;
    loop.loopEnd = loopEnd;
    auto inner = kestahost::timeline(loop);
    auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [inner, next, &stop](kestahost::Block& block, juce::AudioBuffer<float>& input)
    {
        if (stop.load())
            return false;
        std::this_thread::sleep_until(*next);
        *next += std::chrono::microseconds(512 * 1000000LL / 48000);
        return inner(block, input);
    };
}
} // namespace

// Two takes converted, then a knob: the first is converted again while the second waits, and the
// second is converted while the first already plays its new take. Neither falls silent meanwhile.
TEST(TakeKeeping, ATakeKeepsPlayingItsPreviousConversionUntilTheNewOneReplacesIt)
{
    SlowEngineUser slow;
    const auto voice = slow.user.stageOnnxVoice(slow.user.models());
    Instance one;
    Harness::onMessageThread([&] { one.processor->setModelPath(voice.getFullPathName()); });
    const auto a = one.addTake(slow.user, "capture_1.wav", 4800);
    const auto b = one.addTake(slow.user, "capture_2.wav", 14400);
    ASSERT_TRUE(one.waitForNewFiles({a, b}, {"", ""})) << one.processor->engine.getStatusText();
    const std::vector<juce::String> first = {one.fileOf(a), one.fileOf(b)};

    SilenceWatch watch;
    watch.starts = {a->start, b->start};
    std::atomic<bool> stop{false};
    one.host.startAudio(realTimeLoop(4800, 19200, stop), watch.sink());
    ASSERT_TRUE(one.host.setParameter("pitch", 2.0f));
    const bool reconverted = one.waitForNewFiles({a, b}, first);
    Harness::pump(400);
    stop = true;
    one.host.stopAudio();
    ASSERT_TRUE(reconverted);
    EXPECT_GT(watch.judged.load(), 100);
    EXPECT_EQ(watch.silent.load(), 0);
}

// A save (or an autosave) while the takes wait to be converted again keeps them all: the reopened
// project plays their previous conversions at once, then converts them again with its settings.
TEST(TakeKeeping, AProjectSavedRightAfterAKnobChangeKeepsEveryTake)
{
    SlowEngineUser slow;
    const auto voice = slow.user.stageOnnxVoice(slow.user.models());
    juce::MemoryBlock saved;
    std::vector<juce::String> first;
    {
        Instance one;
        Harness::onMessageThread([&] { one.processor->setModelPath(voice.getFullPathName()); });
        const auto a = one.addTake(slow.user, "capture_1.wav", 4800);
        const auto b = one.addTake(slow.user, "capture_2.wav", 14400);
        ASSERT_TRUE(one.waitForNewFiles({a, b}, {"", ""})) << one.processor->engine.getStatusText();
        first = {one.fileOf(a), one.fileOf(b)};
        const int generation = one.processor->engine.getSettingsGeneration();
        ASSERT_TRUE(one.host.setParameter("pitch", 2.0f));
        ASSERT_TRUE(Harness::pumpUntil(
            [&] { return one.processor->engine.getSettingsGeneration() > generation; }, 3000));
        ASSERT_NE(a->state.load(), RegionState::converted);
        ASSERT_NE(b->state.load(), RegionState::converted);
        saved = one.host.saveState();
    }

    Instance two;
    two.host.restoreState(saved);
    const auto regions = two.processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(two.processor->engine.getSettings().pitchSemitones, 2);
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(regions[i]->start, i == 0 ? 4800 : 14400);
        EXPECT_EQ(two.fileOf(regions[i]), first[i]) << "restored with its previous conversion";
    }
    // Heard at once, while the conversion thread converts them again.
    SilenceWatch watch;
    watch.starts = {4800, 14400};
    Timeline span;
    span.start = 4800;
    span.length = 14400;
    ASSERT_TRUE(two.host.play(kestahost::timeline(span), watch.sink()));
    EXPECT_GT(watch.judged.load(), 15);
    EXPECT_EQ(watch.silent.load(), 0);

    ASSERT_TRUE(two.waitForNewFiles(regions, first)) << two.processor->engine.getStatusText();
    for (const auto& file : first)
        EXPECT_TRUE(juce::File(file).existsAsFile()) << "a saved project may still name it";
}

// Knob changes replace a conversion that no saved project names; one a saved project (or the host,
// through a drag) may name stays.
TEST(TakeKeeping, OnlyConvertedFilesNoSavedStateNamesAreReplaced)
{
    ScratchUser user; // no engine program and no model: the placeholder converts at once
    Instance one;
    const auto take = one.addTake(user, "capture_1.wav", 4800);
    std::vector<juce::String> files = {""};
    float pitch = 0.0f;
    const auto turnTheKnob = [&]
    {
        pitch += 1.0f;
        EXPECT_TRUE(one.host.setParameter("pitch", pitch));
        EXPECT_TRUE(one.waitForNewFiles({take}, {files.back()}));
        files.push_back(one.fileOf(take));
    };
    const auto exists = [&](size_t i) { return juce::File(files[i]).existsAsFile(); };
    // The conversion thread deletes a replaced file just after it has published its successor.
    const auto goesAway = [&](size_t i) { return Harness::pumpUntil([&] { return !exists(i); }, 5000); };

    ASSERT_TRUE(one.waitForNewFiles({take}, {""}));
    files.push_back(one.fileOf(take)); // 1
    turnTheKnob();                     // 2 replaces 1
    EXPECT_TRUE(goesAway(1));
    const auto saved = one.host.saveState();
    turnTheKnob(); // 3
    EXPECT_TRUE(exists(2)) << "the saved project names it";
    turnTheKnob(); // 4
    EXPECT_TRUE(goesAway(3));
    one.processor->regionStore.keepConvertedFile(take->id, files[4]); // dragged to the host
    turnTheKnob();                                                    // 5
    EXPECT_TRUE(exists(4));
    EXPECT_TRUE(exists(5));

    // Reopened, the saved take's file is the project's: its next conversion keeps it.
    one.host.restoreState(saved);
    const auto restored = one.processor->regionStore.copyRegions().at(0);
    ASSERT_EQ(one.fileOf(restored), files[2]);
    pitch += 1.0f;
    ASSERT_TRUE(one.host.setParameter("pitch", pitch));
    ASSERT_TRUE(one.waitForNewFiles({restored}, {files[2]}));
    EXPECT_TRUE(exists(2));
}

// A drag picked before a conversion replaced (and deleted) its file hands the take's current file,
// which the next conversion then keeps.
TEST(TakeKeeping, ADragPickedBeforeAConversionFinishedHandsTheCurrentFileAndKeepsIt)
{
    ScratchUser user; // the placeholder converts at once
    Instance one;
    const auto take = one.addTake(user, "capture_1.wav", 4800);
    ASSERT_TRUE(one.waitForNewFiles({take}, {""}));
    const auto picked = one.fileOf(take); // at mouse-down

    ASSERT_TRUE(one.host.setParameter("pitch", 1.0f));
    ASSERT_TRUE(one.waitForNewFiles({take}, {picked}));
    const auto current = one.fileOf(take);
    ASSERT_TRUE(Harness::pumpUntil([&] { return !juce::File(picked).existsAsFile(); }, 5000));

    const auto handed = one.processor->keepConvertedFile(take->id, picked); // at drag start
    EXPECT_EQ(handed, current);
    ASSERT_TRUE(one.host.setParameter("pitch", 2.0f));
    ASSERT_TRUE(one.waitForNewFiles({take}, {current}));
    Harness::pump(200);
    EXPECT_TRUE(juce::File(handed).existsAsFile());
}
