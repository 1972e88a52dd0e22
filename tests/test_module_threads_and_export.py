"""The two device modules (qor_py_renderer, qor_py_video_encoder) as a careless caller meets them: the memory a
CUDA address holds is asked of the driver (the CUDA stand-in reports host memory, truthfully, unless its test
switch makes it report device memory), so a rendered image of device memory goes the CUDA tensor way and an
encoder output in device memory is refused, never read or written on the host; integers spelled as text; a
second start-up during a run; calls from a thread other than the one that started the run; a script that dies
during a run; and the render example run by hand on a machine without a CUDA driver."""
import subprocess
import sys

import pytest

from conftest import ROOT
from testing.encoder_env import result_of, run_encoder, video_layer
from testing.renderer_env import AUTHOR_SCENE, renderer_env, run_renderer

import qor_py_renderer as qr

needs_layer = pytest.mark.skipif(video_layer() is None, reason="the video-encode layer is not built")
REFUSED_STARTUP = "startup: Refused: a run is active (its start-up may have failed); call shutdown() first."


# ---- What the driver says the memory is -------------------------------------------------------------------------
def test_render_frame_exports_device_memory_as_a_cuda_tensor(tmp_path):
    """With the stand-in reporting device memory the export takes the CUDA branch: the CPU build of torch refuses
    the CUDA tensor with the export's TypeError (never a crash, never a host read); host memory gives a CPU tensor."""
    scene = tmp_path / "scene.json"
    code, log, err = run_renderer(AUTHOR_SCENE + f"""
author_scene({str(scene)!r}, 64, 48)
r = start_renderer(64, 48)
out = [r.load_scene_from_file({str(scene)!r}), r.update()]
host = r.render_frame(0)
out.append([host.device.type, list(host.shape)])
cuda.qor_standin_report_device_memory(1)
try:
    r.render_frame(0)
    out.append("no error")
except TypeError as e:
    out.append(["TypeError", "could not export" in str(e)])
out.append(r.render_frame(qr.kMainCameraIndex) is None)
cuda.qor_standin_report_device_memory(0)
again = r.render_frame(0)
out.append([again.device.type, bool((again == host).all())])
del host, again
r.shutdown()
report(out)
""")
    assert code == 0, err + "\n".join(log)
    assert result_of(err) == [True, True, ["cpu", [48, 64, 3]], ["TypeError", True], True, ["cpu", True]]


ENCODE_OUTPUT_BODY = """
import numpy as np
e = qve.GPUVideoEncoder()
p = qve.VideoEncoderStartupParams(); p.frameWidth, p.frameHeight = 64, 48
e.startup(p)
size = e.max_buffer_size()
source = cuda_alloc(64 * 48 * 3)
cuda_upload(source, bytes(64 * 48 * 3))
device_output = cuda_alloc(size)  # the stand-in's memory: host memory that the switch can report as device memory
cuda_upload(device_output, bytes(size))
host_output = np.zeros(size, np.uint8)  # memory the driver does not know: ordinary host memory
out = []
hooks.qor_standin_report_device_memory(1)
out.append(e.encode_frame_srgb_to_cpu(source, device_output))
view = (ctypes.c_uint8 * size).from_address(device_output)
out.append(bytes(view[:16]) == bytes(16))  # nothing was written there
out.append(e.encode_frame_srgb_to_cpu(source, host_output.ctypes.data) > 0)
hooks.qor_standin_report_device_memory(0)
out.append(e.encode_frame_srgb_to_cpu(source, device_output) > 0)  # truthfully host memory: written
e.shutdown()
print("RESULT " + json.dumps(out), file=sys.stderr)
"""


@needs_layer
def test_encoder_refuses_an_output_in_device_memory():
    code, log, err = run_encoder(ENCODE_OUTPUT_BODY)
    assert code == 0, err + "\n".join(log)
    assert result_of(err) == [0, True, True, True]
    assert ("[ERROR][GPUVideoEncoder] encode_frame_srgb_to_cpu: The output pointer is not host memory (the CUDA "
            "driver reports device memory); nothing was encoded.") in log


# ---- Integers spelled as text ------------------------------------------------------------------------------------
# call, what it gives before start-up (text that spells a decimal integer reaches the method as that integer)
TEXT_INTEGERS = [
    (lambda r, d: r.render_frame("0"), None),
    (lambda r, d: r.render_frame(" 4294967295 "), None),
    (lambda r, d: r.set_env_map("0"), False),
    (lambda r, d: r.set_deform_entity_active_triangles("0", "1"), False),
    (lambda r, d: d.get_reference("0"), IndexError),
    (lambda r, d: d.set_reference("0", qr.SceneReference()), IndexError),
    (lambda r, d: d.reference_resize("1"), RuntimeError),  # converted, then refused outside a run
    (lambda r, d: r.render_frame("-1"), TypeError),
    (lambda r, d: r.render_frame("4294967296"), TypeError),
    (lambda r, d: r.set_env_map("0x1"), TypeError),
    (lambda r, d: r.set_env_map("1.0"), TypeError),
]


@pytest.mark.parametrize("call,expected", TEXT_INTEGERS)
def test_renderer_methods_take_integers_spelled_as_text(call, expected, engine_log):
    renderer, desc = qr.QorRenderer(), qr.BridgeUpdateDesc()
    engine_log()  # the memory globals' report of a desc made outside a run
    if isinstance(expected, type):
        with pytest.raises(expected):
            call(renderer, desc)
        if expected is TypeError:
            assert engine_log() == []  # refused before the call
    else:
        assert call(renderer, desc) is expected
        assert [line for line in engine_log() if "Bridge not started." in line]
    del desc
    engine_log()


# ---- A second start-up during a run ---------------------------------------------------------------------------
# module, body (a run, a second startup during it, then the run ended and started again), refusals, log tag
DOUBLE_STARTUP = [
    ("renderer", """
     r = qr.QorRenderer(); r.startup(qr.BridgeStartupParams())
     out = [r.update()]
     qr.QorRenderer().startup(qr.BridgeStartupParams())
     r.startup(qr.BridgeStartupParams())
     out.append(r.update())
     r.shutdown()
     r.startup(qr.BridgeStartupParams()); out.append(r.update()); r.shutdown()
     report(out)
     """, [True, True, True], 2, "GPUBridge"),
    ("renderer, its bridge failed", """
     p = qr.BridgeStartupParams(); p.maxViewportWidth = 0
     r = qr.QorRenderer(); r.startup(p)
     out = [r.update()]
     r.startup(qr.BridgeStartupParams())
     out.append(r.update())
     r.shutdown()
     r.startup(qr.BridgeStartupParams()); out.append(r.update()); r.shutdown()
     report(out)
     """, [False, False, True], 1, "GPUBridge"),
    ("encoder, its start-up failed", """
     def report(v): print("RESULT " + json.dumps(v), file=sys.stderr)
     p = qve.VideoEncoderStartupParams(); p.gopSize = 0
     e = qve.GPUVideoEncoder(); e.startup(p)
     out = [e.max_buffer_size()]
     e.startup(qve.VideoEncoderStartupParams())
     out.append(e.max_buffer_size())
     e.shutdown()
     e.startup(p); out.append(e.max_buffer_size()); e.shutdown()
     report(out)
     """, [0, 0, 0], 1, "GPUVideoEncoder"),
]


@pytest.mark.parametrize("module,body,results,refusals,tag", DOUBLE_STARTUP, ids=[c[0] for c in DOUBLE_STARTUP])
def test_second_startup_is_refused_by_the_module(module, body, results, refusals, tag):
    if module.startswith("renderer"):
        code, log, err = run_renderer(body)
    else:
        code, log, err = run_encoder(body, layer=False)
    assert code == 0, err + "\n".join(log)
    assert result_of(err) == results
    assert log.count(f"[ERROR][{tag}] {REFUSED_STARTUP}") == refusals, log
    assert not [line for line in log if "already initialized" in line or "Memory leak" in line], log


# ---- The run's thread ---------------------------------------------------------------------------------------
THREAD_PRELUDE = """
import threading
def from_thread(call):
    '''What `call` raises on another thread: [type name, message], or "no error".'''
    result = []
    def run():
        try:
            call()
            result.append("no error")
        except Exception as e:
            result.append([type(e).__name__, str(e)])
    t = threading.Thread(target=run); t.start(); t.join()
    return result[0]
"""

RENDERER_CALLS = """
import qor_py_sdk as sdk
ref, pos = qr.SceneReference(), sdk.float3(0, 0, 0)
calls = {
    "startup": lambda: r.startup(qr.BridgeStartupParams()), "shutdown": r.shutdown,
    "load_scene_from_file": lambda: r.load_scene_from_file("scene.json"), "update_scene": r.update_scene,
    "unload_scene": r.unload_scene, "allocate_scene_buffers": lambda: r.allocate_scene_buffers(qr.BridgeUpdateDesc()),
    "update_scene_buffers": lambda: r.update_scene_buffers(qr.BridgeUpdateData()),
    "set_deform_entity_active_triangles": lambda: r.set_deform_entity_active_triangles(0, 1), "update": r.update,
    "render_frame": lambda: r.render_frame(0),
    "trace_ray": lambda: r.trace_ray(sdk.float3(0, 5, 0), sdk.float3(0, -1, 0), sdk.float2(0, 9), pos, ref),
    "pick_pixel": lambda: r.pick_pixel(0, sdk.uint2(1, 1), pos, ref), "set_env_map": lambda: r.set_env_map(0),
}
"""

ENCODER_CALLS = """
calls = {
    "startup": lambda: r.startup(qve.VideoEncoderStartupParams()), "shutdown": r.shutdown,
    "max_buffer_size": r.max_buffer_size, "set_encoding_parameters": lambda: r.set_encoding_parameters(1000, 30),
    "force_next_frame_as_idr": r.force_next_frame_as_idr, "next_frame_is_idr": r.next_frame_is_idr,
    "encode_frame_srgb_to_cpu": lambda: r.encode_frame_srgb_to_cpu(0, 0),
}
"""

THREAD_BODY = """
import ctypes
ctypes.CDLL(None).fflush(None)
print("--- started", flush=True)
out = {name: from_thread(call) for name, call in calls.items()}
ctypes.CDLL(None).fflush(None)
print("--- refused above", flush=True)
out["after"] = from_thread(lambda: type(r)())  # a new object needs no run
r.shutdown()
out["outside a run"] = from_thread(calls["shutdown"])  # no run: the object reports it is not started
report(out)
"""


@pytest.mark.parametrize("module", ["renderer", "encoder"])
def test_calls_from_another_thread_are_refused(module):
    if module == "renderer":
        start = "r = qr.QorRenderer(); r.startup(qr.BridgeStartupParams())\n"
        code, log, err = run_renderer(THREAD_PRELUDE + start + RENDERER_CALLS + THREAD_BODY)
        name, tag, message = "QorRendererImplPy", "GPUBridge", "Bridge not started."
    else:
        # Without the video-encode layer the encoder does not start; the run stays, and so does its thread.
        start = "r = qve.GPUVideoEncoder(); r.startup(qve.VideoEncoderStartupParams())\n"
        code, log, err = run_encoder("def report(v): print('RESULT ' + json.dumps(v), file=sys.stderr)\n" +
                                     THREAD_PRELUDE + start + ENCODER_CALLS + THREAD_BODY, layer=False)
        name, tag, message = "GPUVideoEncoder", "GPUVideoEncoder", "Video Encoder not started."
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out.pop("after") == "no error"
    assert out.pop("outside a run") == "no error"
    expected = {method: ["RuntimeError", f"{name}: {method}() must be called on the thread that called startup()."]
                for method in out}
    assert out == expected
    assert len(out) == (13 if module == "renderer" else 7)
    # The refused calls reached nothing: they logged nothing.
    assert log[log.index("--- started") + 1:log.index("--- refused above")] == [], log
    assert log[-1] == f"[ERROR][{tag}] shutdown: {message}"


def test_render_frame_from_three_threads_and_a_shutdown_during_a_render(tmp_path):
    """Threads that render and shut down while the starting thread renders: every one is refused, the starting
    thread's frames all arrive, and the run ends cleanly."""
    scene = tmp_path / "scene.json"
    code, log, err = run_renderer(AUTHOR_SCENE + f"""
import threading
author_scene({str(scene)!r}, 64, 48)
r = qr.QorRenderer()
p = qr.BridgeStartupParams(); p.maxViewportWidth, p.maxViewportHeight = 64, 48
r.startup(p)
r.load_scene_from_file({str(scene)!r})
refusals, frames = [], []
def other(call):
    for _ in range(5):
        try:
            call()
        except RuntimeError as e:
            refusals.append(str(e).split(":")[1].strip())
threads = [threading.Thread(target=other, args=(lambda: r.render_frame(0),)) for _ in range(3)]
threads.append(threading.Thread(target=other, args=(r.shutdown,)))
for t in threads:
    t.start()
for _ in range(10):
    r.update(); frames.append(r.render_frame(0) is not None)
for t in threads:
    t.join()
r.shutdown()
report([sorted(set(refusals)), len(refusals), frames])
""")
    assert code == 0, err + "\n".join(log)
    assert result_of(err) == [["render_frame() must be called on the thread that called startup().",
                               "shutdown() must be called on the thread that called startup()."], 20, [True] * 10]


@needs_layer
def test_encoding_from_three_threads_is_refused_while_the_starting_thread_encodes():
    code, log, err = run_encoder("""
        import threading
        import numpy as np
        e = qve.GPUVideoEncoder()
        p = qve.VideoEncoderStartupParams(); p.frameWidth, p.frameHeight = 64, 48
        e.startup(p)
        source = cuda_alloc(64 * 48 * 3)
        cuda_upload(source, bytes(64 * 48 * 3))
        outputs = [np.zeros(e.max_buffer_size(), np.uint8) for _ in range(4)]
        refusals, sizes = [], []
        def other(i):
            for _ in range(5):
                try:
                    e.encode_frame_srgb_to_cpu(source, outputs[i].ctypes.data)
                except RuntimeError as error:
                    refusals.append(str(error))
        threads = [threading.Thread(target=other, args=(i,)) for i in range(3)]
        threads.append(threading.Thread(target=lambda: other_shutdown()))
        def other_shutdown():
            try:
                e.shutdown()
            except RuntimeError as error:
                refusals.append(str(error))
        for t in threads:
            t.start()
        for _ in range(10):
            sizes.append(e.encode_frame_srgb_to_cpu(source, outputs[3].ctypes.data) > 0)
        for t in threads:
            t.join()
        out = [sorted(set(refusals)), len(refusals), sizes, [bool(o.any()) for o in outputs[:3]]]
        e.shutdown()
        print("RESULT " + json.dumps(out), file=sys.stderr)
        """)
    assert code == 0, err + "\n".join(log)
    assert result_of(err) == [
        ["GPUVideoEncoder: encode_frame_srgb_to_cpu() must be called on the thread that called startup().",
         "GPUVideoEncoder: shutdown() must be called on the thread that called startup()."],
        16, [True] * 10, [False] * 3]


def test_a_thread_that_started_the_run_and_ended(tmp_path):
    """Once the starting thread (which loaded a scene) has ended, other threads are still refused the run's work,
    but may end it, and that shutdown runs as cleanly as the starting thread's own: no ERROR line at all."""
    scene = tmp_path / "scene.json"
    code, log, err = run_renderer(AUTHOR_SCENE + THREAD_PRELUDE + f"""
author_scene({str(scene)!r}, 64, 48)
r = qr.QorRenderer()
def begin():
    r.startup(qr.BridgeStartupParams())
    r.load_scene_from_file({str(scene)!r})
t = threading.Thread(target=begin); t.start(); t.join()
out = []
try:
    r.update(); out.append("no error")
except RuntimeError as e:
    out.append(str(e))
r.shutdown()
r.startup(qr.BridgeStartupParams()); out.append(r.update()); r.shutdown()
report(out)
""")
    assert code == 0, err + "\n".join(log)
    assert result_of(err) == ["QorRendererImplPy: update() must be called on the thread that called startup().", True]
    assert not [line for line in log if "[ERROR]" in line], log


# ---- A script that dies during a run ----------------------------------------------------------------------------
@pytest.mark.parametrize("module", ["renderer", "encoder"])
def test_a_script_that_dies_during_a_run_reports_no_leaked_instances(module):
    if module == "renderer":
        code, log, err = run_renderer("""
            r = qr.QorRenderer(); r.startup(qr.BridgeStartupParams())
            desc = qr.BridgeUpdateDesc(); desc.reference_resize(2)
            raise ValueError("the script fails")
            """)
    else:
        code, log, err = run_encoder("""
            e = qve.GPUVideoEncoder(); e.startup(qve.VideoEncoderStartupParams())
            raise ValueError("the script fails")
            """, layer=False)
    assert code == 1
    assert "ValueError: the script fails" in err
    assert "leaked" not in err and "reference counting" not in err, err


# ---- The render example by hand --------------------------------------------------------------------------------
def test_render_example_finds_the_standin_without_a_cuda_driver(tmp_path):
    env = renderer_env(cuda=False)  # no stand-in on the library path, as after ./setup.sh in a new shell
    for name in ("VK_DRIVER_FILES", "VK_ICD_FILENAMES", "NODEVICE_SELECT"):
        env.pop(name, None)
    probe = subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libcuda.so.1')"], env=env,
                           capture_output=True, timeout=60)
    if probe.returncode == 0:
        pytest.skip("a CUDA driver is installed here")
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "render_scene.py"), str(tmp_path), "--frames", "2",
                           "--size", "64x48", "--mode", "Forward"], capture_output=True, text=True, timeout=600,
                          env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "using the build's CUDA driver stand-in" in done.stdout
    assert (tmp_path / "render.png").stat().st_size > 0
    assert "OSError" not in done.stderr
