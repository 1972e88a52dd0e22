"""Runs scripts against qor_py_video_encoder in a child interpreter with the platform stand-ins: the CUDA
driver stand-in (on LD_LIBRARY_PATH, initialised by the script as a tensor framework would) and, when asked,
the Vulkan layer that gives the software driver H.264 encode (through the loader's layer variables). Also the
H.264 helpers the tests share: NAL unit types of an output, the BT.709 NV12 reference and PSNR."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

from conftest import PACKAGE_DIR

BUILD_DIR = PACKAGE_DIR.resolve().parent.parent
CUDA_STANDIN_DIR = BUILD_DIR / "standins" / "cuda" / "lib"


def video_layer():
    """(folder, layer name) of the video-encode layer's manifest in the build, or None when it is not built."""
    for manifest in sorted((BUILD_DIR / "standins").glob("**/*.json")):
        try:
            name = json.loads(manifest.read_text())["layer"]["name"]
        except (ValueError, KeyError, TypeError):
            continue
        return manifest.parent, name
    return None


# The scripts' helpers for device memory of the CUDA stand-in (`cuda` is the loaded driver library).
CUDA_HELPERS = """
_context = ctypes.c_void_p()
def cuda_alloc(size):
    '''Device memory of the stand-in (host memory inside the primary context of device 0).'''
    if not _context.value:
        device = ctypes.c_int()
        assert cuda.cuDeviceGet(ctypes.byref(device), 0) == 0
        assert cuda.cuDevicePrimaryCtxRetain(ctypes.byref(_context), device) == 0
        assert cuda.cuCtxPushCurrent_v2(_context) == 0
    pointer = ctypes.c_uint64()
    assert cuda.cuMemAlloc_v2(ctypes.byref(pointer), ctypes.c_size_t(size)) == 0
    return pointer.value

def cuda_upload(pointer, data):
    assert cuda.cuMemcpyHtoD_v2(ctypes.c_uint64(pointer), bytes(data), ctypes.c_size_t(len(data))) == 0
"""

PRELUDE = """
import ctypes, json, sys
sys.path.insert(0, {package!r})
cuda = ctypes.CDLL("libcuda.so.1")
if {init_cuda!r}:
    assert cuda.cuInit(0) == 0
hooks = cuda
""" + CUDA_HELPERS + """
def context_references():
    return hooks.qor_standin_primary_context_references()

import qor_py_video_encoder as qve
"""


def encoder_env(layer=True, cuda=True):
    env = dict(os.environ)
    icd = sorted(pathlib.Path("/usr/share/vulkan/icd.d").glob("lvp_icd*.json"))
    if icd:
        env["VK_DRIVER_FILES"] = str(icd[0])
    env["NODEVICE_SELECT"] = "1"
    for name in ("VK_ADD_LAYER_PATH", "VK_INSTANCE_LAYERS", "VK_LOADER_LAYERS_ENABLE"):
        env.pop(name, None)
    if layer:
        found = video_layer()
        assert found is not None, "the video-encode layer is not built"
        env["VK_ADD_LAYER_PATH"] = str(found[0])
        env["VK_INSTANCE_LAYERS"] = found[1]
    paths = [p for p in env.get("LD_LIBRARY_PATH", "").split(":") if p and "standins" not in p]
    if cuda:
        paths.insert(0, str(CUDA_STANDIN_DIR))
    env["LD_LIBRARY_PATH"] = ":".join(paths)
    return env


def run_encoder(body, layer=True, cuda=True, init_cuda=True, package=PACKAGE_DIR, timeout=600):
    """Runs `body` after the prelude in a child interpreter; answers (exit code, stdout lines (the engine's
    log), stderr text). A script reports results by printing one JSON line prefixed "RESULT " to stderr."""
    package = pathlib.Path(package).resolve()
    prelude = PRELUDE.format(package=str(package), init_cuda=init_cuda) if cuda else (
        f"import sys; sys.path.insert(0, {str(package)!r})\nimport qor_py_video_encoder as qve\n")
    script = prelude + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env=encoder_env(layer, cuda))
    return done.returncode, done.stdout.splitlines(), done.stderr


def result_of(stderr):
    for line in stderr.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise AssertionError("the child reported no result:\n" + stderr)


def nal_types(data):
    """Types of the NAL units of an Annex B byte stream, in order."""
    types = []
    i = 0
    n = len(data)
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= n:
            return types
        types.append(data[i + 3] & 0x1F)
        i += 3


def nv12_reference_i420(rgb):
    """The BT.709 limited-range Y, U, V planes (I420) of an (H, W, 3) uint8 frame, chroma the mean of each
    2 x 2 block: what the encoder's conversion produces."""
    c = rgb.astype(np.float64) / 255.0
    luma = 0.2126 * c[..., 0] + 0.7152 * c[..., 1] + 0.0722 * c[..., 2]
    y = np.clip(np.floor(16 + 219 * luma + 0.5), 0, 255)
    cb = (c[..., 2] - luma) / 1.8556
    cr = (c[..., 0] - luma) / 1.5748
    h, w = luma.shape
    mean = lambda p: p.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
    u = np.clip(np.floor(128 + 224 * mean(cb) + 0.5), 0, 255)
    v = np.clip(np.floor(128 + 224 * mean(cr) + 0.5), 0, 255)
    return y, u, v


def psnr(reference, decoded):
    mse = np.mean((np.asarray(reference, np.float64) - np.asarray(decoded, np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)
