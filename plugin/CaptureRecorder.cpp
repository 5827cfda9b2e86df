#include "plugin/CaptureRecorder.h"

#include "platform/Files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace talmira
{

namespace
{
constexpr int kDrainIntervalMs = 5;
constexpr int kSilenceChunk = 4096;
constexpr int kStreamBufferBytes = 32768;
// Without a limit: a thread killed by force takes the host down; the writer ends at its next slice.
constexpr int kWriterStopMs = -1;
// A second instance arming in the same millisecond takes the next free name instead.
constexpr int kNameAttempts = 1000;

// The WAV writer keeps its header in the stream's buffer until later samples push it out: writing it
// now shows whether the file can take any data at all (a full volume gives it no block), so that
// capture refuses here instead of recording a take that never reaches the disk.
bool headerReachedDisk(juce::AudioFormatWriter& writer, juce::FileOutputStream& output,
                       const juce::File& file)
{
    writer.flush();
    return output.getStatus().wasOk() && file.getSize() == output.getPosition();
}
} // namespace

namespace detail
{
namespace
{
uint32_t le32(const char* b)
{
    return (uint32_t)(uint8_t)b[0] | (uint32_t)(uint8_t)b[1] << 8 | (uint32_t)(uint8_t)b[2] << 16 |
           (uint32_t)(uint8_t)b[3] << 24;
}

// Where a WAV file's samples begin and how long one frame is, read from its chunks.
struct WavLayout
{
    uint64_t size = 0;
    uint64_t dataStart = 0;
    uint32_t frameBytes = 0;
    bool riff = false; // plain RIFF sizes (not RF64, whose sizes live in its ds64 chunk)
};

bool readWavLayout(std::fstream& stream, const std::filesystem::path& path, WavLayout& out)
{
    std::error_code error;
    out.size = std::filesystem::file_size(path, error);
    if (error || !stream)
        return false;
    const auto readAt = [&stream](uint64_t at, char* bytes, std::streamsize n)
    {
        stream.seekg((std::streamoff)at);
        return (bool)stream.read(bytes, n);
    };
    char head[12];
    if (!readAt(0, head, 12) || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    out.riff = std::memcmp(head, "RIFF", 4) == 0;
    if (!out.riff && std::memcmp(head, "RF64", 4) != 0)
        return false;
    for (uint64_t at = 12; at + 8 <= out.size;)
    {
        char chunk[8];
        if (!readAt(at, chunk, 8))
            return false;
        const uint32_t chunkSize = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            char align[2];
            if (!readAt(at + 8 + 12, align, 2))
                return false;
            out.frameBytes = (uint32_t)(uint8_t)align[0] | (uint32_t)(uint8_t)align[1] << 8;
        }
        if (std::memcmp(chunk, "data", 4) == 0)
        {
            out.dataStart = at + 8;
            break;
        }
        at += 8 + (uint64_t)chunkSize + (chunkSize & 1);
    }
    stream.clear();
    return out.dataStart != 0 && out.frameBytes != 0 && out.dataStart <= out.size;
}
} // namespace

int64_t wavFramesOnDisk(const juce::File& file)
{
    const std::filesystem::path path(file.getFullPathName().toStdString());
    std::fstream stream(path, std::ios::in | std::ios::binary);
    WavLayout layout;
    if (!readWavLayout(stream, path, layout))
        return -1;
    return (int64_t)((layout.size - layout.dataStart) / layout.frameBytes);
}

int64_t fitWavHeaderToFile(const juce::File& file)
{
    namespace fs = std::filesystem;
    const fs::path path(file.getFullPathName().toStdString());
    std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
    WavLayout layout;
    if (!readWavLayout(stream, path, layout) || !layout.riff)
        return -1;
    const uint64_t dataStart = layout.dataStart;
    const uint64_t frames = (layout.size - dataStart) / layout.frameBytes;
    const uint64_t dataBytes = frames * layout.frameBytes;
    if (dataStart + dataBytes - 8 > UINT32_MAX)
        return -1;

    // Both sizes are written over bytes already on disk, so this needs no free space.
    const auto writeLe32At = [&stream](uint64_t at, uint32_t value)
    {
        const char bytes[4] = {(char)(value & 0xff), (char)(value >> 8 & 0xff), (char)(value >> 16 & 0xff),
                               (char)(value >> 24 & 0xff)};
        stream.seekp((std::streamoff)at);
        return (bool)stream.write(bytes, 4);
    };
    if (!writeLe32At(4, (uint32_t)(dataStart + dataBytes - 8)) ||
        !writeLe32At(dataStart - 4, (uint32_t)dataBytes))
        return -1;
    stream.close();
    if (stream.fail())
        return -1;
    std::error_code error;
    fs::resize_file(path, dataStart + dataBytes, error);
    return error ? -1 : (int64_t)frames;
}
} // namespace detail

CaptureWriter::CaptureWriter(std::unique_ptr<juce::AudioFormatWriter> w, juce::TimeSliceThread& t,
                             int capacity)
    : fileWriter(std::move(w)), thread(t), ring((size_t)capacity), silence(kSilenceChunk, 0.0f)
{
    // Must come last: the thread may call useTimeSlice() as soon as the client is registered, and
    // by then the ring and the file writer have to exist.
    thread.addTimeSliceClient(this);
}

CaptureWriter::~CaptureWriter()
{
    close();
}

bool CaptureWriter::close()
{
    if (!closed)
    {
        closed = true;
        thread.removeTimeSliceClient(this);
        drain();
        fileWriter.reset();
    }
    return !hasFailed();
}

void CaptureWriter::write(const float* samples, int count) noexcept
{
    if (count <= 0)
        return;
    // While a gap is open, later samples join it: they must not overtake it in the file.
    if (gapLength.load(std::memory_order_acquire) > 0)
    {
        // drain() may take the gap between the check and this addition. The count then opens a new
        // gap at the same place, which is right because nothing was pushed and gapPos still equals
        // writePos.
        gapLength.fetch_add(count, std::memory_order_acq_rel);
        return;
    }
    // Both positions count samples since the start and are never wrapped; only the index into the
    // ring is taken modulo the capacity. Their difference is therefore the fill level, and equal
    // positions mean empty.
    const uint64_t w = writePos.load(std::memory_order_relaxed);
    const uint64_t r = readPos.load(std::memory_order_acquire);
    const uint64_t capacity = ring.size();
    // A block goes in whole or not at all. With 72 free places, a block of 128 becomes a gap of
    // 128.
    if (capacity - (w - r) < (uint64_t)count)
    {
        // The position is stored before the length is released, so a drain that sees the length
        // also sees where the gap belongs.
        gapPos.store(w, std::memory_order_relaxed);
        gapLength.fetch_add(count, std::memory_order_release);
        return;
    }
    const size_t at = (size_t)(w % capacity);
    // A block that crosses the end of the ring is split: at index 131000 of 131072, a block of 128
    // puts 72 samples at the end and 56 at the start.
    const size_t first = std::min((size_t)count, ring.size() - at);
    std::memcpy(ring.data() + at, samples, first * sizeof(float));
    std::memcpy(ring.data(), samples + first, ((size_t)count - first) * sizeof(float));
    // The release makes the copied samples visible to the drain before the new position is.
    writePos.store(w + (uint64_t)count, std::memory_order_release);
}

int CaptureWriter::useTimeSlice()
{
    drain();
    return kDrainIntervalMs;
}

void CaptureWriter::drain()
{
    for (;;)
    {
        const uint64_t w = writePos.load(std::memory_order_acquire);
        const uint64_t r = readPos.load(std::memory_order_relaxed);
        if (w != r)
        {
            // After a failed write nothing more reaches the file: what is on disk stays a whole take.
            if (!hasFailed())
                writeRing(r, w);
            readPos.store(w, std::memory_order_release);
            continue;
        }
        if (gapLength.load(std::memory_order_acquire) > 0 && gapPos.load(std::memory_order_relaxed) == r)
        {
            const int64_t gap = gapLength.exchange(0, std::memory_order_acq_rel);
            if (!hasFailed())
                writeSilence(gap);
            continue;
        }
        return;
    }
}

void CaptureWriter::writeRing(uint64_t from, uint64_t to)
{
    const uint64_t capacity = ring.size();
    while (from < to)
    {
        const size_t at = (size_t)(from % capacity);
        const int count = (int)std::min<uint64_t>(to - from, capacity - at);
        writeToFile(ring.data() + at, count);
        from += (uint64_t)count;
    }
}

void CaptureWriter::writeSilence(int64_t count)
{
    while (count > 0)
    {
        const int n = (int)std::min<int64_t>(count, kSilenceChunk);
        writeToFile(silence.data(), n);
        count -= n;
    }
}

void CaptureWriter::writeToFile(const float* samples, int count)
{
    const float* channels[] = {samples};
    if (!hasFailed() && !fileWriter->writeFromFloatArrays(channels, 1, count))
        failed.store(true, std::memory_order_release);
}

CaptureRecorder::CaptureRecorder() : mixBuffer(1, 256)
{
    writerThread.startThread();
}

CaptureRecorder::~CaptureRecorder()
{
    // The writer refers to writerThread and unregisters from it, so it has to go while the thread
    // object is still in use.
    closeWriter();
    writerThread.stopThread(kWriterStopMs);
}

void CaptureRecorder::prepare(double rate, int blockSize)
{
    const std::lock_guard<std::mutex> scope(controlLock);
    const double oldRate = sampleRate.exchange(rate);
    const int n = std::max(blockSize, 256);
    if (mixBuffer.getNumChannels() != 1 || mixBuffer.getNumSamples() != n)
        mixBuffer.setSize(1, n);
    if (!(std::abs(rate - oldRate) > 0.5))
        return;
    // An armed file is still empty: replace it by one at the new rate.
    if (state.load() == CaptureState::armed && captureFile.isNotEmpty())
    {
        const auto folder = juce::File(captureFile).getParentDirectory();
        disarmLocked();
        armLocked(folder);
        return;
    }
    // A running take cannot change its rate: it ends here, with what was recorded before the change.
    // The host does not process while it prepares, so the audio thread is not in captureBlock.
    auto expected = CaptureState::capturing;
    state.compare_exchange_strong(expected, CaptureState::finished);
}

bool CaptureRecorder::arm(const juce::File& folder)
{
    const std::lock_guard<std::mutex> scope(controlLock);
    return armLocked(folder);
}

bool CaptureRecorder::armLocked(const juce::File& folder)
{
    // An unknown folder has no children: its file would land in the root.
    if (state.load() != CaptureState::idle || folder == juce::File())
        return false;
    folder.createDirectory();

    const auto now = juce::Time::currentTimeMillis();
    juce::File file;
    for (int attempt = 0; attempt < kNameAttempts && file == juce::File(); ++attempt)
    {
        auto candidate = folder.getChildFile("capture_" + juce::String(now + attempt) + ".wav");
        if (createNewFile(candidate.getFullPathName().toStdString()))
            file = candidate;
        else if (!candidate.exists())
            return false; // the folder is not writable: no other name will do better
    }
    if (file == juce::File())
        return false;

    const double rate = sampleRate.load();
    auto stream = std::make_unique<juce::FileOutputStream>(file, kStreamBufferBytes);
    juce::FileOutputStream& output = *stream;
    std::unique_ptr<juce::AudioFormatWriter> fileWriter;
    if (stream->openedOk())
        fileWriter.reset(juce::WavAudioFormat().createWriterFor(stream.get(), rate,
                                                                juce::AudioChannelSet::mono(), 32, {}, 0));
    if (fileWriter != nullptr)
        stream.release(); // owned by the writer now
    if (fileWriter == nullptr || !headerReachedDisk(*fileWriter, output, file))
    {
        fileWriter.reset();
        stream.reset();
        file.deleteFile();
        return false;
    }

    closeWriter();
    writer = std::make_unique<CaptureWriter>(std::move(fileWriter), writerThread, kFifoSamples);
    captureFile = file.getFullPathName();
    takeRate = rate;
    samplesWritten.store(0);
    startSample.store(-1);
    stopRequested.store(false);
    dropTake.store(false);
    activeWriter.store(writer.get());
    state.store(CaptureState::armed);
    return true;
}

void CaptureRecorder::disarm()
{
    const std::lock_guard<std::mutex> scope(controlLock);
    disarmLocked();
}

void CaptureRecorder::disarmLocked()
{
    auto expected = CaptureState::armed;
    // The exchange decides the race with the first playing block. When it fails, expected holds
    // the state that was found; idle needs no action.
    if (state.compare_exchange_strong(expected, CaptureState::idle))
    {
        // The audio thread writes only after its own armed-to-capturing exchange, which can no
        // longer succeed for this take.
        closeWriter();
        juce::File(captureFile).deleteFile();
    }
    else if (expected == CaptureState::capturing || expected == CaptureState::finished)
    {
        // The first playing block came first: the take ends at the next block (or has ended), and
        // collecting drops it.
        dropTake.store(true);
        stopRequested.store(true);
    }
}

void CaptureRecorder::closeWriter()
{
    // Clearing the pointer does not stop a block that has already loaded it; callers rely on state
    // for that.
    activeWriter.store(nullptr);
    writer.reset();
}

void CaptureRecorder::captureBlock(const juce::AudioBuffer<float>& buffer, bool playing,
                                   int64_t position) noexcept
{
    const bool located = playing && position >= 0;
    const auto current = state.load(std::memory_order_acquire);
    if (current == CaptureState::armed)
    {
        if (!located)
            return;
        startSample.store(position);
        auto expected = CaptureState::armed;
        if (!state.compare_exchange_strong(expected, CaptureState::capturing))
            return; // disarmed meanwhile
        nextExpectedSample = position;
    }
    else if (current == CaptureState::capturing)
    {
        if (!located)
        {
            state.store(CaptureState::finished, std::memory_order_release);
            return;
        }
    }
    else
        return;

    auto* w = activeWriter.load(std::memory_order_acquire);
    // A jump, loop or relocation ends the take; the block that shows it is not part of it. So does a
    // failed write to the file (a full disk): nothing after it would reach the disk.
    if (stopRequested.load() || position != nextExpectedSample || (w != nullptr && w->hasFailed()))
    {
        state.store(CaptureState::finished, std::memory_order_release);
        return;
    }
    const int total = buffer.getNumSamples();
    const int piece = mixBuffer.getNumSamples();
    if (total <= 0 || piece <= 0)
        return;

    // A host block larger than the prepared size is mixed down in pieces, so no part of it is lost.
    float* mix = mixBuffer.getWritePointer(0);
    const int channels = buffer.getNumChannels();
    const float gain = 1.0f / (float)std::max(1, channels);
    for (int offset = 0; offset < total; offset += piece)
    {
        const int count = std::min(piece, total - offset);
        juce::FloatVectorOperations::clear(mix, count);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::addWithMultiply(mix, buffer.getReadPointer(ch, offset), gain, count);
        if (w != nullptr)
            w->write(mix, count);
        samplesWritten.fetch_add(count);
    }
    nextExpectedSample = position + total;
}

bool CaptureRecorder::collect(CaptureTake& out)
{
    const std::lock_guard<std::mutex> scope(controlLock);
    if (state.load(std::memory_order_acquire) != CaptureState::finished)
        return false;
    const bool written = writer == nullptr || writer->close();
    closeWriter();
    out.file = captureFile;
    out.start = startSample.load();
    out.length = samplesWritten.load();
    out.sampleRate = takeRate;
    out.writeFailed = !written;
    // The take is what reached the disk. A failed write, or a last buffer that the closing could not
    // put there (it reports nothing), leaves fewer samples on disk than were pushed.
    const int64_t onDisk = detail::wavFramesOnDisk(juce::File(out.file));
    if (!written || (out.length > 0 && onDisk < out.length))
    {
        out.writeFailed = true;
        const int64_t fitted = detail::fitWavHeaderToFile(juce::File(out.file));
        // A header that cannot be mended still shows what is there; a file without one holds nothing.
        out.length = std::clamp<int64_t>(fitted >= 0 ? fitted : onDisk, 0, out.length);
    }
    const bool dropped = dropTake.exchange(false);
    state.store(CaptureState::idle);
    stopRequested.store(false);
    if (out.length > 0 && out.start >= 0 && !dropped)
        return true;
    juce::File(out.file).deleteFile();
    return false;
}

} // namespace talmira
