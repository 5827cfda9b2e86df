#pragma once

// The plug-in's window: a 540 x 320 pixel-art panel enlarged by a whole-number scale of 1 to 3.
// Every control lies invisibly over the art; every 66 ms the editor takes one status record from the
// processor and paints what the user sees from it.
#include <JuceHeader.h>

#include "editor/Skin.h"
#include "editor/WaveformDisplay.h"

#include <array>
#include <memory>

namespace talmira
{

class TalmiraAudioProcessor;
struct EditorStatus;

class TalmiraAudioProcessorEditor : public juce::AudioProcessorEditor, public juce::Timer
{
  public:
    explicit TalmiraAudioProcessorEditor(TalmiraAudioProcessor& processor);
    ~TalmiraAudioProcessorEditor() override;

    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // Of the last status record.
    juce::String captureCaption() const;
    juce::String captureSubCaption() const;
    juce::String statusLine() const;
    static juce::String formatMinutesSeconds(juce::int64 samples, double sampleRate);

    void showModelMenu();
    void showBrowseMenu();
    void launchModelBrowser();
    void setScale(int n);
    int getScale() const { return scale; }

    // The model menu's entries (full paths) as showModelMenu offers them, by the last status record.
    juce::StringArray modelMenuPaths() const;
    juce::PopupMenu modelMenu(const juce::StringArray& paths) const;

    // The chooser's patterns: "*.onnx;*.pth" in every mix of case, since the platform's own
    // matching is case-sensitive where the model files' names need not be.
    static juce::String modelFilePatterns();

    ui::WaveformDisplay& getWaveform() { return waveform; }
    skin::ArtButton& getCaptureButton() { return captureButton; }
    skin::ArtButton& getBypassButton() { return bypassButton; }
    skin::ArtButton& getBrowseButton() { return browseButton; }
    juce::Slider& getKnob(int i) { return knobs[static_cast<std::size_t>(i)]; }
    juce::Slider& getOutGainSlider() { return outGainSlider; }

  private:
    // Takes the processor's status record, for the editor and its waveform display alike.
    void takeStatus();
    float normalisedValue(const char* id) const;
    float rawValue(const char* id) const;
    void paintValues(juce::Graphics& g) const;
    void paintMeter(juce::Graphics& g) const;

    TalmiraAudioProcessor& processor;
    skin::SkinLookAndFeel skin;
    int scale = 2;
    ui::WaveformDisplay waveform;
    skin::ArtButton captureButton{"capture"};
    skin::ArtButton bypassButton{"bypass"};
    skin::ArtButton browseButton{"browse"};
    std::array<juce::Slider, 5> knobs;
    juce::Slider outGainSlider;
    std::array<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>, 5> knobAttachments;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> outGainAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypassAttachment;
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::shared_ptr<const EditorStatus> status;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TalmiraAudioProcessorEditor)
};

} // namespace talmira
