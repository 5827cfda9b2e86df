#pragma once

// Fundamental frequency per 10 ms frame of a 16 kHz window: the pitch model (mel or raw-audio input,
// optionally as fixed-length accelerated chunks), a CPU autocorrelation estimator when there is no
// pitch model, repair of the track, and the synthesizer's coarse pitch.
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/OrtApi.h"
#include "engine/StopCheck.h"

namespace talmira
{
struct OrtModel;

// The log-mel front end of a mel-input pitch model; built once per pipeline, read-only afterwards.
struct RmvpeMel
{
    std::vector<double> window;    // 1024-point periodic Hann
    std::vector<float> melFilters; // 128 x 513, band by band
    std::vector<int> bandStart;    // first bin with a non-zero weight
    std::vector<int> bandEnd;      // one past the last, 0 for an empty band

    RmvpeMel();

    // 128 x padded floats, band by band ([band][frame] at band x padded + frame); frames = n / 160 + 1,
    // padded the next multiple of 32 above n / 160. Throws "empty audio" for an empty signal.
    std::vector<float> logMel(const std::vector<float>& audio, int64_t& frames, int64_t& padded) const;
};

// What the pitch model run needs from a pipeline. rmvpeAccel, rmvpeMel and runOptions may be null.
struct RmvpeSessions
{
    const OrtModel* pitchModel = nullptr;
    const OrtModel* rmvpeAccel = nullptr;
    int32_t rmvpeAccelFrames = 0;
    const RmvpeMel* rmvpeMel = nullptr;
    const Ort::RunOptions* runOptions = nullptr;
};

// Runs the pitch model on a 16 kHz window. Mel input: exactly frameCount values (decoded salience,
// 0 past its end). Raw-audio input: the model's output unchanged. Throws "no pitch model" without one,
// "unexpected RMVPE output shape", and ONNX Runtime's errors.
std::vector<float> runRmvpe(const RmvpeSessions& sessions, const std::vector<float>& audio,
                            int64_t frameCount);

// F0 in Hz of one 360-bin salience row; 0 when its maximum is at most 0.03.
float decodeSalience(const float* row);
// The same for a vector; throws "salience row needs 360 values" for a shorter one.
float decodeSalience(const std::vector<float>& row);

// Normalized-autocorrelation F0 (50 ... 1100 Hz) of exactly count frames of a 16 kHz signal; only peaks
// of the autocorrelation count, and a peak at the shortest lag leaves the frame unvoiced. Throws
// "invalid frame count" for a negative count. Polls stop every few milliseconds of work
// (ConversionCancelled).
std::vector<float> estimatePitchCpu(const std::vector<float>& audio, int64_t count,
                                    const StopCheck& stop = {});

// Repairs octave jumps, short gaps and isolated blips in place; returns the frames changed.
int repairOctaveJumps(std::vector<float>& track);

// Coarse pitch 1 ... 255 (1 for unvoiced) and the F0 itself, one per frame of the track.
void coarsePitch(const std::vector<float>& track, std::vector<int64_t>& coarse, std::vector<float>& pitchf);
} // namespace talmira
