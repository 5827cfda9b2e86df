#pragma once

// The download of the two base models (the content encoder, required, and the pitch model, optional)
// into the user's Models folder over HTTPS. This is the product's only network traffic, and what it
// installs is trusted from then on, so a file is put in place only after a complete, verified
// transfer. Both calls block; they run on the conversion thread.
#include <JuceHeader.h>

#include <cstdint>
#include <functional>

namespace talmira
{
// Shows a status text (one upper-case line).
using DownloadStatus = std::function<void(const juce::String&)>;
// Answers true when the download should stop.
using DownloadStop = std::function<bool()>;

// The build setting: the HTTPS address the base models' file names are appended to.
juce::String modelDownloadBase();

// Where the files come from. The defaults are the product's; tests point them at a loopback server.
struct DownloadSource
{
    juce::String baseAddress = modelDownloadBase();
    // A PEM file of the authorities to trust in place of the system's; empty for the system's.
    juce::File certificateAuthorities;
};

// The largest file accepted: the largest model file the readers take (just under 2 GiB).
constexpr std::int64_t kMaxModelDownloadBytes = 0x7FFFFFFF;

// Fetches baseAddress + name into target. Reports prefix + "CONNECTING...", then prefix + "<p>%" (or
// prefix + "<n> MB" without an announced length) through status. On failure sets error to the text
// the user sees and leaves no file behind. True when target is in place, also when another instance
// installed it meanwhile.
bool downloadModel(const juce::String& name, const juce::File& target, std::int64_t minimumSize,
                   const juce::String& prefix, const DownloadStatus& status, const DownloadStop& stop,
                   juce::String& error, const DownloadSource& source = {});

// Downloads the base models that findFirst cannot find for the voice model's folder into data folder +
// "Models". A failed content encoder ends it at once with error set; a failed pitch model is reported
// and skipped. True when a content encoder can be found afterwards.
bool ensureBaseModels(const juce::File& modelFolder, const DownloadStatus& status, const DownloadStop& stop,
                      juce::String& error, const DownloadSource& source = {});
} // namespace talmira
