/*
 * Runs the plug-in between three threads: the host's audio thread, the message thread and the
 * conversion engine's own thread. Each audio block is offered to the recorder and then mixed with
 * converted audio taken from a playback snapshot. A timer moves finished takes from the recorder
 * into the region store and wakes the engine, whose change callback leads to a new snapshot
 * through an asynchronous update. Parameter changes reach the engine only after they have settled.
 * Snapshots are exchanged under a short atomic flag, and the audio thread announces the one it is
 * reading so that it is not freed meanwhile.
 */
#include "plugin/PluginProcessor.h"

#include "editor/PluginEditor.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

namespace talmira
{

namespace
{

constexpr int kTimerMs = 50;
// Tested on timer ticks, so a change is applied at the first tick at or past this many
// milliseconds after the last one.
constexpr uint32_t kSettleMs = 201;
// Threads are never killed by force: a forced unwind meets the framework's catch-all and ends the
// host. Every long step polls the stop request; one that cannot (a model load) is waited for.
constexpr int kEngineStopMs = -1;
// From this failed attempt on, publishSnapshot yields its time slice between tries instead of
// spinning on.
constexpr int kSnapshotSpins = 21;
// The parameters makeSettings reads, whose changes make existing conversions out of date. Dry/wet,
// output gain and bypass are read afresh in each block and need no listener.
const char* const kConversionParameterIds[] = {"pitch", "formant", "index", "protect"};
// Less free space than this on a volume where a file could not be written counts as a full disk (a
// failed write has used up what was left).
constexpr juce::int64 kFullVolumeBytes = 64 * 1024;

// A volume whose free space cannot be determined reports 0 bytes and therefore counts as full.
bool isVolumeFull(const juce::File& where)
{
    return where.getBytesFreeOnVolume() < kFullVolumeBytes;
}

// The two overloads let statusOf run over live regions as well as over the plain copies made for
// the editor.
RegionState stateOf(const RegionPtr& region)
{
    return region->state.load();
}

RegionState stateOf(const RegionStatus& region)
{
    return region.state;
}

// The status by the recorder's state and the regions' states, whichever copy they come from.
template <typename Regions>
ProcessorStatus statusOf(CaptureState capture, const Regions& regions)
{
    if (capture == CaptureState::armed)
        return ProcessorStatus::armed;
    if (capture == CaptureState::capturing || capture == CaptureState::finished)
        return ProcessorStatus::capturing;
    bool anyConverted = false;
    for (const auto& region : regions)
    {
        const auto state = stateOf(region);
        if (state == RegionState::queued || state == RegionState::converting || state == RegionState::stale)
            return ProcessorStatus::converting;
        anyConverted = anyConverted || state == RegionState::converted;
    }
    return anyConverted ? ProcessorStatus::ready : ProcessorStatus::idle;
}

// A rate as the status line shows it: whole hertz without a point, and never a host locale's
// decimal comma or digit grouping.
juce::String hertzText(double rate)
{
    char text[64];
    // 48000 becomes "48000 HZ" and 44100.5 becomes "44100.5 HZ". A number too long for the buffer
    // leaves just the unit.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, rate, std::chars_format::fixed,
                                         rate == std::floor(rate) ? 0 : 1);
    return (ec == std::errc() ? juce::String(text, static_cast<size_t>(end - text)) : juce::String()) + " HZ";
}

// Why takes with converted audio play nothing at the host's rate, or empty when every one plays.
// Under the region store's lock.
juce::String otherRateNotice(const std::vector<RegionPtr>& regions, double hostRate)
{
    std::optional<double> takeRate;
    bool severalRates = false;
    for (const auto& region : regions)
    {
        // Regions without converted audio are passed over, since their silence has nothing to do
        // with the rate.
        if (region->convertedAudio == nullptr || playsAtHostRate(region->sampleRate, hostRate))
            continue;
        severalRates = severalRates || (takeRate && *takeRate != region->sampleRate);
        // Keeps the first rate found, against which later ones are compared. With a host at 48000,
        // refused takes at 44100 alone give "TAKES AT 44100 HZ - HOST AT 48000 HZ"; one more at
        // 96000 turns the first part into "TAKES AT OTHER RATES".
        takeRate = takeRate.value_or(region->sampleRate);
    }
    if (!takeRate)
        return {};
    return "TAKES AT " + (severalRates ? juce::String("OTHER RATES") : hertzText(*takeRate)) + " - HOST AT " +
           hertzText(hostRate);
}

// A host without a display (a headless session tool, a render server) gets no editor: the
// framework would open one for it, display :0 when DISPLAY is unset.
bool hasDisplay()
{
#if JUCE_LINUX || JUCE_BSD
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as no display too.
    return display != nullptr && *display != 0;
#else
    return true;
#endif
}

} // namespace

TalmiraAudioProcessor::TalmiraAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "PARAMS", createParameterLayout()),
      engineHolder(std::make_unique<ConversionEngine>(regionStore)), engine(*engineHolder),
      pitchValue(parameters.getRawParameterValue("pitch")),
      formantValue(parameters.getRawParameterValue("formant")),
      indexValue(parameters.getRawParameterValue("index")),
      protectValue(parameters.getRawParameterValue("protect")),
      dryWetValue(parameters.getRawParameterValue("drywet")),
      outGainValue(parameters.getRawParameterValue("outgain")),
      bypassValue(parameters.getRawParameterValue("bypass"))
{
    for (const auto* id : kConversionParameterIds)
        parameters.addParameterListener(id, this);
    // Region changes may be reported from the engine's thread, so the callback only posts an
    // update; the snapshot is then rebuilt on the message thread. Callback and settings are in
    // place before the thread starts.
    engine.setOnRegionChanged([this] { triggerAsyncUpdate(); });
    engine.setSettings(makeSettings());
    if (!engine.isThreadRunning())
        engine.startThread(juce::Thread::Priority::normal);
    startTimer(kTimerMs);
}

// The order matters. The timer stops first so that no tick uses the engine during shutdown, and
// the thread must have ended before its callback is removed. The pending update is cancelled after
// that, because the engine could post one up to its last moment.
TalmiraAudioProcessor::~TalmiraAudioProcessor()
{
    stopTimer();
    engine.stopThread(kEngineStopMs);
    engine.setOnRegionChanged(nullptr);
    cancelPendingUpdate();
    for (const auto* id : kConversionParameterIds)
        parameters.removeParameterListener(id, this);
}

// The constructor looks parameters up by these ID strings, and an unknown ID yields a null pointer
// that the audio code would then read through. An ID changed here has to change there and in
// kConversionParameterIds as well.
juce::AudioProcessorValueTreeState::ParameterLayout TalmiraAudioProcessor::createParameterLayout()
{
    using juce::AudioParameterFloat;
    using juce::NormalisableRange;
    using juce::ParameterID;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterInt>(ParameterID{"pitch", 1}, "Pitch", -24, 24, 0));
    layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"formant", 1}, "Formant",
                                                     NormalisableRange<float>(-1.0f, 1.0f, 0.01f), 0.0f));
    layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"index", 1}, "Index",
                                                     NormalisableRange<float>(0.0f, 1.0f, 0.01f), 0.75f));
    layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"protect", 1}, "Protect",
                                                     NormalisableRange<float>(0.0f, 0.5f, 0.01f), 0.33f));
    layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"drywet", 1}, "Dry/Wet",
                                                     NormalisableRange<float>(0.0f, 100.0f, 0.1f), 100.0f));
    layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"outgain", 1}, "Output Gain",
                                                     NormalisableRange<float>(-24.0f, 12.0f, 0.1f), 0.0f));
    layout.add(std::make_unique<juce::AudioParameterBool>(ParameterID{"bypass", 1}, "Bypass", false));
    return layout;
}

const juce::String TalmiraAudioProcessor::getName() const
{
    return "KESTA";
}

// The rate is stored before the snapshot is rebuilt, because the rebuild reads it to choose what
// can play. The gain starts at its target, so the first block does not ramp up from an old value.
void TalmiraAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    currentSampleRate.store(sampleRate);
    captureRecorder.prepare(sampleRate, maximumExpectedSamplesPerBlock);
    currentOutGain = juce::Decibels::decibelsToGain(outGainValue->load());
    rebuildPlaybackSnapshot();
}

void TalmiraAudioProcessor::releaseResources() {}

void TalmiraAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // The layout rule makes input and output match, so this clears nothing in practice.
    for (int channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear(channel, 0, buffer.getNumSamples());

    bool playing = false;
    bool located = false;
    // -1 stands for no known position. It also keeps converted audio out of the mix, which needs a
    // position of 0 or more.
    int64_t position = -1;
    if (auto* playHead = getPlayHead())
        if (const auto info = playHead->getPosition())
        {
            playing = info->getIsPlaying();
            if (const auto samples = info->getTimeInSamples())
            {
                position = *samples;
                located = true;
            }
        }
    hostPosition.store(position);

    // A block of a count-in that ends after timeline 0: its part from 0 on is captured and mixed at
    // its exact sample, as a block of its own (a view of the same channels, nothing allocated).
    const int n = buffer.getNumSamples();
    // A block of 512 samples at -100 is split at offset 100, and its last 412 samples are
    // processed as a block at 0. The located test matters, since the -1 of an unknown position
    // would otherwise pass for such a block.
    if (located && position < 0 && position > -(int64_t)n)
    {
        const int offset = (int)-position;
        juce::AudioBuffer<float> fromZero(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), offset,
                                          n - offset);
        processLocated(fromZero, playing, 0);
    }
    else
    {
        processLocated(buffer, playing, position);
    }
    applyOutputGain(buffer);
}

void TalmiraAudioProcessor::processLocated(juce::AudioBuffer<float>& buffer, bool playing,
                                           int64_t position) noexcept
{
    // Captured before mixing, because the mix overwrites the same buffer and a take would
    // otherwise contain converted audio.
    captureRecorder.captureBlock(buffer, playing, position);

    const float wet = dryWetValue->load() * 0.01f;
    // Bypass and a dry/wet of zero leave out only the mix; capturing goes on, and processBlock
    // applies the output gain in either case.
    if (!(bypassValue->load() > 0.5f) && playing && position >= 0 && wet > 0.0001f)
        mixConverted(buffer, position, wet);
}

// Never waits for a publisher. The pointer is announced in audioSnapshot while the flag is held,
// so a publisher that takes the flag afterwards and retires this snapshot sees it in use and keeps
// it alive.
void TalmiraAudioProcessor::mixConverted(juce::AudioBuffer<float>& buffer, int64_t position,
                                         float wet) noexcept
{
    int32_t expected = 0;
    if (!snapshotLock.compare_exchange_strong(expected, 1, std::memory_order_acquire))
        return; // a publisher holds the flag: this block plays dry
    const PlaybackSnapshot* snapshot = playbackSnapshot.get();
    audioSnapshot.store(snapshot, std::memory_order_release);
    snapshotLock.store(0, std::memory_order_release);
    // Nothing needs to be withdrawn on this path, as the announced pointer is null already.
    if (snapshot == nullptr)
        return;

    const int n = buffer.getNumSamples();
    const float dry = 1.0f - wet;
    for (const auto& segment : snapshot->segments)
    {
        // The overlap of block and segment in timeline samples. For a block of 512 at 1000 and a
        // segment of 200 at 1200, lo is 1200 and hi 1400: 200 samples are read from the segment's
        // start and written from offset 200 in the block.
        const int64_t lo = std::max(position, segment.start);
        const int64_t hi = std::min(segment.start + segment.length, position + n);
        if (hi <= lo || segment.audio == nullptr)
            continue;
        // Converted audio is read from its first channel only and goes equally to each output
        // channel.
        const float* converted = segment.audio->getReadPointer(0) + (lo - segment.start);
        const int count = (int)(hi - lo);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            float* out = buffer.getWritePointer(ch) + (lo - position);
            for (int i = 0; i < count; ++i)
                out[i] = wet * converted[i] + dry * out[i];
        }
    }
    // Withdrawn only after the last read; from here on the snapshot may be freed if it has been
    // replaced.
    audioSnapshot.store(nullptr, std::memory_order_release);
}

// Ramps from the previous block's gain to the new one to avoid a step in the sound. From 1.0 to
// 0.5 over 4 samples the factors are 1.0, 0.875, 0.75 and 0.625, and the next block begins at 0.5.
void TalmiraAudioProcessor::applyOutputGain(juce::AudioBuffer<float>& buffer) noexcept
{
    const float target = juce::Decibels::decibelsToGain(outGainValue->load());
    const int n = buffer.getNumSamples();
    if (!buffer.hasBeenCleared() && n > 0)
    {
        const bool steady = juce::approximatelyEqual(currentOutGain, target);
        const float step = (target - currentOutGain) / (float)n;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            float* samples = buffer.getWritePointer(ch);
            if (steady)
                juce::FloatVectorOperations::multiply(samples, currentOutGain, n);
            else
                for (int k = 0; k < n; ++k)
                    samples[k] *= currentOutGain + (float)k * step;
        }
    }
    // Stored even when the block was empty or cleared, so a gain change during silence is not
    // ramped later.
    currentOutGain = target;
}

double TalmiraAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool TalmiraAudioProcessor::acceptsMidi() const
{
    return false;
}

bool TalmiraAudioProcessor::producesMidi() const
{
    return false;
}

juce::AudioProcessorEditor* TalmiraAudioProcessor::createEditor()
{
    if (!hasDisplay())
        return nullptr;
    // The framework takes ownership of the editor.
    return std::make_unique<TalmiraAudioProcessorEditor>(*this).release();
}

bool TalmiraAudioProcessor::hasEditor() const
{
    return hasDisplay();
}

int TalmiraAudioProcessor::getNumPrograms()
{
    return 1;
}

int TalmiraAudioProcessor::getCurrentProgram()
{
    return 0;
}

void TalmiraAudioProcessor::setCurrentProgram(int) {}

const juce::String TalmiraAudioProcessor::getProgramName(int)
{
    return "Default";
}

void TalmiraAudioProcessor::changeProgramName(int, const juce::String&) {}

// Only mono to mono and stereo to stereo are accepted, as blocks are processed in place, channel
// by channel.
bool TalmiraAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    return in == layouts.getMainOutputChannelSet() &&
           (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

void TalmiraAudioProcessor::timerCallback()
{
    // A state call in progress on a host thread: this tick is skipped, the message thread never waits.
    const juce::ScopedTryLock held(workLock);
    if (!held.isLocked())
        return;
    collectFinishedTake();
    // Unsigned subtraction stays right when the millisecond counter wraps. Each change restarts
    // the wait: with changes at 1000 and 1150, settings are applied at the first tick from 1351
    // on.
    const uint32_t elapsed = juce::Time::getMillisecondCounter() - lastParamChangeMs.load();
    // A change that lands after the exchange raises the flag again and is applied on a later tick.
    if (paramsDirty.load() && elapsed >= kSettleMs && paramsDirty.exchange(false))
        applySettingsAndRequeue();
    // Frees snapshots that were still being read when they were replaced; without this they would
    // stay until the next publication.
    releaseRetiredSnapshots();
}

void TalmiraAudioProcessor::collectFinishedTake()
{
    CaptureTake take;
    // collect deletes the file of an empty take, or of one that never got a timeline position.
    const bool collected = captureRecorder.collect(take);
    // Looked at before the early return, since a failed write can also leave no take worth
    // collecting.
    if (take.writeFailed)
        setCaptureNotice(isVolumeFull(juce::File(take.file)) ? "DISK FULL - TAKE ENDED"
                                                             : "CAPTURE WRITE FAILED - TAKE ENDED");
    if (!collected)
        return;
    // The region has to be in the store before the snapshot is rebuilt and the engine is woken, as
    // both work from the store.
    regionStore.addRegion(take.start, take.length, take.sampleRate, take.file);
    rebuildPlaybackSnapshot();
    engine.notify();
}

void TalmiraAudioProcessor::handleAsyncUpdate()
{
    rebuildPlaybackSnapshot();
}

void TalmiraAudioProcessor::parameterChanged(const juce::String&, float)
{
    // Values set by the thread that is restoring a state are not edits by the user and must not
    // requeue anything. Changes from other threads during that time still count.
    if (restoringThread.load() == std::this_thread::get_id())
        return;
    // Hosts may deliver automation on the audio thread, so only atomics are written here and the
    // work is left to the timer.
    lastParamChangeMs.store(juce::Time::getMillisecondCounter());
    paramsDirty.store(true);
}

ConversionSettings TalmiraAudioProcessor::makeSettings() const
{
    return settingsFrom(pitchValue->load(), formantValue->load(), indexValue->load(), protectValue->load());
}

ConversionSettings TalmiraAudioProcessor::settingsFrom(float pitch, float formant, float index, float protect)
{
    ConversionSettings settings;
    settings.pitchSemitones = (int32_t)std::lround(pitch);
    settings.formant = formant;
    settings.indexRate = index;
    settings.protect = protect;
    return settings;
}

// The settings are handed over before regions are marked and the engine is woken, so it does not
// start again with the old values.
void TalmiraAudioProcessor::applySettingsAndRequeue()
{
    engine.setSettings(makeSettings());
    engine.markSettingsChanged();
    engine.notify();
}

void TalmiraAudioProcessor::rebuildPlaybackSnapshot()
{
    publishSnapshot(regionStore.buildPlaybackSnapshot(currentSampleRate.load()));
}

// Swaps under the flag but frees outside it, which keeps the time the audio thread may find it
// taken very short. The replaced snapshot goes to a list first and leaves it only when the audio
// thread does not announce it, so it is never the audio thread that releases the memory.
void TalmiraAudioProcessor::publishSnapshot(std::shared_ptr<const PlaybackSnapshot> next)
{
    for (int attempt = 1;; ++attempt)
    {
        int32_t expected = 0;
        if (snapshotLock.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            break;
        if (attempt >= kSnapshotSpins)
            std::this_thread::yield();
    }
    auto previous = std::exchange(playbackSnapshot, std::move(next));
    snapshotLock.store(0, std::memory_order_release);

    // Publishing can happen on a host thread and on the message thread at once, so the list of
    // retired snapshots has a lock of its own, which the audio thread never takes.
    const std::lock_guard<std::mutex> scope(retireLock);
    if (previous != nullptr)
        retiredSnapshots.push_back(std::move(previous));
    const auto* reading = audioSnapshot.load(std::memory_order_acquire);
    std::erase_if(retiredSnapshots, [reading](const auto& s) { return s.get() != reading; });
}

void TalmiraAudioProcessor::releaseRetiredSnapshots()
{
    const std::lock_guard<std::mutex> scope(retireLock);
    const auto* reading = audioSnapshot.load(std::memory_order_acquire);
    std::erase_if(retiredSnapshots, [reading](const auto& s) { return s.get() != reading; });
}

ProcessorStatus TalmiraAudioProcessor::getStatus() const
{
    return statusOf(captureRecorder.state.load(), regionStore.copyRegions());
}

// Regions and rate notice are gathered under one hold of the store's lock and so describe the same
// takes. The status is derived from those copies and the capture state read here, not from a
// second look.
EditorStatus TalmiraAudioProcessor::getEditorStatus() const
{
    EditorStatus s;
    s.currentSampleRate = currentSampleRate.load();
    {
        const juce::ScopedLock held(regionStore.lock);
        s.regions.reserve(regionStore.regions.size());
        for (const auto& region : regionStore.regions)
            s.regions.push_back({region->id, region->start, region->length, region->dryFile,
                                 region->convertedFile, region->state.load(), region->progress.load()});
        s.rateNotice = otherRateNotice(regionStore.regions, s.currentSampleRate);
    }
    s.captureState = captureRecorder.state.load();
    s.status = statusOf(s.captureState, s.regions);
    s.statusText = engine.getStatusText();
    s.modelPath = engine.getModelPath();
    s.captureNotice = getCaptureNotice();
    s.captureStart = captureRecorder.startSample.load();
    s.samplesWritten = captureRecorder.samplesWritten.load();
    s.captureSampleRate = captureRecorder.sampleRate.load();
    s.hostPosition = hostPosition.load();
    return s;
}

// Prefers the remembered folder, then one the engine has made, then a new one, and leaves the
// processor and the engine with the same choice. The remembered path must be absolute and still
// exist, so a deleted folder is replaced.
juce::File TalmiraAudioProcessor::getSessionFolder()
{
    if (sessionDir.isNotEmpty() && juce::File::isAbsolutePath(sessionDir) &&
        juce::File(sessionDir).isDirectory())
    {
        engine.setSessionFolder(juce::File(sessionDir));
        return juce::File(sessionDir);
    }
    // The conversion thread may already have made one for takes restored from elsewhere.
    if (const auto made = engine.getSessionFolder(); made != juce::File() && made.isDirectory())
    {
        sessionDir = made.getFullPathName();
        return made;
    }
    const auto folder = newSessionFolder();
    // Without a home folder there is nowhere of our own to write.
    if (folder == juce::File())
        return {};
    sessionDir = folder.getFullPathName();
    // The result is not examined here; armCapture notices a missing directory when arming fails
    // and tells the user.
    folder.createDirectory();
    // Conversions of captures from elsewhere (a restored project) write here, never beside them.
    engine.setSessionFolder(folder);
    return folder;
}

// Also written to the parameter state, so the path is kept along with the parameters. Unlike the
// timer, this waits for workLock, as the request must not be dropped.
void TalmiraAudioProcessor::setModelPath(const juce::String& path)
{
    const juce::ScopedLock held(workLock);
    engine.setModelPath(path);
    parameters.state.setProperty("modelPath", path, nullptr);
    applySettingsAndRequeue();
}

void TalmiraAudioProcessor::toggleCapture()
{
    const juce::ScopedLock held(workLock);
    switch (captureRecorder.state.load())
    {
    case CaptureState::idle:
        armCapture();
        break;
    case CaptureState::armed:
        captureRecorder.disarm();
        break;
    case CaptureState::capturing:
        // Only a request: the take ends in the recorder, and the timer collects it afterwards. A
        // further press in the finished state does nothing until then.
        captureRecorder.stopRequested.store(true);
        break;
    case CaptureState::finished:
        break;
    }
}

// Called with workLock held. A success clears the previous notice; after a failure the causes are
// tested from the most specific on, so a missing folder is not reported as a full disk.
void TalmiraAudioProcessor::armCapture()
{
    const auto folder = getSessionFolder();
    // Without a home or Documents folder there is no session folder: never a path relative to the root.
    if (folder == juce::File())
    {
        setCaptureNotice("CANNOT CAPTURE - NO DOCUMENTS FOLDER");
        return;
    }
    if (captureRecorder.arm(folder))
    {
        setCaptureNotice({});
        return;
    }
    if (!folder.isDirectory())
        setCaptureNotice("CANNOT CAPTURE - CANNOT MAKE SESSION FOLDER");
    else if (isVolumeFull(folder))
        setCaptureNotice("CANNOT CAPTURE - DISK FULL");
    else
        setCaptureNotice("CANNOT CAPTURE - SESSION FOLDER NOT WRITABLE");
}

void TalmiraAudioProcessor::setCaptureNotice(const juce::String& text)
{
    // A lock of its own lets the editor read the notice without waiting for work done under
    // workLock.
    const juce::ScopedLock scope(noticeLock);
    captureNotice = text;
}

juce::String TalmiraAudioProcessor::keepConvertedFile(int32_t regionId, const juce::String& picked)
{
    return regionStore.keepConvertedFile(regionId, picked);
}

juce::String TalmiraAudioProcessor::getCaptureNotice() const
{
    const juce::ScopedLock scope(noticeLock);
    return captureNotice;
}

} // namespace talmira

// The framework's VST3 wrapper calls this for every new plug-in instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Ownership passes to the wrapper, which deletes the instance.
    return new talmira::TalmiraAudioProcessor();
}
