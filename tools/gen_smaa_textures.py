#!/usr/bin/env python3
# Writes the SMAA look-up textures into <output>/ (the modules' assets/textures/smaa/ folder), deterministically:
#   area_tex.tga    160 x 560, red = area above, green = area below the revectorised edge (blue unused, 0);
#                   seven 80-row slabs, one per sub-sample offset; in each slab the left 80 columns hold the
#                   orthogonal patterns (16 x 16 tiles, distances compressed quadratically), the right 80 the
#                   diagonal ones (20 x 20 tiles, five offsets only).
#   search_tex.tga  64 x 16 grey: 127 x the distance to add after the last step of a horizontal edge search,
#                   indexed by the bilinearly fetched edge pair (left half: searches to the left, right half:
#                   to the right), cropped to the rows that can be non-zero and flipped vertically.
# Both are uncompressed TGA files with a top-left origin. Runs in a few seconds with numpy.
import sys

import numpy as np

from generated_files import write_generated_files

SIZE_ORTHO = 16       # distances per orthogonal tile side
SIZE_DIAG = 20        # distances per diagonal tile side
SAMPLES_DIAG = 30     # sub-samples per side when measuring a diagonal area
SMOOTH_MAX_DISTANCE = 32
OFFSETS_ORTHO = [0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375]
OFFSETS_DIAG = [(0.0, 0.0), (0.25, -0.25), (-0.25, 0.25), (0.125, -0.125), (-0.125, 0.125)]
AREA_WIDTH, AREA_HEIGHT = 2 * 5 * SIZE_ORTHO, len(OFFSETS_ORTHO) * 5 * SIZE_ORTHO  # 160 x 560

# Tile of each pattern: the crossing-edge codes at its two ends (0 none, 1 up, 3 down, 4 both for orthogonal
# patterns; 0..3 for diagonal ones), which is where the shader finds it.
EDGES_ORTHO = [(0, 0), (3, 0), (0, 3), (3, 3), (1, 0), (4, 0), (1, 3), (4, 3),
               (0, 1), (3, 1), (0, 4), (3, 4), (1, 1), (4, 1), (1, 4), (4, 4)]
EDGES_DIAG = [(0, 0), (1, 0), (0, 2), (1, 2), (2, 0), (3, 0), (2, 2), (3, 2),
              (0, 1), (1, 1), (0, 3), (1, 3), (2, 1), (3, 1), (2, 3), (3, 3)]


def lerp(a, b, t):
    return a + (b - a) * t


# ---- orthogonal patterns ----

def area_under(p1, p2, x):
    """Area between the line p1->p2 and the axis over the pixel x..x+1, as (above, below)."""
    dx, dy = p2[0] - p1[0], p2[1] - p1[1]
    x1, x2 = float(x), x + 1.0
    y1 = p1[1] + dy * (x1 - p1[0]) / dx
    y2 = p1[1] + dy * (x2 - p1[0]) / dx
    inside = (p1[0] <= x1 < p2[0]) or (p1[0] < x2 <= p2[0])
    if not inside:
        return np.array([0.0, 0.0])
    trapezoid = (np.copysign(1.0, y1) == np.copysign(1.0, y2)) or abs(y1) < 1e-4 or abs(y2) < 1e-4
    if trapezoid:
        a = (y1 + y2) / 2.0
        return np.array([abs(a), 0.0]) if a < 0 else np.array([0.0, abs(a)])
    # The line crosses the axis inside the pixel: two triangles.
    xc = -p1[1] * dx / dy + p1[0]
    frac = xc - np.floor(xc)
    a1 = y1 * frac / 2.0 if xc > p1[0] else 0.0
    a2 = y2 * (1.0 - frac) / 2.0 if xc < p2[0] else 0.0
    a = a1 if abs(a1) > abs(a2) else -a2
    return np.array([abs(a1), abs(a2)]) if a < 0 else np.array([abs(a2), abs(a1)])


def smooth_area(d, a1, a2):
    """Softens short U-shaped patterns."""
    b1 = np.sqrt(a1 * 2.0) * 0.5
    b2 = np.sqrt(a2 * 2.0) * 0.5
    p = min(max(d / float(SMOOTH_MAX_DISTANCE), 0.0), 1.0)
    return lerp(b1, a1, p), lerp(b2, a2, p)


def area_ortho(pattern, left, right, offset):
    d = left + right + 1
    o1 = 0.5 + offset        # height of an end that turns up
    o2 = 0.5 + offset - 1.0  # height of an end that turns down
    zero = np.array([0.0, 0.0])
    if pattern in (0, 5, 10, 15):
        return zero
    if pattern == 1:
        return area_under((0, o2), (d / 2.0, 0), left) if left <= right else zero
    if pattern == 2:
        return area_under((d / 2.0, 0), (d, o2), left) if left >= right else zero
    if pattern == 3:
        a1, a2 = smooth_area(d, area_under((0, o2), (d / 2.0, 0), left), area_under((d / 2.0, 0), (d, o2), left))
        return a1 + a2
    if pattern == 4:
        return area_under((0, o1), (d / 2.0, 0), left) if left <= right else zero
    if pattern == 6:
        if abs(offset) > 0:
            a1 = area_under((0, o1), (d, o2), left)
            a2 = area_under((0, o1), (d / 2.0, 0), left) + area_under((d / 2.0, 0), (d, o2), left)
            return (a1 + a2) / 2.0
        return area_under((0, o1), (d, o2), left)
    if pattern == 7:
        return area_under((0, o1), (d, o2), left)
    if pattern == 8:
        return area_under((d / 2.0, 0), (d, o1), left) if left >= right else zero
    if pattern == 9:
        if abs(offset) > 0:
            a1 = area_under((0, o2), (d, o1), left)
            a2 = area_under((0, o2), (d / 2.0, 0), left) + area_under((d / 2.0, 0), (d, o1), left)
            return (a1 + a2) / 2.0
        return area_under((0, o2), (d, o1), left)
    if pattern == 11:
        return area_under((0, o2), (d, o1), left)
    if pattern == 12:
        a1, a2 = smooth_area(d, area_under((0, o1), (d / 2.0, 0), left), area_under((d / 2.0, 0), (d, o1), left))
        return a1 + a2
    if pattern == 13:
        return area_under((0, o2), (d, o1), left)
    if pattern == 14:
        return area_under((0, o1), (d, o2), left)
    raise ValueError(pattern)


# ---- diagonal patterns ----

_GRID = np.arange(SAMPLES_DIAG, dtype=np.float64) / (SAMPLES_DIAG - 1)
_SX, _SY = np.meshgrid(_GRID, _GRID, indexing="ij")


def covered(p1, p2, pixel):
    """Fraction of the pixel's sub-samples on the positive side of the line p1->p2."""
    if p1 == p2:
        return 1.0
    x = pixel[0] + _SX
    y = pixel[1] + _SY
    xm, ym = (p1[0] + p2[0]) / 2.0, (p1[1] + p2[1]) / 2.0
    a = p2[1] - p1[1]
    b = p1[0] - p2[0]
    return float(np.count_nonzero(a * (x - xm) + b * (y - ym) > 0)) / (SAMPLES_DIAG * SAMPLES_DIAG)


def area_diag_line(pattern, p1, p2, left, offset):
    e1, e2 = EDGES_DIAG[pattern]
    if e1 > 0:
        p1 = (p1[0] + offset[0], p1[1] + offset[1])
    if e2 > 0:
        p2 = (p2[0] + offset[0], p2[1] + offset[1])
    a1 = covered(p1, p2, (1 + left, 0 + left))
    a2 = covered(p1, p2, (1 + left, 1 + left))
    return np.array([1.0 - a1, a2])


# The two candidate lines of each diagonal pattern (the ends of diagonal patterns are not known, so most are
# the mean of two possibilities); start and end points are given relative to d.
DIAG_LINES = {
    0: [((1, 1), (1, 1)), ((1, 0), (1, 0))],
    1: [((1, 0), (0, 0)), ((1, 0), (1, 0))],
    2: [((0, 0), (1, 0)), ((1, 0), (1, 0))],
    3: [((1, 0), (1, 0))],
    4: [((1, 1), (0, 0)), ((1, 1), (1, 0))],
    5: [((1, 1), (0, 0)), ((1, 0), (1, 0))],
    6: [((1, 1), (1, 0))],
    7: [((1, 1), (1, 0)), ((1, 0), (1, 0))],
    8: [((0, 0), (1, 1)), ((1, 0), (1, 1))],
    9: [((1, 0), (1, 1))],
    10: [((0, 0), (1, 1)), ((1, 0), (1, 0))],
    11: [((1, 0), (1, 1)), ((1, 0), (1, 0))],
    12: [((1, 1), (1, 1))],
    13: [((1, 1), (1, 1)), ((1, 0), (1, 1))],
    14: [((1, 1), (1, 1)), ((1, 1), (1, 0))],
    15: [((1, 1), (1, 1)), ((1, 0), (1, 0))],
}


def area_diag(pattern, left, right, offset):
    d = left + right + 1
    total = np.array([0.0, 0.0])
    lines = DIAG_LINES[pattern]
    for start, end in lines:
        # start = (x, y); end = (x + d, y + d) with the listed small offsets
        total += area_diag_line(pattern, start, (end[0] + d, end[1] + d), left, offset)
    return total / len(lines)


# ---- the textures ----

def area_texture():
    tex = np.zeros((AREA_HEIGHT, AREA_WIDTH, 2), dtype=np.float64)
    slab = 5 * SIZE_ORTHO
    for s, offset in enumerate(OFFSETS_ORTHO):
        for pattern in range(16):
            e1, e2 = EDGES_ORTHO[pattern]
            for y in range(SIZE_ORTHO):
                for x in range(SIZE_ORTHO):
                    # Texel (x, y) of a tile answers the distances x^2 (left) and y^2 (right).
                    tex[s * slab + e2 * SIZE_ORTHO + y, e1 * SIZE_ORTHO + x] = area_ortho(pattern, x * x, y * y, offset)
    for s, offset in enumerate(OFFSETS_DIAG):
        for pattern in range(16):
            e1, e2 = EDGES_DIAG[pattern]
            for y in range(SIZE_DIAG):
                for x in range(SIZE_DIAG):
                    tex[s * slab + e2 * SIZE_DIAG + y, slab + e1 * SIZE_DIAG + x] = area_diag(pattern, x, y, offset)
    return np.clip(np.round(tex * 255.0), 0, 255).astype(np.uint8)


def bilinear_fetch(e):
    """The value a bilinear fetch at (-0.25, -0.125) from the current pixel [3] reads from edges e[0..3]:
       e[0] e[1] on the row above, e[2] e[3] on the current row."""
    return lerp(lerp(e[0], e[1], 0.75), lerp(e[2], e[3], 0.75), 0.875)


def delta_left(left, top):
    d = 0
    if top[3] == 1:
        d += 1
    if d == 1 and top[2] == 1 and left[1] != 1 and left[3] != 1:
        d += 1
    return d


def delta_right(left, top):
    d = 0
    if top[3] == 1 and left[1] != 1 and left[3] != 1:
        d += 1
    if d == 1 and top[2] == 1 and left[0] != 1 and left[2] != 1:
        d += 1
    return d


def search_texture():
    edges = {}
    for code in range(16):
        e = [(code >> 3) & 1, (code >> 2) & 1, (code >> 1) & 1, code & 1]
        edges[int(round(bilinear_fetch(e) * 32))] = e
    full = np.zeros((33, 66), dtype=np.uint8)
    for x in range(33):
        for y in range(33):
            if x in edges and y in edges:
                full[y, x] = 127 * delta_left(edges[x], edges[y])
                full[y, x + 33] = 127 * delta_right(edges[x], edges[y])
    # Rows below 17 (no edge at the current pixel) and the last two columns are always zero.
    assert not full[:17].any() and not full[:, 64:].any()
    return np.ascontiguousarray(full[17:33, 0:64][::-1])


def tga(pixels):
    """Uncompressed TGA, top-left origin: 8-bit grey for 2D arrays, 24-bit for (h, w, 3) (stored BGR)."""
    h, w = pixels.shape[:2]
    grey = pixels.ndim == 2
    header = bytes([0, 0, 3 if grey else 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, w & 255, w >> 8, h & 255, h >> 8,
                    8 if grey else 24, 0x20])
    body = pixels if grey else pixels[:, :, ::-1]
    return header + np.ascontiguousarray(body).tobytes()


def generated_files():
    area = area_texture()
    rgb = np.zeros((AREA_HEIGHT, AREA_WIDTH, 3), dtype=np.uint8)
    rgb[:, :, :2] = area
    return {"area_tex.tga": tga(rgb), "search_tex.tga": tga(search_texture())}


if __name__ == "__main__":
    sys.exit(write_generated_files("gen_smaa_textures.py", generated_files))
