// kesta-host [BUNDLE] [--process IN.wav OUT.wav] [--editor TAKE.wav MIX.wav SHOT.png [SECONDS]]
// Loads the plug-in bundle through the framework's VST3 hosting, prints what a host sees, and with
// --process plays IN.wav through it (transport playing from sample 0) into a 32-bit float OUT.wav.
// With --editor it works a session through the plug-in's editor as a user would (on a virtual
// display when DISPLAY names none): pitch knob up, capture, play, stop, wait for the conversion
// (SECONDS, 300 by default), play back into MIX.wav, and a screenshot of the editor in SHOT.png.
#include <JuceHeader.h>

#include "tools/host/EditorSession.h"
#include "tools/host/HostHarness.h"
#include "tools/host/VirtualDisplay.h"

#include <cstdio>
#include <memory>
#include <string>

namespace
{

constexpr int kBlockSize = 512;

void printIdentity(const juce::PluginDescription& d, juce::AudioPluginInstance& instance)
{
    std::printf("name: %s\nvendor: %s\nversion: %s\ncategory: %s\nformat: %s\n", d.name.toRawUTF8(),
                d.manufacturerName.toRawUTF8(), d.version.toRawUTF8(), d.category.toRawUTF8(),
                d.pluginFormatName.toRawUTF8());
    for (const bool isInput : {true, false})
        for (int i = 0; i < instance.getBusCount(isInput); ++i)
        {
            const auto* bus = instance.getBus(isInput, i);
            std::printf("%s bus %d: \"%s\" %s\n", isInput ? "input" : "output", i, bus->getName().toRawUTF8(),
                        bus->getCurrentLayout().getDescription().toRawUTF8());
        }
}

int processFile(juce::AudioPluginInstance& instance, const juce::File& in, const juce::File& out)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(in));
    if (reader == nullptr)
    {
        std::fprintf(stderr, "cannot read %s\n", in.getFullPathName().toRawUTF8());
        return 1;
    }
    const int channels = instance.getTotalNumOutputChannels();
    out.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(out);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    if (stream->openedOk())
        writer.reset(juce::WavAudioFormat().createWriterFor(stream.get(), reader->sampleRate,
                                                            (unsigned)channels, 32, {}, 0));
    if (writer == nullptr)
    {
        std::fprintf(stderr, "cannot write %s\n", out.getFullPathName().toRawUTF8());
        return 1;
    }
    stream.release(); // the writer owns the stream now

    // A transport playing from sample 0; a mono file feeds every input channel.
    kestahost::Harness host(instance);
    host.prepare(reader->sampleRate, kBlockSize);
    kestahost::Timeline timeline;
    timeline.length = reader->lengthInSamples;
    timeline.blockSize = kBlockSize;
    auto source = [&, inner = kestahost::timeline(timeline)](kestahost::Block& block,
                                                             juce::AudioBuffer<float>& buffer) mutable
    {
        if (!inner(block, buffer))
            return false;
        reader->read(&buffer, 0, block.numSamples, block.position, true, true);
        return true;
    };
    const bool written = host.play(
        source,
        [&](const kestahost::Block& block, const juce::AudioBuffer<float>& out)
        { writer->writeFromAudioSampleBuffer(out, 0, block.numSamples); },
        24 * 3600 * 1000);
    instance.releaseResources();
    if (!written)
        return 1;
    std::printf("processed %lld samples at %.0f Hz into %s\n", (long long)reader->lengthInSamples,
                reader->sampleRate, out.getFullPathName().toRawUTF8());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    juce::String bundle = KESTA_VST3_BUNDLE;
    juce::String inPath, outPath, takePath, mixPath, shotPath;
    int timeoutSeconds = 300;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--process" && i + 2 < argc)
        {
            inPath = argv[++i];
            outPath = argv[++i];
        }
        else if (arg == "--editor" && i + 3 < argc)
        {
            takePath = argv[++i];
            mixPath = argv[++i];
            shotPath = argv[++i];
            if (i + 1 < argc && juce::String(argv[i + 1]).containsOnly("0123456789"))
                timeoutSeconds = juce::String(argv[++i]).getIntValue();
        }
        else if (arg.rfind("--", 0) != 0)
            bundle = arg;
        else
        {
            std::fprintf(stderr, "usage: kesta-host [BUNDLE] [--process IN.wav OUT.wav] "
                                 "[--editor TAKE.wav MIX.wav SHOT.png [SECONDS]]\n");
            return 2;
        }
    }

    // The display comes before the framework: it prepares Xlib as a host does.
    std::unique_ptr<kestahost::VirtualDisplay> display;
    if (takePath.isNotEmpty())
    {
        try
        {
            display = kestahost::VirtualDisplay::currentOrVirtual(1920, 1200);
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "no display for the editor: %s\n", e.what());
            return 1;
        }
    }
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle);
    if (types.isEmpty())
    {
        std::fprintf(stderr, "no plug-in found in %s\n", bundle.toRawUTF8());
        return 1;
    }
    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], 48000.0, kBlockSize, error);
    if (instance == nullptr)
    {
        std::fprintf(stderr, "cannot create the plug-in: %s\n", error.toRawUTF8());
        return 1;
    }
    printIdentity(*types[0], *instance);
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    if (display != nullptr)
        return kestahost::runEditorSession(
            *instance, *display,
            {cwd.getChildFile(takePath), cwd.getChildFile(mixPath), cwd.getChildFile(shotPath)},
            timeoutSeconds);
    if (inPath.isEmpty())
        return 0;
    return processFile(*instance, cwd.getChildFile(inPath), cwd.getChildFile(outPath));
}
