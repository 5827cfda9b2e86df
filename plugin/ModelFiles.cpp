/*
 * Builds the paths of the plugin's data folders and picks models, indexes, skeletons, a converter
 * script and a Python interpreter from fixed candidate places. A null juce::File stands for
 * "unknown" or "not found" throughout: childOf passes it on, so callers test for it instead of
 * handling errors. Folder searches go through detail::listFiles, whose sorted result makes "the
 * first match" repeatable. The first call of getDataFolder also moves an old data folder into
 * place. The shared state is a mutex-guarded cache of checkpoint inspections, keyed by path, size
 * and modification time.
 */
#include "plugin/ModelFiles.h"

#include "formats/Skeleton.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/ModulePath.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace talmira
{
namespace
{
namespace fs = std::filesystem;

constexpr size_t kInspectionCacheLimit = 64;
constexpr int kFixedSkeletonDefaultFrames = 1200;

juce::File fileFromPath(const std::string& path)
{
    return path.empty() ? juce::File() : juce::File(juce::String::fromUTF8(path.c_str()));
}

std::string pathOf(const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// A child of a folder that may be unknown: an unknown folder has no children.
juce::File childOf(const juce::File& folder, const juce::String& name)
{
    return folder == juce::File() ? juce::File() : folder.getChildFile(name);
}

bool isExistingFolder(const juce::File& folder)
{
    return folder != juce::File() && folder.isDirectory();
}

// Compares without case first and lets case decide only ties, so two different paths never rank as
// equal and the sorted order does not depend on the order the directory gave.
bool pathOrder(const juce::File& a, const juce::File& b)
{
    const int folded = a.getFullPathName().compareIgnoreCase(b.getFullPathName());
    return folded != 0 ? folded < 0 : a.getFullPathName().compare(b.getFullPathName()) < 0;
}

struct InspectionCache
{
    std::mutex lock;
    std::unordered_map<std::string, CheckpointInfo> entries;
};

InspectionCache& inspectionCache()
{
    static InspectionCache cache;
    return cache;
}

const juce::StringArray& contentEncoderPatterns()
{
    static const juce::StringArray patterns{"contentvec*.onnx", "content_vec*.onnx", "vec-*-layer-*.onnx",
                                            "hubert*.onnx"};
    return patterns;
}

// A request for 0 frames means a dynamic skeleton and never matches a fixed one. A fixed header
// with block 400 matches only 400; one with block 0 matches only 1200.
bool skeletonMatchesFrames(const SkeletonHeader& header, int frames)
{
    if (header.dynamic)
        return frames == 0;
    return frames == (header.block > 0 ? header.block : kFixedSkeletonDefaultFrames);
}
} // namespace

juce::File getDataFolder()
{
    // The static initialiser runs the move once per process, before any caller gets the path, and
    // concurrent first callers wait for it. moveOldDataFolder must therefore not call
    // getDataFolder, which would re-enter this initialisation.
    static const bool moved = (detail::moveOldDataFolder(), true);
    (void)moved;
    return childOf(fileFromPath(documentsFolder()), "KESTA");
}

juce::File getSessionsFolder()
{
    return childOf(getDataFolder(), "Sessions");
}

// Only names the folder after the current time in milliseconds; nothing is created on disk here.
juce::File newSessionFolder()
{
    return childOf(getSessionsFolder(), "sess_" + juce::String(juce::Time::currentTimeMillis()));
}

// True only for paths strictly below the folder: the folder itself, a null argument or a path that
// fails to resolve gives false. Both sides are resolved first, so ".." and symbolic links in the
// existing part cannot disguise the real place.
bool isInsideFolder(const juce::File& path, const juce::File& folder)
{
    if (path == juce::File() || folder == juce::File())
        return false;
    std::error_code error;
    const auto resolve = [&error](const juce::File& file)
    {
        auto resolved = fs::weakly_canonical(fs::path(pathOf(file)), error);
        // A trailing separator leaves an empty last component, which would match nothing in the
        // candidate and make every child look outside. The root has no relative part and stays as
        // it is.
        if (resolved.has_relative_path() && resolved.filename().empty())
            resolved = resolved.parent_path();
        return resolved;
    };
    const auto base = resolve(folder);
    if (error)
        return false;
    const auto candidate = resolve(path);
    if (error)
        return false;
    // Compares whole components, not characters: for base /d/KESTA, /d/KESTA/x is inside but
    // /d/KESTA2/x is not. The second condition of the return rejects the folder itself, where both
    // paths end together.
    const auto [b, c] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
    return b == base.end() && c != candidate.end();
}

juce::File getAppDataFolder(const juce::String& name)
{
    return childOf(fileFromPath(userAppDataBase()), name);
}

juce::File getProgramDataFolder(const juce::String& name)
{
    return childOf(fileFromPath(commonAppDataBase()), name);
}

juce::File getConvertedFolder()
{
    const juce::File folder = childOf(getDataFolder(), "Converted");
    if (folder != juce::File())
        folder.createDirectory();
    return folder;
}

// The absolute-path test comes before the juce::File is built, because that constructor expects an
// absolute path.
bool namesExistingFile(const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath(path) && juce::File(path).existsAsFile();
}

// The hash covers the checkpoint's full path, size and time, so an edited checkpoint gets a new
// name and its earlier conversion is not picked up again. Same-named checkpoints from different
// folders are kept apart likewise.
juce::File convertedModelPath(const juce::File& checkpoint)
{
    const juce::File folder = getConvertedFolder();
    const juce::String name = checkpoint.getFileNameWithoutExtension() + "-" +
                              detail::keyHash(detail::modelKeyText(checkpoint)) + ".onnx";
    return childOf(folder, name);
}

// The given folder is exhausted before the shared Models folder, and within a folder the order of
// the patterns outranks the alphabet. With the encoder patterns, vec-256-layer-9.onnx is chosen
// over hubert.onnx.
juce::File findFirst(const juce::File& folder, const juce::StringArray& patterns)
{
    for (const juce::File& where : {folder, childOf(getDataFolder(), "Models")})
    {
        if (!isExistingFolder(where))
            continue;
        for (const juce::String& pattern : patterns)
        {
            const juce::Array<juce::File> matches = detail::listFiles(where, juce::StringArray(pattern));
            if (!matches.isEmpty())
                return matches.getFirst();
        }
    }
    return {};
}

juce::File findContentEncoder(const juce::File& folder)
{
    return findFirst(folder, contentEncoderPatterns());
}

juce::File findIndex(const juce::File& checkpoint)
{
    const juce::Array<juce::File> indexes =
        detail::listFiles(checkpoint.getParentDirectory(), juce::StringArray("*.index"));
    const juce::String stem = checkpoint.getFileNameWithoutExtension().toLowerCase();
    for (const juce::File& index : indexes)
        if (index.getFileName().toLowerCase().contains(stem))
            return index;
    return indexes.size() == 1 ? indexes.getFirst() : juce::File();
}

// Returns a copy, so the result stays valid after another call clears the cache. Unsuccessful
// inspections are kept too, until the file's size or time changes its key.
CheckpointInfo checkpointInfo(const juce::File& checkpoint)
{
    const std::string key = detail::modelKeyText(checkpoint).toStdString();
    InspectionCache& cache = inspectionCache();
    // Held through a miss as well, so two callers never read the same checkpoint at once.
    const std::lock_guard<std::mutex> guard(cache.lock);
    if (const auto found = cache.entries.find(key); found != cache.entries.end())
        return found->second;
    CheckpointInfo info = pth::inspectCheckpoint(pathOf(checkpoint));
    // The test precedes the insertion, so the cache can reach 65 entries; the next miss then
    // empties it and starts again with one. This also discards entries of files that have since
    // changed.
    if (cache.entries.size() > kInspectionCacheLimit)
        cache.entries.clear();
    cache.entries.emplace(key, info);
    return info;
}

// Without a stored version the embedding width decides. Width 768, rate text "40k" and f0 of 0
// give "V2 40K NO-F0". Files other than .pth get an empty label and are not inspected.
juce::String modelLabel(const juce::File& file)
{
    if (!file.hasFileExtension("pth"))
        return {};
    const CheckpointInfo info = checkpointInfo(file);
    if (!info.ok)
        return "UNREADABLE";
    juce::String label;
    if (!info.version.empty())
        label = juce::String::fromUTF8(info.version.c_str()).toUpperCase();
    else
        label = info.embeddingWidth == 768 ? "V2" : info.embeddingWidth == 256 ? "V1" : "V?";
    if (!info.sampleRateText.empty())
        label << " " << juce::String::fromUTF8(info.sampleRateText.c_str()).toUpperCase();
    if (info.f0 == 0)
        label << " NO-F0";
    return label;
}

// The first fit wins, so the order of skeletonFolders decides between several. A checkpoint that
// could not be read or has f0 of 0 gets no skeleton.
juce::File findSkeleton(const CheckpointInfo& info, int frames)
{
    if (!info.ok || info.f0 == 0)
        return {};
    for (const juce::File& folder : detail::skeletonFolders())
    {
        if (!isExistingFolder(folder))
            continue;
        for (const juce::File& file : detail::listFiles(folder, juce::StringArray("*.ktsk")))
        {
            try
            {
                const SkeletonHeader header = readSkeletonHeader(pathOf(file));
                if (skeletonMatchesFrames(header, frames) && header.fits(info))
                    return file;
            }
            catch (const std::exception&)
            {
                // An unreadable skeleton is passed over; the next one may fit.
            }
        }
    }
    return {};
}

juce::File findConverterScript()
{
    for (const juce::File& folder : detail::converterFolders())
    {
        if (!isExistingFolder(folder))
            continue;
        const juce::Array<juce::File> scripts =
            detail::listFiles(folder, juce::StringArray("export_rvc_onnx.py"));
        if (!scripts.isEmpty())
            return scripts.getFirst();
    }
    return {};
}

juce::String findPython()
{
    return detail::findPython({"/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3"});
}

juce::Array<juce::File> listVoiceModels()
{
    const juce::File models = childOf(getDataFolder(), "Models");
    if (models == juce::File())
        return {};
    models.createDirectory();
    juce::Array<juce::File> voices;
    for (const juce::File& file : detail::listFiles(models, {"*.onnx", "*.pth"}))
        if (!isBaseModel(file))
            voices.add(file);
    return voices;
}

// Goes by the name's beginning alone, whatever the extension. The prefixes mirror
// contentEncoderPatterns plus the pitch model; an encoder pattern added there but not here would
// show up among the voices.
bool isBaseModel(const juce::File& file)
{
    const juce::String name = file.getFileName().toLowerCase();
    for (const char* prefix : {"contentvec", "content_vec", "vec-", "hubert", "rmvpe"})
        if (name.startsWith(prefix))
            return true;
    return false;
}

namespace detail
{
juce::Array<juce::File> listFiles(const juce::File& folder, const juce::StringArray& patterns)
{
    juce::Array<juce::File> files;
    if (folder == juce::File())
        return files;
    std::error_code ec;
    fs::directory_iterator entries(pathOf(folder), ec);
    if (ec)
        return files;
    // A failed increment turns the iterator into the end one, so the files gathered so far are
    // still sorted and returned.
    for (; entries != fs::directory_iterator(); entries.increment(ec))
    {
        if (ec)
            break;
        const std::string name = entries->path().filename().string();
        if (!entries->is_regular_file(ec))
            continue;
        const juce::String text = juce::String::fromUTF8(name.c_str());
        for (const juce::String& pattern : patterns)
        {
            if (text.matchesWildcard(pattern, true))
            {
                files.add(folder.getChildFile(text));
                // Stops at the first matching pattern, so a file that fits two of them is listed
                // once.
                break;
            }
        }
    }
    std::sort(files.begin(), files.end(), pathOrder);
    return files;
}

// A file without a readable stamp gets "path|0|0". The text feeds both the inspection cache and
// the names of converted models, so changing its format orphans existing conversions.
juce::String modelKeyText(const juce::File& file)
{
    std::int64_t size = 0;
    std::int64_t milliseconds = 0;
    if (const auto stamp = file != juce::File() ? fileStamp(pathOf(file)) : std::nullopt)
    {
        size = stamp->size;
        // As Windows counts it: 100-ns units, then whole milliseconds truncated toward zero.
        milliseconds = stamp->modifiedTicks / 10000;
    }
    return file.getFullPathName() + "|" + juce::String(size) + "|" + juce::String(milliseconds);
}

juce::String keyHash(const juce::String& text)
{
    // Room for the 16 hex digits of 64 bits and the terminator. The unsigned cast below gives a
    // negative hash no minus sign: -1 becomes sixteen f's.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%" PRIx64, static_cast<std::uint64_t>(text.hashCode64()));
    return digits;
}

// Listed in order of precedence. Entries may be null or absent on disk; findSkeleton skips those.
juce::Array<juce::File> skeletonFolders()
{
    return {childOf(fileFromPath(getOwnModuleFolder()), "skeletons"),
            childOf(getAppDataFolder("KESTA"), "skeletons"),
            childOf(getProgramDataFolder("KESTA"), "skeletons"),
            childOf(getDataFolder(), "Skeletons"),
            childOf(getAppDataFolder("Talmira"), "skeletons"),
            childOf(getProgramDataFolder("Talmira"), "skeletons")};
}

juce::Array<juce::File> converterFolders()
{
    return {childOf(getAppDataFolder("KESTA"), "converter"),
            childOf(getProgramDataFolder("KESTA"), "converter"), childOf(getDataFolder(), "Converter"),
            childOf(getAppDataFolder("Talmira"), "converter"),
            childOf(getProgramDataFolder("Talmira"), "converter")};
}

juce::String findPython(const juce::StringArray& systemInterpreters)
{
    for (const char* product : {"KESTA", "Talmira"})
    {
        const juce::File interpreter = childOf(getAppDataFolder(product), "python/bin/python3");
        if (interpreter != juce::File() && interpreter.existsAsFile())
            return interpreter.getFullPathName();
    }
    // Ranks below an interpreter in the app data folders but above the system ones, and is
    // returned as given.
    if (const char* configured = std::getenv("TALMIRA_PYTHON");
        configured != nullptr && configured[0] != '\0')
        return juce::String::fromUTF8(configured);
    for (const juce::String& interpreter : systemInterpreters)
        if (namesExistingFile(interpreter))
            return interpreter;
    // A bare name, not a path: finding it is left to whoever starts the process.
    return "python3";
}

void moveOldDataFolder()
{
    const std::string documents = documentsFolder();
    if (documents.empty())
        return;
    const std::string oldFolder = joinPath(documents, "Talmira");
    const std::string newFolder = joinPath(documents, "KESTA");
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the new name counts as
    // taken and prevents the move.
    if (fs::is_directory(oldFolder, ec) && !fs::exists(fs::symlink_status(newFolder, ec)))
        moveWithoutReplacing(oldFolder, newFolder);
}

// Takes the same lock as checkpointInfo, so it waits while an inspection is running.
size_t inspectionCacheSize()
{
    InspectionCache& cache = inspectionCache();
    const std::lock_guard<std::mutex> guard(cache.lock);
    return cache.entries.size();
}
} // namespace detail
} // namespace talmira
