// The plug-in state the host keeps in its project: parameters, model path, session folder and the
// converted takes, as the tree "TALMIRA_STATE" in binary XML. Paths in a state are data: they are
// checked before anything is read from them, and nothing in a state can make the plug-in write.
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

namespace talmira
{

namespace
{

constexpr uint32_t kMagic = 0x21324356; // "VC2!" little-endian

bool isRegularFile(const juce::String& path)
{
    std::error_code ignored;
    return juce::File::isAbsolutePath(path) &&
           std::filesystem::is_regular_file(std::filesystem::path(path.toStdString()), ignored);
}

bool isRegularWavFile(const juce::String& path)
{
    if (!isRegularFile(path))
        return false;
    auto stream = juce::File(path).createInputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatReader> reader(
        juce::WavAudioFormat().createReaderFor(stream.release(), true));
    return reader != nullptr;
}

// An absent count is 0; text that is not a whole signed 64-bit number is refused.
bool readCount(const juce::ValueTree& node, const char* name, int64_t& out)
{
    if (!node.hasProperty(name))
    {
        out = 0;
        return true;
    }
    const auto text = node.getProperty(name).toString().trim().toStdString();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// An absent rate is 48000 Hz; a rate must be a finite number above 0.
bool readRate(const juce::ValueTree& node, double& out)
{
    if (!node.hasProperty("sr"))
    {
        out = 48000.0;
        return true;
    }
    const auto text = node.getProperty("sr").toString().trim().toStdString();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(out) && out > 0.0;
}

// A take's state as a saved state holds it: a take that is queued, converting or stale is saved as
// waiting for its conversion. A knob change not applied yet is saved with the parameters, so the
// takes are saved as applying it leaves them: a converted or failed one waits to be converted again.
const char* savedStateName(RegionState state, bool hasConverted, bool settingsSaved)
{
    if (!settingsSaved && (state == RegionState::converted || state == RegionState::failed))
        return "waiting";
    if (state == RegionState::converted && hasConverted)
        return "converted";
    return state == RegionState::failed ? "failed" : "waiting";
}

// Values the framework counts as one (it does not even write the nearer one back to its tree); a
// knob moves by whole steps.
bool sameSettings(const ConversionSettings& a, const ConversionSettings& b)
{
    return a.pitchSemitones == b.pitchSemitones && juce::approximatelyEqual(a.formant, b.formant) &&
           juce::approximatelyEqual(a.indexRate, b.indexRate) &&
           juce::approximatelyEqual(a.protect, b.protect);
}

// Anything but a converted or failed take is converted again.
RegionState savedState(const juce::String& name)
{
    if (name == "converted")
        return RegionState::converted;
    return name == "failed" ? RegionState::failed : RegionState::queued;
}

// The framework's XML parser takes a document cut off inside its root's start tag for a whole
// root without children, which would drop every saved take; a complete document ends with the
// end of its root. The text is taken as the framework's binary-XML reader takes it.
bool endsWithItsRoot(const void* data, int sizeInBytes, const juce::XmlElement& root)
{
    const int length = (int)juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(data, 4));
    const auto text =
        juce::String::fromUTF8(static_cast<const char*>(data) + 8, std::min(sizeInBytes - 8, length))
            .trimEnd();
    if (text.endsWith("</" + root.getTagName() + ">"))
        return true;
    return root.getNumChildElements() == 0 && root.getAllSubText().isEmpty() && text.endsWith("/>");
}

// The framework's binary XML framing, around the XML text in its default format (declaration and
// CR LF line breaks).
void writeBinaryXml(const juce::XmlElement& xml, juce::MemoryBlock& destData)
{
    const auto text = xml.toString();
    const auto bytes = text.getNumBytesAsUTF8();
    destData.reset();
    juce::MemoryOutputStream out(destData, false);
    out.writeInt((int)kMagic);
    out.writeInt((int)bytes);
    out.write(text.toRawUTF8(), bytes);
    out.writeByte(0);
}

} // namespace

void TalmiraAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const juce::ScopedLock held(workLock);
    juce::ValueTree root("TALMIRA_STATE");
    const auto params = parameters.copyState();
    root.appendChild(params, nullptr);
    root.setProperty("sessionDir", sessionDir, nullptr);
    root.setProperty("modelPath", engine.getModelPath(), nullptr);
    // The takes converted now were made with the engine's settings and model: both change only
    // under workLock, as this save does, and a change turns every converted take stale (a restore
    // replaces them). The saved parameters may hold a knob change not applied yet.
    const bool settingsSaved = sameSettings(savedSettings(params), engine.getSettings());

    // Every take whose capture or converted file is there is saved, whatever its state: a take
    // waiting to be converted again is converted again after a reload, playing its previous
    // conversion meanwhile. From here on its converted file is the project's and is never deleted.
    juce::ValueTree regions("REGIONS");
    for (const auto& region : regionStore.copyRegions())
    {
        const auto take = regionStore.referenceConverted(*region);
        const bool hasConverted = isRegularFile(take.file);
        if (!hasConverted && !isRegularFile(region->dryFile))
            continue;
        juce::ValueTree node("REGION");
        node.setProperty("start", (juce::int64)region->start, nullptr);
        node.setProperty("length", (juce::int64)region->length, nullptr);
        node.setProperty("sr", region->sampleRate, nullptr);
        node.setProperty("dry", region->dryFile, nullptr);
        node.setProperty("conv", hasConverted ? take.file : juce::String(), nullptr);
        node.setProperty("state", savedStateName(take.state, hasConverted, settingsSaved), nullptr);
        regions.appendChild(node, nullptr);
    }
    root.appendChild(regions, nullptr);
    writeBinaryXml(*root.createXml(), destData);
}

void TalmiraAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const juce::ScopedLock held(workLock);
    if (data == nullptr)
        return;
    const auto xml = getXmlFromBinary(data, sizeInBytes);
    if (xml == nullptr || !endsWithItsRoot(data, sizeInBytes, *xml))
        return;
    const auto tree = juce::ValueTree::fromXml(*xml);
    if (tree.isValid())
        restoreState(tree);
}

void TalmiraAudioProcessor::restoreState(const juce::ValueTree& tree)
{
    // The restore's own parameter notifications, and a change still pending from before it, would
    // only mark the restored takes stale: the settings pushed below are those of the restored
    // parameters. A change from another thread meanwhile still counts.
    paramsDirty.store(false);
    restoringThread.store(std::this_thread::get_id());
    if (const auto saved = tree.getChildWithName(parameters.state.getType()); saved.isValid())
        parameters.replaceState(saved);
    restoringThread.store({});

    const auto savedSession = tree.getProperty("sessionDir").toString();
    sessionDir = isUnderSessions(savedSession) ? savedSession : juce::String();
    // Takes reconverted before the next capture then write into the restored session.
    engine.setSessionFolder(sessionDir.isNotEmpty() ? juce::File(sessionDir) : juce::File());

    const auto model = tree.getProperty("modelPath").toString();
    if (namesExistingFile(model))
        engine.setModelPath(model);

    // Before the regions: a restored take that waits is converted with the restored settings.
    engine.setSettings(makeSettings());
    restoreRegions(tree.getChildWithName("REGIONS"));
    rebuildPlaybackSnapshot();
    engine.notify();
}

void TalmiraAudioProcessor::restoreRegions(const juce::ValueTree& saved)
{
    regionStore.removeAll();
    for (const auto& node : saved)
    {
        const auto dry = node.getProperty("dry").toString();
        const auto conv = node.getProperty("conv").toString();
        // A capture that is gone only matters for converting again; one that is there must be a
        // WAV file like the capture it claims to be.
        const bool dryThere = dry.isNotEmpty() && juce::File::isAbsolutePath(dry) && juce::File(dry).exists();
        if (dryThere && !isRegularWavFile(dry))
            continue;
        // States before "state" held converted takes only. A take whose capture is there comes back
        // from it alone, whatever form of state names it, to be converted again.
        const bool withState = node.hasProperty("state");
        const bool hasConverted = isRegularWavFile(conv);
        if (!hasConverted && !dryThere)
            continue;
        double rate = 0.0;
        int64_t start = 0, length = 0;
        if (!readRate(node, rate) || !readCount(node, "start", start) || !readCount(node, "length", length))
            continue;
        if (start < 0 || length < 0 || start > std::numeric_limits<int64_t>::max() - length)
            continue;
        ConvertedTake take;
        if (hasConverted)
        {
            auto audio = std::make_shared<juce::AudioBuffer<float>>();
            double fileRate = 0.0;
            if (loadAudioFileMono(juce::File(conv), *audio, fileRate))
                take = {conv, std::move(audio)};
            else if (!dryThere)
                continue;
        }
        regionStore.restore(start, length, rate, dry, std::move(take),
                            withState ? savedState(node.getProperty("state").toString())
                                      : RegionState::converted);
    }
}

ConversionSettings TalmiraAudioProcessor::savedSettings(const juce::ValueTree& params) const
{
    const auto value = [&params](const char* id, const std::atomic<float>* live)
    {
        const auto param = params.getChildWithProperty("id", id);
        return param.hasProperty("value") ? (float)param.getProperty("value") : live->load();
    };
    return settingsFrom(value("pitch", pitchValue), value("formant", formantValue),
                        value("index", indexValue), value("protect", protectValue));
}

bool TalmiraAudioProcessor::isUnderSessions(const juce::String& folder) const
{
    return juce::File::isAbsolutePath(folder) && isInsideFolder(juce::File(folder), getSessionsFolder());
}

} // namespace talmira
