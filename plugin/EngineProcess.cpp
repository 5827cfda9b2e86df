#include "plugin/EngineProcess.h"

#include "platform/Files.h"
#include "platform/ModulePath.h"
#include "requests/Fields.h"
#include "requests/Requests.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

namespace talmira
{
namespace
{
constexpr const char* kProgramName = "talmira-engined";
constexpr int kStartTimeoutMs = 10000;
constexpr int kPollMs = 40;
constexpr int kShutdownGraceMs = 200;
constexpr size_t kReadChunk = 4096;
// No reply comes near this; a longer run without a line feed is noise and is dropped, so a
// flooding program cannot grow the host's memory.
constexpr size_t kMaxPendingBytes = 1 << 16;
constexpr int kMaxDrainReads = 64;
constexpr int kWavBufferBytes = 32768;

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A callback of the caller that throws must not end the request or leave the thread.
void report(const EngineProcess::Progress& progress, float fraction)
{
    if (!progress)
        return;
    try
    {
        progress(fraction);
    }
    catch (...)
    {
    }
}

bool asks(const EngineProcess::Predicate& predicate)
{
    if (!predicate)
        return false;
    try
    {
        return predicate();
    }
    catch (...)
    {
        // A predicate that cannot answer is taken as a yes: stopping is the safe side.
        return true;
    }
}

EngineReply died(const char* error)
{
    EngineReply reply;
    reply.died = true;
    reply.error = error;
    return reply;
}

// One line read while a request is open; true when it is the request's final reply.
bool takeLine(const std::string& line, const std::string& id, const EngineProcess::Progress& progress,
              EngineReply& reply)
{
    const auto read = ReplyLine::parse(splitFields(line));
    // Diagnostics on standard error and late replies to earlier requests carry no match.
    if (!read || read->id != id)
        return false;
    switch (read->kind)
    {
    case ReplyLine::Kind::progress:
        report(progress, static_cast<float>(read->percent) / 100.0f);
        return false;
    case ReplyLine::Kind::done:
        reply.ok = true;
        reply.value = read->value;
        reply.text = juce::String::fromUTF8(read->text.c_str());
        return true;
    case ReplyLine::Kind::cancelled:
        reply.cancelled = true;
        return true;
    case ReplyLine::Kind::error:
        reply.error = juce::String::fromUTF8(read->message.c_str());
        return true;
    }
    return false;
}
} // namespace

juce::File getEngineExecutable()
{
    const char* configured = std::getenv("KESTA_ENGINED");
    if (configured != nullptr && configured[0] != '\0')
        return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(configured));
    const std::string folder = getOwnModuleFolder();
    if (folder.empty())
        return {};
    return juce::File(juce::String::fromUTF8(folder.c_str())).getChildFile(kProgramName);
}

bool isEngineAvailable()
{
    const juce::File program = getEngineExecutable();
    return program != juce::File() && isExecutableFile(requestPath(program));
}

bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    try
    {
        if (file == juce::File() || buffer.getNumChannels() < 1 || !std::isfinite(sampleRate) ||
            sampleRate < 1.0)
            return false;
        juce::TemporaryFile temp(file, juce::TemporaryFile::useHiddenFile);
        juce::WavAudioFormat wav;
        {
            auto stream = std::make_unique<juce::FileOutputStream>(temp.getFile(), kWavBufferBytes);
            if (!stream->openedOk())
                return false;
            std::unique_ptr<juce::AudioFormatWriter> writer(
                wav.createWriterFor(stream.get(), sampleRate, 1, 32, {}, 0));
            if (writer == nullptr)
                return false;
            stream.release(); // the writer owns the stream now
            if (!writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()))
                return false;
        }
        // A full disk or a cut write shows up here, before the target is replaced.
        std::unique_ptr<juce::AudioFormatReader> check(
            wav.createReaderFor(temp.getFile().createInputStream().release(), true));
        if (check == nullptr || check->numChannels != 1 || check->bitsPerSample != 32 ||
            !check->usesFloatingPointData || check->lengthInSamples != buffer.getNumSamples())
            return false;
        check.reset();
        return temp.overwriteTargetFileWithTemporary();
    }
    catch (...)
    {
        return false;
    }
}

namespace
{
// The WAV writer's stream onto a pending file; the writer seeks back to finish its header.
class PendingFileStream final : public juce::OutputStream
{
  public:
    PendingFileStream(PendingFile& fileToUse, bool& failedFlag) : file(fileToUse), failed(failedFlag) {}

    void flush() override {}
    juce::int64 getPosition() override { return position; }
    bool setPosition(juce::int64 newPosition) override
    {
        if (::lseek(file.fd(), (off_t)newPosition, SEEK_SET) < 0)
            return fail();
        position = newPosition;
        return true;
    }
    bool write(const void* data, size_t size) override
    {
        if (!file.write(data, size))
            return fail();
        position += (juce::int64)size;
        return true;
    }

  private:
    bool fail()
    {
        failed = true;
        return false;
    }

    PendingFile& file;
    bool& failed;
    juce::int64 position = 0;
};
} // namespace

bool writeNewWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    try
    {
        if (file == juce::File() || buffer.getNumChannels() < 1 || !std::isfinite(sampleRate) ||
            sampleRate < 1.0)
            return false;
        PendingFile pending(file.getFullPathName().toStdString());
        bool failed = false;
        {
            auto stream = std::make_unique<PendingFileStream>(pending, failed);
            std::unique_ptr<juce::AudioFormatWriter> writer(
                juce::WavAudioFormat().createWriterFor(stream.get(), sampleRate, 1, 32, {}, 0));
            if (writer == nullptr)
                return false;
            stream.release(); // the writer owns the stream now
            if (!writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()))
                return false;
        } // the writer completes the header here
        return !failed && pending.publish(false);
    }
    catch (...)
    {
        return false;
    }
}

namespace detail
{
int jobThreadCountFor(int logicalProcessors, int physicalCores)
{
    return std::clamp(std::max(physicalCores, logicalProcessors / 2), 2, 8);
}
} // namespace detail

int jobThreadCount()
{
    return detail::jobThreadCountFor(juce::SystemStats::getNumCpus(),
                                     juce::SystemStats::getNumPhysicalCpus());
}

std::string requestPath(const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

ConvertRequest pluginConvertRequest()
{
    ConvertRequest request;
    request.zeroNoise = false;
    request.windowSeconds = 11.0;
    request.crossfadeSeconds = 1.0;
    request.outputRate = 0.0;
    return request;
}

EngineProcess::EngineProcess(Predicate exitRequestedToUse) : exitRequested(std::move(exitRequestedToUse)) {}

EngineProcess::~EngineProcess()
{
    shutdown();
}

void EngineProcess::setExitRequested(Predicate exitRequestedToUse)
{
    exitRequested = std::move(exitRequestedToUse);
}

bool EngineProcess::shouldExit() const
{
    return asks(exitRequested);
}

std::string EngineProcess::nextRequestId()
{
    return formatInt(++requestCounter);
}

bool EngineProcess::launch(const juce::File& program)
{
    std::string why;
    if (program == juce::File())
        why = "no engine program path";
    else if (process.start(requestPath(program), {}, {}, why))
        return true;
    startError = juce::String::fromUTF8(why.c_str());
    closeProcess();
    return false;
}

void EngineProcess::closeProcess()
{
    process.stop(kShutdownGraceMs);
}

bool EngineProcess::writeAll(const std::string& bytes)
{
    if (!process.isStarted())
        return false;
    return bytes.empty() || process.write(bytes);
}

EngineProcess::Line EngineProcess::readLine(std::string& out, int timeLimitMs)
{
    // The limit covers the whole call, so a program trickling bytes without a line feed cannot
    // keep the caller from its checks.
    const auto begun = Clock::now();
    int reads = 0;
    for (;;)
    {
        const size_t lf = readBuffer.find('\n');
        if (lf != std::string::npos && droppingLine)
        {
            // The tail of an over-long line: never a reply of its own.
            readBuffer.erase(0, lf + 1);
            droppingLine = false;
            continue;
        }
        if (lf != std::string::npos)
        {
            out.assign(readBuffer, 0, lf);
            if (!out.empty() && out.back() == '\r')
                out.pop_back();
            readBuffer.erase(0, lf + 1);
            return Line::line;
        }
        if (!process.isStarted())
            return Line::ended;
        if (readBuffer.size() > kMaxPendingBytes)
        {
            readBuffer.clear();
            droppingLine = true;
        }
        // A limit of 0 takes only what is already waiting.
        const long long left = timeLimitMs - elapsedMs(begun);
        if (left < 0 || (left == 0 && timeLimitMs > 0))
            return Line::timeout;
        switch (process.read(readBuffer, static_cast<int>(left), kReadChunk))
        {
        case ChildProcess::ReadResult::data:
            // What is waiting is finite for a dead program; the cap covers one that still writes.
            if (timeLimitMs == 0 && ++reads > kMaxDrainReads)
                return Line::timeout;
            continue;
        case ChildProcess::ReadResult::timeout:
            if (timeLimitMs == 0)
                return Line::timeout;
            continue;
        case ChildProcess::ReadResult::ended:
            return Line::ended;
        }
    }
}

EngineProcess::Start EngineProcess::start()
{
    if (process.isStarted() && process.isRunning())
        return Start::running;
    shutdown();
    if (!launch(getEngineExecutable()))
        return Start::failed;
    readBuffer.clear();
    droppingLine = false;
    const auto begun = Clock::now();
    for (;;)
    {
        const long long left = kStartTimeoutMs - elapsedMs(begun);
        std::string line;
        const Line got =
            left > 0 ? readLine(line, static_cast<int>(std::min<long long>(left, kPollMs))) : Line::timeout;
        if (got == Line::line)
        {
            // Only the first line counts: anything but the announcement is a program that failed.
            if (isReadyReply(line))
            {
                startError = {};
                return Start::running;
            }
            startError = "unexpected first line: " + juce::String::fromUTF8(line.c_str()).substring(0, 200);
            shutdown();
            return Start::failed;
        }
        if (got == Line::ended)
        {
            startError = "the program ended before it was ready";
            shutdown();
            return Start::failed;
        }
        if (shouldExit())
        {
            shutdown();
            return Start::stopped;
        }
        if (left <= 0)
        {
            startError = "no ready line within 10 s";
            shutdown();
            return Start::failed;
        }
    }
}

bool EngineProcess::ensureStarted()
{
    try
    {
        return start() == Start::running;
    }
    catch (...)
    {
        return false;
    }
}

void EngineProcess::shutdown()
{
    try
    {
        if (process.isStarted())
            writeAll("QUIT\n");
        closeProcess();
        readBuffer.clear();
        droppingLine = false;
    }
    catch (...)
    {
    }
}

EngineReply EngineProcess::transact(const std::vector<std::string>& fields, const std::string& id,
                                    const Progress& progress, const Predicate& cancel)
{
    try
    {
        return exchange(fields, id, progress, cancel);
    }
    catch (const std::exception& e)
    {
        // Only allocation can fail here; the program's state is unknown, so it starts afresh.
        shutdown();
        EngineReply reply;
        reply.error = e.what();
        return reply;
    }
    catch (...)
    {
        shutdown();
        EngineReply reply;
        reply.error = "engine client failure";
        return reply;
    }
}

EngineReply EngineProcess::exchange(const std::vector<std::string>& fields, const std::string& id,
                                    const Progress& progress, const Predicate& cancel)
{
    EngineReply reply;
    if (hasUnsendableField(fields) || id.find_first_of("\t\r\n") != std::string::npos)
    {
        reply.error = "path contains a tab/newline";
        return reply;
    }
    if (shouldExit())
    {
        reply.stopped = true;
        return reply;
    }
    switch (start())
    {
    case Start::running:
        break;
    case Start::failed:
        if (onStartFailed)
            onStartFailed(startError);
        return died("engine process would not start");
    case Start::stopped:
        reply.stopped = true;
        return reply;
    }
    if (!writeAll(joinFields(fields) + "\n"))
    {
        closeProcess();
        readBuffer.clear();
        droppingLine = false;
        return died("engine process is gone");
    }

    return awaitReply(id, progress, cancel);
}

EngineReply EngineProcess::awaitReply(const std::string& id, const Progress& progress,
                                      const Predicate& cancel)
{
    EngineReply reply;
    const auto handle = [&](const std::string& line) { return takeLine(line, id, progress, reply); };
    bool cancelSent = false;
    auto cancelSentAt = Clock::now();
    auto lastCheck = Clock::now();
    auto lastLine = Clock::now();
    for (;;)
    {
        std::string line;
        const Line got = readLine(line, kPollMs);
        if (got == Line::line)
            lastLine = Clock::now();
        if (got == Line::line && handle(line))
            return reply;
        if (got == Line::ended)
        {
            // End of output is a death even if the process lingers: it can never answer again.
            closeProcess();
            readBuffer.clear();
            droppingLine = false;
            return died("engine process crashed");
        }
        // The checks also run during a stream of lines, so a flood of progress cannot hold off a
        // cancel, a stop or the notice of a death.
        if (got == Line::line && elapsedMs(lastCheck) < kPollMs)
            continue;
        lastCheck = Clock::now();
        if (!process.isRunning())
        {
            // A reply written just before the end still counts.
            while (readLine(line, 0) == Line::line)
            {
                if (handle(line))
                {
                    closeProcess();
                    readBuffer.clear();
                    droppingLine = false;
                    return reply;
                }
            }
            closeProcess();
            readBuffer.clear();
            droppingLine = false;
            return died("engine process crashed");
        }
        if (shouldExit())
        {
            if (!cancelSent)
                writeAll("CANCEL\t" + id + "\n");
            reply.stopped = true;
            return reply;
        }
        if (elapsedMs(lastLine) >= silenceLimitMs)
        {
            shutdown();
            return died("engine process hung");
        }
        if (!cancelSent && asks(cancel))
        {
            // A failed write is found as a death by the next check.
            writeAll("CANCEL\t" + id + "\n");
            cancelSent = true;
            cancelSentAt = Clock::now();
        }
        else if (cancelSent && elapsedMs(cancelSentAt) >= kCancelGraceMs)
        {
            // A job the program had only queued is dropped without a reply, and a program that
            // ignores CANCEL would keep us waiting: either way it is restarted for the next request.
            shutdown();
            reply.cancelled = true;
            return reply;
        }
    }
}

EngineReply EngineProcess::convert(ConvertRequest request, const Progress& progress, const Predicate& cancel)
{
    request.id = nextRequestId();
    return transact(request.fields(), request.id, progress, cancel);
}

EngineReply EngineProcess::bake(const juce::File& checkpoint, const juce::File& skeleton,
                                const juce::File& output)
{
    const BakeRequest request{nextRequestId(), requestPath(checkpoint), requestPath(skeleton),
                              requestPath(output)};
    return transact(request.fields(), request.id, {}, {});
}

EngineReply EngineProcess::bank(const juce::File& faissIndex, const juce::File& output)
{
    const BankRequest request{nextRequestId(), requestPath(faissIndex), requestPath(output)};
    return transact(request.fields(), request.id, {}, {});
}
} // namespace talmira
