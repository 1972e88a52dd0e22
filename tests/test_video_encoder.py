"""qor_py_video_encoder: the Python API (attributes, docstrings, defaults, the integer conversion table), every
method before start-up, start-up refusals (missing assets folder, no video-encode device, bad sizes and GOP,
CUDA not initialised or missing), and, with the video-encode layer, the encoded stream: 60 frames at GOP 30
decoded by ffmpeg, IDR placement, parameter sets only on IDR frames, rate changes without IDR, forced IDR,
picture quality against the source, and start / stop / start in one process."""
import ctypes
import json
import pathlib
import shutil
import subprocess
import textwrap

import numpy as np
import pytest

import qor_py_video_encoder as qve
from conftest import PACKAGE_DIR
from testing.encoder_env import nal_types, nv12_reference_i420, psnr, result_of, run_encoder, video_layer
from testing.frames import moving_pattern

TESTS_DIR = pathlib.Path(__file__).resolve().parent
needs_layer = pytest.mark.skipif(video_layer() is None, reason="the video-encode layer is not built")
LEAK = "[ERROR][QOR][ASSERT_FAILURE] GPUVideoEncoder: Memory leak detected."
IDR_SLICE, NON_IDR_SLICE, SPS, PPS = 5, 1, 7, 8


# ---- Python API ---------------------------------------------------------------------------------------------
def test_module_attributes_and_docstrings():
    assert qve.__version__ == "0.1.5"
    assert qve.__doc__.startswith("Qor GPU video encoder bindings: encodes CUDA sRGB frame buffers into H.264/H.265")
    assert qve.GPUVideoEncoder.__doc__ == ("GPU video encoder. Consumes CUDA frame buffers and produces compressed "
                                           "bitstreams on the CPU.")
    assert qve.VideoEncoderStartupParams.__doc__ == "Parameters passed to GPUVideoEncoder.startup."
    docs = {
        "startup": "Initialize the encoder with the given VideoEncoderStartupParams",
        "shutdown": "Release all encoder, CUDA-interop and SDK global resources.",
        "max_buffer_size": "Return the size in bytes of the largest CPU output buffer",
        "set_encoding_parameters": "Update the target bitrate (bits per second) and frame rate",
        "force_next_frame_as_idr": "Force the next encoded frame to be an IDR",
        "next_frame_is_idr": "Return True if the next encoded frame will be an IDR frame",
        "encode_frame_srgb_to_cpu": "Encode one sRGB frame located at 'input_cuda_ptr'",
    }
    for name, text in docs.items():
        assert text in getattr(qve.GPUVideoEncoder, name).__doc__, name
    assert "encode_frame_srgb_to_cpu(self, input_cuda_ptr: int, output_cpu_ptr: int) -> int" in \
        qve.GPUVideoEncoder.encode_frame_srgb_to_cpu.__doc__
    assert "set_encoding_parameters(self, bitrate: int, frame_rate: int) -> None" in \
        qve.GPUVideoEncoder.set_encoding_parameters.__doc__


def test_startup_params_defaults():
    p = qve.VideoEncoderStartupParams()
    assert (p.cudaDevice, p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize) == \
        (0, 1920, 1080, 40000000, 60, 60)


U32_PROPERTIES = ["cudaDevice", "frameWidth", "frameHeight", "bitrate", "frameRate", "gopSize"]
# value, accepted (and read back unchanged)
CONVERSIONS = [(0, True), (3, True), (2**32 - 1, True), (2**32, False), (-1, False), (1.5, False), (3.0, False),
               ("3", True), (" 7 ", True), ("-1", False), ("0x10", False), ("1.0", False), (None, False),
               (True, True)]


@pytest.mark.parametrize("name", U32_PROPERTIES)
@pytest.mark.parametrize("value,accepted", CONVERSIONS)
def test_property_conversion_table(name, value, accepted):
    p = qve.VideoEncoderStartupParams()
    before = getattr(p, name)
    if accepted:
        setattr(p, name, value)
        assert getattr(p, name) == int(value) and type(getattr(p, name)) is int
    else:
        with pytest.raises(TypeError):
            setattr(p, name, value)
        assert getattr(p, name) == before


# method, arguments, accepted (before start-up every accepted call only reports "not started")
METHOD_CONVERSIONS = [
    ("set_encoding_parameters", (1, 2), True),
    ("set_encoding_parameters", (2**32 - 1, 0), True),
    ("set_encoding_parameters", (2**32, 0), False),
    ("set_encoding_parameters", (0, -1), False),
    ("set_encoding_parameters", (1.0, 2), False),
    ("encode_frame_srgb_to_cpu", (2**64 - 1, 0), True),
    ("encode_frame_srgb_to_cpu", (0, 2**64), False),
    ("encode_frame_srgb_to_cpu", (-1, 0), False),
    ("encode_frame_srgb_to_cpu", ("0", 0), True),  # a str that spells a decimal integer converts
    ("set_encoding_parameters", ("1000", "30"), True),
    ("set_encoding_parameters", ("1e3", 30), False),
]


@pytest.mark.parametrize("method,args,accepted", METHOD_CONVERSIONS)
def test_method_argument_conversion_table(method, args, accepted, engine_log):
    encoder = qve.GPUVideoEncoder()
    if accepted:
        getattr(encoder, method)(*args)
        assert engine_log() == [f"[ERROR][GPUVideoEncoder] {method}: Video Encoder not started."]
    else:
        with pytest.raises(TypeError):
            getattr(encoder, method)(*args)
        assert engine_log() == []


def test_startup_takes_only_startup_params():
    with pytest.raises(TypeError):
        qve.GPUVideoEncoder().startup(None)
    with pytest.raises(TypeError):
        qve.GPUVideoEncoder().startup({"frameWidth": 64})


def test_every_method_before_startup(engine_log):
    encoder = qve.GPUVideoEncoder()
    output = (ctypes.c_uint8 * 4096)(*([0xAB] * 4096))
    assert encoder.max_buffer_size() == 0
    assert encoder.next_frame_is_idr() is False
    assert encoder.encode_frame_srgb_to_cpu(0x1000, ctypes.addressof(output)) == 0
    assert encoder.set_encoding_parameters(1000000, 30) is None
    assert encoder.force_next_frame_as_idr() is None
    assert encoder.shutdown() is None
    assert bytes(output) == b"\xab" * 4096
    assert engine_log() == [
        "[ERROR][GPUVideoEncoder] max_buffer_size: Video Encoder not started.",
        "[ERROR][GPUVideoEncoder] next_frame_is_idr: Video Encoder not started.",
        "[ERROR][GPUVideoEncoder] encode_frame_srgb_to_cpu: Video Encoder not started.",
        "[ERROR][GPUVideoEncoder] set_encoding_parameters: Video Encoder not started.",
        "[ERROR][GPUVideoEncoder] force_next_frame_as_idr: Video Encoder not started.",
        "[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started.",
    ]


# ---- Start-up refusals ---------------------------------------------------------------------------------------
def test_missing_assets_folder(tmp_path):
    """A module file without an assets folder beside it: the path message, then a shutdown without a leak."""
    module = next(PACKAGE_DIR.glob("qor_py_video_encoder*.so"))
    shutil.copy(module, tmp_path / module.name)
    code, log, err = run_encoder("""
        e = qve.GPUVideoEncoder()
        e.startup(qve.VideoEncoderStartupParams())
        print("RESULT " + json.dumps([e.max_buffer_size(), context_references()]), file=sys.stderr)
        e.shutdown()
        print("RESULT2 " + json.dumps(context_references()), file=sys.stderr)
        """, layer=False, package=tmp_path)
    assert code == 0, err
    assert result_of(err) == [0, 1]  # the module holds its reference on the device's primary context
    assert "RESULT2 0" in err
    assert log == [f"[ERROR][GPUVideoEncoder] startup: Internal resources path does not exist or is not a "
                   f"directory: {tmp_path.resolve()}/assets",
                   "[ERROR][GPUVideoEncoder] max_buffer_size: Video Encoder not started.",
                   "[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started."]


def test_without_the_video_layer_startup_fails_cleanly():
    code, log, err = run_encoder("""
        e = qve.GPUVideoEncoder()
        p = qve.VideoEncoderStartupParams(); p.frameWidth = 64; p.frameHeight = 32
        e.startup(p)
        started = e.max_buffer_size()
        e.shutdown()
        e.startup(p)  # a second attempt starts from a clean state and fails the same way
        e.shutdown()
        print("RESULT " + json.dumps([started, context_references()]), file=sys.stderr)
        """, layer=False)
    assert code == 0, err
    assert result_of(err) == [0, 0]
    failure = "[ERROR][GPUVideoEncoder] startup: Failed to startup video processor server."
    assert log.count(failure) == 2, log
    assert LEAK not in log and not any("Leak" in line or "leak" in line for line in log), log


BAD_PARAMS = [
    ({"gopSize": 0}, "startup: gopSize must be at least 1."),
    ({"frameWidth": 63}, "startup: Frame width and height must be even and non-zero: 63x32."),
    ({"frameHeight": 33}, "startup: Frame width and height must be even and non-zero: 64x33."),
    ({"frameWidth": 0}, "startup: Frame width and height must be even and non-zero: 0x32."),
    ({"frameWidth": 65536, "frameHeight": 16384},
     "startup: Frame size 65536x16384 is too large: its buffers would exceed 4 GiB."),
    # H.264's timing fields hold 1 to 2^31 - 1 frames per second.
    ({"frameRate": 0}, "startup: frameRate must be between 1 and 2147483647: 0."),
    ({"frameRate": 2**31}, "startup: frameRate must be between 1 and 2147483647: 2147483648."),
    ({"frameRate": 2**32 - 1}, "startup: frameRate must be between 1 and 2147483647: 4294967295."),
]


@pytest.mark.parametrize("changes,message", BAD_PARAMS)
def test_bad_sizes_and_gop_are_refused(changes, message):
    code, log, err = run_encoder(f"""
        e = qve.GPUVideoEncoder()
        p = qve.VideoEncoderStartupParams(); p.frameWidth = 64; p.frameHeight = 32
        for k, v in {changes!r}.items(): setattr(p, k, v)
        e.startup(p)
        size = e.max_buffer_size()
        e.shutdown()
        print("RESULT " + json.dumps([size, context_references()]), file=sys.stderr)
        """, layer=False)
    assert code == 0, err
    assert result_of(err) == [0, 0]
    assert log == [f"[ERROR][GPUVideoEncoder] {message}",
                   "[ERROR][GPUVideoEncoder] max_buffer_size: Video Encoder not started.",
                   "[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started."]


def test_cuda_not_initialised_refuses_startup():
    code, log, err = run_encoder("""
        e = qve.GPUVideoEncoder()
        e.startup(qve.VideoEncoderStartupParams())
        e.shutdown()
        print("RESULT " + json.dumps(context_references()), file=sys.stderr)
        """, layer=False, init_cuda=False)
    assert code == 0, err
    assert result_of(err) == 0
    assert "CUDA not initialized, call init_cuda()." in "\n".join(log)
    assert "[ERROR][GPUVideoEncoder] startup: Failed to retain CUDA device 0." in log
    assert LEAK not in log


def test_missing_cuda_driver_ends_the_process():
    code, log, err = run_encoder("""
        e = qve.GPUVideoEncoder()
        e.startup(qve.VideoEncoderStartupParams())
        print("still running", file=sys.stderr)
        """, layer=False, cuda=False)
    assert code == 1
    assert "still running" not in err
    assert any("Failed to load NVIDIA CUDA driver library (libcuda.so.1)." in line for line in log), log


def test_double_startup_and_shutdown_without_startup_are_refused():
    code, log, err = run_encoder("""
        e = qve.GPUVideoEncoder()
        e.shutdown()
        p = qve.VideoEncoderStartupParams(); p.gopSize = 0
        e.startup(p)
        e.startup(p)
        e.shutdown()
        print("RESULT " + json.dumps(context_references()), file=sys.stderr)
        """, layer=False)
    assert code == 0, err
    assert result_of(err) == 0
    assert log == ["[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started.",
                   "[ERROR][GPUVideoEncoder] startup: gopSize must be at least 1.",
                   "[ERROR][GPUVideoEncoder] startup: Refused: a run is active (its start-up may have failed); call "
                   "shutdown() first.",
                   "[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started."]


# ---- Encoding with the video-encode layer ---------------------------------------------------------------------
WIDTH, HEIGHT = 640, 360
DEFAULT_BITRATE = 40000000  # the start-up default, 40 Mbit/s at 60 frames per second

ENCODE_BODY = """
sys.path.insert(0, {testing!r})
from frames import moving_pattern

def encode(encoder, frames, path, actions={{}}):
    '''Encodes frames 0 .. frames-1, writing each output as returned; answers per frame
    (idr asked before, bytes, NAL types of the output, idr after the action of that frame).'''
    width, height = {width}, {height}
    source = cuda_alloc(width * height * 3)
    size = encoder.max_buffer_size()
    out = (ctypes.c_uint8 * size)()
    records = []
    with open(path, "wb") as stream:
        for i in range(frames):
            action = actions.get(i)
            if action == "params":
                encoder.set_encoding_parameters(8000000, 30)
            elif action == "force":
                encoder.force_next_frame_as_idr()
            cuda_upload(source, moving_pattern(width, height, i).tobytes())
            idr = encoder.next_frame_is_idr()
            n = encoder.encode_frame_srgb_to_cpu(source, ctypes.addressof(out))
            data = bytes(out[:n])
            stream.write(data)
            types = []
            j = 0
            while True:
                j = data.find(b"\\x00\\x00\\x01", j)
                if j < 0 or j + 3 >= len(data): break
                types.append(data[j + 3] & 0x1F); j += 3
            records.append([idr, n, types])
    return records

def start(gop, width={width}, height={height}):
    e = qve.GPUVideoEncoder()
    p = qve.VideoEncoderStartupParams()
    p.frameWidth, p.frameHeight, p.gopSize = width, height, gop
    e.startup(p)
    return e
"""


def run_encode_script(body, tmp_path, allowed=()):
    """Runs an encoding script with the layer; no leak and no ERROR but the `allowed` messages."""
    code, log, err = run_encoder(ENCODE_BODY.format(testing=str(TESTS_DIR / "testing"), width=WIDTH,
                                                    height=HEIGHT) + "\n" + textwrap.dedent(body))
    assert code == 0, err + "\n".join(log)
    unexpected = [line for line in log if ("leak" in line.lower() or "ERROR" in line)
                  and not any(line.endswith(a) for a in allowed)]
    assert not unexpected, log
    return result_of(err)


def decode(path):
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                          capture_output=True, timeout=300)
    assert done.returncode == 0 and done.stderr == b"", done.stderr.decode(errors="replace")
    return done.stdout


@needs_layer
def test_sixty_frames_at_gop_30_decode_with_ffmpeg(tmp_path):
    stream = tmp_path / "gop30.h264"
    records, size = run_encode_script(f"""
        e = start(30)
        size = e.max_buffer_size()
        records = encode(e, 60, {str(stream)!r})
        e.shutdown()
        print("RESULT " + json.dumps([records, size]), file=sys.stderr)
        """, tmp_path)
    n = WIDTH * HEIGHT
    assert size == n + n // 2 + 4096
    idr_frames = [i for i, (idr, _, _) in enumerate(records) if idr]
    assert idr_frames == [0, 30]
    for i, (idr, count, types) in enumerate(records):
        assert 0 < count <= size, i
        if idr:  # parameter sets first, then the IDR slice
            assert types[:2] == [SPS, PPS] and IDR_SLICE in types and NON_IDR_SLICE not in types, (i, types)
        else:  # no parameter sets, no IDR slice
            assert SPS not in types and PPS not in types and IDR_SLICE not in types, (i, types)
            assert NON_IDR_SLICE in types, (i, types)

    decoded = decode(stream)
    frame_bytes = n * 3 // 2
    assert len(decoded) == 60 * frame_bytes
    # Every decoded frame against the BT.709 conversion of its source (all three planes).
    scores = []
    for i in range(60):
        frame = np.frombuffer(decoded, np.uint8, frame_bytes, i * frame_bytes)
        y, u, v = nv12_reference_i420(moving_pattern(WIDTH, HEIGHT, i))
        reference = np.concatenate([y.ravel(), u.ravel(), v.ravel()])
        scores.append(psnr(reference, frame))
    print(f"PSNR at {DEFAULT_BITRATE} bit/s, {WIDTH}x{HEIGHT}: min {min(scores):.2f} dB, "
          f"mean {np.mean(scores):.2f} dB")
    assert min(scores) >= 35.0, scores


@needs_layer
def test_forced_idr_restarts_the_gop_and_new_rates_do_not_force_one(tmp_path):
    stream = tmp_path / "forced.h264"
    records, idr_after_params, idr_after_force = run_encode_script(f"""
        e = start(30)
        records = encode(e, 3, {str(stream)!r})
        e.set_encoding_parameters(8000000, 30)
        after_params = e.next_frame_is_idr()
        e.force_next_frame_as_idr()
        after_force = e.next_frame_is_idr()
        records += encode(e, 42, {str(stream) + ".2"!r}, {{5: "params", 10: "force"}})
        e.shutdown()
        print("RESULT " + json.dumps([records, after_params, after_force]), file=sys.stderr)
        """, tmp_path)
    assert idr_after_params is False and idr_after_force is True
    # Frames 0..2, then (after the forced IDR) 42 more: IDR at 0, at 3 (forced), at 3+10 (forced again at the
    # second run's frame 10) and 30 frames later; the rate change at the second run's frame 5 forces nothing.
    idr_frames = [i for i, (idr, _, _) in enumerate(records) if idr]
    assert idr_frames == [0, 3, 13, 43]
    for i, (idr, _, types) in enumerate(records):
        assert (IDR_SLICE in types) == idr and (SPS in types) == idr, (i, types)
    decoded = decode(pathlib.Path(str(stream) + ".2"))
    assert len(decoded) == 42 * WIDTH * HEIGHT * 3 // 2


@needs_layer
def test_start_stop_start_in_one_process(tmp_path):
    results = run_encode_script(f"""
        sizes = []
        for width, height in ((1920, 1080), (96, 48)):
            e = start(10, width, height)
            sizes.append([e.max_buffer_size(), e.next_frame_is_idr()])
            e.shutdown()
            sizes.append(e.max_buffer_size())  # stopped: 0 and "not started"
        e = start(10)
        records = encode(e, 2, {str(tmp_path / "again.h264")!r})
        e.shutdown()
        print("RESULT " + json.dumps([sizes, records, context_references()]), file=sys.stderr)
        """, tmp_path, allowed=["max_buffer_size: Video Encoder not started."])
    sizes, records, references = results
    assert sizes == [[1920 * 1080 * 3 // 2 + 4096, True], 0, [96 * 48 * 3 // 2 + 4096, True], 0]
    assert [r[0] for r in records] == [True, False] and all(r[1] > 0 for r in records)
    assert references == 1  # only the test's own reference on the primary context is left


@needs_layer
def test_example_writes_a_stream_ffmpeg_decodes(tmp_path):
    import sys
    from testing.encoder_env import encoder_env
    stream = tmp_path / "example.h264"
    done = subprocess.run([sys.executable, str(TESTS_DIR.parent / "examples" / "encode_video.py"), str(stream),
                           "--frames", "12", "--width", "96", "--height", "64", "--gop", "5"],
                          capture_output=True, text=True, timeout=300,
                          env=dict(encoder_env(), QOR_PYTHON_PACKAGE_DIR=str(PACKAGE_DIR.resolve())))
    assert done.returncode == 0, done.stdout + done.stderr
    assert [line.endswith("(IDR)") for line in done.stdout.splitlines()[:12]] == [i % 5 == 0 for i in range(12)]
    assert len(decode(stream)) == 12 * 96 * 64 * 3 // 2


def test_shutdown_through_another_encoder_object_ends_the_run():
    """The engine state is module-wide: shutdown through any object ends the run, also after the object that
    started it was dropped, and nothing leaks."""
    code, log, err = run_encoder("""
        import gc
        p = qve.VideoEncoderStartupParams(); p.gopSize = 0
        first = qve.GPUVideoEncoder()
        first.startup(p)
        del first
        gc.collect()
        qve.GPUVideoEncoder().shutdown()
        qve.GPUVideoEncoder().shutdown()  # no run any more
        print("RESULT " + json.dumps(context_references()), file=sys.stderr)
        """, layer=False)
    assert code == 0, err
    assert result_of(err) == 0
    assert log == ["[ERROR][GPUVideoEncoder] startup: gopSize must be at least 1.",
                   "[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started.",
                   "[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started."]


@needs_layer
def test_shutdown_through_another_object_stops_the_started_encoder(tmp_path):
    sizes = run_encode_script("""
        first = start(10, 64, 48)
        before = first.max_buffer_size()
        qve.GPUVideoEncoder().shutdown()
        print("RESULT " + json.dumps([before, first.next_frame_is_idr()]), file=sys.stderr)
        """, tmp_path, allowed=["next_frame_is_idr: Video Encoder not started."])
    assert sizes == [64 * 48 * 3 // 2 + 4096, False]


@needs_layer
def test_a_frame_rate_the_stream_cannot_hold_is_refused_and_the_stream_goes_on(tmp_path):
    """set_encoding_parameters refuses a frame rate H.264's timing fields cannot hold (nothing changes, the
    next frames still encode) and takes the largest one they can."""
    stream = tmp_path / "rates.h264"
    records = run_encode_script(f"""
        e = start(30, 64, 48)
        e.set_encoding_parameters(1000000, 4294967295)
        e.set_encoding_parameters(1000000, 0)
        idr = e.next_frame_is_idr()
        records = encode(e, 3, {str(stream)!r})
        e.set_encoding_parameters(1000000, 2147483647)
        records += encode(e, 2, {str(stream) + ".2"!r})
        e.shutdown()
        print("RESULT " + json.dumps([idr, records]), file=sys.stderr)
        """, tmp_path, allowed=[
            "set_encoding_parameters: frame_rate must be between 1 and 2147483647: 4294967295; nothing changed.",
            "set_encoding_parameters: frame_rate must be between 1 and 2147483647: 0; nothing changed."])
    idr, frames = records
    assert idr is True
    assert [count > 0 for _, count, _ in frames] == [True] * 5, frames


@needs_layer
@pytest.mark.parametrize("width,height", [(64, 48), (160, 120)])
def test_noise_frames_at_the_default_bitrate_give_bytes_by_the_second_frame(tmp_path, width, height):
    """Frames of random pixels at 40 Mbit/s: a frame that does not fit the bitstream buffer is dropped and the
    next is an IDR frame, which must not be dropped in turn for ever: bytes come by the second frame and
    keep coming."""
    records = run_encode_script(f"""
        import random
        rng = random.Random(7)
        e = start(30, {width}, {height})
        source = cuda_alloc({width} * {height} * 3)
        out = (ctypes.c_uint8 * e.max_buffer_size())()
        counts = []
        for i in range(6):
            cuda_upload(source, bytes(rng.getrandbits(8) for _ in range({width} * {height} * 3)))
            counts.append(e.encode_frame_srgb_to_cpu(source, ctypes.addressof(out)))
        e.shutdown()
        print("RESULT " + json.dumps(counts), file=sys.stderr)
        """, tmp_path, allowed=["the next frame is an IDR frame.", "Vulkan API: Failing retrieving video encode stats."])
    assert all(count > 0 for count in records[1:]), records


@needs_layer
def test_a_frame_whose_cuda_copy_failed_gives_nothing_and_the_next_is_an_idr(tmp_path):
    """A refused CUDA copy of the input frame: 0 bytes, nothing written at the output (never the previous frame's
    bytes), the drop reported, and the stream restarts with an IDR frame."""
    code, log, err = run_encoder(ENCODE_BODY.format(testing=str(TESTS_DIR / "testing"), width=64, height=48) + """
e = start(30, 64, 48)
source = cuda_alloc(64 * 48 * 3)
size = e.max_buffer_size()
out = (ctypes.c_uint8 * size)()
counts = [e.encode_frame_srgb_to_cpu(source, ctypes.addressof(out)) for _ in range(2)]
ctypes.memset(out, 0xAB, size)
armed = hooks.qor_standin_fail_next(b"cuMemcpyDtoD_v2", 999)  # armed outside any assert: it must run
assert armed == 0
counts.append(e.encode_frame_srgb_to_cpu(source, ctypes.addressof(out)))
untouched = bytes(out) == b"\\xab" * size
idr = e.next_frame_is_idr()
counts.append(e.encode_frame_srgb_to_cpu(source, ctypes.addressof(out)))
first = list(bytes(out[:5]))
e.shutdown()
print("RESULT " + json.dumps([counts, untouched, idr, first]), file=sys.stderr)
""")
    assert code == 0, err + "\n".join(log)
    counts, untouched, idr, first = result_of(err)
    assert counts[0] > 0 and counts[1] > 0 and counts[2] == 0 and counts[3] > 0, counts
    assert untouched and idr
    assert first == [0, 0, 0, 1, 0x67]  # the parameter sets open the next frame
    assert ("[ERROR][GPUVideoEncoder] encode_frame_srgb_to_cpu: Frame dropped: the CUDA copy of the input frame "
            "failed; the next frame is an IDR frame.") in log, log
    assert not any("leak" in line.lower() for line in log), log
