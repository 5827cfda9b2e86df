#pragma once

// Records the dry input while the host plays: the audio thread mixes each block down to mono and
// hands it to a lock-free ring; a background thread drains the ring into a 32-bit float WAV file.
#include <JuceHeader.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace talmira
{

enum class CaptureState : int32_t
{
    idle = 0,      // nothing open
    armed = 1,     // file open, waiting for the transport
    capturing = 2, // recording
    finished = 3,  // ended; waits for the processor's timer to collect it
};

struct CaptureTake
{
    juce::String file;
    int64_t start = -1;
    int64_t length = 0;
    double sampleRate = 48000.0;
};

// One capture file fed by a single producer (the audio thread) through a ring that needs no lock and
// signals nothing. Samples that do not fit are counted and written as silence in their place, so
// that the file stays aligned with the timeline.
class CaptureWriter : public juce::TimeSliceClient
{
  public:
    CaptureWriter(std::unique_ptr<juce::AudioFormatWriter> fileWriter, juce::TimeSliceThread& thread,
                  int capacity);
    // Waits for a running drain, writes what is left and closes the file.
    ~CaptureWriter() override;

    // Audio thread only.
    void write(const float* samples, int count) noexcept;

    int useTimeSlice() override;

  private:
    void drain();
    void writeRing(uint64_t from, uint64_t to);
    void writeSilence(int64_t count);

    std::unique_ptr<juce::AudioFormatWriter> fileWriter;
    juce::TimeSliceThread& thread;
    std::vector<float> ring;
    std::vector<float> silence;
    std::atomic<uint64_t> writePos{0}; // samples pushed so far, lost ones not included
    std::atomic<uint64_t> readPos{0};
    // A gap always sits at writePos; no sample is pushed while one is open, so it stays in place.
    std::atomic<uint64_t> gapPos{0};
    std::atomic<int64_t> gapLength{0};

    JUCE_DECLARE_NON_COPYABLE(CaptureWriter)
};

class CaptureRecorder
{
  public:
    CaptureRecorder();
    ~CaptureRecorder();

    void prepare(double rate, int blockSize);
    bool arm(const juce::File& folder);
    // Abandons the armed take and deletes its file; a take that the transport started meanwhile is
    // ended and dropped when collected.
    void disarm();
    void captureBlock(const juce::AudioBuffer<float>& buffer, bool playing, int64_t position) noexcept;
    bool collect(CaptureTake& out);

    static constexpr int kFifoSamples = 131072;

    std::atomic<double> sampleRate{48000.0};
    juce::AudioBuffer<float> mixBuffer;
    juce::TimeSliceThread writerThread{"Talmira Capture Writer"};
    std::unique_ptr<CaptureWriter> writer;
    std::atomic<CaptureWriter*> activeWriter{nullptr};
    juce::String captureFile;
    std::atomic<CaptureState> state{CaptureState::idle};
    std::atomic<bool> stopRequested{false};
    std::atomic<int64_t> startSample{-1};
    std::atomic<int64_t> samplesWritten{0};
    int64_t nextExpectedSample = 0; // audio thread only

  private:
    bool armLocked(const juce::File& folder);
    void disarmLocked();
    void closeWriter();

    // Arm, disarm, collect and the re-arm in prepare may come from two threads (the host may prepare
    // off the message thread); the audio thread never takes it.
    std::mutex controlLock;
    // The rate the open capture file was made with: the take's rate whatever the host prepares later.
    double takeRate = 48000.0;
    // Set when a disarm lost the race to the first playing block: the take ends there and is dropped.
    std::atomic<bool> dropTake{false};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CaptureRecorder)
};

} // namespace talmira
