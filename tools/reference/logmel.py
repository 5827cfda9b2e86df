#!/usr/bin/python3
"""Reference log-mel of the mel-input pitch model's front end, in numpy, for the engine tests.

Usage: logmel.py INPUT OUTPUT
INPUT holds little-endian float32 samples at 16 kHz; OUTPUT receives the 128 x padded log-mel,
band by band, as little-endian float32 (padding columns 0). Written independently of the engine:
numpy's real FFT, vectorized filter bank.
"""

import sys

import numpy as np


def mel_filters():
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    points = mel(30.0) + np.arange(130) * (mel(8000.0) - mel(30.0)) / 129.0
    hz = 700.0 * (10.0 ** (points / 2595.0) - 1.0)
    f = np.arange(513) * 8000.0 / 512.0
    lower, centre, upper = hz[:-2, None], hz[1:-1, None], hz[2:, None]
    weights = np.minimum((f - lower) / (centre - lower), (upper - f) / (upper - centre))
    return np.where(weights > 0.0, weights, 0.0).astype(np.float32)


def log_mel(x):
    n = len(x)
    frames = n // 160 + 1
    padded = (n // 160) // 32 * 32 + 32
    window = (1.0 - np.cos(2.0 * np.pi * np.arange(1024) / 1024)) / 2.0
    s = np.arange(frames)[:, None] * 160 - 512 + np.arange(1024)[None, :]
    # Reflection without repeating the edge sample, judged on the original position, then clamped.
    s = np.clip(np.where(s < 0, -s, np.where(s >= n, 2 * n - s - 2, s)), 0, n - 1)
    spectrum = np.fft.rfft(x.astype(np.float64)[s] * window, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    bands = power @ mel_filters().astype(np.float64).T
    out = np.zeros((128, padded), dtype=np.float32)
    out[:, :frames] = np.log(np.maximum(bands, 1e-5)).T
    return out


def main():
    x = np.fromfile(sys.argv[1], dtype="<f4")
    log_mel(x).astype("<f4").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
