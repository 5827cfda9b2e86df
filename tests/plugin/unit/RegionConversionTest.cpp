// Regions converted by the engine's thread without an engine program: the placeholder road, file
// names, the capture's header check, and the in-process route on the real test models with its
// accelerator retry and crash marker.
#include "ConversionTestSupport.h"

using namespace talmira;
using namespace talmira::test;

namespace
{
// The in-process road may load the real test models, so its waits are the longer ones.
struct Rig : RegionRig
{
    explicit Rig(ScratchUser& user) : RegionRig(user, std::chrono::seconds(60)) {}
};
} // namespace

TEST(PlaceholderRoad, ConvertsWithoutAModelAndNamesFilesByModelAndNumber)
{
    ScratchUser user;
    Rig rig(user);
    // Zero semitones and this formant leave the placeholder nothing to do, so the converted
    // samples can be compared with the take itself further down.
    rig.engine.setSettings({0, 0.0005f, 0.75f, 0.33f}); // a formant this small changes nothing
    // Only the path is set; no file is created there. The engine must report the missing model and
    // still use the chosen name in its file names.
    rig.engine.setModelPath(user.dataFolder().getChildFile("My Voice, Alto.pth").getFullPathName());
    const auto take = sine(24000, 330.0, 48000.0);
    const auto first = rig.addCapture("capture_42.wav", take, 48000.0, 48000.0);
    const auto second = rig.addCapture("capture_43.wav", take, 48000.0, 48000.0, 200000);
    // Both regions are in the store before the thread starts. The numbers expected below rely on
    // them being converted in the order they were added: _r1 for the first, _r2 for the second.
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*first, RegionState::converted));
    ASSERT_TRUE(rig.waitForState(*second, RegionState::converted));

    EXPECT_EQ(rig.engine.getStatusText(), "NO MODEL (PLACEHOLDER)") << "the chosen file does not exist";
    // The name is built from the capture's name, the model's name without its extension, and a
    // number. The comma and the space in "My Voice, Alto" together become a single underscore:
    // My_Voice_Alto.
    const auto expectedFirst = user.session().getChildFile("capture_42_My_Voice_Alto_r1.wav");
    EXPECT_EQ(first->convertedFile, expectedFirst.getFullPathName());
    EXPECT_EQ(second->convertedFile,
              user.session().getChildFile("capture_43_My_Voice_Alto_r2.wav").getFullPathName());
    expectSameSamples(readWav(expectedFirst), take);
    ASSERT_NE(first->convertedAudio, nullptr);
    expectSameSamples(*first->convertedAudio, take);
    EXPECT_EQ(first->progress.load(), 1.0f);
    // One change notice is expected for each finished region, not one for each step of progress.
    EXPECT_EQ(rig.changes.load(), 2);
}

TEST(PlaceholderRoad, ANewConversionNeverReplacesAnExistingTake)
{
    ScratchUser user;
    Rig rig(user);
    const auto take = sine(4800, 200.0, 48000.0);
    // This is the name a first conversion would pick when no model is chosen: no model part, just
    // the number. Occupying it forces the engine on to _r2.
    const auto taken = user.session().getChildFile("capture_5_r1.wav");
    ASSERT_TRUE(taken.replaceWithText("another instance's take"));
    const auto region = rig.addCapture("capture_5.wav", take, 48000.0, 48000.0);
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::converted));
    EXPECT_EQ(region->convertedFile, user.session().getChildFile("capture_5_r2.wav").getFullPathName());
    EXPECT_EQ(taken.loadFileAsString(), "another instance's take");
    // No temporary file is left behind.
    EXPECT_EQ(user.session().getNumberOfChildFiles(juce::File::findFiles), 3);
}

// A duplicated track: two instances convert the same take at the same moment. Each gets a file of
// its own holding its own conversion, and nothing temporary is left behind.
TEST(PlaceholderRoad, TwoInstancesConvertingOneTakeAtOnceEachKeepTheirOwn)
{
    ScratchUser user;
    const auto take = sine(48000, 200.0, 48000.0);
    const auto capture = user.session().getChildFile("capture_9.wav");
    ASSERT_TRUE(writeWav(capture, take, 48000.0));
    constexpr int kRounds = 12;
    // The outcome depends on thread timing, so one pass proves little. The session folder is kept
    // between rounds, so later rounds must also find names past all the files of earlier ones.
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        // Both rigs are built on the same user and so share one session folder, but each has its
        // own engine and region store. New engines in each round know nothing of the names taken
        // before.
        Rig up(user), down(user);
        // Opposite pitch shifts make the two results differ. If one instance wrote over the
        // other's file, the comparison of file with memory below would fail.
        up.engine.setSettings({4, 0.0f, 0.75f, 0.33f});
        down.engine.setSettings({-4, 0.0f, 0.75f, 0.33f});
        const auto mine = up.store.addRegion(48000, take.getNumSamples(), 48000.0, capture.getFullPathName());
        const auto theirs =
            down.store.addRegion(48000, take.getNumSamples(), 48000.0, capture.getFullPathName());
        std::atomic<int> ready{0};
        auto convert = [&ready](ConversionEngine& engine, const std::shared_ptr<Region>& region)
        {
            // A small starting gate: each thread counts itself in, then spins until both have
            // arrived. Without it the first thread could finish before the second began, and the
            // two would never compete for a name.
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            ConversionEngineTestAccess::processRegion(engine, region);
        };
        std::thread first(convert, std::ref(up.engine), mine);
        std::thread second(convert, std::ref(down.engine), theirs);
        // Both joins must come before any region is read, and before `ready`, which the threads
        // use by reference, goes out of scope.
        first.join();
        second.join();
        ASSERT_EQ(stateOf(*mine), RegionState::converted);
        ASSERT_EQ(stateOf(*theirs), RegionState::converted);
        ASSERT_NE(mine->convertedFile, theirs->convertedFile);
        expectSameSamples(readWav(juce::File(mine->convertedFile)), *mine->convertedAudio);
        expectSameSamples(readWav(juce::File(theirs->convertedFile)), *theirs->convertedAudio);
    }
    // One shared capture plus two takes a round: 1 + 2 * 12 = 25 files. A leftover temporary file
    // or a lost take would change the count.
    EXPECT_EQ(user.session().getNumberOfChildFiles(juce::File::findFiles), 1 + 2 * kRounds);
}

// A converted take that cannot be written says so, and the region fails at once.
TEST(InProcessRoute, AConvertedTakeThatCannotBeWrittenFailsWithAStatus)
{
    ScratchUser user;
    Rig rig(user);
    rig.engine.setPipelineRunner(
        [&](Pipeline& q, const std::vector<float>& audio, double rate, const ProcessCallbacks& cb)
        {
            // The runner is handed the audio already loaded, so removing the folder here does not
            // disturb the run itself. Only the later write of the result meets the missing folder.
            EXPECT_TRUE(user.session().deleteRecursively()); // the session's folder goes during the run
            return q.process(audio, rate, cb);
        });
    rig.engine.setModelPath(user.stageOnnxVoice(user.models()).getFullPathName());
    const auto region = rig.addCapture("capture_3.wav", sine(9600, 180.0, 48000.0), 48000.0, 48000.0);
    // Called directly, the conversion runs on the test's own thread and has ended when the call
    // returns. No waiting is needed before the checks.
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    EXPECT_EQ(stateOf(*region), RegionState::failed);
    EXPECT_EQ(rig.engine.getStatusText(), "CONVERT FAILED: CANNOT WRITE TAKE");
    EXPECT_EQ(rig.changes.load(), 1);
}

TEST(PlaceholderRoad, PitchUpChangesTheTakeAndKeepsItsLength)
{
    ScratchUser user;
    Rig rig(user);
    rig.engine.setSettings({12, 0.0f, 0.75f, 0.33f});
    const auto take = sine(48000, 200.0, 48000.0);
    const auto region = rig.addCapture("capture_8.wav", take, 48000.0, 48000.0);
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::converted));
    juce::AudioBuffer<float> expected;
    // Twelve semitones is one octave, a ratio of 2^(12/12) = 2.0. The expected audio comes from
    // calling the shift directly with that ratio.
    placeholderPitchShift(take, expected, 2.0);
    expectSameSamples(readWav(juce::File(region->convertedFile)), expected);
}

TEST(CaptureHeader, ADeclaredRateThatDiffersFromTheRegionIsRewritten)
{
    struct Case
    {
        double fileRate, regionRate;
        bool rewritten;
    };
    // Only a real mismatch is corrected: 44100 against 48000. A difference of 0.5 Hz counts as the
    // same rate, and a region rate of 0 gives nothing to correct to, so the file's own rate
    // stands.
    for (const auto& c : std::initializer_list<Case>{
             {44100.0, 48000.0, true}, {48000.0, 48000.5, false}, {44100.0, 0.0, false}})
    {
        ScratchUser user;
        Rig rig(user);
        const auto take = sine(9600, 250.0, 48000.0);
        const auto region = rig.addCapture("capture_7.wav", take, c.fileRate, c.regionRate);
        ConversionEngineTestAccess::processRegion(rig.engine, region);
        ASSERT_EQ(stateOf(*region), RegionState::converted);
        double captureRate = 0.0, convertedRate = 0.0;
        const auto capture = readWav(user.session().getChildFile("capture_7.wav"), &captureRate);
        readWav(juce::File(region->convertedFile), &convertedRate);
        // A rewrite changes the declared rate and nothing else. The samples must come back as they
        // were, not resampled from 44100 to 48000.
        expectSameSamples(capture, take);
        EXPECT_EQ(captureRate, c.rewritten ? c.regionRate : c.fileRate);
        EXPECT_EQ(convertedRate, c.rewritten ? c.regionRate : c.fileRate);
        // The rewrite is logged with exactly one line. In the other cases nothing may be logged at
        // all, so not even the log file exists.
        if (c.rewritten)
            EXPECT_EQ(user.logLines(),
                      juce::StringArray(
                          {"capture header says 44100 Hz, region is 48000 Hz - rewriting capture_7.wav"}));
        else
            EXPECT_FALSE(user.logFile().exists());
    }
}

TEST(CaptureHeader, ACaptureFromElsewhereIsNeverWrittenOver)
{
    ScratchUser user;
    Rig rig(user);
    const auto elsewhere = toFile(user.root.file("restored"));
    ASSERT_TRUE(elsewhere.createDirectory());
    const auto capture = elsewhere.getChildFile("capture_9.wav");
    // The file says 44100 Hz and the region 48000 Hz, the same mismatch that gets a capture in the
    // session folder rewritten in place. Here the file lies outside that folder.
    const auto region = rig.addCaptureAt(capture, sine(9600, 250.0, 48000.0), 44100.0, 48000.0);
    // Whole files are compared byte for byte, so a change to the header alone would be noticed
    // too.
    juce::MemoryBlock before, after;
    capture.loadFileAsData(before);
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    ASSERT_EQ(stateOf(*region), RegionState::converted);
    capture.loadFileAsData(after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(elsewhere.getNumberOfChildFiles(juce::File::findFiles), 1);
    // The corrected copy goes into the session folder as capture_9_header.wav, but the converted
    // take is still named after the original capture, without the _header part.
    EXPECT_EQ(juce::File(region->convertedFile), user.session().getChildFile("capture_9_r1.wav"));
    double rate = 0.0;
    readWav(user.session().getChildFile("capture_9_header.wav"), &rate);
    EXPECT_EQ(rate, 48000.0);
}

// Every way a take ends failed says why on the status line, whatever it said before.
TEST(RegionConversion, EveryWayATakeFailsSaysWhy)
{
    struct Case
    {
        const char* way;
        const char* status;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"capture deleted", "CONVERT FAILED: CAPTURE MISSING"},
             {"capture not audio", "CONVERT FAILED: CAPTURE UNREADABLE"},
             {"nowhere to write", "CONVERT FAILED: CANNOT WRITE TAKE"},
             {"empty output", "CONVERT FAILED (EMPTY OUTPUT)"},
         })
    {
        SCOPED_TRACE(c.way);
        const juce::String way(c.way);
        ScratchUser user;
        Rig rig(user);
        auto file = user.session().getChildFile("capture_1.wav");
        if (way == "capture not audio")
        {
            ASSERT_TRUE(file.replaceWithText("not audio"));
        }
        else if (way != "capture deleted")
        {
            ASSERT_TRUE(writeWav(file, sine(9600, 180.0, 48000.0), 48000.0));
        }
        if (way == "nowhere to write")
        {
            // A capture from elsewhere, and an instance session folder that cannot be made.
            const auto elsewhere = toFile(user.root.file("restored"));
            ASSERT_TRUE(elsewhere.createDirectory());
            ASSERT_TRUE(file.moveFileTo(elsewhere.getChildFile(file.getFileName())));
            file = elsewhere.getChildFile(file.getFileName());
            // An ordinary file stands where the session's parent folder would have to be, so no
            // folder can be created beneath it. This fails whatever rights the user running the
            // tests has.
            const auto blocker = toFile(user.root.file("blocker"));
            ASSERT_TRUE(blocker.replaceWithText("x"));
            rig.engine.setSessionFolder(blocker.getChildFile("sess_2"));
        }
        if (way == "empty output")
        {
            // A default ProcessResult stands for a run that ends without an error but yields no
            // audio. The runner is handed a pipeline, so this case also needs a real voice model;
            // the other cases choose none and stay on the placeholder road.
            rig.engine.setPipelineRunner([](Pipeline&, const std::vector<float>&, double,
                                            const ProcessCallbacks&) { return ProcessResult{}; });
            rig.engine.setModelPath(user.stageOnnxVoice(user.models()).getFullPathName());
        }
        // A cheerful status is planted first. A failure that forgot to set its own text would
        // leave this one standing and fail the last check.
        rig.engine.setStatusText("VOICE MODEL READY");
        // The region is added straight to the store, because `file` may be missing, unreadable or
        // moved by now and must not be written afresh.
        const auto region = rig.store.addRegion(0, 9600, 48000.0, file.getFullPathName());
        ConversionEngineTestAccess::processRegion(rig.engine, region);
        EXPECT_EQ(stateOf(*region), RegionState::failed);
        EXPECT_EQ(rig.changes.load(), 1);
        EXPECT_EQ(rig.engine.getStatusText(), juce::String(c.status));
    }
}

// A step that throws fails its take with the message, as an engine program's error is shown.
TEST(RegionConversion, AStepThatThrowsFailsTheTakeWithItsMessage)
{
    ScratchUser user;
    Rig rig(user);
    std::atomic<bool> thrown{false};
    rig.engine.setOnStatusText(
        [&](const juce::String&)
        {
            // Only the first status text throws. The failure is itself reported through a status
            // text, so a callback that threw every time would break the report being tested.
            if (!thrown.exchange(true))
                throw std::runtime_error("out of sorts");
        });
    const auto region = rig.addCapture("capture_1.wav", sine(9600, 180.0, 48000.0));
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::failed));
    // The failed state alone does not show that the status and the log line are written; once the
    // thread has stopped, they are. It also keeps the callback from touching `thrown`, which is
    // destroyed before the rig.
    rig.engine.stopThread(6000);
    // The status line shows the exception's message in capitals, while the log keeps it as thrown.
    EXPECT_EQ(rig.engine.getStatusText(), "CONVERT FAILED: OUT OF SORTS");
    EXPECT_EQ(user.logLines(), juce::StringArray({"conversion failed: out of sorts"}));
}

TEST(RegionConversion, StoppingDuringThePlaceholderLeavesTheRegionConverting)
{
    ScratchUser user;
    Rig rig(user);
    // 60 s of take: the placeholder's steps take 4.8 s, so the stop lands inside them.
    const auto region = rig.addCapture("capture_2.wav", sine(48000 * 60, 100.0, 48000.0), 48000.0, 48000.0);
    rig.engine.startThread();
    // Stopping earlier could catch the region still queued, which would say nothing about an
    // interrupted conversion.
    ASSERT_TRUE(rig.waitForState(*region, RegionState::converting));
    const auto start = std::chrono::steady_clock::now();
    rig.engine.stopThread(6000);
    // Two seconds lies well below the 4.8 s of steps. An engine that finished the take before
    // heeding the stop would still meet stopThread's 6 s limit but would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(stateOf(*region), RegionState::converting);
    // Just the capture remains: an interrupted conversion leaves neither a take nor a temporary
    // file.
    EXPECT_EQ(user.session().getNumberOfChildFiles(juce::File::findFiles), 1);
    EXPECT_EQ(rig.changes.load(), 0);
}

// ---- the in-process route on the real test models ------------------------------------------------

namespace
{
// What the engine had set up at the moment it asked for a pipeline. In the checks below, device 1
// is the accelerated build and 0 the CPU one.
struct BuildRecord
{
    int device;
    bool markerPresent;
};

// Builds real pipelines and records what each build asked for.
struct RecordingFactory
{
    explicit RecordingFactory(ScratchUser& user) : marker(user.appDataFolder().getChildFile("accel.probe")) {}
    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as the engine may call the factory.
    PipelineFactory make()
    {
        return [this](const NativePipelineRequest& r)
        {
            // Recorded before the possible throw, so a build that fails is counted as well. The
            // marker has to be looked up now, because it is gone again by the time the conversion
            // returns.
            builds.push_back({r.options.device, marker.existsAsFile()});
            options.push_back(r.options);
            if (throwOnBuild)
                throw std::runtime_error("load failed on purpose");
            return std::make_unique<Pipeline>(r.contentPath, r.synthPath, r.pitchPath, r.bankPath, r.options,
                                              r.variants, r.cache);
        };
    }
    juce::File marker;
    std::vector<BuildRecord> builds;
    std::vector<PipelineOptions> options;
    bool throwOnBuild = false;
};
} // namespace

TEST(InProcessRoute, AnAcceleratedFailureIsRetriedOnceOnTheCpu)
{
    ScratchUser user;
    ScopedEnv accelerator("TALMIRA_SIMULATE_DIRECTML", std::string("1"));
    Rig rig(user);
    RecordingFactory factory(user);
    rig.engine.setPipelineFactory(factory.make());
    std::vector<std::pair<std::string, double>> runs; // provider, window
    int failures = 1;
    rig.engine.setPipelineRunner(
        [&](Pipeline& q, const std::vector<float>& audio, double rate, const ProcessCallbacks& cb)
        {
            runs.emplace_back(q.providerName(), q.options.windowSeconds);
            // The counter is touched only for a provider other than the CPU, since && stops early.
            // So with failures = 1 the first accelerated run throws and the CPU retry goes
            // through.
            if (q.providerName() != "CPU" && failures-- > 0)
                throw std::runtime_error("device removed");
            return q.process(audio, rate, cb);
        });
    StatusRecorder status(rig.engine);
    const auto voice = user.stageOnnxVoice(user.models());
    rig.engine.setModelPath(voice.getFullPathName());
    const auto take = sine(48000, 180.0, 48000.0);
    const auto region = rig.addCapture("capture_3.wav", take, 48000.0, 48000.0);
    ConversionEngineTestAccess::processRegion(rig.engine, region);

    ASSERT_EQ(stateOf(*region), RegionState::converted);
    EXPECT_EQ(status.texts(), (std::vector<juce::String>{"RVC ONNX + RMVPE + DIRECTML", "RVC ONNX + RMVPE"}));
    // This must be an ASSERT: the lines after it index both entries and would read past the end if
    // the retry had not happened.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::pair<std::string, double>{"DirectML", 11.0}));
    EXPECT_EQ(runs[1], (std::pair<std::string, double>{"CPU", 10.0})) << "the retry keeps its built window";
    ASSERT_EQ(factory.builds.size(), 2u);
    EXPECT_EQ(factory.builds[0].device, 1);
    EXPECT_TRUE(factory.builds[0].markerPresent) << "an accelerated load is guarded by the marker";
    EXPECT_EQ(factory.builds[1].device, 0);
    EXPECT_FALSE(factory.builds[1].markerPresent);
    // Once the accelerated load is over the marker must go, even though the run after it failed.
    // One left on disk would push the next instance onto the CPU.
    EXPECT_FALSE(factory.marker.exists());
    // The choice outlasts the region: after one accelerated failure this engine stays on the CPU,
    // which is why the next region below needs no third build.
    EXPECT_TRUE(ConversionEngineTestAccess::forceCpu(rig.engine));
    EXPECT_EQ(factory.options[0].threads, jobThreadCount());
    EXPECT_EQ(factory.options[0].protect, 0.5f);
    EXPECT_EQ(factory.options[0].indexRate, 0.0f);
    EXPECT_EQ(readWav(juce::File(region->convertedFile)).getNumSamples(), take.getNumSamples());

    // The next region reuses the CPU pipeline and publishes nothing new.
    const auto next = rig.addCapture("capture_4.wav", take, 48000.0, 48000.0, 500000);
    ConversionEngineTestAccess::processRegion(rig.engine, next);
    EXPECT_EQ(stateOf(*next), RegionState::converted);
    EXPECT_EQ(factory.builds.size(), 2u);
    EXPECT_EQ(status.texts().size(), 2u);

    // A CPU run that throws is not retried: the region fails.
    failures = 0;
    // This runner throws for every provider. The pipeline in use is already the CPU one, so there
    // is nothing left to fall back to.
    rig.engine.setPipelineRunner(
        [&](Pipeline&, const std::vector<float>&, double, const ProcessCallbacks&) -> ProcessResult
        { throw std::runtime_error("bad model"); });
    const auto third = rig.addCapture("capture_6.wav", take, 48000.0, 48000.0, 900000);
    ConversionEngineTestAccess::processRegion(rig.engine, third);
    EXPECT_EQ(stateOf(*third), RegionState::failed);
    EXPECT_EQ(rig.engine.getStatusText(), "CONVERT FAILED (SEE MODEL)");
}

TEST(InProcessRoute, AFailedRetryFailsTheRegion)
{
    ScratchUser user;
    ScopedEnv accelerator("TALMIRA_SIMULATE_DIRECTML", std::string("1"));
    Rig rig(user);
    RecordingFactory factory(user);
    rig.engine.setPipelineFactory(factory.make());
    int runs = 0;
    rig.engine.setPipelineRunner(
        [&](Pipeline&, const std::vector<float>&, double, const ProcessCallbacks&) -> ProcessResult
        {
            ++runs;
            throw std::runtime_error("always");
        });
    rig.engine.setModelPath(user.stageOnnxVoice(user.models()).getFullPathName());
    const auto region = rig.addCapture("capture_3.wav", sine(9600, 180.0, 48000.0), 48000.0, 48000.0);
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    EXPECT_EQ(stateOf(*region), RegionState::failed);
    // One accelerated run and one CPU retry. A higher count would mean that the retry is itself
    // retried.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(rig.engine.getStatusText(), "CONVERT FAILED (SEE MODEL)");
    // Both failures belong to one region, so its end is announced once.
    EXPECT_EQ(rig.changes.load(), 1);
}

TEST(InProcessRoute, AStaleCrashMarkerForcesTheCpuForThisInstanceOnly)
{
    ScratchUser user;
    ScopedEnv accelerator("TALMIRA_SIMULATE_DIRECTML", std::string("1"));
    const auto voice = user.stageOnnxVoice(user.models(), "voice.onnx", false);
    user.appDataFolder().createDirectory();
    const auto marker = user.appDataFolder().getChildFile("accel.probe");
    // A marker found at start-up means that an earlier accelerated load never got as far as
    // removing it, as happens when the process dies inside the load.
    ASSERT_TRUE(marker.create());
    {
        Rig rig(user);
        RecordingFactory factory(user);
        rig.engine.setPipelineFactory(factory.make());
        // Acquiring the pipeline is enough here, as the marker matters only while loading. No
        // region or capture is needed.
        ASSERT_NE(ConversionEngineTestAccess::acquire(rig.engine, voice), nullptr);
        EXPECT_EQ(factory.builds.at(0).device, 0);
        // The engine removes the marker as it heeds it. If it stayed, every later instance would
        // be kept off the accelerator too.
        EXPECT_FALSE(marker.exists());
        EXPECT_TRUE(ConversionEngineTestAccess::forceCpu(rig.engine));
        EXPECT_EQ(rig.engine.getStatusText(), "RVC ONNX");
    }
    // The inner block has ended, so the first engine is gone. What this one does depends only on
    // what is left on disk.
    Rig fresh(user);
    RecordingFactory factory(user);
    fresh.engine.setPipelineFactory(factory.make());
    ASSERT_NE(ConversionEngineTestAccess::acquire(fresh.engine, voice), nullptr);
    EXPECT_EQ(factory.builds.at(0).device, 1) << "a new instance tries the accelerator again";
    EXPECT_EQ(fresh.engine.getStatusText(), "RVC ONNX + DIRECTML");
    EXPECT_FALSE(marker.exists());
}

TEST(InProcessRoute, AFailedLoadFallsBackToThePlaceholder)
{
    ScratchUser user;
    Rig rig(user);
    RecordingFactory factory(user);
    factory.throwOnBuild = true;
    rig.engine.setPipelineFactory(factory.make());
    rig.engine.setModelPath(user.stageOnnxVoice(user.models()).getFullPathName());
    const auto take = sine(9600, 180.0, 48000.0);
    const auto region = rig.addCapture("capture_3.wav", take, 48000.0, 48000.0);
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    // A model that will not load does not fail the take. The placeholder converts it, and only the
    // status tells the difference.
    ASSERT_EQ(stateOf(*region), RegionState::converted);
    EXPECT_EQ(rig.engine.getStatusText(), "MODEL LOAD FAILED (PLACEHOLDER)");
    EXPECT_FALSE(factory.marker.exists());
    expectSameSamples(readWav(juce::File(region->convertedFile)), take);
    // The file is named after the chosen voice even though that voice was never used.
    EXPECT_EQ(juce::File(region->convertedFile).getFileName(), "capture_3_voice_r1.wav");
}

TEST(InProcessRoute, ASettingsChangeMidConversionRequeuesTheRegion)
{
    ScratchUser user;
    Rig rig(user);
    int runs = 0;
    rig.engine.setPipelineRunner(
        [&](Pipeline& q, const std::vector<float>& audio, double rate, const ProcessCallbacks& cb)
        {
            // Only the first run is disturbed. The second sees steady settings and can finish.
            if (runs++ == 0)
                ConversionEngineTestAccess::bumpGeneration(
                    rig.engine); // as the processor does when a knob turns
            return q.process(audio, rate, cb);
        });
    rig.engine.setModelPath(user.stageOnnxVoice(user.models()).getFullPathName());
    const auto take = sine(48000, 180.0, 48000.0);
    const auto region = rig.addCapture("capture_3.wav", take, 48000.0, 48000.0);
    // Starting from stale rather than queued shows that the region gets back the state it came
    // from, not a fixed one.
    region->state.store(RegionState::stale);
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    EXPECT_EQ(stateOf(*region), RegionState::stale) << "a stale region goes back to stale";
    EXPECT_EQ(rig.changes.load(), 0);
    // The run itself succeeded, but with settings that were out of date by its end, so its result
    // is dropped without a file or a change notice.
    EXPECT_TRUE(region->convertedFile.isEmpty());
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::converted));
    EXPECT_EQ(runs, 2);
    // Still _r1: the dropped run did not use up a number.
    EXPECT_EQ(juce::File(region->convertedFile).getFileName(), "capture_3_voice_r1.wav");
}

// A run that fails after a knob turned during it is not the region's last word: it is queued again
// and converted with the new settings.
TEST(InProcessRoute, AFailureAfterASettingsChangeQueuesTheRegionAgain)
{
    ScratchUser user;
    Rig rig(user);
    int runs = 0;
    rig.engine.setPipelineRunner(
        [&](Pipeline& q, const std::vector<float>& audio, double rate, const ProcessCallbacks& cb)
        {
            if (runs++ == 0)
            {
                // The region is being converted when the knob turns, so the new generation has to
                // be noticed when the run ends, here in failure.
                rig.store.markAllStale(
                    ConversionEngineTestAccess::generation(rig.engine)); // as the processor applies a knob
                throw std::runtime_error("model exploded");
            }
            return q.process(audio, rate, cb);
        });
    rig.engine.setModelPath(user.stageOnnxVoice(user.models()).getFullPathName());
    const auto region = rig.addCapture("capture_3.wav", sine(48000, 180.0, 48000.0), 48000.0, 48000.0);
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    // This region began as queued and returns to queued. Without the settings change, the same
    // exception would have left it failed.
    EXPECT_EQ(stateOf(*region), RegionState::queued);
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::converted));
    EXPECT_EQ(runs, 2);
}

TEST(InProcessRoute, TheRealPipelineConvertsATakeThroughThePassThroughVoice)
{
    ScratchUser user;
    Rig rig(user);
    rig.engine.setModelPath(
        user.stageOnnxVoice(user.models(), "voice.onnx", true, "passthrough48k.onnx").getFullPathName());
    const auto take = sine(96000, 180.0, 48000.0);
    const auto region = rig.addCapture("capture_3.wav", take, 48000.0, 48000.0);
    // Attached after the model is chosen and before the thread starts, so the list below holds
    // just what the thread publishes.
    StatusRecorder status(rig.engine);
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::converted));
    // The region goes first; the chosen model is warmed up once nothing waits (the pipeline is reused).
    ASSERT_TRUE(waitUntil([&] { return rig.engine.getStatusText() == "VOICE MODEL READY"; }));
    EXPECT_EQ(status.texts(), (std::vector<juce::String>{"RVC ONNX + RMVPE", "PREPPING VOICE MODEL...",
                                                         "VOICE MODEL READY"}));
    const auto converted = readWav(juce::File(region->convertedFile));
    // The model route may differ slightly in length from the take: 480 samples are 10 ms at 48
    // kHz.
    EXPECT_NEAR(converted.getNumSamples(), take.getNumSamples(), 480);
    // A silent result of the right length would pass the check above, so the level is checked as
    // well.
    EXPECT_GT(converted.getRMSLevel(0, 0, converted.getNumSamples()), 0.05f);
}

TEST(InProcessRoute, ATakeIsPreparedOnceAndItsModelSetBuildsThePipeline)
{
    ScratchUser user;
    Rig rig(user);
    user.stageOnnxVoice(user.models()); // the base models beside the checkpoint
    const auto checkpoint = user.models().getChildFile("tiny_v2_40k.pth");
    ASSERT_TRUE(juce::File(juce::String(TALMIRA_FIXTURES_DIR))
                    .getChildFile("skeletons/tiny_v2_40k.pth")
                    .copyFileTo(checkpoint));
    // Its model exists but its index cannot become a bank, so every preparation says so in the log.
    const auto converted = convertedModelPath(checkpoint);
    ASSERT_TRUE(converted.getParentDirectory().createDirectory());
    ASSERT_TRUE(testModel("passthrough.onnx").copyFileTo(converted));
    ASSERT_TRUE(user.models().getChildFile("tiny_v2_40k.index").replaceWithText("not an index"));
    std::vector<std::string> built;
    rig.engine.setPipelineFactory(
        [&](const NativePipelineRequest& r)
        {
            built.push_back(r.synthPath);
            return std::make_unique<Pipeline>(r.contentPath, r.synthPath, r.pitchPath, r.bankPath, r.options,
                                              r.variants, r.cache);
        });
    rig.engine.setModelPath(checkpoint.getFullPathName());
    const auto region = rig.addCapture("capture_1.wav", sine(9600, 180.0, 48000.0));
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    EXPECT_EQ(stateOf(*region), RegionState::converted);
    // Exactly one build, and it is given the converted model's path, not the checkpoint's.
    EXPECT_EQ(built, std::vector<std::string>{converted.getFullPathName().toStdString()});
    int preparations = 0;
    // Each preparation leaves one such line because of the unusable index, so counting lines
    // counts preparations. Preparing again when the pipeline is built would make it 2.
    for (const auto& line : user.logLines())
        preparations += line.startsWith("ensureConverted: ") ? 1 : 0;
    EXPECT_EQ(preparations, 1);
}
