"""Soak run of the renderer module (not a timed test): a scene authored with the SDK (a ground and ten moving
boxes and spheres driven from CUDA memory, a light, a camera) is rendered for many frames in the loop a user
runs: update_scene_buffers with new rigid transforms, update, render_frame with the image fetched into Python.
Reports the resident memory at frames 1,000 and 10,000 (it should stay flat), and the slowest frame against the
median. Exit status 0 when every frame rendered and the run shut down cleanly.

Usage (from the repository root, after ./setup.sh):
  .venv/bin/python bindings/renderer/benchmark/renderer_soak.py [--frames 10000] [--size 64x48]"""
import argparse
import os
import pathlib
import subprocess
import sys
import textwrap

from renderer_module_bench import env_ours

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build"))
PACKAGE = pathlib.Path(os.environ.get("QOR_PYTHON_PACKAGE_DIR", BUILD / "python" / "qor"))

SOAK = r"""
import ctypes, math, os, statistics, sys, tempfile, time
sys.path.insert(0, PACKAGE)
sys.path.insert(0, EXAMPLES)
import numpy as np, torch
cuda = ctypes.CDLL("libcuda.so.1"); assert cuda.cuInit(0) == 0
import qor_py_renderer as qr
import qor_py_sdk as sdk
from render_scene import author_scene

folder = tempfile.mkdtemp(prefix="qor_soak_")
scene_path = os.path.join(folder, "scene.json")
author_scene(scene_path, W, H)
sdk.startup()
scene = sdk.SceneAsset(); sdk.import_scene_file(scene_path, scene)
items = []
for i in range(1, scene.instance_size()):
    inst = scene.get_instance(i)
    items.append((inst.uuid, inst.name, (inst.position.x, inst.position.y, inst.position.z)))
del scene, inst
sdk.shutdown()

ctx = ctypes.c_void_p(); dev = ctypes.c_int()
assert cuda.cuDeviceGet(ctypes.byref(dev), 0) == 0 and cuda.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev) == 0
assert cuda.cuCtxPushCurrent_v2(ctx) == 0
def alloc(n):
    p = ctypes.c_uint64(); assert cuda.cuMemAlloc_v2(ctypes.byref(p), ctypes.c_size_t(n)) == 0; return p.value
def upload(p, data):
    assert cuda.cuMemcpyHtoD_v2(ctypes.c_uint64(p), data, ctypes.c_size_t(len(data))) == 0

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

r = qr.QorRenderer()
p = qr.BridgeStartupParams(); p.maxViewportWidth, p.maxViewportHeight = W, H; p.renderMode = qr.ERenderMode.Forward
r.startup(p)
assert r.load_scene_from_file(scene_path)
n = len(items)
desc = qr.BridgeUpdateDesc(); desc.numRigidGeom = n; desc.reference_resize(n)
for i, (uuid, name, _) in enumerate(items):
    ref = qr.SceneReference(); ref.targetUUID, ref.nodeName = uuid, name
    desc.set_reference(i, ref)
assert r.allocate_scene_buffers(desc)
del desc, ref
positions, rotations = alloc(12 * n), alloc(16 * n)
data = qr.BridgeUpdateData(); data.numRigidGeom = n
data.rigidGeomPosPtr, data.rigidGeomRotPtr = positions, rotations
base = np.array([v for _, _, v in items], np.float32)
upload(rotations, np.tile(np.array([0, 0, 0, 1], np.float32), (n, 1)).tobytes())

times, rss, failures = [], {}, 0
for frame in range(1, FRAMES + 1):
    t = time.perf_counter()
    moved = base.copy(); moved[:, 1] += 0.2 * np.sin(frame * 0.05 + np.arange(n))
    upload(positions, moved.tobytes())
    ok = r.update_scene_buffers(data) and r.update()
    image = r.render_frame(0)
    if not ok or image is None or tuple(image.shape) != (H, W, 3):
        failures += 1
    times.append(time.perf_counter() - t)
    if frame in (1, 100, 1000, FRAMES) or frame % 2500 == 0:
        rss[frame] = rss_mib()
        print(f"frame {frame}: resident {rss[frame]:.1f} MiB, median {1e3 * statistics.median(times):.2f} ms",
              flush=True)
del image
r.shutdown()
median, slowest = statistics.median(times), max(times)
print(f"frames {FRAMES} at {W}x{H}, failures {failures}")
print(f"resident memory: frame 1000 {rss.get(1000, float('nan')):.1f} MiB, frame {FRAMES} {rss[FRAMES]:.1f} MiB "
      f"(growth {rss[FRAMES] - rss.get(1000, rss[FRAMES]):+.1f} MiB)")
print(f"frame time: median {1e3 * median:.2f} ms, slowest {1e3 * slowest:.2f} ms (frame "
      f"{times.index(slowest) + 1}), {slowest / median:.1f}x the median")
sys.exit(1 if failures else 0)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=10000)
    parser.add_argument("--size", default="64x48", help="WIDTHxHEIGHT")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    env = env_ours()
    prelude = (f"PACKAGE, EXAMPLES, W, H, FRAMES = {str(PACKAGE)!r}, {str(ROOT / 'examples')!r}, {width}, {height}, "
               f"{args.frames}\n")
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(SOAK)], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    # The engine's log lines (ERROR and WARNING) come through too: a clean run shows only the soak's own lines.
    print(done.stdout, end="")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
