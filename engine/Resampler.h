#pragma once

// Sample-rate conversion for the window conversion: the engine's own polyphase filter for
// whole-number rates with a small ratio, libsamplerate for everything else.
#include "engine/StopCheck.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace talmira
{
// Converts one channel from sourceRate to targetRate (Hz). quality 1 is the output-side filter
// (110 dB, narrow transition); any other value the 16 kHz input-side filter (80 dB). Throws
// "invalid sample rate" for a zero, negative, NaN or infinite rate, "resampled signal too long"
// when the result could not be held, and "libsamplerate: " + its message when that path fails.
// Polls stop every few milliseconds of work (ConversionCancelled).
std::vector<float> resample(const std::vector<float>& samples, double sourceRate, double targetRate,
                            int quality, const StopCheck& stop = {});

namespace detail
{
// A Kaiser-windowed sinc split into `up` polyphase branches; immutable once built.
struct PolyDesign
{
    int32_t up = 1;
    int32_t down = 1;
    int32_t tapsPerPhase = 0;
    // Filter delay in samples of the up-sampled rate.
    int64_t center = 0;
    // Branch after branch, each branch's coefficients in reverse order.
    std::vector<float> taps;
};

// The cached design for (up, down, quality), designed on first use; empty when the filter would be
// too long. Throws "invalid resampling factors" unless up and down are both positive.
std::shared_ptr<const PolyDesign> getPolyDesign(int32_t up, int32_t down, int32_t quality);

// Filters and decimates: floor(up x L / down) outputs, output i aligned with input time i x down / up.
std::vector<float> applyPolyphase(const std::vector<float>& samples, const PolyDesign& design,
                                  const StopCheck& stop = {});

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x);
} // namespace detail
} // namespace talmira
