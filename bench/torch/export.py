"""Builds the realistic-size benchmark networks with random weights and exports them to ONNX.

usage: export.py OUTDIR
Writes content.onnx, voice.onnx (dynamic length), voice_dyn.onnx, voice_b300.onnx, voice_b600.onnx,
rmvpe.onnx, the torch weights (weights.pt, for the eager reference) and models.json (parameter counts
and floating-point operations per second of audio).
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import models  # noqa: E402
import flops  # noqa: E402


def build():
    torch.manual_seed(1234)
    nets = {"content": models.ContentEncoder(), "synth": models.Synthesizer(), "pitch": models.PitchModel()}
    for net in nets.values():
        net.eval()
    torch.nn.utils.remove_weight_norm(nets["content"].posConv)
    return nets


def synthInputs(g):
    return (torch.randn(1, g, 768), torch.tensor([g], dtype=torch.int64), torch.randint(1, 255, (1, g)),
            torch.rand(1, g) * 200 + 100, torch.tensor([0], dtype=torch.int64), torch.randn(1, 192, g))


SYNTH_NAMES = ["phone", "phone_lengths", "pitch", "pitchf", "ds", "rnd"]


def export(nets, out):
    with torch.no_grad():
        torch.onnx.export(nets["content"], (torch.randn(1, 16000),), f"{out}/content.onnx", opset_version=17,
                          input_names=["source"], output_names=["features"],
                          dynamic_axes={"source": {1: "samples"}, "features": {1: "frames"}})
        dyn = {"phone": {1: "frames"}, "pitch": {1: "frames"}, "pitchf": {1: "frames"}, "rnd": {2: "frames"},
               "audio": {2: "samples"}}
        for name, frames, axes in [("voice", 200, dyn), ("voice_dyn", 200, dyn), ("voice_b300", 300, None),
                                   ("voice_b600", 600, None)]:
            torch.onnx.export(nets["synth"], synthInputs(frames), f"{out}/{name}.onnx", opset_version=17,
                              input_names=SYNTH_NAMES, output_names=["audio"], dynamic_axes=axes)
        torch.onnx.export(nets["pitch"], (torch.randn(1, 128, 128),), f"{out}/rmvpe.onnx", opset_version=17,
                          input_names=["mel"], output_names=["salience"],
                          dynamic_axes={"mel": {2: "T"}, "salience": {1: "T"}})


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    nets = build()
    torch.save({k: v.state_dict() for k, v in nets.items()}, f"{out}/weights.pt")
    export(nets, out)
    info = {}
    with torch.no_grad():
        info["content"] = {"params": sum(p.numel() for p in nets["content"].parameters()),
                           "flopsPerSecond": flops.count(nets["content"], (torch.randn(1, 16000),))}
        info["synth"] = {"params": sum(p.numel() for p in nets["synth"].parameters()),
                         "flopsPerSecond": flops.count(nets["synth"], synthInputs(100))}
        info["pitch"] = {"params": sum(p.numel() for p in nets["pitch"].parameters()),
                         "flopsPerSecond": flops.count(nets["pitch"], (torch.randn(1, 128, 128),)) * 100 / 128}
    with open(f"{out}/models.json", "w") as f:
        json.dump(info, f, indent=1)
    for k, v in info.items():
        print(f"{k:8s} {v['params'] / 1e6:7.2f} M parameters {v['flopsPerSecond'] / 1e9:8.2f} GFLOP per second of audio")


if __name__ == "__main__":
    main()
