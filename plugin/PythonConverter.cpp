// The Python converter: its output scanned as one byte stream, and its run as a child process that
// the conversion thread polls, kills on a stop request, and judges by the model file it leaves.
#include "plugin/PythonConverter.h"

#include "platform/Files.h"
#include "platform/Process.h"
#include "plugin/ConversionEngine.h"
#include "plugin/ModelFiles.h"
#include "plugin/ModelPreparation.h"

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

namespace
{
// The program's full path: a name without a folder is looked up on the search path.
std::string findProgram(const juce::String& name)
{
    if (name.containsChar('/'))
        return isExecutableFile(name.toStdString()) ? name.toStdString() : std::string();
    const auto path =
        juce::StringArray::fromTokens(juce::SystemStats::getEnvironmentVariable("PATH", {}), ":", "");
    for (const auto& folder : path)
    {
        const auto candidate = folder + "/" + name;
        if (folder.isNotEmpty() && isExecutableFile(candidate.toStdString()))
            return candidate.toStdString();
    }
    return {};
}
} // namespace

juce::File runPythonConverter(const PreparationContext& context, const juce::File& checkpoint,
                              const juce::File& converted, bool needModel,
                              const std::shared_ptr<Region>& region)
{
    const auto script = findConverterScript();
    if (script == juce::File() || !script.existsAsFile())
    {
        if (!needModel)
            return converted;
        context.status("NO CONVERTER INSTALLED (PLACEHOLDER)");
        return {};
    }
    const auto python = findPython();
    appendToEngineLog("python fallback: script=" + script.getFullPathName() + "  python=" + python);
    const auto label = modelLabel(checkpoint);
    context.status(needModel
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

    ChildProcess child;
    std::string startError;
    const auto program = findProgram(arguments[0]);
    std::vector<std::string> rest;
    for (int i = 1; i < arguments.size(); ++i)
        rest.push_back(arguments[i].toStdString());
    if (program.empty() || !child.start(program, rest, {}, startError))
    {
        if (!needModel)
            return converted;
        context.status("CONVERTER PYTHON NOT FOUND");
        return {};
    }
    child.closeInput();

    ConverterOutput output;
    output.onProgress = [region](int percent)
    {
        if (region != nullptr)
            region->progress.exchange(static_cast<float>(percent) * 0.35f / 100.0f);
    };
    // Stdout and stderr arrive on one pipe, read by polling so a stop request is seen between reads.
    bool ended = false;
    std::string chunk;
    while (!context.shouldStop())
    {
        chunk.clear();
        const auto got = child.read(chunk, 100, 512);
        if (got == ChildProcess::ReadResult::data)
        {
            output.append(chunk.data(), chunk.size());
            continue;
        }
        if (child.isRunning())
        {
            if (got == ChildProcess::ReadResult::ended) // the output closed early; the converter runs on
                juce::Thread::sleep(100);
            continue;
        }
        // What the converter wrote just before it ended is still in the pipe.
        for (chunk.clear(); child.read(chunk, 0, 512) == ChildProcess::ReadResult::data; chunk.clear())
            output.append(chunk.data(), chunk.size());
        ended = true;
        break;
    }
    if (!ended)
    {
        child.kill();
        child.stop(0);
        temp.deleteFile();
        tempBank.deleteFile();
        return {};
    }
    child.stop(0);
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
    context.status(output.hasError() ? "CONVERT FAILED: " + output.lastError().substring(0, 28).toUpperCase()
                                     : juce::String("CONVERT FAILED (CHECK PYTHON+TORCH)"));
    return {};
}
} // namespace talmira
