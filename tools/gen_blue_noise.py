#!/usr/bin/env python3
# Writes the renderer's blue-noise tables into <output>/ (the modules' assets/noise/ folder), deterministically:
#   rank1_sequence.bin              4096 points of a 10-dimensional rank-1 lattice sequence, float32, point-major
#   scrambling_key_<n>spp.bin       n = 1, 2, 4, ..., 256: 128 x 128 x 2 uint32 scrambling keys
# The sequence is x(i, d) = frac(radical_inverse_2(i) * z[d]); its first 2^k points form a rank-1 lattice for
# every k, and the generator z is chosen component by component for all those lattices at once. The keys
# shift each pixel's points (one key per dimension parity) so that, for n samples, the per-pixel error of a
# step integrand in any one dimension is a monotone function of a void-and-cluster blue-noise mask: the key
# of pixel (u, v) is (mask(u, v) + r) / n with r a random integer below n, since the first n points project
# onto the grid j / n and only frac(n * key) moves that error. Runs in a few seconds with numpy.
import sys

import numpy as np

from generated_files import write_generated_files

TILE = 128
POINTS = 4096
DIMENSIONS = 10
TABLES = 9


def radical_inverse_bits(count, bits):
    """Bit-reversed indices: radical_inverse_2(i) * 2^bits for i < count."""
    i = np.arange(count, dtype=np.int64)
    out = np.zeros(count, dtype=np.int64)
    for b in range(bits):
        out |= ((i >> b) & 1) << (bits - 1 - b)
    return out


def bernoulli2(x):
    return x * x - x + 1.0 / 6.0


def rank1_generator():
    """Component-by-component generator of the embedded lattices of 2^k points, k = 1..12 (product weights)."""
    levels = [1 << k for k in range(1, 13)]
    weights = [0.8 ** d for d in range(DIMENSIONS)]
    products = [np.ones(n) for n in levels]
    z = []
    candidates = np.arange(1, POINTS, 2, dtype=np.int64)
    for d in range(DIMENSIONS):
        if d == 0:
            best = 1
        else:
            score = np.zeros(candidates.size)
            for n, prod in zip(levels, products):
                j = np.arange(n, dtype=np.int64)
                x = ((j[None, :] * (candidates[:, None] % n)) % n) / n
                term = 1.0 + weights[d] * 2.0 * np.pi ** 2 * bernoulli2(x)
                error = (term * prod[None, :]).mean(axis=1) - 1.0
                score += np.log(np.maximum(error, 1e-300))
            best = int(candidates[np.argmin(score)])
        z.append(best)
        for k, n in enumerate(levels):
            j = np.arange(n, dtype=np.int64)
            products[k] = products[k] * (1.0 + weights[d] * 2.0 * np.pi ** 2 * bernoulli2(((j * best) % n) / n))
    return z


def rank1_table():
    z = rank1_generator()
    rev = radical_inverse_bits(POINTS, 12)
    table = np.zeros((POINTS, DIMENSIONS), dtype=np.float32)
    for d in range(DIMENSIONS):
        table[:, d] = ((rev * z[d]) % POINTS).astype(np.float32) / np.float32(POINTS)  # exact in float32
    return table


def void_and_cluster(rng, sigma=1.9):
    """Rank mask of a 128 x 128 torus (values (rank + 0.5) / 16384) by void and cluster."""
    n = TILE * TILE
    d = np.minimum(np.arange(TILE), TILE - np.arange(TILE)).astype(np.float64)
    g = np.exp(-d * d / (2.0 * sigma * sigma))
    kernel = np.outer(g, g)
    tiled = np.tile(kernel, (2, 2))

    def kernel_at(flat):
        y, x = divmod(int(flat), TILE)
        return tiled[TILE - y:2 * TILE - y, TILE - x:2 * TILE - x]

    ones = n // 10
    pattern = np.zeros((TILE, TILE), dtype=bool)
    pattern.flat[rng.choice(n, ones, replace=False)] = True
    kernel_f = np.fft.rfft2(kernel)
    energy = np.fft.irfft2(np.fft.rfft2(pattern.astype(np.float64)) * kernel_f, s=(TILE, TILE))
    # Initial pattern: move the tightest cluster into the largest void until that is the same place.
    for _ in range(4 * n):
        cluster = int(np.argmax(np.where(pattern, energy, -np.inf)))
        pattern.flat[cluster] = False
        energy -= kernel_at(cluster)
        void = int(np.argmin(np.where(pattern, np.inf, energy)))
        pattern.flat[void] = True
        energy += kernel_at(void)
        if void == cluster:
            break
    ranks = np.zeros(n, dtype=np.int64)
    p = pattern.copy()
    e = energy.copy()
    for r in range(ones - 1, -1, -1):  # ranks below the initial count: remove tightest clusters
        cluster = int(np.argmax(np.where(p, e, -np.inf)))
        p.flat[cluster] = False
        e -= kernel_at(cluster)
        ranks[cluster] = r
    p = pattern
    e = energy
    for r in range(ones, n):  # the rest: fill the largest voids (the tightest clusters of the empty cells)
        void = int(np.argmin(np.where(p, np.inf, e)))
        p.flat[void] = True
        e += kernel_at(void)
        ranks[void] = r
    return ((ranks + 0.5) / n).reshape(TILE, TILE)


def scrambling_tables(masks, rng):
    tables = []
    for t in range(TABLES):
        n = 1 << t
        keys = np.zeros((TILE, TILE, 2), dtype=np.uint64)
        for parity in range(2):
            r = rng.integers(0, n, size=(TILE, TILE))
            value = (masks[parity] + r) / n
            keys[:, :, parity] = np.minimum(np.floor(value * 2.0 ** 32), 2.0 ** 32 - 1).astype(np.uint64)
        tables.append(keys.astype(np.uint32))  # entry ((u * 128 + v) * 2 + parity)
    return tables


def generated_files():
    rng = np.random.default_rng(20240613)
    masks = [void_and_cluster(rng), void_and_cluster(rng)]
    files = {"rank1_sequence.bin": rank1_table().astype("<f4").tobytes()}
    for t, keys in enumerate(scrambling_tables(masks, rng)):
        files["scrambling_key_%dspp.bin" % (1 << t)] = keys.astype("<u4").tobytes()
    return files


if __name__ == "__main__":
    sys.exit(write_generated_files("gen_blue_noise.py", generated_files))
