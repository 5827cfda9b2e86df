#!/ usr / bin / python3
"""Exact L2 nearest neighbours by faiss (IndexFlatL2) for the kNN tests and benchmark.

Usage: knn_faiss.py ROWS DIM FRAMES SEED [--time THREADS]
The bank and the queries are generated from the seed exactly as tests/engine/KnnTest.cpp makes them
(splitmix64 over the element index, mapped to a 24-bit float in [-0.5, 0.5)); even query frames are bank
rows plus a little noise, odd ones are independent. Prints one line per frame: the 8 row numbers,
nearest first. With --time prints instead the seconds per search of all frames on THREADS threads
(median of 5).
"""
import sys
import time

import faiss
import numpy as np

M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def splitmix(index):
    z = index + np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def values(seed, start, count):
    index = np.arange(start, start + count, dtype=np.uint64) + (np.uint64(seed) << np.uint64(40))
    return ((splitmix(index) >> np.uint64(40)).astype(np.float64) / 16777216.0 - 0.5).astype(np.float32)


def bank(rows, dim, seed):
    out = np.empty((rows, dim), np.float32)
    step = max(1, (1 << 22) // dim)
    for r in range(0, rows, step):
        n = min(step, rows - r)
        out[r:r + n] = values(seed, r * dim, n * dim).reshape(n, dim)
    return out


def queries(b, frames, seed):
    rows, dim = b.shape
    q = values(seed + 1, 0, frames * dim).reshape(frames, dim)
    for f in range(0, frames, 2):
        q[f] = b[(f * 7919) % rows] + np.float32(0.01) * q[f]
    return q


def main():
    rows, dim, frames, seed = (int(v) for v in sys.argv[1:5])
    b = bank(rows, dim, seed)
    q = queries(b, frames, seed)
    index = faiss.IndexFlatL2(dim)
    index.add(b)
    if "--time" in sys.argv:
        faiss.omp_set_num_threads(int(sys.argv[sys.argv.index("--time") + 1]))
        times = []
        for _ in range(5):
            t = time.perf_counter()
            index.search(q, 8)
            times.append(time.perf_counter() - t)
        print(sorted(times)[2])
        return
    _, idx = index.search(q, 8)
    for row in idx:
        print(" ".join(str(int(v)) for v in row))


if __name__ == "__main__":
    np.seterr(over="ignore")
    main()
