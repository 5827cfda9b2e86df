// The saved plug-in state: its bytes, what a reload restores (and does not convert again), and the
// states that must change nothing or only drop entries, paths from a state being data.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "tests/CommaLocale.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace
{

using kestahost::Harness;
using plugintest::addConvertedRegion;
using plugintest::makeBuffer;
using talmira::RegionState;
using talmira::TalmiraAudioProcessor;

// A ramp from 0.25 to 0.3499 that starts again every 1000 samples, so k = 1234 gives 0.2734. The
// repeat keeps long takes well below full scale while neighbouring samples still differ.
float convertedAt(int k)
{
    return 0.25f + 1e-4f * (float)(k % 1000);
}

// Packs a state block by hand. The length is passed apart from the text, so a test can claim more
// or fewer bytes than really follow, and zero = false leaves out the closing byte. writeInt stores
// both integers with the low byte first.
juce::MemoryBlock frame(uint32_t magic, uint32_t length, const std::string& text, bool zero = true)
{
    juce::MemoryOutputStream out;
    out.writeInt((int)magic);
    out.writeInt((int)length);
    out.write(text.data(), text.size());
    if (zero)
        out.writeByte(0);
    return out.getMemoryBlock();
}

// A well-formed frame around any text: the length counts the text but not the closing zero, so
// "<OTHER/>" gives length 8 in a block of 17 bytes. In this byte order the magic reads "VC2!".
juce::MemoryBlock stateOf(const std::string& xml)
{
    return frame(0x21324356, (uint32_t)xml.size(), xml);
}

// The "REGION" entries of a saved block, each as its attributes by name.
std::vector<std::map<std::string, std::string>> savedRegions(const juce::MemoryBlock& block)
{
    std::vector<std::map<std::string, std::string>> regions;
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
    if (xml == nullptr)
        return regions;
    if (const auto* list = xml->getChildByName("REGIONS"))
        for (const auto* region : list->getChildIterator())
        {
            auto& attributes = regions.emplace_back();
            for (int i = 0; i < region->getNumAttributes(); ++i)
                attributes[region->getAttributeName(i).toStdString()] =
                    region->getAttributeValue(i).toStdString();
        }
    return regions;
}

class PluginStateTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        processor = std::make_unique<TalmiraAudioProcessor>();
        host = std::make_unique<Harness>(*processor);
        host->prepare(48000.0, 512);
        // Takes written by addTake go into this folder, and the tests compare the saved and
        // restored sessionDir with its path.
        session = processor->getSessionFolder();
    }

    // The harness holds a reference to the processor, so it has to go first.
    void TearDown() override
    {
        host.reset();
        processor.reset();
    }

    void freshInstance()
    {
        host.reset();
        processor = std::make_unique<TalmiraAudioProcessor>();
        host = std::make_unique<Harness>(*processor);
        host->prepare(48000.0, 512);
    }

    // A converted take as the conversion thread leaves it: its file on disk beside the capture.
    talmira::RegionPtr addTake(TalmiraAudioProcessor& p, int64_t start, int length, RegionState state,
                               const juce::String& name, double rate = 48000.0)
    {
        const auto conv = session.getChildFile(name + "_r1.wav");
        const auto dry = session.getChildFile(name + ".wav");
        std::vector<float> samples((size_t)length);
        for (int k = 0; k < length; ++k)
            samples[(size_t)k] = convertedAt(k);
        plugintest::writeWav(conv, {samples}, 48000.0);
        plugintest::writeWav(dry, {samples}, 48000.0);
        auto region = p.regionStore.addRegion(start, length, rate, dry.getFullPathName());
        auto audio = std::make_shared<juce::AudioBuffer<float>>(1, length);
        audio->copyFrom(0, 0, samples.data(), length);
        p.regionStore.setConverted(*region, conv.getFullPathName(), audio);
        region->state = state;
        return region;
    }

    // A file that exists but holds no real model, which is enough where just the path matters.
    // Each call rewrites the same file, so calling it again for a comparison gives the same path.
    juce::File modelFile()
    {
        auto f = plugintest::scratchHome().getChildFile("voice.onnx");
        f.replaceWithText("model");
        return f;
    }

    std::unique_ptr<TalmiraAudioProcessor> processor;
    std::unique_ptr<Harness> host;
    juce::File session;
};

TEST_F(PluginStateTest, SavedBytesAreMagicLengthXmlAndAZero)
{
    processor->setModelPath(modelFile().getFullPathName());
    ASSERT_TRUE(host->setParameter("pitch", 5.0f));
    Harness::pump(300); // applied, so the takes below count as converted with it
    const auto kept = addTake(*processor, 48000, 4800, RegionState::converted, "capture_1");
    addTake(*processor, 96000, 4800, RegionState::stale, "capture_2");
    addTake(*processor, 144000, 4800, RegionState::failed, "capture_3");
    auto gone = addTake(*processor, 192000, 4800, RegionState::converted, "capture_4");
    juce::File(processor->regionStore.copyConverted(*gone).file).deleteFile();

    const auto block = host->saveState();
    const auto* bytes = static_cast<const uint8_t*>(block.getData());
    ASSERT_GT(block.getSize(), 9u);
    EXPECT_EQ(std::string((const char*)bytes, 4), "VC2!");
    const uint32_t length = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | ((uint32_t)bytes[7] << 24);
    EXPECT_EQ(length, block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);
    const std::string text((const char*)bytes + 8, length);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << text;

    const auto xml = juce::parseXML(juce::String::fromUTF8(text.data(), (int)text.size()));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "TALMIRA_STATE");
    ASSERT_EQ(xml->getNumAttributes(), 2);
    EXPECT_EQ(xml->getAttributeName(0), "sessionDir");
    EXPECT_EQ(xml->getAttributeValue(0), session.getFullPathName());
    EXPECT_EQ(xml->getAttributeName(1), "modelPath");
    EXPECT_EQ(xml->getAttributeValue(1), modelFile().getFullPathName());
    ASSERT_EQ(xml->getNumChildElements(), 2);
    const auto* params = xml->getChildElement(0);
    EXPECT_EQ(params->getTagName(), "PARAMS");
    EXPECT_EQ(params->getStringAttribute("modelPath"), modelFile().getFullPathName());
    EXPECT_EQ(params->getNumChildElements(), 7);
    const auto* pitch = params->getChildByAttribute("id", "pitch");
    ASSERT_NE(pitch, nullptr);
    EXPECT_EQ(pitch->getDoubleAttribute("value"), 5.0);

    const auto* regions = xml->getChildElement(1);
    EXPECT_EQ(regions->getTagName(), "REGIONS");
    // Every take whose capture is there, with its converted file when it has one, and its state.
    ASSERT_EQ(regions->getNumChildElements(), 4);
    const std::pair<const char*, bool> saved[] = {
        {"converted", true}, {"waiting", true}, {"failed", true}, {"waiting", false}};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(regions->getChildElement(i)->getStringAttribute("state"), saved[i].first) << i;
        EXPECT_EQ(regions->getChildElement(i)->getStringAttribute("conv").isNotEmpty(), saved[i].second) << i;
    }
    const auto* region = regions->getChildElement(0);
    EXPECT_EQ(region->getTagName(), "REGION");
    const char* names[] = {"start", "length", "sr", "dry", "conv", "state"};
    ASSERT_EQ(region->getNumAttributes(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(region->getAttributeName(i), names[i]);
    EXPECT_EQ(region->getStringAttribute("start"), "48000");
    EXPECT_EQ(region->getStringAttribute("length"), "4800");
    EXPECT_EQ(region->getDoubleAttribute("sr"), 48000.0);
    EXPECT_EQ(region->getStringAttribute("dry"), kept->dryFile);
    EXPECT_EQ(region->getStringAttribute("conv"), processor->regionStore.copyConverted(*kept).file);
}

// A host's decimal-comma C locale touches neither the numbers written nor their reading back.
TEST_F(PluginStateTest, NumbersKeepTheirPointUnderADecimalCommaLocale)
{
    talmira::test::ScopedCommaLocale comma;
    if (!comma.active())
        GTEST_SKIP() << comma.reason;
    ASSERT_TRUE(host->setParameter("formant", -0.35f));
    addTake(*processor, 2048, 4096, RegionState::converted, "capture_1", 44100.5);
    const auto saved = host->saveState();
    const auto xml = juce::String::fromUTF8(static_cast<const char*>(saved.getData()) + 8,
                                            static_cast<int>(saved.getSize()) - 9);
    EXPECT_TRUE(xml.contains("sr=\"44100.5\"")) << xml;
    EXPECT_TRUE(xml.contains("value=\"-0.35")) << xml;

    host.reset();
    processor = std::make_unique<TalmiraAudioProcessor>();
    host = std::make_unique<Harness>(*processor);
    host->restoreState(saved);
    const auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->sampleRate, 44100.5);
    EXPECT_NEAR(processor->parameters.getRawParameterValue("formant")->load(), -0.35f, 1e-6f);
}

// Reopening a project: the take plays at once from its converted file, with new ids, and nothing is
// marked for converting again, even though the restored pitch differs from the instance's.
TEST_F(PluginStateTest, ReloadPlaysTheConvertedTakeAndConvertsNothing)
{
    ASSERT_TRUE(host->setParameter("pitch", 5.0f));
    Harness::pump(300);
    const auto original = addTake(*processor, 2048, 4096, RegionState::converted, "capture_1");
    const auto saved = host->saveState();
    host.reset();
    processor.reset();

    processor = std::make_unique<TalmiraAudioProcessor>();
    host = std::make_unique<Harness>(*processor);
    host->prepare(48000.0, 512);
    processor->regionStore.addRegion(0, 10, 48000.0, "/nonexistent/other.wav"); // ids are not reset
    const int generation = processor->engine.getSettingsGeneration();
    host->restoreState(saved);

    auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->id, 2);
    EXPECT_EQ(regions[0]->start, 2048);
    EXPECT_EQ(regions[0]->length, 4096);
    EXPECT_EQ(regions[0]->state.load(), RegionState::converted);
    EXPECT_EQ(regions[0]->progress.load(), 1.0f);
    EXPECT_EQ(regions[0]->dryFile, original->dryFile);
    EXPECT_EQ(processor->sessionDir, session.getFullPathName());
    EXPECT_EQ(processor->engine.getSettings().pitchSemitones, 5);

    kestahost::Timeline t;
    t.start = 2048;
    t.length = 4096;
    t.signal = [](int, juce::int64) { return -0.5f; };
    std::vector<float> out;
    ASSERT_TRUE(
        host->play(kestahost::timeline(t), [&](const kestahost::Block& b, const juce::AudioBuffer<float>& o)
                   { out.insert(out.end(), o.getReadPointer(0), o.getReadPointer(0) + b.numSamples); }));
    ASSERT_EQ(out.size(), 4096u);
    for (int k = 0; k < 4096; ++k)
        ASSERT_EQ(out[(size_t)k], convertedAt(k)) << k;

    Harness::pump(400);
    EXPECT_EQ(processor->engine.getSettingsGeneration(), generation) << "the restore applied nothing";
    EXPECT_EQ(regions[0]->state.load(), RegionState::converted);

    // Loading the same state again gives the same take under a new id.
    host->restoreState(saved);
    regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->id, 3);
    EXPECT_EQ(regions[0]->start, 2048);

    // A knob turned after the restore is applied as ever. The conversion thread is stopped first,
    // or it would take the stale take and convert it again before the check sees it.
    processor->engine.stopThread(4000);
    ASSERT_TRUE(host->setParameter("pitch", 7.0f));
    ASSERT_TRUE(Harness::pumpUntil([&] { return regions[0]->state.load() == RegionState::stale; }, 3000));
    EXPECT_EQ(processor->engine.getSettingsGeneration(), generation + 1);
}

// A save right after a knob change, before the timer applies it (a save pressed at once, an
// autosave, a host that saves on every change): a take is saved converted only when its file was made
// with the settings saved beside it; otherwise it waits, with its previous file, as applying the
// change would leave it.
TEST_F(PluginStateTest, ATakeIsSavedConvertedOnlyWithTheSettingsItsFileWasMadeWith)
{
    struct Case
    {
        const char* label;
        std::vector<std::pair<const char*, float>> moves; // not applied by the timer before the save
        const char* converted;                            // what a converted take is saved as
        const char* failed;                               // and a failed one
    };
    const Case cases[] = {
        {"no change", {}, "converted", "failed"},
        {"pitch", {{"pitch", 2.0f}}, "waiting", "waiting"},
        {"formant", {{"formant", 0.5f}}, "waiting", "waiting"},
        {"index", {{"index", 0.2f}}, "waiting", "waiting"},
        {"protect", {{"protect", 0.1f}}, "waiting", "waiting"},
        {"pitch moved and back", {{"pitch", 2.0f}, {"pitch", 0.0f}}, "converted", "failed"},
        {"protect moved and back", {{"protect", 0.1f}, {"protect", 0.33f}}, "converted", "failed"},
        {"dry/wet", {{"drywet", 50.0f}}, "converted", "failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        freshInstance();
        const auto converted = addTake(*processor, 0, 1000, RegionState::converted, "capture_1");
        addTake(*processor, 4800, 1000, RegionState::failed, "capture_2");
        for (const auto& [id, value] : c.moves)
            ASSERT_TRUE(host->setParameter(id, value));
        const auto regions = savedRegions(host->saveState());
        ASSERT_EQ(regions.size(), 2u);
        EXPECT_EQ(regions[0].at("state"), c.converted);
        EXPECT_EQ(regions[0].at("conv"), processor->regionStore.copyConverted(*converted).file.toStdString());
        EXPECT_EQ(regions[1].at("state"), c.failed);
    }
}

// Reopened, a take saved before the knob change was applied plays its previous file and is
// converted again with the saved settings, instead of playing a conversion made with others.
TEST_F(PluginStateTest, ATakeSavedBeforeAKnobChangeIsAppliedIsConvertedAgainAfterAReload)
{
    const auto take = addTake(*processor, 2048, 4096, RegionState::converted, "capture_1");
    const auto previous = processor->regionStore.copyConverted(*take).file;
    ASSERT_TRUE(host->setParameter("pitch", 2.0f));
    const auto saved = host->saveState();

    freshInstance();
    processor->engine.stopThread(4000); // the restored take stays as the restore leaves it
    host->restoreState(saved);
    const auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->state.load(), RegionState::stale);
    EXPECT_EQ(processor->regionStore.copyConverted(*regions[0]).file, previous);
    EXPECT_EQ(processor->engine.getSettings().pitchSemitones, 2);
}

// Settings restored from a saved state are the ones its converted takes were made with, whatever
// the parameters' own rounding makes of the saved values: saved again, the takes stay converted.
TEST_F(PluginStateTest, AReopenedProjectSavedAgainKeepsItsTakesConverted)
{
    const std::pair<const char*, float> settings[] = {
        {"pitch", -7.0f}, {"formant", -0.35f}, {"index", 0.33f}, {"protect", 0.17f}};
    for (const auto& [id, value] : settings)
        ASSERT_TRUE(host->setParameter(id, value));
    Harness::pump(300);
    addTake(*processor, 0, 1000, RegionState::converted, "capture_1");
    auto saved = host->saveState();
    for (int reopened = 1; reopened <= 2; ++reopened)
    {
        SCOPED_TRACE(reopened);
        freshInstance();
        host->restoreState(saved);
        saved = host->saveState();
        const auto regions = savedRegions(saved);
        ASSERT_EQ(regions.size(), 1u);
        EXPECT_EQ(regions[0].at("state"), "converted");
    }

    // Values written as short decimals (by hand, or by another version) that the parameters round to
    // their nearest step.
    const auto conv = savedRegions(saved)[0].at("conv");
    freshInstance();
    host->restoreState(stateOf("<TALMIRA_STATE><PARAMS><PARAM id=\"formant\" value=\"0.35\"/><PARAM "
                               "id=\"index\" value=\"0.07\"/><PARAM id=\"protect\" value=\"0.29\"/></PARAMS>"
                               "<REGIONS><REGION start=\"0\" length=\"1000\" conv=\"" +
                               conv + "\"/></REGIONS></TALMIRA_STATE>"));
    const auto regions = savedRegions(host->saveState());
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].at("state"), "converted");
}

// A save while a conversion settles reads each take's file and state at one moment: it never pairs
// the previous file with "converted", a state the take was never in with that file.
TEST_F(PluginStateTest, ASavedTakesFileAndStateComeFromOneMoment)
{
    auto& store = processor->regionStore;
    const auto region = addTake(*processor, 0, 1000, RegionState::converting, "capture_1");
    const auto previous = store.copyConverted(*region);
    const auto next = session.getChildFile("capture_1_r2.wav");
    plugintest::writeWav(next, {std::vector<float>(1000, 0.5f)}, 48000.0);
    talmira::SettingsGeneration generation{0};
    std::atomic<bool> stop{false};
    // Over and over: converting while it holds its previous file, then settled with the next one.
    std::thread settling(
        [&]
        {
            while (!stop.load())
            {
                const auto job = store.beginJob(region, generation);
                store.setConverted(*region, previous.file, previous.audio);
                store.settle(job, talmira::JobOutcome::converted, generation,
                             {next.getFullPathName(), previous.audio});
            }
        });
    int saves = 0, mixed = 0;
    for (; saves < 10000 && mixed == 0; ++saves)
        for (const auto& saved : savedRegions(host->saveState()))
            if (saved.at("conv") == previous.file.toStdString() && saved.at("state") == "converted")
                ++mixed;
    stop = true;
    settling.join();
    EXPECT_EQ(mixed, 0) << "after " << saves << " saves";
}

// A state from before takes carried their "state", naming a take whose converted file is gone while
// its capture is there: the take comes back to be converted again, and the next save keeps it.
TEST_F(PluginStateTest, AnOlderStatesTakeWhoseConvertedFileIsGoneComesBackFromItsCapture)
{
    processor->engine.stopThread(4000); // the restored take stays as the restore leaves it
    const auto dry = session.getChildFile("capture_1.wav");
    plugintest::writeWav(dry, {std::vector<float>(1000, 0.5f)}, 48000.0);
    const auto notAudio = session.getChildFile("capture_1_r1.wav");
    notAudio.replaceWithText("not audio");
    const std::pair<const char*, std::string> convs[] = {
        {"a deleted conv",
         " conv=\"" + session.getChildFile("capture_1_r2.wav").getFullPathName().toStdString() + "\""},
        {"a conv that is not audio", " conv=\"" + notAudio.getFullPathName().toStdString() + "\""},
        {"no conv", ""},
    };
    for (const auto& [label, conv] : convs)
    {
        SCOPED_TRACE(label);
        host->restoreState(stateOf("<TALMIRA_STATE><REGIONS><REGION start=\"4800\" length=\"1000\" dry=\"" +
                                   dry.getFullPathName().toStdString() + "\"" + conv +
                                   "/></REGIONS></TALMIRA_STATE>"));
        const auto regions = processor->regionStore.copyRegions();
        ASSERT_EQ(regions.size(), 1u);
        EXPECT_EQ(regions[0]->start, 4800);
        EXPECT_EQ(regions[0]->dryFile, dry.getFullPathName());
        EXPECT_EQ(regions[0]->state.load(), RegionState::queued);
        EXPECT_EQ(processor->regionStore.copyConverted(*regions[0]).audio, nullptr);

        const auto again = savedRegions(host->saveState());
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].at("dry"), dry.getFullPathName().toStdString());
        EXPECT_EQ(again[0].at("state"), "waiting");
    }
}

// Refusal has to come before anything is touched: after each bad block the pitch, model path,
// session folder and regions must be what they were.
TEST_F(PluginStateTest, MalformedStatesChangeNothing)
{
    processor->setModelPath(modelFile().getFullPathName());
    ASSERT_TRUE(host->setParameter("pitch", 3.0f));
    addTake(*processor, 0, 1000, RegionState::converted, "capture_1");
    const auto valid = host->saveState();
    // Drops the 8 header bytes and the closing zero, leaving the bare XML. The cases below wrap it
    // again, so the header field they alter is the one reason for refusing it.
    const std::string validText((const char*)valid.getData() + 8, valid.getSize() - 9);
    // The header still claims the full length while half of the bytes are there.
    const auto truncated = juce::MemoryBlock(valid.getData(), valid.getSize() / 2);

    // The first two cases are too short for any text, the next four have a header that is wrong or
    // does not fit the data, and the last has a correct header around text that does not parse.
    // Length 0xFFFFFFFF is -1 as a signed integer, and adding the 9 extra bytes in 32 bits wraps
    // round to 8, so a careless bounds check would accept it.
    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        {"empty", juce::MemoryBlock()},
        {"8 bytes", frame(0x21324356, 10, "", false)},
        {"bad magic", frame(0x21324357, (uint32_t)validText.size(), validText)},
        {"length 0", frame(0x21324356, 0, validText)},
        {"length 0xFFFFFFFF", frame(0x21324356, 0xffffffffu, validText)},
        {"length past the end", truncated},
        {"not XML", stateOf("this is not xml <<<")},
    };
    const auto regionsBefore = processor->regionStore.copyRegions();
    const auto sessionBefore = processor->sessionDir;
    for (const auto& [label, block] : cases)
    {
        SCOPED_TRACE(label);
        ASSERT_TRUE(host->setParameter("pitch", 3.0f));
        // The empty case passes a null pointer with size 0, which has to be refused before the
        // header is read.
        processor->setStateInformation(block.getData(), (int)block.getSize());
        EXPECT_EQ(processor->parameters.getRawParameterValue("pitch")->load(), 3.0f);
        EXPECT_EQ(processor->engine.getModelPath(), modelFile().getFullPathName());
        EXPECT_EQ(processor->sessionDir, sessionBefore);
        // This compares region pointers, so regions dropped and rebuilt with equal contents would
        // fail as well.
        EXPECT_EQ(processor->regionStore.copyRegions(), regionsBefore);
    }
}

// A state that parses is applied even when parts are missing. An absent session folder or region
// list clears the current one, while an absent model path keeps the model in use.
TEST_F(PluginStateTest, PartialStatesLoadWhatTheyHold)
{
    processor->setModelPath(modelFile().getFullPathName());
    addTake(*processor, 0, 1000, RegionState::converted, "capture_1");
    const auto conv = processor->regionStore.copyConverted(*processor->regionStore.copyRegions()[0]).file;

    host->restoreState(stateOf("<OTHER/>"));
    EXPECT_TRUE(processor->sessionDir.isEmpty());
    EXPECT_TRUE(processor->regionStore.copyRegions().empty());
    EXPECT_EQ(processor->engine.getModelPath(), modelFile().getFullPathName()) << "no model path: kept";

    // Neither the root tag nor the names below REGIONS are checked, so X and ANY are accepted. The
    // first entry leaves out length, rate and dry file; the second has them all but the dry file.
    host->restoreState(stateOf("<X><REGIONS><REGION start=\"100\" conv=\"" + conv.toStdString() +
                               "\"/><ANY start=\"5000\" length=\"10\" sr=\"44100\" conv=\"" +
                               conv.toStdString() + "\"/></REGIONS></X>"));
    const auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0]->start, 100);
    EXPECT_EQ(regions[0]->length, 0) << "no length";
    EXPECT_EQ(regions[0]->sampleRate, 48000.0) << "no rate";
    // The stored rate is taken as written, although the converted file named beside it is at
    // 48000.
    EXPECT_EQ(regions[1]->sampleRate, 44100.0);
    EXPECT_TRUE(processor->sessionDir.isEmpty());
}

// Each entry is judged by itself: a bad one is dropped and its neighbour still loads. A session
// folder is accepted only strictly inside the Sessions folder once links and ".." are resolved.
TEST_F(PluginStateTest, UnsafeOrImpossibleEntriesAreDropped)
{
    addTake(*processor, 0, 1000, RegionState::converted, "capture_1");
    const auto good = processor->regionStore.copyConverted(*processor->regionStore.copyRegions()[0]).file;
    testsupport::TempDir outside("kesta_outside");
    const auto outsideWav = juce::File(outside.file("elsewhere.wav"));
    plugintest::writeWav(outsideWav, {std::vector<float>(100, 0.5f)}, 48000.0);
    // It has the right extension and lies in the session folder, so just its contents can give it
    // away.
    const auto text = session.getChildFile("notes.wav");
    text.replaceWithText("not audio");
    const auto sessions = plugintest::sessionsFolder();
    // A link that sits inside the Sessions folder but leads out of it. Comparing path text alone
    // would let it through.
    std::filesystem::create_directory_symlink(outside.path,
                                              sessions.getChildFile("link").getFullPathName().toStdString());

    struct Case
    {
        const char* label;
        std::string attributes; // of one REGION
    };
    // Added to the cases that test another attribute, so that the converted file cannot be the
    // reason for dropping the entry.
    const std::string conv = " conv=\"" + good.toStdString() + "\"";
    // The largest 64-bit integer is 9223372036854775807, so start 9223372036854775800 leaves room
    // for 7 more samples and a length of 100 overflows. The twenty-digit start does not fit at
    // all, and "12abc" must not be read as 12.
    const Case regionCases[] = {
        {"a folder as conv", " conv=\"" + session.getFullPathName().toStdString() + "\""},
        {"a non-audio file as conv", " conv=\"" + text.getFullPathName().toStdString() + "\""},
        {"a missing conv",
         " conv=\"" + session.getChildFile("missing.wav").getFullPathName().toStdString() + "\""},
        {"a device as conv", " conv=\"/dev/zero\""},
        {"a relative conv", " conv=\"capture_1_r1.wav\""},
        {"a non-audio dry", " dry=\"" + text.getFullPathName().toStdString() + "\"" + conv},
        {"negative start", " start=\"-1\" length=\"10\"" + conv},
        {"negative length", " start=\"10\" length=\"-10\"" + conv},
        {"start and length overflow", " start=\"9223372036854775800\" length=\"100\"" + conv},
        {"start past 64 bits", " start=\"99999999999999999999\" length=\"1\"" + conv},
        {"start not a number", " start=\"12abc\"" + conv},
        {"NaN rate", " sr=\"nan\"" + conv},
        {"infinite rate", " sr=\"inf\"" + conv},
        {"zero rate", " sr=\"0\"" + conv},
    };
    for (const auto& c : regionCases)
    {
        SCOPED_TRACE(c.label);
        // The second entry is good and comes after the bad one, so this also shows that reading
        // goes on past a dropped entry.
        host->restoreState(stateOf("<TALMIRA_STATE><REGIONS><REGION" + c.attributes +
                                   "/><REGION start=\"50000\"" + conv + "/></REGIONS></TALMIRA_STATE>"));
        const auto regions = processor->regionStore.copyRegions();
        ASSERT_EQ(regions.size(), 1u) << "only the good entry";
        EXPECT_EQ(regions[0]->start, 50000);
    }

    // In turn: a folder elsewhere, the Sessions folder itself, a climb out with "..", the link, a
    // path through the link, and a relative path.
    const juce::String sessionCases[] = {
        outside.path.string(),
        sessions.getFullPathName(),
        sessions.getFullPathName() + "/../../elsewhere",
        sessions.getFullPathName() + "/link",
        sessions.getFullPathName() + "/link/sub",
        "relative/sess_1",
    };
    for (const auto& dir : sessionCases)
    {
        SCOPED_TRACE(dir);
        host->restoreState(stateOf("<TALMIRA_STATE sessionDir=\"" + dir.toStdString() + "\"/>"));
        EXPECT_TRUE(processor->sessionDir.isEmpty());
    }
    const auto inside = sessions.getFullPathName() + "/sess_42";
    host->restoreState(stateOf("<TALMIRA_STATE sessionDir=\"" + inside.toStdString() + "\"/>"));
    EXPECT_EQ(processor->sessionDir, inside) << "a session folder that no longer exists is still ours";
}

// Everything a crafted state names outside the data folder stays as it was through a restore, a knob
// change and a take captured afterwards.
TEST_F(PluginStateTest, CraftedPathsOutsideTheDataFolderAreNeverWritten)
{
    testsupport::TempDir outside("kesta_outside");
    const auto dry = juce::File(outside.file("victim.wav"));
    plugintest::writeWav(dry, {std::vector<float>(1000, 0.5f)}, 48000.0);
    const auto conv = juce::File(outside.file("victim_r1.wav"));
    plugintest::writeWav(conv, {std::vector<float>(1000, 0.25f)}, 48000.0);
    const auto listing = [&]
    {
        std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(outside.path))
            files[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
        return files;
    };
    const auto before = listing();

    host->restoreState(stateOf("<TALMIRA_STATE sessionDir=\"" + outside.path.string() +
                               "\"><REGIONS><REGION start=\"0\" "
                               "length=\"1000\" dry=\"" +
                               dry.getFullPathName().toStdString() + "\" conv=\"" +
                               conv.getFullPathName().toStdString() + "\"/></REGIONS></TALMIRA_STATE>"));
    ASSERT_EQ(processor->regionStore.copyRegions().size(), 1u) << "reading the files is harmless";
    // The knob marks the take stale, and the conversion thread converts it again from the outside
    // capture: its outputs must land in the instance's own session folder.
    const auto region = processor->regionStore.copyRegions()[0];
    const int generation = processor->engine.getSettingsGeneration();
    ASSERT_TRUE(host->setParameter("pitch", 2.0f));
    ASSERT_TRUE(
        Harness::pumpUntil([&] { return processor->engine.getSettingsGeneration() > generation; }, 3000));
    ASSERT_TRUE(Harness::pumpUntil(
        [&]
        {
            const auto state = region->state.load();
            return state == RegionState::converted || state == RegionState::failed;
        },
        20000));
    EXPECT_NE(processor->regionStore.copyConverted(*region).file, conv.getFullPathName());

    processor->toggleCapture();
    const auto capture = juce::File(processor->captureRecorder.captureFile);
    EXPECT_EQ(capture.getParentDirectory().getParentDirectory(), plugintest::sessionsFolder());
    // One session folder serves the reconverted take and the next capture.
    EXPECT_EQ(juce::File(processor->regionStore.copyConverted(*region).file).getParentDirectory(),
              capture.getParentDirectory());
    kestahost::Timeline t;
    t.length = 2048;
    ASSERT_TRUE(host->play(kestahost::timeline(t)));
    processor->toggleCapture();
    Harness::pump(200);
    EXPECT_EQ(listing(), before);
}

// A host that saves and restores from its own thread while the timer collects takes and applies
// settings: the calls wait for the message thread and come out whole.
TEST_F(PluginStateTest, StateCallsFromAnotherThreadAreSerialisedWithTheTimer)
{
    addTake(*processor, 0, 4800, RegionState::converted, "capture_1");
    const auto saved = host->saveState();
    kestahost::Timeline t;
    t.start = 100000;
    // 28,800,000 samples, ten minutes at 48 kHz, so at normal speed the audio does not run out
    // during the one second of the loop.
    t.length = 48000 * 600;
    host->startAudio(kestahost::timeline(t));
    const auto end = juce::Time::getMillisecondCounter() + 1000;
    int rounds = 0;
    while (juce::Time::getMillisecondCounter() < end)
    {
        // Cycles through 0 to 4 so that there is a settings change pending in most rounds, while
        // toggleCapture below starts or ends a take. The restores thus meet the recorder and the
        // timer in differing states.
        host->setParameter("pitch", (float)(rounds % 5));
        processor->toggleCapture();
        Harness::onOtherThread(
            [&]
            {
                processor->setStateInformation(saved.getData(), (int)saved.getSize());
                juce::MemoryBlock again;
                processor->getStateInformation(again);
                EXPECT_GT(again.getSize(), 9u);
            });
        Harness::pump(5);
        ++rounds;
    }
    host->stopAudio();
    // Guards against a pass in which the calls blocked for so long that hardly any round took
    // place.
    EXPECT_GT(rounds, 5);
    // Captured takes start at 100000 or later, so a region at 0 must come from the saved state.
    // Its conversion state is left open because the pitch keeps changing.
    bool restored = false;
    for (const auto& r : processor->regionStore.copyRegions())
        restored = restored || r->start == 0;
    EXPECT_TRUE(restored);
}

} // namespace
