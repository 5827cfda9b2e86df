// Regions converted through an engine program: the fake one (behaviour chosen by its environment)
// for status texts, retries, cancellation and file names, and a scripted one for cancels that
// nobody asked for; model preparation's BAKE and BANK through both the fake and the real program.
#include "ConversionTestSupport.h"

#include <sys/stat.h>

using namespace talmira;
using namespace talmira::test;

namespace
{
// The rigs start this program unless a test passes its own script. Its behaviour is chosen through
// the FAKE_ENGINE_ variables a test holds in ScopedEnv guards, and what it was asked to do is read
// back from its log file.
const std::string kFakeEngine = std::string(TALMIRA_BIN_DIR) + "/talmira-fake-engined";

// The lines the fake engine received, its START lines included.
juce::StringArray receivedLines(const std::string& log)
{
    // The trim drops the final newline, so no empty last line is counted. A log that does not
    // exist yet reads as empty text and gives no lines, which lets tests poll it before the
    // program has started.
    return juce::StringArray::fromLines(toFile(log).loadFileAsString().trim());
}

// Keeps the order of the log, so index 0 is the first request. Warm-up conversions are CONVERT
// lines too and are counted with those of regions.
juce::StringArray convertLines(const std::string& log)
{
    juce::StringArray out;
    for (const auto& line : receivedLines(log))
        if (line.startsWith("CONVERT\t"))
            out.add(line);
    return out;
}

// Fields count from zero and are split at tabs: 0 is the command, 1 the request id, 2 the input, 3
// the output, 5 the model, 7 the bank, and 11 is "1" for the accelerator or "0" for the CPU. An
// index past the end gives an empty string rather than a failure.
juce::String field(const juce::String& line, int index)
{
    return juce::StringArray::fromTokens(line, "\t", "")[index];
}

// The engine output files left in a folder.
int engineOutputsIn(const juce::File& folder)
{
    // Looks only in the folder itself, not below it. Finished takes such as
    // capture_42_voice_r1.wav do not match the pattern, so zero means that the temporary outputs
    // were removed.
    return folder.getNumberOfChildFiles(juce::File::findFiles, "*.part.wav");
}

// Names an engine output file of this capture: beside it, with a tag of its own.
void expectEngineOutputOf(const juce::String& path, const juce::File& capture)
{
    const juce::File output(path);
    EXPECT_EQ(output.getParentDirectory(), capture.getParentDirectory());
    EXPECT_TRUE(output.getFileName().startsWith(capture.getFileNameWithoutExtension() + "_conv."));
    EXPECT_TRUE(output.getFileName().endsWith(".part.wav"));
    // The prefix and suffix checks alone would pass a name without a tag. For capture_42,
    // "capture_42_conv..part.wav" has 25 characters, so a real name needs at least 26, which
    // leaves one or more for the tag.
    EXPECT_GT(output.getFileName().length(),
              (capture.getFileNameWithoutExtension() + "_conv..part.wav").length());
}

// The scratch user comes first, so the engine's rig can write into its session folder.
struct FakeUser
{
    // Members are built in the order they are declared: the log path needs the user's root, and
    // the variable needs the log path. They go in reverse, so the variable is restored before the
    // user goes.
    explicit FakeUser(const std::string& engine)
        : user(engine), log(user.root.file("fake.log")), logEnv("FAKE_ENGINE_LOG", log)
    {
    }

    ScratchUser user;
    std::string log;
    ScopedEnv logEnv;
};

// FakeUser must stay the first base. It is then built before the engine in RegionRig and destroyed
// after it, so the session folder and the log variable are there for the engine's whole life.
struct FakeRig : FakeUser, RegionRig
{
    explicit FakeRig(const std::string& engine = kFakeEngine)
        : FakeUser(engine), RegionRig(FakeUser::user, std::chrono::seconds(30))
    {
    }

    // The bank is written before the engine is given the path, so an engine that looks beside the
    // model finds it. With a bank the status text gains "+ INDEX"; tests that pass false expect
    // the text without it.
    juce::File stageVoice(bool withBank = true)
    {
        const auto voice = user.stageOnnxVoice(user.models());
        if (withBank)
        {
            EXPECT_TRUE(voice.withFileExtension("bank").replaceWithText("bank"));
        }
        engine.setModelPath(voice.getFullPathName());
        return voice;
    }

    using FakeUser::user;
};
} // namespace

// Runs two captures through one engine, then the first capture again through a second engine with
// a store of its own, to tell what an engine remembers from what it reads off the session folder.
TEST(EngineRoute, ASuccessfulConversionIsStoredAndNamedAndLaterAsksForTheCpu)
{
    FakeRig rig;
    auto& engine = rig.engine;
    StatusRecorder status(engine);
    const auto voice = rig.stageVoice();
    const auto take = sine(24000, 300.0, 48000.0);
    const auto first = rig.addCapture("capture_42.wav", take);
    ConversionEngineTestAccess::processRegion(engine, first);
    ASSERT_EQ(stateOf(*first), RegionState::converted);
    EXPECT_EQ(status.texts(), (std::vector<juce::String>{"RVC ONNX + RMVPE + INDEX (ISOLATED)"}));
    EXPECT_EQ(juce::File(first->convertedFile), rig.user.session().getChildFile("capture_42_voice_r1.wav"));
    expectSameSamples(readWav(juce::File(first->convertedFile)), take);
    EXPECT_EQ(engineOutputsIn(rig.user.session()), 0);
    EXPECT_EQ(first->progress.load(), 1.0f);
    EXPECT_TRUE(ConversionEngineTestAccess::engineReportedCpu(engine));
    EXPECT_EQ(rig.changes.load(), 1);

    // The take number is not counted per capture: no capture_43_voice_r1.wav exists, yet this take
    // gets r2, because the first conversion used up number 1.
    const auto second = rig.addCapture("capture_43.wav", take, 48000.0, 48000.0, 300000);
    ConversionEngineTestAccess::processRegion(engine, second);
    EXPECT_EQ(juce::File(second->convertedFile).getFileName(), "capture_43_voice_r2.wav");
    const auto converts = convertLines(rig.log);
    ASSERT_EQ(converts.size(), 2);
    EXPECT_EQ(field(converts[0], 11), "1") << "the accelerator is asked for first";
    EXPECT_EQ(field(converts[1], 11), "0") << "after the program reported the CPU";
    EXPECT_EQ(field(converts[0], 2), first->dryFile);
    expectEngineOutputOf(field(converts[0], 3), juce::File(first->dryFile));
    expectEngineOutputOf(field(converts[1], 3), juce::File(second->dryFile));
    EXPECT_EQ(field(converts[0], 5), voice.getFullPathName());
    EXPECT_EQ(field(converts[0], 7), voice.withFileExtension("bank").getFullPathName());
    EXPECT_EQ(field(converts[0], 9), "0.7500");

    // Another instance on the same session never replaces a take: it takes the next free number.
    RegionStore otherStore;
    // This engine has a fresh store, so its numbering does not know of the earlier takes. It
    // reuses the dry file of capture_42, finds capture_42_voice_r1.wav on disk and has to move on
    // to r2.
    ConversionEngine other(otherStore);
    other.setSessionFolder(rig.user.session());
    other.setModelPath(voice.getFullPathName());
    const auto third = otherStore.addRegion(48000, take.getNumSamples(), 48000.0, first->dryFile);
    ConversionEngineTestAccess::processRegion(other, third);
    EXPECT_EQ(juce::File(third->convertedFile).getFileName(), "capture_42_voice_r2.wav")
        << "the first number whose file does not exist";
    expectSameSamples(readWav(rig.user.session().getChildFile("capture_42_voice_r1.wav")), take);
}

TEST(EngineRoute, FailuresAndCrashesSayWhatHappened)
{
    // One row is one conversion on a rig of its own, so that a forced CPU or a crash does not
    // carry over to the next row. The devices list has one entry for each CONVERT sent, so its
    // length is also the number of attempts.
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<juce::String> statuses;
        RegionState state;
        std::vector<juce::String> devices;
        // Only the hanging row sets its own limit, 1500 ms; the others run with the limit of
        // EngineProcess.
        int silenceLimitMs = EngineProcess::kSilenceLimitMs;
    };
    // An error reply is final and is not tried again, while a crash gets one more try on the CPU.
    // The reply's message is put in capitals and cut: "model has the wrong shape for this" keeps
    // 26 characters, the last one a space. FAKE_ENGINE_DEVICE set to "1" limits the bad behaviour
    // to the accelerator, so the retry succeeds in those rows.
    const std::vector<Case> cases{
        {"error reply",
         {{"FAKE_ENGINE_CONVERT", "error"}, {"FAKE_ENGINE_MESSAGE", "model has the wrong shape for this"}},
         {"CONVERT FAILED: MODEL HAS THE WRONG SHAPE "},
         RegionState::failed,
         {"1"}},
        {"dies twice",
         {{"FAKE_ENGINE_CONVERT", "abort"}},
         {"ENGINE CRASHED - RETRYING ON CPU", "ENGINE KEEPS CRASHING (CHECK MODEL)"},
         RegionState::failed,
         {"1", "0"}},
        {"dies on the accelerator only",
         {{"FAKE_ENGINE_CONVERT", "abort"}, {"FAKE_ENGINE_DEVICE", "1"}},
         {"ENGINE CRASHED - RETRYING ON CPU", "RVC ONNX + RMVPE (ISOLATED)"},
         RegionState::converted,
         {"1", "0"}},
        {"unreadable output",
         {{"FAKE_ENGINE_CONVERT", "bare"}},
         {"CONVERT FAILED: ENGINE OUTPUT UNREADABLE"},
         RegionState::failed,
         {"1"}},
        {"hangs on the accelerator (stopped), killed as crashed",
         {{"FAKE_ENGINE_CONVERT", "stop"}, {"FAKE_ENGINE_DEVICE", "1"}},
         {"ENGINE CRASHED - RETRYING ON CPU", "RVC ONNX + RMVPE (ISOLATED)"},
         RegionState::converted,
         {"1", "0"},
         1500},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared before the rig, so the variables are set when its engine is built and restored
        // only after that engine is gone. The guards are held by pointer, so a growing vector
        // moves the pointers and not the guards.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, std::string(value)));
        FakeRig rig;
        // Has to be set before the region is processed. A stopped program sends nothing, and this
        // much silence is what gets it killed and counted as crashed.
        ConversionEngineTestAccess::engineProcess(rig.engine).silenceLimitMs = c.silenceLimitMs;
        StatusRecorder status(rig.engine);
        rig.stageVoice(false);
        const auto region = rig.addCapture("capture_1.wav", sine(4800, 300.0, 48000.0));
        ConversionEngineTestAccess::processRegion(rig.engine, region);
        EXPECT_EQ(stateOf(*region), c.state);
        EXPECT_EQ(status.texts(), c.statuses);
        // One notification for the whole job, also in the rows where the job took two attempts.
        EXPECT_EQ(rig.changes.load(), 1);
        juce::StringArray devices;
        for (const auto& line : convertLines(rig.log))
            devices.add(field(line, 11));
        EXPECT_EQ(devices, juce::StringArray(c.devices.data(), static_cast<int>(c.devices.size())));
        // Two devices mean that a crash led to a retry. The switch to the CPU stays on afterwards,
        // whether the retry succeeded or crashed as well.
        EXPECT_EQ(ConversionEngineTestAccess::forceCpu(rig.engine), c.devices.size() == 2);
        EXPECT_EQ(engineOutputsIn(rig.user.session()), 0);
    }
}

TEST(EngineRoute, TwoInstancesConvertingOneCaptureEachReadTheirOwnOutput)
{
    // The instance held to the CPU has its output written, then waits for its reply while the other
    // instance converts the same capture from start to end; then the first gets its reply.
    ScopedEnv hold("FAKE_ENGINE_CONVERT", std::string("hold"));
    // Only a conversion on the CPU is held. The second engine is not forced to the CPU, asks for
    // the accelerator and so runs straight through.
    ScopedEnv heldDevice("FAKE_ENGINE_DEVICE", std::string("0"));
    FakeRig rig;
    const auto release = rig.user.root.file("release");
    ScopedEnv releaseEnv("FAKE_ENGINE_RELEASE", release);
    StatusRecorder status(rig.engine);
    const auto voice = rig.stageVoice(false);
    const auto take = sine(24000, 300.0, 48000.0);
    const auto held = rig.addCapture("capture_1.wav", take);
    // Set before the thread starts, so that its first request already asks for device 0 and meets
    // the hold.
    ConversionEngineTestAccess::forceCpu(rig.engine) = true;
    std::thread heldThread([&] { ConversionEngineTestAccess::processRegion(rig.engine, held); });
    // Progress above 0.9 is the sign that the held program has written its output and is waiting
    // with its reply. The result is only kept here and asserted after the join.
    const bool written = waitUntil([&] { return held->progress.load() > 0.9f; });

    RegionStore otherStore;
    ConversionEngine other(otherStore);
    other.setSessionFolder(rig.user.session());
    other.setModelPath(voice.getFullPathName());
    const auto second = otherStore.addRegion(48000, take.getNumSamples(), 48000.0, held->dryFile);
    if (written)
        ConversionEngineTestAccess::processRegion(other, second);
    // The release and the join come before any ASSERT. An ASSERT returns from the test at once,
    // and destroying a thread that is still joinable would end the whole test program.
    EXPECT_TRUE(toFile(release).replaceWithText("go"));
    heldThread.join();
    ASSERT_TRUE(written);

    EXPECT_EQ(stateOf(*second), RegionState::converted);
    EXPECT_EQ(stateOf(*held), RegionState::converted);
    EXPECT_EQ(status.texts(), (std::vector<juce::String>{"RVC ONNX + RMVPE (ISOLATED)"}));
    expectSameSamples(readWav(juce::File(held->convertedFile)), take);
    expectSameSamples(readWav(juce::File(second->convertedFile)), take);
    EXPECT_EQ(engineOutputsIn(rig.user.session()), 0);
    const auto converts = convertLines(rig.log);
    ASSERT_EQ(converts.size(), 2);
    // Both requests name the same capture as input, so different output names are what keeps one
    // program from writing over the file that the other engine is about to read.
    EXPECT_NE(field(converts[0], 3), field(converts[1], 3));
}

TEST(EngineRoute, AProgramThatCannotStartSaysWhyInTheEngineLog)
{
    // The program ends before it reports itself ready, so this is a failed start and not a crash
    // during a conversion. The cause is looked for in the log file.
    ScopedEnv exits("FAKE_ENGINE_START", std::string("exit"));
    FakeRig rig;
    rig.stageVoice(false);
    const auto region = rig.addCapture("capture_1.wav", sine(4800, 300.0, 48000.0));
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    EXPECT_EQ(stateOf(*region), RegionState::failed);
    const auto lines = rig.user.logLines();
    EXPECT_TRUE(lines.contains("engine program would not start: the program ended before it was ready"))
        << lines.joinIntoString("\n");
}

TEST(EngineRoute, ASettingsChangeCancelsOnceAndTheRegionIsConvertedAgain)
{
    ScopedEnv slow("FAKE_ENGINE_CONVERT", std::string("slow"));
    // In slow mode 200 steps take about 10 s, so 20 steps take about one second, some 50 ms each.
    // That leaves pauses longer than the 40 ms of silence after which a CANCEL can be sent.
    ScopedEnv steps("FAKE_ENGINE_STEPS", std::string("20"));
    FakeRig rig;
    rig.stageVoice(false);
    const auto region = rig.addCapture("capture_1.wav", sine(4800, 300.0, 48000.0));
    // Starting from stale shows that a cancelled job puts back the state it found. bumpGeneration
    // marks no region itself, so the state checked below was set by the engine.
    region->state.store(RegionState::stale);
    // processRegion blocks this thread until the job ends, so the settings change has to come from
    // another one. It waits for progress above 0.4 to land in the middle of the conversion.
    std::thread knob(
        [&]
        {
            waitUntil([&] { return region->progress.load() > 0.4f; });
            ConversionEngineTestAccess::bumpGeneration(rig.engine);
        });
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    knob.join();
    EXPECT_EQ(stateOf(*region), RegionState::stale) << "back to what it was";
    EXPECT_EQ(rig.changes.load(), 0);
    EXPECT_TRUE(region->convertedFile.isEmpty());
    EXPECT_EQ(engineOutputsIn(rig.user.session()), 0);
    int cancels = 0;
    for (const auto& line : receivedLines(rig.log))
        cancels += line.startsWith("CANCEL\t") ? 1 : 0;
    // The settings stay changed for the rest of the job, yet the request must be cancelled only
    // once.
    EXPECT_EQ(cancels, 1);

    // Now the engine's own thread has to find the stale region without being told. The name ends
    // in r1 because the cancelled attempt left no take behind.
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::converted));
    EXPECT_EQ(juce::File(region->convertedFile).getFileName(), "capture_1_voice_r1.wav");
}

TEST(EngineRoute, AFinishThatBeatsTheCancelIsKeptAsStale)
{
    // Reply lines come in pieces 30 ms apart: no 40 ms of silence, so no CANCEL is ever sent.
    ScopedEnv split("FAKE_ENGINE_CONVERT", std::string("split"));
    FakeRig rig;
    rig.stageVoice(false);
    const auto region = rig.addCapture("capture_1.wav", sine(4800, 300.0, 48000.0));
    // The change comes at 0.9 or later, when the program is nearly done. The job began under the
    // old settings, so its result no longer matches the current ones.
    std::thread knob(
        [&]
        {
            waitUntil([&] { return region->progress.load() >= 0.9f; });
            ConversionEngineTestAccess::bumpGeneration(rig.engine);
        });
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    knob.join();
    // The finished work is not thrown away: the file is stored and its audio loaded, but the
    // region is stale rather than converted, since it was made with the older settings.
    EXPECT_EQ(stateOf(*region), RegionState::stale);
    EXPECT_EQ(juce::File(region->convertedFile).getFileName(), "capture_1_voice_r1.wav");
    EXPECT_NE(region->convertedAudio, nullptr);
}

TEST(EngineRoute, ACancelNobodyAskedForIsRetriedABoundedNumberOfTimes)
{
    testsupport::TempDir scripts("kesta_engine_script");
    const auto script = scripts.file("cancelling-engine");
    // Answers every line with "cancelled", as a program does that lost its input; logs what it got.
    toFile(script).replaceWithText("#!/bin/sh\nprintf 'READY\\t1\\r\\n'\nwhile IFS= read -r line; do\n"
                                   "  printf '%s\\n' \"$line\" >> \"$FAKE_ENGINE_LOG\"\n"
                                   "  id=$(printf '%s' \"$line\" | cut -f2)\n"
                                   "  printf 'D\\t%s\\tcancelled\\r\\n' \"$id\"\ndone\n",
                                   false, false, "\n");
    ::chmod(script.c_str(), 0755);
    // The rig comes after the script has been written and made executable. It also sets
    // FAKE_ENGINE_LOG, which the script appends to, so convertLines works here as it does with the
    // fake program.
    FakeRig rig(script);
    StatusRecorder status(rig.engine);
    rig.engine.setModelPath(rig.user.stageOnnxVoice(rig.user.models()).getFullPathName());
    const auto region = rig.addCapture("capture_1.wav", sine(4800, 300.0, 48000.0));
    rig.engine.startThread();
    ASSERT_TRUE(rig.waitForState(*region, RegionState::failed));
    int attempts = 0;
    // The engine thread may also send warm-up conversions, and the script cancels those too. Only
    // requests whose input is the region's capture count as attempts.
    for (const auto& line : convertLines(rig.log))
        attempts += field(line, 2) == region->dryFile ? 1 : 0;
    // The first try plus the allowed retries. Without a bound, a program that cancels everything
    // would keep the region converting for ever.
    EXPECT_EQ(attempts, 1 + ConversionEngine::kMaxUnexplainedCancels);
    const auto texts = status.texts();
    // Searched for rather than compared as a whole list, because the running thread can report
    // other texts as well.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "CONVERT FAILED: ENGINE CANCELLED"), texts.end());
}

TEST(EngineRoute, DestructionMidConversionLeavesTheRegionConvertingAndNoFiles)
{
    // The program takes no notice of a CANCEL, so the destructor cannot count on a polite end of
    // the request.
    ScopedEnv slow("FAKE_ENGINE_CONVERT", std::string("ignore-cancel"));
    FakeRig rig;
    rig.stageVoice(false);
    const auto region = rig.addCapture("capture_1.wav", sine(4800, 300.0, 48000.0));
    // A second engine on the rig's store, because the test has to destroy it midway. The rig's own
    // engine is never started, so it does not compete for the region.
    auto engine = std::make_unique<ConversionEngine>(rig.store);
    engine->setSessionFolder(rig.user.session());
    engine->setModelPath(rig.engine.getModelPath());
    engine->startThread();
    ASSERT_TRUE(waitUntil([&] { return region->progress.load() > 0.35f; }));
    const auto start = std::chrono::steady_clock::now();
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Destruction records neither a result nor a failure, so the region keeps the state it had
    // when the job was stopped.
    EXPECT_EQ(stateOf(*region), RegionState::converting);
    EXPECT_EQ(rig.user.session().getNumberOfChildFiles(juce::File::findFiles), 1) << "only the capture";
}

TEST(EngineRoute, TheCaptureHeaderIsRewrittenBeforeTheProgramReadsIt)
{
    FakeRig rig;
    rig.stageVoice(false);
    const auto take = sine(9600, 300.0, 48000.0);
    // The file's header says 44100 while the region says 48000. Read by its header, the take of
    // 9600 samples would last about 0.218 s instead of 0.2 s.
    const auto region = rig.addCapture("capture_1.wav", take, 44100.0, 48000.0);
    ConversionEngineTestAccess::processRegion(rig.engine, region);
    ASSERT_EQ(stateOf(*region), RegionState::converted);
    double rate = 0.0;
    expectSameSamples(readWav(juce::File(region->convertedFile), &rate), take);
    EXPECT_EQ(rate, 48000.0);
    // The header is corrected in the capture file itself. The samples stay as they were, so
    // nothing is resampled.
    readWav(juce::File(region->dryFile), &rate);
    EXPECT_EQ(rate, 48000.0);
}

TEST(EngineRoute, WarmUpUsesAPrivateFolderAndYieldsToAWaitingRegion)
{
    FakeRig rig;
    auto& engine = rig.engine;
    StatusRecorder status(engine);
    rig.stageVoice(false);
    // No region is waiting, so the thread has time to warm up the model.
    engine.startThread();
    ASSERT_TRUE(waitUntil([&] { return engine.getStatusText() == "VOICE MODEL READY"; }));
    const auto converts = convertLines(rig.log);
    ASSERT_EQ(converts.size(), 1);
    const juce::File input(field(converts[0], 2));
    EXPECT_EQ(input.getFileName(), "kesta-warm-in.wav");
    EXPECT_EQ(juce::File(field(converts[0], 3)).getFileName(), "kesta-warm-out.wav");
    EXPECT_TRUE(input.getParentDirectory().getFileName().startsWith("kesta-warm-"));
    EXPECT_FALSE(input.getParentDirectory().exists()) << "removed with its files";
    EXPECT_EQ(field(converts[0], 8), "0");
    EXPECT_EQ(status.texts(), (std::vector<juce::String>{"PREPPING VOICE MODEL...", "VOICE MODEL READY"}));
    // The thread has to be at rest before the next lines change the environment.
    engine.stopThread(6000);

    // A slow warm-up gives way as soon as a region waits.
    ScopedEnv slow("FAKE_ENGINE_CONVERT", std::string("slow"));
    ScopedEnv steps("FAKE_ENGINE_STEPS", std::string("200"));
    // A model path not used before, so that the restarted thread has something to warm up.
    engine.setModelPath(rig.user.stageOnnxVoice(rig.user.models(), "second.onnx").getFullPathName());
    engine.startThread();
    // The second CONVERT is the slow warm-up and the third is the region's. The clock starts only
    // once the warm-up has reached the program, so it measures how fast the warm-up gives way.
    ASSERT_TRUE(waitUntil([&] { return convertLines(rig.log).size() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    const auto region = rig.addCapture("capture_1.wav", sine(4800, 300.0, 48000.0));
    ASSERT_TRUE(waitUntil([&] { return convertLines(rig.log).size() == 3; }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "not the 10 s of the warm-up";
    // Before the scoped environment is restored: the thread reads the environment as it goes, and
    // changing it beside a reader is undefined.
    engine.stopThread(6000);
}

TEST(EngineRoute, WarmUpComparesTheModelPathAsAFile)
{
    for (const juce::String spelling : {"doubled", "trailing"})
    {
        SCOPED_TRACE(spelling);
        FakeRig rig;
        const auto voice = rig.user.stageOnnxVoice(rig.user.models());
        // Both spellings, a doubled slash inside the path and a slash after the file name, still
        // mean the staged voice. Compared as text they differ from the file's full path and would
        // look like a change of model during the warm-up.
        const auto path = spelling == "doubled"
                              ? voice.getParentDirectory().getFullPathName() + "//" + voice.getFileName()
                              : voice.getFullPathName() + "/";
        rig.engine.setModelPath(path);
        rig.engine.startThread();
        EXPECT_TRUE(waitUntil([&] { return rig.engine.getStatusText() == "VOICE MODEL READY"; },
                              std::chrono::seconds(10)));
        // Stopped before the log is read, so that no request can be added between the checks.
        rig.engine.stopThread(6000);
        EXPECT_EQ(convertLines(rig.log).size(), 1);
        EXPECT_FALSE(receivedLines(rig.log).joinIntoString("\n").contains("CANCEL")) << "not cancelled";
    }
}

// ---- model preparation through an engine program --------------------------------------------------

namespace
{
const juce::File kFixtures(juce::String(TALMIRA_FIXTURES_DIR));

// Block 0 is used as the main skeleton and 300 as the variant for short regions. The block is part
// of the name, so both can lie in one models folder.
juce::File stageFixedSkeleton(const ScratchUser& user, int block)
{
    return stageSkeletonWithHeader(user, "block" + juce::String(block), block, false);
}

// The index is copied under the checkpoint's own base name, which is how the two are matched in
// these tests.
juce::File stageCheckpointWithIndex(const ScratchUser& user)
{
    user.models().createDirectory();
    const auto checkpoint = user.models().getChildFile("tiny_v2_40k.pth");
    EXPECT_TRUE(kFixtures.getChildFile("skeletons/tiny_v2_40k.pth").copyFileTo(checkpoint));
    EXPECT_TRUE(kFixtures.getChildFile("faiss/ivf4_l2.index")
                    .copyFileTo(user.models().getChildFile("tiny_v2_40k.index")));
    return checkpoint;
}
} // namespace

TEST(EnsureConvertedThroughTheEngine, BakeAndBankRepliesDecideTheRoute)
{
    struct Case
    {
        const char* name;
        const char* bake;
        const char* bank;
        std::vector<juce::String> extraLog; // between the skeleton line and "bake OK"
        bool bankFromEngine;
    };
    // A failed BAKE does not fail the preparation: the model is then made without the program. An
    // error reply (died=0) leaves the program in use, so the bank still comes from it. In the last
    // row BANK dies as well, and both files are made without it.
    const std::vector<Case> cases{
        {"both ok", "ok", "ok", {}, true},
        {"bake error", "error", "ok", {"isolated bake failed: died=0 err=fake failure"}, true},
        {"both die", "abort", "abort", {"isolated bake failed: died=1 err=engine process crashed"}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedEnv bake("FAKE_ENGINE_BAKE", std::string(c.bake));
        ScopedEnv bank("FAKE_ENGINE_BANK", std::string(c.bank));
        FakeRig rig;
        StatusRecorder status(rig.engine);
        const auto checkpoint = stageCheckpointWithIndex(rig.user);
        const auto skeleton = stageFixedSkeleton(rig.user, 0);
        const auto converted = ConversionEngineTestAccess::ensureConverted(rig.engine, checkpoint, {});
        ASSERT_EQ(converted, convertedModelPath(checkpoint));
        EXPECT_EQ(status.texts(),
                  (std::vector<juce::String>{"BAKING V2 40K MODEL (NATIVE)", "EXTRACTING INDEX (NATIVE)"}));
        // The whole log is compared, in order. The row in which BANK dies has no line about it, so
        // only a failed BAKE is logged.
        juce::StringArray expected{"ensureConverted: " + checkpoint.getFullPathName() +
                                       "  needModel=1 needBank=1",
                                   "inspect: ok=1 ver=v2 sr=40000 emb=768",
                                   "skeleton: " + skeleton.getFullPathName() + "  helper=1"};
        for (const auto& line : c.extraLog)
            expected.add(line);
        expected.add("bake OK -> " + converted.getFullPathName());
        EXPECT_EQ(rig.user.logLines(), expected);
        const bool fakeModel = juce::String(c.bake) == "ok";
        // The fake program starts its files with "fake BAKE" and "fake BANK", which tells its
        // output from that of the other route.
        EXPECT_EQ(converted.loadFileAsString().startsWith("fake BAKE"), fakeModel);
        EXPECT_EQ(converted.withFileExtension("bank").loadFileAsString().startsWith("fake BANK"),
                  c.bankFromEngine);
        // Needed beside the check above: a missing bank reads as empty text and would pass as not
        // coming from the engine.
        EXPECT_TRUE(converted.withFileExtension("bank").existsAsFile());
    }
}

TEST(EnsureConvertedThroughTheEngine, TheRealProgramPreparesACheckpointOnceAndFindsItAgain)
{
    ScratchUser user(std::string(TALMIRA_BIN_DIR) + "/talmira-engined");
    RegionStore store;
    ConversionEngine engine(store);
    const auto checkpoint = stageCheckpointWithIndex(user);
    const auto main = stageFixedSkeleton(user, 0);
    stageFixedSkeleton(user, 300);
    user.stageOnnxVoice(user.models());
    auto region = std::make_shared<Region>();
    // Rate and length together choose the variant: 96000 samples at 48000 Hz are 2 s, which make
    // 200 frames at 100 a second and fit the block of 300.
    region->sampleRate = 48000.0;
    region->length = 48000 * 2; // 200 frames: the 300-frame variant
    juce::File synth, content, pitch, bank;
    juce::String variants;
    ASSERT_TRUE(ConversionEngineTestAccess::resolve(engine, checkpoint, region, synth, content, pitch, bank,
                                                    variants));
    const auto converted = convertedModelPath(checkpoint);
    const auto variant = converted.getSiblingFile(converted.getFileNameWithoutExtension() + "_b300.onnx");
    EXPECT_EQ(synth, converted);
    EXPECT_EQ(bank, converted.withFileExtension("bank"));
    EXPECT_EQ(variants, variant.getFullPathName());
    // The bank is compared byte for byte with a stored one, so a change in its layout or in the
    // order of its entries fails here.
    juce::MemoryBlock made, truth;
    bank.loadFileAsData(made);
    kFixtures.getChildFile("faiss/ivf4_l2.bank").loadFileAsData(truth);
    EXPECT_EQ(made, truth) << "the program's BANK";
    EXPECT_EQ(
        user.logLines(),
        juce::StringArray(std::initializer_list<juce::String>{
            "ensureConverted: " + checkpoint.getFullPathName() + "  needModel=1 needBank=1",
            "inspect: ok=1 ver=v2 sr=40000 emb=768", "skeleton: " + main.getFullPathName() + "  helper=1",
            "bake OK -> " + converted.getFullPathName(),
            "short b300 bake OK -> " + variant.getFullPathName()}));

    // The same call again, now with the model, bank and variant on disk. The log still has five
    // lines and the request count covers both calls, so files that exist are not made again.
    ASSERT_TRUE(ConversionEngineTestAccess::resolve(engine, checkpoint, region, synth, content, pitch, bank,
                                                    variants));
    EXPECT_EQ(user.logLines().size(), 5) << "nothing is baked or logged the second time";
    EXPECT_EQ(ConversionEngineTestAccess::engineProcess(engine).requestCounter, 3)
        << "BAKE, BANK and one variant BAKE";
}
