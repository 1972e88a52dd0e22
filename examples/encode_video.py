"""Encoding frames that lie in CUDA memory into an H.264 file with qor_py_video_encoder: a moving colour
pattern is uploaded into CUDA memory (through the CUDA driver API, as a tensor framework's buffer would be)
and encoded frame by frame; each output (parameter sets first on IDR frames) is appended to the file, which
plays with any H.264 player. Needs a GPU with H.264 video encode and the CUDA driver.
Usage: python examples/encode_video.py OUTPUT.h264 [--frames N] [--width W] [--height H] [--gop G]"""
import argparse
import ctypes
import math
import os
import pathlib
import sys

_package_dir = os.environ.get("QOR_PYTHON_PACKAGE_DIR") or str(
    pathlib.Path(__file__).resolve().parent.parent / "build" / "python" / "qor")
if os.path.isdir(_package_dir):
    sys.path.insert(0, _package_dir)

import qor_py_video_encoder as qve  # noqa: E402


def pattern(width, height, index):
    """Packed sRGB bytes (R, G, B) of frame `index`: colour ramps scrolling with time."""
    row = bytearray()
    frame = bytearray()
    for y in range(height):
        row.clear()
        g = int(128 + 100 * math.sin((y + 3 * index) / 29.0))
        for x in range(width):
            row += bytes((int(128 + 100 * math.sin((x + 4 * index) / 37.0)), g, (x + y + 5 * index) & 255))
        frame += row
    return bytes(frame)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--gop", type=int, default=30)
    args = parser.parse_args()

    cuda = ctypes.CDLL("libcuda.so.1")
    context, device, frame = ctypes.c_void_p(), ctypes.c_int(), ctypes.c_uint64()
    size = args.width * args.height * 3
    if (cuda.cuInit(0) or cuda.cuDeviceGet(ctypes.byref(device), 0)
            or cuda.cuDevicePrimaryCtxRetain(ctypes.byref(context), device) or cuda.cuCtxPushCurrent_v2(context)
            or cuda.cuMemAlloc_v2(ctypes.byref(frame), ctypes.c_size_t(size))):
        sys.exit("CUDA is not available")

    params = qve.VideoEncoderStartupParams()
    params.frameWidth, params.frameHeight, params.gopSize = args.width, args.height, args.gop
    encoder = qve.GPUVideoEncoder()
    encoder.startup(params)
    capacity = encoder.max_buffer_size()
    if capacity == 0:
        encoder.shutdown()
        sys.exit("the encoder did not start (see the log above)")
    out = (ctypes.c_uint8 * capacity)()
    total = 0
    with open(args.output, "wb") as stream:
        for i in range(args.frames):
            cuda.cuMemcpyHtoD_v2(frame, pattern(args.width, args.height, i), ctypes.c_size_t(size))
            keyframe = encoder.next_frame_is_idr()
            n = encoder.encode_frame_srgb_to_cpu(frame.value, ctypes.addressof(out))
            stream.write(bytes(out[:n]))
            total += n
            print(f"frame {i:4d}: {n:7d} bytes{'  (IDR)' if keyframe else ''}")
    encoder.shutdown()
    cuda.cuMemFree_v2(frame)
    print(f"{args.frames} frames, {total} bytes written to {args.output}")


if __name__ == "__main__":
    main()
