#!/usr/bin/python3
"""Writes a complete synthetic avatar bundle: manifest, identity tensors, paste transforms,
mask, idle track, target keypoints, target JPEG frames and renderer graphs.

  /usr/bin/python3 tools/make_bundle.py --out DIR [--nt 3 --h 96 --w 128 --crop 64 ...]
  /usr/bin/python3 tools/make_bundle.py --selftest [--out DIR]

Other generators import it:  from make_bundle import make_bundle
Everything is deterministic for a given seed.
"""
import argparse
import json
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bundlegen import face, files, graphs  # noqa: E402

FAMILIES = {"m4b": ("m4b",), "featsynth": ("featsynth",), "both": ("m4b", "featsynth")}
# With both families, the FeatSynth graphs take this tag so the keys do not collide.
FEATSYNTH_TAG_IN_BOTH = "fs"


def _f16(array, path):
    np.ascontiguousarray(array, dtype="<f2").tofile(path)


def _stamp_scale(stamp, w, h):
    """(M_src_w, M_src_h) or None, from 'canvas', None or a (width, height) pair."""
    if stamp is None:
        return None
    if stamp == "canvas":
        return (w, h)
    sw, sh = int(stamp[0]), int(stamp[1])
    if sw < 1 or sh < 1:
        raise ValueError("stamp must be positive")
    return (sw, sh)


def make_bundle(out, nt=3, h=96, w=128, crop=64, frames=4, batches=(1, 24), graph="m4b",
                names="legacy", seed=0, stamp="canvas", variants=(), dyadic=None, omit=(),
                tag="fp32", agent="synthetic", amount=1.3, sigma=2.0, ksize=13,
                manifest_keys="legacy", jpeg_quality=90, cost_layers=0):
    """Writes the bundle into directory `out` (created if needed) and returns a summary
    dict: the model keys, the written member paths by legacy name, the stamp.

    stamp: "canvas" (authored on W x H), None (no stamp keys) or (width, height): the
    transforms are then written on that canvas, as a bundle made at another size.
    variants: graph variants of bundlegen.graphs.VARIANTS, applied to every graph.
    dyadic: identity tensors that encode the frame index exactly in half
    (pooled64 = (i+1)/8, P = (i+1)/16, fs_red = (i+1)/32); defaults on with "probe".
    omit: legacy member names (or "target_frames") not to write.
    cost_layers: extra dependent Conv layers in every warp graph, to dial its cost.
    """
    if nt < 1 or h < 1 or w < 1 or crop < 16 or frames < 0:
        raise ValueError("need nt >= 1, h, w >= 1, crop >= 16, frames >= 0")
    if graph not in FAMILIES:
        raise ValueError("graph must be m4b, featsynth or both")
    if manifest_keys not in ("legacy", "alt"):
        raise ValueError("manifest_keys must be legacy or alt")
    variants = tuple(variants)
    graphs.check_variants(variants)  # refuse before anything is written
    if not isinstance(cost_layers, int) or cost_layers < 0:
        raise ValueError("cost_layers must be an integer >= 0")
    if cost_layers and "probe" in variants:
        raise ValueError("cost layers apply to the warp graph, not the probe")
    if not batches or min(batches) < 1:
        raise ValueError("batches must be >= 1")
    if dyadic is None:
        dyadic = "probe" in variants
    if dyadic and nt > 2047:
        raise ValueError("dyadic identity needs nt <= 2047 to stay exact in half")
    families = FAMILIES[graph]
    omit = set(omit)
    rng = np.random.default_rng(seed)
    namer = files.Namer(out, names)
    os.makedirs(out, exist_ok=True)
    written = {}

    def member(legacy):
        if legacy in omit:
            return None
        written[legacy] = namer.path(legacy)
        return written[legacy]

    faces = face.face_frames(nt, w, h, rng)
    M_canvas = [face.crop_transform(fr, crop) for fr in faces]
    kp_target = np.stack([face.keypoints(fr, M, crop) for fr, M in zip(faces, M_canvas)])

    # Identity tensors, one frame at a time so big bundles stay small in memory.
    p = member("pooled64.f16")
    if p:
        with open(p, "wb") as fh:
            for i in range(nt):
                if dyadic:
                    _f16(np.full(files.POOLED_PER_FRAME, (i + 1) / 8.0), fh)
                else:
                    _f16(0.5 * rng.standard_normal(files.POOLED_PER_FRAME, dtype=np.float32), fh)
    if "m4b" in families:
        p = member("P.f16")
        if p:
            with open(p, "wb") as fh:
                for i, (fr, M) in enumerate(zip(faces, M_canvas)):
                    if dyadic:
                        _f16(np.full(3 * crop * crop, (i + 1) / 16.0), fh)
                    else:
                        _f16(face.draw_crop(fr, M, crop, crop, w, h).transpose(2, 0, 1), fh)
    if "featsynth" in families:
        p = member("fs_red.f16")
        if p:
            with open(p, "wb") as fh:
                for i, (fr, M) in enumerate(zip(faces, M_canvas)):
                    if dyadic:
                        _f16(np.full(files.FS_PER_FRAME, (i + 1) / 32.0), fh)
                        continue
                    t = 0.5 * rng.standard_normal(files.FS_SHAPE, dtype=np.float32)
                    t[:3] = face.draw_crop(fr, M, 64, crop, w, h).transpose(2, 0, 1)
                    _f16(t, fh)

    # Paste transforms on the stamp canvas.
    src = _stamp_scale(stamp, w, h)
    sx, sy = (src[0] / w, src[1] / h) if src else (1.0, 1.0)
    M_stamp = np.array([(a * sx, b * sx, c * sx, d * sy, e * sy, f * sy)
                        for a, b, c, d, e, f in M_canvas], dtype="<f4")
    p = member("M.f32")
    if p:
        M_stamp.tofile(p)
    p = member("mask_512.u8")
    if p:
        face.mask(faces[0], M_canvas[0], crop).tofile(p)
    p = member("xs_target.bin")
    if p:
        kp_target.astype("<f4").tofile(p)

    # Idle loop: each idle frame renders from target frame f mod NT, the driven keypoints
    # open and close the mouth and nod the head a little.
    si = np.arange(frames, dtype="<i4") % nt
    xs = kp_target[si] if frames else np.zeros((0, face.KP_ROWS, 3), np.float32)
    xd = xs.copy()
    for f in range(frames):
        s = 0.5 + 0.5 * np.sin(4.0 * np.pi * f / max(frames, 1))
        xd[f, 13, 1] += 0.08 * s
        xd[f, 16, 1] += 0.04 * s
        xd[f, 11, 1] -= 0.02 * s
        xd[f, 10, 0] -= 0.02 * s
        xd[f, 12, 0] += 0.02 * s
        xd[f, :, 1] += 0.01 * np.cos(2.0 * np.pi * f / max(frames, 1))
    for legacy, arr in (("drive/xs.f32", xs), ("drive/xd.f32", xd), ("drive/si.i32", si)):
        p = member(legacy)
        if p:
            np.ascontiguousarray(arr, dtype=arr.dtype.newbyteorder("<")).tofile(p)

    # Target frames.
    if "target_frames" not in omit:
        tdir = os.path.join(out, "target_frames")
        os.makedirs(tdir, exist_ok=True)
        bg = face.background(np.arange(w), np.arange(h), w, h)
        for i, fr in enumerate(faces):
            img = face.draw_frame(fr, bg, w, h)
            Image.fromarray(np.rint(img * 255.0).astype(np.uint8), "RGB").save(
                os.path.join(tdir, "frame_%06d.jpg" % i), "JPEG", quality=jpeg_quality)

    # Renderer graphs.
    keys = []
    for fam in families:
        ftag = FEATSYNTH_TAG_IN_BOTH if (fam == "featsynth" and len(families) > 1) else tag
        for b in batches:
            key = "b%d_%s" % (b, ftag)
            p = member(files.model_member(b, ftag))
            if p:
                graphs.save(graphs.renderer_graph(fam, b, crop, variants, cost_layers), p)
                keys.append(key)

    # Manifest last: a bundle without one is visibly incomplete.
    alt = manifest_keys == "alt"
    man = {"format": "le-bundle-v0", "agent": agent,
           ("frame_count" if alt else "NT"): nt, "H": h, "W": w,
           ("crop_size" if alt else "crop"): crop,
           "amount": amount, "sigma": sigma, "ksize": ksize, "frames": frames}
    if src:
        man["paste_source_width" if alt else "M_src_w"] = src[0]
        man["paste_source_height" if alt else "M_src_h"] = src[1]
    if "manifest.json" not in omit:
        with open(os.path.join(out, "manifest.json"), "w") as fh:
            json.dump(man, fh, indent=2)
            fh.write("\n")
    return {"out": out, "keys": keys, "members": written, "stamp": src, "manifest": man}


def _size(text):
    parts = text.lower().split("x")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError("expected WxH, got " + text)
    return (int(parts[0]), int(parts[1]))


def _list(text):
    return [t for t in text.split(",") if t]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out")
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--h", type=int, default=96)
    ap.add_argument("--w", type=int, default=128)
    ap.add_argument("--crop", type=int, default=64)
    ap.add_argument("--frames", type=int, default=4)
    ap.add_argument("--batches", type=lambda t: [int(x) for x in _list(t)], default=[1, 24])
    ap.add_argument("--graph", choices=sorted(FAMILIES), default="m4b")
    ap.add_argument("--names", choices=["legacy", "canonical"], default="legacy")
    ap.add_argument("--manifest-keys", choices=["legacy", "alt"], default="legacy",
                    help="alt: frame_count, crop_size, paste_source_width/height")
    ap.add_argument("--tag", default="fp32")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--no-stamp", action="store_true", help="omit M_src_w/M_src_h")
    ap.add_argument("--stamp", type=_size, help="WxH canvas the transforms are authored on")
    ap.add_argument("--variant", type=_list, default=[],
                    help="comma list of: " + ", ".join(sorted(graphs.VARIANTS)))
    ap.add_argument("--dyadic", action="store_true",
                    help="identity tensors encoding the frame index (on with probe)")
    ap.add_argument("--omit", type=_list, default=[], help="legacy member names not to write")
    ap.add_argument("--cost-layers", type=int, default=0,
                    help="extra dependent 3x3 Conv layers in the warp graphs, to dial their cost")
    ap.add_argument("--selftest", action="store_true")
    args = ap.parse_args(argv)
    if args.selftest:
        from bundlegen import selftest
        return selftest.run(args.out)
    if not args.out:
        ap.error("--out is required")
    if args.no_stamp and args.stamp:
        ap.error("--no-stamp and --stamp exclude each other")
    stamp = None if args.no_stamp else (args.stamp or "canvas")
    try:
        info = make_bundle(args.out, nt=args.nt, h=args.h, w=args.w, crop=args.crop,
                           frames=args.frames, batches=args.batches, graph=args.graph,
                           names=args.names, seed=args.seed, stamp=stamp, variants=args.variant,
                           dyadic=True if args.dyadic else None, omit=args.omit, tag=args.tag,
                           manifest_keys=args.manifest_keys, cost_layers=args.cost_layers)
    except ValueError as e:
        print("make_bundle: " + str(e), file=sys.stderr)
        return 2
    print("bundle %s: keys %s" % (info["out"], " ".join(info["keys"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
