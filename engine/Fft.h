#pragma once

// The engine's one FFT: radix-2, in place, unscaled, with each size's twiddles and bit-reversal
// order computed once and shared (the denoiser and the pitch model's mel front end use it).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talmira
{
struct FftPlan
{
    // Throws "fft size must be a power of two".
    explicit FftPlan(std::size_t size);

    // Forward uses e^(-2 pi i k n / N), inverse e^(+2 pi i k n / N); neither scales.
    void transform(std::vector<std::complex<double>>& data, bool inverse) const;

    std::size_t size = 0;
    // e^(-2 pi i j / d) for d = 2, 4, ... size and j below d / 2, stage after stage; and conjugates.
    std::vector<std::complex<double>> forward;
    std::vector<std::complex<double>> inverse;
    std::vector<std::uint32_t> bitReverse; // the bit-reversed index of each position
};

// The shared plan of one size, made on first use; thread-safe.
const FftPlan& fftPlan(std::size_t size);

// In-place unscaled complex FFT of a power-of-two length through the shared plan of that length
// (else "fft size must be a power of two").
void fftRadix2(std::vector<std::complex<double>>& data, bool inverse);
} // namespace talmira
