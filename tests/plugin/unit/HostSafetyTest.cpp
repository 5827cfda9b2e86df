// What the plug-in must never do to its host: end it by killing a thread of its own by force, or
// make a host thread wait on the message thread.
#include "ConversionTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "tools/host/HostHarness.h"

#include <future>
#include <limits>

using namespace talmira;
using namespace talmira::test;
using namespace std::chrono_literals;

TEST(HostSafety, DestructionWaitsForAModelLoadThatCannotStopAndKillsNoThread)
{
    ScratchUser user; // no engine program: the warm-up loads the model in process
    const auto voice = user.stageOnnxVoice(user.models());
    std::atomic<bool> loading{false}, loaded{false};
    auto processor = std::make_unique<TalmiraAudioProcessor>();
    processor->engine.stopThread(-1);
    processor->engine.setPipelineFactory(
        [&](const NativePipelineRequest&) -> std::unique_ptr<Pipeline>
        {
            loading = true;
            // Longer than the stop limit the processor once had; the catch-all stands for the engine
            // library's own, through which a forced unwind ends the process.
            try
            {
                std::this_thread::sleep_for(4500ms);
            }
            catch (...)
            {
            }
            loaded = true;
            throw std::runtime_error("slow load ends without a model");
        });
    processor->engine.startThread();
    processor->setModelPath(voice.getFullPathName());
    ASSERT_TRUE(waitUntil([&] { return loading.load(); }));
    processor.reset();
    EXPECT_TRUE(loaded) << "the load was waited for, not killed";

    // And once a stop has been asked for, no load begins at all.
    RegionStore store;
    ConversionEngine engine(store);
    bool built = false;
    engine.setPipelineFactory(
        [&](const NativePipelineRequest&) -> std::unique_ptr<Pipeline>
        {
            built = true;
            return nullptr;
        });
    engine.signalThreadShouldExit();
    EXPECT_EQ(ConversionEngineTestAccess::acquire(engine, voice), nullptr);
    EXPECT_FALSE(built);
}

TEST(HostSafety, StateCallsFromAnotherThreadDoNotWaitForABusyMessageThread)
{
    TalmiraAudioProcessor processor;
    juce::MemoryBlock saved;
    // This test's thread is the message thread, and it dispatches nothing while it waits here.
    auto calls = std::async(std::launch::async,
                            [&]
                            {
                                processor.getStateInformation(saved);
                                processor.setStateInformation(saved.getData(), (int)saved.getSize());
                            });
    const bool done = calls.wait_for(5s) == std::future_status::ready;
    if (!done) // lets a call that waits for the message thread finish, so the test ends
        kestahost::Harness::pumpUntil([&] { return calls.wait_for(0s) == std::future_status::ready; }, 5000);
    calls.wait();
    EXPECT_TRUE(done);
    EXPECT_GT(saved.getSize(), 8u);
}

TEST(HostSafety, AModelWhoseOutputIsWildIsRefusedAndNothingOfItPlays)
{
    struct Case
    {
        const char* name;
        float peak;
        RegionState state;
        const char* status; // empty: the model's own success text stays
    };
    const Case cases[] = {
        {"a million", 1.0e6f, RegionState::failed, "CONVERT FAILED (OUTPUT TOO LOUD)"},
        {"just above +24 dBFS", 16.0f, RegionState::failed, "CONVERT FAILED (OUTPUT TOO LOUD)"},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), RegionState::failed,
         "CONVERT FAILED (NON-FINITE OUTPUT)"},
        {"loud but sane", 15.0f, RegionState::converted, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScratchUser user;
        RegionRig rig(user);
        rig.engine.setPipelineFactory(
            [](const NativePipelineRequest& r)
            {
                return std::make_unique<Pipeline>(r.contentPath, r.synthPath, r.pitchPath, r.bankPath,
                                                  r.options, r.variants, r.cache);
            });
        rig.engine.setPipelineRunner(
            [&](Pipeline&, const std::vector<float>& audio, double rate, const ProcessCallbacks&)
            {
                ProcessResult result;
                result.audio.assign(audio.size(), 0.1f);
                result.audio[audio.size() / 2] = c.peak;
                result.outputRate = rate;
                return result;
            });
        rig.engine.setModelPath(user.stageOnnxVoice(user.models()).getFullPathName());
        const auto region = rig.addCapture("capture_1.wav", sine(4800, 200.0, 48000.0));
        ConversionEngineTestAccess::processRegion(rig.engine, region);
        EXPECT_EQ(stateOf(*region), c.state);
        if (c.state == RegionState::failed)
        {
            EXPECT_EQ(rig.engine.getStatusText(), c.status);
            EXPECT_EQ(rig.store.copyConverted(*region).audio, nullptr);
            EXPECT_EQ(user.session().getNumberOfChildFiles(juce::File::findFiles), 1) << "only the capture";
        }
        EXPECT_EQ(rig.changes.load(), 1);
    }
}
