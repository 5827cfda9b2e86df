// The waveform display on a real processor with its timer and conversion thread stopped: the hit
// test at the boxes' edges and as the view grows with a capture, the drag threshold and the file a
// drag hands out through the drag hook, and the lanes' states read back from a snapshot.
#include "editor/WaveformDisplay.h"
#include "editor/PixelFont.h"
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include "tests/editor/EditorFixture.h"

#include <memory>

namespace
{

using talmira::CaptureState;
using talmira::RegionState;

class WaveformTest : public talmira::test::StoppedEditorTest
{
  protected:
    void SetUp() override
    {
        StoppedEditorTest::SetUp();
        waveform().startFileDrag = [this](const juce::String& file) { dragged.add(file); };
    }

    talmira::ui::WaveformDisplay& waveform() { return editor->getWaveform(); }

    juce::File writeTake(const juce::String& name)
    {
        auto file = talmira::test::HeadlessJuceEnvironment::scratchHome().getChildFile(name);
        file.deleteFile();
        juce::AudioBuffer<float> audio(1, 4800);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample(0, i, 0.5f * std::sin(0.05f * static_cast<float>(i)));
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer(
            juce::WavAudioFormat().createWriterFor(stream.get(), 48000.0, 1, 32, {}, 0));
        stream.release();
        writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
        return file;
    }

    talmira::RegionPtr addConverted(juce::int64 start, juce::int64 length, const juce::File& file,
                                    RegionState state = RegionState::converted)
    {
        auto region = processor->regionStore.addRegion(start, length, 48000.0, {});
        processor->regionStore.setConverted(*region, file.getFullPathName(),
                                            std::make_shared<juce::AudioBuffer<float>>(1, 16));
        region->state = state;
        return region;
    }

    juce::MouseEvent event(juce::Point<float> at, juce::Point<float> downAt)
    {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(source, at, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f,
                                0.0f, 0.0f, 0.0f, 0.0f, &waveform(), &waveform(), now, downAt, now, 1,
                                at != downAt);
    }

    juce::StringArray dragged;
};

// 48000 Hz, ten seconds in view (518401 samples over 494 pixels): a take from 1 s to 2 s has its
// lower box at x 45 to 90 and y 76 to 124.
TEST_F(WaveformTest, HitTestFindsTheConvertedFileInsideTheLowerBoxOnly)
{
    const auto file = writeTake("take_r1.wav");
    addConverted(48000, 48000, file);
    refresh();
    struct Case
    {
        int x, y;
        bool hit;
    };
    const Case cases[] = {{45, 76, true},   {90, 124, true}, {60, 100, true},  {44, 100, false},
                          {91, 100, false}, {60, 75, false}, {60, 125, false}, {60, 30, false}};
    for (const auto& c : cases)
        EXPECT_EQ(waveform().fileAt(c.x, c.y), c.hit ? file.getFullPathName() : juce::String())
            << c.x << "," << c.y;

    // At scale 2 the display is 988 wide: the box starts at 48000 * 988 / 518401 = 91.48.
    editor->setScale(2);
    EXPECT_EQ(waveform().fileAt(91, 152), file.getFullPathName());
    EXPECT_EQ(waveform().fileAt(90, 152), juce::String());
    EXPECT_EQ(waveform().fileAt(91, 151), juce::String());
}

TEST_F(WaveformTest, OnlyConvertedOrStaleTakesWithAFileOnDiskAreOffered)
{
    const auto file = writeTake("take_r2.wav");
    auto region = addConverted(48000, 48000, file);
    for (const auto& [state, offered] :
         {std::pair{RegionState::converted, true}, std::pair{RegionState::stale, true},
          std::pair{RegionState::queued, false}, std::pair{RegionState::converting, false},
          std::pair{RegionState::failed, false}})
    {
        region->state = state;
        refresh();
        EXPECT_EQ(waveform().fileAt(60, 100).isNotEmpty(), offered) << static_cast<int>(state);
    }
    region->state = RegionState::converted;
    refresh();
    EXPECT_EQ(waveform().fileAt(60, 100), file.getFullPathName());
    file.deleteFile();
    EXPECT_EQ(waveform().fileAt(60, 100), juce::String());
}

TEST_F(WaveformTest, ATinyTakeIsFourArtPixelsWideAndTheViewGrowsWithACapture)
{
    const auto file = writeTake("take_r3.wav");
    addConverted(96000, 1, file); // x0 = 96000 * 494 / 518401 = 91
    refresh();
    EXPECT_EQ(waveform().fileAt(94, 100), file.getFullPathName());
    EXPECT_EQ(waveform().fileAt(95, 100), juce::String());

    // A capture running to 20 s doubles the view: the take now starts at pixel 45.
    auto& recorder = processor->captureRecorder;
    recorder.startSample = 19 * 48000;
    recorder.samplesWritten = 48000;
    recorder.state = CaptureState::capturing;
    EXPECT_EQ(waveform().fileAt(94, 100), file.getFullPathName()) << "shown as of the last tick";
    refresh();
    EXPECT_EQ(waveform().fileAt(91, 100), juce::String());
    EXPECT_EQ(waveform().fileAt(45, 100), file.getFullPathName());
    EXPECT_EQ(waveform().fileAt(48, 100), file.getFullPathName());
    EXPECT_EQ(waveform().fileAt(49, 100), juce::String());
}

TEST_F(WaveformTest, ADragOfSixPixelsOffersExactlyTheFileOnceAndFiveOffersNothing)
{
    const auto file = writeTake("take_r4.wav");
    addConverted(48000, 48000, file);
    refresh();
    const juce::Point<float> down(60.0f, 100.0f);

    waveform().mouseDown(event(down, down));
    waveform().mouseDrag(event(down + juce::Point<float>(3.0f, 4.0f), down)); // 5 pixels
    waveform().mouseDrag(event(down + juce::Point<float>(0.0f, -5.4f), down));
    EXPECT_TRUE(dragged.isEmpty());
    waveform().mouseDrag(event(down + juce::Point<float>(4.3f, 4.3f), down)); // 6.08 rounds to 6
    ASSERT_EQ(dragged.size(), 1);
    EXPECT_EQ(dragged[0], file.getFullPathName());
    waveform().mouseDrag(event(down + juce::Point<float>(30.0f, 0.0f), down));
    EXPECT_EQ(dragged.size(), 1);

    // A new press starts over; one outside any converted box picks nothing.
    waveform().mouseDown(event(down, down));
    waveform().mouseDrag(event(down + juce::Point<float>(6.0f, 0.0f), down));
    EXPECT_EQ(dragged.size(), 2);
    const juce::Point<float> upper(60.0f, 30.0f);
    waveform().mouseDown(event(upper, upper));
    waveform().mouseDrag(event(upper + juce::Point<float>(20.0f, 0.0f), upper));
    EXPECT_EQ(dragged.size(), 2);
}

// A conversion that finishes while the button is held replaces the picked file, and the conversion
// thread deletes the replaced one just after, before or after the drag starts: the host is handed
// the take's current file instead, and the next conversion keeps whatever was handed. A take that
// a new capture has replaced hands nothing: its conversion may still finish and delete its file.
TEST_F(WaveformTest, ADragHandsOnlyAFileThatExistsAndThatTheNextConversionKeeps)
{
    enum class Meanwhile
    {
        nothing,
        convertedAndDeleted,
        convertedNotYetDeleted,
        replacedByACapture,
    };
    struct Case
    {
        Meanwhile meanwhile;
        int handed; // 0 the picked file, 1 its successor, -1 nothing
    };
    const Case cases[] = {{Meanwhile::nothing, 0},
                          {Meanwhile::convertedAndDeleted, 1},
                          {Meanwhile::convertedNotYetDeleted, 1},
                          {Meanwhile::replacedByACapture, -1}};

    auto& store = processor->regionStore;
    talmira::SettingsGeneration generation{0};
    // As the conversion thread settles a job, without deleting the file it replaced.
    const auto convert = [&](const talmira::RegionPtr& region, const juce::File& file)
    {
        return store.settle(store.beginJob(region, generation), talmira::JobOutcome::converted, generation,
                            {file.getFullPathName(), std::make_shared<juce::AudioBuffer<float>>(1, 16)});
    };
    const juce::Point<float> down(60.0f, 100.0f);
    for (const auto& c : cases)
    {
        const auto name = "drag_" + std::to_string(static_cast<int>(c.meanwhile));
        SCOPED_TRACE(name);
        const juce::File files[] = {writeTake(name + "_r1.wav"), writeTake(name + "_r2.wav"),
                                    writeTake(name + "_r3.wav")};
        store.removeAll();
        dragged.clear();
        const auto region = store.addRegion(48000, 48000, 48000.0, {});
        convert(region, files[0]);
        refresh();

        waveform().mouseDown(event(down, down));
        juce::File notYetDeleted;
        if (c.meanwhile == Meanwhile::convertedAndDeleted)
            convert(region, files[1]).superseded.deleteFile();
        else if (c.meanwhile == Meanwhile::convertedNotYetDeleted)
            notYetDeleted = convert(region, files[1]).superseded;
        else if (c.meanwhile == Meanwhile::replacedByACapture)
            store.addRegion(24000, 48000, 48000.0, {});
        waveform().mouseDrag(event(down + juce::Point<float>(6.0f, 0.0f), down));
        notYetDeleted.deleteFile();

        if (c.handed < 0)
        {
            EXPECT_TRUE(dragged.isEmpty());
            continue;
        }
        ASSERT_EQ(dragged.size(), 1);
        EXPECT_EQ(dragged[0], files[c.handed].getFullPathName());
        EXPECT_TRUE(juce::File(dragged[0]).existsAsFile());
        convert(region, files[2]).superseded.deleteFile();
        EXPECT_TRUE(juce::File(dragged[0]).existsAsFile()) << "kept through the next conversion";
    }
}

// Lane boxes as the display draws them: an outline of one art pixel in the state's colour, and the
// state's word centred in the lower box.
TEST_F(WaveformTest, LowerLaneShowsEachStateInItsColours)
{
    const juce::Colour white(0xffffffff), red(0xffe5484d);
    auto queued = processor->regionStore.addRegion(0, 96000, 48000.0, {});
    auto failed = processor->regionStore.addRegion(240000, 96000, 48000.0, {});
    failed->state = RegionState::failed;
    refresh();
    for (int s = 1; s <= 3; ++s)
    {
        SCOPED_TRACE("scale " + std::to_string(s));
        editor->setScale(s);
        const auto image = waveform().createComponentSnapshot(waveform().getLocalBounds(), true, 1.0f);
        const talmira::ui::WaveformGeometry geo{494 * s, 128 * s, s, 518401};
        for (const auto& [region, colour, word] :
             {std::tuple{queued, juce::Colour(0xb2ffffff), "QUEUED"}, std::tuple{failed, red, "FAILED"}})
        {
            const auto box = geo.lowerBox(region->start, region->length);
            // The outline is drawn over the display's transparent background: compare its alpha and
            // colour as composited onto nothing, away from the corners where two edges overlap.
            const auto outline = image.getPixelAt(box.getX() + 2 * s, box.getBottom() - 1);
            EXPECT_EQ(outline.getAlpha(), colour.getAlpha());
            EXPECT_EQ(outline.withAlpha(1.0f).getARGB() & 0xf0f0f0u,
                      colour.withAlpha(1.0f).getARGB() & 0xf0f0f0u);
            const auto textColour = region == queued ? white : red;
            const int x = box.getX() + box.getWidth() / 2 - talmira::ui::PixelFont::width(word, s) / 2;
            const int y = box.getY() + box.getHeight() / 2 - (7 * s) / 2;
            const auto& glyph = talmira::ui::PixelFont::glyphFor(word[0]);
            for (int r = 0; r < 7; ++r)
                for (int c = 0; c < 5; ++c)
                    if (glyph.rows[static_cast<std::size_t>(r)] & (16 >> c))
                    {
                        EXPECT_EQ(image.getPixelAt(x + c * s, y + r * s).getARGB() | 0xff000000u,
                                  textColour.getARGB())
                            << word << " row " << r << " column " << c;
                    }
        }
    }
}

// A converting box narrower than "PROCESSING" plus its margin shows only the percentage, in white;
// a wider one shows "PROCESSING" (pulsing, never below 40 %) above the percentage.
TEST_F(WaveformTest, ConvertingShowsItsPercentageAndWhenWideEnoughProcessing)
{
    auto narrow = processor->regionStore.addRegion(0, 63000, 48000.0, {});    // 60 pixels wide
    auto wide = processor->regionStore.addRegion(240000, 84000, 48000.0, {}); // 80 pixels wide
    for (auto& region : {narrow, wide})
    {
        region->state = RegionState::converting;
        region->progress = 0.5f;
    }
    refresh();
    const auto image = waveform().createComponentSnapshot(waveform().getLocalBounds(), true, 1.0f);
    const talmira::ui::WaveformGeometry geo{494, 128, 1, 518401};
    // Lit: white-dominant and at least as opaque as the text's own alpha (a ruler line or the
    // progress fill beneath only adds to it).
    const auto litAs = [&](int x, int y, const juce::String& text, juce::uint8 minAlpha)
    {
        for (int n = 0; n < text.length(); ++n)
        {
            const auto& glyph = talmira::ui::PixelFont::glyphFor(text[n]);
            for (int r = 0; r < 7; ++r)
                for (int c = 0; c < 5; ++c)
                    if (glyph.rows[static_cast<std::size_t>(r)] & (16 >> c))
                    {
                        const auto p = image.getPixelAt(x + 6 * n + c, y + r);
                        if (p.getAlpha() < minAlpha || p.getBrightness() < 0.85f)
                            return false;
                    }
        }
        return true;
    };

    const auto n = geo.lowerBox(narrow->start, narrow->length);
    ASSERT_EQ(n.getWidth(), 60);
    // The progress fill (0x40 accent) lies under the left half; the text is composited over it.
    EXPECT_TRUE(litAs(n.getCentreX() - talmira::ui::PixelFont::width("50%", 1) / 2,
                      n.getY() + n.getHeight() / 2 - 3, "50%", 0xff));

    EXPECT_FALSE(litAs(n.getX() + n.getWidth() / 2 - 29, n.getY() + n.getHeight() / 2 - 8, "P", 102));

    const auto w = geo.lowerBox(wide->start, wide->length);
    ASSERT_EQ(w.getWidth(), 80);
    const int middle = w.getY() + w.getHeight() / 2;
    EXPECT_TRUE(litAs(w.getX() + w.getWidth() / 2 - 29, middle - 8, "PROCESSING", 102));
    EXPECT_TRUE(litAs(w.getX() + w.getWidth() / 2 - talmira::ui::PixelFont::width("50%", 1) / 2, middle + 2,
                      "50%", 0xd9));
}

// A dry thumbnail is made once; a converted one is renewed only when the converted file's name
// changes, and a file that has gone from disk is not shown anew.
TEST_F(WaveformTest, ThumbnailsAreRenewedOnlyForANewConvertedFile)
{
    const auto dry = writeTake("capture_1.wav");
    auto region = processor->regionStore.addRegion(0, 48000, 48000.0, dry.getFullPathName());
    waveform().syncThumbnails(processor->getEditorStatus().regions);
    const auto* dryThumb = waveform().dryThumbnailOf(region->id);
    ASSERT_NE(dryThumb, nullptr);
    EXPECT_EQ(waveform().convertedThumbnailOf(region->id), nullptr) << "queued: nothing converted to show";

    const auto first = writeTake("capture_1_r1.wav");
    processor->regionStore.setConverted(*region, first.getFullPathName(),
                                        std::make_shared<juce::AudioBuffer<float>>(1, 16));
    region->state = RegionState::converted;
    waveform().syncThumbnails(processor->getEditorStatus().regions);
    const auto* converted = waveform().convertedThumbnailOf(region->id);
    ASSERT_NE(converted, nullptr);
    region->state = RegionState::stale;
    waveform().syncThumbnails(processor->getEditorStatus().regions);
    EXPECT_EQ(waveform().convertedThumbnailOf(region->id), converted) << "same name: kept";
    EXPECT_EQ(waveform().dryThumbnailOf(region->id), dryThumb);

    const auto second = writeTake("capture_1_r2.wav");
    processor->regionStore.setConverted(*region, second.getFullPathName(),
                                        std::make_shared<juce::AudioBuffer<float>>(1, 16));
    region->state = RegionState::converted;
    waveform().syncThumbnails(processor->getEditorStatus().regions);
    const auto* renewed = waveform().convertedThumbnailOf(region->id);
    EXPECT_NE(renewed, nullptr);
    EXPECT_NE(renewed, converted);

    const auto third = talmira::test::HeadlessJuceEnvironment::scratchHome().getChildFile("capture_1_r3.wav");
    processor->regionStore.setConverted(*region, third.getFullPathName(),
                                        std::make_shared<juce::AudioBuffer<float>>(1, 16));
    waveform().syncThumbnails(processor->getEditorStatus().regions);
    EXPECT_EQ(waveform().convertedThumbnailOf(region->id), renewed) << "a missing file is not shown anew";
}

} // namespace
