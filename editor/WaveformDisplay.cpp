#include "editor/WaveformDisplay.h"

#include "editor/PixelFont.h"
#include "editor/Resources.h"
#include "plugin/ModelFiles.h"

#include <algorithm>
#include <cmath>

namespace talmira::ui
{

namespace
{

const juce::Colour kRulerColour(0xff5f6e6b);
const juce::Colour kLabelColour(0xffdce4e2);
const juce::Colour kWhite(0xffffffff);
const juce::Colour kStaleOutline(0x80ffffff);
const juce::Colour kProgressFill(0x407d7dff);
const juce::Colour kPendingOutline(0xb2ffffff);
const juce::Colour kPercentColour(0xd9ffffff);
const juce::Colour kFailedColour(0xffe5484d);
const juce::Colour kCaptureFill(0x26e5484d);
const juce::Colour kCaptureOutline(0xffe5484d);
const juce::Colour kCursorColour(0xd9ffffff);

// A stale region still has converted audio, so it is drawn and can be dragged like a current one.
bool isShownConverted(RegionState state)
{
    return state == RegionState::converted || state == RegionState::stale;
}

// The end of the take being captured, when one is being drawn; -1 otherwise.
juce::int64 captureEnd(const EditorStatus& status)
{
    const auto state = status.captureState;
    if ((state != CaptureState::capturing && state != CaptureState::finished) || status.captureStart < 0)
        return -1;
    return status.captureStart + status.samplesWritten;
}

} // namespace

WaveformDisplay::WaveformDisplay()
{
    formatManager.registerBasicFormats();
    setOpaque(false);
    startFileDrag = [this](const juce::String& file)
    { juce::DragAndDropContainer::performExternalDragDropOfFiles({file}, false, this, nullptr); };
    startTimer(50);
}

WaveformDisplay::~WaveformDisplay() = default;

void WaveformDisplay::setPixelScale(int scale)
{
    pixelScale = scale;
    repaint();
}

void WaveformDisplay::setStatus(std::shared_ptr<const EditorStatus> newStatus)
{
    if (newStatus != nullptr)
        status = std::move(newStatus);
}

WaveformGeometry WaveformDisplay::geometry() const
{
    juce::int64 lastEnd = captureEnd(*status);
    for (const auto& region : status->regions)
        lastEnd = std::max<juce::int64>(lastEnd, region.start + region.length);
    return {getWidth(), getHeight(), pixelScale,
            waveformViewLength(status->currentSampleRate, std::max<juce::int64>(lastEnd, 0))};
}

// The four bars lie inside the rectangle, so an outline never spills into a neighbouring region or
// over the lane's edge.
void WaveformDisplay::drawOutline(juce::Graphics& g, juce::Rectangle<int> r) const
{
    const int ps = pixelScale;
    g.fillRect(r.getX(), r.getY(), r.getWidth(), ps);
    g.fillRect(r.getX(), r.getBottom() - ps, r.getWidth(), ps);
    g.fillRect(r.getX(), r.getY(), ps, r.getHeight());
    g.fillRect(r.getRight() - ps, r.getY(), ps, r.getHeight());
}

void WaveformDisplay::drawCentredText(juce::Graphics& g, juce::Rectangle<int> box, juce::Colour colour,
                                      const juce::String& text) const
{
    const int ps = pixelScale;
    PixelFont::draw(g, box.getX() + box.getWidth() / 2 - PixelFont::width(text, ps) / 2,
                    box.getY() + box.getHeight() / 2 - (7 * ps) / 2, ps, colour, text);
}

void WaveformDisplay::paint(juce::Graphics& g)
{
    const auto geo = geometry();
    paintRuler(g, geo);

    const int ps = pixelScale;
    g.setColour(kRulerColour);
    g.fillRect(0, geo.half(), geo.width, ps);
    PixelFont::draw(g, 4 * ps, 4 * ps, ps, kLabelColour, "ORG");
    PixelFont::draw(g, 4 * ps, geo.half() + 4 * ps, ps, kLabelColour, "CNV");

    syncThumbnails(status->regions);
    for (const auto& region : status->regions)
        paintRegion(g, geo, region, thumbnails[region.id]);
    paintCapture(g, geo);

    {
        juce::Graphics::ScopedSaveState saved(g);
        const auto& logo = skin::logoImage();
        skin::drawEnlarged(g, logo, 455 * ps, 92 * ps, ps);
    }

    const auto position = status->hostPosition;
    if (position >= 0)
    {
        g.setColour(kCursorColour);
        g.fillRect(geo.pixelOf(position), 0, ps, geo.height);
    }
}

void WaveformDisplay::paintRuler(juce::Graphics& g, const WaveformGeometry& geo) const
{
    const double rate = std::max(status->currentSampleRate, 1.0);
    const int step = rulerStepSeconds(rate, geo.width, geo.viewLength, pixelScale);
    const int ps = pixelScale;
    for (juce::int64 t = step; static_cast<double>(t) * rate < static_cast<double>(geo.viewLength); t += step)
    {
        const int x = geo.pixelOf(static_cast<juce::int64>(static_cast<double>(t) * rate));
        g.setColour(kRulerColour);
        g.fillRect(x, 0, ps, geo.height);
        PixelFont::draw(
            g, x + 2 * ps, 2 * ps, ps, kLabelColour,
            juce::String::formatted("%d:%02d", static_cast<int>(t / 60), static_cast<int>(t % 60)));
    }
}

void WaveformDisplay::paintRegion(juce::Graphics& g, const WaveformGeometry& geo, const RegionStatus& region,
                                  ThumbnailEntry& entry)
{
    const auto upper = geo.upperBox(region.start, region.length);
    g.setColour(kWhite);
    drawOutline(g, upper);
    if (entry.dryThumbnail != nullptr && entry.dryThumbnail->getTotalLength() > 0.0)
    {
        g.setColour(kWhite);
        entry.dryThumbnail->drawChannel(g, geo.inner(upper), 0.0, entry.dryThumbnail->getTotalLength(), 0,
                                        0.9f);
    }

    const auto lower = geo.lowerBox(region.start, region.length);
    const auto state = region.state;
    if (isShownConverted(state))
    {
        g.setColour(state == RegionState::converted ? kWhite : kStaleOutline);
        drawOutline(g, lower);
        if (entry.convertedThumbnail != nullptr && entry.convertedThumbnail->getTotalLength() > 0.0)
        {
            g.setColour(kWhite);
            entry.convertedThumbnail->drawChannel(g, geo.inner(lower), 0.0,
                                                  entry.convertedThumbnail->getTotalLength(), 0, 0.9f);
        }
        return;
    }
    paintConversionState(g, lower, state, region.progress);
}

void WaveformDisplay::paintConversionState(juce::Graphics& g, juce::Rectangle<int> box, RegionState state,
                                           float progress) const
{
    const int ps = pixelScale;
    // Converted and stale regions have been handled by the caller, so whatever is neither queued
    // nor converting is shown as failed.
    if (state != RegionState::queued && state != RegionState::converting)
    {
        g.setColour(kFailedColour);
        drawOutline(g, box);
        drawCentredText(g, box, kFailedColour, "FAILED");
        return;
    }
    // A queued region gets an empty bar whatever progress it holds. For a converting one the fill
    // is a share of the width: 0.25 of 200 pixels is 50.
    const float p = state == RegionState::queued ? 0.0f : progress;
    g.setColour(kProgressFill);
    g.fillRect(box.getX(), box.getY(), std::max(static_cast<int>(static_cast<float>(box.getWidth()) * p), 0),
               box.getHeight());
    g.setColour(kPendingOutline);
    drawOutline(g, box);
    if (state == RegionState::queued)
    {
        drawCentredText(g, box, kWhite, "QUEUED");
        return;
    }
    const auto percent = juce::String(static_cast<int>(p * 100.0f)) + "%";
    // The word PROCESSING has 10 characters and is 6 x 10 - 1 = 59 cells wide; with 8 cells to
    // spare that makes 67. A narrower box shows the percentage alone.
    if (box.getWidth() < 67 * ps)
    {
        drawCentredText(g, box, kWhite, percent);
        return;
    }
    // The sine is first mapped to 0..1 and then to 0.4..1, so the word never fades out. One cycle
    // lasts 2.4 s: at 0 s the strength is 0.7, at 0.6 s it is 1, at 1.8 s it is 0.4.
    const double t = juce::Time::getMillisecondCounterHiRes() / 1000.0;
    const float pulse =
        (static_cast<float>(std::sin(t * juce::MathConstants<double>::twoPi / 2.4)) * 0.5f + 0.5f) * 0.6f +
        0.4f;
    // Steps through 1, 2 and 3 dots, 0.45 s each: at 1.0 s, 1.0 / 0.45 cuts to 2, which gives 3
    // dots.
    const int dots = static_cast<int>(t / 0.45) % 3 + 1;
    const int centreX = box.getX() + box.getWidth() / 2;
    const int middleY = box.getY() + box.getHeight() / 2;
    // Centred by the 59 cells of the word without its dots, so the word stands still while they
    // come and go.
    PixelFont::draw(g, centreX - (59 * ps) / 2, middleY - 8 * ps, ps,
                    kWhite.withAlpha(static_cast<juce::uint8>(std::lround(255.0f * pulse))),
                    "PROCESSING" + juce::String::repeatedString(".", dots));
    PixelFont::draw(g, centreX - PixelFont::width(percent, ps) / 2, middleY + 2 * ps, ps, kPercentColour,
                    percent);
}

void WaveformDisplay::paintCapture(juce::Graphics& g, const WaveformGeometry& geo) const
{
    const auto state = status->captureState;
    const auto start = status->captureStart;
    const auto written = status->samplesWritten;
    if ((state != CaptureState::capturing && state != CaptureState::finished) || start < 0 || written <= 0)
        return;
    const auto box = geo.upperBox(start, written);
    g.setColour(kCaptureFill);
    g.fillRect(box);
    g.setColour(kCaptureOutline);
    drawOutline(g, box);
}

void WaveformDisplay::syncThumbnails(const std::vector<RegionStatus>& regions)
{
    for (const auto& region : regions)
    {
        auto& entry = thumbnails[region.id];
        if (entry.dryThumbnail == nullptr && namesExistingFile(region.dryFile))
        {
            entry.dryThumbnail = createThumbnail();
            // The thumbnail owns its source.
            entry.dryThumbnail->setSource(
                std::make_unique<juce::FileInputSource>(juce::File(region.dryFile)).release());
        }
        if (!isShownConverted(region.state))
            continue;
        const auto& converted = region.convertedFile;
        if (converted.isEmpty() || !namesExistingFile(converted))
            continue;
        if (converted != entry.convertedPath)
        {
            entry.convertedThumbnail = createThumbnail();
            entry.convertedThumbnail->setSource(
                std::make_unique<juce::FileInputSource>(juce::File(converted)).release());
            entry.convertedPath = converted;
        }
    }
}

// Looks the id up without adding an entry. Null means either an unknown region or one whose
// thumbnail has not been made yet.
const juce::AudioThumbnail* WaveformDisplay::dryThumbnailOf(int regionId) const
{
    const auto it = thumbnails.find(regionId);
    return it == thumbnails.end() ? nullptr : it->second.dryThumbnail.get();
}

const juce::AudioThumbnail* WaveformDisplay::convertedThumbnailOf(int regionId) const
{
    const auto it = thumbnails.find(regionId);
    return it == thumbnails.end() ? nullptr : it->second.convertedThumbnail.get();
}

// One thumbnail point covers 256 source samples. The format manager and the cache are shared by
// all thumbnails of this view.
std::unique_ptr<juce::AudioThumbnail> WaveformDisplay::createThumbnail()
{
    return std::make_unique<juce::AudioThumbnail>(256, formatManager, thumbnailCache);
}

const RegionStatus* WaveformDisplay::regionAt(int x, int y) const
{
    const auto geo = geometry();
    for (const auto& region : status->regions)
    {
        if (!isShownConverted(region.state) || !namesExistingFile(region.convertedFile))
            continue;
        if (geo.lowerBox(region.start, region.length).contains(x, y))
            return &region;
    }
    return nullptr;
}

juce::String WaveformDisplay::fileAt(int x, int y) const
{
    const auto* region = regionAt(x, y);
    return region == nullptr ? juce::String() : region->convertedFile;
}

void WaveformDisplay::mouseDown(const juce::MouseEvent& e)
{
    const auto* region = regionAt(e.x, e.y);
    pickedFile = region == nullptr ? juce::String() : region->convertedFile;
    pickedRegion = region == nullptr ? 0 : region->id;
    dragStarted = false;
}

void WaveformDisplay::mouseDrag(const juce::MouseEvent& e)
{
    if (dragStarted || pickedFile.isEmpty() || e.getDistanceFromDragStart() < 6)
        return;
    dragStarted = true;
    // A conversion finishing while the button was held may have replaced the picked file, and
    // deleted it or be about to.
    const auto file = keepDraggedFile ? keepDraggedFile(pickedRegion, pickedFile) : pickedFile;
    if (file.isNotEmpty() && startFileDrag)
        startFileDrag(file);
}

void WaveformDisplay::timerCallback()
{
    repaint();
}

} // namespace talmira::ui
