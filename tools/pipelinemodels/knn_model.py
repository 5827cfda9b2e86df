#!/usr/bin/python3
"""Builds the embedded kNN search model "kesta_knn" and prints it as the byte array (or writes it raw to the path given) of engine/KnnModel.cpp.

For every query row q and bank row b it computes -2 q.b + |b|^2 (the squared distance minus |q|^2) and
returns the 8 smallest per query, ascending ("dist") with their row numbers ("idx").
"""
import sys

import onnx
from onnx import TensorProto, helper


def build():
    nodes = [
        helper.make_node("Gemm", ["q", "bank"], ["g"], alpha=-2.0, transB=1),
        helper.make_node("Add", ["g", "bank_norms"], ["d2"]),
        helper.make_node("TopK", ["d2", "k"], ["dist", "idx"], axis=1, largest=0, sorted=1),
    ]
    graph = helper.make_graph(
        nodes, "kesta_knn",
        [helper.make_tensor_value_info("q", TensorProto.FLOAT, ["f", "d"]),
         helper.make_tensor_value_info("bank", TensorProto.FLOAT, ["n", "d"]),
         helper.make_tensor_value_info("bank_norms", TensorProto.FLOAT, ["n"])],
        [helper.make_tensor_value_info("dist", TensorProto.FLOAT, ["f", 8]),
         helper.make_tensor_value_info("idx", TensorProto.INT64, ["f", 8])],
        [helper.make_tensor("k", TensorProto.INT64, [1], [8])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    model.ClearField("producer_name")
    model.ClearField("producer_version")
    onnx.checker.check_model(model)
    return model.SerializeToString()


if __name__ == "__main__":
    data = build()
    assert len(data) == 307, len(data)
    if len(sys.argv) > 1:  # the raw model, for the test that compares it with the embedded bytes
        with open(sys.argv[1], "wb") as out:
            out.write(data)
        sys.exit(0)
    for i in range(0, len(data), 16):
        print("    " + " ".join(f"0x{b:02x}," for b in data[i:i + 16]))
