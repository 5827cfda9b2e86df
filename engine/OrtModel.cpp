#include "engine/OrtModel.h"
#include "platform/Files.h"

#include "platform/Accelerator.h"
#include "platform/CpuFeatures.h"
#include "platform/Folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace talmira
{
namespace
{
// Seconds between 1601-01-01 and 1970-01-01: the cache name hashes Windows file times so a model
// file gets the same name on every platform for the same state.
constexpr int64_t kFileTimeEpochOffset = 11644473600LL;

// ok tells a failed stat from an empty file, whose size is 0 as well.
struct FileState
{
    bool ok = false;
    uint64_t size = 0;
    int64_t fileTime = 0;
};

FileState fileState(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return {};
    // Counts 100 ns ticks: 1 s and 250 ns after 1970-01-01 gives 11644473601 * 10000000 + 2 =
    // 116444736010000002.
    const int64_t ticks = (static_cast<int64_t>(st.st_mtim.tv_sec) + kFileTimeEpochOffset) * 10000000LL +
                          static_cast<int64_t>(st.st_mtim.tv_nsec) / 100;
    return {true, static_cast<uint64_t>(st.st_size), ticks};
}

// ONNX Runtime takes narrow UTF-8 paths on this platform.
const ORTCHAR_T* ortPath(const std::string& path)
{
    return path.c_str();
}

// Used for cleanup, where an error, or a file that is already gone, must not disturb the load in
// progress.
void removeQuietly(const std::string& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// A session that runs takes the environment's shared CPU arena when it has one (detail::makeOrtEnv),
// else its own. A session that only optimizes a model for the cache keeps its own: what optimizing
// allocates would otherwise stay in the shared arena for the environment's life.
constexpr const char* kSharedArenaEntry = "session.use_env_allocators";

// A CPU session that runs allocates each tensor as it is needed rather than one planned block for the
// whole run: window workers run the same sessions at once, and their runs then hold what is live,
// not every run's whole plan side by side.
void shareArenaTensorByTensor(Ort::SessionOptions& options)
{
    options.AddConfigEntry(kSharedArenaEntry, "1");
    options.DisableMemPattern();
}

Ort::SessionOptions cachedModelOptions(int threads)
{
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
    shareArenaTensorByTensor(options);
    return options;
}
} // namespace

Ort::SessionOptions makeSessionOptions(int threads, const std::vector<FreeDimOverride>& overrides,
                                       bool directMl)
{
    // Has to precede the options object, which is created through the API table; callers may get
    // here without an OrtModel.
    detail::initOrtApi();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    for (const FreeDimOverride& o : overrides)
        Ort::ThrowOnError(Ort::GetApi().AddFreeDimensionOverrideByName(options, o.name.c_str(), o.value));
    if (directMl)
    {
        // DirectML supports neither memory patterns nor parallel execution, so both are ruled out
        // before the provider is added.
        options.DisableMemPattern();
        options.SetExecutionMode(ORT_SEQUENTIAL);
        // Reported like every other provider failure, as an ONNX Runtime error.
        try
        {
            appendDirectMlProvider(options, 0);
        }
        catch (const std::runtime_error& e)
        {
            throw Ort::Exception(e.what(), ORT_EP_FAIL);
        }
    }
    return options;
}

OrtModel::OrtModel(Ort::Env& env, const std::string& modelPath, int threads, int device,
                   const std::string& cacheFolder, const std::vector<FreeDimOverride>& overrides)
{
    detail::initOrtApi();
    // ONNX Runtime opens the file itself and would wait for ever on a FIFO.
    refuseNonRegularFile(modelPath, "model");
    if (device == 1)
    {
        // Any accelerator failure means the CPU, and deliberately without the cache.
        try
        {
            Ort::SessionOptions options = makeSessionOptions(threads, overrides, true);
            session = Ort::Session(env, ortPath(modelPath), options);
            provider = "DirectML";
        }
        catch (...)
        {
            session = Ort::Session{nullptr};
        }
    }

    std::string cacheFile;
    if (!session && device == 0 && !cacheFolder.empty())
    {
        const std::string name = cacheFileName(modelPath);
        if (!name.empty())
            cacheFile = joinPath(cacheFolder, name);
    }

    if (!cacheFile.empty())
    {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(cacheFile, ec)))
        {
            try
            {
                Ort::SessionOptions options = cachedModelOptions(threads);
                session = Ort::Session(env, ortPath(cacheFile), options);
                provider = "CPU";
            }
            catch (...)
            {
                session = Ort::Session{nullptr};
                removeQuietly(cacheFile);
            }
        }
    }

    if (!cacheFile.empty() && !session)
    {
        const std::string temp = detail::cacheTempPath(cacheFile);
        try
        {
            Ort::SessionOptions options = makeSessionOptions(threads, overrides, false);
            options.SetOptimizedModelFilePath(ortPath(temp));
            session = Ort::Session(env, ortPath(modelPath), options);
            provider = "CPU";
            removeQuietly(cacheFile);
            if (!moveWithoutReplacing(temp, cacheFile))
                removeQuietly(temp);
            // The session that optimized the model keeps what it built that from for its whole life,
            // hundreds of MiB for a large model; the optimized file loads lean, as every later start does.
            session = Ort::Session{nullptr};
            std::error_code ec;
            if (fs::exists(fs::symlink_status(cacheFile, ec)))
            {
                try
                {
                    Ort::SessionOptions cached = cachedModelOptions(threads);
                    session = Ort::Session(env, ortPath(cacheFile), cached);
                }
                catch (...)
                {
                    // Another loader may be replacing the file this moment: it stays, and the plain
                    // load below stands in.
                    session = Ort::Session{nullptr};
                }
            }
        }
        catch (...)
        {
            session = Ort::Session{nullptr};
            // A half-written optimized model must not be left behind.
            removeQuietly(temp);
        }
    }

    if (!session)
    {
        Ort::SessionOptions options = makeSessionOptions(threads, overrides, false);
        shareArenaTensorByTensor(options);
        session = Ort::Session(env, ortPath(modelPath), options);
        provider = "CPU";
    }

    Ort::AllocatorWithDefaultOptions allocator;
    const size_t inputCount = session.GetInputCount();
    for (size_t i = 0; i < inputCount; ++i)
    {
        inputNames.emplace_back(session.GetInputNameAllocated(i, allocator).get());
        Ort::TypeInfo type = session.GetInputTypeInfo(i);
        if (type.GetONNXType() != ONNX_TYPE_TENSOR)
            throw Ort::Exception("model input is not a tensor: " + inputNames.back(), ORT_INVALID_ARGUMENT);
        auto info = type.GetTensorTypeAndShapeInfo();
        inputShapes.push_back(info.GetShape());
        std::vector<const char*> symbolic(info.GetDimensionsCount(), nullptr);
        if (!symbolic.empty())
            info.GetSymbolicDimensions(symbolic.data(), symbolic.size());
        std::vector<std::string> dimNames;
        for (const char* s : symbolic)
            dimNames.emplace_back(s != nullptr ? s : "");
        inputDimNames.push_back(std::move(dimNames));
    }
    const size_t outputCount = session.GetOutputCount();
    for (size_t i = 0; i < outputCount; ++i)
        outputNames.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
}

std::vector<float> OrtModel::run(NamedInputs& inputs, std::vector<int64_t>& outputShape,
                                 const Ort::RunOptions* runOptions) const
{
    // Every input is checked before any is taken, so a failed call leaves the caller's map intact.
    for (const std::string& name : inputNames)
    {
        auto it = inputs.find(name);
        if (it == inputs.end() || !it->second)
            throw std::runtime_error("missing input tensor: " + name + " (model inputs: " + inputNamesText() +
                                     ")");
    }
    if (outputNames.empty())
        throw std::runtime_error("model has no outputs");

    std::vector<const char*> names;
    std::vector<Ort::Value> values;
    for (const std::string& name : inputNames)
    {
        names.push_back(name.c_str());
        // From here the tensors belong to this call. The map keeps its keys with empty values, so
        // the inputs must be added again before another run, even if this one fails.
        values.push_back(std::move(inputs.find(name)->second));
    }
    std::vector<const OrtValue*> raw;
    // These pointers are borrowed, so values must stay alive and unresized until Run returns.
    for (const Ort::Value& v : values)
        raw.push_back(v);

    const char* outputName = outputNames.front().c_str();
    // A null pointer asks the runtime to allocate the output; the Ort::Value below takes ownership
    // and frees it on every exit, including the throws.
    OrtValue* produced = nullptr;
    Ort::ThrowOnError(Ort::GetApi().Run(
        session, runOptions != nullptr ? static_cast<const OrtRunOptions*>(*runOptions) : nullptr,
        names.data(), raw.data(), raw.size(), &outputName, 1, &produced));
    Ort::Value output(produced);

    if (!output.IsTensor())
        throw std::runtime_error("output " + outputNames.front() + " is not a tensor");
    auto info = output.GetTensorTypeAndShapeInfo();
    // Reading another element type as float would run past its end or return garbage.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("output " + outputNames.front() + " is not float32 (element type " +
                                 std::to_string(static_cast<int>(info.GetElementType())) + ")");
    // Assigned only after the checks, so a failed call leaves the caller's shape as it was.
    outputShape = info.GetShape();
    const size_t count = info.GetElementCount();
    std::vector<float> result;
    // A dimension of 0 means no elements: the result is empty while outputShape still tells the
    // dimensions.
    if (count > 0)
    {
        const float* data = output.GetTensorData<float>();
        result.assign(data, data + count);
    }
    return result;
}

bool OrtModel::hasInput(const std::string& name) const
{
    return std::find(inputNames.begin(), inputNames.end(), name) != inputNames.end();
}

std::string OrtModel::inputNamesText() const
{
    std::string text;
    for (size_t i = 0; i < inputNames.size(); ++i)
    {
        if (i > 0)
            text += ", ";
        text += inputNames[i];
    }
    return text;
}

namespace
{
// Callers may offer tensors the model does not have; those are dropped without an error. A name
// that already holds a tensor keeps it, so the first one added wins.
template <typename T>
void addInput(const OrtModel& model, NamedInputs& inputs, const Ort::MemoryInfo& memory,
              const std::string& name, const std::vector<T>& data, const std::vector<int64_t>& shape)
{
    if (!model.hasInput(name))
        return;
    // An entry emptied by an earlier run holds no tensor, so it may be filled again.
    if (auto it = inputs.find(name); it != inputs.end() && it->second)
        return;
    // CreateTensor wants a mutable pointer even for inputs, hence the const_cast; it borrows the
    // buffer. insert_or_assign is needed because a plain insert would leave an emptied entry
    // empty.
    inputs.insert_or_assign(name, Ort::Value::CreateTensor<T>(memory, const_cast<T*>(data.data()),
                                                              data.size(), shape.data(), shape.size()));
}
} // namespace

void addFloatInput(const OrtModel& model, NamedInputs& inputs, const Ort::MemoryInfo& memory,
                   const std::string& name, const std::vector<float>& data, const std::vector<int64_t>& shape)
{
    addInput(model, inputs, memory, name, data, shape);
}

void addInt64Input(const OrtModel& model, NamedInputs& inputs, const Ort::MemoryInfo& memory,
                   const std::string& name, const std::vector<int64_t>& data,
                   const std::vector<int64_t>& shape)
{
    addInput(model, inputs, memory, name, data, shape);
}

// Decodes one sequence at a time and checks it fully before emitting it. A bad sequence yields one
// U+FFFD and skips a single byte, so decoding picks up at the next possible start: a cut-off E2 82
// at the end gives two U+FFFD.
std::wstring toWide(const std::string& text)
{
    std::wstring out;
    const auto emit = [&out](char32_t c)
    {
        if constexpr (sizeof(wchar_t) == 2)
        {
            // A 16-bit wchar_t needs a surrogate pair here: U+1F600 leaves 0xF600, which becomes
            // D83D DE00.
            if (c >= 0x10000)
            {
                c -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
                return;
            }
        }
        out.push_back(static_cast<wchar_t>(c));
    };
    const size_t n = text.size();
    size_t i = 0;
    while (i < n)
    {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the number of continuation bytes; -1 marks a byte that
        // cannot start a sequence.
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // The last continuation byte must lie inside the text. Testing extra >= 0 first keeps -1
        // out of the unsigned sum and, through valid, out of the kMin index below.
        bool valid = extra >= 0 && i + extra < n + (extra == 0 ? 1 : 0);
        for (int k = 1; valid && k <= extra; ++k)
        {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (cont & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values past U+10FFFF and surrogates. C0 80, for example, decodes
        // to 0, below the two-byte minimum of 0x80.
        if (valid && (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            valid = false;
        if (!valid)
        {
            emit(0xFFFD);
            ++i;
            continue;
        }
        emit(c);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::string ortCacheFolder()
{
    const std::string app = appDataFolder();
    if (app.empty())
        return {};
    const std::string folder = joinPath(app, "ortcache");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec))
        return {};
    return folder;
}

std::string cacheFileName(const std::string& modelPath)
{
    return detail::cacheFileNameFor(modelPath, cpuFeatureText(), detail::ortRuntimeText());
}

void pruneOrtCache(const std::string& folder, uint64_t maxFiles, uint64_t maxBytes)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    // Names are not filtered: each regular file in the folder counts and may be deleted, including
    // temporary files left by an interrupted load.
    std::vector<detail::CacheFileEntry> entries;
    // A failure while reading on is the caller's to see (the iterator throws).
    for (; it != fs::directory_iterator(); ++it)
    {
        std::error_code statusError;
        if (!fs::is_regular_file(it->status(statusError)))
            continue;
        // The defaults stand when the file's state cannot be read. The smallest time sorts it
        // first and the huge size breaks any smaller byte limit, so it is the first to go.
        detail::CacheFileEntry e{it->path().string(), ~uint64_t{0}, INT64_MIN};
        if (const FileState state = fileState(e.path); state.ok)
        {
            e.size = state.size;
            e.time = state.fileTime;
        }
        entries.push_back(std::move(e));
    }
    const size_t count = detail::oldestToPrune(entries, maxFiles, maxBytes);
    // oldestToPrune has sorted entries in place, so the first count are the oldest. One that
    // cannot be deleted is passed over.
    for (size_t i = 0; i < count; ++i)
        removeQuietly(entries[i].path);
}

namespace detail
{
// Mixes in one byte at a time with arithmetic that wraps at 64 bits. The result is part of the
// cache file names, so changing a constant or the order of the inputs makes existing copies
// unfindable.
uint64_t cacheNameHash(const std::string& modelPath, uint64_t size, uint64_t fileTime)
{
    constexpr uint64_t kPrime = 0x100000001B3ull;
    uint64_t h = 0x14650FB0739D0383ull;
    // unsigned char matters: a signed byte from 0x80 up would be sign-extended and alter the upper
    // bits of h too.
    for (unsigned char c : modelPath)
        h = (h ^ c) * kPrime;
    // Shifting takes the low byte first whatever the machine's byte order, which keeps names equal
    // across platforms.
    for (int i = 0; i < 8; ++i)
        h = (h ^ ((size >> (8 * i)) & 0xFF)) * kPrime;
    for (int i = 0; i < 8; ++i)
        h = (h ^ ((fileTime >> (8 * i)) & 0xFF)) * kPrime;
    return (h ^ 0x13) * 0x9FFAAC085635BC91ull;
}

uint32_t cacheMachineHash(const std::string& cpuFeatures, const std::string& runtime)
{
    constexpr uint64_t kPrime = 0x100000001B3ull;
    uint64_t h = 0x14650FB0739D0383ull;
    for (unsigned char c : cpuFeatures)
        h = (h ^ c) * kPrime;
    h *= kPrime; // a zero byte between the two texts
    for (unsigned char c : runtime)
        h = (h ^ c) * kPrime;
    return static_cast<uint32_t>(((h ^ 0x13) * 0x9FFAAC085635BC91ull) >> 32);
}

std::string cacheFileNameFor(const std::string& modelPath, const std::string& cpuFeatures,
                             const std::string& runtime)
{
    const FileState state = fileState(modelPath);
    if (!state.ok)
        return {};
    char digits[27];
    std::snprintf(digits, sizeof digits, "%016llx-%08x",
                  static_cast<unsigned long long>(
                      cacheNameHash(modelPath, state.size, static_cast<uint64_t>(state.fileTime))),
                  static_cast<unsigned>(cacheMachineHash(cpuFeatures, runtime)));
    return modelStem(modelPath) + "-" + digits + ".onnx";
}

std::string ortRuntimeText()
{
    static const std::string text = []
    {
        initOrtApi();
        // Two builds of one version may still choose their kernels differently.
        return Ort::GetVersionString() + " " + Ort::GetBuildInfoString();
    }();
    return text;
}

std::string modelStem(const std::string& modelPath)
{
    const size_t slash = modelPath.find_last_of("\\/");
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    // A bare drive-relative path ("C:model.onnx") names its file after the drive.
    if (slash == std::string::npos && modelPath.size() >= 2 && modelPath[1] == ':')
        start = 2;
    std::string name = modelPath.substr(start);
    // Cuts a stream suffix before the extension is sought: "voice.onnx:part" becomes "voice.onnx"
    // and then "voice".
    if (const size_t stream = name.find(':'); stream != std::string::npos)
        name.resize(stream);
    // Without this, ".." would lose its last dot as if it began an extension.
    if (name == "." || name == "..")
        return name;
    // Only the last extension goes, so "voice.v2.onnx" gives "voice.v2"; a name whose only dot
    // comes first, such as ".onnx", stays whole.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

size_t oldestToPrune(std::vector<CacheFileEntry>& entries, uint64_t maxFiles, uint64_t maxBytes)
{
    std::sort(entries.begin(), entries.end(),
              [](const CacheFileEntry& a, const CacheFileEntry& b) { return a.time < b.time; });
    // Wide enough that an unreadable size (all ones) cannot wrap the total.
    unsigned __int128 total = 0;
    for (const CacheFileEntry& e : entries)
        total += e.size;
    size_t oldest = 0;
    // total is the size of the files still kept. With sizes 2, 1 and 1 GiB, oldest first, and a 3
    // GiB limit, dropping the first leaves 2 GiB and the result is 1. Both limits are inclusive,
    // and the loop ends at the latest when nothing is left.
    while (oldest < entries.size() && (entries.size() - oldest > maxFiles || total > maxBytes))
        total -= entries[oldest++].size;
    return oldest;
}

// Process 12 and thread 34 turn "a.onnx" into "a.onnx.tmp12.34". The name stays in the cache
// folder, next to its target.
std::string cacheTempPath(const std::string& cacheFile)
{
    return cacheFile + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(::syscall(SYS_gettid));
}
} // namespace detail
} // namespace talmira
