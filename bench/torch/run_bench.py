"""Realistic-size benchmark: KESTA's engine program against PyTorch eager on the same take and windows.

usage: run_bench.py BUILD_DIR WORK_DIR THREADS
Expects WORK_DIR/models (export.py) and WORK_DIR/take.wav (60 s, 48 kHz). Prints a report.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import export  # noqa: E402


def peakMatmulTorch(threads, n=4096, reps=3):
    torch.set_num_threads(threads)
    a, b = torch.rand(n, n), torch.rand(n, n)
    torch.mm(a, b)
    best = min(timeit(lambda: torch.mm(a, b)) for _ in range(reps))
    return 2 * n**3 / best / 1e9


def timeit(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def matmulModel(path, n=4096):
    import onnx
    from onnx import TensorProto, helper
    g = helper.make_graph([helper.make_node("MatMul", ["a", "b"], ["c"])], "mm",
                          [helper.make_tensor_value_info("a", TensorProto.FLOAT, [n, n]),
                           helper.make_tensor_value_info("b", TensorProto.FLOAT, [n, n])],
                          [helper.make_tensor_value_info("c", TensorProto.FLOAT, [n, n])])
    onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)]), path)


def peakMiB(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024


def engineConvert(engined, lines, env):
    """Runs CONVERT lines through one engine program; returns, per request, its seconds, its reply and the
    program's peak resident memory (MiB) when it ended."""
    proc = subprocess.Popen([engined], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env)
    assert proc.stdout.readline().startswith("READY")
    results = []
    for line in lines:
        t = time.perf_counter()
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        while True:
            reply = proc.stdout.readline().rstrip("\r\n").split("\t")
            if reply[0] in ("D", "E"):
                break
        if reply[0] == "E":
            raise SystemExit("engine error: " + reply[2])
        results.append((time.perf_counter() - t, reply, peakMiB(proc.pid)))
    proc.stdin.write("QUIT\n")
    proc.stdin.flush()
    proc.wait(timeout=60)
    return results


def synthCheck(tool, models, work, threads):
    nets = export.build()
    nets["synth"].load_state_dict(torch.load(f"{models}/weights.pt")["synth"])
    g = 200
    torch.manual_seed(7)
    phone = torch.randn(1, g, 768)
    pitchf = torch.rand(1, g) * 200 + 100  # voiced throughout: the source adds no random noise then
    pitch = torch.randint(1, 255, (1, g))
    rnd = torch.randn(1, 192, g)
    d = f"{work}/synthcheck"
    os.makedirs(d, exist_ok=True)
    phone.numpy().tofile(f"{d}/phone.bin")
    pitch.numpy().astype("<i8").tofile(f"{d}/pitch.bin")
    pitchf.numpy().tofile(f"{d}/pitchf.bin")
    rnd.numpy().tofile(f"{d}/rnd.bin")
    with torch.no_grad():
        ref = nets["synth"](phone, torch.tensor([g]), pitch, pitchf, torch.tensor([0]), rnd).flatten().numpy()
    subprocess.run([tool, "synth", f"{models}/voice_dyn.onnx", d, str(threads)], check=True)
    got = np.fromfile(f"{d}/kesta_audio.f32", dtype="<f4")
    if got.size != ref.size:
        return f"length differs: {got.size} vs {ref.size}", False
    err = float(np.max(np.abs(got - ref)))
    snr = 10 * np.log10(np.sum(ref.astype(np.float64) ** 2) / max(np.sum((got - ref).astype(np.float64) ** 2), 1e-30))
    # The source sine sums its phase over every output sample in single precision; the two runtimes
    # sum in another order, so a few ULPs of phase drift are expected: 40 dB is a match.
    return f"{g} frames, {ref.size} samples, max |diff| {err:.2e}, SNR {snr:.1f} dB", snr > 40


def main():
    build, work, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    models, take = f"{work}/models", f"{work}/take.wav"
    engined, tool = f"{build}/bin/talmira-engined", f"{build}/bin/bench_realistic"
    info = json.load(open(f"{models}/models.json"))
    takeSeconds = float(subprocess.check_output(["soxi", "-D", take]))

    print(f"machine: {os.cpu_count()} cores; PyTorch uses {threads} threads; the engine program is asked for "
          f"{threads} a window worker and fills the machine's cores with workers that share its models")
    matmulModel(f"{work}/matmul.onnx")
    peakOrt = float(subprocess.check_output([tool, "matmul", f"{work}/matmul.onnx", str(threads), "4096", "3"]))
    peakTorch = peakMatmulTorch(threads)
    peak = max(peakOrt, peakTorch)
    print(f"peak single-precision 4096x4096 product: ONNX Runtime {peakOrt:.0f} GFLOP/s, PyTorch {peakTorch:.0f} GFLOP/s")

    windows = f"{work}/windows"
    os.makedirs(windows, exist_ok=True)
    for f in os.listdir(windows):
        os.remove(os.path.join(windows, f))
    print("window plan:", subprocess.check_output([tool, "plan", take, windows, "11"], text=True).strip())
    modelInput = sum(os.path.getsize(os.path.join(windows, f)) for f in os.listdir(windows)) / 4 / 16000

    # The one field order of the protocol lives in talmira-request.
    line = subprocess.check_output(
        [f"{build}/bin/talmira-request", "convert", "1", take, f"{work}/out.wav", f"{models}/content.onnx",
         f"{models}/voice.onnx", f"pitch={models}/rmvpe.onnx", "index-rate=0.75", "protect=0.33", "window=11",
         "crossfade=1", f"threads={threads}", f"variants={models}/voice_dyn.onnx"], text=True).rstrip("\n")
    rerun = line.replace("\t1\t", "\t2\t", 1)
    # The optimized-model cache lives in a scratch folder of this run only (an absolute APPDATA: the engine
    # ignores a relative one and would fall back to the user's own folder), empty at the start.
    userCache = os.path.expanduser("~/.config/KESTA/ortcache")
    userBefore = sorted(os.listdir(userCache)) if os.path.isdir(userCache) else []
    scratch = tempfile.mkdtemp(prefix="kesta-bench-")
    try:
        env = dict(os.environ, APPDATA=os.path.join(scratch, "appdata"))
        # Cold: an empty optimized-model cache, so the first conversion optimizes every model.
        [(first, reply, coldPeak), (cached, _, rerunPeak)] = engineConvert(engined, [line, rerun], env)
        # Warm: a new engine program that finds the optimized models the cold run left.
        [(warm, _, warmPeak)] = engineConvert(engined, [line], env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    userAfter = sorted(os.listdir(userCache)) if os.path.isdir(userCache) else []
    print(f"optimized-model cache: a scratch folder of this run, removed; {userCache} "
          f"{'untouched' if userAfter == userBefore else 'CHANGED'} ({len(userBefore)} -> {len(userAfter)} files)")
    print(f"KESTA engine program, {reply[4]} windows:")
    print(f"  cold (empty cache): first conversion {first:.1f} s, peak {coldPeak:.0f} MiB; "
          f"then a cached rerun (synthesizer only) {cached:.1f} s, peak {rerunPeak:.0f} MiB")
    print(f"  warm (optimized models on disk): first conversion {warm:.1f} s, peak {warmPeak:.0f} MiB")

    ref = json.loads(subprocess.check_output([sys.executable, f"{here}/reference.py", models, windows, str(threads)]))
    torchSynth = ref["stages"]["synth"]
    print(f"PyTorch eager ({ref['torchBlas']} BLAS): {ref['seconds']:.1f} s "
          f"(content {ref['stages']['content']:.1f}, pitch {ref['stages']['pitch']:.1f}, synth {torchSynth:.1f}), "
          f"peak {ref['peakMiB']:.0f} MiB with its loaded state dict freed")

    flops = (info["content"]["flopsPerSecond"] + info["pitch"]["flopsPerSecond"] + info["synth"]["flopsPerSecond"]) * modelInput
    # A cached re-conversion reuses the content features and pitch: only the synthesizer runs again.
    synthFlops = info["synth"]["flopsPerSecond"] * modelInput
    for name, seconds, amount in [("KESTA cold", first, flops), ("KESTA warm", warm, flops),
                                  ("KESTA cached", cached, synthFlops), ("PyTorch", ref["seconds"], flops),
                                  ("PyTorch synth", torchSynth, synthFlops)]:
        print(f"{name:13s} real-time factor {seconds / takeSeconds:.3f}  achieved {amount / seconds / 1e9:6.0f} GFLOP/s "
              f"= {100 * amount / seconds / 1e9 / peak:.0f}% of peak")
    print(f"ratios: PyTorch / KESTA cold first {ref['seconds'] / first:.2f}x, PyTorch / KESTA warm first "
          f"{ref['seconds'] / warm:.2f}x, PyTorch synthesizer stage / KESTA cached rerun {torchSynth / cached:.2f}x")
    print(f"memory: PyTorch / KESTA cold {ref['peakMiB'] / coldPeak:.2f}x, PyTorch / KESTA warm "
          f"{ref['peakMiB'] / warmPeak:.2f}x")
    text, ok = synthCheck(tool, models, work, threads)
    print(f"synthesizer output check (KESTA vs PyTorch, same inputs): {text}: {'match' if ok else 'MISMATCH'}")
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
