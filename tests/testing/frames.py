"""The moving test pattern of the encoder tests and the benchmark: smooth colour ramps that scroll with the
frame index, a bright square that travels across the frame, and a little fixed noise: (H, W, 3) uint8."""
import numpy as np


def moving_pattern(width, height, index):
    x = np.arange(width, dtype=np.float64)[None, :]
    y = np.arange(height, dtype=np.float64)[:, None]
    r = 128 + 100 * np.sin((x + 4 * index) / 37.0) * np.cos(y / 53.0)
    g = 128 + 100 * np.sin((y + 3 * index) / 29.0)
    b = 128 + 100 * np.cos((x - y + 5 * index) / 61.0)
    frame = np.stack(np.broadcast_arrays(r, g, b), axis=-1)
    size = max(8, min(width, height) // 6)
    sx = (index * 7) % max(1, width - size)
    sy = (index * 3) % max(1, height - size)
    frame[sy:sy + size, sx:sx + size] = (240, 220, 40)
    noise = np.random.default_rng(7).integers(-6, 7, size=(height, width, 3))
    return np.clip(frame + noise, 0, 255).astype(np.uint8)
