#include "plugin/ModelFiles.h"

#include "plugin/ModelDownload.h"

#include "formats/Skeleton.h"
#include "platform/Folders.h"

#include <map>
#include <mutex>

namespace talmira
{
juce::File getDataFolder()
{
    return juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).getChildFile("KESTA");
}

juce::File getAppDataFolder(const juce::String& name)
{
    return juce::File(juce::String(userAppDataBase())).getChildFile(name);
}

juce::File getConvertedFolder()
{
    auto folder = getDataFolder().getChildFile("Converted");
    folder.createDirectory();
    return folder;
}

static juce::String keyText(const juce::File& checkpoint)
{
    return checkpoint.getFullPathName() + "|" + juce::String(checkpoint.getSize()) + "|" +
           juce::String(checkpoint.getLastModificationTime().toMilliseconds());
}

juce::File convertedModelPath(const juce::File& checkpoint)
{
    const auto hash = static_cast<juce::uint64>(keyText(checkpoint).hashCode64());
    return getConvertedFolder().getChildFile(checkpoint.getFileNameWithoutExtension() + "-" +
                                             juce::String::toHexString(static_cast<juce::int64>(hash)) +
                                             ".onnx");
}

juce::File findFirst(const juce::File& folder, const juce::StringArray& patterns)
{
    for (const auto& dir : {folder, getDataFolder().getChildFile("Models")})
    {
        if (!dir.isDirectory())
            continue;
        for (const auto& pattern : patterns)
        {
            auto found = dir.findChildFiles(juce::File::findFiles, false, pattern);
            if (!found.isEmpty())
            {
                std::sort(found.begin(), found.end(),
                          [](const juce::File& a, const juce::File& b)
                          { return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0; });
                return found.getFirst();
            }
        }
    }
    return {};
}

juce::File findContentEncoder(const juce::File& folder)
{
    return findFirst(folder, {"contentvec*.onnx", "content_vec*.onnx", "vec-*-layer-*.onnx", "hubert*.onnx"});
}

juce::File findIndex(const juce::File& checkpoint)
{
    const auto folder = checkpoint.getParentDirectory();
    if (!folder.isDirectory())
        return {};
    const auto list = folder.findChildFiles(juce::File::findFiles, false, "*.index");
    const auto stem = checkpoint.getFileNameWithoutExtension().toLowerCase();
    for (const auto& file : list)
        if (file.getFileName().toLowerCase().contains(stem))
            return file;
    return list.size() == 1 ? list.getFirst() : juce::File();
}

CheckpointInfo checkpointInfo(const juce::File& checkpoint)
{
    static std::mutex lock;
    static std::map<juce::String, CheckpointInfo> cache;
    const std::lock_guard held(lock);
    const auto key = keyText(checkpoint);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    if (cache.size() > 64)
        cache.clear();
    return cache[key] = pth::inspectCheckpoint(checkpoint.getFullPathName().toStdString());
}

juce::String modelLabel(const juce::File& model)
{
    if (!model.hasFileExtension("pth"))
        return {};
    const auto info = checkpointInfo(model);
    if (!info.ok)
        return "UNREADABLE";
    juce::String label = juce::String(info.version).toUpperCase();
    if (label.isEmpty())
        label = info.embeddingWidth == 768 ? "V2" : info.embeddingWidth == 256 ? "V1" : "V?";
    if (!info.sampleRateText.empty())
        label << " " << juce::String(info.sampleRateText).toUpperCase();
    if (info.f0 == 0)
        label << " NO-F0";
    return label;
}

juce::File findSkeleton(const CheckpointInfo& info, int frames)
{
    if (!info.ok || info.f0 == 0)
        return {};
    const juce::File folders[] = {getAppDataFolder("KESTA").getChildFile("skeletons"),
                                  getDataFolder().getChildFile("Skeletons")};
    for (const auto& folder : folders)
    {
        if (!folder.isDirectory())
            continue;
        for (const auto& file : folder.findChildFiles(juce::File::findFiles, false, "*.ktsk"))
        {
            try
            {
                const auto header = readSkeletonHeader(file.getFullPathName().toStdString());
                const bool matches =
                    header.dynamic ? frames == 0 : frames == (header.block > 0 ? header.block : 1200);
                if (matches && header.fits(info))
                    return file;
            }
            catch (const std::exception&)
            {
            }
        }
    }
    return {};
}

juce::File findConverterScript()
{
    const juce::File folders[] = {getAppDataFolder("KESTA").getChildFile("converter"),
                                  getDataFolder().getChildFile("Converter")};
    for (const auto& folder : folders)
        if (auto script = folder.getChildFile("export_rvc_onnx.py"); script.existsAsFile())
            return script;
    return {};
}

juce::String findPython()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable("TALMIRA_PYTHON", {});
    if (fromEnvironment.isNotEmpty())
        return fromEnvironment;
    return "python3";
}

bool ensureBaseModels(const juce::File& modelFolder, const DownloadStatus&, const DownloadStop&,
                      juce::String&, const DownloadSource&)
{
    return findContentEncoder(modelFolder).existsAsFile();
}
} // namespace talmira
