#pragma once

// Cleaning and cutting of a take before any model sees it: spectral denoiser, level analysis,
// live pieces, the window plan, and the zero-phase high-pass of each 16 kHz window.
#include "engine/Fft.h"
#include "engine/StopCheck.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace talmira
{
struct LevelAnalysis
{
    // One linear RMS level per block (each covering its block and the next).
    std::vector<float> blockLevels;
    // Samples per block: 10 ms, at least 1.
    uint64_t blockSize = 1;
    // A block above this is loud.
    float liveThreshold = 0.0f;
    // A block at or below this is silent; never above liveThreshold.
    float deadThreshold = 0.0f;
};

struct LivePiece
{
    uint64_t start = 0;
    uint64_t end = 0; // exclusive
    bool atSignalStart = false;
    bool atSignalEnd = false;
};

// All positions and lengths in samples of the signal given to planWindows.
struct PlannedWindow
{
    uint64_t start = 0;
    uint64_t end = 0; // exclusive
    uint64_t contextBefore = 0;
    uint64_t contextAfter = 0;
    uint64_t padBefore = 0; // mirror padding, only at the very start of the signal
    uint64_t padAfter = 0;  // mirror padding, only at the very end of the signal
    bool cutBefore = false; // a window of the same piece precedes this one
    bool cutAfter = false;  // a window of the same piece follows this one
    uint64_t pieceStart = 0;
    uint64_t pieceEnd = 0;
};

// Lowers stationary noise by at most maxAttenuationDb per bin; returns a signal of the same length
// (an unchanged copy when it is shorter than four analysis frames or maxAttenuationDb <= 0).
// Throws "invalid sample rate" for a zero, negative, NaN or infinite rate. Polls stop every few
// milliseconds of work (ConversionCancelled).
std::vector<float> denoise(const std::vector<float>& signal, double rate, double maxAttenuationDb,
                           const StopCheck& stop = {});
// The same, in the signal's own storage: a frame's worth of working memory instead of the signal's
// length twice over in double precision.
void denoiseInPlace(std::vector<float>& signal, double rate, double maxAttenuationDb,
                    const StopCheck& stop = {});

// Block levels and loud/silent thresholds. Throws "invalid sample rate" like denoise, and polls stop
// like it.
LevelAnalysis analyzeLevels(const std::vector<float>& signal, double rate, const StopCheck& stop = {});

// The element of rank min(floor((count - 1) x q), count - 1); reorders values. Throws on an empty vector.
float percentile(std::vector<float>& values, double q);

// The loud stretches with margins, in time order. Reads KESTA_NO_SILENCE_SKIP. Throws "level analysis
// does not match the signal" for levels of another length.
std::vector<LivePiece> findLivePieces(const std::vector<float>& signal, const LevelAnalysis& levels);

// Cuts the pieces of a signal of total samples into windows of at most maxLength samples including
// context and padding (0: no limit), each cut at a quiet block. Reads KESTA_COND_CTX.
// Throws "invalid sample rate" like denoise.
std::vector<PlannedWindow> planWindows(const std::vector<LivePiece>& pieces, const LevelAnalysis& levels,
                                       uint64_t total, double rate, uint64_t maxLength);

// Zero-phase 5th-order Butterworth high-pass at 48 Hz for a 16 kHz signal, in place.
void highPass16k(std::vector<float>& signal);
} // namespace talmira
