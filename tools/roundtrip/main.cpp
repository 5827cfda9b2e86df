// kesta-roundtrip TAKE.wav OUT.wav [--data DIR] [--voice MODEL] [--test-models DIR]
//
// One take's whole road through the plug-in's own processor, driven as a host drives it: it chooses
// a voice model, presses capture as the editor's button does, plays the take from timeline sample
// 48000 with a running transport, stops, lets the conversion thread convert it through the engine
// program inside the bundle, then plays the same span again with a silent input and writes what the
// host hears (stereo, 32-bit float) to OUT.wav. The status line is printed whenever it changes.
//
// The plug-in's data folder is DIR/Documents/KESTA and its log folder DIR/AppData/KESTA, so the
// user's own Documents are never touched. Without --voice the generated test models (a pass-through
// voice) are staged there under the names the model search looks for.
#include <JuceHeader.h>

#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"
#include "plugin/PluginProcessor.h"
#include "tools/host/HostHarness.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
constexpr double kHostRate = 48000.0;
constexpr int kBlockSize = 512;
constexpr juce::int64 kTakeStart = 48000;

using talmira::RegionState;
using talmira::TalmiraAudioProcessor;

// Prints the engine's status line and the region's progress whenever either changes.
struct StatusWatch
{
    TalmiraAudioProcessor& processor;
    juce::String last{};
    int lastPercent = -1;

    void poll(const std::shared_ptr<talmira::Region>& region = {})
    {
        const auto text = processor.engine.getStatusText();
        if (text != last)
        {
            last = text;
            std::printf("status: %s\n", text.toRawUTF8());
            std::fflush(stdout);
        }
        if (region != nullptr)
        {
            const int percent = static_cast<int>(region->progress.load() * 100.0f);
            if (percent / 10 != lastPercent / 10)
            {
                lastPercent = percent;
                std::printf("conversion: %d%%\n", percent);
                std::fflush(stdout);
            }
        }
    }
};

bool readTake(const juce::File& file, juce::AudioBuffer<float>& take)
{
    double rate = 0.0;
    juce::AudioBuffer<float> mono;
    if (!talmira::loadAudioFileMono(file, mono, rate))
        return false;
    if (std::abs(rate - kHostRate) < 0.5)
    {
        take = std::move(mono);
        return true;
    }
    // The host runs at 48 kHz; a take at another rate is resampled as a host would import it.
    const double ratio = rate / kHostRate;
    const int length = static_cast<int>(mono.getNumSamples() / ratio);
    take.setSize(1, length);
    take.clear();
    juce::LagrangeInterpolator interpolator;
    interpolator.process(ratio, mono.getReadPointer(0), take.getWritePointer(0), length, mono.getNumSamples(),
                         0);
    return true;
}

bool stageTestModels(const juce::File& testModels, const juce::File& models, juce::File& voice)
{
    models.createDirectory();
    voice = models.getChildFile("passthrough-voice.onnx");
    return testModels.getChildFile("content_768_3d.onnx")
               .copyFileTo(models.getChildFile("contentvec_768l12.onnx")) &&
           testModels.getChildFile("rmvpe_mel.onnx").copyFileTo(models.getChildFile("rmvpe.onnx")) &&
           testModels.getChildFile("passthrough48k.onnx").copyFileTo(voice);
}

int usage()
{
    std::fprintf(
        stderr, "usage: kesta-roundtrip TAKE.wav OUT.wav [--data DIR] [--voice MODEL] [--test-models DIR]\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    juce::StringArray positional;
    juce::File data = cwd.getChildFile("kesta-data");
    juce::File voice;
    juce::File testModels(juce::String(KESTA_TEST_MODELS_DIR));
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        if (arg == "--data" && i + 1 < argc)
            data = cwd.getChildFile(argv[++i]);
        else if (arg == "--voice" && i + 1 < argc)
            voice = cwd.getChildFile(argv[++i]);
        else if (arg == "--test-models" && i + 1 < argc)
            testModels = cwd.getChildFile(argv[++i]);
        else if (arg.startsWith("--"))
            return usage();
        else
            positional.add(arg);
    }
    if (positional.size() != 2)
        return usage();
    const auto takeFile = cwd.getChildFile(positional[0]);
    const auto outFile = cwd.getChildFile(positional[1]);

    // The plug-in's folders, before anything asks for them.
    ::setenv("XDG_DOCUMENTS_DIR", data.getChildFile("Documents").getFullPathName().toRawUTF8(), 1);
    ::setenv("APPDATA", data.getChildFile("AppData").getFullPathName().toRawUTF8(), 1);
    if (const char* engine = std::getenv("KESTA_ENGINED"); engine == nullptr || *engine == '\0')
        ::setenv("KESTA_ENGINED", KESTA_BUNDLE_ENGINE, 1);
    data.getChildFile("Documents").createDirectory();
    std::printf("data folder: %s\n", talmira::getDataFolder().getFullPathName().toRawUTF8());
    std::printf("engine program: %s\n", std::getenv("KESTA_ENGINED"));

    juce::AudioBuffer<float> take;
    if (!readTake(takeFile, take))
    {
        std::fprintf(stderr, "cannot read %s\n", takeFile.getFullPathName().toRawUTF8());
        return 1;
    }
    if (voice == juce::File() &&
        !stageTestModels(testModels, talmira::getDataFolder().getChildFile("Models"), voice))
    {
        std::fprintf(stderr, "cannot stage the test models from %s\n",
                     testModels.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf("voice model: %s\n", voice.getFullPathName().toRawUTF8());

    juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<TalmiraAudioProcessor>();
    StatusWatch watch{*processor};
    kestahost::Harness host(*processor);
    host.prepare(kHostRate, kBlockSize);

    kestahost::Harness::onMessageThread([&] { processor->setModelPath(voice.getFullPathName()); });
    kestahost::Harness::pumpUntil(
        [&]
        {
            watch.poll();
            return watch.last == "VOICE MODEL READY" || watch.last.contains("PLACEHOLDER") ||
                   watch.last.contains("FAILED");
        },
        120000);

    // Capture, as the editor's button does, while the take plays.
    kestahost::Harness::onMessageThread([&] { processor->toggleCapture(); });
    kestahost::Timeline played;
    played.start = kTakeStart;
    played.length = take.getNumSamples();
    played.blockSize = kBlockSize;
    played.signal = [&take](int, juce::int64 s)
    { return take.getSample(0, static_cast<int>(s - kTakeStart)); };
    std::printf("playing the take: %d samples at %.0f Hz from timeline sample %lld, capture armed\n",
                take.getNumSamples(), kHostRate, static_cast<long long>(kTakeStart));
    if (!host.play(kestahost::timeline(played), {}, 600000))
        return 1;
    kestahost::Timeline stop;
    stop.length = kBlockSize;
    stop.playing = false;
    host.play(kestahost::timeline(stop));

    std::shared_ptr<talmira::Region> region;
    const bool done = kestahost::Harness::pumpUntil(
        [&]
        {
            const auto regions = processor->regionStore.copyRegions();
            region = regions.empty() ? nullptr : regions.front();
            watch.poll(region);
            const auto state = region != nullptr ? region->state.load() : RegionState::queued;
            return state == RegionState::converted || state == RegionState::failed;
        },
        600000);
    if (!done || region == nullptr || region->state.load() != RegionState::converted)
    {
        std::fprintf(stderr, "the take was not converted (status: %s)\n", watch.last.toRawUTF8());
        return 1;
    }
    const auto converted = processor->regionStore.copyConverted(*region);
    std::printf("capture: %s\nconverted take: %s\n", region->dryFile.toRawUTF8(), converted.file.toRawUTF8());

    // Play the span back with a silent input, fully wet, and keep what the host hears.
    host.setParameter("drywet", 100.0f);
    kestahost::Harness::pump(100);
    outFile.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(outFile);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    if (stream->openedOk())
        writer.reset(juce::WavAudioFormat().createWriterFor(stream.get(), kHostRate, 2, 32, {}, 0));
    if (writer == nullptr)
    {
        std::fprintf(stderr, "cannot write %s\n", outFile.getFullPathName().toRawUTF8());
        return 1;
    }
    stream.release();
    kestahost::Timeline playback;
    playback.start = kTakeStart;
    playback.length = take.getNumSamples();
    playback.blockSize = kBlockSize;
    float peak = 0.0f;
    host.play(
        kestahost::timeline(playback),
        [&](const kestahost::Block& block, const juce::AudioBuffer<float>& out)
        {
            writer->writeFromAudioSampleBuffer(out, 0, block.numSamples);
            peak = std::max(peak, out.getMagnitude(0, block.numSamples));
        },
        600000);
    writer.reset();
    watch.poll();
    std::printf("host output: %s (peak %.3f)\n", outFile.getFullPathName().toRawUTF8(), peak);
    return peak > 0.0f ? 0 : 1;
}
