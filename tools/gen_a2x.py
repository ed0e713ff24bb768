#!/usr/bin/env python3
"""Tiny a2x fixture models whose outputs reveal how the producer feeds them.

  gen_a2x.py bundle DIR [options]   a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin,
                                    a2x_enc_stream.onnx, a2x_dec.onnx
  gen_a2x.py w2v FILE [--frames N]  long-window audio encoder
  gen_a2x.py trunk FILE [...]       short-window trunk (half output [1, C, LT])
  gen_a2x.py head FILE [--width W]  short-window head

What each model reveals:
  w2v    audio_emb[l, j, c] = input sample j*640+c (c < 640), j (c = 640), l (c = 641), else 0;
         so a feature row names its window frame and carries the normalised window.
  trunk  out[0, 0, p] = p (the trunk step); out[0, c, p] = input sample p*80 + c%80 (c >= 1).
  head   emb[k, c] = x[k, c] for c < 640, else 0.
  enc    out0[t, c] = pos_window[t, c] + (c == 0: sum_j exp(attn[t, j]) = band width of row t)
                                       + (c == 1: feat[t, 0, 640] = the row's window frame);
         out1[t] = pos_window[t, 2].
         With --chunk-probe also + (c == 3: t - q0, the row within its chunk) + (c == 4: T).
  dec    m = (ctx_t[0:62], prev[62] + 1), h_out = h + 1: every step counts itself.
  pos    row r, column c = 100 r + c;  xs_target row i, column c = 64 i + c;
  norm   mean[c] = c / 4, std[c] = 1 + c / 8.

With --speech the bundle's motion follows the audio instead, small enough to render:
  enc    out0[t] = tanh(feat[t, 0, 0:640] @ W) (the frame's normalised samples, random W);
         out1[t] = out0[t, 0].
  dec    m = tanh(ctx_t @ V) (random V), h_out = h;  norm mean 0, std 0.05 (deltas within 0.05).
--keep-xs leaves the bundle's own target keypoints (xs_target.bin or target_keypoints.bin) in
place, so NT is the bundle's.
Models are opset 17, IR version 8, and never committed.
"""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def const(name, arr):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(arr), name + "_v"))


def i64(*v):
    return np.array(v, dtype=np.int64)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="gen_a2x")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def make_w2v(path, frames=200):
    n = []
    n.append(const("shape", i64(200, 640)))
    n.append(helper.make_node("Reshape", ["input_values", "shape"], ["x"]))
    n.append(const("jcol", np.arange(200, dtype=np.float32).reshape(200, 1)))
    n.append(const("zeros", np.zeros((200, 127), np.float32)))
    n.append(helper.make_node("Concat", ["x", "jcol", "zeros"], ["base"], axis=1))
    n.append(const("s0", i64(0)))
    n.append(const("s1", i64(frames)))
    n.append(const("ax0", i64(0)))
    n.append(helper.make_node("Slice", ["base", "s0", "s1", "ax0"], ["cut"]))
    layer = np.zeros((12, 1, 768), np.float32)
    layer[:, 0, 641] = np.arange(12, dtype=np.float32)
    n.append(const("layer", layer))
    n.append(helper.make_node("Add", ["cut", "layer"], ["audio_emb"]))
    g = helper.make_graph(
        n, "w2v",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 128000])],
        [helper.make_tensor_value_info("audio_emb", TensorProto.FLOAT, [12, frames, 768])])
    save(g, path)


def make_trunk(path, channels=640, symbolic=False):
    n = []
    n.append(const("shape", i64(-1 if symbolic else 400, 80)))
    n.append(helper.make_node("Reshape", ["input_values", "shape"], ["x"]))
    n.append(helper.make_node("Transpose", ["x"], ["xt"], perm=[1, 0]))
    n.append(const("reps", i64(8, 1)))
    n.append(helper.make_node("Tile", ["xt", "reps"], ["tiled"]))
    n.append(const("c1", i64(1)))
    n.append(const("cN", i64(channels)))
    n.append(const("ax0", i64(0)))
    n.append(helper.make_node("Slice", ["tiled", "c1", "cN", "ax0"], ["rest"]))
    if symbolic:  # the step count follows the input length, so no shape is known before a run
        n.append(helper.make_node("Shape", ["xt"], ["nsteps"], start=1, end=2))
        n.append(helper.make_node("Cast", ["nsteps"], ["nsteps_f"], to=TensorProto.FLOAT))
        n.append(const("ax_s", i64(0)))
        n.append(helper.make_node("Squeeze", ["nsteps_f", "ax_s"], ["limit"]))
        n.append(const("zero_f", np.array(0.0, np.float32)))
        n.append(const("one_f", np.array(1.0, np.float32)))
        n.append(helper.make_node("Range", ["zero_f", "limit", "one_f"], ["range"]))
        n.append(helper.make_node("Unsqueeze", ["range", "ax_s"], ["steps"]))
    else:
        n.append(const("steps", np.arange(400, dtype=np.float32).reshape(1, 400)))
    n.append(helper.make_node("Concat", ["steps", "rest"], ["full"], axis=0))
    n.append(const("ax", i64(0)))
    n.append(helper.make_node("Unsqueeze", ["full", "ax"], ["full3"]))
    n.append(helper.make_node("Cast", ["full3"], ["trunk_out"], to=TensorProto.FLOAT16))
    lt = "LT" if symbolic else 400
    g = helper.make_graph(
        n, "trunk",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "N" if symbolic else 32000])],
        [helper.make_tensor_value_info("trunk_out", TensorProto.FLOAT16, [1, channels, lt])])
    save(g, path)


def make_head(path, width=9216):
    n = [const("pads", i64(0, 0, 0, width - 640)),
         helper.make_node("Pad", ["x", "pads"], ["emb"])]
    g = helper.make_graph(
        n, "head",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [8, 640])],
        [helper.make_tensor_value_info("emb", TensorProto.FLOAT, [8, width])])
    save(g, path)


def make_enc(path, h, wn, short, probe=False):
    n = []
    n.append(helper.make_node("Exp", ["attn"], ["e"]))
    n.append(const("last", i64(-1)))
    n.append(helper.make_node("ReduceSum", ["e", "last"], ["cnt4"], keepdims=1))
    n.append(const("shape3", i64(1, -1, 1)))
    n.append(helper.make_node("Reshape", ["cnt4", "shape3"], ["cnt"]))
    n.append(const("f_s", i64(0, 640)))
    n.append(const("f_e", i64(1, 641)))
    n.append(const("f_ax", i64(2, 3)))
    n.append(helper.make_node("Slice", ["feat", "f_s", "f_e", "f_ax"], ["f4"]))
    n.append(helper.make_node("Reshape", ["f4", "shape3"], ["f"]))
    cols = ["cnt", "f"]
    if probe:  # where the row sits in the chunk the encoder was given, and the chunk's length
        n.append(const("zero1", np.zeros((1, 1, 1), np.float32)))
        n.append(helper.make_node("Mul", ["cnt", "zero1"], ["z"]))
        n.append(const("one1", np.ones((1, 1, 1), np.float32)))
        n.append(helper.make_node("Add", ["z", "one1"], ["ones"]))
        n.append(const("ax_t", np.array(1, np.int64)))
        n.append(helper.make_node("CumSum", ["ones", "ax_t"], ["cum"]))
        n.append(helper.make_node("Sub", ["cum", "one1"], ["row"]))
        n.append(const("ax_t1", i64(1)))
        n.append(helper.make_node("ReduceSum", ["ones", "ax_t1"], ["t1"], keepdims=1))
        n.append(helper.make_node("Add", ["z", "t1"], ["tcol"]))
        cols += ["z", "row", "tcol"]  # channel 2 stays the wn source
    n.append(helper.make_node("Concat", cols, ["extra"], axis=2))
    n.append(const("pads", i64(0, 0, 0, 0, 0, h - len(cols))))
    n.append(helper.make_node("Pad", ["extra", "pads"], ["extra_h"]))
    n.append(helper.make_node("Add", ["pos_window", "extra_h"], ["sum" if short else "enc_out"]))
    if short:  # one row fewer than the frames it was given
        n.append(const("r1", i64(1)))
        n.append(const("rN", i64(1 << 30)))
        n.append(const("rax", i64(1)))
        n.append(helper.make_node("Slice", ["sum", "r1", "rN", "rax"], ["enc_out"]))
    outs = [helper.make_tensor_value_info("enc_out", TensorProto.FLOAT, [1, "T", h])]
    if wn:
        n.append(const("w_s", i64(2)))
        n.append(const("w_e", i64(3)))
        n.append(const("w_ax", i64(2)))
        n.append(helper.make_node("Slice", ["pos_window", "w_s", "w_e", "w_ax"], ["w3"]))
        n.append(const("shape2", i64(1, -1)))
        n.append(helper.make_node("Reshape", ["w3", "shape2"], ["wn"]))
        outs.append(helper.make_tensor_value_info("wn", TensorProto.FLOAT, [1, "T"]))
    g = helper.make_graph(
        n, "enc",
        [helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "T", 12, 768]),
         helper.make_tensor_value_info("pos_window", TensorProto.FLOAT, [1, "T", h]),
         helper.make_tensor_value_info("attn", TensorProto.FLOAT, [1, 1, "T", "T"])],
        outs)
    save(g, path)


def make_speech_enc(path, h, wn, rng):
    w = np.zeros((768, h), np.float32)
    w[:640] = rng.standard_normal((640, h)).astype(np.float32) / np.sqrt(640.0)
    n = [const("s", i64(0, 0)), const("e", i64(1, 768)), const("ax", i64(2, 3)),
         helper.make_node("Slice", ["feat", "s", "e", "ax"], ["f4"]),
         const("shape3", i64(1, -1, 768)),
         helper.make_node("Reshape", ["f4", "shape3"], ["f"]),
         const("w", w),
         helper.make_node("MatMul", ["f", "w"], ["pre"]),
         helper.make_node("Tanh", ["pre"], ["enc_out"])]
    outs = [helper.make_tensor_value_info("enc_out", TensorProto.FLOAT, [1, "T", h])]
    if wn:
        n += [const("w_s", i64(0)), const("w_e", i64(1)), const("w_ax", i64(2)),
              helper.make_node("Slice", ["enc_out", "w_s", "w_e", "w_ax"], ["w3"]),
              const("shape2", i64(1, -1)),
              helper.make_node("Reshape", ["w3", "shape2"], ["wn"])]
        outs.append(helper.make_tensor_value_info("wn", TensorProto.FLOAT, [1, "T"]))
    g = helper.make_graph(
        n, "enc_speech",
        [helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "T", 12, 768]),
         helper.make_tensor_value_info("pos_window", TensorProto.FLOAT, [1, "T", h]),
         helper.make_tensor_value_info("attn", TensorProto.FLOAT, [1, 1, "T", "T"])],
        outs)
    save(g, path)


def make_speech_dec(path, h, rng):
    v = (2.0 * rng.standard_normal((h, 63)) / np.sqrt(float(h))).astype(np.float32)
    n = [const("v", v),
         helper.make_node("MatMul", ["ctx_t", "v"], ["pre"]),
         helper.make_node("Tanh", ["pre"], ["m"]),
         helper.make_node("Identity", ["h"], ["h_out"])]
    g = helper.make_graph(
        n, "dec_speech",
        [helper.make_tensor_value_info("ctx_t", TensorProto.FLOAT, [1, h]),
         helper.make_tensor_value_info("prev", TensorProto.FLOAT, [1, 63]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, h])],
        [helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 63]),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, 1, h])])
    save(g, path)


def make_dec(path, h, short):
    n = []
    n.append(const("z", i64(0)))
    n.append(const("c62", i64(62)))
    n.append(const("c63", i64(63)))
    n.append(const("ax1", i64(1)))
    n.append(helper.make_node("Slice", ["ctx_t", "z", "c62", "ax1"], ["ctx62"]))
    n.append(helper.make_node("Slice", ["prev", "c62", "c63", "ax1"], ["p62"]))
    n.append(const("one", np.ones((1, 1), np.float32)))
    n.append(helper.make_node("Add", ["p62", "one"], ["count"]))
    if short:  # 62 values where 63 are due
        n.append(helper.make_node("Identity", ["ctx62"], ["m"]))
    else:
        n.append(helper.make_node("Concat", ["ctx62", "count"], ["m"], axis=1))
    n.append(const("one3", np.ones((1, 1, 1), np.float32)))
    n.append(helper.make_node("Add", ["h", "one3"], ["h_out"]))
    g = helper.make_graph(
        n, "dec",
        [helper.make_tensor_value_info("ctx_t", TensorProto.FLOAT, [1, h]),
         helper.make_tensor_value_info("prev", TensorProto.FLOAT, [1, 63]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, h])],
        [helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 62 if short else 63]),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, 1, h])])
    save(g, path)


def make_bundle(a):
    os.makedirs(a.dir, exist_ok=True)
    meta = {"h": a.h, "window": a.window, "left": a.left, "maxlen": a.maxlen, "layers": a.layers,
            "silence_prime": a.silence_prime}
    if a.meta_width is not None:
        meta["width"] = a.meta_width == "true"
    for k in a.drop:
        meta.pop(k, None)
    with open(os.path.join(a.dir, "a2x_meta.json"), "w") as f:
        json.dump(meta, f)
    rows = a.pos_rows if a.pos_rows is not None else a.maxlen
    pos = (100.0 * np.arange(rows)[:, None] + np.arange(a.h)[None, :]).astype("<f4")
    pos.tofile(os.path.join(a.dir, "a2x_pos.f32"))
    c = np.arange(63, dtype=np.float64)
    if a.speech:
        norm = np.concatenate([np.zeros(63), np.full(63, 0.05)])
    else:
        norm = np.concatenate([c / 4, 1 + c / 8])
    norm.astype("<f4").tofile(os.path.join(a.dir, "a2x_norm.f32"))
    if a.keep_xs:
        if not any(os.path.isfile(os.path.join(a.dir, n)) for n in ("xs_target.bin", "target_keypoints.bin")):
            sys.exit("gen_a2x: --keep-xs needs the bundle's xs_target.bin or target_keypoints.bin in " + a.dir)
    else:
        xs = (64.0 * np.arange(a.nt)[:, None] + np.arange(63)[None, :]).astype("<f4")
        xs.tofile(os.path.join(a.dir, a.xs_name))
    enc = os.path.join(a.dir, "a2x_enc_stream.onnx")
    dec = os.path.join(a.dir, "a2x_dec.onnx")
    if a.speech:
        rng = np.random.default_rng(a.seed)
        make_speech_enc(enc, a.h, a.wn, rng)
        make_speech_dec(dec, a.h, rng)
    else:
        make_enc(enc, a.h, a.wn, a.enc_short, a.chunk_probe)
        make_dec(dec, a.h, a.dec_short)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    b = sub.add_parser("bundle")
    b.add_argument("dir")
    b.add_argument("--h", type=int, default=64)
    b.add_argument("--window", type=int, default=2)
    b.add_argument("--left", type=int, default=3)
    b.add_argument("--layers", type=int, default=2)
    b.add_argument("--maxlen", type=int, default=400)
    b.add_argument("--pos-rows", type=int)
    b.add_argument("--silence-prime", type=int, default=0)
    b.add_argument("--nt", type=int, default=5)
    b.add_argument("--wn", action="store_true", help="the encoder has a second (wn) output")
    b.add_argument("--meta-width", choices=["true", "false"])
    b.add_argument("--drop", action="append", default=[], help="leave this key out of the meta")
    b.add_argument("--xs-name", default="xs_target.bin")
    b.add_argument("--enc-short", action="store_true")
    b.add_argument("--dec-short", action="store_true")
    b.add_argument("--chunk-probe", action="store_true", help="the encoder reveals its chunks (see above)")
    b.add_argument("--speech", action="store_true", help="motion that follows the audio (see above)")
    b.add_argument("--seed", type=int, default=0, help="weights of the --speech models")
    b.add_argument("--keep-xs", action="store_true", help="keep the bundle's own target keypoints")
    w = sub.add_parser("w2v")
    w.add_argument("file")
    w.add_argument("--frames", type=int, default=200)
    t = sub.add_parser("trunk")
    t.add_argument("file")
    t.add_argument("--channels", type=int, default=640)
    t.add_argument("--symbolic", action="store_true")
    hd = sub.add_parser("head")
    hd.add_argument("file")
    hd.add_argument("--width", type=int, default=9216)
    a = p.parse_args()
    if a.what == "bundle":
        if a.h < 63 and not a.speech:
            sys.exit("gen_a2x: --h must be at least 63 (the decoder reads 62 context values)")
        make_bundle(a)
    elif a.what == "w2v":
        make_w2v(a.file, a.frames)
    elif a.what == "trunk":
        make_trunk(a.file, a.channels, a.symbolic)
    else:
        make_head(a.file, a.width)


if __name__ == "__main__":
    main()
