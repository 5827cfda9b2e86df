// Captures that meet a host or a file system that does not go along: a rate change mid-take, no
// place to write, a disk that fills. Driven through the host harness, as a DAW drives the plug-in.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "editor/PluginEditor.h"
#include "plugin/ModelFiles.h"

#include "tests/ScopedEnv.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace
{

using kestahost::Harness;
using kestahost::Timeline;
using talmira::CaptureState;
using talmira::RegionState;
using talmira::TalmiraAudioProcessor;
using talmira::test::ScopedEnv;

// A file system of its own at a folder for the scope: a small tmpfs, or an empty read-only one.
// Mounting needs privileges a test may not have; ok says whether it was made.
struct ScopedTmpfs
{
    ScopedTmpfs(const juce::File& where, const char* options, unsigned long flags = 0)
        : path(where.getFullPathName().toStdString())
    {
        where.createDirectory();
        ok = ::mount("kesta_test", path.c_str(), "tmpfs", flags, options) == 0;
        if (!ok)
            error = std::strerror(errno);
    }
    ~ScopedTmpfs()
    {
        if (ok)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    std::string path;
    bool ok = false;
    std::string error;
};

// HOME for one case: a folder of its own, so its Sessions can be made strange.
struct ScratchHome
{
    testsupport::TempDir dir{"kesta_capture_home"};
    ScopedEnv home{"HOME", dir.path.string().c_str()};
    juce::File folder() const { return juce::File(dir.path.string()); }
    juce::File sessions() const { return folder().getChildFile("Documents/KESTA/Sessions"); }
    juce::File gone() const { return folder().getChildFile("gone"); }
};

std::set<std::string> capturesInRoot()
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator("/", ignored))
        if (e.path().filename().string().rfind("capture_", 0) == 0)
            names.insert(e.path().string());
    return names;
}

// Fills the file system that holds folder to its last block for the scope (or until emptied).
struct VolumeFiller
{
    explicit VolumeFiller(const juce::File& folder) : file(folder.getChildFile("filler.bin"))
    {
        const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::vector<char> chunk(65536, 'x');
        while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0)
        {
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~VolumeFiller() { empty(); }
    void empty() { file.deleteFile(); }
    VolumeFiller(const VolumeFiller&) = delete;
    VolumeFiller& operator=(const VolumeFiller&) = delete;

    juce::File file;
};

class CaptureFaultsTest : public ::testing::Test
{
  protected:
    void SetUp() override { start(); }

    void start()
    {
        host.reset();
        processor = std::make_unique<TalmiraAudioProcessor>();
        // The conversion thread is started by the tests that want it.
        processor->engine.stopThread(4000);
        host = std::make_unique<Harness>(*processor);
    }

    void TearDown() override
    {
        host.reset();
        processor.reset();
    }

    bool play(juce::int64 from, juce::int64 length)
    {
        Timeline t;
        t.start = from;
        t.length = length;
        t.signal = [](int, juce::int64 s) { return (float)(s % 1000) / 1000.0f; };
        return host->play(kestahost::timeline(t));
    }

    // A fresh instance at 48 kHz over a converted take of eight blocks at 0, with an editor whose
    // status line the test reads; returns the take.
    talmira::RegionPtr startOverAConvertedTake(std::unique_ptr<talmira::TalmiraAudioProcessorEditor>& editor)
    {
        start();
        host->prepare(48000.0, 512);
        auto take =
            plugintest::addConvertedRegion(processor->regionStore, 0, 8 * 512, 48000.0,
                                           plugintest::makeBuffer(8 * 512, [](int) { return 0.25f; }));
        editor = std::make_unique<talmira::TalmiraAudioProcessorEditor>(*processor);
        editor->stopTimer();
        return take;
    }

    talmira::RegionPtr waitForRegion()
    {
        if (!Harness::pumpUntil([&] { return !processor->regionStore.copyRegions().empty(); }, 3000))
            return nullptr;
        return processor->regionStore.copyRegions()[0];
    }

    std::unique_ptr<TalmiraAudioProcessor> processor;
    std::unique_ptr<Harness> host;
};

// Armed at 44.1 kHz, the host prepares at 48 kHz mid-take and plays on: the take ends at the change,
// keeps its 44.1 kHz, and its conversion leaves the capture's header as it was recorded.
TEST_F(CaptureFaultsTest, ATakeKeepsTheRateItWasArmedWith)
{
    host->prepare(44100.0, 512);
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    ASSERT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
    ASSERT_TRUE(play(0, 8 * 512));
    host->prepare(48000.0, 512);
    ASSERT_TRUE(play(8 * 512, 8 * 512));
    const auto region = waitForRegion();
    ASSERT_NE(region, nullptr);
    ASSERT_TRUE(plugintest::playStoppedBlock(*host));
    host->prepare(48000.0, 512); // and after: the collected take is not touched
    Harness::pump(100);
    ASSERT_EQ(processor->regionStore.copyRegions().size(), 1u) << "nothing after the change is a take";

    EXPECT_EQ(region->start, 0);
    EXPECT_EQ(region->length, 8 * 512) << "the take ends at the change";
    EXPECT_EQ(region->sampleRate, 44100.0);
    const auto capture = juce::File(region->dryFile);
    auto wav = plugintest::readWav(capture);
    EXPECT_EQ(wav.sampleRate, 44100.0);
    ASSERT_EQ(wav.channels.size(), 1u);
    EXPECT_EQ(wav.channels[0].size(), (size_t)(8 * 512));

    processor->engine.startThread();
    ASSERT_TRUE(Harness::pumpUntil(
        [&]
        {
            const auto s = region->state.load();
            return s == RegionState::converted || s == RegionState::failed;
        },
        20000));
    ASSERT_EQ(region->state.load(), RegionState::converted);
    EXPECT_EQ(plugintest::readWav(capture).sampleRate, 44100.0) << "the capture is not re-headed";
    EXPECT_EQ(plugintest::readWav(juce::File(region->convertedFile)).sampleRate, 44100.0);
    EXPECT_FALSE(
        talmira::getEngineLogFile().loadFileAsString().contains("rewriting " + capture.getFileName()));
}

// A press of capture that cannot arm leaves the recorder idle, writes nothing anywhere, and says why
// on the status line until a capture arms.
TEST_F(CaptureFaultsTest, CaptureThatCannotArmRefusesAndSaysWhy)
{
    struct Case
    {
        const char* label;
        std::function<void(const ScratchHome&)> spoil;
        const char* notice;
    };
    const Case cases[] = {
        {"no home", [](const ScratchHome&) { ::unsetenv("HOME"); }, "CANNOT CAPTURE - NO DOCUMENTS FOLDER"},
        {"a home that does not exist",
         [](const ScratchHome& h)
         { ::setenv("HOME", h.gone().getChildFile("home").getFullPathName().toRawUTF8(), 1); },
         "CANNOT CAPTURE - NO DOCUMENTS FOLDER"},
        {"a file where Sessions should be",
         [](const ScratchHome& h)
         {
             h.sessions().getParentDirectory().createDirectory();
             h.sessions().replaceWithText("not a folder");
         },
         "CANNOT CAPTURE - CANNOT MAKE SESSION FOLDER"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        ScratchHome home;
        c.spoil(home);
        start();
        host->prepare(48000.0, 512);
        auto editor = std::make_unique<talmira::TalmiraAudioProcessorEditor>(*processor);
        editor->stopTimer();
        const auto rootBefore = capturesInRoot();

        Harness::onMessageThread([&] { editor->getCaptureButton().triggerClick(); });
        Harness::pump(50);
        EXPECT_EQ(processor->captureRecorder.state.load(), CaptureState::idle);
        EXPECT_TRUE(processor->captureRecorder.captureFile.isEmpty());
        EXPECT_EQ(capturesInRoot(), rootBefore);
        EXPECT_FALSE(home.gone().exists()) << "a missing home is not made";
        Harness::onMessageThread([&] { editor->timerCallback(); });
        EXPECT_EQ(editor->statusLine(), c.notice);

        // Mended, the next press arms and the line goes back to the recorder's.
        ::setenv("HOME", home.dir.path.string().c_str(), 1);
        home.sessions().deleteFile();
        Harness::onMessageThread([&] { editor->getCaptureButton().triggerClick(); });
        Harness::pump(50);
        EXPECT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
        Harness::onMessageThread([&] { editor->timerCallback(); });
        EXPECT_EQ(editor->statusLine(), "ARMED - WAITING FOR TRANSPORT");
        Harness::onMessageThread([&] { processor->toggleCapture(); });
        Harness::onMessageThread([&] { editor->timerCallback(); });
        EXPECT_EQ(editor->statusLine(), "PRESS CAPTURE - THEN PLAY YOUR TRACK");
        editor.reset();
        host.reset();
        processor.reset();
    }
}

// As above with folders that cannot be written: an empty read-only file system mounted over the
// home, over Sessions, or over a restored session folder (permission bits would not stop root).
TEST_F(CaptureFaultsTest, CaptureOntoReadOnlyFoldersRefusesAndSaysWhy)
{
    struct Case
    {
        const char* label;
        std::function<juce::File(const ScratchHome&)> mountPoint;
        bool restoredSession;
        const char* notice;
    };
    const Case cases[] = {
        {"read-only home", [](const ScratchHome& h) { return h.folder(); }, false,
         "CANNOT CAPTURE - CANNOT MAKE SESSION FOLDER"},
        {"read-only Sessions", [](const ScratchHome& h) { return h.sessions(); }, false,
         "CANNOT CAPTURE - CANNOT MAKE SESSION FOLDER"},
        {"read-only session folder", [](const ScratchHome& h) { return h.sessions().getChildFile("sess_1"); },
         true, "CANNOT CAPTURE - SESSION FOLDER NOT WRITABLE"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        ScratchHome home;
        const ScopedTmpfs readOnly(c.mountPoint(home), "size=1m", MS_RDONLY);
        if (!readOnly.ok)
            GTEST_SKIP() << "cannot mount a read-only tmpfs here (" << readOnly.error << ")";
        start();
        host->prepare(48000.0, 512);
        if (c.restoredSession)
            processor->sessionDir = c.mountPoint(home).getFullPathName();
        auto editor = std::make_unique<talmira::TalmiraAudioProcessorEditor>(*processor);
        editor->stopTimer();

        Harness::onMessageThread([&] { editor->getCaptureButton().triggerClick(); });
        Harness::pump(50);
        EXPECT_EQ(processor->captureRecorder.state.load(), CaptureState::idle);
        Harness::onMessageThread([&] { editor->timerCallback(); });
        EXPECT_EQ(editor->statusLine(), c.notice);
        editor.reset();
        host.reset();
        processor.reset();
    }
}

// The data folder on a small file system that fills mid-take: the take ends where the disk did, the
// capture's header says what reached the disk, the region is that long, and the status says why.
TEST_F(CaptureFaultsTest, ADiskThatFillsEndsTheTakeWithWhatReachedIt)
{
    ScratchHome home;
    const ScopedTmpfs small(home.sessions(), "size=1m");
    if (!small.ok)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.error << ")";
    start();
    host->prepare(48000.0, 512);
    auto editor = std::make_unique<talmira::TalmiraAudioProcessorEditor>(*processor);
    editor->stopTimer();
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    ASSERT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);

    // Ten seconds of a ramp, about five times real time so that the writer keeps up: 1 MiB holds
    // some five seconds of it.
    const auto rampAt = [](juce::int64 s) { return (float)(s % 4801) / 4801.0f; };
    Timeline t;
    t.length = 10 * 48000;
    t.signal = [&](int, juce::int64 s) { return rampAt(s); };
    auto source = kestahost::timeline(t);
    host->startAudio(
        [source](kestahost::Block& b, juce::AudioBuffer<float>& in) mutable
        {
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
            return source(b, in);
        });
    const bool ended = Harness::pumpUntil(
        [&]
        {
            return processor->captureRecorder.state.load() == CaptureState::idle &&
                   !processor->regionStore.copyRegions().empty();
        },
        10000);
    const bool stillPlaying = processor->hostPosition.load() < t.length - 512;
    host->stopAudio();
    ASSERT_TRUE(ended) << "the take must end when the disk is full, not when the transport stops";
    EXPECT_TRUE(stillPlaying);
    Harness::onMessageThread([&] { editor->timerCallback(); });
    EXPECT_EQ(editor->statusLine(), "DISK FULL - TAKE ENDED");

    const auto region = processor->regionStore.copyRegions()[0];
    EXPECT_GT(region->length, 48000);
    EXPECT_LT(region->length, 6 * 48000);
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
    ASSERT_TRUE(talmira::loadAudioFileMono(juce::File(region->dryFile), audio, rate))
        << "the capture is readable as it is";
    EXPECT_EQ(rate, 48000.0);
    ASSERT_EQ(audio.getNumSamples(), region->length);
    EXPECT_EQ(juce::File(region->dryFile).getSize(), 104 + 4 * region->length)
        << "nothing past the header's end";
    for (int i = 0; i < audio.getNumSamples(); ++i)
        ASSERT_EQ(audio.getSample(0, i), rampAt(i)) << "every sample that reached the disk is kept: " << i;
    editor.reset();
    host.reset();
    processor.reset();
}

// A volume with no room left: capture refuses to arm and says so, writes no file, and the converted
// take already there stays; once there is room again, capture arms.
TEST_F(CaptureFaultsTest, CaptureOntoAFullDiskRefusesToArmAndKeepsTheTakeUnderIt)
{
    ScratchHome home;
    const ScopedTmpfs small(home.sessions(), "size=1m");
    if (!small.ok)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.error << ")";
    std::unique_ptr<talmira::TalmiraAudioProcessorEditor> editor;
    const auto earlier = startOverAConvertedTake(editor);
    VolumeFiller filler(home.sessions());

    Harness::onMessageThread([&] { editor->getCaptureButton().triggerClick(); });
    Harness::pump(50);
    EXPECT_EQ(processor->captureRecorder.state.load(), CaptureState::idle);
    Harness::onMessageThread([&] { editor->timerCallback(); });
    EXPECT_EQ(editor->statusLine(), "CANNOT CAPTURE - DISK FULL");
    ASSERT_TRUE(play(0, 8 * 512));
    ASSERT_TRUE(plugintest::playStoppedBlock(*host));
    Harness::pump(100);
    const auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0], earlier);
    EXPECT_EQ(regions[0]->state.load(), RegionState::converted);
    for (const auto& e : std::filesystem::recursive_directory_iterator(small.path))
        EXPECT_NE(e.path().filename().string().rfind("capture_", 0), 0u) << e.path();

    filler.empty();
    Harness::onMessageThread([&] { editor->getCaptureButton().triggerClick(); });
    Harness::pump(50);
    EXPECT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
    Harness::onMessageThread([&] { processor->toggleCapture(); });
    editor.reset();
    host.reset();
    processor.reset();
}

// The disk fills after capture armed, over a converted take: a take is as long as what reached the
// disk, and one of which nothing did (its file holds not even the header) is no take and leaves the
// converted one in place. Either way the status says why.
TEST_F(CaptureFaultsTest, ATakeTheDiskFilledUnderIsWhatReachedIt)
{
    struct Case
    {
        const char* label;
        bool headerOnDisk;
    };
    const Case cases[] = {{"some of it reached the disk", true}, {"nothing of it reached the disk", false}};
    const auto rampAt = [](juce::int64 s) { return (float)(s % 1000) / 1000.0f; };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        ScratchHome home;
        const ScopedTmpfs small(home.sessions(), "size=1m");
        if (!small.ok)
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.error << ")";
        std::unique_ptr<talmira::TalmiraAudioProcessorEditor> editor;
        const auto earlier = startOverAConvertedTake(editor);
        Harness::onMessageThread([&] { processor->toggleCapture(); });
        ASSERT_EQ(processor->captureRecorder.state.load(), CaptureState::armed);
        const auto capture = juce::File(processor->captureRecorder.captureFile);
        if (!c.headerOnDisk)
            std::filesystem::resize_file(capture.getFullPathName().toStdString(), 0);
        const VolumeFiller filler(home.sessions());

        // Less than the capture stream's buffer: every sample waits for the closing to be written.
        ASSERT_TRUE(play(0, 8 * 512));
        ASSERT_TRUE(plugintest::playStoppedBlock(*host));
        ASSERT_TRUE(Harness::pumpUntil(
            [&] { return processor->captureRecorder.state.load() == CaptureState::idle; }, 3000));
        Harness::onMessageThread([&] { editor->timerCallback(); });
        EXPECT_EQ(editor->statusLine(), "DISK FULL - TAKE ENDED");

        const auto regions = processor->regionStore.copyRegions();
        ASSERT_EQ(regions.size(), 1u);
        if (c.headerOnDisk)
        {
            const auto region = regions[0];
            EXPECT_NE(region, earlier);
            EXPECT_GT(region->length, 0);
            EXPECT_LT(region->length, 8 * 512);
            juce::AudioBuffer<float> audio;
            double rate = 0.0;
            ASSERT_TRUE(talmira::loadAudioFileMono(capture, audio, rate));
            ASSERT_EQ(audio.getNumSamples(), region->length) << "the take is what the file holds";
            EXPECT_EQ(capture.getSize(), 104 + 4 * region->length);
            for (int i = 0; i < audio.getNumSamples(); ++i)
                ASSERT_EQ(audio.getSample(0, i), rampAt(i)) << i;
        }
        else
        {
            EXPECT_EQ(regions[0], earlier);
            EXPECT_EQ(regions[0]->state.load(), RegionState::converted);
            EXPECT_FALSE(capture.exists());
        }
        editor.reset();
        host.reset();
        processor.reset();
    }
}

} // namespace
