#include "engined/Jobs.h"

#include "engined/Engine.h"
#include "engined/EngineState.h"
#include "engined/Protocol.h"

#include "engine/Environment.h"
#include "engine/HeapTrim.h"
#include "engine/StageTimer.h"
#include "requests/Requests.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace talmira
{
namespace
{
constexpr std::size_t kMaxLine = 1u << 20;
constexpr std::chrono::milliseconds kTrimDelay{4000};
// Far inside the client's silence limit, so that only a program that cannot run or write is
// judged hung, never one busy in a long silent step.
constexpr std::chrono::milliseconds kBeatInterval{2000};

using Clock = std::chrono::steady_clock;

std::mutex queueMutex;
std::condition_variable queueCondition;
std::deque<std::vector<std::string>> jobQueue;
std::string currentJobId;
std::string cancelTarget;
std::atomic<bool> inputEnded{false};

// The heartbeat: while a job runs, its last progress line is written again whenever the job has
// written nothing for a beat interval, so a model load, a bake or an index-bank build that reports
// nothing still shows the program is alive. Every line of the running job is written under
// beatMutex, so no beat can come after the job's final reply. Taken before outputMutex, never
// together with queueMutex.
std::mutex beatMutex;
std::condition_variable beatCondition;
std::string beatId; // the running job until its final reply; empty otherwise
int beatPercent = 0;
Clock::time_point lastJobLine;
bool beatStopped = false;

// Written to when a reply cannot be written, so a reader blocked on standard input wakes and stops.
int wakePipe[2] = {-1, -1};

bool testJobsEnabled()
{
    return environmentSet("TALMIRA_ENGINED_TEST");
}

// A test's shortened (or lengthened) time from the named variable, honoured only with test jobs on.
std::chrono::milliseconds testMs(const char* name, std::chrono::milliseconds fallback)
{
    if (testJobsEnabled())
    {
        if (const char* ms = std::getenv(name))
            return std::chrono::milliseconds(detail::parseIntField(ms));
    }
    return fallback;
}

std::chrono::milliseconds trimDelay()
{
    return testMs("TALMIRA_ENGINED_TRIM_MS", kTrimDelay);
}

// TALMIRA_ENGINED_BEAT_MS: the beat interval, shortened so a test need not wait seconds.
std::chrono::milliseconds beatInterval()
{
    return std::max(testMs("TALMIRA_ENGINED_BEAT_MS", kBeatInterval), std::chrono::milliseconds(1));
}

// TALMIRA_ENGINED_SLOW_START_MS: every queued job first sits silent this long, as a model load or a
// bake does on a slow machine.
void slowStartForTests()
{
    const auto pause = testMs("TALMIRA_ENGINED_SLOW_START_MS", std::chrono::milliseconds(0));
    if (pause.count() > 0)
        std::this_thread::sleep_for(pause);
}

void openBeat(const std::string& id)
{
    std::lock_guard<std::mutex> lock(beatMutex);
    beatId = id;
    beatPercent = 0;
    lastJobLine = Clock::now();
    beatCondition.notify_all();
}

void closeBeat()
{
    std::lock_guard<std::mutex> lock(beatMutex);
    beatId.clear();
}

void runHeartbeat()
{
    const auto interval = beatInterval();
    std::unique_lock<std::mutex> lock(beatMutex);
    while (!beatStopped)
    {
        if (beatId.empty())
        {
            beatCondition.wait(lock);
            continue;
        }
        const auto due = lastJobLine + interval;
        if (Clock::now() < due)
        {
            beatCondition.wait_until(lock, due);
            continue;
        }
        writeLine(progressReply(beatId, beatPercent));
        lastJobLine = Clock::now();
    }
}

// Runs the heartbeat for the program's life. Without its thread the program still serves, only
// without beats.
class Heartbeat
{
  public:
    Heartbeat()
    {
        try
        {
            thread = std::thread(runHeartbeat);
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "talmira-engined: no heartbeat: %s\n", e.what());
        }
    }
    ~Heartbeat()
    {
        {
            std::lock_guard<std::mutex> lock(beatMutex);
            beatStopped = true;
            beatCondition.notify_all();
        }
        if (thread.joinable())
            thread.join();
    }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

  private:
    std::thread thread;
};

// A stand-in for a long conversion, for tests only: reports progress, then waits on the cancel
// predicate in small bounded steps. Fields: word, id, optional step count (0 or none: until
// cancelled, at most a minute).
void runTestJob(EngineState&, const std::vector<std::string>& fields)
{
    const std::string& id = fields[1];
    const int steps = fields.size() > 2 ? detail::parseIntField(fields[2]) : 0;
    const int limit = steps > 0 ? steps : 6000;
    reportProgress(id, 0.0f);
    for (int i = 0; i < limit; ++i)
    {
        if (jobCancelled(id))
        {
            writeFinalReply(cancelledReply(id));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reportProgress(id, 1.0f);
    writeFinalReply(doneReply(id));
}

void runBakeJob(EngineState&, const std::vector<std::string>& fields)
{
    runBake(fields);
}

void runBankJob(EngineState&, const std::vector<std::string>& fields)
{
    runBank(fields);
}

struct JobKind
{
    std::string_view word;
    void (*run)(EngineState&, const std::vector<std::string>&);
    bool conversion; // makes the idle trim due
    bool testOnly;
};

constexpr JobKind kJobKinds[] = {
    {"CONVERT", runConvert, true, false},
    {"BAKE", runBakeJob, false, false},
    {"BANK", runBankJob, false, false},
    {"SLEEPJOB", runTestJob, true, true},
};

const JobKind* findJobKind(const std::string& word)
{
    for (const JobKind& kind : kJobKinds)
    {
        if (kind.word == word && (!kind.testOnly || testJobsEnabled()))
            return &kind;
    }
    return nullptr;
}

void wakeReader()
{
    if (wakePipe[1] >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
    }
}

void applyCancel(const std::string& id)
{
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!currentJobId.empty() && id == currentJobId)
        {
            cancelTarget = id;
            running = true;
        }
        std::erase_if(jobQueue, [&](const std::vector<std::string>& job) { return job[1] == id; });
    }
    if (running)
        detail::cancelRunningJob();
}

void queueJob(std::vector<std::string> fields)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    jobQueue.push_back(std::move(fields));
    queueCondition.notify_all();
}

// Handles one whole request line; returns false when reading must stop (QUIT).
bool handleLine(std::string& line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.empty())
        return true;
    if (line.size() > kMaxLine)
    {
        writeLine(errorReply("-", "request line too long"));
        return true;
    }
    std::vector<std::string> fields = splitFields(line);
    if (const int nul = firstFieldWithNul(fields); nul >= 0)
    {
        const std::string id = fields.size() >= 2 && nul != 1 ? sanitizeField(fields[1]) : std::string("-");
        writeLine(errorReply(id, "NUL byte in request field " + std::to_string(nul)));
        return true;
    }
    const std::string& word = fields[0];
    if (word == "QUIT")
        return false;
    if (word == "HELLO")
    {
        writeLine(readyReply());
        return true;
    }
    if (fields.size() >= 2)
    {
        if (word == "CANCEL")
        {
            applyCancel(fields[1]);
            return true;
        }
        if (findJobKind(word) != nullptr)
        {
            queueJob(std::move(fields));
            return true;
        }
    }
    writeLine(errorReply("-", "unknown command: " + word));
    return true;
}

// Reads whole lines of at most kMaxLine bytes; a longer line is dropped up to its line feed and
// answered once. Returns at end of input, on a read error, on QUIT or when replies cannot be written.
void readLines()
{
    std::string line;
    bool tooLong = false;
    char buffer[65536];
    for (;;)
    {
        if (detail::outputFailed())
            return;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, wakePipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (detail::outputFailed())
            return;
        if (fds[0].revents == 0)
            continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
        {
            // A last line without its line feed was cut off (the client died mid-write): running it
            // could act on a truncated path, so it is dropped.
            if (tooLong || !line.empty())
                std::fputs("talmira-engined: unfinished last request line dropped\n", stderr);
            return;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty())
        {
            const std::size_t lf = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, lf);
            // One byte beyond the limit leaves room for the carriage return of a CR LF line end.
            if (!tooLong && line.size() + piece.size() > kMaxLine + 1)
            {
                tooLong = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (!tooLong)
                line.append(piece);
            if (lf == std::string_view::npos)
                break;
            chunk.remove_prefix(lf + 1);
            if (tooLong)
            {
                writeLine(errorReply("-", "request line too long"));
                tooLong = false;
                continue;
            }
            const bool goOn = handleLine(line);
            line.clear();
            if (!goOn)
                return;
        }
    }
}

void readRequests()
{
    try
    {
        readLines();
    }
    catch (...)
    {
        // Whatever went wrong, the input counts as ended so the queue drains and the program exits.
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        inputEnded.store(true);
        queueCondition.notify_all();
    }
    detail::cancelRunningJob();
}

void runJob(EngineState& state, const JobKind& kind, const std::vector<std::string>& fields)
{
    openBeat(fields[1]);
    try
    {
        slowStartForTests();
        kind.run(state, fields);
    }
    catch (const std::exception& e)
    {
        writeFinalReply(errorReply(fields[1], e.what()));
    }
    catch (...)
    {
        // The handlers answer their own failures; this only keeps a stray one from ending the loop.
        writeFinalReply(errorReply(fields[1], "unknown failure"));
    }
    closeBeat();
}

void runJobLoop(EngineState& state)
{
    const auto delay = trimDelay();
    bool trimDue = false;
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;)
    {
        if (trimDue)
        {
            const bool woken =
                queueCondition.wait_for(lock, delay, [] { return inputEnded.load() || !jobQueue.empty(); });
            if (!woken)
            {
                lock.unlock();
                std::size_t count = 0;
                try
                {
                    count = detail::trimIdlePipelines(state);
                }
                catch (const std::exception& e)
                {
                    std::fprintf(stderr, "talmira-engined: idle trim failed: %s\n", e.what());
                }
                if (profilingEnabled())
                    std::fprintf(stderr, "prof: idle trim of %zu pipeline(s)\n", count);
                trimDue = false;
                lock.lock();
                continue;
            }
        }
        queueCondition.wait(lock, [] { return inputEnded.load() || !jobQueue.empty(); });
        if (jobQueue.empty())
            return;
        std::vector<std::string> fields = std::move(jobQueue.front());
        jobQueue.pop_front();
        currentJobId = fields[1];
        cancelTarget.clear();
        lock.unlock();
        if (const JobKind* kind = findJobKind(fields[0]))
        {
            runJob(state, *kind, fields);
            trimDue = trimDue || kind->conversion;
        }
        lock.lock();
        currentJobId.clear();
    }
}
} // namespace

EngineState::EngineState() : env(detail::makeOrtEnv(ORT_LOGGING_LEVEL_WARNING, "talmira-engined"))
{
    Ort::ThrowOnError(Ort::GetApi().SetLanguageProjection(env, ORT_PROJECTION_CPLUSPLUS));
    featureCache = std::make_shared<FeatureCache>();
}

EngineState::~EngineState()
{
    pipelines.clear();
    featureCache.reset();
}

void reportProgress(const std::string& id, float fraction)
{
    const int percent = static_cast<int>(fraction * 100.0f);
    std::lock_guard<std::mutex> lock(beatMutex);
    if (id == beatId)
    {
        beatPercent = percent;
        lastJobLine = Clock::now();
    }
    writeLine(progressReply(id, percent));
}

void writeFinalReply(const std::string& line)
{
    std::lock_guard<std::mutex> lock(beatMutex);
    beatId.clear();
    writeLine(line);
}

bool jobCancelled(const std::string& id)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return (!cancelTarget.empty() && cancelTarget == id) || inputEnded.load();
}

int runEngine()
{
    // A client that goes away must not kill the program mid-job: the write fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: the window workers' large buffers come and go without fragmenting.
    detail::keepLargeBlocksOutOfHeap();
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    detail::setOutputFailureHandler(wakeReader);
    // Before the reader: it outlives every job, and is stopped only after the reader has joined.
    Heartbeat heartbeat;
    std::thread reader;
    try
    {
        reader = std::thread(readRequests);
    }
    catch (...)
    {
        // No reader thread, no requests: the program cannot serve and says so by its exit code.
        return 1;
    }
    writeLine(readyReply());
    int status = 0;
    try
    {
        detail::initOrtApi();
        EngineState state;
        runJobLoop(state);
        // The reader has set inputEnded, so it is ending; the state goes only after it.
        reader.join();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "talmira-engined: %s\n", e.what());
        status = 1;
    }
    if (status != 0)
    {
        // The reader may still be blocked on standard input; the client sees the engine die.
        std::fflush(stderr);
        std::_Exit(status);
    }
    return 0;
}
} // namespace talmira
