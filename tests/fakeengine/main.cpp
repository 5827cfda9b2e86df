// talmira-fake-engined: a stand-in for the engine program whose misbehaviour a test chooses through
// its environment, for tests of the plug-in's client and of the code built on it. It speaks the same
// line protocol (requests/Requests.h) and answers one request at a time.
//
// FAKE_ENGINE_START     how it starts:
//                         ready (default)  writes "READY\t1"
//                         garbage          writes an error text as its first line
//                         silent           writes nothing and waits
//                         exit             ends at once with exit code 3, writing nothing
//                         late=MS          writes "READY\t1" after MS milliseconds
//                         deaf             closes its standard input, writes "READY\t1" and waits
// FAKE_ENGINE_CONVERT   how it answers CONVERT (FAKE_ENGINE_BAKE and FAKE_ENGINE_BANK likewise for
//                       BAKE and BANK); every mode but the last six honours CANCEL and end of input:
//                         ok (default)     P 0, 50, 100; copies the input file to the output file
//                                          (BAKE and BANK write a small output file); "D" reply
//                                          ("E" "could not read PATH" when the input cannot be read)
//                         split            like ok, each reply line written in three pieces 30 ms apart
//                         lf               like ok, reply lines end in LF instead of CR LF
//                         noise            like ok, with diagnostics on standard error, replies with
//                                          another id and unknown words around every reply line
//                         hold             like ok, but once the output is written the reply waits
//                                          until the file FAKE_ENGINE_RELEASE names exists; CANCEL
//                                          gives the cancelled reply
//                         bare             "D" and the id only
//                         error            "E", the id and FAKE_ENGINE_MESSAGE (default "fake failure")
//                         bare-error       "E" and the id only
//                         overlong         65,537 bytes without a line feed, then, 100 ms later, the
//                                          rest of that line shaped as a "D" reply, then an "E" reply
//                         slow             a "P" line every 50 ms for FAKE_ENGINE_STEPS steps (default
//                                          40), then like ok; CANCEL gives the cancelled reply
//                         flood            "P" lines as fast as the pipe takes them until CANCEL
//                         ignore-cancel    a "P" line every 50 ms, forever; CANCEL and QUIT do nothing
//                         queued           never answers, as a queued job; CANCEL drops it silently
//                         close-output     closes standard output and error and stays alive
//                         abort            abort() at once (a crash)
//                         exit             ends with exit code 3 without a reply
//                         stop             stops itself (SIGSTOP), as a program hung in a driver
// FAKE_ENGINE_DEVICE    when set, the CONVERT mode applies only to CONVERT lines whose device field
//                       equals it; other CONVERT lines are answered as ok (a crash on the
//                       accelerator only, for retry tests)
// FAKE_ENGINE_RATE      the native rate of an ok CONVERT reply (default 40000)
// FAKE_ENGINE_LOG       a file to which "START" and the process id, then every line received, are
//                       appended
// FAKE_ENGINE_LIFETIME  seconds after which the program ends itself (default 120), so a test that
//                       fails can never leave it behind
//
// It ends with exit code 0 at end of input or "QUIT" once the current request is answered.
#include "requests/Fields.h"
#include "requests/Requests.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace talmira;

std::string env(const char* name, const std::string& fallback = {})
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool writeRaw(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Fake
{
    std::string inBuffer;
    std::deque<std::vector<std::string>> queue;
    std::set<std::string> cancelled;
    bool inputEnded = false;
    std::string mode;

    // One reply line in the style the current mode asks for.
    void reply(const std::string& line)
    {
        const std::string end = mode == "lf" ? "\n" : "\r\n";
        if (mode == "noise")
        {
            writeRaw(2, "fake-engined: a diagnostic without an id\n");
            writeRaw(1, "D\tnot-this-one\t1.0\tCPU\t1\r\nWHAT\tever\r\n");
        }
        if (mode == "split")
        {
            const std::string whole = line + end;
            const size_t third = whole.size() / 3;
            writeRaw(1, whole.substr(0, third));
            sleepMs(30);
            writeRaw(1, whole.substr(third, third));
            sleepMs(30);
            writeRaw(1, whole.substr(2 * third));
            return;
        }
        writeRaw(1, line + end);
    }

    void log(const std::string& line)
    {
        const std::string path = env("FAKE_ENGINE_LOG");
        if (path.empty())
            return;
        std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
    }

    // Reads what has arrived within timeoutMs (-1: until something does) and acts on it.
    void pump(int timeoutMs)
    {
        if (inputEnded)
        {
            if (timeoutMs > 0)
                sleepMs(timeoutMs);
            return;
        }
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return;
        char buffer[8192];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0)
        {
            inputEnded = true;
            return;
        }
        inBuffer.append(buffer, static_cast<size_t>(n));
        size_t lf;
        while ((lf = inBuffer.find('\n')) != std::string::npos)
        {
            std::string line = inBuffer.substr(0, lf);
            inBuffer.erase(0, lf + 1);
            log(line);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::vector<std::string> f = splitFields(line);
            if (f[0] == "QUIT")
                inputEnded = true;
            else if (f[0] == "HELLO")
                writeRaw(1, readyReply() + "\r\n");
            else if (f[0] == "CANCEL" && f.size() >= 2)
                cancelled.insert(f[1]);
            else if (!line.empty())
                queue.push_back(f);
            if (inputEnded)
                return;
        }
    }

    bool isCancelled(const std::string& id) const { return inputEnded || cancelled.count(id) > 0; }

    // Progress every stepMs for steps steps (forever when steps < 0); false when cancelled.
    bool progress(const std::string& id, int steps, int stepMs, bool honourCancel)
    {
        for (int i = 0; steps < 0 || i < steps; ++i)
        {
            pump(stepMs);
            if (honourCancel && isCancelled(id))
                return false;
            reply(progressReply(id, steps > 0 ? i * 100 / steps : i % 100));
        }
        return true;
    }

    // False when cancelled first.
    bool waitForRelease(const std::string& id)
    {
        const std::string release = env("FAKE_ENGINE_RELEASE");
        while (!isCancelled(id))
        {
            if (!release.empty() && std::ifstream(release).good())
                return true;
            pump(20);
        }
        return false;
    }

    void finish(const std::vector<std::string>& f)
    {
        const std::string& id = f[1];
        if (f[0] == "CONVERT")
        {
            const auto request = ConvertRequest::parse(f);
            if (!request)
            {
                reply(errorReply(id, "bad CONVERT arity"));
                return;
            }
            reply(progressReply(id, 0));
            reply(progressReply(id, 50));
            std::ifstream in(request->input, std::ios::binary);
            if (!in)
            {
                reply(errorReply(id, "could not read " + request->input));
                return;
            }
            std::ofstream(request->output, std::ios::binary) << in.rdbuf();
            reply(progressReply(id, 100));
            if (mode == "hold" && !waitForRelease(id))
            {
                reply(cancelledReply(id));
                return;
            }
            reply(convertedReply(id, std::atof(env("FAKE_ENGINE_RATE", "40000").c_str()), "CPU", 1));
            return;
        }
        const std::string output = f[0] == "BAKE" ? (f.size() == 5 ? f[4] : "") : (f.size() == 4 ? f[3] : "");
        if (output.empty())
        {
            reply(errorReply(id, "bad " + f[0] + " arity"));
            return;
        }
        std::ofstream(output, std::ios::binary) << "fake " << f[0] << " output\n";
        reply(doneReply(id));
    }

    void run(const std::vector<std::string>& f)
    {
        const std::string word = f[0];
        if (f.size() < 2 || (word != "CONVERT" && word != "BAKE" && word != "BANK"))
        {
            reply(errorReply("-", "unknown command: " + word));
            return;
        }
        const std::string& id = f[1];
        mode = env(("FAKE_ENGINE_" + word).c_str(), "ok");
        const std::string device = env("FAKE_ENGINE_DEVICE");
        if (word == "CONVERT" && !device.empty() && (f.size() < 12 || f[11] != device))
            mode = "ok";

        if (mode == "bare")
            reply("D\t" + id);
        else if (mode == "error")
            reply(errorReply(id, env("FAKE_ENGINE_MESSAGE", "fake failure")));
        else if (mode == "bare-error")
            reply("E\t" + id);
        else if (mode == "overlong")
        {
            writeRaw(1, std::string(65537, 'x'));
            sleepMs(100);
            writeRaw(1, "D\t" + id + "\t40000.000000\tCPU\t1\r\n");
            reply(errorReply(id, "after the long line"));
        }
        else if (mode == "slow")
        {
            if (progress(id, std::atoi(env("FAKE_ENGINE_STEPS", "40").c_str()), 50, true))
                finish(f);
            else
                reply(cancelledReply(id));
        }
        else if (mode == "flood")
        {
            progress(id, -1, 0, true);
            reply(cancelledReply(id));
        }
        else if (mode == "ignore-cancel")
            progress(id, -1, 50, false);
        else if (mode == "queued")
        {
            while (!isCancelled(id))
                pump(50);
        }
        else if (mode == "close-output")
        {
            ::close(1);
            ::close(2);
            for (;;)
                sleepMs(1000);
        }
        else if (mode == "abort")
            std::abort();
        else if (mode == "exit")
            std::_Exit(3);
        else if (mode == "stop")
            ::raise(SIGSTOP);
        else
            finish(f);
    }
};
} // namespace

int main()
{
    ::alarm(static_cast<unsigned>(std::atoi(env("FAKE_ENGINE_LIFETIME", "120").c_str())));
    const std::string start = env("FAKE_ENGINE_START", "ready");
    Fake fake;
    fake.log("START " + std::to_string(::getpid()));
    if (start == "exit")
        return 3;
    if (start == "garbage")
        writeRaw(1, "error while loading shared libraries: libonnxruntime.so.1\n");
    else if (start == "deaf")
    {
        // Closed first, so a request written after the announcement is sure to find no reader.
        ::close(0);
        writeRaw(1, readyReply() + "\r\n");
        for (;;)
            sleepMs(1000);
    }
    else if (start == "silent")
    {
        for (;;)
            fake.pump(1000);
    }
    else
    {
        if (start.rfind("late=", 0) == 0)
            sleepMs(std::atoi(start.c_str() + 5));
        writeRaw(1, readyReply() + "\r\n");
    }
    for (;;)
    {
        while (fake.queue.empty() && !fake.inputEnded)
            fake.pump(-1);
        if (fake.queue.empty())
            return 0;
        const std::vector<std::string> request = fake.queue.front();
        fake.queue.pop_front();
        if (request.size() >= 2 && fake.cancelled.count(request[1]) > 0)
            continue;
        fake.run(request);
    }
}
