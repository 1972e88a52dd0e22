"""Rendering a scene with Qor: a scene is authored with the SDK (a ground, a row of coloured boxes and spheres,
a directional light, a camera), written to scene.json in a folder (the argument, else a temporary folder), loaded
by the renderer, rendered for a number of frames with each image fetched into Python as a torch tensor, and the
last image written as render.png. Prints the start-up time (start-up, scene load, first image) and the time per
frame. Exit status 0 when every frame rendered.

The renderer needs the CUDA driver initialised in the process, as a CUDA build of torch does; without one the
driver library on the library path is initialised here. On a machine with no CUDA driver installed (no NVIDIA
GPU) the example loads the CUDA driver stand-in of the build (build/standins/cuda/lib) itself and renders on
Mesa's software Vulkan driver, whose memory the stand-in shares, so it runs by hand as it runs from setup.sh.
It renders in the renderer's default mode, the fast path tracer, unless --mode names another.
Usage: python examples/render_scene.py [FOLDER] [--frames N] [--size WxH] [--mode Forward|FastPathTracer|...]"""
import argparse
import ctypes
import os
import pathlib
import struct
import sys
import tempfile
import time
import zlib

_package_dir = os.environ.get("QOR_PYTHON_PACKAGE_DIR") or str(
    pathlib.Path(__file__).resolve().parent.parent / "build" / "python" / "qor")
if os.path.isdir(_package_dir):
    sys.path.insert(0, _package_dir)
# The build folder holds the package folder at python/qor, and the CUDA driver stand-in at standins/cuda/lib.
_standin = pathlib.Path(_package_dir).resolve().parent.parent / "standins" / "cuda" / "lib" / "libcuda.so.1"

import qor_py_renderer as qr  # noqa: E402
import qor_py_sdk as sdk  # noqa: E402

COLOURS = [(0.9, 0.2, 0.1), (0.95, 0.7, 0.1), (0.2, 0.7, 0.3), (0.1, 0.5, 0.9), (0.6, 0.3, 0.8)]


def author_scene(path, width, height):
    """Writes the scene file: a ground box, five boxes and five spheres in two rows, a light and a camera."""
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        scene.instance_resize(11)
        ground = scene.get_instance(0)
        ground.uuid, ground.name = sdk.generate_uuid(), "ground"
        ground.type, ground.primitive_type = sdk.EInstanceType.Primitive, sdk.EPrimitiveType.Box
        ground.position, ground.scale = sdk.float3(0, -0.5, 0), sdk.float3(20, 1, 20)
        scene.set_instance(0, ground)
        for i in range(10):
            item = scene.get_instance(i + 1)
            item.uuid, item.name = sdk.generate_uuid(), f"item{i}"
            item.type = sdk.EInstanceType.Primitive
            item.primitive_type = sdk.EPrimitiveType.Box if i % 2 == 0 else sdk.EPrimitiveType.Sphere
            item.position = sdk.float3(-2 + (i % 5), 0.25, -(i // 5) * 1.5)
            size = 0.5 if i % 2 == 0 else 0.25  # a box of edge 0.5 or a sphere of radius 0.25 (unit primitives)
            item.scale = sdk.float3(size, size, size)
            item.matOverride.albedoColor = sdk.float4(*COLOURS[i % 5], 1)
            item.matOverride.perceptualRoughness = 0.5
            item.matOverride.set_properties(sdk.EMaterialProperty.AlbedoColor |
                                            sdk.EMaterialProperty.PerceptualRoughness)
            scene.set_instance(i + 1, item)
        scene.light_resize(1)
        light = scene.get_light(0)
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
        light.directional_direction, light.intensity = sdk.float3(-0.27, -0.89, -0.36), 3.0
        scene.set_light(0, light)
        scene.camera_resize(1)
        camera = scene.get_camera(0)
        camera.uuid = sdk.generate_uuid()
        # 3 m back and 2 m up, pitched down by about 22 degrees (a rotation about x).
        camera.position, camera.rotation = sdk.float3(0, 2, 4), sdk.quaternion(-0.19509, 0, 0, 0.98079)
        camera.resolution = sdk.uint2(width, height)
        scene.set_camera(0, camera)
        sdk.export_scene_file(str(path), scene)
        del scene, ground, item, light, camera
    finally:
        sdk.shutdown()


def initialise_cuda():
    """What a tensor framework does before the renderer starts: initialise the CUDA driver."""
    try:
        import torch
        if torch.cuda.is_available():
            torch.cuda.init()
            return
    except ImportError:
        pass
    driver = load_cuda_driver()
    if driver.cuInit(0) != 0:
        raise SystemExit("the CUDA driver could not be initialised")


def load_cuda_driver():
    """The CUDA driver library; where none is installed, the build's stand-in. The renderer then finds the loaded
    stand-in by its name (libcuda.so.1), and renders on the software Vulkan driver, the one whose memory the
    stand-in can import (unless the caller chose a Vulkan driver already)."""
    try:
        return ctypes.CDLL("libcuda.so.1")
    except OSError:
        if not _standin.is_file():
            raise SystemExit("No CUDA driver (libcuda.so.1) is installed and the build's CUDA driver stand-in is "
                             f"missing ({_standin}): run ./setup.sh first.")
    print(f"no CUDA driver installed: using the build's CUDA driver stand-in {_standin}")
    software = sorted(pathlib.Path("/usr/share/vulkan/icd.d").glob("lvp_icd*.json"))
    if software and not os.environ.get("VK_DRIVER_FILES") and not os.environ.get("VK_ICD_FILENAMES"):
        os.environ.update(VK_DRIVER_FILES=str(software[0]), VK_ICD_FILENAMES=str(software[0]), NODEVICE_SELECT="1")
    return ctypes.CDLL(str(_standin))


def write_png(path, image):
    """An (H, W, 3) uint8 array as an 8-bit RGB PNG."""
    height, width, _ = image.shape
    raw = b"".join(b"\x00" + image[y].tobytes() for y in range(height))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def render(folder, frames, width, height, mode):
    scene_path = folder / "scene.json"
    author_scene(scene_path, width, height)
    print(f"wrote {scene_path} with the Qor SDK {sdk.__version__}")

    initialise_cuda()
    renderer = qr.QorRenderer()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight = width, height
    if mode is not None:
        params.renderMode = mode
    mode = params.renderMode
    start = time.perf_counter()
    renderer.startup(params)
    try:
        if not renderer.load_scene_from_file(str(scene_path)):
            print(f"could not load {scene_path}", file=sys.stderr)
            return False
        renderer.update()
        image = renderer.render_frame(0)
        first = time.perf_counter() - start
        if image is None:
            print("the first frame did not render", file=sys.stderr)
            return False
        print(f"start-up to first image: {first * 1000:.0f} ms (start-up, scene load, first frame)")
        times = []
        for _ in range(frames):
            t = time.perf_counter()
            renderer.update()
            image = renderer.render_frame(0)
            times.append(time.perf_counter() - t)
            if image is None:
                print("a frame did not render", file=sys.stderr)
                return False
        times.sort()
        pixels = image.numpy()
        print(f"{frames} frames at {width}x{height} ({mode.name}): {times[len(times) // 2] * 1000:.1f} ms per frame "
              f"(median), {1 / (sum(times) / len(times)):.1f} frames per second; image {tuple(image.shape)} "
              f"{image.dtype}, mean {pixels.mean():.1f}")
        write_png(folder / "render.png", pixels)
        print(f"wrote {folder / 'render.png'}")
        del image
        return True
    finally:
        renderer.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", help="folder for scene.json and render.png (default: a temporary one)")
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--size", default="640x480", help="WIDTHxHEIGHT")
    parser.add_argument("--mode", default=None, choices=[m.name for m in qr.ERenderMode if m.name != "Count"],
                        help="render mode (default: the renderer's own, the fast path tracer)")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    mode = None if args.mode is None else qr.ERenderMode[args.mode]
    if args.folder is None:
        with tempfile.TemporaryDirectory(prefix="qor_render_") as temporary:
            ok = render(pathlib.Path(temporary), args.frames, width, height, mode)
    else:
        folder = pathlib.Path(args.folder)
        folder.mkdir(parents=True, exist_ok=True)
        ok = render(folder, args.frames, width, height, mode)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
