"""A drawn face: one analytic picture sampled both for the full target frames and for
the face crops, so that a crop pasted back through its transform lands on the face.

Coordinates are canvas pixels (x right, y down). Face-local coordinates (fx, fy) are
the canvas offset from the face centre divided by the face's half width and half height.
"""
import math

import numpy as np

KP_ROWS = 21

# 21 keypoints on face features, face-local (fx, fy) and a depth z.
# Rows 11, 13 (lips) and 16 (chin) follow the mouth opening; rows 4 to 7 the eyes.
_KP_FACE = np.array([
    (-0.58, -0.40, -0.03),  # 0 left brow, outer
    (-0.18, -0.42, -0.04),  # 1 left brow, inner
    (0.18, -0.42, -0.04),   # 2 right brow, inner
    (0.58, -0.40, -0.03),   # 3 right brow, outer
    (-0.56, -0.16, -0.02),  # 4 left eye, outer corner
    (-0.20, -0.16, -0.03),  # 5 left eye, inner corner
    (0.20, -0.16, -0.03),   # 6 right eye, inner corner
    (0.56, -0.16, -0.02),   # 7 right eye, outer corner
    (0.00, -0.14, -0.08),   # 8 nose bridge
    (0.00, 0.22, -0.15),    # 9 nose tip
    (-0.32, 0.50, -0.05),   # 10 mouth, left corner
    (0.00, 0.45, -0.07),    # 11 upper lip
    (0.32, 0.50, -0.05),    # 12 mouth, right corner
    (0.00, 0.55, -0.07),    # 13 lower lip
    (-0.96, 0.05, 0.10),    # 14 jaw, left
    (-0.72, 0.68, 0.06),    # 15 jaw, lower left
    (0.00, 0.98, 0.02),     # 16 chin
    (0.72, 0.68, 0.06),     # 17 jaw, lower right
    (0.96, 0.05, 0.10),     # 18 jaw, right
    (-0.60, 0.24, 0.00),    # 19 left cheek
    (0.60, 0.24, 0.00),     # 20 right cheek
], dtype=np.float64)

MOUTH_Y = 0.50
MOUTH_HALF_W = 0.32
MOUTH_CLOSED = 0.04
MOUTH_OPEN_GAIN = 0.14
EYE_Y = -0.16
EYE_X = 0.38
EYE_RX = 0.17
EYE_RY = 0.085

SKIN = (0.87, 0.70, 0.58)
SKIN_SHADE = (0.74, 0.55, 0.45)
BROW = (0.30, 0.20, 0.14)
EYE_WHITE = (0.96, 0.96, 0.94)
IRIS = (0.20, 0.32, 0.45)
LIP = (0.70, 0.28, 0.30)
MOUTH_INSIDE = (0.25, 0.06, 0.08)


class FaceFrame:
    """Where the face of one frame sits and how it looks."""

    def __init__(self, cx, cy, rx, ry, mouth_open, blink):
        self.cx, self.cy, self.rx, self.ry = cx, cy, rx, ry
        self.mouth_open = mouth_open  # 0 closed .. 1 wide open
        self.blink = blink            # 1 open eyes .. 0 closed


def face_frames(nt, width, height, rng):
    """A short take: the head sways a little and the mouth and eyes move per frame."""
    ry = 0.30 * height
    rx = min(0.75 * ry, 0.4 * width)
    phase = rng.uniform(0.0, 2.0 * math.pi, size=3)
    out = []
    for i in range(nt):
        t = 2.0 * math.pi * i / max(nt, 1)
        cx = width * 0.5 + 0.03 * width * math.sin(t + phase[0])
        cy = height * 0.5 + 0.02 * height * math.sin(t + phase[1])
        mouth = 0.5 + 0.5 * math.sin(3.0 * t + phase[2])
        blink = 0.25 if i % 7 == 6 else 1.0
        out.append(FaceFrame(cx, cy, rx, ry, mouth, blink))
    return out


def crop_transform(face, crop):
    """Paste transform (a, b, c, d, e, f) on the canvas: crop pixel (u, v) -> canvas point.

    The crop is an axis-aligned square around the face; scale and offsets are rounded to
    1/16 pixel so the transform is exact in float and simple to reason about in tests.
    """
    side = 2.4 * face.ry
    scale = max(round(side / crop * 16.0), 1) / 16.0
    c = round((face.cx - 0.5 * crop * scale) * 16.0) / 16.0
    f = round((face.cy - 0.5 * crop * scale) * 16.0) / 16.0
    return (scale, 0.0, c, 0.0, scale, f)


def keypoints(face, M, crop):
    """21 x 3 keypoints, x and y normalised to -1..1 across the crop (pixel centres at
    (2u + 1) / crop - 1, as GridSample with align_corners 0 reads them)."""
    kp = _KP_FACE.copy()
    opening = MOUTH_OPEN_GAIN * face.mouth_open
    kp[11, 1] -= 0.3 * opening
    kp[13, 1] += opening
    kp[16, 1] += 0.5 * opening
    eye_close = (1.0 - face.blink) * EYE_RY * 0.5
    kp[4:8, 1] += eye_close
    X = face.cx + kp[:, 0] * face.rx
    Y = face.cy + kp[:, 1] * face.ry
    a, _, c, _, e, f = M
    u = (X - c) / a
    v = (Y - f) / e
    out = np.empty((KP_ROWS, 3), dtype=np.float32)
    out[:, 0] = (2.0 * u + 1.0) / crop - 1.0
    out[:, 1] = (2.0 * v + 1.0) / crop - 1.0
    out[:, 2] = kp[:, 2]
    return out


def background(xs, ys, width, height):
    """A soft gradient with faint diagonal stripes (so that misplacement shows), on the
    grid of canvas columns xs and rows ys."""
    X = xs[None, :].astype(np.float32)
    Y = ys[:, None].astype(np.float32)
    stripes = np.float32(0.04) * np.sin((X + Y) * np.float32(2.0 * math.pi / 24.0))
    gx = X / np.float32(max(width, 1))
    gy = Y / np.float32(max(height, 1))
    return np.stack([0.25 + 0.20 * gy + stripes,
                     0.35 + 0.15 * gx + stripes,
                     0.55 - 0.15 * gy + stripes], axis=-1).astype(np.float32)


class _Canvas:
    """An image over an axis-aligned grid of canvas points; layers touch only their box."""

    def __init__(self, img, xs, ys, face, px):
        self.img, self.face, self.px = img, face, px
        self.fx = ((xs - face.cx) / face.rx).astype(np.float32)
        self.fy = ((ys - face.cy) / face.ry).astype(np.float32)
        self.unit = min(face.rx, face.ry)
        self.margin_x = 2.0 * px / face.rx
        self.margin_y = 2.0 * px / face.ry

    def _span(self, coords, lo, hi):
        i0, i1 = np.searchsorted(coords, [lo, hi])
        return int(i0), int(i1)

    def sd(self, x0, y0, ax, ay):
        """Box and signed distance (output pixels are px canvas pixels) of an ellipse
        in face-local units."""
        c0, c1 = self._span(self.fx, x0 - ax - self.margin_x, x0 + ax + self.margin_x)
        r0, r1 = self._span(self.fy, y0 - ay - self.margin_y, y0 + ay + self.margin_y)
        fx = self.fx[None, c0:c1]
        fy = self.fy[r0:r1, None]
        r = np.sqrt(((fx - x0) / ax) ** 2 + ((fy - y0) / ay) ** 2)
        return (r0, r1, c0, c1), (r - 1.0) * (min(ax, ay) * self.unit)

    def over(self, colour, box, sd, opacity=1.0):
        """Blends a colour where sd < 0, anti-aliased over one output pixel."""
        r0, r1, c0, c1 = box
        if r0 >= r1 or c0 >= c1:
            return
        a = (np.clip(0.5 - sd / self.px, 0.0, 1.0) * opacity)[..., None].astype(np.float32)
        block = self.img[r0:r1, c0:c1]
        block *= 1.0 - a
        block += a * np.asarray(colour, dtype=np.float32)

    def ellipse(self, colour, x0, y0, ax, ay, opacity=1.0):
        box, sd = self.sd(x0, y0, ax, ay)
        self.over(colour, box, sd, opacity)


def draw(face, xs, ys, img, px):
    """Draws the face into img (rows ys x columns xs of canvas points, increasing) in
    place; px is the size of one output pixel in canvas pixels (anti-aliasing width)."""
    cv = _Canvas(img, xs, ys, face, px)
    cv.ellipse(SKIN, 0.0, 0.0, 1.0, 1.0)
    cv.ellipse(SKIN_SHADE, 0.0, 0.08, 0.08, 0.16, opacity=0.5)
    for side in (-1.0, 1.0):
        cv.ellipse(BROW, side * EYE_X, -0.41, 0.22, 0.045)
        eye_ry = max(EYE_RY * face.blink, 0.01)
        eye_box, eye_sd = cv.sd(side * EYE_X, EYE_Y, EYE_RX, eye_ry)
        cv.over(EYE_WHITE, eye_box, eye_sd)
        # The iris is cut by the eyelids: intersect with the eye (max of distances).
        (r0, r1, c0, c1), iris = cv.sd(side * EYE_X, EYE_Y, 0.07, 0.07)
        e0, e1, f0, f1 = eye_box
        b0, b1, d0, d1 = max(r0, e0), min(r1, e1), max(c0, f0), min(c1, f1)
        if b0 < b1 and d0 < d1:
            cut = np.maximum(iris[b0 - r0:b1 - r0, d0 - c0:d1 - c0],
                             eye_sd[b0 - e0:b1 - e0, d0 - f0:d1 - f0])
            cv.over(IRIS, (b0, b1, d0, d1), cut)
    half_h = MOUTH_CLOSED + MOUTH_OPEN_GAIN * 0.5 * face.mouth_open
    mouth_y = MOUTH_Y + MOUTH_OPEN_GAIN * 0.35 * face.mouth_open
    cv.ellipse(LIP, 0.0, mouth_y, MOUTH_HALF_W, half_h + 0.03)
    cv.ellipse(MOUTH_INSIDE, 0.0, mouth_y, MOUTH_HALF_W * 0.85, half_h)
    np.clip(img, 0.0, 1.0, out=img)
    return img


def draw_crop(face, M, size, crop, width, height):
    """The crop seen at size x size pixels (size = crop for P; smaller for a reduced copy),
    sampled at the canvas points the crop's pixels map to; H x W x 3 floats."""
    a, _, c, _, e, f = M
    step = crop / size
    u = (np.arange(size) + 0.5) * step - 0.5
    xs = a * u + c
    ys = e * u + f
    return draw(face, xs, ys, background(xs, ys, width, height), a * step)


def draw_frame(face, bg, width, height):
    """The full W x H frame: a copy of the background with the face drawn over it."""
    return draw(face, np.arange(width, dtype=np.float64), np.arange(height, dtype=np.float64),
                bg.copy(), 1.0)


def mask(face, M, crop):
    """Soft elliptical alpha over the face, 255 inside, falling to 0 before the border."""
    a = M[0]
    rx = min(1.08 * face.rx / a, 0.5 * crop)
    ry = min(1.04 * face.ry / a, 0.5 * crop)
    c = (crop - 1) * 0.5
    u = np.arange(crop, dtype=np.float64)
    rho = np.sqrt(((u[None, :] - c) / rx) ** 2 + ((u[:, None] - c) / ry) ** 2)
    alpha = np.clip((1.0 - rho) / 0.18, 0.0, 1.0)
    return np.rint(alpha * 255.0).astype(np.uint8)
