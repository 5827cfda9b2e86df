#pragma once

// The engine program's audio files: any WAV, RF64 or Wave64 file in, mono 32-bit float WAV out.
#include <string>
#include <vector>

namespace talmira
{
// Decodes the file to float and mixes its channels down to one (the mean, channel by channel); a
// NaN or infinite sample counts as 0. Only a regular file is opened. Returns false when the file
// cannot be read; then, when why is given, it says what was wrong.
bool readWavMono(const std::string& path, std::vector<float>& samples, double& sampleRate,
                 std::string* why = nullptr);

// Writes a RIFF WAVE file of IEEE float samples, 1 channel, at the rate cut to whole Hz, with the
// plain 44-byte header. The file is written unnamed and put in place whole, replacing what was at
// the path, so a failure or a kill never leaves a partial or temporary file. Returns true when every sample
// was written.
bool writeWavFloat(const std::string& path, const std::vector<float>& samples, double sampleRate);
} // namespace talmira
