#pragma once

// One ONNX Runtime inference session with its interface, plus the optimized-model cache that lets
// later CPU loads of the same model file skip graph optimization.
#include "engine/OrtApi.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talmira
{
// Fixes one symbolic dimension of a model to a size before the session is built.
struct FreeDimOverride
{
    std::string name;
    int64_t value = 0;
};

// Input tensors of one run by input name; `OrtModel::run` moves the values out.
using NamedInputs = std::map<std::string, Ort::Value>;

struct OrtModel
{
    // device 1 asks for DirectML (falling back to an uncached CPU session), 0 is the CPU through
    // the optimized-model cache in cacheFolder (empty for none), any other value the plain CPU.
    // Throws Ort::Exception when no session can be made.
    OrtModel(Ort::Env& env, const std::string& modelPath, int threads, int device,
             const std::string& cacheFolder, const std::vector<FreeDimOverride>& overrides = {});

    OrtModel(const OrtModel&) = delete;
    OrtModel& operator=(const OrtModel&) = delete;

    Ort::Session session{nullptr};
    std::string provider; // "DirectML" or "CPU"
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<std::vector<int64_t>> inputShapes;       // -1 for a dimension without a fixed size
    std::vector<std::vector<std::string>> inputDimNames; // "" where a dimension has no symbolic name

    // Runs the session on every input of the model (moved out of inputs) and returns the first
    // output as float32; outputShape receives its dimensions. Safe to call from several threads.
    std::vector<float> run(NamedInputs& inputs, std::vector<int64_t>& outputShape,
                           const Ort::RunOptions* runOptions = nullptr) const;

    bool hasInput(const std::string& name) const;
    std::string inputNamesText() const; // inputNames joined with ", "
};

// Wrap data (not copied: keep it alive until run returns) as a float or int64 tensor of the given
// shape under name, only when the model has such an input and the map does not hold it yet.
void addFloatInput(const OrtModel& model, NamedInputs& inputs, const Ort::MemoryInfo& memory,
                   const std::string& name, const std::vector<float>& data,
                   const std::vector<int64_t>& shape);
void addInt64Input(const OrtModel& model, NamedInputs& inputs, const Ort::MemoryInfo& memory,
                   const std::string& name, const std::vector<int64_t>& data,
                   const std::vector<int64_t>& shape);
// The tensor would outlive a temporary buffer.
void addFloatInput(const OrtModel&, NamedInputs&, const Ort::MemoryInfo&, const std::string&,
                   std::vector<float>&&, const std::vector<int64_t>&) = delete;
void addInt64Input(const OrtModel&, NamedInputs&, const Ort::MemoryInfo&, const std::string&,
                   std::vector<int64_t>&&, const std::vector<int64_t>&) = delete;

// Threads, full graph optimization, the overrides and, with directMl, the DirectML provider.
Ort::SessionOptions makeSessionOptions(int threads, const std::vector<FreeDimOverride>& overrides,
                                       bool directMl);

// UTF-8 to wide characters (invalid bytes become U+FFFD); "" gives "".
std::wstring toWide(const std::string& text);

// appDataFolder() + "/ortcache", created with its parents; "" when unknown or not creatable.
std::string ortCacheFolder();
// "<stem>-<16 hex digits>-<8 hex digits>.onnx": the first digits from the path, size and last-write
// time, the others from this machine's processor features and the runtime library, since an optimized
// model may hold nodes only the processor and runtime it was made with can run; "" when the size or
// time is unreadable.
std::string cacheFileName(const std::string& modelPath);
// Deletes the oldest files of folder until at most maxFiles files and maxBytes bytes remain.
void pruneOrtCache(const std::string& folder, uint64_t maxFiles, uint64_t maxBytes);

constexpr uint64_t kOrtCacheMaxFiles = 8;
constexpr uint64_t kOrtCacheMaxBytes = 3221225472ull; // 3 GiB

namespace detail
{
// The 64-bit name hash over the path bytes, the size and the last-write time (Windows file time).
uint64_t cacheNameHash(const std::string& modelPath, uint64_t size, uint64_t fileTime);
// The 32-bit name hash over the processor features and the runtime's version and build.
uint32_t cacheMachineHash(const std::string& cpuFeatures, const std::string& runtime);
// cacheFileName as made on a machine with these processor features and this runtime.
std::string cacheFileNameFor(const std::string& modelPath, const std::string& cpuFeatures,
                             const std::string& runtime);
// The loaded runtime library's version and build.
std::string ortRuntimeText();
// File name after the last separator (cut at a stream ':'), without its last extension.
std::string modelStem(const std::string& modelPath);
// The temporary name an optimized model is written under: unique per process and thread.
std::string cacheTempPath(const std::string& cacheFile);
struct CacheFileEntry
{
    std::string path;
    uint64_t size = 0; // all ones when unreadable
    int64_t time = 0;  // Windows file time; the smallest value when unreadable
};
// Sorts entries oldest first and returns how many of the oldest must go to meet both limits.
size_t oldestToPrune(std::vector<CacheFileEntry>& entries, uint64_t maxFiles, uint64_t maxBytes);
} // namespace detail
} // namespace talmira
