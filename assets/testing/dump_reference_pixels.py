"""Test tool: decodes images with an independent decoder (Pillow) and writes each one's 8-bit RGBA pixels.

Usage: dump_reference_pixels.py OUT_DIR IMAGE...  For every IMAGE, OUT_DIR/<index>.rgba holds the width and
height as two little-endian u32, then width x height x 4 bytes, rows from the top. 16-bit samples are reduced
to their high byte; the tRNS key of low-depth grey PNGs is scaled like the samples. An image Pillow cannot decode gets no file.
"""
import struct
import sys

import numpy as np
from PIL import Image


def png_grey_depth(path):
    """Bit depth of a grey PNG (colour type 0), else None."""
    with open(path, "rb") as f:
        head = f.read(26)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[25] != 0:
        return None
    return head[24]


def rgba8(img, path):
    depth = png_grey_depth(path)
    key = img.info.get("transparency")
    if img.mode == "L" and depth is not None and depth < 8 and isinstance(key, int):
        # Pillow keeps the tRNS grey value at the file's bit depth while the samples are scaled to 8 bits:
        # scale the key the same way so the transparent texels are found.
        grey = np.array(img, dtype=np.uint8)
        scaled = key * (255 // ((1 << depth) - 1))
        alpha = np.where(grey == scaled, 0, 255).astype(np.uint8)
        return np.dstack([grey, grey, grey, alpha])
    if img.mode in ("I;16", "I;16B", "I;16L", "I"):
        # 16-bit grey: high byte of each sample; a tRNS grey value makes those texels transparent.
        grey = np.array(img, dtype=np.uint32)
        alpha = np.full(grey.shape, 255, dtype=np.uint8)
        key = img.info.get("transparency")
        if isinstance(key, int):
            alpha[grey == key] = 0
        g8 = (grey >> 8).astype(np.uint8)
        return np.dstack([g8, g8, g8, alpha])
    return np.array(img.convert("RGBA"), dtype=np.uint8)


def main():
    out_dir = sys.argv[1]
    for index, path in enumerate(sys.argv[2:]):
        try:
            with Image.open(path) as img:
                img.load()
                pixels = rgba8(img, path)
        except Exception:  # a file Pillow refuses gets no reference
            continue
        h, w = pixels.shape[0], pixels.shape[1]
        with open(f"{out_dir}/{index}.rgba", "wb") as f:
            f.write(struct.pack("<II", w, h))
            f.write(np.ascontiguousarray(pixels).tobytes())


if __name__ == "__main__":
    main()
