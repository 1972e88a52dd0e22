"""qor_py_renderer's image export as a real device needs it, each case in a child interpreter (the process may
die): render_frame exports only the frame it rendered, at the size it was rendered at, from the run that rendered
it, whatever a signal handler does between the render and the export; the bridge's copy has landed before the
image is handed out, and the next frame's copy waits for the consumer's read of the previous one, on the stream
torch names. The CUDA stand-in runs device-to-device work only when something waits for it and logs its stream
calls, so a missing wait shows as the wrong bytes; a consumer with torch's DLPack protocol (torch's CPU build
cannot take CUDA tensors) reads the device-memory images on its own stream."""
import re

import pytest

from testing.renderer_env import AUTHOR_SCENE, LEAK, result_of, run_renderer

SCENES = AUTHOR_SCENE + """
import json, signal, time

def author_variants(folder, spp):
    '''The test scene at 64 x 48 and the same scene with its cameras resized: name -> path.'''
    base = folder + "/base.json"
    author_scene(base, 64, 48)
    paths = {}
    for name, size in (("base", (64, 48)), ("larger", (8192, 8192)), ("smaller", (32, 24))):
        scene = json.load(open(base))
        for camera in scene["camera_array"]:
            camera["resolution"], camera["spp"] = list(size), spp
        paths[name] = folder + "/" + name + ".json"
        json.dump(scene, open(paths[name], "w"))
    return paths

def stand_in_log():
    cuda.qor_standin_stream_log.restype = ctypes.c_longlong
    size = cuda.qor_standin_stream_log(None, ctypes.c_longlong(0))
    text = ctypes.create_string_buffer(size + 1)
    cuda.qor_standin_stream_log(text, ctypes.c_longlong(size + 1))
    return text.value.decode().splitlines()
"""

# ---- A signal handler between the render and the export --------------------------------------------------------
# A reference-mode frame of 256 samples a pixel lasts about 0.2 s here; the timer's signal arrives while it renders
# without the interpreter lock, and its handler runs at render_frame's check of pending signals, after the render.
SIGNAL_BODY = """
paths = author_variants({folder!r}, 256)
r = start_renderer(64, 48, qr.ERenderMode.RefPathTracer)
r.load_scene_from_file(paths["base"])
reference = r.render_frame(0)  # frames of this mode and scene are the same every time
state, ran = "before", []

def handler(signum, frame):
    ran.append(state)
{handler}

signal.signal(signal.SIGALRM, handler)
mark("frame")
signal.setitimer(signal.ITIMER_REAL, 0.02)
state = "inside"
image = r.render_frame(0)
state = "after"
mark("after")
out = {{"handler ran": ran, "image": None if image is None else [list(image.shape),
                                                                    bool(image.shape == reference.shape and
                                                                         (image == reference).all())]}}
out["extra"] = extra if "extra" in globals() else None
del image, reference
r.shutdown()
report(out)
"""

# name, handler body, expected image ([shape, equal to the frame rendered before] or None), ERROR lines expected
HANDLERS = [
    ("a scene whose camera is larger than the viewport", """
    r.unload_scene(); r.load_scene_from_file(paths["larger"])
    """, [[48, 64, 3], True], []),
    ("a scene whose camera is smaller", """
    r.unload_scene(); r.load_scene_from_file(paths["smaller"])
    """, [[48, 64, 3], True], []),
    ("the run ended and a new one started", """
    r.shutdown(); r.startup(qr.BridgeStartupParams()); r.load_scene_from_file(paths["base"])
    """, None, ["[ERROR][GPUBridge] render_frame: The run that rendered the frame ended before its image was exported; "
                "no image."]),
    ("the run ended", """
    r.shutdown()
    """, None, ["[ERROR][GPUBridge] render_frame: The run that rendered the frame ended before its image was exported; "
                "no image."]),
    ("another frame rendered into the output", """
    global extra
    second = r.render_frame(1)
    extra = list(second.shape)
    """, None, ["[ERROR][GPUBridge] render_frame: Another frame was rendered into the output before this one was "
                "exported; no image."]),
]


@pytest.mark.parametrize("handler,image,errors", [c[1:] for c in HANDLERS], ids=[c[0] for c in HANDLERS])
def test_a_signal_handler_between_render_and_export(tmp_path, handler, image, errors):
    body = "\n".join("    " + line.strip() for line in handler.strip().splitlines())
    code, log, err = run_renderer(SCENES + SIGNAL_BODY.format(folder=str(tmp_path), handler=body))
    assert code == 0, err[-3000:] + "\n".join(log[-20:])
    out = result_of(err)
    assert out["handler ran"] == ["inside"], "the signal did not arrive during the render"
    assert out["image"] == image
    if "another frame" in handler:
        assert out["extra"] == [48, 64, 3]  # the handler's own frame is exported whole
    during = log[log.index("--- frame") + 1:log.index("--- after")]
    assert [line for line in during if "ERROR" in line] == errors, during
    assert LEAK not in log


# ---- The copy into the output and the consumer's read ------------------------------------------------------------
def test_host_memory_image_has_landed_when_handed_out(tmp_path):
    """The stand-in's memory is host memory: the export reads it on the host, after the bridge waited for its copy."""
    code, log, err = run_renderer(SCENES + f"""
paths = author_variants({str(tmp_path)!r}, 1)
r = start_renderer(64, 48)
r.load_scene_from_file(paths["base"])
before = len(stand_in_log())
image = r.render_frame(0)
lines = stand_in_log()[before:]
out = [bool((image != 0xCD).any()), list(image.shape), lines]
del image
r.shutdown()
report(out)
""")
    assert code == 0, err[-3000:]
    changed, shape, lines = result_of(err)
    assert changed and shape == [48, 64, 3]  # never the fresh allocation's bytes
    copies = [i for i, line in enumerate(lines) if line.startswith("copy stream=legacy")]
    ran = lines.index("ran " + lines[copies[-1]])  # the bridge's copy into its output ran before the export
    assert "synchronize stream=legacy" in lines[copies[-1]:ran], lines


CONSUMER = """
import sys, types
# What torch.utils.dlpack.from_dlpack does with a producer, then a clone on the consumer's stream: a
# device-to-device copy queued there (torch's CPU build cannot take CUDA tensors).
ctypes.pythonapi.PyCapsule_GetName.restype = ctypes.c_char_p
ctypes.pythonapi.PyCapsule_GetName.argtypes = [ctypes.py_object]
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

class Consumer:
    def __init__(self, named):
        cuda_alloc(1)  # the primary context, current on this thread
        handle = ctypes.c_void_p()
        assert cuda.cuStreamCreate(ctypes.byref(handle), 1) == 0  # non-blocking, as torch's streams are
        self.own = handle.value
        self.named = {"its own stream": self.own, "the legacy default stream": 1, "no stream": -1}[named]
        self.stream = 1 if self.named == 1 else self.own  # where its copies run
        self.clones = []

    def from_dlpack(self, producer):
        assert tuple(producer.__dlpack_device__()) == (2, 0)
        capsule = producer.__dlpack__(stream=self.named, max_version=(1, 0))
        name = ctypes.pythonapi.PyCapsule_GetName(capsule)
        managed = ctypes.pythonapi.PyCapsule_GetPointer(capsule, name)
        tensor = managed + (32 if name == b"dltensor_versioned" else 0)  # the DLTensor
        data = ctypes.c_uint64.from_address(tensor).value
        ndim = ctypes.c_int32.from_address(tensor + 16).value
        shape_at = ctypes.c_uint64.from_address(tensor + 24).value
        shape = [ctypes.c_int64.from_address(shape_at + 8 * i).value for i in range(ndim)]
        return Clonable(self, capsule, data, shape)

class Clonable:
    def __init__(self, consumer, capsule, data, shape):
        self.consumer, self.capsule, self.data, self.shape = consumer, capsule, data, shape

    def clone(self):
        size = self.shape[0] * self.shape[1] * self.shape[2]
        copy = cuda_alloc(size)
        assert cuda.cuMemcpyDtoDAsync_v2(ctypes.c_uint64(copy), ctypes.c_uint64(self.data), ctypes.c_size_t(size),
                                         ctypes.c_void_p(self.consumer.stream)) == 0
        self.consumer.clones.append((copy, size))
        return copy

def use_consumer(consumer):
    module = types.ModuleType("torch.utils.dlpack")
    module.from_dlpack = consumer.from_dlpack
    sys.modules["torch.utils.dlpack"] = module

def start_with_consumer(folder, named):
    '''A renderer on the test scene, each camera's image as the host path exports it, and a consumer that names
    `named` in place of torch's import of device-memory images.'''
    import torch
    paths = author_variants(folder, 1)
    r = start_renderer(64, 48)
    r.load_scene_from_file(paths["base"])
    references = [r.render_frame(0).numpy().tobytes(), r.render_frame(1).numpy().tobytes()]
    consumer = Consumer(named)
    use_consumer(consumer)
    return paths, r, references, consumer

def which(copy, references):
    '''The camera whose image a consumer's copy (its address) holds; anything else as it is.'''
    if not isinstance(copy, int):
        return copy
    data = ctypes.string_at(copy, 64 * 48 * 3)
    return {references[0]: "camera 0", references[1]: "camera 1"}.get(data, "other bytes")
"""

DEVICE_BODY = """
import torch
paths = author_variants({folder!r}, 1)
r = start_renderer(64, 48)
r.load_scene_from_file(paths["base"])
references = [r.render_frame(0).numpy().tobytes(), r.render_frame(1).numpy().tobytes()]
assert references[0] != references[1]
consumer = Consumer({named!r})
use_consumer(consumer)
cuda.qor_standin_report_device_memory(1)
before = len(stand_in_log())
cameras = [0, 1, 0, 1]
handed = [r.render_frame(c) for c in cameras]
lines = stand_in_log()[before:]
assert cuda.cuCtxSynchronize() == 0
cuda.qor_standin_report_device_memory(0)
out = {{"handed": [h is not None for h in handed],
       "images": [ctypes.string_at(copy, size) == references[c] for (copy, size), c in zip(consumer.clones, cameras)],
       "log": lines}}
r.shutdown()
report(out)
"""


@pytest.mark.parametrize("named", ["its own stream", "the legacy default stream", "no stream"])
def test_device_memory_image_is_read_before_the_next_frame_lands(tmp_path, named):
    """Four frames, two cameras in turn, each cloned by the consumer on the stream it names, the clones running
    only when the consumer finally waits: each clone holds its own camera's image, never the next frame's."""
    code, log, err = run_renderer(SCENES + CONSUMER + DEVICE_BODY.format(folder=str(tmp_path), named=named))
    assert code == 0, err[-3000:] + "\n".join(log[-20:])
    out = result_of(err)
    assert out["handed"] == [True] * 4
    assert out["images"] == [True] * 4, out["log"]
    assert not [line for line in log if "ERROR" in line], log
    lines = out["log"]
    if named == "its own stream":
        # Each frame's copy into the output waits for the event the last read marked on the consumer's stream.
        waits = [i for i, line in enumerate(lines) if line.startswith("wait stream=legacy event=")]
        marks = [line for line in lines if re.match(r"record event=event\d+ stream=stream\d+$", line)]
        assert len(waits) == 4 and len(marks) == 4, lines
    if named == "no stream":
        # Without a stream to mark, the bridge waits for the device after the consumer's read.
        assert lines.count("synchronize context") == 4, lines


def test_an_output_address_the_driver_does_not_know_gives_none(tmp_path):
    """The output is the bridge's own CUDA allocation: a driver that does not know it gives no image (never a host
    read of it), with one ERROR; the next frame is exported again."""
    code, log, err = run_renderer(SCENES + f"""
paths = author_variants({str(tmp_path)!r}, 1)
r = start_renderer(64, 48)
r.load_scene_from_file(paths["base"])
first = r.render_frame(0)
mark("unknown")
cuda.qor_standin_fail_next(b"cuPointerGetAttribute", 1)  # CUDA_ERROR_INVALID_VALUE: an address it never handed out
unknown = r.render_frame(0)
mark("again")
again = r.render_frame(0)
out = [unknown is None, bool((again == first).all())]
del first, again
r.shutdown()
report(out)
""")
    assert code == 0, err[-3000:]
    assert result_of(err) == [True, True]
    during = log[log.index("--- unknown") + 1:log.index("--- again")]
    assert during == ["[ERROR][GPUBridge] render_frame: The CUDA driver does not know the image's address (the "
                      "bridge's own CUDA memory); no image."], during


# ---- Python code inside the export -------------------------------------------------------------------------------
# The clone of a device-memory image is torch's Python code: a finalizer, a torch function mode or a signal handler
# may run inside it and render another camera or end the run. The outer export then gives None with one ERROR,
# never the other camera's image and never a raise; the output it reads stays allocated until it has ended.
CLONE_HOOK_BODY = """
paths, r, references, consumer = start_with_consumer({folder!r}, "its own stream")
hooks, inner = [], []
def hook():
{hook}
real_clone = Clonable.clone
def clone_with_hook(self):
    if hooks:
        hooks.pop()()
    return real_clone(self)
Clonable.clone = clone_with_hook
cuda.qor_standin_report_device_memory(1)
hooks.append(hook)
mark("export")
try:
    outer = r.render_frame(0)
except Exception as e:
    outer = "raised " + type(e).__name__ + ": " + str(e)
mark("after")
assert cuda.cuCtxSynchronize() == 0
out = {{"outer": which(outer, references), "inner": [which(i, references) for i in inner],
       # the run's own CUDA allocations left: the consumer's first allocation and its clones are not the run's
       "run allocations": cuda.qor_standin_live_allocations() - 1 - len(consumer.clones)}}
cuda.qor_standin_report_device_memory(0)
if r.update():
    r.shutdown()
report(out)
"""

GONE = "[ERROR][GPUBridge] render_frame: The run that rendered the frame ended before its image was exported; no image."
OVERWRITTEN = ("[ERROR][GPUBridge] render_frame: Another frame was rendered into the output before this one was "
               "exported; no image.")
# name, hook body, what the hook's own export gave, ERROR lines of the export, the run's allocations left
CLONE_HOOKS = [
    ("renders another camera", "inner.append(r.render_frame(1))", ["camera 1"], [OVERWRITTEN], None),
    ("ends the run", "r.shutdown()", [], [GONE], 0),
    ("ends the run and starts a new one", "r.shutdown(); r.startup(qr.BridgeStartupParams())", [], [GONE], None),
]


@pytest.mark.parametrize("hook,inner,errors,left", [c[1:] for c in CLONE_HOOKS], ids=[c[0] for c in CLONE_HOOKS])
def test_python_code_inside_the_clone_never_hands_out_another_frame(tmp_path, hook, inner, errors, left):
    body = CLONE_HOOK_BODY.format(folder=str(tmp_path), hook="    " + hook)
    code, log, err = run_renderer(SCENES + CONSUMER + body)
    assert code == 0, err[-3000:] + "\n".join(log[-20:])
    out = result_of(err)
    assert out["outer"] is None, out
    assert out["inner"] == inner, out
    during = log[log.index("--- export") + 1:log.index("--- after")]
    assert [line for line in during if "ERROR" in line] == errors, during
    if left is not None:
        assert out["run allocations"] == left  # the output the clone read was freed once the export had ended
    assert LEAK not in log


# A consumer that keeps the producer torch's import was given and asks it for the image again later: it answers
# only while its frame is still the one in the output, in its run.
KEPT_PRODUCER_BODY = """
import torch
paths = author_variants({folder!r}, 1)
r = start_renderer(64, 48)
r.load_scene_from_file(paths["base"])
consumer = Consumer("its own stream")
kept = []
real_from_dlpack = consumer.from_dlpack
def keeping(producer):
    kept.append(producer)
    return real_from_dlpack(producer)
consumer.from_dlpack = keeping
use_consumer(consumer)
cuda.qor_standin_report_device_memory(1)
image = r.render_frame(0)
{change}
try:
    capsule = kept[0].__dlpack__(stream=consumer.own)
    out = ["capsule", ctypes.pythonapi.PyCapsule_GetName(capsule).decode()]
except BufferError as e:
    out = ["BufferError", str(e)]
cuda.qor_standin_report_device_memory(0)
del kept, image
if r.update():
    r.shutdown()
report(out)
"""

KEPT_PRODUCER = [
    ("nothing since", "", "capsule"),
    ("the next frame", "r.render_frame(1)", "BufferError"),
    ("a shutdown", "r.shutdown()", "BufferError"),
    ("a shutdown and a new run's frame", "r.shutdown(); r.startup(qr.BridgeStartupParams()); "
     "r.load_scene_from_file(paths['base']); r.render_frame(0)", "BufferError"),
]


@pytest.mark.parametrize("change,answer", [c[1:] for c in KEPT_PRODUCER], ids=[c[0] for c in KEPT_PRODUCER])
def test_a_kept_producer_exports_only_its_current_frame(tmp_path, change, answer):
    code, log, err = run_renderer(SCENES + CONSUMER + KEPT_PRODUCER_BODY.format(folder=str(tmp_path), change=change))
    assert code == 0, err[-3000:] + "\n".join(log[-20:])
    out = result_of(err)
    assert out[0] == answer, out
    if answer == "capsule":
        assert out[1].startswith("dltensor"), out
    assert LEAK not in log


# The consumer names no stream, so the bridge waits for the whole device after its read; that wait fails once.
FAILED_WAIT_BODY = """
paths, r, references, consumer = start_with_consumer({folder!r}, "no stream")
cuda.qor_standin_report_device_memory(1)
mark("first")
assert cuda.qor_standin_fail_next(b"cuCtxSynchronize", 999) == 0  # CUDA_ERROR_UNKNOWN
first = r.render_frame(0)
mark("second")
second = r.render_frame(1)
mark("third")
third = r.render_frame(1)
mark("end")
assert cuda.cuCtxSynchronize() == 0
cuda.qor_standin_report_device_memory(0)
report([which(first, references), which(second, references), which(third, references)])
r.shutdown()
"""


def test_a_failed_wait_for_the_consumers_read_keeps_the_next_frame_off_the_output(tmp_path):
    """The first image's clone is queued on the consumer's stream and the wait for it fails: the next frame is not
    copied over the output it may still read (None, one ERROR), and the frame after that is right."""
    code, log, err = run_renderer(SCENES + CONSUMER + FAILED_WAIT_BODY.format(folder=str(tmp_path)))
    assert code == 0, err[-3000:] + "\n".join(log[-20:])
    assert result_of(err) == ["camera 0", None, "camera 1"]
    def errors(start, end):
        return [line for line in log[log.index("--- " + start) + 1:log.index("--- " + end)] if "ERROR" in line]
    assert errors("first", "second") and all("CUDA API" in line for line in errors("first", "second")), log
    assert errors("second", "third") == [
        "[ERROR][GPUBridge] render_frame: The wait for the last read of the output failed; the frame is not copied "
        "over it and gives no image."], log
    assert errors("third", "end") == []


# ---- A daemon owner inside the export when the interpreter exits ---------------------------------------------------
# The interpreter ends a daemon thread that takes its lock back during finalisation by unwinding its stack: the
# tensor library's Python code must not run above a native frame of the module that cannot be unwound. The
# import into torch is slowed down (short sleeps, each giving the lock away and taking it back) so the main thread
# ends while the owner is inside it.
DAEMON_EXPORT_BODY = """
import threading, time
import torch
paths = author_variants({folder!r}, 1)
inside = threading.Event()
{consumer}
dlpack = sys.modules["torch.utils.dlpack"]  # torch's own, or the consumer's
real_from_dlpack = dlpack.from_dlpack
def slow_from_dlpack(image):
    inside.set()
    for _ in range(200):
        time.sleep(0.001)
    return real_from_dlpack(image)
dlpack.from_dlpack = slow_from_dlpack
def own():
    if _context.value:
        assert cuda.cuCtxPushCurrent_v2(_context) == 0  # the consumer's copies run in the context on this thread
    r = start_renderer(64, 48)
    r.load_scene_from_file(paths["base"])
    while True:
        r.render_frame(0)
threading.Thread(target=own, daemon=True).start()
report(inside.wait(120))
time.sleep(0.05)
"""

DAEMON_CONSUMERS = {
    "host memory": "",
    "device memory": "use_consumer(Consumer('its own stream')); cuda.qor_standin_report_device_memory(1)",
}


@pytest.mark.parametrize("memory", DAEMON_CONSUMERS)
def test_a_daemon_owner_inside_the_export_at_exit_never_aborts_the_process(tmp_path, memory):
    body = DAEMON_EXPORT_BODY.format(folder=str(tmp_path), consumer=DAEMON_CONSUMERS[memory])
    for attempt in range(4):
        code, log, err = run_renderer(SCENES + CONSUMER + body, timeout=120)
        assert code == 0, f"attempt {attempt} ended with {code}: {err[-3000:]}"
        assert result_of(err) is True, err
        assert "terminate called" not in err, err
        assert "leaked" not in err, err  # the owner's frames are never released, on purpose: no leak to report
