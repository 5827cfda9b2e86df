// Model preparation without an engine program: resolution of ONNX models and checkpoints, the
// one-time bake and bank in process, the Python converter (a fake script), synthesizer variants by
// take length, and the in-process warm-up.
#include "ConversionTestSupport.h"

#include "formats/Skeleton.h"

using namespace talmira;
using namespace talmira::test;

namespace
{
const juce::File kFixtures(juce::String(TALMIRA_FIXTURES_DIR));

juce::File fixture(const char* path)
{
    return kFixtures.getChildFile(path);
}

// The tiny torch-made skeleton with another header: "main" fits 1200 frames, "b300"/"b600" the fixed
// variants, "dynamic" the dynamic one.
juce::File stageSkeleton(const ScratchUser& user, const juce::String& kind)
{
    // "main" and "dynamic" both get block 0 and differ in the dynamic flag alone.
    const int block = kind == "b300" ? 300 : kind == "b600" ? 600 : 0;
    return stageSkeletonWithHeader(user, kind, block, kind == "dynamic");
}

// The copies are checked with EXPECT because ASSERT cannot be used in a function that returns a
// value. A failed copy is therefore recorded, and the test goes on without the file.
juce::File stageCheckpoint(const ScratchUser& user, const juce::String& name = "tiny_v2_40k.pth",
                           bool withIndex = true)
{
    user.models().createDirectory();
    const auto checkpoint = user.models().getChildFile(name);
    EXPECT_TRUE(fixture("skeletons/tiny_v2_40k.pth").copyFileTo(checkpoint));
    if (withIndex)
    {
        // The name contains the checkpoint's stem, for example
        // "added_IVF4_Flat_tiny_v2_40k.index", which is what the index search prefers.
        EXPECT_TRUE(fixture("faiss/ivf4_l2.index")
                        .copyFileTo(user.models().getChildFile(
                            "added_IVF4_Flat_" + checkpoint.getFileNameWithoutExtension() + ".index")));
    }
    return checkpoint;
}

// Uses the data folder's Converter, one of the places searched for the script. What the fake
// script does is chosen by the tests through the FAKE_CONVERTER variable.
void stageConverter(const ScratchUser& user)
{
    const auto folder = user.dataFolder().getChildFile("Converter");
    folder.createDirectory();
    EXPECT_TRUE(
        fixture("converter/export_rvc_onnx.py").copyFileTo(folder.getChildFile("export_rvc_onnx.py")));
}

// Makes a region that has a length but no audio, which is enough where just the duration counts.
// There are 100 frames to a second, so 250 frames at 48000 Hz are 250 * 48000 / 100 = 120000
// samples.
std::shared_ptr<Region> takeOfFrames(int64_t frames, double rate = 48000.0)
{
    auto region = std::make_shared<Region>();
    region->sampleRate = rate;
    region->length = static_cast<int64_t>(frames * rate / 100.0);
    return region;
}

juce::String path(const juce::File& f)
{
    return f.getFullPathName();
}

// Both files have to load, so two missing files count as different and not as equally empty.
bool sameBytes(const juce::File& a, const juce::File& b)
{
    juce::MemoryBlock x, y;
    return a.loadFileAsData(x) && b.loadFileAsData(y) && x == y;
}

// Gathers the output parameters of the engine's resolve call. A part that was not found stays an
// empty File or string.
struct Resolved
{
    bool ok = false;
    juce::File synth, content, pitch, bank;
    juce::String variants;
};

// Without a region the take's length is unknown, which the engine has to accept.
Resolved resolve(ConversionEngine& engine, const juce::File& model,
                 const std::shared_ptr<Region>& region = {})
{
    Resolved r;
    r.ok = ConversionEngineTestAccess::resolve(engine, model, region, r.synth, r.content, r.pitch, r.bank,
                                               r.variants);
    return r;
}
} // namespace

TEST(ResolveModels, AnOnnxModelFindsItsBaseModelsWithoutDownloading)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    const auto folder = user.dataFolder().getChildFile("Voices");
    // The upper-case extension has to be recognised too. The voice is staged without a pitch
    // model, so the empty pitch below is expected and does not make the resolution fail.
    const auto voice = user.stageOnnxVoice(folder, "Voice.ONNX", false);
    auto r = resolve(engine, voice);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.synth, voice);
    EXPECT_EQ(r.content, folder.getChildFile("contentvec_768l12.onnx"));
    EXPECT_EQ(r.pitch, juce::File());
    EXPECT_EQ(r.bank, juce::File());
    EXPECT_TRUE(r.variants.isEmpty());
    EXPECT_EQ(engine.getStatusText(), "NO MODEL") << "a usable model publishes nothing here";

    // The pitch model of the Models folder and a bank beside the voice are picked up.
    user.models().createDirectory();
    // Placed in the Models folder and not beside the voice, so finding it proves the second place
    // is searched.
    testModel("rmvpe_mel.onnx").copyFileTo(user.models().getChildFile("rmvpe.onnx"));
    // A bank belongs to the voice with the same stem. The text in it is no real bank, so the
    // resolution goes by the file's presence.
    ASSERT_TRUE(voice.withFileExtension("bank").replaceWithText("bank"));
    // The same engine is asked again, so the files added since must be noticed and the first
    // answer not reused.
    r = resolve(engine, voice);
    EXPECT_EQ(r.pitch, user.models().getChildFile("rmvpe.onnx"));
    EXPECT_EQ(r.bank, voice.withFileExtension("bank"));
}

TEST(ResolveModels, NoUsableModelSaysWhy)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    const auto text = user.dataFolder().getChildFile("notes.txt");
    user.dataFolder().createDirectory();
    ASSERT_TRUE(text.replaceWithText("x"));
    struct Case
    {
        juce::File model;
        const char* status;
    };
    // An empty File, a missing file and a folder all count as no model. An existing file with
    // another extension gets a text of its own, so the user can tell a wrong file from none.
    for (const auto& c :
         {Case{{}, "NO MODEL (PLACEHOLDER)"},
          Case{user.dataFolder().getChildFile("missing.onnx"), "NO MODEL (PLACEHOLDER)"},
          Case{user.dataFolder(), "NO MODEL (PLACEHOLDER)"}, Case{text, "UNSUPPORTED MODEL (PLACEHOLDER)"}})
    {
        // Resets the text, so a status left by the row before cannot pass for this one.
        engine.setStatusText("-");
        EXPECT_FALSE(resolve(engine, c.model).ok);
        EXPECT_EQ(engine.getStatusText(), c.status) << c.model.getFullPathName();
    }
}

TEST(ResolveModels, NoContentEncoderAnywhereFailsAfterTheDownloadAttempt)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    const auto folder = user.dataFolder().getChildFile("Voices");
    folder.createDirectory();
    const auto voice = folder.getChildFile("voice.onnx");
    // Copies the voice by itself. The staging helper used elsewhere brings a content encoder
    // along, and then no download would be tried.
    ASSERT_TRUE(testModel("passthrough.onnx").copyFileTo(voice));
    DownloadSource loopback;
    loopback.baseAddress = "https://127.0.0.1:9/"; // loopback, where nothing listens
    // Has to be set before the resolution starts, so that the attempt goes to this machine, where
    // the connection is refused at once.
    engine.setDownloadSource(loopback);
    StatusRecorder status(engine);
    EXPECT_FALSE(resolve(engine, voice).ok);
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(status.texts().empty());
    EXPECT_EQ(status.texts().back(), "MODEL DOWNLOAD FAILED - CHECK INTERNET");
}

// Runs the same preparation twice. The first run has to make both files, and the second has to
// recognise them by name without touching the log or the status.
TEST(EnsureConverted, BakesTheModelAndTheBankOnceInProcess)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    StatusRecorder status(engine);
    const auto checkpoint = stageCheckpoint(user);
    const auto skeleton = stageSkeleton(user, "main");
    const auto region = takeOfFrames(250);

    const auto converted = ConversionEngineTestAccess::ensureConverted(engine, checkpoint, region);
    ASSERT_EQ(converted, convertedModelPath(checkpoint));
    EXPECT_TRUE(converted.existsAsFile());
    EXPECT_TRUE(converted.getFileName().startsWith("tiny_v2_40k-"));
    // The whole file is compared with a stored bank, so a change in its layout or in the order of
    // its vectors fails here.
    EXPECT_TRUE(sameBytes(converted.withFileExtension("bank"), fixture("faiss/ivf4_l2.bank")));
    EXPECT_EQ(region->progress.load(), 0.1f);
    // The recorder keeps each text in order, so this also fixes that the model is baked before the
    // index is extracted.
    EXPECT_EQ(status.texts(),
              (std::vector<juce::String>{"BAKING V2 40K MODEL (NATIVE)", "EXTRACTING INDEX (NATIVE)"}));
    // Exactly four lines, which the second run below uses as its base for "nothing logged".
    EXPECT_EQ(user.logLines(),
              juce::StringArray(std::initializer_list<juce::String>{
                  "ensureConverted: " + path(checkpoint) + "  needModel=1 needBank=1",
                  "inspect: ok=1 ver=v2 sr=40000 emb=768", "skeleton: " + path(skeleton) + "  helper=0",
                  "bake OK -> " + path(converted)}));

    // Found again: nothing is baked, logged or shown.
    EXPECT_EQ(ConversionEngineTestAccess::ensureConverted(engine, checkpoint, region), converted);
    // The counts are those of the first run, so a repeated bake would show even if it produced the
    // same file.
    EXPECT_EQ(user.logLines().size(), 4);
    EXPECT_EQ(status.texts().size(), 2u);
}

TEST(EnsureConverted, WithoutAnIndexNoBankIsEverMade)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    const auto checkpoint = stageCheckpoint(user, "solo.pth", false);
    stageSkeleton(user, "main");
    // An empty region is allowed here; there is then no take on which progress could be shown.
    const auto converted = ConversionEngineTestAccess::ensureConverted(engine, checkpoint, {});
    ASSERT_TRUE(converted.existsAsFile());
    EXPECT_FALSE(converted.withFileExtension("bank").exists());
    EXPECT_EQ(user.logLines()[0], "ensureConverted: " + path(checkpoint) + "  needModel=1 needBank=0");
}

// The model and the bank are prepared independently. In each row the bank is extracted in process
// and exists at the end, while the model depends on whether the converter can step in.
TEST(EnsureConverted, ACheckpointThatCannotBeBakedTriesTheConverter)
{
    struct Case
    {
        const char* name;
        const char* skeleton;  // "", "main", or "broken"
        const char* converter; // "" (none installed), "missing-python", or a FAKE_CONVERTER mode
        std::vector<juce::String> statuses;
        // Whether a converted model is expected at the end.
        bool model;
    };
    const std::vector<Case> cases{
        {"no skeleton, no converter",
         "",
         "",
         {"EXTRACTING INDEX (NATIVE)", "NO CONVERTER INSTALLED (PLACEHOLDER)"},
         false},
        {"broken skeleton",
         "broken",
         "",
         {"BAKING V2 40K MODEL (NATIVE)", "BAKE FAILED: SKELETON FILE TRUNCATED", "EXTRACTING INDEX (NATIVE)",
          "NO CONVERTER INSTALLED (PLACEHOLDER)"},
         false},
        {"converter ok", "", "ok", {"EXTRACTING INDEX (NATIVE)", "CONVERTING V2 40K MODEL (ONE-TIME)"}, true},
        {"converter errors",
         "",
         "errors",
         {"EXTRACTING INDEX (NATIVE)", "CONVERTING V2 40K MODEL (ONE-TIME)",
          "CONVERT FAILED: " + juce::String::fromUTF8("second \xc3\xa9"
                                                      "chec: the weights do")
                                   .toUpperCase()},
         false},
        {"converter noise",
         "",
         "noise",
         {"EXTRACTING INDEX (NATIVE)", "CONVERTING V2 40K MODEL (ONE-TIME)",
          "CONVERT FAILED (CHECK PYTHON+TORCH)"},
         false},
        {"no python",
         "",
         "missing-python",
         {"EXTRACTING INDEX (NATIVE)", "CONVERTING V2 40K MODEL (ONE-TIME)", "CONVERTER PYTHON NOT FOUND"},
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScratchUser user;
        const juce::String mode(c.converter);
        // Unset and not empty when no converter is installed, so a value from the surrounding
        // environment cannot reach the row.
        ScopedEnv fake("FAKE_CONVERTER",
                       mode.isEmpty() ? std::nullopt : std::optional<std::string>(c.converter));
        // Names the interpreter outright, so the row does not depend on the search. The path for
        // "missing-python" does not exist, which makes starting the converter fail.
        ScopedEnv python("TALMIRA_PYTHON", mode == "missing-python"
                                               ? std::optional<std::string>("/nonexistent/python3")
                                               : std::optional<std::string>("/usr/bin/python3"));
        if (mode.isNotEmpty())
            stageConverter(user);
        if (juce::String(c.skeleton) == "main")
            stageSkeleton(user, "main");
        // The file keeps a header that the search accepts, so the failure comes in the bake and
        // not in the search. This is why the row's statuses begin with the baking text.
        if (juce::String(c.skeleton) == "broken")
        {
            const auto folder = user.dataFolder().getChildFile("Skeletons");
            folder.createDirectory();
            // A header that fits, and nothing after it.
            juce::MemoryBlock bytes;
            stageSkeleton(user, "main").loadFileAsData(bytes);
            // The header length stands at offset 6, after the magic, and the header itself starts
            // at offset 10. A header of 150 bytes thus leaves a file of 160.
            const auto keep =
                10 + juce::ByteOrder::littleEndianInt(static_cast<const char*>(bytes.getData()) + 6);
            bytes.setSize(keep);
            ASSERT_TRUE(folder.getChildFile("main.ktsk").replaceWithData(bytes.getData(), bytes.getSize()));
        }
        RegionStore store;
        ConversionEngine engine(store);
        StatusRecorder status(engine);
        const auto checkpoint = stageCheckpoint(user);
        const auto region = takeOfFrames(250);
        const auto converted = ConversionEngineTestAccess::ensureConverted(engine, checkpoint, region);
        // Compares the complete list, so an extra or repeated status fails as well as a missing
        // one.
        EXPECT_EQ(status.texts(), c.statuses);
        // The returned path and the file on disk have to agree: a failed conversion gives an empty
        // File and leaves nothing under the final name.
        EXPECT_EQ(converted != juce::File(), c.model);
        EXPECT_EQ(convertedModelPath(checkpoint).existsAsFile(), c.model);
        EXPECT_TRUE(convertedModelPath(checkpoint).withFileExtension("bank").existsAsFile())
            << "made in process";
        // No temporary model is left behind.
        EXPECT_EQ(getConvertedFolder().getNumberOfChildFiles(juce::File::findFiles), c.model ? 2 : 1);
        const auto log = user.logLines();
        if (mode == "ok")
        {
            // The fake converter's progress of 100 percent comes out as 0.35, so a conversion
            // fills about a third of the take's progress. The floats are compared exactly, so the
            // order of multiplying and dividing matters.
            EXPECT_EQ(region->progress.load(), 100 * 0.35f / 100);
            EXPECT_EQ(convertedModelPath(checkpoint).loadFileAsString(), "converted model");
        }
        if (mode == "errors")
        {
            // The log has the whole message, while the status in the table above ends after "the
            // weights do". The literal is split after \xa9 because the letter c that follows is a
            // hexadecimal digit and would become part of the escape.
            EXPECT_EQ(log[log.size() - 1], juce::String::fromUTF8("python converter failed: second \xc3\xa9"
                                                                  "chec: the weights do not fit"));
        }
        if (mode == "noise")
        {
            // The output's last 400 characters, its own line breaks included.
            juce::String message;
            // The log is read as separate lines, so a message with line breaks has to be put
            // together again: the rest of its first line, then all the lines after it.
            for (int i = 0; i < log.size(); ++i)
                if (log[i].startsWith("python converter failed: "))
                    message = log[i].fromFirstOccurrenceOf(": ", false, false) + "\n" +
                              juce::StringArray(log.begin() + i + 1, log.size() - i - 1).joinIntoString("\n");
            // The end of the output must survive the cut, since that is where a script usually
            // reports what went wrong.
            EXPECT_TRUE(message.endsWith("noise line 39 of the converter\nthe end")) << message;
            EXPECT_LE(message.length(), 400);
            // Allows for a few characters lost at the edges of the cut, but not for a message that
            // is much too short.
            EXPECT_GE(message.length(), 390);
        }
        // The row without Python is left out because it names another interpreter, which the exact
        // line below would not match.
        if (mode.isNotEmpty() && mode != "missing-python")
        {
            EXPECT_TRUE(log.contains("python fallback: script=" +
                                     path(user.dataFolder().getChildFile("Converter/export_rvc_onnx.py")) +
                                     "  python=/usr/bin/python3"));
        }
        if (juce::String(c.skeleton) == "broken")
        {
            // contains() compares whole lines, so the reason must stand in the log word for word,
            // in lower case, unlike the status.
            EXPECT_TRUE(log.contains("in-process bake failed: skeleton file truncated"))
                << log.joinIntoString("|");
        }
    }
}

// With a converted model already in place just the bank is missing. The in-process extraction
// fails on the index, and the converter then has to make the bank without rewriting the model.
TEST(EnsureConverted, OnlyAMissingBankRunsTheConverterOnTheRealModel)
{
    ScratchUser user;
    ScopedEnv fake("FAKE_CONVERTER", std::string("ok"));
    const auto args = user.root.file("args.txt");
    ScopedEnv record("FAKE_CONVERTER_ARGS", args);
    ScopedEnv python("TALMIRA_PYTHON", std::string("/usr/bin/python3"));
    stageConverter(user);
    const auto checkpoint = stageCheckpoint(user, "tiny_v2_40k.pth", false);
    // An index that cannot be read: the in-process extraction fails.
    ASSERT_TRUE(user.models().getChildFile("tiny_v2_40k.index").replaceWithText("not an index"));
    // The name depends on the checkpoint's size and time, so it can be asked for only once the
    // checkpoint is in its final state.
    const auto converted = convertedModelPath(checkpoint);
    ASSERT_TRUE(converted.replaceWithText("the real model"));

    RegionStore store;
    ConversionEngine engine(store);
    StatusRecorder status(engine);
    EXPECT_EQ(ConversionEngineTestAccess::ensureConverted(engine, checkpoint, {}), converted);
    EXPECT_EQ(status.texts(),
              (std::vector<juce::String>{"EXTRACTING INDEX (NATIVE)", "EXTRACTING INDEX (ONE-TIME)"}));
    // The fake converter writes other text when it makes a model, so this shows that the existing
    // one was left alone.
    EXPECT_EQ(converted.loadFileAsString(), "the real model");
    EXPECT_TRUE(converted.withFileExtension("bank").existsAsFile());
    // The fake script records its arguments on one line, separated by tabs; trim() removes the
    // line break at the end.
    const auto line = toFile(args).loadFileAsString().trim();
    // The converter gets the final path and no temporary one, because it does not write the model.
    // The flag at the end limits it to the index.
    const juce::String expected =
        user.dataFolder().getChildFile("Converter/export_rvc_onnx.py").getFullPathName() + "\t" +
        path(checkpoint) + "\t" + path(converted) + "\t--index-only";
    EXPECT_EQ(line, expected);
}

TEST(EnsureConverted, AStopRequestKillsAHangingConverterAndLeavesNoModel)
{
    ScratchUser user;
    ScopedEnv fake("FAKE_CONVERTER", std::string("hang"));
    ScopedEnv python("TALMIRA_PYTHON", std::string("/usr/bin/python3"));
    stageConverter(user);
    const auto checkpoint = stageCheckpoint(user, "tiny_v2_40k.pth", false);
    RegionStore store;
    ConversionEngine engine(store);
    // The stop has to come from a second thread, because ensureConverted holds this one until the
    // converter ends. The delay gives the converter time to start, so the stop reaches a running
    // process.
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            engine.signalThreadShouldExit();
        });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConversionEngineTestAccess::ensureConverted(engine, checkpoint, {}), juce::File());
    // Needed before the thread object goes out of scope: destroying a thread that can still be
    // joined ends the program.
    stopper.join();
    // Far above the 800 ms delay, which leaves room for a slow machine, yet it still shows that
    // the call did not wait for the hanging script.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(convertedModelPath(checkpoint).exists()) << "a killed converter leaves no model to trust";
    // No bank either, since no index was staged, so whatever file is found here would be a
    // leftover of the killed converter.
    EXPECT_EQ(getConvertedFolder().getNumberOfChildFiles(juce::File::findFiles), 0);
    // A stop is not a failure, so the last text stays and no error replaces it.
    EXPECT_EQ(engine.getStatusText(), "CONVERTING V2 40K MODEL (ONE-TIME)");
}

TEST(EnsureConverted, UnreadableAndV1CheckpointsAreRefused)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    user.models().createDirectory();
    // The extension is upper case on purpose, for the check through resolution below.
    const auto junk = user.models().getChildFile("junk.PTH");
    ASSERT_TRUE(junk.replaceWithText("not a checkpoint"));
    EXPECT_EQ(ConversionEngineTestAccess::ensureConverted(engine, junk, {}), juce::File());
    EXPECT_EQ(engine.getStatusText(), "NOT AN RVC MODEL (PLACEHOLDER)");
    EXPECT_TRUE(user.logLines()[1].startsWith("inspect: ok=0 ver= sr=0 emb=0 err=")) << user.logLines()[1];
    // Through resolution, an upper-case extension counts as a checkpoint too.
    engine.setStatusText("-");
    EXPECT_FALSE(resolve(engine, junk).ok);
    EXPECT_EQ(engine.getStatusText(), "NOT AN RVC MODEL (PLACEHOLDER)");
}

// Follows a checkpoint through the whole chain: the baked model, the bank, the base models and the
// short variant the take calls for.
TEST(ResolveCheckpoint, TheFirstResolutionPreparesEverythingTheSecondNothing)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    const auto checkpoint = stageCheckpoint(user);
    stageSkeleton(user, "main");
    const auto b300 = stageSkeleton(user, "b300");
    stageSkeleton(user, "b600");
    // Used here for the base models it places in the Models folder, where the checkpoint's
    // resolution then finds the encoder and the pitch model.
    user.stageOnnxVoice(user.models());
    const auto region = takeOfFrames(250);
    auto r = resolve(engine, checkpoint, region);
    ASSERT_TRUE(r.ok);
    const auto converted = convertedModelPath(checkpoint);
    // A variant is named after the converted model, with its block added before the extension. It
    // therefore shares the hash and goes out of use together with the model when the checkpoint
    // changes.
    const auto variant = converted.getSiblingFile(converted.getFileNameWithoutExtension() + "_b300.onnx");
    EXPECT_EQ(r.synth, converted);
    EXPECT_EQ(r.content, user.models().getChildFile("contentvec_768l12.onnx"));
    EXPECT_EQ(r.pitch, user.models().getChildFile("rmvpe.onnx"));
    EXPECT_EQ(r.bank, converted.withFileExtension("bank"));
    EXPECT_EQ(r.variants, path(variant));
    const auto log = user.logLines();
    // Four lines for the model and the bank, then one for the variant. A skeleton for b600 is
    // there too, but 250 frames do not call for it.
    ASSERT_EQ(log.size(), 5);
    EXPECT_EQ(log[4], "short b300 bake OK -> " + path(variant));

    // A take of 1050 frames calls for no variant of its own, as the table in the next test shows,
    // so the one returned can only be the existing one.
    r = resolve(engine, checkpoint, takeOfFrames(1050));
    EXPECT_EQ(r.variants, path(variant)) << "existing variants are always offered";
    EXPECT_EQ(user.logLines().size(), 5) << "and nothing more is prepared";
}

TEST(BakeStaticShapes, BakesTheOneVariantTheTakeCallsFor)
{
    struct Case
    {
        // Without a value the engine gets no region at all, as when a model is prepared before
        // anything is recorded.
        std::optional<int64_t> frames; // none: no region
        double rate;
        int baked; // 0: none
    };
    // The choice does not simply stop at a length: 250 frames take b300, 450 take b600 and 1050
    // none, but 1150 take b300 again, 1401 take b600 and 1700 none. With no region, or with a rate
    // of 0 that gives no usable duration, b300 is made.
    for (const auto& c : std::initializer_list<Case>{{std::nullopt, 48000.0, 300},
                                                     {250, 48000.0, 300},
                                                     {450, 48000.0, 600},
                                                     {1050, 48000.0, 0},
                                                     {1150, 48000.0, 300},
                                                     {1401, 48000.0, 600},
                                                     {1700, 48000.0, 0},
                                                     {250, 0.0, 300}})
    {
        SCOPED_TRACE(c.frames ? *c.frames : -1);
        ScratchUser user;
        RegionStore store;
        ConversionEngine engine(store);
        const auto checkpoint = stageCheckpoint(user, "tiny_v2_40k.pth", false);
        // Both skeletons are present in each row, so what is baked follows from the take and not
        // from what is available.
        stageSkeleton(user, "b300");
        stageSkeleton(user, "b600");
        // Just the path is used. The converted model itself is not made here, and the variants
        // take their folder and stem from this name.
        const auto converted = convertedModelPath(checkpoint);
        std::shared_ptr<Region> region;
        if (c.frames)
        {
            region = takeOfFrames(*c.frames);
            // Set after the region was built, so the row with rate 0 keeps a length of 120000
            // samples and the engine has to cope with a duration it cannot compute.
            region->sampleRate = c.rate;
        }
        const auto variants =
            ConversionEngineTestAccess::bakeStaticShapes(engine, checkpoint, converted, region);
        const auto stem = converted.getFileNameWithoutExtension();
        // No variant gives an empty string. In the other rows the string is exactly one path, so
        // baking both variants would fail as well.
        EXPECT_EQ(variants,
                  c.baked == 0
                      ? juce::String()
                      : path(converted.getSiblingFile(stem + "_b" + juce::String(c.baked) + ".onnx")));
    }
}

// The order of the two halves matters: the fixed variant is made first, so the second half shows
// that the dynamic one replaces it in the result even though the fixed file still exists.
TEST(BakeStaticShapes, OnTheCpuTheDynamicVariantWinsWhenItCanBeMade)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    // The accessor returns a reference to the engine's own flag. It has to be set before the first
    // call, which decides by it which variants to try.
    ConversionEngineTestAccess::forceCpu(engine) = true;
    const auto checkpoint = stageCheckpoint(user, "tiny_v2_40k.pth", false);
    const auto converted = convertedModelPath(checkpoint);
    stageSkeleton(user, "b300");
    // Without a dynamic skeleton the fixed variants are collected and baked as for an accelerator.
    const auto fixedOnly = ConversionEngineTestAccess::bakeStaticShapes(engine, checkpoint, converted, {});
    EXPECT_TRUE(fixedOnly.endsWith("_b300.onnx")) << fixedOnly;

    stageSkeleton(user, "dynamic");
    const auto dynamic = ConversionEngineTestAccess::bakeStaticShapes(engine, checkpoint, converted, {});
    EXPECT_EQ(dynamic, path(converted.getSiblingFile(converted.getFileNameWithoutExtension() + "_dyn.onnx")));
    // One line for each bake. The fixed variant is not baked a second time once the dynamic
    // skeleton is there.
    EXPECT_EQ(user.logLines().joinIntoString("|"),
              "short b300 bake OK -> " + fixedOnly + "|dynamic bake OK -> " + dynamic);
}

TEST(WarmUp, LoadsInProcessAndIsReadyOnlyForTheStillChosenModel)
{
    ScratchUser user;
    RegionStore store;
    ConversionEngine engine(store);
    StatusRecorder status(engine);
    const auto voice = user.stageOnnxVoice(user.models());
    // The warm-up announces "ready" just for the model that is still selected when it ends, so the
    // choice has to be made first.
    engine.setModelPath(path(voice));
    ConversionEngineTestAccess::warmUp(engine, voice);
    EXPECT_TRUE(ConversionEngineTestAccess::hasPipeline(engine));
    // The middle text comes from loading the pipeline, between the start and the end of the
    // warm-up.
    EXPECT_EQ(status.texts(), (std::vector<juce::String>{"PREPPING VOICE MODEL...", "RVC ONNX + RMVPE",
                                                         "VOICE MODEL READY"}));

    // Another model was chosen meanwhile: no "ready" for the old one.
    engine.setModelPath(path(user.models().getChildFile("other.onnx")));
    // The voice's pipeline is already held, so nothing is loaded and its text does not appear
    // again. The selected path now differs, so the closing text is left out too and the first one
    // stays.
    ConversionEngineTestAccess::warmUp(engine, voice);
    EXPECT_EQ(engine.getStatusText(), "PREPPING VOICE MODEL...") << "the cached pipeline publishes nothing";
}
