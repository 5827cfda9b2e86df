#pragma once

// What the plug-in knows about the file system: the user's folders, where voice models, base models,
// index files, skeletons, the converter and its interpreter are looked for, the name a converted
// checkpoint is stored under, the cached checkpoint inspections and the voice models on offer.
//
// Name patterns and path order ignore case, as file names do on Windows, so the result never depends
// on a file system's directory order. Listings never recurse and list files only, hidden ones too.
// A folder the platform cannot name (no home folder) is an empty juce::File, and so is every folder
// below it: nothing is ever looked for or written relative to the working folder.
#include "formats/Checkpoint.h"
// The base-model download (ensureBaseModels, downloadModel) belongs to the same group of functions.
#include "plugin/ModelDownload.h"

#include <JuceHeader.h>

namespace talmira
{
// Documents + "KESTA"; on the first call per loaded module an old Documents + "Talmira" is moved there.
juce::File getDataFolder();
// Per-user application data + name ("KESTA" for the log and the crash marker).
juce::File getAppDataFolder(const juce::String& name);
// Common application data + name.
juce::File getProgramDataFolder(const juce::String& name);
// Data folder + "Sessions", where the session folders live.
juce::File getSessionsFolder();
// A new session folder there, "sess_" + the current time in milliseconds; not created.
juce::File newSessionFolder();
// Data folder + "Converted", created when missing.
juce::File getConvertedFolder();

// True when path lies below folder once both are resolved (links followed, "." and ".." taken out),
// so a link inside folder that points out of it is outside; false for an unknown path or folder.
bool isInsideFolder(const juce::File& path, const juce::File& folder);

// True when the path is absolute and names an existing file; a relative path is never looked up
// against the working folder.
bool namesExistingFile(const juce::String& path);

// The converted model of a checkpoint: Converted + stem + "-" + hash of path, size and time + ".onnx".
juce::File convertedModelPath(const juce::File& checkpoint);

// The first file matching the patterns in folder, then in data folder + "Models": for each folder,
// for each pattern in order, the matching files sorted by full path. Empty when nothing matches.
juce::File findFirst(const juce::File& folder, const juce::StringArray& patterns);
// findFirst with the content-encoder patterns.
juce::File findContentEncoder(const juce::File& folder);
// The faiss index beside a checkpoint whose name contains the checkpoint's stem, else the only one.
juce::File findIndex(const juce::File& checkpoint);

// The inspection of a checkpoint, read once per path, size and last-write time.
CheckpointInfo checkpointInfo(const juce::File& checkpoint);
// "V2 40K", "V1 48K NO-F0", "UNREADABLE" for a checkpoint; empty for any other file.
juce::String modelLabel(const juce::File& file);

// The first skeleton that fits the checkpoint and the frame count (0 = dynamic); empty when none.
juce::File findSkeleton(const CheckpointInfo& info, int frames);
// "export_rvc_onnx.py" in the first converter folder that has it; empty when none.
juce::File findConverterScript();
// The converter's interpreter: a path, or the command name "python3" as the last resort.
juce::String findPython();

// The voice models in data folder + "Models" (which is created), base models left out, sorted.
juce::Array<juce::File> listVoiceModels();
// A content encoder or pitch model by its file name.
bool isBaseModel(const juce::File& file);

namespace detail
{
// The files directly in folder whose names match any of the patterns, sorted by full path.
juce::Array<juce::File> listFiles(const juce::File& folder, const juce::StringArray& patterns);
// Full path + "|" + size + "|" + last-write milliseconds since 1970: the key of a checkpoint's state.
juce::String modelKeyText(const juce::File& file);
// juce::String::hashCode64 of the text in unsigned lower-case hexadecimal without leading zeros.
juce::String keyHash(const juce::String& text);
// The six skeleton folders in search order (the plug-in's own folder first); empty ones included.
juce::Array<juce::File> skeletonFolders();
// The five converter folders in search order.
juce::Array<juce::File> converterFolders();
// findPython with the list of system interpreters to try after TALMIRA_PYTHON.
juce::String findPython(const juce::StringArray& systemInterpreters);
// How many inspections the cache holds.
size_t inspectionCacheSize();
// Moves Documents + "Talmira" to Documents + "KESTA" when only the old folder exists, without
// replacing anything; getDataFolder runs it once per loaded module.
void moveOldDataFolder();
} // namespace detail
} // namespace talmira
