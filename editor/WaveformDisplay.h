#pragma once

// The timeline view inside the editor: the dry take of each region in the upper lane, the
// converted take or its conversion state in the lower lane, the take being captured, a time ruler
// and the host's play cursor. A converted take can be dragged out of the lower lane as a file. It
// shows the status record the editor hands it and reads nothing of the processor itself.
#include <JuceHeader.h>

#include "editor/WaveformGeometry.h"
#include "plugin/PluginProcessor.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace talmira::ui
{

class WaveformDisplay : public juce::Component, public juce::Timer
{
  public:
    WaveformDisplay();
    ~WaveformDisplay() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void timerCallback() override;

    // The converted file of the region whose lower-lane box holds the point, or empty.
    juce::String fileAt(int x, int y) const;

    // What to show from now on; the hit test maps the same view.
    void setStatus(std::shared_ptr<const EditorStatus> newStatus);

    void syncThumbnails(const std::vector<RegionStatus>& regions);
    std::unique_ptr<juce::AudioThumbnail> createThumbnail();
    void drawOutline(juce::Graphics& g, juce::Rectangle<int> r) const;

    void setPixelScale(int scale);
    int getPixelScale() const { return pixelScale; }

    // The thumbnails made for a region so far (null when none), for the tests.
    const juce::AudioThumbnail* dryThumbnailOf(int regionId) const;
    const juce::AudioThumbnail* convertedThumbnailOf(int regionId) const;

    // Where a drag hands its file; the framework's external drag unless a test puts itself here.
    std::function<void(const juce::String& file)> startFileDrag;
    // Asked at drag start for the file to hand out in place of the one picked from a region: one
    // that exists and that the plug-in will keep, as the host may keep it where it lies; empty for
    // no drag. Without it the picked file goes out as it is.
    std::function<juce::String(int32_t regionId, const juce::String& picked)> keepDraggedFile;

  private:
    struct ThumbnailEntry
    {
        std::unique_ptr<juce::AudioThumbnail> dryThumbnail;
        std::unique_ptr<juce::AudioThumbnail> convertedThumbnail;
        juce::String convertedPath;
    };

    WaveformGeometry geometry() const;
    // The region offering its converted file at the point, or null.
    const RegionStatus* regionAt(int x, int y) const;
    void paintRuler(juce::Graphics& g, const WaveformGeometry& geo) const;
    void paintRegion(juce::Graphics& g, const WaveformGeometry& geo, const RegionStatus& region,
                     ThumbnailEntry& entry);
    void paintConversionState(juce::Graphics& g, juce::Rectangle<int> box, RegionState state,
                              float progress) const;
    void paintCapture(juce::Graphics& g, const WaveformGeometry& geo) const;
    void drawCentredText(juce::Graphics& g, juce::Rectangle<int> box, juce::Colour colour,
                         const juce::String& text) const;

    juce::String pickedFile;
    int32_t pickedRegion = 0; // the id of the region pickedFile came from; ids start at 1
    bool dragStarted = false;
    std::shared_ptr<const EditorStatus> status = std::make_shared<const EditorStatus>();
    int pixelScale = 2;
    juce::AudioFormatManager formatManager;
    juce::AudioThumbnailCache thumbnailCache{64};
    std::map<int, ThumbnailEntry> thumbnails;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WaveformDisplay)
};

} // namespace talmira::ui
