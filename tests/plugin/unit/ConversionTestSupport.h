#pragma once

// Shared by the conversion-engine tests: a scratch user (HOME, APPDATA) with its Documents tree, test
// models staged under the names discovery looks for, WAV helpers, bounded waits, and access to the
// engine's private steps.
#include "plugin/ConversionEngine.h"
#include "plugin/EngineProcess.h"
#include "plugin/ModelFiles.h"
#include "tests/ScopedEnv.h"
#include "tests/TempDir.h"
#include "tests/plugin/unit/EngineTestAccess.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talmira::test
{

inline juce::File toFile(const std::filesystem::path& p)
{
    return juce::File(juce::String(p.string()));
}

inline juce::File testModel(const std::string& name)
{
    return juce::File(juce::String(TALMIRA_TEST_MODELS_DIR)).getChildFile(name);
}

// A scratch user: HOME (and so Documents), APPDATA and XDG_CONFIG_HOME in one temporary folder, and
// no engine program unless a test names one.
class ScratchUser
{
  public:
    explicit ScratchUser(std::optional<std::string> engine = std::string("/nonexistent/talmira-engined"))
        : root("kesta_conv"), home("HOME", root.file("home")), appData("APPDATA", root.file("appdata")),
          xdg("XDG_CONFIG_HOME", root.file("home/.config")), engined("KESTA_ENGINED", engine),
          python("TALMIRA_PYTHON", std::nullopt)
    {
        std::filesystem::create_directories(root.file("home/Documents/KESTA/Sessions/sess_1"));
        std::filesystem::create_directories(root.file("appdata"));
    }

    juce::File dataFolder() const { return toFile(root.file("home/Documents/KESTA")); }
    juce::File session() const { return dataFolder().getChildFile("Sessions/sess_1"); }
    juce::File models() const { return dataFolder().getChildFile("Models"); }
    juce::File appDataFolder() const { return toFile(root.file("appdata/KESTA")); }
    juce::File logFile() const { return appDataFolder().getChildFile("engine.log"); }

    // The log's lines without their time stamps (a message's own later lines have none).
    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        for (const auto& line : juce::StringArray::fromLines(logFile().loadFileAsString()))
            if (line.isNotEmpty())
                lines.add(line.contains("  ") ? line.fromFirstOccurrenceOf("  ", false, false) : line);
        return lines;
    }

    // The content encoder, synthesizer and pitch model of the test set, under discoverable names.
    juce::File stageOnnxVoice(const juce::File& folder, const juce::String& voiceName = "voice.onnx",
                              bool withPitch = true, const std::string& synth = "passthrough.onnx") const
    {
        folder.createDirectory();
        testModel("content_768_3d.onnx").copyFileTo(folder.getChildFile("contentvec_768l12.onnx"));
        if (withPitch)
            testModel("rmvpe_mel.onnx").copyFileTo(folder.getChildFile("rmvpe.onnx"));
        const auto voice = folder.getChildFile(voiceName);
        testModel(synth).copyFileTo(voice);
        return voice;
    }

    testsupport::TempDir root;

  private:
    ScopedEnv home, appData, xdg, engined, python;
};

inline juce::AudioBuffer<float> sine(int samples, double frequency, double rate, float level = 0.3f)
{
    juce::AudioBuffer<float> buffer(1, samples);
    for (int i = 0; i < samples; ++i)
        buffer.setSample(0, i,
                         level * static_cast<float>(
                                     std::sin(2.0 * juce::MathConstants<double>::pi * frequency * i / rate)));
    return buffer;
}

inline juce::AudioBuffer<float> readWav(const juce::File& file, double* rate = nullptr)
{
    juce::AudioBuffer<float> buffer;
    double fileRate = 0.0;
    if (!loadAudioFileMono(file, buffer, fileRate))
        ADD_FAILURE() << "cannot read " << file.getFullPathName();
    if (rate != nullptr)
        *rate = fileRate;
    return buffer;
}

// Polls until the predicate holds, at most the given time.
inline bool waitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline RegionState stateOf(const Region& region)
{
    return region.state.load();
}

// Records every status text the engine publishes, in order. The record outlives this object, so
// the engine's thread may still publish while a test unwinds.
class StatusRecorder
{
  public:
    explicit StatusRecorder(ConversionEngine& engine)
    {
        engine.setOnStatusText(
            [record = record](const juce::String& text)
            {
                const std::lock_guard held(record->lock);
                record->seen.push_back(text);
            });
    }
    std::vector<juce::String> texts()
    {
        const std::lock_guard held(record->lock);
        return record->seen;
    }

  private:
    struct Record
    {
        std::mutex lock;
        std::vector<juce::String> seen;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

// A region store and the engine that converts it, writing into the scratch user's session folder.
struct RegionRig
{
    explicit RegionRig(ScratchUser& user, std::chrono::milliseconds waitLimit = std::chrono::seconds(60))
        : user(user), waitLimit(waitLimit)
    {
        engine.setOnRegionChanged([this] { ++changes; });
        engine.setSessionFolder(user.session());
    }
    ~RegionRig() { engine.stopThread(6000); }

    std::shared_ptr<Region> addCapture(const juce::String& name, const juce::AudioBuffer<float>& audio,
                                       double fileRate = 48000.0, double regionRate = 48000.0,
                                       int64_t start = 48000)
    {
        return addCaptureAt(user.session().getChildFile(name), audio, fileRate, regionRate, start);
    }
    std::shared_ptr<Region> addCaptureAt(const juce::File& file, const juce::AudioBuffer<float>& audio,
                                         double fileRate, double regionRate, int64_t start = 48000)
    {
        EXPECT_TRUE(writeWav(file, audio, fileRate));
        return store.addRegion(start, audio.getNumSamples(), regionRate, file.getFullPathName());
    }
    bool waitForState(const Region& r, RegionState s) { return waitForState(r, s, waitLimit); }
    bool waitForState(const Region& r, RegionState s, std::chrono::milliseconds limit)
    {
        return waitUntil([&] { return stateOf(r) == s; }, limit);
    }

    ScratchUser& user;
    std::chrono::milliseconds waitLimit;
    RegionStore store;
    ConversionEngine engine{store};
    std::atomic<int> changes{0};
};

inline void expectSameSamples(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    ASSERT_EQ(a.getNumSamples(), b.getNumSamples());
    for (int i = 0; i < a.getNumSamples(); ++i)
        ASSERT_EQ(a.getSample(0, i), b.getSample(0, i)) << i;
}

// The tiny torch-made skeleton under another header, staged as Skeletons/<stem>.ktsk in the data
// folder.
inline juce::File stageSkeletonWithHeader(const ScratchUser& user, const juce::String& stem, int block,
                                          bool dynamic)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE(juce::File(juce::String(TALMIRA_FIXTURES_DIR))
                    .getChildFile("skeletons/tiny_v2_40k.ktsk")
                    .loadFileAsData(bytes));
    const auto* data = static_cast<const char*>(bytes.getData());
    const uint32_t length = juce::ByteOrder::littleEndianInt(data + 6);
    const juce::String header = R"({"version": "v2", "sr": "40k", "sampleRate": 40000, "block": )" +
                                juce::String(block) + R"(, "dim": 768, "dynamic": )" + (dynamic ? "1" : "0") +
                                "}";
    juce::MemoryOutputStream out;
    out.write(data, 6);
    out.writeInt(static_cast<int>(header.getNumBytesAsUTF8()));
    out.write(header.toRawUTF8(), header.getNumBytesAsUTF8());
    out.write(data + 10 + length, bytes.getSize() - 10 - length);
    const auto folder = user.dataFolder().getChildFile("Skeletons");
    folder.createDirectory();
    const auto file = folder.getChildFile(stem + ".ktsk");
    EXPECT_TRUE(file.replaceWithData(out.getData(), out.getDataSize()));
    return file;
}
} // namespace talmira::test
