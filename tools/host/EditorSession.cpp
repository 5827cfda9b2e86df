#include "tools/host/EditorSession.h"

#include "tools/host/HostHarness.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace kestahost
{

namespace
{

constexpr int kBlockSize = 512;

// Where the editor's parts are, in base pixels of its 540 x 320 panel at scale 1.
const juce::Point<int> kCaptureButton{72, 233};
const juce::Point<int> kPitchKnob{161, 231};
// The first pixel of the lower-lane box of a take that starts at the timeline's start: its top
// edge, inside the waveform display at (23, 50), 76 pixels down the display.
const juce::Point<int> kFirstConvertedEdge{23 + 4, 50 + 76};

enum class TakeState
{
    pending,
    converted,
    failed
};

// A converted take's box is outlined in opaque white, a failed one in red; a queued or converting
// one in translucent white.
TakeState takeStateOnScreen(const VirtualDisplay& display)
{
    const auto pixel = display.grab({kFirstConvertedEdge.x, kFirstConvertedEdge.y, 1, 1}).getPixelAt(0, 0);
    if (pixel == juce::Colours::white)
        return TakeState::converted;
    if (pixel == juce::Colour(0xffe5484d))
        return TakeState::failed;
    return TakeState::pending;
}

// The take read from its file; a mono file feeds every input channel.
struct Take
{
    std::unique_ptr<juce::AudioFormatReader> reader;

    Source source(juce::int64 start, juce::int64 length, bool realTime) const
    {
        Timeline t;
        t.start = start;
        t.length = length;
        t.blockSize = kBlockSize;
        const auto began = std::chrono::steady_clock::now();
        const double rate = reader->sampleRate;
        return [this, inner = timeline(t), began, rate, start,
                realTime](Block& block, juce::AudioBuffer<float>& buffer) mutable
        {
            if (!inner(block, buffer))
                return false;
            if (block.position < reader->lengthInSamples)
                reader->read(&buffer, 0, block.numSamples, block.position, true, true);
            if (realTime) // a user's transport runs in real time, and so the recorder is fed
                std::this_thread::sleep_until(
                    began + std::chrono::microseconds(static_cast<juce::int64>(
                                static_cast<double>(block.position - start) * 1.0e6 / rate)));
            return true;
        };
    }
};

bool writeMix(Harness& host, const Take& take, const juce::File& file, int channels)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    if (stream->openedOk())
        writer.reset(juce::WavAudioFormat().createWriterFor(stream.get(), take.reader->sampleRate,
                                                            static_cast<unsigned>(channels), 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns the stream now
    return host.play(
        take.source(0, take.reader->lengthInSamples, false),
        [&](const Block& block, const juce::AudioBuffer<float>& out)
        { writer->writeFromAudioSampleBuffer(out, 0, block.numSamples); },
        10 * 60 * 1000);
}

juce::AudioProcessorParameter* findParameterByName(juce::AudioPluginInstance& instance,
                                                   const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName(64) == name)
            return parameter;
    return nullptr;
}

bool savePng(const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream(image, out);
}

} // namespace

int runEditorSession(juce::AudioPluginInstance& instance, VirtualDisplay& display, const SessionFiles& files,
                     int timeoutSeconds)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    Take take{std::unique_ptr<juce::AudioFormatReader>(formats.createReaderFor(files.take))};
    if (take.reader == nullptr)
    {
        std::fprintf(stderr, "cannot read %s\n", files.take.getFullPathName().toRawUTF8());
        return 1;
    }
    if (!instance.hasEditor())
    {
        std::fprintf(stderr, "the plug-in has no editor\n");
        return 1;
    }

    Harness host(instance);
    host.prepare(take.reader->sampleRate, kBlockSize);
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance.createEditorIfNeeded());
    if (editor == nullptr)
    {
        std::fprintf(stderr, "the plug-in gave no editor\n");
        return 1;
    }
    editor->setTopLeftPosition(0, 0);
    editor->addToDesktop(0);
    editor->setVisible(true);
    Harness::pump(1500);
    std::printf("editor open on display %s (%d x %d)\n", display.name().c_str(), editor->getWidth(),
                editor->getHeight());

    // Turn the pitch knob up a few semitones, so that the converted take differs from the dry one
    // even when only the placeholder conversion is at hand.
    display.drag(kPitchKnob, kPitchKnob - juce::Point<int>(0, 30));
    Harness::pump(300);
    if (auto* pitch = findParameterByName(instance, "Pitch"))
        std::printf("pitch knob turned to %s semitones\n", pitch->getCurrentValueAsText().toRawUTF8());

    display.click(kCaptureButton.x, kCaptureButton.y);
    Harness::pump(300);
    std::printf("capture clicked; playing %.1f s of %s\n",
                static_cast<double>(take.reader->lengthInSamples) / take.reader->sampleRate,
                files.take.getFileName().toRawUTF8());
    if (!host.play(take.source(0, take.reader->lengthInSamples, true), {}, 10 * 60 * 1000))
        return 1;
    display.click(kCaptureButton.x, kCaptureButton.y);
    Harness::pump(200);
    // The transport runs on a moment after the click, so that the recorder sees it.
    host.play(take.source(take.reader->lengthInSamples, 4 * kBlockSize, true));
    std::printf("capture clicked again; waiting up to %d s for the conversion\n", timeoutSeconds);

    auto state = TakeState::pending;
    Harness::pumpUntil([&] { return (state = takeStateOnScreen(display)) != TakeState::pending; },
                       timeoutSeconds * 1000);
    int result = 0;
    if (state == TakeState::converted)
        std::printf("the take is converted\n");
    else if (state == TakeState::failed)
    {
        std::fprintf(stderr, "the conversion failed\n");
        result = 1;
    }
    else
    {
        std::fprintf(stderr, "the conversion did not finish within %d s\n", timeoutSeconds);
        result = 3;
    }

    if (!writeMix(host, take, files.mix, instance.getTotalNumOutputChannels()))
    {
        std::fprintf(stderr, "cannot write %s\n", files.mix.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf("played the track back into %s\n", files.mix.getFullPathName().toRawUTF8());
    Harness::pump(300);
    if (!savePng(display.grab(editor->getScreenBounds()), files.screenshot))
    {
        std::fprintf(stderr, "cannot write %s\n", files.screenshot.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf("screenshot of the editor: %s\n", files.screenshot.getFullPathName().toRawUTF8());
    editor->removeFromDesktop();
    editor.reset();
    instance.releaseResources();
    return result;
}

} // namespace kestahost
