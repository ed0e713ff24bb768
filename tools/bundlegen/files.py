"""Bundle member names and sizes."""
import os

# Legacy member name -> canonical name.
CANONICAL = {
    "P.f16": "source_frames.f16",
    "M.f32": "paste_transform.f32",
    "mask_512.u8": "paste_mask.u8",
    "pooled64.f16": "pooled_features.f16",
    "fs_red.f16": "feature_synth.f16",
    "xs_target.bin": "target_keypoints.bin",
    "drive/xs.f32": "idle_loop/source_keypoints.f32",
    "drive/xd.f32": "idle_loop/driven_keypoints.f32",
    "drive/si.i32": "idle_loop/source_index.i32",
}

POOLED_PER_FRAME = 64 * 32 * 32
FS_SHAPE = (64, 64, 64)
FS_PER_FRAME = 64 * 64 * 64
KP_PER_FRAME = 21 * 3


def model_member(batch, tag):
    return "model_b%d_%s.onnx" % (batch, tag)


def canonical(name):
    if name in CANONICAL:
        return CANONICAL[name]
    if name.startswith("model_b") and name.endswith(".onnx") and len(name) > 12:
        mid = name[len("model_b"):-len(".onnx")]
        b, _, tag = mid.partition("_")
        return "render_model.batch" + b + ("." + tag if tag else "") + ".onnx"
    return name


class Namer:
    """Maps legacy names to the names written on disk (legacy or canonical)."""

    def __init__(self, out, style):
        if style not in ("legacy", "canonical"):
            raise ValueError("names must be legacy or canonical")
        self.out = out
        self.style = style

    def name(self, legacy):
        return canonical(legacy) if self.style == "canonical" else legacy

    def path(self, legacy):
        p = os.path.join(self.out, self.name(legacy))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p


def expected_sizes(nt, crop, frames):
    """Exact byte size of each fixed-format member (legacy names)."""
    return {
        "pooled64.f16": nt * POOLED_PER_FRAME * 2,
        "P.f16": nt * 3 * crop * crop * 2,
        "fs_red.f16": nt * FS_PER_FRAME * 2,
        "M.f32": nt * 6 * 4,
        "mask_512.u8": crop * crop,
        "drive/xs.f32": frames * KP_PER_FRAME * 4,
        "drive/xd.f32": frames * KP_PER_FRAME * 4,
        "drive/si.i32": frames * 4,
        "xs_target.bin": nt * KP_PER_FRAME * 4,
    }
