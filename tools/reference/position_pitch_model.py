#!/usr/bin/python3
"""Writes a mel-input pitch model that reveals which of its input columns each output row is.

Usage: position_pitch_model.py OUTPUT.onnx
Input "mel" {1,128,n_frames} (n_frames a named dimension); output "salience" {1,n_frames,360} with
row r a one-hot at bin r mod 360. Decoded, row r gives 10 x 2^((20 (r mod 360) + 1997.379...) / 1200)
Hz, so a test can tell which chunk, and which row of it, every frame of a chunked run came from.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    const = lambda name, value: numpy_helper.from_array(np.array(value, dtype=np.int64), name)
    nodes = [
        helper.make_node("Shape", ["mel"], ["shape"]),
        helper.make_node("Gather", ["shape", "two"], ["frames"], axis=0),
        helper.make_node("Range", ["zero", "frames", "one"], ["rows"]),
        helper.make_node("Mod", ["rows", "bins"], ["bin"]),
        helper.make_node("OneHot", ["bin", "bins", "onoff"], ["hot"], axis=-1),
        helper.make_node("Unsqueeze", ["hot", "axes"], ["salience"]),
    ]
    initializers = [
        const("two", 2),
        const("zero", 0),
        const("one", 1),
        const("bins", 360),
        const("axes", [0]),
        numpy_helper.from_array(np.array([0.0, 1.0], dtype=np.float32), "onoff"),
    ]
    graph = helper.make_graph(
        nodes,
        "position_pitch",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 128, "n_frames"])],
        [helper.make_tensor_value_info("salience", TensorProto.FLOAT, [1, "n_frames", 360])],
        initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[1])


if __name__ == "__main__":
    main()
