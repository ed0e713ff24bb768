"""Untrained renderer graphs from standard ONNX ops (opset 17, IR 8).

The warp renderer moves the source image by a smooth field: a Gaussian bump around each
driving keypoint carries that keypoint's displacement (driving - source); the field is
the bump-weighted mean of the displacements, sum(w d) / (sum(w) + eps), so moving every
keypoint by d moves the face by d, and it fades to zero away from the keypoints. The
field is subtracted from an identity sampling grid fed to GridSample (bilinear, border
padding, align_corners 0). With equal keypoint sets the grid is exactly the identity.
A small term from the pooled features (mean x 0.01) is added, so they reach the output.

Cost layers (cost_layers=N > 0) make the warp graph dearer to run without changing what it
shows: the warped crop is lifted to COST_CHANNELS channels by a 3x3 Conv, goes through N
dependent 3x3 Conv + Tanh layers, is brought back to 3 channels by a 1x1 Conv and added to
the output times COST_GAIN. Every layer feeds the output, so no runtime can drop one, and
Tanh keeps the chain bounded whatever N is. The weights are fixed, so graphs are repeatable.

The probe renderer copies its inputs to the output so tests can read them back:
  rgb[b, 0, :, :] = pooled[b, 0, 0, 0]
  rgb[b, 1, :, :] = image[b, 0, 0, 0]       (P_rgb, or fs_red for FeatSynth)
  rgb[b, 2] flattened: [0, 63) the source keypoints, [63, 126) the driving ones, rest 0.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
KP_ROWS = 21
POOLED_SHAPE = (64, 32, 32)
FS_SHAPE = (64, 64, 64)
WARP_SIGMA = 0.2
WARP_EPS = 0.05
POOLED_GAIN = 0.01
COST_CHANNELS = 16
COST_GAIN = 1e-4

# Input names of the two graph families, by role.
NAMES = {
    "m4b": {"pooled": "pooled64", "image": "P_rgb", "kd": "kp_driving", "ks": "kp_source"},
    "featsynth": {"pooled": "pooled", "image": "fs_red", "kd": "kd", "ks": "ks"},
}

# Contract variants: each bends one declared input or output away from the contract.
VARIANTS = {
    "probe": "output reveals the inputs (see module doc)",
    "ks22": "source keypoints declared with 22 rows",
    "ks20": "source keypoints declared with 20 rows",
    "ksfree": "source keypoints with a symbolic row count",
    "kd22": "driving keypoints declared with 22 rows",
    "kd20": "driving keypoints declared with 20 rows",
    "kdfree": "driving keypoints with a symbolic row count",
    "pooled_free_batch": "pooled input with a symbolic batch",
    "pooled_rank3": "pooled input of rank 3 [B, 64, 1024]",
    "no_pooled": "no pooled input at all",
    "renamed": "every input renamed (suffix _in)",
    "rgb_renamed": "output named out instead of rgb",
}


class _Builder:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def const(self, stem, array):
        n = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def ints(self, stem, values):
        return self.const(stem, np.asarray(values, dtype=np.int64))

    def op(self, op_type, inputs, stem=None, **attrs):
        out = self.name(stem or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def slice(self, x, starts, ends, axes):
        return self.op("Slice", [x, self.ints("starts", starts), self.ints("ends", ends),
                                 self.ints("axes", axes)])


def check_variants(variants):
    vs = set(variants or ())
    unknown = vs - set(VARIANTS)
    if unknown:
        raise ValueError("unknown graph variant(s): " + ", ".join(sorted(unknown)))
    return vs


def _kp_rows(vs, role):
    if role + "22" in vs:
        return 22
    if role + "20" in vs:
        return 20
    if role + "free" in vs:
        return "K"
    return KP_ROWS


def _rows_to_contract(g, x, rows):
    """Bring a keypoint input declared with other rows back to 21 (slice or zero pad),
    so a graph with a bent declaration still computes."""
    if rows == KP_ROWS:
        return x
    if isinstance(rows, int) and rows < KP_ROWS:
        return g.op("Pad", [x, g.ints("pads", [0, 0, 0, 0, KP_ROWS - rows, 0])])
    return g.slice(x, [0], [KP_ROWS], [1])


def renderer_graph(family, batch, crop, variants=(), cost_layers=0):
    """ModelProto of one renderer graph with a fixed batch; cost_layers adds that many
    dependent Conv layers to the warp (see module doc)."""
    if family not in NAMES:
        raise ValueError("unknown graph family: " + family)
    if batch < 1:
        raise ValueError("batch must be >= 1")
    if not isinstance(cost_layers, int) or isinstance(cost_layers, bool) or cost_layers < 0:
        raise ValueError("cost_layers must be an integer >= 0")
    if crop * crop < 2 * KP_ROWS * 3:
        raise ValueError("crop too small for the probe layout")
    vs = check_variants(variants)
    if cost_layers and "probe" in vs:
        raise ValueError("cost layers apply to the warp graph, not the probe")
    names = dict(NAMES[family])
    if "renamed" in vs:
        names = {k: v + "_in" for k, v in names.items()}
    g = _Builder()
    inputs = []

    pooled = None
    if "no_pooled" not in vs:
        pooled_batch = "B" if "pooled_free_batch" in vs else batch
        shape = [pooled_batch, 64, 1024] if "pooled_rank3" in vs else [pooled_batch, *POOLED_SHAPE]
        inputs.append(helper.make_tensor_value_info(names["pooled"], TensorProto.FLOAT, shape))
        pooled = names["pooled"]
        if "pooled_rank3" in vs:
            pooled = g.op("Reshape", [pooled, g.ints("shape", [-1, *POOLED_SHAPE])])

    image_shape = [batch, 3, crop, crop] if family == "m4b" else [batch, *FS_SHAPE]
    inputs.append(helper.make_tensor_value_info(names["image"], TensorProto.FLOAT, image_shape))
    kp = {}
    for role in ("kd", "ks"):
        rows = _kp_rows(vs, role)
        inputs.append(helper.make_tensor_value_info(names[role], TensorProto.FLOAT, [batch, rows, 3]))
        kp[role] = _rows_to_contract(g, names[role], rows)

    out_name = "out" if "rgb_renamed" in vs else "rgb"
    if "probe" in vs:
        _probe(g, pooled, names["image"], kp, crop, out_name)
    else:
        image = names["image"]
        if family == "featsynth":
            image = g.op("Resize", [g.slice(image, [0], [3], [1]), "", "",
                                    g.ints("sizes", [batch, 3, crop, crop])],
                         mode="linear", coordinate_transformation_mode="half_pixel")
        _warp(g, pooled, image, kp, crop, out_name, cost_layers)

    output = helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [batch, 3, crop, crop])
    graph = helper.make_graph(g.nodes, "renderer_" + family, inputs, [output], g.inits)
    model = helper.make_model(graph, producer_name="bundlegen",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    return model


def _warp(g, pooled, image, kp, crop, out_name, cost_layers=0):
    # Pixel centres of a crop row/column in normalised coordinates (align_corners 0).
    centres = ((2.0 * np.arange(crop) + 1.0) / crop - 1.0).astype(np.float32)
    gline = g.const("centres", centres.reshape(1, 1, crop))    # [1, 1, C]: x along the row
    gcol = g.const("centres_col", centres.reshape(1, crop, 1))  # [1, C, 1]: y down the column
    kd_xy = g.slice(kp["kd"], [0], [2], [2])
    d = g.op("Sub", [kd_xy, g.slice(kp["ks"], [0], [2], [2])])  # [B, 21, 2]
    neg_inv_2s2 = g.const("neg_inv_2s2", np.float32(-1.0 / (2.0 * WARP_SIGMA * WARP_SIGMA)))

    def bump(axis):
        centre = g.slice(kd_xy, [axis], [axis + 1], [2])  # [B, 21, 1]
        diff = g.op("Sub", [gline, centre])                 # [B, 21, C]
        return g.op("Exp", [g.op("Mul", [g.op("Mul", [diff, diff]), neg_inv_2s2])])

    wx = bump(0)
    wy = bump(1)
    # sum_k wy[b, k, y] * d[b, k] * wx[b, k, x] as one MatMul per axis, over the weight sum.
    weight = g.op("MatMul", [g.op("Transpose", [wy], perm=[0, 2, 1]), wx])  # [B, C, C]
    denom = g.op("Add", [weight, g.const("eps", np.float32(WARP_EPS))])
    fields = []
    for axis in (0, 1):
        dk = g.slice(d, [axis], [axis + 1], [2])
        lhs = g.op("Transpose", [g.op("Mul", [wy, dk])], perm=[0, 2, 1])
        fields.append(g.op("Div", [g.op("MatMul", [lhs, wx]), denom]))
    gx = g.op("Unsqueeze", [g.op("Sub", [gline, fields[0]]), g.ints("axes", [3])])
    gy = g.op("Unsqueeze", [g.op("Sub", [gcol, fields[1]]), g.ints("axes", [3])])
    grid = g.op("Concat", [gx, gy], axis=3)
    warped = g.op("GridSample", [image, grid], mode="bilinear", padding_mode="border",
                  align_corners=0)
    if cost_layers:
        warped = _cost_chain(g, warped, cost_layers)
    if pooled is None:
        g.nodes.append(helper.make_node("Identity", [warped], [out_name]))
        return
    mean = g.op("ReduceMean", [pooled], axes=[1, 2, 3], keepdims=1)
    term = g.op("Mul", [mean, g.const("pooled_gain", np.float32(POOLED_GAIN))])
    g.nodes.append(helper.make_node("Add", [warped, term], [out_name]))


def _cost_chain(g, x, layers):
    """x + COST_GAIN * chain(x): lift, `layers` dependent Conv + Tanh, reduce."""
    rng = np.random.default_rng(1234)
    c = COST_CHANNELS

    def conv(h, cout, cin, k):
        # Unit-variance pre-activations, so Tanh neither saturates nor fades along the chain.
        w = (rng.standard_normal((cout, cin, k, k)) / np.sqrt(cin * k * k)).astype(np.float32)
        b = (0.1 * rng.standard_normal(cout)).astype(np.float32)
        p = k // 2
        return g.op("Conv", [h, g.const("cost_w", w), g.const("cost_b", b)], kernel_shape=[k, k],
                    pads=[p, p, p, p])

    h = g.op("Tanh", [conv(x, c, 3, 3)])
    for _ in range(layers):
        h = g.op("Tanh", [conv(h, c, c, 3)])
    r = conv(h, 3, c, 1)
    return g.op("Add", [x, g.op("Mul", [r, g.const("cost_gain", np.float32(COST_GAIN))])])


def _probe(g, pooled, image, kp, crop, out_name):
    plane = g.ints("plane", [1, 1, crop, crop])
    first_image = g.slice(image, [0, 0, 0], [1, 1, 1], [1, 2, 3])  # [B, 1, 1, 1]
    if pooled is None:
        first_pooled = g.op("Mul", [first_image, g.const("zero", np.float32(0.0))])
    else:
        first_pooled = g.slice(pooled, [0, 0, 0], [1, 1, 1], [1, 2, 3])
    ch0 = g.op("Expand", [first_pooled, plane])
    ch1 = g.op("Expand", [first_image, plane])
    flat = [g.op("Reshape", [kp[r], g.ints("flat", [-1, KP_ROWS * 3])]) for r in ("ks", "kd")]
    both = g.op("Concat", flat, axis=1)  # [B, 126]
    padded = g.op("Pad", [both, g.ints("pads", [0, 0, 0, crop * crop - 2 * KP_ROWS * 3])])
    ch2 = g.op("Reshape", [padded, g.ints("plane_shape", [-1, 1, crop, crop])])
    g.nodes.append(helper.make_node("Concat", [ch0, ch1, ch2], [out_name], axis=1))


def save(model, path):
    onnx.save_model(model, path)
