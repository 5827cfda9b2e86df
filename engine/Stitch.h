#pragma once

// Joining converted windows: the mirror-padded input of a planned window, the stitching of the converted
// windows into one live signal with aligned cross-fades at the cuts, and putting every live piece back
// at its place in an output of silence.
#include "engine/Conditioning.h"
#include "engine/StopCheck.h"

#include <cstdint>
#include <vector>

namespace talmira
{
// What one window's conversion produced (at the output rate) and the F0 track of its whole input.
struct WindowOutput
{
    std::vector<float> audio;
    std::vector<float> track;
    double nativeRate = 0.0;
};

struct StitchedSignal
{
    std::vector<float> audio; // at the output rate
    std::vector<float> track; // one value per 10 ms
    double nativeRate = 0.0;  // of the last window, in plan order, that reported one
};

// The samples fed to the model for window w of the live buffer: its context, mirror padding around it.
std::vector<float> windowInput(const std::vector<float>& live, const PlannedWindow& w);

// Stitching one window at a time, in plan order, as the windows are converted: only the windows not yet
// laid down are held, and the live signal grows in storage reserved at the start.
struct LiveStitch
{
    double r = 0.0, R = 0.0;
    int64_t size = 0; // the live signal's full length at R
    StitchedSignal signal;
};
// reserve: room to keep, so the signal can later become an output of that many samples in place.
LiveStitch startStitch(uint64_t liveLength, double r, double R, uint64_t reserve);
void stitchWindow(LiveStitch& stitch, const PlannedWindow& w, const WindowOutput& out);
StitchedSignal finishStitch(LiveStitch& stitch);

// The live buffer of liveLength input samples at rate r, rebuilt at rate R from its windows. Polls
// stop before each window (ConversionCancelled).
StitchedSignal stitchWindows(const std::vector<PlannedWindow>& plan, const std::vector<WindowOutput>& outputs,
                             uint64_t liveLength, double r, double R, const StopCheck& stop = {});

// Copies every piece (found at offsets[i] of the live buffer) back to its place in audio (outLen samples
// at R) and track, fading in over 10 ms and out over 30 ms except at the signal's own ends.
void placePieces(const std::vector<LivePiece>& pieces, const std::vector<uint64_t>& offsets,
                 const StitchedSignal& live, uint64_t n, double r, double R, std::vector<float>& audio,
                 std::vector<float>& track);
// The same, in the live signal's own storage: returns the output of outLen samples, the live audio
// taken; the track is filled as by placePieces.
std::vector<float> placePiecesInPlace(const std::vector<LivePiece>& pieces,
                                      const std::vector<uint64_t>& offsets, StitchedSignal& live, uint64_t n,
                                      double r, double R, uint64_t outLen, std::vector<float>& track);
} // namespace talmira
