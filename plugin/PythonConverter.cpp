#include "plugin/PythonConverter.h"

#include <cstdlib>
#include <utility>

namespace talmira
{
void ConverterOutput::append(const char* bytes, size_t count)
{
    pending.append(bytes, count);
    size_t start = 0;
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start))
    {
        scanLine(pending.substr(start, end - start), true);
        start = end + 1;
    }
    pending.erase(0, start);
}

void ConverterOutput::finish()
{
    if (!pending.empty())
        scanLine(std::exchange(pending, {}), false);
}

void ConverterOutput::scanLine(std::string line, bool terminated)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const auto decoded = juce::String::fromUTF8(line.data(), static_cast<int>(line.size()));
    whole << decoded << (terminated ? "\n" : "");
    if (decoded.startsWith("PROGRESS "))
    {
        if (onProgress)
            onProgress(std::atoi(decoded.substring(9).toRawUTF8()));
    }
    else if (decoded.startsWith("ERROR "))
    {
        error = decoded.substring(6);
        sawError = true;
    }
}
} // namespace talmira

// ---- the converter run ----------------------------------------------------------------------------
#include "platform/Files.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talmira
{
namespace
{
// The converter as a child with standard output and standard error on one pipe, read by polling so
// the conversion thread can notice a stop request between reads.
// The program's full path: a name without a folder is looked up on the search path.
std::string findProgram(const juce::String& name)
{
    if (name.containsChar('/'))
        return ::access(name.toRawUTF8(), X_OK) == 0 ? name.toStdString() : std::string();
    const auto path =
        juce::StringArray::fromTokens(juce::SystemStats::getEnvironmentVariable("PATH", {}), ":", "");
    for (const auto& folder : path)
    {
        const auto candidate = folder + "/" + name;
        if (folder.isNotEmpty() && juce::File(candidate).existsAsFile() &&
            ::access(candidate.toRawUTF8(), X_OK) == 0)
            return candidate.toStdString();
    }
    return {};
}

class ConverterChild
{
  public:
    bool start(juce::StringArray arguments)
    {
        const auto program = findProgram(arguments[0]);
        if (program.empty())
            return false;
        arguments.set(0, juce::String(program));
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> storage;
        for (const auto& argument : arguments)
            storage.push_back(argument.toStdString());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0)
        {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0)
                ::dup2(devNull, 0);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0)
        {
            ::close(fds[0]);
            return false;
        }
        fd = fds[0];
        return true;
    }

    ~ConverterChild()
    {
        kill();
        if (fd >= 0)
            ::close(fd);
    }

    // Up to max bytes, waiting at most timeoutMs; 0 when nothing came, -1 at end of output.
    int read(char* buffer, int max, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return 0;
        const auto n = ::read(fd, buffer, static_cast<size_t>(max));
        return n > 0 ? static_cast<int>(n) : -1;
    }

    bool hasEnded()
    {
        if (pid <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            pid = -1;
        return pid <= 0;
    }

    void kill()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

  private:
    pid_t pid = -1;
    int fd = -1;
};
} // namespace

juce::File ConversionEngine::runPythonConverter(const juce::File& checkpoint, const juce::File& converted,
                                                bool needModel, const std::shared_ptr<Region>& region)
{
    const auto script = findConverterScript();
    if (script == juce::File() || !script.existsAsFile())
    {
        if (!needModel)
            return converted;
        setStatusText("NO CONVERTER INSTALLED (PLACEHOLDER)");
        return {};
    }
    const auto python = findPython();
    appendToEngineLog("python fallback: script=" + script.getFullPathName() + "  python=" + python);
    const auto label = modelLabel(checkpoint);
    setStatusText(needModel
                      ? "CONVERTING " + (label.isEmpty() ? juce::String() : label + " ") + "MODEL (ONE-TIME)"
                      : juce::String("EXTRACTING INDEX (ONE-TIME)"));

    // The model is written under a temporary name that keeps the extension (its bank lands beside
    // it) and moved into place only once the converter has ended: a killed or crashed run never
    // leaves a partial model that later runs would trust.
    const auto temp = converted.getSiblingFile(converted.getFileNameWithoutExtension() + ".partial.onnx");
    const auto tempBank = temp.withFileExtension("bank");
    juce::StringArray arguments{python, script.getFullPathName(), checkpoint.getFullPathName()};
    if (needModel)
    {
        temp.deleteFile();
        tempBank.deleteFile();
        arguments.add(temp.getFullPathName());
    }
    else
    {
        arguments.add(converted.getFullPathName());
        arguments.add("--index-only");
    }

    ConverterChild child;
    if (!child.start(arguments))
    {
        if (!needModel)
            return converted;
        setStatusText("CONVERTER PYTHON NOT FOUND");
        return {};
    }

    ConverterOutput output;
    output.onProgress = [region](int percent)
    {
        if (region != nullptr)
            region->progress.exchange(static_cast<float>(percent) * 0.35f / 100.0f);
    };
    char buffer[512];
    bool ended = false;
    while (!threadShouldExit())
    {
        const int n = child.read(buffer, sizeof(buffer), 100);
        if (n > 0)
        {
            output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (!child.hasEnded())
        {
            if (n < 0) // the output closed early; the converter still runs
                juce::Thread::sleep(100);
            continue;
        }
        // What the converter wrote just before it ended is still in the pipe.
        for (int rest = child.read(buffer, sizeof(buffer), 0); rest > 0;
             rest = child.read(buffer, sizeof(buffer), 0))
            output.append(buffer, static_cast<size_t>(rest));
        ended = true;
        break;
    }
    if (!ended)
    {
        child.kill();
        temp.deleteFile();
        tempBank.deleteFile();
        return {};
    }
    output.finish();

    if (needModel && temp.existsAsFile())
    {
        const auto bank = converted.withFileExtension("bank");
        if (tempBank.existsAsFile() && !bank.existsAsFile())
            moveWithoutReplacing(tempBank.getFullPathName().toStdString(),
                                 bank.getFullPathName().toStdString());
        tempBank.deleteFile();
        if (!moveWithoutReplacing(temp.getFullPathName().toStdString(),
                                  converted.getFullPathName().toStdString()))
            temp.deleteFile();
    }
    if (converted.existsAsFile())
        return converted;
    if (!needModel)
        return converted;

    const auto message = output.hasError() ? output.lastError() : output.text().getLastCharacters(400);
    appendToEngineLog("python converter failed: " + message);
    setStatusText(output.hasError() ? "CONVERT FAILED: " + output.lastError().substring(0, 28).toUpperCase()
                                    : juce::String("CONVERT FAILED (CHECK PYTHON+TORCH)"));
    return {};
}
} // namespace talmira
