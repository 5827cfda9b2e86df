// The editor headless, on a real processor whose timer and conversion thread are stopped, with the
// state set directly: layout at every scale, captions and status lines, and its pixels read back
// from snapshots against the art and the font tables.
#include "editor/EditorLayout.h"
#include "editor/PixelFont.h"
#include "editor/PluginEditor.h"
#include "editor/Resources.h"
#include "plugin/ModelFiles.h"
#include "plugin/PluginProcessor.h"

#include "tests/editor/EditorFixture.h"

#include <memory>
#include <set>

namespace
{

using talmira::CaptureState;
using talmira::RegionState;
using talmira::test::argbAt;

// Pixels are compared with this colour exactly, so text or bars drawn with smoothed edges would
// fail the checks that use it.
const juce::Colour kAccent(0xff7d7dff);

// Adds ways to put state straight into the processor and to read the editor's pixels back. Each
// test gets a fresh processor and editor from the base fixture, and since their timers are
// stopped, a change made here shows up only after refresh() or snapshot().
class EditorTest : public talmira::test::StoppedEditorTest
{
  protected:
    // Puts a region without a dry file into the store, then overwrites its state and progress as
    // the conversion would. The returned pointer shares the region with the store, so a test can
    // change its state later and see the effect at the next refresh.
    talmira::RegionPtr addRegion(juce::int64 start, juce::int64 length, RegionState state,
                                 float progress = 0.0f)
    {
        auto region = processor->regionStore.addRegion(start, length, 48000.0, {});
        region->state = state;
        region->progress = progress;
        return region;
    }

    // Takes the host's 0..1 form of the value, not the parameter's own units; a value in units has
    // to go through the parameter's range first.
    void setNormalised(const char* id, float value)
    {
        processor->parameters.getParameter(id)->setValueNotifyingHost(value);
    }

    // The tick comes first, so the picture shows the state the test has just set and not that of
    // an earlier tick. At factor 1.0 one image pixel is one component pixel, which lets the tests
    // use editor coordinates directly.
    juce::Image snapshot()
    {
        refresh();
        return editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    }
};

// Text drawn with the pixel font: every lit cell a full square of the colour, every unlit cell free
// of it.
::testing::AssertionResult pixelTextAt(const juce::Image& image, int x, int y, int cell, juce::Colour colour,
                                       const juce::String& text)
{
    for (int n = 0; n < text.length(); ++n)
    {
        const auto& glyph = talmira::ui::PixelFont::glyphFor(text[n]);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
            {
                // Each row is a 5 bit mask with the leftmost column in the highest bit: 16 >> 0
                // tests column 0 and 16 >> 4 tests column 4.
                const bool lit = glyph.rows[static_cast<std::size_t>(r)] & (16 >> c);
                for (int dy = 0; dy < cell; ++dy)
                    for (int dx = 0; dx < cell; ++dx)
                    {
                        // Characters advance by 6 cells, five for the glyph and one for the gap.
                        // With cell size 2 the second character therefore starts 12 pixels after
                        // the first. The gap column itself is not examined.
                        const int px = x + (6 * n + c) * cell + dx, py = y + r * cell + dy;
                        // Compares both ways: a lit cell in another colour fails, and so does an
                        // unlit cell in the text's colour. Any other background colour is
                        // accepted, so the text may stand on the art.
                        if ((image.getPixelAt(px, py) == colour) != lit)
                            return ::testing::AssertionFailure()
                                   << "\"" << text << "\" character " << n << " row " << r << " column " << c
                                   << " at " << px << "," << py << (lit ? " is not lit" : " is lit");
                    }
            }
    }
    return ::testing::AssertionSuccess();
}

// Text drawn with the atlas font at scale s from (x, y): every lit atlas pixel a block of the colour.
::testing::AssertionResult atlasTextAt(const juce::Image& image, int x, int y, int s, juce::Colour colour,
                                       const juce::String& text)
{
    const auto& atlas = talmira::skin::atlasImage();
    for (int n = 0; n < text.length(); ++n)
    {
        const auto& record = talmira::ui::AtlasFont::recordFor(text[n]);
        for (int ay = 0; ay < 8; ++ay)
            for (int ax = 0; ax < record.width; ++ax)
            {
                // Any alpha above zero counts as lit, because the atlas only supplies the shape
                // and the colour comes from the caller.
                const bool lit = atlas.getPixelAt(record.sourceX + ax, ay).getAlpha() != 0;
                for (int d = 0; d < s * s; ++d)
                {
                    // One counter walks the s by s block, with d % s as the column and d / s as
                    // the row. At scale 2, d = 3 is the lower right pixel.
                    const int px = x + ax * s + d % s, py = y + ay * s + d / s;
                    if (lit && image.getPixelAt(px, py) != colour)
                        return ::testing::AssertionFailure() << "\"" << text << "\" character " << n << " at "
                                                             << px << "," << py << " is not lit";
                    if (!lit && image.getPixelAt(px, py) == colour)
                        return ::testing::AssertionFailure() << "\"" << text << "\" character " << n << " at "
                                                             << px << "," << py << " is lit";
                }
            }
        // The advance comes from the character's record and is separate from the width that was
        // just compared, so the next glyph's place must not be worked out from the width.
        x += record.advance * s;
    }
    return ::testing::AssertionSuccess();
}

int atlasCentredX(const juce::String& text, juce::Rectangle<int> box, int s)
{
    // Halves the free space in art pixels and scales afterwards, so the text starts on a whole art
    // pixel. A 41 wide text in a 102 wide box starts 30 in, which is 60 at scale 2; centring after
    // scaling would give 61.
    return s * (box.getX() + (box.getWidth() - talmira::ui::AtlasFont::textWidth(text)) / 2);
}

TEST_F(EditorTest, StartsAtScaleOneAndEveryChildScalesWithIt)
{
    EXPECT_EQ(editor->getWidth(), 540);
    EXPECT_EQ(editor->getHeight(), 320);
    EXPECT_EQ(editor->getScale(), 1);
    EXPECT_FALSE(editor->isResizable());
    // The sequence goes up, back down to 1 and then out of range, so shrinking is covered too. The
    // last two values are clamped: 0 acts as 1 and 7 as 3.
    for (const int n : {2, 3, 1, 0, 7})
    {
        editor->setScale(n);
        const int s = talmira::ui::clampScale(n);
        SCOPED_TRACE("setScale " + std::to_string(n));
        EXPECT_EQ(editor->getScale(), s);
        EXPECT_EQ(editor->getBounds(), juce::Rectangle<int>(0, 0, 540 * s, 320 * s));
        EXPECT_EQ(editor->getWaveform().getPixelScale(), s);
        // Multiplying a rectangle by s scales its position as well as its size, so every child
        // keeps its place relative to the art.
        EXPECT_EQ(editor->getWaveform().getBounds(), juce::Rectangle<int>(23, 50, 494, 128) * s);
        EXPECT_EQ(editor->getCaptureButton().getBounds(), juce::Rectangle<int>(21, 195, 102, 77) * s);
        EXPECT_EQ(editor->getBypassButton().getBounds(), juce::Rectangle<int>(21, 284, 99, 21) * s);
        EXPECT_EQ(editor->getBrowseButton().getBounds(), juce::Rectangle<int>(477, 14, 44, 27) * s);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(editor->getKnob(i).getBounds(), juce::Rectangle<int>(141 + 68 * i, 211, 40, 40) * s);
        EXPECT_EQ(editor->getOutGainSlider().getBounds(), juce::Rectangle<int>(478, 212, 42, 78) * s);
    }
    EXPECT_EQ(editor->getCaptureButton().getTitle(), "Capture audio from the track");
    EXPECT_TRUE(editor->getBrowseButton().getTitle().isNotEmpty());
    EXPECT_TRUE(editor->getBypassButton().getClickingTogglesState());
}

// The captions follow the processor's state as of the last timer tick: one record per tick, taken
// whole, with the recorder's, the regions' and the engine's state.
TEST_F(EditorTest, CaptionsAndStatusLineFollowTheStatusOfTheLastTick)
{
    processor->engine.setStatusText("VOICE MODEL READY");
    auto& recorder = processor->captureRecorder;
    refresh();
    EXPECT_EQ(editor->captureCaption(), "CAPTURE");
    EXPECT_EQ(editor->captureSubCaption(), "THEN PLAY");
    EXPECT_EQ(editor->statusLine(), "PRESS CAPTURE - THEN PLAY YOUR TRACK");

    recorder.state = CaptureState::armed;
    EXPECT_EQ(editor->captureCaption(), "CAPTURE") << "nothing is read between ticks";
    refresh();
    EXPECT_EQ(editor->captureCaption(), "ARMED");
    EXPECT_EQ(editor->statusLine(), "ARMED - WAITING FOR TRANSPORT");

    recorder.state = CaptureState::capturing;
    // One sample short of 91 seconds at 48 kHz; the caption cuts the seconds and stays at 1:30.
    recorder.samplesWritten = 90 * 48000 + 47999;
    refresh();
    EXPECT_EQ(editor->captureCaption(), "STOP");
    EXPECT_EQ(editor->captureSubCaption(), "1:30");
    EXPECT_EQ(editor->statusLine(), "CAPTURING...");
    // The recorder goes back to idle so that the regions alone decide the captions from here on.
    recorder.state = CaptureState::idle;
    recorder.samplesWritten = 0;

    auto failed = addRegion(0, 48000, RegionState::failed);
    refresh();
    EXPECT_EQ(editor->captureCaption(), "CAPTURE");
    EXPECT_EQ(editor->statusLine(), "RENDER FAILED - VOICE MODEL READY");

    processor->engine.setStatusText("CONVERTING 45%");
    // The failed region is still in the store, but a conversion under way takes precedence over
    // it. Of the two converting regions the one further on, at 0.4567, supplies the percentage.
    auto converting = addRegion(100000, 48000, RegionState::converting, 0.4567f);
    addRegion(200000, 48000, RegionState::converting, 0.12f);
    refresh();
    EXPECT_EQ(editor->captureCaption(), "RE-CAPTURE");
    EXPECT_EQ(editor->captureSubCaption(), "PROC 45%");
    EXPECT_EQ(editor->statusLine(), "CONVERTING 45%");
    // A queued region no longer counts, although its progress is still 0.4567, so the caption
    // falls back to the other region's 12%.
    converting->state = RegionState::queued;
    refresh();
    EXPECT_EQ(editor->captureSubCaption(), "PROC 12%");

    processor->engine.setStatusText("VOICE MODEL READY");
    // The copied list holds pointers to the stored regions, so setting the state through it
    // changes what the processor reports.
    for (const auto& region : processor->regionStore.copyRegions())
        region->state = RegionState::converted;
    refresh();
    EXPECT_EQ(editor->captureCaption(), "RE-CAPTURE");
    EXPECT_EQ(editor->captureSubCaption(), "3 RGN");
    EXPECT_EQ(editor->statusLine(), "READY - 3 RGN - VOICE MODEL READY");
    juce::ignoreUnused(failed);
}

// Converted takes made at another rate than the host's stay silent, and the status line says why
// once they are done; the record carries the reason.
TEST_F(EditorTest, TakesAtAnotherRateThanTheHostsSayWhyTheyAreSilent)
{
    struct Case
    {
        std::vector<double> takeRates;
        double hostRate;
        // The number of segments expected in the playback snapshot, that is, the takes that are
        // heard at the host's rate.
        std::size_t playing;
        const char* line;
    };
    // Rates are compared with a tolerance: 48000.4 still plays at 48000, while 48000.5 does not.
    // One silent take is enough for the notice, even when another one plays, and silent takes at
    // two different rates are summed up as "OTHER RATES" without a number.
    const Case cases[] = {
        {{48000.0}, 44100.0, 0, "TAKES AT 48000 HZ - HOST AT 44100 HZ"},
        {{48000.0}, 48000.0, 1, "READY - 1 RGN - VOICE MODEL READY"},
        {{44100.0, 48000.0}, 44100.0, 1, "TAKES AT 48000 HZ - HOST AT 44100 HZ"},
        {{48000.0, 96000.0}, 44100.0, 0, "TAKES AT OTHER RATES - HOST AT 44100 HZ"},
        {{48000.5}, 48000.0, 0, "TAKES AT 48000.5 HZ - HOST AT 48000 HZ"},
        {{48000.4}, 48000.0, 1, "READY - 1 RGN - VOICE MODEL READY"},
    };
    processor->engine.setStatusText("VOICE MODEL READY");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        // The processor is shared by all the cases, so the takes of the previous one have to go
        // first.
        processor->regionStore.removeAll();
        juce::int64 start = 0;
        for (const double rate : c.takeRates)
        {
            processor->regionStore.restore(
                start, 4800, rate, {},
                {"/takes/converted.wav", std::make_shared<juce::AudioBuffer<float>>(1, 4800)},
                RegionState::converted);
            // The takes are 4800 samples long and start 48000 apart, so they don't overlap and
            // each playing one gives its own segment.
            start += 48000;
        }
        // Preparing comes after the takes are in the store, so the snapshot examined below
        // reflects both these takes and this host rate.
        processor->prepareToPlay(c.hostRate, 512);
        ASSERT_NE(processor->playbackSnapshot, nullptr);
        EXPECT_EQ(processor->playbackSnapshot->segments.size(), c.playing) << "the rule itself stays";
        // The expected notice follows from the line: a line that begins with "TAKES" is the notice
        // itself, and in the other cases the notice must be empty rather than merely hidden.
        const bool silent = juce::String(c.line).startsWith("TAKES");
        EXPECT_EQ(processor->getEditorStatus().rateNotice, juce::String(silent ? c.line : ""));
        refresh();
        EXPECT_EQ(editor->statusLine(), juce::String(c.line));
    }
}

// The record holds copies, in start order, of everything the editor and the waveform display show.
TEST_F(EditorTest, StatusRecordCopiesTheProcessorsState)
{
    // The file is never created here; the record must carry the path as it was set, whether or not
    // a model exists there.
    const auto model = talmira::test::HeadlessJuceEnvironment::scratchHome().getChildFile("alto.onnx");
    processor->engine.setModelPath(model.getFullPathName());
    processor->engine.setStatusText("VOICE MODEL READY");
    // The region with the later start is added first, so the order checked below can't come from
    // the order of insertion.
    auto later = processor->regionStore.addRegion(96000, 4800, 48000.0, "/takes/capture_2.wav");
    auto first = processor->regionStore.addRegion(0, 4800, 48000.0, "/takes/capture_1.wav");
    processor->regionStore.setConverted(*first, "/takes/capture_1_r1.wav",
                                        std::make_shared<juce::AudioBuffer<float>>(1, 16));
    first->state = RegionState::converted;
    first->progress = 1.0f;
    later->state = RegionState::converting;
    later->progress = 0.25f;
    auto& recorder = processor->captureRecorder;
    recorder.startSample = 200000;
    recorder.samplesWritten = 480;
    recorder.sampleRate = 44100.0;
    processor->currentSampleRate = 44100.0;
    processor->hostPosition = 1234;

    const auto s = processor->getEditorStatus();
    // One region is converted and the other is still converting; the unfinished one decides the
    // overall status.
    EXPECT_EQ(s.status, talmira::ProcessorStatus::converting);
    EXPECT_EQ(s.statusText, "VOICE MODEL READY");
    EXPECT_EQ(s.modelPath, model.getFullPathName());
    EXPECT_EQ(s.captureState, CaptureState::idle);
    // The capture's start and length are reported even though the recorder is idle.
    EXPECT_EQ(s.captureStart, 200000);
    EXPECT_EQ(s.samplesWritten, 480);
    EXPECT_EQ(s.captureSampleRate, 44100.0);
    EXPECT_EQ(s.currentSampleRate, 44100.0);
    EXPECT_EQ(s.hostPosition, 1234);
    ASSERT_EQ(s.regions.size(), 2u);
    EXPECT_EQ(s.regions[0].id, first->id);
    EXPECT_EQ(s.regions[0].dryFile, "/takes/capture_1.wav");
    EXPECT_EQ(s.regions[0].convertedFile, "/takes/capture_1_r1.wav");
    EXPECT_EQ(s.regions[0].state, RegionState::converted);
    EXPECT_EQ(s.regions[1].id, later->id);
    EXPECT_EQ(s.regions[1].start, 96000);
    EXPECT_EQ(s.regions[1].length, 4800);
    EXPECT_EQ(s.regions[1].state, RegionState::converting);
    EXPECT_EQ(s.regions[1].progress, 0.25f);
}

// The areas the editor paints over the art, in base pixels.
juce::RectangleList<int> liveAreas()
{
    juce::RectangleList<int> live;
    // The two rectangles given in numbers are the gain meter and its text. The meter's 17 bars are
    // 2 high and 4 apart, from y 220 to the last one at 284, which makes the area 26 by 66.
    for (const auto& r : {talmira::ui::kWaveformBox, talmira::ui::kModelBox, talmira::ui::kCaptureBox,
                          talmira::ui::kBypassBox, talmira::ui::kStatusBox,
                          juce::Rectangle<int>(485, 220, 26, 66), juce::Rectangle<int>(478, 292, 40, 7)})
        live.add(r);
    for (int i = 0; i < 5; ++i)
    {
        live.add(talmira::ui::knobBox(i));
        live.add({talmira::ui::kKnobValueX[static_cast<std::size_t>(i)] - 20, 258, 40, 14});
    }
    return live;
}

// Outside the areas the editor paints over, every pixel is the base art enlarged; the editor as it
// looks at each scale is saved for a person to look at.
TEST_F(EditorTest, PanelOutsideItsLiveAreasIsTheArtEnlargedAtEveryScale)
{
    const auto& base = talmira::skin::baseImage();
    const auto live = liveAreas();
    for (int s = 1; s <= 3; ++s)
    {
        editor->setScale(s);
        const auto image = snapshot();
        int differing = 0, compared = 0;
        for (int y = 0; y < 320 * s; ++y)
            for (int x = 0; x < 540 * s; ++x)
                if (!live.containsPoint({x / s, y / s}))
                {
                    ++compared;
                    differing += argbAt(image, x, y) != argbAt(base, x / s, y / s);
                }
        EXPECT_EQ(differing, 0) << "scale " << s;
        // Guards against an empty result: if the live areas grew to cover the panel, zero
        // differences would mean nothing. At least a third of the pixels must really have been
        // compared.
        EXPECT_GT(compared, 540 * 320 * s * s / 3);
        const auto file =
            talmira::test::testOutputFolder().getChildFile("editor_scale" + juce::String(s) + ".png");
        EXPECT_TRUE(talmira::test::savePng(image, file)) << file.getFullPathName();
    }
}

// A host's content scale (HiDPI) reaches the editor as a scale transform over its own UI scale. The
// pictures stay nearest-pixel under it: the panel holds only the art's own colours, and at a whole
// host scale the panel, the knob dots and the badge are exact enlargements.
TEST_F(EditorTest, PicturesStayNearestPixelUnderAHostScale)
{
    const auto& base = talmira::skin::baseImage();
    const auto& dot = talmira::skin::knobImage();
    const auto& logo = talmira::skin::logoImage();
    std::set<juce::uint32> artColours;
    for (int y = 0; y < base.getHeight(); ++y)
        for (int x = 0; x < base.getWidth(); ++x)
            artColours.insert(argbAt(base, x, y));
    const auto live = liveAreas();
    // With every knob at its middle the dots sit at known places, which the check of the dots
    // further down relies on.
    for (const auto* id : talmira::ui::kKnobParameters)
        setNormalised(id, 0.5f);
    // Under any transform other than a translation the renderer clips through an edge table, which
    // holds every edge short of the clip's right limit by 1/256 pixel: the last device column of a
    // clip (the window's, the waveform display's) is drawn at 255/256 coverage whatever is drawn
    // there. That column is left out; everything else must be the art itself.
    constexpr int lostColumn = 1;
    for (const int uiScale : {1, 2})
        for (const float hostScale : {2.0f, 1.5f})
        {
            SCOPED_TRACE("scale " + std::to_string(uiScale) + ", host scale " + std::to_string(hostScale));
            editor->setScale(uiScale);
            refresh();
            const auto image = editor->createComponentSnapshot(editor->getLocalBounds(), true, hostScale);
            // Both scales multiply, so UI scale 2 under host scale 1.5 gives 3 device pixels for
            // each art pixel.
            const float f = hostScale * static_cast<float>(uiScale); // device pixels per art pixel
            int foreign = 0, differing = 0, compared = 0;
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth() - lostColumn; ++x)
                {
                    // Art pixels whose every device pixel lies inside them, away from the live areas.
                    const int ax = static_cast<int>(static_cast<float>(x) / f);
                    const int ay = static_cast<int>(static_cast<float>(y) / f);
                    // Looks at the 3 by 3 block around the art pixel. At a factor of 1.5 an art
                    // pixel's edge can fall inside a device pixel, so art pixels right next to a
                    // live area are left out as well.
                    if (live.intersectsRectangle({ax - 1, ay - 1, 3, 3}))
                        continue;
                    ++compared;
                    const auto colour = argbAt(image, x, y);
                    // This holds at every host scale: a blended pixel would nearly always be a
                    // colour the art doesn't have. The exact comparison below is made only at host
                    // scale 2, where the expected source pixel is clear.
                    foreign += artColours.count(colour) == 0;
                    if (hostScale == 2.0f)
                        differing += colour != argbAt(base, ax, ay);
                }
            EXPECT_EQ(foreign, 0) << "pixels in colours the art does not hold";
            EXPECT_EQ(differing, 0);
            EXPECT_GT(compared, image.getWidth() * image.getHeight() / 3);
            if (hostScale != 2.0f)
                continue;

            // Device pixels for each picture pixel at host scale 2: 2 at UI scale 1 and 4 at UI
            // scale 2.
            const int d = 2 * uiScale;
            // The picture drawn at (left, top), its first `width` device columns.
            const auto exactWhereOpaque = [&](const juce::Image& picture, int left, int top, int width)
            {
                int wrong = 0;
                for (int y = 0; y < picture.getHeight() * d; ++y)
                    for (int x = 0; x < width; ++x)
                        if (const auto p = argbAt(picture, x / d, y / d); p != 0)
                            wrong += argbAt(image, left + x, top + y) != p;
                return wrong;
            };
            for (int i = 0; i < 5; ++i)
            {
                // The box is already in editor pixels at this UI scale, so only the host's factor
                // of 2 is still to be applied.
                const auto box = talmira::ui::knobDotBounds(i, 0.5f, uiScale, 5, 5);
                EXPECT_EQ(exactWhereOpaque(dot, 2 * box.getX(), 2 * box.getY(), box.getWidth() * 2), 0)
                    << "knob " << i;
            }
            // The badge runs past the display's right edge, where it is clipped.
            EXPECT_EQ(exactWhereOpaque(logo, (23 + 455) * d, (50 + 92) * d, (494 - 455) * d - lostColumn), 0)
                << "badge";
            if (uiScale == 1)
            {
                const auto file = talmira::test::testOutputFolder().getChildFile("editor_host_scale2.png");
                EXPECT_TRUE(talmira::test::savePng(image, file)) << file.getFullPathName();
            }
        }
}

TEST_F(EditorTest, KnobDotsSitWhereTheValuesPointAtEveryScale)
{
    const auto& base = talmira::skin::baseImage();
    const auto& dot = talmira::skin::knobImage();
    for (const float value : {0.0f, 0.5f, 1.0f})
    {
        for (const auto* id : talmira::ui::kKnobParameters)
            setNormalised(id, value);
        for (int s = 1; s <= 3; ++s)
        {
            editor->setScale(s);
            const auto image = snapshot();
            for (int i = 0; i < 5; ++i)
            {
                SCOPED_TRACE("knob " + std::to_string(i) + " at " + std::to_string(value) + ", scale " +
                             std::to_string(s));
                // The box is the dot's 5 by 5 picture enlarged s times, so dividing by s inside it
                // gives the picture's own pixel.
                const auto box = talmira::ui::knobDotBounds(i, value, s, 5, 5);
                int differing = 0;
                for (int y = 0; y < box.getHeight(); ++y)
                    for (int x = 0; x < box.getWidth(); ++x)
                    {
                        const auto d = argbAt(dot, x / s, y / s);
                        const int px = box.getX() + x, py = box.getY() + y;
                        // Where the dot's picture is transparent, the art behind it must show
                        // unchanged. A dot left over from the previous value or drawn one pixel
                        // off would therefore be counted too.
                        differing += argbAt(image, px, py) != (d != 0 ? d : argbAt(base, px / s, py / s));
                    }
                EXPECT_EQ(differing, 0);
            }
        }
    }
    // The middle points straight up: the dot's centre at (161, 221).
    EXPECT_EQ(talmira::ui::knobDotBounds(0, 0.5f, 1, 5, 5).getCentre(), juce::Point<int>(161, 221));
}

TEST_F(EditorTest, TextsReadBackAtTheirPlacesAndColours)
{
    processor->engine.setStatusText("VOICE MODEL READY");
    // The parameter takes a 0..1 value, so -12 is converted through its range first. The gain
    // below is set the same way to -0.04, which has to appear as "0.0DB" without a minus sign.
    processor->parameters.getParameter("pitch")->setValueNotifyingHost(
        processor->parameters.getParameterRange("pitch").convertTo0to1(-12.0f));
    processor->parameters.getParameter("outgain")->setValueNotifyingHost(
        processor->parameters.getParameterRange("outgain").convertTo0to1(-0.04f));
    // A path to a file that doesn't exist, so the model box must show "SELECT MODEL" and not the
    // file's name.
    const auto deleted = talmira::test::HeadlessJuceEnvironment::scratchHome().getChildFile("gone.onnx");
    processor->engine.setModelPath(deleted.getFullPathName());
    for (int s = 1; s <= 3; ++s)
    {
        SCOPED_TRACE("scale " + std::to_string(s));
        editor->setScale(s);
        auto image = snapshot();
        // Centres in enlarged pixels with whole-number halves, unlike atlasCentredX, which centres
        // in art pixels. The expected positions must round the same way as the drawing, or the
        // text would be one pixel off at odd sizes.
        const auto centred = [s](const juce::String& text, int centreX)
        { return centreX * s - talmira::ui::PixelFont::width(text, s) / 2; };

        EXPECT_TRUE(
            pixelTextAt(image, 195 * s + (276 * s) / 2 - talmira::ui::PixelFont::width("SELECT MODEL", s) / 2,
                        15 * s + (24 * s) / 2 - (7 * s) / 2, s, kAccent, "SELECT MODEL"));
        // Only the first knob was set above; the other four texts are the values a new processor
        // starts with.
        const char* values[] = {"-12ST", "0.00", "0.75", "0.33", "100%"};
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(pixelTextAt(image,
                                    centred(values[i], talmira::ui::kKnobValueX[static_cast<std::size_t>(i)]),
                                    260 * s + (11 * s) / 2 - (7 * s) / 2, s, kAccent, values[i]));
        // Five characters take 5 * 6 - 1 = 29 pixels. In the 40 wide area they start 5 in, at x
        // 483, and that art position is then scaled.
        EXPECT_TRUE(pixelTextAt(image, s * ((40 - 29) / 2 + 478), 292 * s, s, kAccent, "0.0DB"));
        const juce::String status = "PRESS CAPTURE - THEN PLAY YOUR TRACK";
        EXPECT_TRUE(pixelTextAt(image, 139 * s + (318 * s) / 2 - talmira::ui::PixelFont::width(status, s) / 2,
                                284 * s + (21 * s) / 2 - (7 * s) / 2, s, kAccent, status));
        EXPECT_TRUE(atlasTextAt(image, atlasCentredX("CAPTURE", talmira::ui::kCaptureBox, s), 220 * s, s,
                                juce::Colours::white, "CAPTURE"));
        EXPECT_TRUE(atlasTextAt(image, atlasCentredX("THEN PLAY", talmira::ui::kCaptureBox, s), 239 * s, s,
                                juce::Colours::white, "THEN PLAY"));
        EXPECT_TRUE(atlasTextAt(image, atlasCentredX("BYPASS", talmira::ui::kBypassBox, s), 290 * s, s,
                                juce::Colours::black, "BYPASS"));
    }

    // While capturing the caption turns red; the bypass label takes the accent when on.
    processor->captureRecorder.state = CaptureState::capturing;
    // Sets the button's look without notifying its listeners, since only the colour of the label
    // is tested.
    editor->getBypassButton().setToggleState(true, juce::dontSendNotification);
    editor->setScale(2);
    const auto image = snapshot();
    EXPECT_TRUE(atlasTextAt(image, atlasCentredX("STOP", talmira::ui::kCaptureBox, 2), 440, 2,
                            juce::Colour(0xffe5484d), "STOP"));
    EXPECT_TRUE(
        atlasTextAt(image, atlasCentredX("BYPASS", talmira::ui::kBypassBox, 2), 580, 2, kAccent, "BYPASS"));
}

TEST_F(EditorTest, MeterShowsOneBarPerSeventeenthOfTheGain)
{
    for (const float value : {0.0f, 0.5f, 1.0f})
    {
        setNormalised("outgain", value);
        for (int s = 1; s <= 3; ++s)
        {
            editor->setScale(s);
            const auto image = snapshot();
            int bars = 0;
            for (int i = 0; i < 17; ++i)
            {
                // A bar counts only when all of its 26 by 2 art pixels, enlarged, have the accent
                // colour. Bar 0 is the lowest, at y 284, and each further one lies 4 higher, up to
                // bar 16 at y 220.
                bool full = true;
                for (int y = 0; y < 2 * s; ++y)
                    for (int x = 0; x < 26 * s; ++x)
                        full = full && image.getPixelAt(485 * s + x, (284 - 4 * i) * s + y) == kAccent;
                bars += full;
            }
            EXPECT_EQ(bars, talmira::ui::meterBars(value)) << value << " at scale " << s;
        }
    }
    // Fixes one count as a plain number, since the loop compares the picture only with the
    // function that the layout tests cover.
    EXPECT_EQ(talmira::ui::meterBars(0.5f), 9);
}

struct MenuItem
{
    int id;
    juce::String text;
    bool ticked;
    // Member-by-member equality lets whole menus be compared as vectors, including their order.
    bool operator==(const MenuItem&) const = default;
};

std::vector<MenuItem> itemsOf(const juce::PopupMenu& menu)
{
    std::vector<MenuItem> items;
    // A separator becomes an item with id 0 and the text "--", so its position in the menu is
    // compared along with the real items.
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (!it.getItem().isSeparator)
            items.push_back({it.getItem().itemID, it.getItem().text, it.getItem().isTicked});
        else
            items.push_back({0, "--", false});
    return items;
}

// The Models folder of the scratch home: base models left out, checkpoints labelled, the current
// model ticked, a current model elsewhere appended, and a deleted one neither listed nor named.
TEST_F(EditorTest, ModelMenuListsVoiceModelsWithLabelsAndTheCurrentOne)
{
    // The folder lies in the scratch home of the test process, which other tests in the same
    // process share, so the listed models are removed again at the end.
    const auto models = talmira::getDataFolder().getChildFile("Models");
    ASSERT_TRUE(models.createDirectory());
    for (const char* base : {"rmvpe.onnx", "ContentVec_768l12.onnx", "hubert_base.onnx"})
        models.getChildFile(base).replaceWithText("x");
    models.getChildFile("alto.onnx").replaceWithText("x");
    // The text is no valid checkpoint, so the menu must still list the file but label it as
    // unreadable. The fixture copied next is a real checkpoint, whose label shows its version and
    // rate.
    models.getChildFile("broken.pth").replaceWithText("not a zip");
    ASSERT_TRUE(juce::File(TALMIRA_FIXTURES_DIR "/checkpoints/voice_v2_40k.pth")
                    .copyFileTo(models.getChildFile("my_voice.pth")));
    const auto elsewhere = talmira::test::HeadlessJuceEnvironment::scratchHome().getChildFile("tenor.onnx");
    elsewhere.replaceWithText("x");

    const auto path = [&](const char* name) { return models.getChildFile(name).getFullPathName(); };
    processor->engine.setModelPath(path("alto.onnx"));
    refresh();
    auto paths = editor->modelMenuPaths();
    juce::StringArray expected;
    expected.add(path("alto.onnx"));
    expected.add(path("broken.pth"));
    expected.add(path("my_voice.pth"));
    EXPECT_EQ(paths, expected);
    // Ids are the positions in the path list plus one, so id 2 stands for paths[1]. The entry for
    // loading from disk has the fixed id 9999, far from the numbered ones, and a separator stands
    // before it when models are listed.
    EXPECT_EQ(itemsOf(editor->modelMenu(paths)),
              (std::vector<MenuItem>{{1, "alto.onnx", true},
                                     {2, "broken.pth   [UNREADABLE]", false},
                                     {3, "my_voice.pth   [V2 40K]", false},
                                     {0, "--", false},
                                     {9999, "Load model from disk...", false}}));

    processor->engine.setModelPath(elsewhere.getFullPathName());
    refresh();
    paths = editor->modelMenuPaths();
    ASSERT_EQ(paths.size(), 4);
    // A current model outside the folder goes after the sorted ones and gets the next id, 4, with
    // the tick.
    EXPECT_EQ(paths[3], elsewhere.getFullPathName());
    EXPECT_EQ(itemsOf(editor->modelMenu(paths))[3], (MenuItem{4, "tenor.onnx", true}));

    // No refresh follows the deletion, so the shorter list shows that the files are looked up
    // whenever the menu's paths are asked for. The engine still holds the deleted path, which is
    // why its display name is checked as well.
    elsewhere.deleteFile();
    EXPECT_EQ(editor->modelMenuPaths().size(), 3);
    EXPECT_EQ(talmira::ui::modelDisplayName(processor->engine.getModelPath()), "SELECT MODEL");

    for (const char* name : {"alto.onnx", "broken.pth", "my_voice.pth"})
        models.getChildFile(name).deleteFile();
    // The base models are still in the folder, yet the menu holds just the disk entry, without a
    // separator.
    EXPECT_EQ(itemsOf(editor->modelMenu(editor->modelMenuPaths())),
              (std::vector<MenuItem>{{9999, "Load model from disk...", false}}));
}

TEST(EditorChooser, PatternsMatchModelFilesInAnyCase)
{
    const auto patterns =
        juce::StringArray::fromTokens(talmira::TalmiraAudioProcessorEditor::modelFilePatterns(), ";", "");
    // Every mix of upper and lower case has its own pattern: the four letters of "onnx" give 16
    // and the three of "pth" give 8.
    EXPECT_EQ(patterns.size(), 16 + 8);
    for (const char* name : {"a.onnx", "B.ONNX", "c.OnNx", "d.pth", "E.PTH", "f.Pth"})
    {
        bool matched = false;
        // The second argument turns off case folding in the match, so "c.OnNx" passes only if the
        // list really holds that spelling.
        for (const auto& p : patterns)
            matched = matched || juce::String(name).matchesWildcard(p, false);
        EXPECT_TRUE(matched) << name;
    }
    // Near misses: a model name with a further extension, a shorter extension and an unrelated
    // one. None of the 24 patterns may accept them.
    for (const char* name : {"a.onnx.bak", "b.pt", "c.index"})
        for (const auto& p : patterns)
            EXPECT_FALSE(juce::String(name).matchesWildcard(p, false)) << name << " " << p;
}

} // namespace
