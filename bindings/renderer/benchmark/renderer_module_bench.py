"""The renderer module beside the peer renderer of ../shared/bench, in one run, on the shared benchmark scene:
frames per second at 640x480 and 1920x1080 with the image fetched into Python every frame (our forward mode,
the peer's default raster path), on the standard scene (each renderer's own sphere primitive) and on its "same
meshes" variant (both draw their spheres from the shared sphere_32x16.obj), start-up to first image (import,
start-up, scene load, first image), the
Python overhead of render_frame beyond the rendering, and the host copies of one 1080p frame against a numpy
copy of the same bytes. Prints a table and one `RESULT {json}` line.

Usage (from the repository root, after ./setup.sh):
  .venv/bin/python bindings/renderer/benchmark/renderer_module_bench.py [--peer-venv DIR] [--frames N] [--no-peer]
      [--variant standard|same-meshes|both]
The peer runs with the interpreter of its own venv (default /work/peer-venv, or PEER_VENV); it is never installed
into the project's venv."""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build"))
PACKAGE = pathlib.Path(os.environ.get("QOR_PYTHON_PACKAGE_DIR", BUILD / "python" / "qor"))
BENCH_DIR = pathlib.Path(os.environ.get("QOR_BENCH_DIR", ROOT.parent / "shared" / "bench"))
RESOLUTIONS = [(640, 480), (1920, 1080)]

# One measurement run of ours in a fresh interpreter (so start-up is cold for the module, warm for torch, as in
# a learning loop that has torch imported already).
OURS = r"""
import ctypes, json, statistics, sys, time
t = time.perf_counter(); import torch, torch.utils.dlpack; torch_import = time.perf_counter() - t
import numpy as np
cuda = ctypes.CDLL("libcuda.so.1"); assert cuda.cuInit(0) == 0
sys.path.insert(0, PACKAGE)
t0 = time.perf_counter()
import qor_py_renderer as qr
t_import = time.perf_counter() - t0
r = qr.QorRenderer()
p = qr.BridgeStartupParams(); p.maxViewportWidth, p.maxViewportHeight = W, H; p.renderMode = qr.ERenderMode.Forward
t = time.perf_counter(); r.startup(p); t_start = time.perf_counter() - t
t = time.perf_counter(); assert r.load_scene_from_file(SCENE); t_load = time.perf_counter() - t
t = time.perf_counter(); r.update(); img = r.render_frame(0); t_first = time.perf_counter() - t
startup_to_first = time.perf_counter() - t0
assert img is not None and tuple(img.shape) == (H, W, 3)
for _ in range(3):
    r.update(); img = r.render_frame(0)
times = []
for _ in range(FRAMES):
    t = time.perf_counter(); r.update(); img = r.render_frame(0); pixels = img.numpy(); times.append(time.perf_counter() - t)
main = []
for _ in range(min(FRAMES, 10)):
    t = time.perf_counter(); r.update(); r.render_frame(qr.kMainCameraIndex); main.append(time.perf_counter() - t)
out = dict(res=f"{W}x{H}", torch_import_s=torch_import, import_s=t_import, startup_s=t_start, load_s=t_load,
           first_frame_s=t_first, startup_to_first_image_s=startup_to_first,
           median_ms=1e3 * statistics.median(times), mean_ms=1e3 * statistics.fmean(times),
           fps=1.0 / statistics.fmean(times), main_camera_median_ms=1e3 * statistics.median(main),
           img_mean=float(pixels.mean()))

# Host copies of one frame, each the call the module makes: the bridge's copy out of the shared colour buffer
# (cuMemcpyDtoD and the wait for it to land; host memory under the CUDA stand-in) and the export's copy into memory the tensor takes over
# (malloc, memcpy, free when the tensor goes); beside a numpy copy of the same bytes. torch's clone, which the
# export does not use, for comparison.
n = W * H * 3
def best(f, k=30):
    ts = []
    for _ in range(k):
        t = time.perf_counter(); f(); ts.append(time.perf_counter() - t)
    return statistics.median(ts)
a = np.random.randint(0, 255, n, dtype=np.uint8)
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p; libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.memcpy.restype = ctypes.c_void_p; libc.memcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
src, dst = ctypes.c_uint64(), ctypes.c_uint64()
ctx = ctypes.c_void_p(); dev = ctypes.c_int()
assert cuda.cuDeviceGet(ctypes.byref(dev), 0) == 0 and cuda.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev) == 0
assert cuda.cuCtxPushCurrent_v2(ctx) == 0
assert cuda.cuMemAlloc_v2(ctypes.byref(src), ctypes.c_size_t(n)) == 0 and cuda.cuMemAlloc_v2(ctypes.byref(dst), ctypes.c_size_t(n)) == 0
assert cuda.cuMemcpyHtoD_v2(src, a.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(n)) == 0
assert cuda.cuMemcpyHtoD_v2(dst, a.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(n)) == 0
def export_copy():
    p = libc.malloc(n); libc.memcpy(p, dst.value, n); libc.free(p)
out["numpy_copy_ms"] = 1e3 * best(lambda: a.copy())
out["bridge_copy_ms"] = 1e3 * best(lambda: (cuda.cuMemcpyDtoD_v2(dst, src, ctypes.c_size_t(n)),
                                            cuda.cuStreamSynchronize(ctypes.c_void_p(1))))  # the legacy stream
out["export_copy_ms"] = 1e3 * best(export_copy)
out["torch_clone_ms"] = 1e3 * best(lambda: img.clone())
out["host_copies_over_numpy"] = (out["bridge_copy_ms"] + out["export_copy_ms"]) / out["numpy_copy_ms"]
del img
r.shutdown()
print("RESULT " + json.dumps(out))
"""

# Python overhead of render_frame beyond the rendering: on a 16x16 camera of the example's small scene (copies of
# 768 bytes, frames of a few milliseconds), the median of
# render_frame(camera) (render, copy out, export as a tensor) minus the median of render_frame(kMainCameraIndex)
# (render only), frames interleaved; and the call itself, on a renderer that is not started.
OVERHEAD = r"""
import ctypes, json, os, statistics, sys, time
import torch, torch.utils.dlpack
cuda = ctypes.CDLL("libcuda.so.1"); assert cuda.cuInit(0) == 0
sys.path.insert(0, PACKAGE)
import qor_py_renderer as qr
r = qr.QorRenderer()
p = qr.BridgeStartupParams(); p.maxViewportWidth, p.maxViewportHeight = 16, 16; p.renderMode = qr.ERenderMode.Forward
r.startup(p)
assert r.load_scene_from_file(SCENE)
for _ in range(10):
    r.render_frame(0); r.render_frame(qr.kMainCameraIndex)
cam, main = [], []
for _ in range(FRAMES):
    t = time.perf_counter(); r.render_frame(0); cam.append(time.perf_counter() - t)
    t = time.perf_counter(); r.render_frame(qr.kMainCameraIndex); main.append(time.perf_counter() - t)
# The export alone: the same DLPack wrap and clone of a 16x16x3 host array.
import numpy as np
a = np.zeros((16, 16, 3), np.uint8)
ts = []
for _ in range(2000):
    t = time.perf_counter(); torch.utils.dlpack.from_dlpack(a).clone(); ts.append(time.perf_counter() - t)
# A bare method call through the binding (argument conversion, lock release and return): set_env_map on a
# started renderer with no environment map answers False without logging.
calls = []
for _ in range(2000):
    t = time.perf_counter(); r.set_env_map(0); calls.append(time.perf_counter() - t)
r.shutdown()
print("RESULT " + json.dumps(dict(
    camera_median_us=1e6 * statistics.median(cam), main_median_us=1e6 * statistics.median(main),
    export_overhead_us=1e6 * (statistics.median(cam) - statistics.median(main)),
    export_overhead_min_us=1e6 * (min(cam) - min(main)),
    dlpack_clone_us=1e6 * statistics.median(ts), call_us=1e6 * statistics.median(calls))))
"""


def env_ours():
    env = dict(os.environ)
    icd = sorted(pathlib.Path("/usr/share/vulkan/icd.d").glob("lvp_icd*.json"))
    if icd:
        env["VK_DRIVER_FILES"] = str(icd[0])
    env["NODEVICE_SELECT"] = "1"
    env["QOR_PYTHON_PACKAGE_DIR"] = str(PACKAGE)
    env["LD_LIBRARY_PATH"] = ":".join([str(BUILD / "standins" / "cuda" / "lib")] +
                                      [p for p in env.get("LD_LIBRARY_PATH", "").split(":") if p])
    return env


def env_peer():
    env = dict(os.environ)
    icd = sorted(pathlib.Path("/usr/share/vulkan/icd.d").glob("lvp_icd*.json"))
    if icd:
        env["VK_DRIVER_FILES"] = str(icd[0])
    env.pop("LD_LIBRARY_PATH", None)  # no CUDA stand-in for the peer
    return env


def result(done):
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise SystemExit(f"no result (exit {done.returncode}):\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")


def run_ours(script, scene, width, height, frames):
    prelude = f"PACKAGE, SCENE, W, H, FRAMES = {str(PACKAGE)!r}, {str(scene)!r}, {width}, {height}, {frames}\n"
    return result(subprocess.run([sys.executable, "-c", prelude + script], capture_output=True, text=True,
                                 env=env_ours(), timeout=3600))


def run_peer(python, width, height, frames, same_meshes):
    return result(subprocess.run([python, str(BENCH_DIR / "peer_sapien.py"), "--shader", "default", "--res",
                                  f"{width}x{height}", "--frames", str(frames)] + (["--same-meshes"] if same_meshes else []),
                                 capture_output=True, text=True, env=env_peer(), timeout=3600))


VARIANTS = {"standard": False, "same-meshes": True}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-venv", default=os.environ.get("PEER_VENV", "/work/peer-venv"))
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--variant", choices=list(VARIANTS) + ["both"], default="both")
    args = parser.parse_args()
    variants = list(VARIANTS) if args.variant == "both" else [args.variant]
    peer_python = pathlib.Path(args.peer_venv) / "bin" / "python"
    with_peer = not args.no_peer and peer_python.exists()

    report = {"ours": {}, "peer": {}, "ratios": {}}
    with tempfile.TemporaryDirectory(prefix="qor_bench_") as folder:
        for variant in variants:
            for width, height in RESOLUTIONS:
                out = pathlib.Path(folder) / variant / f"{width}x{height}"
                subprocess.run([sys.executable, str(ROOT / "rendering" / "server" / "testing" / "write_bench_scene.py")] +
                               (["--same-meshes"] if VARIANTS[variant] else []) +
                               [str(BENCH_DIR), str(out), str(width), str(height)], check=True, capture_output=True)
        for variant in variants:
            for width, height in RESOLUTIONS:
                res = f"{width}x{height}"
                key = res if variant == "standard" else f"{res} {variant}"
                scene = pathlib.Path(folder) / variant / res / "scene.json"
                frames = args.frames if width <= 640 else max(5, args.frames // 3)
                report["ours"][key] = run_ours(OURS, scene, width, height, frames)
                if with_peer:
                    report["peer"][key] = run_peer(str(peer_python), width, height, frames, VARIANTS[variant])
        small = pathlib.Path(folder) / "small.json"
        subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(ROOT / 'examples')!r}); "
                        f"from render_scene import author_scene; author_scene({str(small)!r}, 16, 16)"],
                       check=True, capture_output=True, env=env_ours())
        report["ours"]["overhead"] = run_ours(OVERHEAD, small, 16, 16, 1000)

    for res, ours in report["ours"].items():
        if res == "overhead":
            continue
        print(f"{res}: ours {ours['median_ms']:.1f} ms median, {ours['fps']:.2f} fps (render only "
              f"{ours['main_camera_median_ms']:.1f} ms); start-up to first image {ours['startup_to_first_image_s']:.3f} s "
              f"(import {ours['import_s']:.3f}, start-up {ours['startup_s']:.3f}, load {ours['load_s']:.3f}, first frame "
              f"{ours['first_frame_s']:.3f}; torch import beforehand {ours['torch_import_s']:.2f} s)")
        peer = report["peer"].get(res)
        if peer:
            peer_first = peer["import_s"] + peer["setup_s"] + peer["first_frame_s"]
            report["ratios"][res] = dict(fps=ours["fps"] / peer["steady_fps"], startup=peer_first /
                                         ours["startup_to_first_image_s"])
            print(f"{res}: peer {peer['steady_median_ms']:.1f} ms median, {peer['steady_fps']:.2f} fps; start-up to first "
                  f"image {peer_first:.3f} s; ratio ours/peer fps {report['ratios'][res]['fps']:.2f}x")
        print(f"{res}: host copies {ours['bridge_copy_ms']:.2f} + {ours['export_copy_ms']:.2f} ms against a numpy copy "
              f"of {ours['numpy_copy_ms']:.2f} ms: {ours['host_copies_over_numpy']:.2f}x (torch's clone of the same "
              f"tensor: {ours['torch_clone_ms']:.2f} ms)")
    o = report["ours"]["overhead"]
    print(f"render_frame overhead beyond rendering (16x16): {o['export_overhead_us']:.1f} us between medians, "
          f"{o['export_overhead_min_us']:.1f} us between minima "
          f"(DLPack wrap and clone alone {o['dlpack_clone_us']:.1f} us; a bare binding call {o['call_us']:.2f} us)")
    print("RESULT " + json.dumps(report))


if __name__ == "__main__":
    main()
