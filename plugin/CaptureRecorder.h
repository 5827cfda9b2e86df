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
    // Writing the file failed: the take ended at the last sample that reached the disk, and length
    // and the file's header say how many that is (none: no take).
    bool writeFailed = false;
};

// One capture file fed by a single producer (the audio thread) through a ring that needs no lock and
// signals nothing. Samples that do not fit are counted and written as silence in their place, so
// that the file stays aligned with the timeline.
class CaptureWriter : public juce::TimeSliceClient
{
  public:
    CaptureWriter(std::unique_ptr<juce::AudioFormatWriter> fileWriter, juce::TimeSliceThread& thread,
                  int capacity);
    // Closes the file if close has not.
    ~CaptureWriter() override;

    // Waits for a running drain, writes what is left and closes the file; false when a write to the
    // file failed (the disk filled, or the device went away), from which point nothing more was
    // written.
    bool close();

    // Audio thread only.
    void write(const float* samples, int count) noexcept;
    // Any thread: a write to the file has failed.
    bool hasFailed() const noexcept { return failed.load(std::memory_order_acquire); }

    int useTimeSlice() override;

  private:
    void drain();
    void writeRing(uint64_t from, uint64_t to);
    void writeSilence(int64_t count);
    void writeToFile(const float* samples, int count);

    std::unique_ptr<juce::AudioFormatWriter> fileWriter;
    juce::TimeSliceThread& thread;
    std::vector<float> ring;
    std::vector<float> silence;
    std::atomic<uint64_t> writePos{0}; // samples pushed so far, lost ones not included
    std::atomic<uint64_t> readPos{0};
    // A gap always sits at writePos; no sample is pushed while one is open, so it stays in place.
    std::atomic<uint64_t> gapPos{0};
    std::atomic<int64_t> gapLength{0};
    std::atomic<bool> failed{false};
    bool closed = false;

    JUCE_DECLARE_NON_COPYABLE(CaptureWriter)
};

namespace detail
{
// Makes the header of a WAV file whose writing stopped part-way say what is on disk: the data is cut
// to its last whole frame and the RIFF and data sizes set to match. Returns the frames kept, or -1
// when the file holds no plain RIFF header with a format and a data chunk (it is then left alone).
int64_t fitWavHeaderToFile(const juce::File& file);

// The whole frames a WAV file holds after the start of its data chunk, whatever its header says; -1
// when it has no RIFF or RF64 header with a format and a data chunk.
int64_t wavFramesOnDisk(const juce::File& file);
} // namespace detail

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
