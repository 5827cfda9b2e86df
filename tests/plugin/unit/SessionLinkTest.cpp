// A restored session folder that is a symbolic link out of Sessions: its target is a project from
// elsewhere, and converting its take again writes nothing there.
#include "tests/plugin/unit/PluginTestSupport.h"

#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace
{

using kestahost::Harness;
using talmira::RegionState;
using talmira::TalmiraAudioProcessor;

// Wraps XML text in the binary layout that restoreState() is given here: an integer marker, the
// byte count, the text and a closing zero byte. The count leaves out that zero.
juce::MemoryBlock stateOf(const std::string& xml)
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    out.writeInt((int)xml.size());
    out.write(xml.data(), xml.size());
    out.writeByte(0);
    return out.getMemoryBlock();
}

TEST(SessionLink, AReconversionWritesNothingThroughALinkedSessionFolder)
{
    testsupport::TempDir elsewhere("kesta_linked");
    const auto target = juce::File(elsewhere.path.string());
    // The capture declares 44.1 kHz while its region says 48 kHz: converting it again re-heads it.
    plugintest::writeWav(target.getChildFile("capture_5.wav"), {std::vector<float>(9600, 0.5f)}, 44100.0);
    plugintest::writeWav(target.getChildFile("capture_5_r1.wav"), {std::vector<float>(9600, 0.25f)}, 48000.0);
    // Maps each path below the target to its size and last write time, so a file added, removed,
    // resized or rewritten makes two listings differ. Directories are entered with size 0, since
    // file_size() is not meaningful for them.
    const auto listing = [&]
    {
        std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(elsewhere.path))
            files[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
        return files;
    };
    const auto before = listing();

    const auto sessions = plugintest::sessionsFolder();
    ASSERT_TRUE(sessions.createDirectory());
    const auto link = sessions.getChildFile("sess_linked");
    std::filesystem::create_directory_symlink(elsewhere.path, link.getFullPathName().toStdString());
    // Removes the link itself, as std::filesystem::remove() does not follow symbolic links, so the
    // target folder stays. Being declared before the processor and the host, it runs after both
    // are destroyed, also when an ASSERT leaves the test early.
    struct Unlink
    {
        juce::File link;
        ~Unlink() { std::filesystem::remove(link.getFullPathName().toStdString()); }
    } unlink{link};

    auto processor = std::make_unique<TalmiraAudioProcessor>();
    Harness host(*processor);
    host.prepare(48000.0, 512);
    // Paths are spelled through the link, so the restored region names its files as if they lay
    // inside Sessions.
    const auto in = [&](const char* name) { return link.getChildFile(name).getFullPathName().toStdString(); };
    host.restoreState(stateOf("<TALMIRA_STATE sessionDir=\"" + link.getFullPathName().toStdString() +
                              "\"><REGIONS><REGION start=\"0\" length=\"9600\" sr=\"48000\" dry=\"" +
                              in("capture_5.wav") + "\" conv=\"" + in("capture_5_r1.wav") +
                              "\"/></REGIONS></TALMIRA_STATE>"));
    const auto regions = processor->regionStore.copyRegions();
    ASSERT_EQ(regions.size(), 1u);
    const auto region = regions[0];

    ASSERT_TRUE(host.setParameter("pitch", 2.0f));
    // Waits for the region to leave converted first; otherwise the next wait could succeed at once
    // on the restored conversion.
    ASSERT_TRUE(Harness::pumpUntil([&] { return region->state.load() != RegionState::converted; }, 3000));
    ASSERT_TRUE(Harness::pumpUntil([&] { return region->state.load() == RegionState::converted; }, 20000));

    EXPECT_EQ(listing(), before) << "the link's target is a project from elsewhere";
    const auto converted = juce::File(processor->regionStore.copyConverted(*region).file);
    EXPECT_TRUE(converted.existsAsFile());
    // The new file has to lie in a folder directly under Sessions, and the next check rules out
    // that this folder is the link.
    EXPECT_EQ(converted.getParentDirectory().getParentDirectory(), sessions);
    EXPECT_NE(converted.getParentDirectory(), link);
    // The result carries the region's rate, not the 44.1 kHz its capture declares.
    EXPECT_EQ(plugintest::readWav(converted).sampleRate, 48000.0);
    // The re-headed copy of the capture sits beside it, in the instance's own session folder.
    EXPECT_TRUE(converted.getSiblingFile("capture_5_header.wav").existsAsFile());
}

} // namespace
