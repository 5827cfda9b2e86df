"""PyTorch eager reference: the benchmark networks run on the same windows the engine converted.

usage: reference.py MODELDIR WINDOWDIR THREADS
WINDOWDIR holds the windows the engine planned, as the engine's own 16 kHz model input
(window_NNNN.f32, float32 little-endian), written by bench_window_plan. Per window this runs what the
engine runs: content encoder, log-mel + pitch model + salience decoding, synthesizer on the 10 ms frames.
Prints one JSON line: seconds per stage, total, peak resident memory (MiB) and the BLAS in use.
"""
import gc
import glob
import json
import math
import os
import resource
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402


def melBank():
    mel = lambda f: 2595 * math.log10(1 + f / 700)
    lo, hi = mel(30), mel(8000)
    pts = [700 * (10 ** ((lo + k * (hi - lo) / 129) / 2595) - 1) for k in range(130)]
    bank = np.zeros((128, 513), np.float32)
    for b in range(128):
        l, c, u = pts[b], pts[b + 1], pts[b + 2]
        for i in range(513):
            f = i * 8000 / 512
            w = min((f - l) / (c - l), (u - f) / (u - c))
            bank[b, i] = max(w, 0)
    return torch.from_numpy(bank)


def logMel(y, bank, window):
    n = y.numel()
    frames = n // 160 + 1
    padded = (n // 160) // 32 * 32 + 32
    x = torch.nn.functional.pad(y.view(1, 1, -1), (512, 512), mode="reflect").view(-1)
    spec = torch.stft(x, 1024, 160, window=window, center=False, return_complex=True)[:, :frames]
    power = spec.real**2 + spec.imag**2
    out = torch.zeros(128, padded)
    out[:, :frames] = torch.log(torch.clamp(bank @ power, min=1e-5))
    return out, frames


def decode(sal):
    cents = torch.arange(360, dtype=torch.float64) * 20 + 1997.379408437619
    f0 = []
    for row in sal.double():
        l = int(torch.argmax(row))
        if row[l] <= 0.03:
            f0.append(0.0)
            continue
        a, b = max(0, l - 4), min(360, l + 5)
        w = row[a:b]
        f0.append(10 * 2 ** (float((w * cents[a:b]).sum() / w.sum()) / 1200))
    return torch.tensor(f0, dtype=torch.float32)


def coarse(f0):
    melv = 1127 * torch.log(1 + f0 / 700)
    lo, hi = 1127 * math.log(1 + 50 / 700), 1127 * math.log(1 + 1100 / 700)
    c = torch.where(melv > 0, (melv - lo) * 254 / (hi - lo) + 1, melv)
    return torch.clamp(torch.round(c), 1, 255).long()


def loadedBlas():
    """The BLAS library this process really loaded (Debian picks it through alternatives)."""
    with open("/proc/self/maps") as f:
        libs = {line.split()[-1] for line in f if "blas" in line.lower() and "/" in line}
    return ", ".join(sorted(os.path.realpath(p) for p in libs)) or "none"


def main():
    modelDir, windowDir, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    torch.set_num_threads(threads)
    nets = export.build()
    state = torch.load(f"{modelDir}/weights.pt")
    for k, net in nets.items():
        net.load_state_dict(state[k])
    # load_state_dict copies into the networks' own parameters: the loaded dict is dead weight that would
    # count against PyTorch's peak.
    del state
    gc.collect()
    bank, window = melBank(), torch.hann_window(1024, periodic=True, dtype=torch.float32)
    stages = {"content": 0.0, "pitch": 0.0, "synth": 0.0}
    files = sorted(glob.glob(f"{windowDir}/window_*.f32"))
    outSamples = 0
    start = time.perf_counter()
    with torch.no_grad():
        for path in files:
            y = torch.from_numpy(np.fromfile(path, dtype="<f4").copy())
            t0 = time.perf_counter()
            feats = nets["content"](y.view(1, -1))[0]
            t1 = time.perf_counter()
            mel, frames = logMel(y, bank, window)
            f0 = decode(nets["pitch"](mel.unsqueeze(0))[0])
            t2 = time.perf_counter()
            count = min(y.numel() // 160, 2 * feats.shape[0])
            f0 = torch.nn.functional.pad(f0[:count], (0, max(0, count - f0.numel())))
            phone = feats[torch.arange(count) // 2].unsqueeze(0)
            audio = nets["synth"](phone, torch.tensor([count]), coarse(f0).unsqueeze(0), f0.unsqueeze(0),
                                  torch.tensor([0]), torch.randn(1, 192, count))
            outSamples += audio.numel()
            stages["content"] += t1 - t0
            stages["pitch"] += t2 - t1
            stages["synth"] += time.perf_counter() - t2
    total = time.perf_counter() - start
    blas = loadedBlas()
    print(json.dumps({"windows": len(files), "seconds": total, "stages": stages, "outSamples": outSamples,
                      "peakMiB": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                      "torchBlas": blas, "threads": threads}))


if __name__ == "__main__":
    main()
