#!/usr/bin/python3
"""Writes the small ONNX models the engine tests run, into the folder given as the only argument.

All audio is 16 kHz. A content frame covers 320 samples (20 ms); a synthesis frame covers 160
samples (10 ms) and synthesis row j carries content frame j // 2. Synthesizers take the six inputs
of a standard RVC export:
    phone {1,g,dim} float, phone_lengths {1} int64, pitch {1,g} int64, pitchf {1,g} float,
    ds {1} int64, rnd {1,192,g} float
and write "audio" {1,1,g * native / 100} float.

Content encoders (output F = samples // 320 frames; the leftover samples are dropped):
  content_768_3d.onnx        "source" {1,1,samples} -> "features" {1,F,768}. Pass-through packing:
                             feature[f][c] = sample[320 f + c] for c < 320, 0 for c >= 320.
  content_768_2d_mask.onnx   "input_values" {1,samples} and "attention_mask" int64 {1,samples} ->
                             "last_hidden_state" {1,F,768}, the same packing; the mask multiplies
                             the samples, so feeding it is required and ones keep them unchanged.
  content_256_1d.onnx        "audio" {samples} -> {1,F,256}: feature[f][c] = sample[320 f + c].
  content_768_transposed.onnx "source" {1,1,samples} -> {1,768,F}: the packing stored dimension
                             by dimension (the transposed layout).
  content_768_2dout.onnx     "source" {1,1,samples} -> {F,768}, the packing without a batch axis.
  content_rank4.onnx         "source" {1,1,samples} -> {1,1,F,768}: a rank the engine rejects.
  slow_content.onnx          like content_768_3d, but first runs a loop of samples // 2 steps of a
                             64x256 by 256x256 product (near 2 s per second of audio on one
                             thread): a model to cancel while it runs (the loop honours the run
                             options' terminate flag between steps).

Synthesizers (native rate 16 kHz unless the name says otherwise; "dyn" = any g, "bN" = g fixed
to N frames; content width 768):
  passthrough.onnx           dynamic main model. Unpacks the 160 samples of row j from the phone
                             row (first half of the content frame for even j, second half for odd
                             j), so content_768_* followed by it returns the 16 kHz input.
  passthrough_dyn.onnx       the same, as the dynamic-length variant.
  passthrough_b300.onnx      the same with g fixed to 300; passthrough_b600.onnx to 600.
  passthrough_fixed.onnx     the same as a fixed-length (600 frames) main model.
  passthrough40k.onnx        the pass-through upsampled to 40 kHz by linear interpolation
                             (400 samples a frame); passthrough48k.onnx to 48 kHz (480).
  probe.onnx                 dynamic main model that writes what it was fed: frame j's 160
                             samples are 0: pitchf[j], 1: pitch[j], 2: phone_lengths, 3: ds,
                             4: rnd[0][0][j], 5: rnd[0][191][j], 6: sum of phone row j,
                             7: g, 8: j, 9: the model's tag, 10: phone[0][j][0], the rest 0.
                             Any content width (the phone width is a free dimension).
  probe_dyn.onnx (tag 2), probe_b300.onnx (tag 3, g = 300), probe_b600.onnx (tag 4, g = 600),
  probe_fixed.onnx (tag 5, fixed 600-frame main model); probe.onnx has tag 1.
  synth_pitchf.onnx          dynamic; every sample of frame j equals pitchf[j].
  synth_five.onnx            the probe without the "ds" input (five inputs; ds reads as 0; tag 6).
  synth_othernames.onnx      the probe with "sid" in place of "ds" (tag 7): six inputs, but not
                             the standard export's names.

Pitch models:
  rmvpe_mel.onnx             "mel" {1,128,n_frames} (n_frames a named dimension) -> "salience"
                             {1,n_frames,360}. Each column on its own (no context across frames):
                             softmax over the 128 log-mel bands, each band's share placed on the
                             salience bin nearest the band's centre frequency (bands above the
                             top bin, about 2 kHz, are dropped), so a pure tone decodes near its
                             frequency (200 Hz as about 201, 80 Hz as about 74) and silence
                             (equal bands) stays below 0.03.
  rmvpe_mel_badshape.onnx    the same front with output {1,n_frames,100} (not 360 bins).
  rmvpe_audio.onnx           raw audio "waveform" {1,samples} -> "f0" {1,samples // 160} with
                             f0[i] = 100 + i; rmvpe_audio_1d.onnx takes "waveform" {samples}.

Others:
  fp16_output.onnx           "x" {n} float -> "y" {n} float16 (x converted).
  add_one.onnx               "x" {1,n} float -> "y" {1,n} = x + 1; second output "z" {1} int64.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


class Graph:
    """Collects nodes and initializers; names are generated so graphs read as expressions."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, dtype=np.int64, hint="c"):
        name = self.name(hint)
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, *inputs, hint=None, outputs=1, **attrs):
        names = [self.name(hint or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), names, **attrs))
        return names[0] if outputs == 1 else names

    def rename(self, value, name):
        self.nodes.append(helper.make_node("Identity", [value], [name]))
        return name

    def dim(self, tensor, axis):
        """The size of one axis as an int64 scalar."""
        shape = self.op("Shape", tensor)
        return self.op("Squeeze", self.op("Gather", shape, self.const([axis])), self.const([0]))

    def save(self, path, inputs, outputs, doc):
        graph = helper.make_graph(self.nodes, os.path.basename(path), inputs, outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="talmira-testmodels")
        model.ir_version = 8
        model.doc_string = doc
        onnx.checker.check_model(model)
        onnx.save(model, path)


def tensor(name, dtype, shape):
    return helper.make_tensor_value_info(name, dtype, shape)


# ---- content encoders -------------------------------------------------------------------------


def pack_frames(g, flat, width):
    """{samples} -> {F, width}: content frame f holds samples 320 f .. 320 f + min(width, 320) - 1."""
    samples = g.op("Shape", flat)
    frames = g.op("Div", samples, g.const([320]))
    used = g.op("Mul", frames, g.const([320]))
    head = g.op("Slice", flat, g.const([0]), used, g.const([0]))
    rows = g.op("Reshape", head, g.op("Concat", frames, g.const([320]), axis=0))
    if width >= 320:
        return g.op("Pad", rows, g.const([0, 0, 0, width - 320]))
    return g.op("Slice", rows, g.const([0]), g.const([width]), g.const([1]))


def slow_loop(g, flat):
    """A loop of samples // 2 matrix products whose result (times zero) joins the output."""
    steps = g.op("Div", g.op("Squeeze", g.op("Shape", flat), g.const([0])), g.const(2))
    rng = np.random.default_rng(7)
    weight = g.const(rng.standard_normal((256, 256)).astype(np.float32) / 16, np.float32, "w")
    start = g.op("Add", g.const(np.zeros((64, 256)), np.float32),
                 g.op("ReduceSum", flat, keepdims=1))
    body_nodes = [
        helper.make_node("MatMul", ["state_in", weight], ["product"]),
        helper.make_node("Tanh", ["product"], ["state_out"]),
        helper.make_node("Identity", ["cond_in"], ["cond_out"]),
    ]
    body = helper.make_graph(
        body_nodes, "body",
        [tensor("i", INT64, []), tensor("cond_in", TensorProto.BOOL, []), tensor("state_in", FLOAT, [64, 256])],
        [tensor("cond_out", TensorProto.BOOL, []), tensor("state_out", FLOAT, [64, 256])])
    final = g.op("Loop", steps, g.const(True, np.bool_), start, body=body)
    return g.op("Mul", g.op("ReduceSum", final, keepdims=0), g.const(0.0, np.float32))


def content_encoder(path, kind, doc):
    g = Graph()
    if kind == "2d_mask":
        inputs = [tensor("input_values", FLOAT, [1, "samples"]), tensor("attention_mask", INT64, [1, "samples"])]
        masked = g.op("Mul", "input_values", g.op("Cast", "attention_mask", to=FLOAT))
        flat = g.op("Reshape", masked, g.const([-1]))
    elif kind == "1d":
        inputs = [tensor("audio", FLOAT, ["samples"])]
        flat = g.op("Identity", "audio")
    else:
        inputs = [tensor("source", FLOAT, [1, 1, "samples"])]
        flat = g.op("Reshape", "source", g.const([-1]))
    width = 256 if kind == "1d" else 768
    rows = pack_frames(g, flat, width)  # {F, width}
    if kind == "slow":
        rows = g.op("Add", rows, slow_loop(g, flat))
    if kind == "transposed":
        out = g.op("Unsqueeze", g.op("Transpose", rows, perm=[1, 0]), g.const([0]))
        shape = [1, width, "frames"]
    elif kind == "2dout":
        out, shape = rows, ["frames", width]
    elif kind == "rank4":
        out, shape = g.op("Unsqueeze", rows, g.const([0, 1])), [1, 1, "frames", width]
    else:
        out, shape = g.op("Unsqueeze", rows, g.const([0])), [1, "frames", width]
    output = "last_hidden_state" if kind == "2d_mask" else "features"
    g.rename(out, output)
    g.save(path, inputs, [tensor(output, FLOAT, shape)], doc)


# ---- synthesizers ----------------------------------------------------------------------------

SYNTH_INPUTS = ["phone", "phone_lengths", "pitch", "pitchf", "ds", "rnd"]


def synth_inputs(frames, dim, names=SYNTH_INPUTS):
    g_dim = frames if frames else "frames"
    specs = {
        "phone": (FLOAT, [1, g_dim, dim]),
        "phone_lengths": (INT64, [1]),
        "pitch": (INT64, [1, g_dim]),
        "pitchf": (FLOAT, [1, g_dim]),
        "ds": (INT64, [1]),
        "sid": (INT64, [1]),
        "rnd": (FLOAT, [1, 192, g_dim]),
    }
    return [tensor(n, *specs[n]) for n in names]


def unpack_rows(g):
    """phone {1,g,768} -> the 16 kHz signal {g * 160}: row j's samples from its content frame's half."""
    flat = g.op("Reshape", "phone", g.const([-1]))
    frames = g.dim("pitchf", 1)
    j = g.op("Unsqueeze", g.op("Range", g.const(0), frames, g.const(1)), g.const([1]))  # {g,1}
    half = g.op("Mul", g.op("Mod", j, g.const(2)), g.const(160))
    base = g.op("Add", g.op("Mul", j, g.const(768)), half)
    index = g.op("Add", base, g.const(np.arange(160).reshape(1, 160)))
    return g.op("Reshape", g.op("Gather", flat, index, axis=0), g.const([-1]))


def upsample(g, signal, native):
    """Linear interpolation of a 16 kHz signal to the native rate, computed on exact integers."""
    n = g.op("Shape", signal)
    length = g.op("Div", g.op("Mul", n, g.const([native])), g.const([16000]))
    k = g.op("Range", g.const(0), g.op("Squeeze", length, g.const([0])), g.const(1))
    scaled = g.op("Mul", k, g.const(16000))
    i0 = g.op("Div", scaled, g.const(native))
    frac = g.op("Div", g.op("Cast", g.op("Mod", scaled, g.const(native)), to=FLOAT), g.const(float(native), np.float32))
    last = g.op("Sub", n, g.const([1]))
    i1 = g.op("Min", g.op("Add", i0, g.const(1)), last)
    x0 = g.op("Gather", signal, i0, axis=0)
    x1 = g.op("Gather", signal, i1, axis=0)
    return g.op("Add", x0, g.op("Mul", g.op("Sub", x1, x0), frac))


def column(g, value, frames_col):
    """A float scalar-like tensor (any shape broadcasting to {g,1}) as a {g,1} column."""
    return g.op("Add", frames_col, g.op("Cast", value, to=FLOAT))


def probe_columns(g, tag, has_ds):
    frames = g.dim("pitchf", 1)
    zeros = g.op("ConstantOfShape", g.op("Concat", g.op("Unsqueeze", frames, g.const([0])), g.const([1]), axis=0),
                 value=helper.make_tensor("v", FLOAT, [1], [0.0]))  # {g,1}
    col = lambda t: g.op("Reshape", t, g.const([-1, 1]))
    j = g.op("Cast", col(g.op("Range", g.const(0), frames, g.const(1))), to=FLOAT)
    rnd_first = col(g.op("Gather", g.op("Squeeze", "rnd", g.const([0])), g.const(0), axis=0))
    rnd_last = col(g.op("Gather", g.op("Squeeze", "rnd", g.const([0])), g.const(191), axis=0))
    phone = g.op("Squeeze", "phone", g.const([0]))  # {g,dim}
    ds = column(g, "ds", zeros) if has_ds else zeros
    cols = [
        col("pitchf"),
        g.op("Cast", col("pitch"), to=FLOAT),
        column(g, "phone_lengths", zeros),
        ds,
        rnd_first,
        rnd_last,
        g.op("ReduceSum", phone, g.const([1]), keepdims=1),
        g.op("Add", zeros, g.op("Cast", frames, to=FLOAT)),
        j,
        g.op("Add", zeros, g.const(float(tag), np.float32)),
        g.op("Slice", phone, g.const([0]), g.const([1]), g.const([1])),
    ]
    table = g.op("Concat", *cols, axis=1)  # {g,11}
    return g.op("Reshape", g.op("Pad", table, g.const([0, 0, 0, 160 - len(cols)])), g.const([-1]))


def synthesizer(path, kind, doc, frames=0, native=16000, tag=0):
    g = Graph()
    if kind == "passthrough":
        audio = unpack_rows(g)
        if native != 16000:
            audio = upsample(g, audio, native)
        inputs = synth_inputs(frames, 768)
    elif kind == "pitchf":
        audio = g.op("Reshape", g.op("Expand", g.op("Reshape", "pitchf", g.const([-1, 1])), g.const([1, 160])),
                     g.const([-1]))
        inputs = synth_inputs(frames, 768)
    elif kind == "probe":
        audio = probe_columns(g, tag, True)
        inputs = synth_inputs(frames, "phone_dim")
    elif kind == "five":
        audio = probe_columns(g, tag, False)
        inputs = synth_inputs(frames, "phone_dim", [n for n in SYNTH_INPUTS if n != "ds"])
    elif kind == "othernames":
        audio = probe_columns(g, tag, False)
        inputs = synth_inputs(frames, "phone_dim", ["phone", "phone_lengths", "pitch", "pitchf", "sid", "rnd"])
    else:
        raise ValueError(kind)
    g.rename(g.op("Reshape", audio, g.const([1, 1, -1])), "audio")
    g.save(path, inputs, [tensor("audio", FLOAT, [1, 1, "samples"])], doc)


# ---- pitch models ----------------------------------------------------------------------------


def salience_matrix(bins):
    """{128, bins}: band b's share goes to the salience bin nearest the band's centre frequency."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    points = mel(30.0) + np.arange(130) * (mel(8000.0) - mel(30.0)) / 129.0
    centres = 700.0 * (10.0 ** (points[1:129] / 2595.0) - 1.0)
    cents = 1200.0 * np.log2(centres / 10.0)
    target = np.rint((cents - 1997.379408437619) / 20.0).astype(int)
    matrix = np.zeros((128, bins), dtype=np.float32)
    for band in range(128):
        if 0 <= target[band] < bins:  # bands above the salience range (about 2 kHz) are dropped
            matrix[band, target[band]] += 1.0
    return matrix


def mel_pitch_model(path, bins, doc):
    g = Graph()
    columns = g.op("Transpose", "mel", perm=[0, 2, 1])  # {1,T,128}
    shares = g.op("Softmax", columns, axis=2)
    g.rename(g.op("MatMul", shares, g.const(salience_matrix(bins), np.float32)), "salience")
    g.save(path, [tensor("mel", FLOAT, [1, 128, "n_frames"])], [tensor("salience", FLOAT, [1, "n_frames", bins])],
           doc)


def audio_pitch_model(path, rank, doc):
    g = Graph()
    flat = g.op("Reshape", "waveform", g.const([-1]))
    frames = g.op("Div", g.op("Squeeze", g.op("Shape", flat), g.const([0])), g.const(160))
    track = g.op("Add", g.op("Cast", g.op("Range", g.const(0), frames, g.const(1)), to=FLOAT),
                 g.const(100.0, np.float32))
    g.rename(g.op("Unsqueeze", track, g.const([0])), "f0")
    shape = [1, "samples"] if rank == 2 else ["samples"]
    g.save(path, [tensor("waveform", FLOAT, shape)], [tensor("f0", FLOAT, [1, "frames"])], doc)


# ---- others ----------------------------------------------------------------------------------


def fp16_output(path, doc):
    g = Graph()
    g.rename(g.op("Cast", "x", to=TensorProto.FLOAT16), "y")
    g.save(path, [tensor("x", FLOAT, ["n"])], [tensor("y", TensorProto.FLOAT16, ["n"])], doc)


def add_one(path, doc):
    g = Graph()
    g.rename(g.op("Add", "x", g.const(1.0, np.float32)), "y")
    g.rename(g.op("Shape", "x", start=1), "z")
    g.save(path, [tensor("x", FLOAT, [1, "n"])], [tensor("y", FLOAT, [1, "n"]), tensor("z", INT64, [1])], doc)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    for kind, name in [("3d", "content_768_3d"), ("2d_mask", "content_768_2d_mask"), ("1d", "content_256_1d"),
                       ("transposed", "content_768_transposed"), ("2dout", "content_768_2dout"),
                       ("rank4", "content_rank4"), ("slow", "slow_content")]:
        content_encoder(p(name + ".onnx"), kind, f"content encoder ({kind})")
    for name, frames, native in [("passthrough", 0, 16000), ("passthrough_dyn", 0, 16000),
                                 ("passthrough_b300", 300, 16000), ("passthrough_b600", 600, 16000),
                                 ("passthrough_fixed", 600, 16000), ("passthrough40k", 0, 40000),
                                 ("passthrough48k", 0, 48000)]:
        synthesizer(p(name + ".onnx"), "passthrough", "pass-through synthesizer", frames, native)
    for name, frames, tag in [("probe", 0, 1), ("probe_dyn", 0, 2), ("probe_b300", 300, 3),
                              ("probe_b600", 600, 4), ("probe_fixed", 600, 5)]:
        synthesizer(p(name + ".onnx"), "probe", "probe synthesizer", frames, tag=tag)
    synthesizer(p("synth_pitchf.onnx"), "pitchf", "pitchf synthesizer")
    synthesizer(p("synth_five.onnx"), "five", "synthesizer without ds", tag=6)
    synthesizer(p("synth_othernames.onnx"), "othernames", "synthesizer with sid", tag=7)
    mel_pitch_model(p("rmvpe_mel.onnx"), 360, "mel-input pitch model")
    mel_pitch_model(p("rmvpe_mel_badshape.onnx"), 100, "mel-input pitch model with 100 bins")
    audio_pitch_model(p("rmvpe_audio.onnx"), 2, "audio-input pitch model")
    audio_pitch_model(p("rmvpe_audio_1d.onnx"), 1, "audio-input pitch model, one axis")
    fp16_output(p("fp16_output.onnx"), "float16 output")
    add_one(p("add_one.onnx"), "adds one")


if __name__ == "__main__":
    main()
