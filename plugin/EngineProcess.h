#pragma once

// The plug-in's side of the engine program: finds talmira-engined, runs it as a child on two pipes,
// sends one request at a time and collects its reply with progress, cancellation and death
// detection. A crash or hang of the program ends as a reply here, never as a crash of the host.
#include "platform/Process.h"
#include "requests/Requests.h"

#include <JuceHeader.h>

#include <functional>
#include <string>
#include <vector>

namespace talmira
{
// The outcome of one request. Every outcome of the client is one of these; it never throws.
struct EngineReply
{
    // A "D" reply for the request arrived and is not a cancellation.
    bool ok = false;
    // The program would not start, the request could not be written, or the program ended first.
    bool died = false;
    // A "D" reply with "cancelled" arrived, or a cancelled request got no reply within the grace
    // period (the program was then shut down).
    bool cancelled = false;
    juce::String error;
    // Field 3 of the "D" reply: the provider name for CONVERT, "-" for BAKE and BANK.
    juce::String text;
    // Field 2 of the "D" reply as a number: the synthesizer's native rate for CONVERT.
    double value = 0.0;
    // The caller's thread was told to stop before a reply came. Not a death: no retry follows.
    bool stopped = false;
};

// KESTA_ENGINED when set and not empty, else talmira-engined beside the plug-in's own module.
juce::File getEngineExecutable();

// getEngineExecutable names an existing, executable file (not a folder). Asked afresh every time.
bool isEngineAvailable();

// Writes a mono 32-bit float WAV: to a unique temporary file beside the target, read back and
// checked, then moved onto the target. False (and the target untouched) on any failure.
bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate);

// Writes the same WAV only where nothing exists yet: into an unnamed file of its own, linked in at
// the path once complete and on disk, never replacing what is there. False on any failure, the path
// then untouched (an existing file at it included).
bool writeNewWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate);

// The thread count handed to a conversion, from this machine's processors.
int jobThreadCount();

// A file's full path as a request field: UTF-8, and empty for no file (sent as "-" where optional).
std::string requestPath(const juce::File& file);

// A CONVERT with the plug-in's fixed fields: 11 s windows, a 1 s cross-fade, noise kept and the
// output at the input's rate. The caller fills in the files and settings.
ConvertRequest pluginConvertRequest();

namespace detail
{
// The larger of the physical cores and half the logical processors, kept within 2 to 8.
int jobThreadCountFor(int logicalProcessors, int physicalCores);
} // namespace detail

class EngineProcess
{
  public:
    using Progress = std::function<void(float)>;
    using Predicate = std::function<bool()>;

    // exitRequested (may be empty) is asked while starting and while waiting for a reply; when it
    // answers true the wait ends with a reply whose `stopped` is set (typically a juce::Thread's
    // threadShouldExit).
    explicit EngineProcess(Predicate exitRequested = {});
    // Shuts the program down.
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    void setExitRequested(Predicate exitRequested);

    // The program is running and has announced itself, starting it when needed.
    bool ensureStarted();

    // Asks the program to quit, gives it 200 ms, then kills it; closes everything.
    void shutdown();

    // Sends one request (fields, field 1 being id) and waits for its final reply. progress gets a
    // fraction from 0 to 1; cancel is asked about every 40 ms and, once it answers true, CANCEL is
    // sent and the reply awaited for a bounded grace period. Both may be empty.
    EngineReply transact(const std::vector<std::string>& fields, const std::string& id,
                         const Progress& progress, const Predicate& cancel);

    // One CONVERT (typically from pluginConvertRequest), sent under the next request id whatever
    // request.id holds. An empty pitch model, index bank or variant list travels as "-".
    EngineReply convert(ConvertRequest request, const Progress& progress, const Predicate& cancel);

    // One BAKE (checkpoint into skeleton gives the output model), without progress or cancellation.
    EngineReply bake(const juce::File& checkpoint, const juce::File& skeleton, const juce::File& output);

    // One BANK (faiss index into an index bank), without progress or cancellation.
    EngineReply bank(const juce::File& faissIndex, const juce::File& output);

    // Increments requestCounter and returns it as the next request's id ("1" first).
    std::string nextRequestId();

    // The running program's process id, -1 when none runs.
    int processId() const { return process.processId(); }

    // Why the last start failed (for the log), empty after a good start.
    const juce::String& getStartError() const { return startError; }

    // Incremented for every request; its new value is the request's id.
    int requestCounter = 0;

    // How long a cancelled request may take to answer before the program is shut down instead.
    static constexpr int kCancelGraceMs = 3000;

    // A program that sends no line for this long is hung (stopped, or unable to write): it is
    // killed and the request ends as a death. While a job runs the program writes a line at least
    // every few seconds, through model loads and bakes too, so only such a program falls silent.
    static constexpr int kSilenceLimitMs = 120000;
    int silenceLimitMs = kSilenceLimitMs; // tests shorten it

    // Called with the reason when the program cannot be started (may be empty).
    std::function<void(const juce::String&)> onStartFailed;

  private:
    enum class Start
    {
        running,
        failed,
        stopped,
    };
    enum class Line
    {
        line,
        timeout,
        ended,
    };

    Start start();
    EngineReply exchange(const std::vector<std::string>& fields, const std::string& id,
                         const Progress& progress, const Predicate& cancel);
    // Reads until the request's final reply, a death, a stop or the end of the cancel grace period.
    EngineReply awaitReply(const std::string& id, const Progress& progress, const Predicate& cancel);
    bool launch(const juce::File& program);
    void closeProcess();
    bool writeAll(const std::string& bytes);
    Line readLine(std::string& out, int timeLimitMs);
    bool shouldExit() const;

    // Bytes read that do not yet form a whole line; kept between requests, emptied at start and
    // shutdown.
    std::string readBuffer;
    // Set while the rest of an over-long line is being thrown away, up to its line feed.
    bool droppingLine = false;
    ChildProcess process;
    Predicate exitRequested;
    juce::String startError;
};
} // namespace talmira
