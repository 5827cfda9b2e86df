#include "plugin/ConversionEngine.h"

#include "plugin/ModelFiles.h"

#include <mutex>

namespace talmira
{
namespace
{
constexpr juce::int64 kLogLimitBytes = 524288;

// Every line feed not already preceded by a carriage return becomes CR LF.
juce::String withCrLf(const juce::String& text)
{
    juce::String out;
    out.preallocateBytes(text.getNumBytesAsUTF8() + 16);
    juce::juce_wchar previous = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '\n' && previous != '\r')
            out << '\r';
        out << juce::String::charToString(c);
        previous = c;
    }
    return out;
}

// The form of juce::Time::toISO8601 with dividers, from whole numbers: toISO8601 prints the seconds
// through printf, which follows the host's C locale and writes a decimal comma under many.
juce::String logTimeStamp(const juce::Time& t)
{
    return juce::String::formatted("%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.getYear(), t.getMonth() + 1,
                                   t.getDayOfMonth(), t.getHours(), t.getMinutes(), t.getSeconds(),
                                   t.getMilliseconds()) +
           t.getUTCOffsetString(true);
}
} // namespace

juce::File getEngineLogFile()
{
    // Without an application-data folder there is no log: an unknown folder's child is in the root.
    const auto folder = getAppDataFolder("KESTA");
    return folder == juce::File() ? juce::File() : folder.getChildFile("engine.log");
}

void appendToEngineLog(const juce::String& message)
{
    // Instances of one host share the file; their lines must not interleave.
    static std::mutex writing;
    const std::lock_guard held(writing);
    const auto file = getEngineLogFile();
    if (file == juce::File())
        return;
    file.getParentDirectory().createDirectory();
    if (file.existsAsFile() && file.getSize() > kLogLimitBytes)
    {
        juce::FileOutputStream emptying(file);
        if (emptying.openedOk())
        {
            emptying.setPosition(0);
            emptying.truncate();
        }
    }
    const auto line = withCrLf(logTimeStamp(juce::Time::getCurrentTime()) + "  " + message + "\n");
    juce::FileOutputStream out(file);
    if (out.openedOk())
        out.writeText(line, false, false, nullptr);
}

juce::String modelTag(const juce::String& modelPath)
{
    if (modelPath.isEmpty())
        return {};
    // The platform's separator takes the path apart: the tag is the file's name, never its folders.
    const auto name = juce::File::createFileWithoutCheckingPath(modelPath).getFileNameWithoutExtension();
    // "/models/My Voice.bin" gives "My_Voice"; longer names are cut to 24 characters, so two
    // models can share a tag.
    return juce::File::createLegalFileName(name).replaceCharacter(' ', '_').substring(0, 24);
}

ConversionEngine::ConversionEngine(RegionStore& store)
    : juce::Thread("Talmira Conversion"), regionStore(&store), engineBackend(backendContext(), engineProcess),
      inProcess(backendContext()), placeholder(backendContext())
{
    // Every wait on the engine program (its start, a reply, a bake) ends when the thread must stop.
    engineProcess.setExitRequested([this] { return threadShouldExit(); });
    engineProcess.onStartFailed = [](const juce::String& why)
    { appendToEngineLog("engine program would not start: " + why); };
}

ConversionEngine::~ConversionEngine()
{
    // Without a limit: a thread killed by force takes the host down (see the processor).
    stopThread(-1);
    engineProcess.shutdown();
    inProcess.releasePipeline();
}

BackendContext ConversionEngine::backendContext()
{
    BackendContext context;
    context.status = [this](const juce::String& text) { setStatusText(text); };
    context.shouldStop = [this] { return threadShouldExit(); };
    context.pause = [this](int milliseconds) { wait(milliseconds); };
    context.devices = &devices;
    return context;
}

ConversionEngine::Route ConversionEngine::chooseRoute()
{
    if (isEngineAvailable())
        return {engineBackend, &engineProcess};
    return {inProcess, nullptr};
}

PreparationContext ConversionEngine::preparationContext(const Route& route)
{
    PreparationContext context;
    context.status = [this](const juce::String& text) { setStatusText(text); };
    context.shouldStop = [this] { return threadShouldExit(); };
    context.engine = route.engine;
    context.downloadSource = downloadSource;
    context.cpu = devices.cpuRequested();
    return context;
}

void ConversionEngine::setOnRegionChanged(std::function<void()> callback)
{
    onRegionChanged = std::move(callback);
}

int32_t ConversionEngine::getSettingsGeneration() const
{
    return settingsGeneration.load();
}

void ConversionEngine::markSettingsChanged()
{
    regionStore->markAllStale(settingsGeneration);
}

void ConversionEngine::setPipelineFactory(PipelineFactory factory)
{
    inProcess.setPipelineFactory(std::move(factory));
}

void ConversionEngine::setPipelineRunner(PipelineRunner runner)
{
    inProcess.setPipelineRunner(std::move(runner));
}

void ConversionEngine::setDownloadSource(DownloadSource source)
{
    downloadSource = std::move(source);
}

void ConversionEngine::setOnStatusText(std::function<void(const juce::String&)> callback)
{
    onStatusText = std::move(callback);
}

void ConversionEngine::setSettings(ConversionSettings newSettings)
{
    const juce::ScopedLock held(settingsLock);
    settings = newSettings;
}

ConversionSettings ConversionEngine::getSettings() const
{
    const juce::ScopedLock held(settingsLock);
    return settings;
}

void ConversionEngine::setModelPath(const juce::String& path)
{
    {
        const juce::ScopedLock held(settingsLock);
        // An unchanged path returns early and does not wake the thread.
        if (path == modelPath)
            return;
        modelPath = path;
    }
    // Ends the wait in run(), so a new model is looked at without the delay of up to 400 ms.
    notify();
}

juce::String ConversionEngine::getModelPath() const
{
    const juce::ScopedLock held(settingsLock);
    return modelPath;
}

void ConversionEngine::setStatusText(const juce::String& text)
{
    {
        const juce::ScopedLock held(statusLock);
        statusText = text;
    }
    // Called on the caller's thread after the lock is released, so a callback that waits for
    // another thread reading the status cannot deadlock.
    if (onStatusText)
        onStatusText(text);
}

juce::String ConversionEngine::getStatusText() const
{
    const juce::ScopedLock held(statusLock);
    return statusText;
}

void ConversionEngine::setSessionFolder(const juce::File& folder)
{
    const juce::ScopedLock held(sessionLock);
    sessionFolder = folder;
}

juce::File ConversionEngine::getSessionFolder() const
{
    const juce::ScopedLock held(sessionLock);
    return sessionFolder;
}

void ConversionEngine::run()
{
    while (!threadShouldExit())
    {
        if (const auto job = regionStore->takeNextJob(settingsGeneration))
        {
            try
            {
                processRegion(*job);
            }
            catch (const std::exception& e)
            {
                appendToEngineLog("conversion failed: " + juce::String(e.what()));
                // Said as the engine program's own errors are.
                setStatusText("CONVERT FAILED: " + juce::String(e.what()).substring(0, 26).toUpperCase());
                failRegion(*job);
            }
            continue;
        }

        const auto model = getModelPath();
        if (model != lastWarmedModel && namesExistingFile(model))
        {
            lastWarmedModel = model;
            try
            {
                warmUpModel(juce::File(model));
            }
            catch (const std::exception& e)
            {
                appendToEngineLog("warm-up failed: " + juce::String(e.what()));
            }
        }
        wait(400);
    }
}

void ConversionEngine::warmUpModel(const juce::File& model)
{
    setStatusText("PREPPING VOICE MODEL...");
    const auto route = chooseRoute();
    ModelSet set;
    if (!resolveModels(preparationContext(route), model, {}, set))
        return;
    const auto chosen = model.getFullPathName();
    // The model path as set may hold "//" or a trailing "/" (a hand-made state); the warmed model's
    // is normalised, so both are compared as files.
    auto stillChosen = [this, chosen]
    {
        const auto path = getModelPath();
        return juce::File::isAbsolutePath(path) && juce::File(path).getFullPathName() == chosen;
    };
    // A waiting region always goes first.
    auto cancel = [this, stillChosen]
    {
        if (threadShouldExit() || !stillChosen())
            return true;
        const juce::ScopedLock held(regionStore->lock);
        for (const auto& region : regionStore->regions)
        {
            if (awaitsConversion(region->state.load()))
                return true;
        }
        return false;
    };
    route.backend.warmUp(set, getSettings(), cancel);
    if (!threadShouldExit() && stillChosen())
        setStatusText("VOICE MODEL READY");
}
} // namespace talmira
