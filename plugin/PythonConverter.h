#pragma once

// The Python converter's output, read as one byte stream: every complete line is decoded as UTF-8 and
// scanned once (a character split across two reads is never broken), and the unterminated rest is
// scanned as the last line when the stream ends.
#include <JuceHeader.h>

#include <functional>
#include <string>

namespace talmira
{
class ConverterOutput
{
  public:
    // Called with the percentage of every "PROGRESS " line.
    std::function<void(int)> onProgress;

    void append(const char* bytes, size_t count);
    void finish();

    bool hasError() const { return sawError; }
    const juce::String& lastError() const { return error; }
    // Everything decoded so far.
    const juce::String& text() const { return whole; }

  private:
    void scanLine(std::string line, bool terminated);

    std::string pending;
    juce::String whole;
    juce::String error;
    bool sawError = false;
};
} // namespace talmira
