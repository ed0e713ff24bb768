#!/usr/bin/env python3
"""Tiny ONNX graphs for the custom-operator tests and benchmarks (opset 17, IR 8).

  gs_std.onnx        Y = GridSample(X, grid), bilinear, border, align_corners 0, any shape
  gs_baked.onnx      the same as one com.vantorix::GridSampleFast node
  gs_baked_free.onnx that node with inputs of any rank, so the kernel sees every shape
  rw_<case>.onnx     graphs for the load-time rewrite; rw_<case>.expected.onnx holds the
                     bytes the rewrite must produce (absent when nothing is rewritten)
  int8_<case>.onnx   Y = com.vantorix.int8::Int8ConvVNNI(X, W, w_scale, bias) with the
                     case's attributes; all four are graph inputs of any shape
  bench_conv_f32.onnx, bench_conv_int8.onnx
                     a 3x3, 64 -> 64 channel convolution (pads 1) as a standard float Conv
                     and as Int8ConvVNNI with the same weights quantized per output channel

The expected rewrite is built from the model itself (GridSample nodes replaced by
attribute-less GridSampleFast nodes, com.vantorix added to opset_import when missing) and
serialized by protobuf, which writes fields in number order as the rewrite does for these
graphs.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
DOM = "com.vantorix"
INT8_DOM = "com.vantorix.int8"


def model(nodes, inputs, outputs, opsets=(), initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    ops = [helper.make_opsetid("", OPSET)] + [helper.make_opsetid(d, v) for d, v in opsets]
    return helper.make_model(graph, opset_imports=ops, ir_version=IR_VERSION)


def gs_io():
    return ([helper.make_tensor_value_info("X", TensorProto.FLOAT, ["N", "C", "H", "W"]),
             helper.make_tensor_value_info("grid", TensorProto.FLOAT, ["N", "H", "W", 2])],
            [helper.make_tensor_value_info("Y", TensorProto.FLOAT, ["N", "C", "H", "W"])])


def gs_node(out="Y", inp=("X", "grid"), name="gs", domain=None, **attrs):
    node = helper.make_node("GridSample", list(inp), [out], name=name, **attrs)
    if domain is not None:
        node.domain = domain
    return node


def fast_node(out="Y", inp=("X", "grid"), name="gs"):
    return helper.make_node("GridSampleFast", list(inp), [out], name=name, domain=DOM)


def qualifying(**extra):
    return dict(mode="bilinear", padding_mode="border", **extra)


def chain(kinds):
    """A chain of GridSample-like nodes over one grid; kinds[i] is (attrs, domain) of
    node i or None for a baked GridSampleFast node."""
    nodes = []
    for i, kind in enumerate(kinds):
        src = "X" if i == 0 else "t%d" % (i - 1)
        dst = "Y" if i == len(kinds) - 1 else "t%d" % i
        if kind is None:
            nodes.append(fast_node(dst, (src, "grid"), "n%d" % i))
        else:
            attrs, domain = kind
            nodes.append(gs_node(dst, (src, "grid"), "n%d" % i, domain, **attrs))
    return nodes


def nested_model(top):
    """An If whose then-branch holds a qualifying GridSample; `top` adds one at top level."""
    x_in = helper.make_tensor_value_info("X", TensorProto.FLOAT, ["N", "C", "H", "W"])
    grid_in = helper.make_tensor_value_info("grid", TensorProto.FLOAT, ["N", "H", "W", 2])
    cond = helper.make_tensor_value_info("cond", TensorProto.BOOL, [])
    b_out = helper.make_tensor_value_info("b", TensorProto.FLOAT, None)
    then_g = helper.make_graph([gs_node("b", ("X", "grid"), "inner", **qualifying())], "then", [], [b_out])
    else_g = helper.make_graph([helper.make_node("Identity", ["X"], ["b"], name="id")], "else", [], [b_out])
    nodes = [helper.make_node("If", ["cond"], ["S" if top else "Y"], name="if",
                              then_branch=then_g, else_branch=else_g)]
    if top:
        nodes.append(gs_node("Y", ("S", "grid"), "top", **qualifying()))
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)
    return model(nodes, [cond, x_in, grid_in], [y])


# name -> list of chain kinds, or a model builder; and whether com.vantorix is listed.
QUALIFY = (qualifying(), None)
REWRITE_CASES = {
    "plain": [QUALIFY],
    "linear": [(dict(mode="linear", padding_mode="border"), None)],
    "align0": [(qualifying(align_corners=0), None)],
    "align1": [(qualifying(align_corners=1), None)],
    "zeros": [(dict(mode="bilinear", padding_mode="zeros"), None)],
    "reflection": [(dict(mode="bilinear", padding_mode="reflection"), None)],
    "nomode": [(dict(padding_mode="border"), None)],
    "nopadding": [(dict(mode="bilinear"), None)],
    "nearest": [(dict(mode="nearest", padding_mode="border"), None)],
    "extra_attr": [(qualifying(foo=3), None)],
    "dom_empty": [(qualifying(), "")],
    "dom_aionnx": [(qualifying(), "ai.onnx")],
    "dom_other": [(qualifying(), "com.other")],
    "two_of_three": [QUALIFY, (dict(mode="bilinear", padding_mode="zeros"), None), QUALIFY],
    "baked": [None],
    "baked_and_std": [None, QUALIFY],
}


def rewrite_expected(m):
    """The model as the rewrite must leave it, or None when nothing qualifies."""
    e = onnx.ModelProto()
    e.CopyFrom(m)
    count = 0
    for node in e.graph.node:
        a = {x.name: x for x in node.attribute}
        ok = (node.op_type == "GridSample" and node.domain in ("", "ai.onnx")
              and "mode" in a and a["mode"].s in (b"bilinear", b"linear")
              and "padding_mode" in a and a["padding_mode"].s == b"border"
              and ("align_corners" not in a or a["align_corners"].i == 0))
        if ok:
            count += 1
            node.op_type = "GridSampleFast"
            node.domain = DOM
            del node.attribute[:]
    if count == 0:
        return None
    if not any(o.domain == DOM for o in e.opset_import):
        e.opset_import.append(helper.make_opsetid(DOM, 1))
    return e


def write(out, name, m):
    with open(os.path.join(out, name), "wb") as f:
        f.write(m.SerializeToString())


def gen_rewrite(out):
    x, y = gs_io()
    cases = {}
    for name, kinds in REWRITE_CASES.items():
        baked = any(k is None for k in kinds)
        cases[name] = model(chain(kinds), x, y, [(DOM, 1)] if baked else [])
    cases["listed"] = model(chain([QUALIFY]), x, y, [(DOM, 1)])
    cases["nested"] = nested_model(False)
    cases["nested_and_top"] = nested_model(True)
    for name, m in cases.items():
        write(out, "rw_%s.onnx" % name, m)
        e = rewrite_expected(m)
        if e is not None:
            write(out, "rw_%s.expected.onnx" % name, e)


# Int8ConvVNNI node variants: name -> attributes as written into the node.
INT8_CASES = {
    "noattr": {},
    "s1p0d1": dict(strides=[1, 1], pads=[0, 0, 0, 0], dilations=[1, 1]),
    "s1p1": dict(strides=[1, 1], pads=[1, 1, 1, 1]),
    "s2p1": dict(strides=[2, 2], pads=[1, 1, 1, 1]),
    "s21_asym": dict(strides=[2, 1], pads=[0, 1, 2, 0]),
    "d2p2": dict(pads=[2, 2, 2, 2], dilations=[2, 2]),
    "s32_d21": dict(strides=[3, 2], pads=[1, 0, 0, 1], dilations=[2, 1]),
    "widepad": dict(pads=[3, 3, 3, 3]),
    "short": dict(strides=[2], pads=[1, 1], dilations=[2]),
    "stride0": dict(strides=[0, 0], pads=[1, 1, 1, 1]),
    "group1": dict(group=1, pads=[1, 1, 1, 1]),
    "group2": dict(group=2),
    "negstride": dict(strides=[-1, 1]),
    "dil0": dict(dilations=[0, 1]),
}


def int8_node_model(attrs):
    node = helper.make_node("Int8ConvVNNI", ["X", "W", "w_scale", "bias"], ["Y"], name="conv", domain=INT8_DOM,
                            **attrs)
    ins = [helper.make_tensor_value_info("X", TensorProto.FLOAT, ["N", "C", "H", "W"]),
           helper.make_tensor_value_info("W", TensorProto.INT8, ["M", "Cg", "KH", "KW"]),
           helper.make_tensor_value_info("w_scale", TensorProto.FLOAT, ["Ms"]),
           helper.make_tensor_value_info("bias", TensorProto.FLOAT, ["Mb"])]
    outs = [helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)]
    return model([node], ins, outs, [(INT8_DOM, 1)])


def gen_int8(out):
    for name, attrs in INT8_CASES.items():
        write(out, "int8_%s.onnx" % name, int8_node_model(attrs))


def gen_bench(out, channels=64):
    rng = np.random.default_rng(7)
    w = rng.standard_normal((channels, channels, 3, 3)).astype(np.float32) * 0.05
    b = rng.standard_normal(channels).astype(np.float32) * 0.1
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, ["N", channels, "H", "W"])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)
    conv = helper.make_node("Conv", ["X", "Wf", "B"], ["Y"], pads=[1, 1, 1, 1], kernel_shape=[3, 3])
    write(out, "bench_conv_f32.onnx",
          model([conv], [x], [y], initializers=[numpy_helper.from_array(w, "Wf"), numpy_helper.from_array(b, "B")]))
    scale = np.maximum(np.abs(w).reshape(channels, -1).max(axis=1), 1e-8) / 127.0
    wq = np.clip(np.rint(w / scale[:, None, None, None]), -127, 127).astype(np.int8)
    node = helper.make_node("Int8ConvVNNI", ["X", "Wq", "S", "B"], ["Y"], domain=INT8_DOM, pads=[1, 1, 1, 1])
    inits = [numpy_helper.from_array(wq, "Wq"), numpy_helper.from_array(scale.astype(np.float32), "S"),
             numpy_helper.from_array(b, "B")]
    write(out, "bench_conv_int8.onnx", model([node], [x], [y], [(INT8_DOM, 1)], inits))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    x, y = gs_io()
    write(args.out, "gs_std.onnx", model([gs_node(**qualifying())], x, y))
    write(args.out, "gs_baked.onnx", model([fast_node()], x, y, [(DOM, 1)]))
    free = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("X", "grid", "Y")]
    write(args.out, "gs_baked_free.onnx", model([fast_node()], free[:2], free[2:], [(DOM, 1)]))
    gen_rewrite(args.out)
    gen_int8(args.out)
    gen_bench(args.out)


if __name__ == "__main__":
    main()
