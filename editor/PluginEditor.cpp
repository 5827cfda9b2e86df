/*
 * Draws the plugin's panel and connects its controls to the processor. A timer fetches a status
 * snapshot about 15 times a second, shares it with the waveform view and repaints; paint then
 * builds the picture from that snapshot, the current parameter values and the rules in
 * talmira::ui. User actions go the other way: buttons, menus and the file dialog call the
 * processor, and their effect shows up with a later snapshot. Layout is held in base pixels and
 * multiplied by one whole-number scale, which has to be set before the children are placed. Menus
 * and the dialog answer asynchronously, so their callbacks first check that the editor still
 * exists.
 */
#include "editor/PluginEditor.h"

#include "editor/EditorLayout.h"
#include "editor/PixelFont.h"
#include "editor/Resources.h"
#include "plugin/ModelFiles.h"
#include "plugin/PluginProcessor.h"

namespace talmira
{

namespace
{

const juce::Colour kAccent(0xff7d7dff);
const juce::Colour kWhite(0xffffffff);
const juce::Colour kRed(0xffe5484d);
const juce::Colour kCaptionShadow(0xff5050a8);
const juce::Colour kBlack(0xff000000);
const juce::Colour kBypassShadow(0x46000000);

constexpr int kBrowseItem = 1;
// Must stay clear of the model entries, whose ids in modelMenu run from 1 to the number of paths.
constexpr int kLoadFromDiskItem = 9999;

juce::Rectangle<int> scaled(juce::Rectangle<int> r, int s)
{
    return {r.getX() * s, r.getY() * s, r.getWidth() * s, r.getHeight() * s};
}

} // namespace

TalmiraAudioProcessorEditor::TalmiraAudioProcessorEditor(TalmiraAudioProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p)
{
    setLookAndFeel(&skin);
    addAndMakeVisible(waveform);
    // The host may keep a dragged file where it lies: a newer conversion must not delete it.
    waveform.keepDraggedFile = [&p = processor](int32_t regionId, const juce::String& picked)
    { return p.keepConvertedFile(regionId, picked); };

    addAndMakeVisible(captureButton);
    captureButton.setTitle("Capture audio from the track");
    captureButton.onClick = [this] { processor.toggleCapture(); };

    addAndMakeVisible(bypassButton);
    bypassButton.setClickingTogglesState(true);
    // Without such a parameter the button is left unattached; the knobs and the gain slider below
    // follow the same rule, and normalisedValue and rawValue then read 0.
    if (processor.parameters.getParameter("bypass") != nullptr)
        bypassAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
            processor.parameters, "bypass", bypassButton);

    addAndMakeVisible(browseButton);
    browseButton.setTitle("Voice model menu");
    browseButton.onClick = [this] { showBrowseMenu(); };

    for (std::size_t i = 0; i < knobs.size(); ++i)
    {
        auto& knob = knobs[i];
        knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
        addAndMakeVisible(knob);
        const char* id = ui::kKnobParameters[i];
        if (processor.parameters.getParameter(id) != nullptr)
            knobAttachments[i] = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
                processor.parameters, id, knob);
        // The pointer dot and the value text are painted by the editor and not by the slider, so a
        // change has to repaint the whole panel.
        knob.onValueChange = [this] { repaint(); };
    }

    outGainSlider.setSliderStyle(juce::Slider::LinearVertical);
    outGainSlider.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    addAndMakeVisible(outGainSlider);
    if (processor.parameters.getParameter("outgain") != nullptr)
        outGainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
            processor.parameters, "outgain", outGainSlider);
    outGainSlider.onValueChange = [this] { repaint(); };

    // The first snapshot must exist before anything is painted or a menu is opened, because paint,
    // the captions and the model menu dereference status without a null check. The timer starts
    // last, once the children have their bounds.
    takeStatus();
    setScale(1);
    setResizable(false, false);
    startTimer(66);
}

// Lets go of the skin while it is still alive: it is a member and is destroyed after this body,
// and JUCE requires that no component still uses a LookAndFeel when it is deleted.
TalmiraAudioProcessorEditor::~TalmiraAudioProcessorEditor()
{
    setLookAndFeel(nullptr);
}

// Gives the value on the parameter's 0 to 1 scale, which places the dots and the meter bars;
// rawValue gives it in the parameter's own units for the texts.
float TalmiraAudioProcessorEditor::normalisedValue(const char* id) const
{
    auto* parameter = processor.parameters.getParameter(id);
    return parameter != nullptr ? parameter->getValue() : 0.0f;
}

float TalmiraAudioProcessorEditor::rawValue(const char* id) const
{
    auto* value = processor.parameters.getRawParameterValue(id);
    return value != nullptr ? value->load() : 0.0f;
}

// scale is stored before setSize, because setSize calls resized, which reads it. A request for 5
// is clamped to 3 and gives a 1620 x 960 panel. When the size does not change, resized is not
// called, and the repaint still redraws the panel.
void TalmiraAudioProcessorEditor::setScale(int n)
{
    scale = ui::clampScale(n);
    waveform.setPixelScale(scale);
    setSize(ui::kPanelWidth * scale, ui::kPanelHeight * scale);
    repaint();
}

void TalmiraAudioProcessorEditor::resized()
{
    const int s = scale;
    waveform.setBounds(scaled(ui::kWaveformBox, s));
    captureButton.setBounds(scaled(ui::kCaptureBox, s));
    bypassButton.setBounds(scaled(ui::kBypassBox, s));
    browseButton.setBounds(scaled(ui::kBrowseBox, s));
    for (int i = 0; i < ui::kKnobCount; ++i)
        knobs[static_cast<std::size_t>(i)].setBounds(scaled(ui::knobBox(i), s));
    outGainSlider.setBounds(scaled(ui::kOutGainBox, s));
}

juce::String TalmiraAudioProcessorEditor::formatMinutesSeconds(juce::int64 samples, double sampleRate)
{
    return ui::formatMinutesSeconds(samples, sampleRate);
}

juce::String TalmiraAudioProcessorEditor::captureCaption() const
{
    return ui::captureCaption(*status);
}

juce::String TalmiraAudioProcessorEditor::captureSubCaption() const
{
    return ui::captureSubCaption(*status);
}

juce::String TalmiraAudioProcessorEditor::statusLine() const
{
    return ui::statusLine(*status);
}

// Replaces the whole snapshot instead of editing it, so the editor and the waveform view work from
// the same unchanging state, and anyone still holding the old pointer keeps a valid object.
void TalmiraAudioProcessorEditor::takeStatus()
{
    status = std::make_shared<const EditorStatus>(processor.getEditorStatus());
    waveform.setStatus(status);
}

// Paints from back to front: the background picture first, then the knob dots and the texts over
// it. JUCE paints the child components after this method, so they land on top.
void TalmiraAudioProcessorEditor::paint(juce::Graphics& g)
{
    const int s = scale;
    skin::drawEnlarged(g, skin::baseImage(), 0, 0, s);

    const auto& dot = skin::knobImage();
    for (int i = 0; i < ui::kKnobCount; ++i)
    {
        const auto bounds =
            ui::knobDotBounds(i, normalisedValue(ui::kKnobParameters[static_cast<std::size_t>(i)]), s,
                              dot.getWidth(), dot.getHeight());
        skin::drawEnlarged(g, dot, bounds.getX(), bounds.getY(), s);
    }

    const auto name = ui::modelDisplayName(status->modelPath);
    // Centred by hand in display pixels, where 7 is the glyph height in cells. Unlike the status
    // line, a name wider than the box is neither scrolled nor shortened here.
    ui::PixelFont::draw(
        g, ui::kModelBox.getX() * s + (ui::kModelBox.getWidth() * s) / 2 - ui::PixelFont::width(name, s) / 2,
        ui::kModelBox.getY() * s + (ui::kModelBox.getHeight() * s) / 2 - (7 * s) / 2, s, kAccent, name);

    const bool capturing = status->status == ProcessorStatus::capturing;
    ui::AtlasFont::drawCentred(g, captureCaption(), ui::kCaptureBox, 220, s, capturing ? kRed : kWhite,
                               kCaptionShadow);
    ui::AtlasFont::drawCentred(g, captureSubCaption(), ui::kCaptureBox, 239, s, kWhite, kCaptionShadow);
    ui::AtlasFont::drawCentred(g, "BYPASS", ui::kBypassBox, 290, s,
                               bypassButton.getToggleState() ? kAccent : kBlack, kBypassShadow);

    paintValues(g);
    paintMeter(g);
    ui::PixelFont::drawFitted(g, scaled(ui::kStatusBox, s), s, kAccent, statusLine());
}

// Centres each text on its knob's kKnobValueX. At scale 1 "0ST" is 6 x 3 - 1 = 17 pixels wide, so
// under the first knob it starts at 162 - 8 = 154.
void TalmiraAudioProcessorEditor::paintValues(juce::Graphics& g) const
{
    const int s = scale;
    for (int i = 0; i < ui::kKnobCount; ++i)
    {
        const auto text = ui::knobValueText(i, rawValue(ui::kKnobParameters[static_cast<std::size_t>(i)]));
        ui::PixelFont::draw(
            g, ui::kKnobValueX[static_cast<std::size_t>(i)] * s - ui::PixelFont::width(text, s) / 2,
            260 * s + (11 * s) / 2 - (7 * s) / 2, s, kAccent, text);
    }
}

void TalmiraAudioProcessorEditor::paintMeter(juce::Graphics& g) const
{
    const int s = scale;
    const int bars = ui::meterBars(normalisedValue("outgain"));
    g.setColour(kAccent);
    // Bars stack upwards, 2 pixels high and 4 apart: the first lies at y 284 and the seventeenth
    // at 220.
    for (int i = 0; i < bars; ++i)
        g.fillRect(485 * s, (284 - 4 * i) * s, 26 * s, 2 * s);

    const auto text = ui::gainText(rawValue("outgain"));
    // The offset is worked out in base pixels and scaled afterwards, so halving loses the same
    // fraction at each size. "-6.0DB" is 35 wide, which gives (40 - 35) / 2 = 2 and a start at 480
    // times the scale.
    const int baseWidth = text.isEmpty() ? 0 : 6 * text.length() - 1;
    ui::PixelFont::draw(g, s * ((40 - baseWidth) / 2 + 478), 292 * s, s, kAccent, text);
}

void TalmiraAudioProcessorEditor::mouseUp(const juce::MouseEvent& e)
{
    if (e.mods.isRightButtonDown())
    {
        juce::Component::SafePointer<TalmiraAudioProcessorEditor> safe(this);
        const auto at = e.getScreenPosition();
        ui::sizeMenu(scale).showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea({at.x, at.y, 1, 1}),
                                          [safe](int result)
                                          {
                                              // A dismissed menu returns 0, which the range check
                                              // turns away.
                                              if (safe != nullptr && result >= 1 && result <= ui::kMaxScale)
                                                  safe->setScale(result);
                                          });
        return;
    }
    if (ui::inModelBox(e.x, e.y, scale))
        showModelMenu();
}

// Lists the voice models found, plus the current one when it exists but lies elsewhere, so that
// the menu has an entry to tick for it.
juce::StringArray TalmiraAudioProcessorEditor::modelMenuPaths() const
{
    juce::StringArray paths;
    for (const auto& file : listVoiceModels())
        paths.add(file.getFullPathName());
    const auto& current = status->modelPath;
    if (namesExistingFile(current) && !paths.contains(current))
        paths.add(current);
    return paths;
}

juce::PopupMenu TalmiraAudioProcessorEditor::modelMenu(const juce::StringArray& paths) const
{
    const auto& current = status->modelPath;
    juce::PopupMenu menu;
    for (int i = 0; i < paths.size(); ++i)
    {
        auto text = ui::fileNameOf(paths[i]);
        const auto label = modelLabel(juce::File(paths[i]));
        if (label.isNotEmpty())
            text << "   [" << label << "]";
        // Ids start at 1 because JUCE reports 0 for a menu closed without a choice; showModelMenu
        // subtracts the 1 again.
        menu.addItem(i + 1, text, true, paths[i] == current);
    }
    if (!paths.isEmpty())
        menu.addSeparator();
    menu.addItem(kLoadFromDiskItem, "Load model from disk...", true, false);
    return menu;
}

void TalmiraAudioProcessorEditor::showModelMenu()
{
    // The callback keeps its own copy of this list, so the chosen id still points at the path that
    // was shown even if the folder or the status changes while the menu is open.
    const auto paths = modelMenuPaths();
    juce::Component::SafePointer<TalmiraAudioProcessorEditor> safe(this);
    const auto area = localAreaToGlobal(scaled(ui::kModelBox, scale));
    modelMenu(paths).showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea(area),
                                   [safe, paths](int result)
                                   {
                                       if (safe == nullptr)
                                           return;
                                       if (result == kLoadFromDiskItem)
                                           safe->launchModelBrowser();
                                       else if (result >= 1 && result <= paths.size())
                                           safe->processor.setModelPath(paths[result - 1]);
                                   });
}

void TalmiraAudioProcessorEditor::showBrowseMenu()
{
    juce::PopupMenu menu;
    menu.addItem(kBrowseItem, "Load model from disk...", true, false);
    juce::Component::SafePointer<TalmiraAudioProcessorEditor> safe(this);
    const auto area = localAreaToGlobal(scaled(ui::kBrowseBox, scale));
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea(area),
                       [safe](int result)
                       {
                           if (safe != nullptr && result == kBrowseItem)
                               safe->launchModelBrowser();
                       });
}

// Spells out each mix of upper and lower case, so that a file matches even where patterns are
// case-sensitive. Each bit of mask raises one letter: for "onnx", mask 5 sets bits 0 and 2 and
// gives "*.OnNx". The two extensions make 16 + 8 = 24 patterns, and one more letter in an
// extension doubles its share.
juce::String TalmiraAudioProcessorEditor::modelFilePatterns()
{
    juce::StringArray patterns;
    for (const juce::String extension : {"onnx", "pth"})
    {
        const int n = extension.length();
        for (int mask = 0; mask < (1 << n); ++mask)
        {
            juce::String pattern = "*.";
            for (int i = 0; i < n; ++i)
            {
                const auto c = extension[i];
                pattern += juce::String::charToString(
                    (mask >> i) & 1 ? juce::CharacterFunctions::toUpperCase(c) : c);
            }
            patterns.add(pattern);
        }
    }
    return patterns.joinIntoString(";");
}

void TalmiraAudioProcessorEditor::launchModelBrowser()
{
    // Kept in a member because the dialog outlives this call, and destroying the FileChooser would
    // close it.
    fileChooser = std::make_unique<juce::FileChooser>(
        "Select an RVC voice model", getDataFolder().getChildFile("Models"), modelFilePatterns(), true);
    juce::Component::SafePointer<TalmiraAudioProcessorEditor> safe(this);
    fileChooser->launchAsync(juce::FileBrowserComponent::openMode |
                                 juce::FileBrowserComponent::canSelectFiles,
                             [safe](const juce::FileChooser& chooser)
                             {
                                 const auto path = chooser.getResult().getFullPathName();
                                 // A cancelled dialog yields an empty File, so the path has to
                                 // name an existing file before the model is changed.
                                 if (safe != nullptr && namesExistingFile(path))
                                     safe->processor.setModelPath(path);
                             });
}

// Polling is what moves the capture time and the conversion progress on screen. The repaint is
// needed even when the status is unchanged, because a long status line scrolls by the clock each
// time it is drawn.
void TalmiraAudioProcessorEditor::timerCallback()
{
    takeStatus();
    repaint();
}

} // namespace talmira
