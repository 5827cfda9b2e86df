#pragma once

// A host in a header: drives any juce::AudioProcessor (the in-process TalmiraAudioProcessor, or an
// instance of the bundle loaded through the framework's VST3 hosting) the way a DAW does.
//
//   juce::ScopedJuceInitialiser_GUI juce;          // on the main thread: it becomes the message thread
//   kestahost::Harness host(processor);            // installs the scripted play head
//   host.prepare(48000.0, 512);                    // prepareToPlay, with the audio thread stopped
//   kestahost::Timeline t;                         // playing from 48000 for one second, a stereo ramp
//   t.start = 48000; t.length = 48000;
//   t.signal = [](int ch, juce::int64 s) { return ch == 0 ? 1e-5f * s : -1e-5f * s; };
//   host.play(kestahost::timeline(t), sink);       // blocks on an audio thread, messages pumped here
//   host.setParameter("drywet", 50.0f);            // by id (or the VST3 number of that id), plain units
//   auto state = host.saveState(); host.restoreState(state);
//   host.onMessageThread([&] { processor.toggleCapture(); }); // as the editor's capture button does
//   kestahost::Harness::pumpUntil([&] { return ...; }, 2000);  // let timers and async updates fire
//
// play() runs the blocks on its own thread while this thread pumps the message loop, so timers,
// asynchronous updates and the editor's work run as in a host. startAudio()/stopAudio() keep the
// audio thread running in the background while the caller does other things (it must pump then).
// Header-only: each program compiles it against its own JUCE configuration.
#include <JuceHeader.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace juce::detail
{
// The framework's own single-message dispatch on Linux (what runDispatchLoopUntil uses).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace kestahost
{

// What the host tells the plug-in for one block.
struct Block
{
    bool hasPlayHead = true; // false: the processor sees no play head at all
    bool hasPosition = true; // false: the play head gives no position
    bool playing = true;
    juce::int64 position = 0; // timeline sample of the block's first sample (negative in a pre-roll)
    int numSamples = 512;
    juce::int64 index = 0; // counts blocks from 0 in this run (filled by the harness)
};

// Fills the next block's transport and input; returns false when the run is over.
using Source = std::function<bool(Block&, juce::AudioBuffer<float>& input)>;
// Sees each block's output right after processBlock, on the audio thread.
using Sink = std::function<void(const Block&, const juce::AudioBuffer<float>& output)>;

// A scripted transport: plays length samples of wall time in blocks, starting at start, wrapping
// from loopEnd to loopStart, and jumping where told.
struct Timeline
{
    juce::int64 start = 0;
    juce::int64 length = 0;
    int blockSize = 512;
    bool playing = true;
    juce::int64 loopStart = -1, loopEnd = -1;
    struct Jump
    {
        juce::int64 afterPlayed; // samples played before the jump
        juce::int64 to;
    };
    std::vector<Jump> jumps;
    // Input at a timeline sample; silence when empty.
    std::function<float(int channel, juce::int64 timelineSample)> signal;
};

inline Source timeline(Timeline t)
{
    auto played = std::make_shared<juce::int64>(0);
    auto position = std::make_shared<juce::int64>(t.start);
    return [t = std::move(t), played, position](Block& block, juce::AudioBuffer<float>& input)
    {
        if (*played >= t.length)
            return false;
        for (const auto& jump : t.jumps)
            if (jump.afterPlayed == *played)
                *position = jump.to;
        if (t.loopEnd > t.loopStart && t.loopStart >= 0 && *position >= t.loopEnd)
            *position = t.loopStart + (*position - t.loopEnd);
        block.playing = t.playing;
        block.position = *position;
        block.numSamples = (int)std::min<juce::int64>(t.blockSize, t.length - *played);
        input.setSize(input.getNumChannels(), block.numSamples, false, false, true);
        input.clear();
        if (t.signal)
            for (int ch = 0; ch < input.getNumChannels(); ++ch)
                for (int i = 0; i < block.numSamples; ++i)
                    input.setSample(ch, i, t.signal(ch, *position + i));
        *played += block.numSamples;
        *position += block.numSamples;
        return true;
    };
}

class ScriptedPlayHead final : public juce::AudioPlayHead
{
  public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!current.hasPosition)
            return {};
        PositionInfo info;
        info.setIsPlaying(current.playing);
        info.setTimeInSamples(current.position);
        return info;
    }

    Block current;
};

class Harness
{
  public:
    explicit Harness(juce::AudioProcessor& p) : processor(p) { processor.setPlayHead(&playHead); }

    ~Harness()
    {
        audioStop = true;
        if (audioThread.joinable())
            audioThread.join();
        processor.setPlayHead(nullptr);
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // With the audio thread stopped, as a host prepares before processing.
    void prepare(double sampleRate, int maxBlockSize)
    {
        // A hosted plug-in sets these itself, and only when they change: set first, they would make
        // it skip preparing again at a new rate or block size.
        if (dynamic_cast<juce::AudioPluginInstance*>(&processor) == nullptr)
            processor.setRateAndBufferSizeDetails(sampleRate, maxBlockSize);
        processor.prepareToPlay(sampleRate, maxBlockSize);
        maxBlock = maxBlockSize;
    }

    // Runs the source's blocks to their end on an audio thread while this thread pumps messages.
    // False when it did not end within the timeout (the audio thread is stopped all the same).
    bool play(Source source, Sink sink = {}, int timeoutMs = 60000)
    {
        startAudio(std::move(source), std::move(sink));
        const bool ended = pumpUntil([this] { return audioDone.load(); }, timeoutMs);
        stopAudio();
        return ended;
    }

    void startAudio(Source source, Sink sink = {})
    {
        stopAudio();
        audioStop = false;
        audioDone = false;
        audioThread = std::thread([this, source = std::move(source), sink = std::move(sink)]
                                  { audioLoop(source, sink); });
    }

    void stopAudio()
    {
        audioStop = true;
        if (audioThread.joinable())
            audioThread.join();
        if (auto failure = std::exchange(audioFailure, nullptr))
            std::rethrow_exception(failure);
    }

    bool audioFinished() const { return audioDone.load(); }
    juce::int64 blocksProcessed() const { return blockCount.load(); }

    // Called on the audio thread right around each processBlock (an allocation sentinel brackets it).
    std::function<void()> beforeProcess, afterProcess;

    // Runs the message loop for a while; must be called on the message thread.
    static void pump(int milliseconds)
    {
        pumpUntil([] { return false; }, milliseconds);
    }

    static bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Runs fn on the message thread (directly when already there) and waits for it; a message thread
    // that does not run it within the timeout aborts the program.
    static void onMessageThread(const std::function<void()>& fn, int timeoutMs = 30000)
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            fn();
            return;
        }
        auto done = std::make_shared<juce::WaitableEvent>();
        juce::MessageManager::callAsync(
            [fn, done]
            {
                fn();
                done->signal();
            });
        if (!done->wait(timeoutMs))
        {
            std::fprintf(stderr, "kestahost: the message thread did not run a call within %d ms\n",
                         timeoutMs);
            std::abort();
        }
    }

    // Runs fn on a new thread of its own while this (message) thread keeps pumping, as a host that
    // makes calls from its own threads does. A call that does not return in time aborts the program:
    // the thread could not be left running on the caller's stack.
    static void onOtherThread(const std::function<void()>& fn, int timeoutMs = 30000)
    {
        std::atomic<bool> finished{false};
        std::exception_ptr failure;
        std::thread worker(
            [&]
            {
                try
                {
                    fn();
                }
                catch (...)
                {
                    failure = std::current_exception();
                }
                finished = true;
            });
        if (!pumpUntil([&] { return finished.load(); }, timeoutMs))
        {
            std::fprintf(stderr, "kestahost: a call on another thread did not return within %d ms\n",
                         timeoutMs);
            std::abort();
        }
        worker.join();
        if (failure)
            std::rethrow_exception(failure);
    }

    // By the framework's parameter id, or by the number a VST3 host knows that id by.
    juce::AudioProcessorParameter* findParameter(const juce::String& id) const
    {
        const auto vst3Number = juce::String(juce::VST3ClientExtensions::convertJuceParameterId(id));
        for (auto* parameter : processor.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
                if (hosted->getParameterID() == id || hosted->getParameterID() == vst3Number)
                    return parameter;
        return nullptr;
    }

    // A value in the parameter's own units, converted by the parameter itself.
    bool setParameter(const juce::String& id, float plainValue)
    {
        auto* parameter = findParameter(id);
        if (parameter == nullptr)
            return false;
        float normalised;
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            normalised = ranged->convertTo0to1(plainValue);
        else
            normalised = parameter->getValueForText(juce::String(plainValue));
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost(normalised);
        parameter->endChangeGesture();
        return true;
    }

    juce::MemoryBlock saveState()
    {
        juce::MemoryBlock block;
        processor.getStateInformation(block);
        return block;
    }

    void restoreState(const juce::MemoryBlock& block)
    {
        processor.setStateInformation(block.getData(), (int)block.getSize());
    }

    juce::AudioProcessor& processor;
    ScriptedPlayHead playHead;

  private:
    void audioLoop(const Source& source, const Sink& sink)
    {
        try
        {
            const int channels =
                std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
            juce::AudioBuffer<float> buffer(channels, maxBlock);
            juce::MidiBuffer midi;
            for (juce::int64 index = 0; !audioStop.load(); ++index)
            {
                Block block;
                block.numSamples = maxBlock;
                block.index = index;
                buffer.setSize(channels, maxBlock, false, false, true);
                if (!source(block, buffer))
                    break;
                buffer.setSize(channels, block.numSamples, true, false, true);
                playHead.current = block;
                processor.setPlayHead(block.hasPlayHead ? &playHead : nullptr);
                if (beforeProcess)
                    beforeProcess();
                processor.processBlock(buffer, midi);
                if (afterProcess)
                    afterProcess();
                midi.clear();
                ++blockCount;
                if (sink)
                    sink(block, buffer);
            }
        }
        catch (...)
        {
            audioFailure = std::current_exception();
        }
        audioDone = true;
    }

    int maxBlock = 512;
    std::thread audioThread;
    std::atomic<bool> audioStop{false}, audioDone{false};
    std::atomic<juce::int64> blockCount{0};
    std::exception_ptr audioFailure;
};

} // namespace kestahost
