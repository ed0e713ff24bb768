"""Self-test of the bundle generator: generates small bundles and checks every member
against its format, the pictures against the transforms and keypoints, and the graphs
against the renderer contract (ONNX checker with full shape inference)."""
import json
import os
import shutil
import tempfile
import time

import numpy as np
import onnx
from PIL import Image

from bundlegen import face, files, graphs

SMALL = dict(nt=3, h=96, w=128, crop=64, frames=4)


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok


def _read(path, dtype, shape):
    return np.fromfile(path, dtype=dtype).reshape(shape)


def _dims(value_info):
    out = []
    for d in value_info.type.tensor_type.shape.dim:
        out.append(d.dim_value if d.HasField("dim_value") else d.dim_param)
    return out


def _check_graph(c, path, family, batch, crop):
    model = onnx.load(path)
    try:
        onnx.checker.check_model(model, full_check=True)
    except Exception as e:  # the checker raises several types
        c.check(False, "%s fails the checker: %s" % (path, e))
        return None
    c.check(model.ir_version == graphs.IR_VERSION, path + ": IR version")
    c.check(all(o.version <= 17 for o in model.opset_import), path + ": opset above 17")
    names = graphs.NAMES[family]
    want = {names["pooled"]: [batch, 64, 32, 32], names["kd"]: [batch, 21, 3],
            names["ks"]: [batch, 21, 3],
            names["image"]: [batch, 3, crop, crop] if family == "m4b" else [batch, 64, 64, 64]}
    got = {i.name: _dims(i) for i in model.graph.input}
    c.check(got == want, "%s inputs %s, want %s" % (path, got, want))
    inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    outs = {o.name: _dims(o) for o in inferred.graph.output}
    c.check(outs == {"rgb": [batch, 3, crop, crop]}, "%s outputs %s" % (path, outs))
    return model


def _check_pictures(c, out, info, M, kp, nt, w, h, crop):
    """Frames are W x H JPEGs; P shows the same face as the frame at the place M maps it;
    the keypoints sit on the features they name."""
    P = _read(os.path.join(out, "P.f16"), "<f2", (nt, 3, crop, crop)).astype(np.float32)
    mask = _read(os.path.join(out, "mask_512.u8"), np.uint8, (crop, crop))
    for i in range(nt):
        path = os.path.join(out, "target_frames", "frame_%06d.jpg" % i)
        with Image.open(path) as im:
            c.check(im.format == "JPEG" and im.size == (w, h), "%s: %s %s" % (path, im.format, im.size))
            frame = np.asarray(im.convert("RGB"), dtype=np.float32) / 255.0
        a, _, cc, _, e, f = (float(v) for v in M[i])
        v, u = np.nonzero(mask == 255)
        errs = []
        for shift in (0, 6):
            X = np.clip(np.rint(a * u + cc).astype(int) + shift, 0, w - 1)
            Y = np.clip(np.rint(e * v + f).astype(int), 0, h - 1)
            errs.append(np.abs(frame[Y, X] - P[i][:, v, u].T).mean())
        # A JPEG of a smooth picture stays within a few levels; a 6 px shift does not.
        c.check(errs[0] < 0.03 and errs[1] > 2 * errs[0],
                "frame %d: crop vs frame error %.4f (shifted %.4f)" % (i, errs[0], errs[1]))

        # Keypoints against the picture itself: the nose tip sits on the face's axis
        # (centroid of the skin), the lips' midpoint on the mouth opening's centroid.
        def centroid(colour, tol):
            vv, uu = np.nonzero(np.abs(P[i] - np.asarray(colour, np.float32)[:, None, None]).max(axis=0) < tol)
            return (uu.mean(), vv.mean()) if uu.size else (np.nan, np.nan)

        def pix(xy):
            return ((xy[0] + 1) * crop - 1) / 2, ((xy[1] + 1) * crop - 1) / 2
        skin_u, _ = centroid(face.SKIN, 0.03)
        nose_u, _ = pix(kp[i, 9])
        c.check(abs(nose_u - skin_u) < 1.0, "frame %d: nose tip at u %.2f, face axis at %.2f" % (i, nose_u, skin_u))
        mouth = centroid(face.MOUTH_INSIDE, 0.1)
        lips = pix(0.5 * (kp[i, 11] + kp[i, 13]))
        c.check(np.hypot(mouth[0] - lips[0], mouth[1] - lips[1]) < 1.5,
                "frame %d: lips midpoint %s, mouth opening at %s" % (i, lips, mouth))
        c.check(kp[i, 10, 0] < kp[i, 9, 0] < kp[i, 12, 0] and kp[i, 5, 1] < kp[i, 9, 1] < kp[i, 16, 1],
                "frame %d: keypoints out of facial order" % i)
    c.check(mask[0, 0] == 0 and mask[-1, -1] == 0 and mask[crop // 2, crop // 2] == 255,
            "mask is not a soft ellipse")


def _default_bundle(c, out):
    from make_bundle import make_bundle
    t0 = time.monotonic()
    info = make_bundle(out, **SMALL)
    print("selftest: small bundle in %.2f s" % (time.monotonic() - t0))
    nt, h, w, crop, frames = (SMALL[k] for k in ("nt", "h", "w", "crop", "frames"))
    with open(os.path.join(out, "manifest.json")) as fh:
        man = json.load(fh)
    want = {"format": "le-bundle-v0", "agent": "synthetic", "NT": nt, "H": h, "W": w, "crop": crop,
            "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": frames, "M_src_w": w, "M_src_h": h}
    c.check(man == want, "manifest %s" % man)
    sizes = files.expected_sizes(nt, crop, frames)
    for legacy, size in sizes.items():
        path = os.path.join(out, legacy)
        if legacy == "fs_red.f16":
            c.check(not os.path.exists(path), "m4b bundle carries fs_red.f16")
            continue
        c.check(os.path.exists(path) and os.path.getsize(path) == size, "%s: size, want %d" % (legacy, size))
    c.check(sorted(info["keys"]) == ["b1_fp32", "b24_fp32"], "keys %s" % info["keys"])
    for b in (1, 24):
        _check_graph(c, os.path.join(out, files.model_member(b, "fp32")), "m4b", b, crop)
    M = _read(os.path.join(out, "M.f32"), "<f4", (nt, 6))
    kp = _read(os.path.join(out, "xs_target.bin"), "<f4", (nt, 21, 3))
    c.check(np.all(np.abs(kp[:, :, :2]) < 1.0), "keypoints leave -1..1")
    c.check(np.all(M[:, 1] == 0) and np.all(M[:, 3] == 0) and np.all(M[:, 0] > 0), "M is not a scale+offset")
    _check_pictures(c, out, info, M, kp, nt, w, h, crop)
    si = _read(os.path.join(out, "drive/si.i32"), "<i4", (frames,))
    xs = _read(os.path.join(out, "drive/xs.f32"), "<f4", (frames, 21, 3))
    xd = _read(os.path.join(out, "drive/xd.f32"), "<f4", (frames, 21, 3))
    c.check(np.all((si >= 0) & (si < nt)), "si out of range")
    c.check(np.array_equal(xs, kp[si]), "idle source keypoints are not the target keypoints")
    moved = np.abs(xd - xs).max(axis=(1, 2))
    c.check(np.all(moved > 0) and moved.max() < 0.2, "idle driven keypoints move by %s" % moved)
    return info


def _canonical_both(c, out):
    from make_bundle import make_bundle
    make_bundle(out, graph="both", names="canonical", batches=(2,), **SMALL)
    nt, crop, frames = SMALL["nt"], SMALL["crop"], SMALL["frames"]
    for legacy, size in files.expected_sizes(nt, crop, frames).items():
        canon = os.path.join(out, files.canonical(legacy))
        c.check(os.path.exists(canon) and os.path.getsize(canon) == size, "canonical %s: size" % canon)
        if legacy != files.canonical(legacy):
            c.check(not os.path.exists(os.path.join(out, legacy)), "legacy %s also written" % legacy)
    _check_graph(c, os.path.join(out, "render_model.batch2.fp32.onnx"), "m4b", 2, crop)
    _check_graph(c, os.path.join(out, "render_model.batch2.fs.onnx"), "featsynth", 2, crop)
    fs = _read(os.path.join(out, "feature_synth.f16"), "<f2", (nt, 64, 64, 64)).astype(np.float32)
    P = _read(os.path.join(out, "source_frames.f16"), "<f2", (nt, 3, crop, crop)).astype(np.float32)
    # The first three feature-synth channels are the crop at 64 x 64.
    c.check(np.abs(fs[:, :3] - P).mean() < 0.05, "fs_red colour channels do not show the crop")


def _variants(c, tmp):
    # (variants, input role, declared dims); m4b, batch 3, crop 32.
    cases = [
        ("ks22", "ks", [3, 22, 3]), ("ks20", "ks", [3, 20, 3]), ("ksfree", "ks", [3, "K", 3]),
        ("kd22", "kd", [3, 22, 3]), ("kd20", "kd", [3, 20, 3]), ("kdfree", "kd", [3, "K", 3]),
        ("pooled_free_batch", "pooled", ["B", 64, 32, 32]), ("pooled_rank3", "pooled", [3, 64, 1024]),
        ("no_pooled", "pooled", None), ("renamed", "pooled", None), ("probe", "pooled", [3, 64, 32, 32]),
        ("rgb_renamed", "pooled", [3, 64, 32, 32]),
    ]
    c.check(sorted(v for v, _, _ in cases) == sorted(graphs.VARIANTS), "variant table incomplete")
    for fam in ("m4b", "featsynth"):
        for variant, role, dims in cases:
            model = graphs.renderer_graph(fam, 3, 32, [variant])
            what = "%s/%s" % (fam, variant)
            try:
                onnx.checker.check_model(model, full_check=True)
            except Exception as e:
                c.check(False, what + " fails the checker: %s" % e)
                continue
            got = {i.name: _dims(i) for i in model.graph.input}
            c.check(got.get(graphs.NAMES[fam][role]) == dims, "%s: %s declared %s" % (what, role, got))
            if variant == "renamed":
                c.check(sorted(got) == sorted(n + "_in" for n in graphs.NAMES[fam].values()), what)
            out = onnx.shape_inference.infer_shapes(model, strict_mode=True).graph.output
            want = "out" if variant == "rgb_renamed" else "rgb"
            c.check([(o.name, _dims(o)) for o in out] == [(want, [3, 3, 32, 32])], what + ": output")
    for bad in (lambda: graphs.renderer_graph("m4b", 1, 32, ["nope"]),
                lambda: graphs.renderer_graph("m4b", 0, 32),
                lambda: graphs.renderer_graph("other", 1, 32)):
        try:
            bad()
            c.check(False, "bad graph request accepted")
        except ValueError:
            pass


def _probe_and_stamp(c, tmp):
    from make_bundle import make_bundle
    nt, crop = SMALL["nt"], SMALL["crop"]
    out = os.path.join(tmp, "probe")
    make_bundle(out, graph="both", variants=["probe"], batches=(1,), stamp=(256, 192), **SMALL)
    pooled = _read(os.path.join(out, "pooled64.f16"), "<f2", (nt, -1)).astype(np.float64)
    P = _read(os.path.join(out, "P.f16"), "<f2", (nt, -1)).astype(np.float64)
    fs = _read(os.path.join(out, "fs_red.f16"), "<f2", (nt, -1)).astype(np.float64)
    for i in range(nt):
        c.check(np.all(pooled[i] == (i + 1) / 8) and np.all(P[i] == (i + 1) / 16)
                and np.all(fs[i] == (i + 1) / 32), "dyadic identity of frame %d" % i)
    with open(os.path.join(out, "manifest.json")) as fh:
        man = json.load(fh)
    c.check((man["M_src_w"], man["M_src_h"]) == (256, 192), "stamp keys %s" % man)
    ref = os.path.join(tmp, "ref")  # the default bundle, authored on the canvas
    M = _read(os.path.join(out, "M.f32"), "<f4", (nt, 6))
    M0 = _read(os.path.join(ref, "M.f32"), "<f4", (nt, 6))
    c.check(np.array_equal(M, 2 * M0), "stamped M is not the canvas M scaled by 2")

    out = os.path.join(tmp, "nostamp")
    make_bundle(out, stamp=None, manifest_keys="alt", batches=(1,), omit=["P.f16", "target_frames"], **SMALL)
    with open(os.path.join(out, "manifest.json")) as fh:
        man = json.load(fh)
    c.check(not any(k in man for k in ("M_src_w", "M_src_h", "paste_source_width", "NT", "crop")),
            "no-stamp alt manifest %s" % man)
    c.check(man.get("frame_count") == nt and man.get("crop_size") == crop, "alt keys %s" % man)
    c.check(not os.path.exists(os.path.join(out, "P.f16"))
            and not os.path.exists(os.path.join(out, "target_frames")), "omitted members written")


def _determinism(c, tmp):
    from make_bundle import make_bundle
    a, b, d = (os.path.join(tmp, n) for n in ("det_a", "det_b", "det_c"))
    make_bundle(a, seed=7, batches=(1,), **SMALL)
    make_bundle(b, seed=7, batches=(1,), **SMALL)
    make_bundle(d, seed=8, batches=(1,), **SMALL)
    for root, _, names in os.walk(a):
        for n in names:
            pa = os.path.join(root, n)
            pb = os.path.join(b, os.path.relpath(pa, a))
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                c.check(fa.read() == fb.read(), "same seed, different " + os.path.relpath(pa, a))
    with open(os.path.join(a, "pooled64.f16"), "rb") as fa, open(os.path.join(d, "pooled64.f16"), "rb") as fd:
        c.check(fa.read() != fd.read(), "another seed gives the same pooled features")


def _reaches_output(model):
    """Names of the nodes the graph output depends on."""
    producer = {o: n for n in model.graph.node for o in n.output}
    seen, todo = set(), [o.name for o in model.graph.output]
    while todo:
        n = producer.get(todo.pop())
        if n is not None and id(n) not in seen:
            seen.add(id(n))
            todo.extend(n.input)
    return [n for n in model.graph.node if id(n) in seen]


def _cost_layers(c, tmp):
    """Cost layers add that many 3x3 Convs on the path to the output, repeatably, and keep
    the contract; the bundle option writes them into every graph."""
    from make_bundle import make_bundle
    base = graphs.renderer_graph("m4b", 2, 32)
    c.check(not any(n.op_type == "Conv" for n in base.graph.node), "plain warp graph has Conv nodes")
    for fam in ("m4b", "featsynth"):
        for layers in (1, 5):
            what = "%s cost_layers %d" % (fam, layers)
            model = graphs.renderer_graph(fam, 2, 32, cost_layers=layers)
            try:
                onnx.checker.check_model(model, full_check=True)
            except Exception as e:
                c.check(False, what + " fails the checker: %s" % e)
                continue
            live = _reaches_output(model)
            c.check(len(live) == len(model.graph.node), what + ": nodes off the output's path")
            convs = [n for n in live if n.op_type == "Conv"]
            k33 = [n for n in convs
                   if [a.ints for a in n.attribute if a.name == "kernel_shape"] == [[3, 3]]]
            c.check(len(convs) == layers + 2 and len(k33) == layers + 1,
                    "%s: %d Convs (%d 3x3) on the output's path" % (what, len(convs), len(k33)))
            out = onnx.shape_inference.infer_shapes(model, strict_mode=True).graph.output
            c.check([(o.name, _dims(o)) for o in out] == [("rgb", [2, 3, 32, 32])], what + ": output")
            again = graphs.renderer_graph(fam, 2, 32, cost_layers=layers)
            c.check(model.SerializeToString() == again.SerializeToString(), what + ": not repeatable")
    for bad in (lambda: graphs.renderer_graph("m4b", 1, 32, cost_layers=-1),
                lambda: graphs.renderer_graph("m4b", 1, 32, cost_layers=1.5),
                lambda: graphs.renderer_graph("m4b", 1, 32, ["probe"], cost_layers=1),
                lambda: make_bundle(os.path.join(tmp, "cost_bad"), cost_layers=-2, **SMALL)):
        try:
            bad()
            c.check(False, "bad cost layers accepted")
        except ValueError:
            pass
    c.check(not os.path.exists(os.path.join(tmp, "cost_bad")), "refused bundle left files behind")
    out = os.path.join(tmp, "cost")
    info = make_bundle(out, batches=(1, 3), cost_layers=3, **SMALL)
    for b in (1, 3):
        model = _check_graph(c, os.path.join(out, files.model_member(b, "fp32")), "m4b", b, SMALL["crop"])
        if model is not None:
            n = sum(1 for x in _reaches_output(model) if x.op_type == "Conv")
            c.check(n == 5, "bundle graph b%d: %d Convs, want 5" % (b, n))
    c.check(sorted(info["keys"]) == ["b1_fp32", "b3_fp32"], "cost bundle keys %s" % info["keys"])


def run(out=None):
    tmp = out or tempfile.mkdtemp(prefix="bundlegen_")
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    os.makedirs(tmp)
    c = Checks()
    _default_bundle(c, os.path.join(tmp, "ref"))
    _canonical_both(c, os.path.join(tmp, "canonical"))
    _variants(c, tmp)
    _probe_and_stamp(c, tmp)
    _determinism(c, tmp)
    _cost_layers(c, tmp)
    for f in c.failures:
        print("selftest FAILED: " + f)
    if not c.failures:
        print("selftest: ok")
        if out is None:
            shutil.rmtree(tmp)
    return 1 if c.failures else 0
