"""qor_py_renderer: the Python API (attributes, docstrings, enumerations, defaults, the conversion tables,
positional-only and keyword errors, every method before start-up, records outside a run), the run lifecycle
(start / stop / start, the leak report of a grown BridgeUpdateDesc, refused double start-up, shutdown without
start-up, a CUDA driver nobody initialised, refused sizes, a server that cannot start) and, on the software
driver with the CUDA stand-in, a scene written by the SDK rendered from each camera into torch tensors that
match the host readback of the same frame, CUDA-driven rigid transforms, picks and ray casts."""
import shutil
import subprocess
import sys

import numpy as np
import pytest

import qor_py_renderer as qr
from conftest import PACKAGE_DIR, ROOT, check_plain_enumeration
from testing.renderer_env import AUTHOR_SCENE, LEAK, renderer_env, result_of, run_renderer

U32_MAX, U64_MAX = 2**32 - 1, 2**64 - 1


# ---- Python API -----------------------------------------------------------------------------------------------
def test_module_attributes_and_docstrings():
    assert qr.__version__ == "0.1.5"
    assert qr.__doc__.startswith("Qor GPU renderer bindings: bridges a Vulkan scene to CUDA tensors for use from "
                                 "Python. Every call must come from the main thread: GLFW restricts")
    assert qr.kMainCameraIndex == 4294967295 and type(qr.kMainCameraIndex) is int
    assert qr.QorRenderer.__doc__ == ("GPU rendering bridge. Owns a Vulkan rendering server and exposes CUDA-interop "
                                      "frame buffers to Python.")
    assert qr.SceneReference.__doc__ == "Reference to a specific node inside a loaded scene by target UUID and node name."
    assert qr.BridgeStartupParams.__doc__ == "Parameters passed to QorRenderer.startup."
    docs = {
        "startup": "Initialize the renderer with the given BridgeStartupParams",
        "shutdown": "Release all renderer, CUDA-interop and SDK global resources. Asserts that no memory was leaked.",
        "load_scene_from_file": "Load a scene file from disk into the renderer. Returns True on success.",
        "update_scene": "Apply pending CPU-side scene edits to the GPU rendering state.",
        "unload_scene": "Unload the currently loaded scene and free its GPU resources.",
        "allocate_scene_buffers": "Allocate the GPU buffers needed to drive the scene from Python",
        "update_scene_buffers": "Update the GPU scene buffers from CUDA pointers carried by a BridgeUpdateData.",
        "update": "Advance per-frame renderer bookkeeping. Call once per frame before 'render_frame'.",
        "render_frame": "Render the scene from the given camera. For non-main cameras returns the color buffer",
        "trace_ray": "Trace a ray against the scene.",
        "pick_pixel": "Pick the scene object visible under 'pixel' from the given camera.",
        "set_env_map": "Select the active environment map by index in the scene's environment map array.",
    }
    for name, text in docs.items():
        assert text in getattr(qr.QorRenderer, name).__doc__, name
    assert "render_frame(self, camera_index: int) -> object" in qr.QorRenderer.render_frame.__doc__
    assert "pick_pixel(self, camera_index: int, pixel: " in qr.QorRenderer.pick_pixel.__doc__
    for name in ("get_reference", "set_reference", "reference_resize", "reference_size"):
        assert getattr(qr.BridgeUpdateDesc, name).__doc__, name


def test_import_leaves_torch_out():
    code = "import sys; import qor_py_renderer; print('torch' in sys.modules, 'torch.utils.dlpack' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(PACKAGE_DIR)!r}); {code}"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "False"]


def test_enumerations():
    check_plain_enumeration(qr, qr.ERenderMode, "Renderer execution mode.", [
        ("Forward", 0, "Rasterized forward renderer."), ("FastPathTracer", 1, "Real-time biased path tracer."),
        ("RefPathTracer", 2, "Offline reference path tracer."),
        ("Debug", 3, "Debug visualization mode (see EDebugView)."),
        ("Count", 4, "Sentinel value; not a valid render mode.")])
    views = ["Meshlet", "Triangle", "UVChecker", "Albedo", "Alpha", "Cutoff", "GeoNormalWS", "InvGeoNormalWS",
             "GeoTangentWS", "NormalWS", "NormalTS", "AO", "Roughness", "Metalness", "VertexColor", "Count"]
    assert [m.name for m in qr.EDebugView] == views and [m.value for m in qr.EDebugView] == list(range(16))
    assert qr.EDebugView.__doc__ == "Channel visualized when ERenderMode.Debug is active."
    assert qr.EDebugView.AO.value == 11 and qr.EDebugView.AO.__doc__ == "Ambient occlusion channel of the ARM texture."
    assert qr.ERenderMode(2) is qr.ERenderMode.RefPathTracer and qr.ERenderMode.Forward != 0


# record, property, default
DEFAULTS = [
    (qr.BridgeStartupParams, "cudaDevice", 0), (qr.BridgeStartupParams, "maxViewportWidth", 1024),
    (qr.BridgeStartupParams, "maxViewportHeight", 1024),
    (qr.BridgeStartupParams, "renderMode", qr.ERenderMode.FastPathTracer),
    (qr.BridgeStartupParams, "debugView", qr.EDebugView.Meshlet), (qr.BridgeStartupParams, "openWindow", False),
    (qr.SceneReference, "targetUUID", U64_MAX), (qr.SceneReference, "nodeName", ""),
] + [(qr.BridgeUpdateData, name, 0) for name in (
    "camPosPtr", "camRotPtr", "numCameras", "numRigidGeom", "rigidGeomPosPtr", "rigidGeomRotPtr", "deformVertexPosPtr",
    "deformVertexUVsPtr", "deformTriangleIndicesPtr", "numDeformVertices", "numDeformTriangles", "numDeformObjects")]


@pytest.mark.parametrize("cls,name,default", DEFAULTS)
def test_defaults(cls, name, default):
    value = getattr(cls(), name)
    assert value == default and type(value) is type(default)


# A str that spells a decimal integer converts as int() reads it; other text does not.
U32 = [(0, True), (U32_MAX, True), (2**32, False), (-1, False), (1.0, False), ("3", True), ("4294967296", False),
       ("-1", False), ("0x10", False), (None, False), (np.uint32(7), True), (True, True)]
U64 = [(0, True), (U64_MAX, True), (2**64, False), (-1, False), (1.0, False), ("3", True), (" 18446744073709551615 ", True),
       ("1.5", False), (np.uint64(2**40), True)]
# record, property, value, accepted, read back (None: int(value))
CONVERSIONS = (
    [(qr.BridgeStartupParams, n, v, a, None) for n in ("maxViewportWidth", "maxViewportHeight") for v, a in U32]
    + [(qr.BridgeStartupParams, "cudaDevice", v, a, None) for v, a in U32]  # written as 32 bits, read as 64
    + [(qr.BridgeUpdateData, n, v, a, None) for n in ("numCameras", "numRigidGeom", "numDeformVertices",
                                                     "numDeformTriangles", "numDeformObjects") for v, a in U32]
    + [(qr.BridgeUpdateData, n, v, a, None) for n in ("camPosPtr", "camRotPtr", "rigidGeomPosPtr", "rigidGeomRotPtr",
                                                     "deformVertexPosPtr", "deformVertexUVsPtr",
                                                     "deformTriangleIndicesPtr") for v, a in U64]
    + [(qr.BridgeUpdateDesc, n, v, a, None) for n in ("numRigidGeom", "numCameras", "numDeformVertices",
                                                     "numDeformTriangles", "numDeformObjects") for v, a in U32]
    + [(qr.SceneReference, "targetUUID", v, a, None) for v, a in U64]
    + [(qr.BridgeStartupParams, "renderMode", qr.ERenderMode.Debug, True, qr.ERenderMode.Debug),
       (qr.BridgeStartupParams, "renderMode", 2, True, qr.ERenderMode.RefPathTracer),
       (qr.BridgeStartupParams, "renderMode", True, True, qr.ERenderMode.FastPathTracer),
       (qr.BridgeStartupParams, "renderMode", 9, False, None),
       (qr.BridgeStartupParams, "renderMode", -1, False, None),
       (qr.BridgeStartupParams, "renderMode", 2.0, False, None),
       (qr.BridgeStartupParams, "renderMode", qr.EDebugView.Albedo, False, None),
       (qr.BridgeStartupParams, "debugView", 11, True, qr.EDebugView.AO),
       (qr.BridgeStartupParams, "debugView", 16, False, None),
       (qr.BridgeStartupParams, "debugView", qr.ERenderMode.Debug, False, None),
       (qr.BridgeStartupParams, "openWindow", True, True, True),
       (qr.BridgeStartupParams, "openWindow", 1, False, None),
       (qr.BridgeStartupParams, "openWindow", None, False, None),
       (qr.SceneReference, "nodeName", "", True, ""),
       (qr.SceneReference, "nodeName", None, False, None),
       (qr.SceneReference, "nodeName", b"ball", False, None)])


@pytest.mark.parametrize("cls,name,value,accepted,expected", CONVERSIONS)
def test_property_conversion_table(cls, name, value, accepted, expected, capfd):
    record = cls()
    before = getattr(record, name)
    if accepted:
        setattr(record, name, value)
        got = getattr(record, name)
        assert got == (int(value) if expected is None else expected)
        assert type(got) is type(before)
    else:
        with pytest.raises(TypeError):
            setattr(record, name, value)
        assert getattr(record, name) == before


# method, arguments, keyword arguments (every call is refused before it reaches the bridge)
ARGUMENT_ERRORS = [
    ("render_frame", (-1,), {}), ("render_frame", (2**32,), {}), ("render_frame", (1.0,), {}),
    ("render_frame", ("zero",), {}), ("render_frame", (), {"camera": 0}),
    ("set_env_map", (-1,), {}), ("set_env_map", (None,), {}),
    ("set_deform_entity_active_triangles", (), {"deformIdx": 0, "count": 1}),
    ("set_deform_entity_active_triangles", (0,), {"count": 1}),
    ("set_deform_entity_active_triangles", (0, 2**32), {}),
    ("load_scene_from_file", (None,), {}), ("load_scene_from_file", (b"scene.json",), {}),
    ("load_scene_from_file", ("\ud800",), {}), ("load_scene_from_file", ("scene\0.json",), {}),
    ("startup", (None,), {}), ("startup", ({"maxViewportWidth": 64},), {}),
    ("allocate_scene_buffers", (None,), {}), ("update_scene_buffers", (qr.BridgeStartupParams(),), {}),
    ("trace_ray", ((0, 0, 0), (0, -1, 0), (0, 10), (0, 0, 0), qr.SceneReference()), {}),
    ("pick_pixel", (0, (1, 1), (0, 0, 0), qr.SceneReference()), {}),
]


@pytest.mark.parametrize("method,args,kwargs", ARGUMENT_ERRORS)
def test_argument_errors(method, args, kwargs, engine_log):
    with pytest.raises(TypeError):
        getattr(qr.QorRenderer(), method)(*args, **kwargs)
    assert engine_log() == []


def test_attributes_beyond_the_tables_are_refused():
    for record in (qr.QorRenderer(), qr.BridgeStartupParams(), qr.SceneReference(), qr.BridgeUpdateData()):
        with pytest.raises(AttributeError):
            record.maxViewportDepth = 1


def test_every_method_before_startup(engine_log):
    import qor_py_sdk as sdk

    r = qr.QorRenderer()
    desc = qr.BridgeUpdateDesc()
    engine_log()  # the memory globals' report of a desc made outside a run
    position, ref = sdk.float3(1, 2, 3), qr.SceneReference()
    results = [r.load_scene_from_file("scene.json"), r.update_scene(), r.unload_scene(),
               r.allocate_scene_buffers(desc), r.update_scene_buffers(qr.BridgeUpdateData()),
               r.set_deform_entity_active_triangles(0, 1), r.update(), r.render_frame(0),
               r.render_frame(qr.kMainCameraIndex), r.set_env_map(0),
               r.pick_pixel(0, sdk.uint2(1, 1), position, ref),
               r.trace_ray(sdk.float3(0, 0, 0), sdk.float3(0, -1, 0), sdk.float2(0, 1), position, ref), r.shutdown()]
    assert results == [False, False, False, False, False, False, False, None, None, False, False, False, None]
    assert (position.x, position.y, position.z, ref.targetUUID) == (1, 2, 3, U64_MAX)
    del desc
    assert engine_log() == [
        "[ERROR][GPUBridge] load_scene_from_file: Bridge not started.",
        "[ERROR][GPUBridge] update_scene: Bridge not started.",
        "[ERROR][GPUBridge] unload_scene: Bridge not started.",
        "[ERROR][GPUBridge] allocate_scene_buffers: Bridge not started.",
        "[ERROR][GPUBridge] update_scene_buffers: Bridge not started.",
        "[ERROR][GPUBridge] set_deform_entity_active_triangles: Bridge not started.",
        "[ERROR][GPUBridge] update: Bridge not started.",
        "[ERROR][GPUBridge] render_frame: Bridge not started.",
        "[ERROR][GPUBridge] render_frame: Bridge not started.",
        "[ERROR][GPUBridge] set_env_map: Bridge not started.",
        "[ERROR][GPUBridge] pick_pixel: Bridge not started.",
        "[ERROR][GPUBridge] trace_ray: Bridge not started.",
        "[ERROR][GPUBridge] shutdown: Bridge not started.",
    ]


def test_records_outside_a_run(engine_log):
    desc = qr.BridgeUpdateDesc()
    assert engine_log() == ["[ERROR][QOR][ASSERT_FAILURE] Memory Globals: Memory globals not initialized."]
    desc.numRigidGeom, desc.numCameras = 3, 2  # counts need no allocator
    assert (desc.numRigidGeom, desc.numCameras, desc.reference_size()) == (3, 2, 0)
    with pytest.raises(RuntimeError):
        desc.reference_resize(1)  # growing needs the run's allocator
    for call in (lambda: desc.get_reference(0), lambda: desc.set_reference(0, qr.SceneReference())):
        with pytest.raises(IndexError, match=r"^Index out of range$"):
            call()  # the array is empty: no index is in range
    assert desc.reference_size() == 0
    ref = qr.SceneReference()
    with pytest.raises(RuntimeError):
        ref.nodeName = "ball"  # no string cache outside a run
    assert ref.nodeName == ""
    ref.nodeName = ""
    del desc
    engine_log()


# ---- Run lifecycle (child interpreters) -------------------------------------------------------------------------
def test_reference_array_in_a_run():
    code, log, err = run_renderer("""
        r = qr.QorRenderer()
        r.startup(qr.BridgeStartupParams())
        desc = qr.BridgeUpdateDesc()
        desc.reference_resize(3)
        out = [desc.reference_size(), desc.get_reference(2).targetUUID, desc.get_reference(2).nodeName]
        for call in (lambda: desc.get_reference(3), lambda: desc.set_reference(3, qr.SceneReference())):
            try:
                call(); out.append("no error")
            except IndexError as e:
                out.append(str(e))
        first = desc.get_reference(0)
        first.targetUUID, first.nodeName = 7, "ball"
        out.append(desc.get_reference(0).targetUUID)
        desc.set_reference(1, first)
        out += [desc.get_reference(1).targetUUID, desc.get_reference(1).nodeName]
        desc.reference_resize(1)
        out.append(desc.reference_size())
        del desc, first
        r.shutdown()
        report(out)
        """)
    assert code == 0, err
    assert result_of(err) == [3, U64_MAX, "", "Index out of range", "Index out of range", U64_MAX, 7, "ball", 1]
    assert not [line for line in log if "ERROR" in line], log


def test_start_stop_start_and_the_leak_of_a_grown_desc():
    code, log, err = run_renderer("""
        import ctypes
        r = qr.QorRenderer()
        r.startup(qr.BridgeStartupParams())
        grown = qr.BridgeUpdateDesc(); grown.reference_resize(4)
        ref = qr.SceneReference(); ref.nodeName = "crate"
        r.shutdown()
        ctypes.CDLL(None).fflush(None)  # the engine logs through C's stdout: its lines go before the marker
        print("---", flush=True)
        other = qr.QorRenderer()
        other.startup(qr.BridgeStartupParams())
        out = [ref.nodeName]
        for call in (lambda: grown.reference_resize(8), lambda: other.allocate_scene_buffers(grown)):
            try:
                call(); out.append("no error")
            except RuntimeError:
                out.append("RuntimeError")
        del grown  # its storage belongs to the ended run: never freed into the new one
        again = qr.SceneReference(); again.nodeName = "crate"
        out.append(ref.nodeName)
        out.append(other.update())
        del again
        other.shutdown()
        report(out)
        """)
    assert code == 0, err
    assert result_of(err) == ["", "RuntimeError", "RuntimeError", "crate", True]
    first, second = log[:log.index("---")], log[log.index("---") + 1:]
    assert LEAK in first
    assert not [line for line in second if "ERROR" in line], second
    assert not [line for line in log if "already initialized" in line]


# body, expected log lines (in order, among others), results
REFUSALS = [
    ("""
     r = qr.QorRenderer()
     r.shutdown()
     r.startup(qr.BridgeStartupParams())
     r.startup(qr.BridgeStartupParams())
     out = [r.update()]
     r.shutdown(); r.shutdown()
     report(out)
     """, ["[ERROR][GPUBridge] shutdown: Bridge not started.",
           "[ERROR][GPUBridge] startup: Refused: a run is active (its start-up may have failed); call shutdown() "
           "first.",
           "[ERROR][GPUBridge] shutdown: Bridge not started."], [True]),
    ("""
     p = qr.BridgeStartupParams(); p.maxViewportWidth = p.maxViewportHeight = 65536
     r = qr.QorRenderer(); r.startup(p)
     out = [r.update(), r.render_frame(0), p.maxViewportWidth]
     r.shutdown()
     report(out)
     """, ["[ERROR][GPUBridge] startup: Maximum viewport 65536 x 65536 is refused: its colour buffer needs "
           "12884901888 bytes (1 to 4 GiB - 1).", "[ERROR][GPUBridge] update: Bridge not started."],
     [False, None, 65536]),
    ("""
     p = qr.BridgeStartupParams(); p.maxViewportWidth = 0
     r = qr.QorRenderer(); r.startup(p)
     out = [r.update()]
     r.shutdown()
     report(out)
     """, ["[ERROR][GPUBridge] update: Bridge not started."], [False]),
    ("""
     r = qr.QorRenderer(); r.startup(qr.BridgeStartupParams())
     d = qr.BridgeUpdateDesc(); d.numRigidGeom = 2**28
     cameras = qr.BridgeUpdateDesc(); cameras.numCameras = 2**28 - 1
     out = [r.allocate_scene_buffers(d), r.update_scene()]
     del d, cameras
     r.shutdown()
     report(out)
     """, ["[ERROR][GPUBridge] allocate_scene_buffers: A buffer of 4294967296 bytes is refused (4 GiB or more); "
           "nothing changed."], [False, True]),
]


@pytest.mark.parametrize("body,expected,results", REFUSALS)
def test_refusals(body, expected, results):
    code, log, err = run_renderer(body)
    assert code == 0, err
    assert result_of(err) == results
    remaining = iter(log)
    assert all(any(line == seen for seen in remaining) for line in expected), log  # in this order
    assert LEAK not in log


def test_cuda_driver_not_initialised_leaves_the_bridge_stopped():
    code, log, err = run_renderer("""
        r = qr.QorRenderer(); r.startup(qr.BridgeStartupParams())
        out = [r.update(), r.render_frame(0)]
        r.shutdown()
        report(out)
        """, init_cuda=False)
    assert code == 0, err
    assert result_of(err) == [False, None]
    assert "[ERROR][GPUBridge] startup: Failed to retain CUDA device 0." in log
    assert "[ERROR][GPUBridge] update: Bridge not started." in log
    assert LEAK not in log


def test_a_server_that_cannot_start_leaves_the_bridge_stopped():
    code, log, err = run_renderer("""
        r = qr.QorRenderer(); r.startup(qr.BridgeStartupParams())
        out = [r.update(), r.load_scene_from_file("scene.json")]
        r.shutdown()
        r.startup(qr.BridgeStartupParams())
        r.shutdown()
        report(out)
        """, vulkan=False)
    assert code == 0, err
    assert result_of(err) == [False, False]
    assert log.count("[ERROR][GPUBridge] startup: Failed to startup rendering server.") == 2
    assert "[ERROR][GPUBridge] update: Bridge not started." in log
    assert LEAK not in log and not [line for line in log if "already initialized" in line]


def test_missing_assets_folder(tmp_path):
    # The module file alone, without the assets folder beside it.
    (tmp_path / "qor").mkdir()
    module = next(PACKAGE_DIR.glob("qor_py_renderer*.so"))
    shutil.copy(module, tmp_path / "qor" / module.name)
    code, log, err = run_renderer("""
        r = qr.QorRenderer(); r.startup(qr.BridgeStartupParams())
        out = [r.update()]
        r.shutdown()
        report(out)
        """, package=tmp_path / "qor")
    assert code == 0, err
    assert result_of(err) == [False]
    assert any(line.startswith("[ERROR][GPUBridge] startup: Internal resources path does not exist or is not a "
                               "directory: ") for line in log), log


# ---- Rendering a scene written by the SDK ---------------------------------------------------------------------
WIDTH, HEIGHT = 160, 120

RENDER_BODY = """
import numpy as np, torch
uuids = author_scene({scene!r}, {width}, {height})
r = qr.QorRenderer()
p = qr.BridgeStartupParams(); p.maxViewportWidth, p.maxViewportHeight = {width}, {height}
p.renderMode = qr.ERenderMode.Forward
r.startup(p)
out = {{"load": r.load_scene_from_file({scene!r}), "update": r.update()}}
first = r.render_frame(0)
kept = first.clone()
out["tensor"] = [type(first).__name__, list(first.shape), str(first.dtype), first.device.type, first.is_contiguous(),
                 list(first.stride())]
second = r.render_frame(1)
out["unchanged"] = bool(torch.equal(first, kept))
out["cameras differ"] = bool(not torch.equal(first, second))
out["own memory"] = first.data_ptr() != second.data_ptr()
np.save({image!r}, first.numpy())
out["main"] = r.render_frame(qr.kMainCameraIndex) is None
out["past the cameras"] = r.render_frame(2) is None
out["env"] = r.set_env_map(0)

# CUDA-driven rigid transforms: the ball and the crate by reference, moved through device pointers.
desc = qr.BridgeUpdateDesc(); desc.numRigidGeom = 2; desc.reference_resize(2)
for i, name in enumerate(("ball", "crate")):
    ref = qr.SceneReference(); ref.targetUUID, ref.nodeName = uuids[name], name
    desc.set_reference(i, ref)
out["allocate"] = r.allocate_scene_buffers(desc)
out["stale pointers"] = r.update_scene()  # the allocation dropped every pointer: nothing to copy from
positions, rotations = cuda_alloc(24), cuda_alloc(32)
data = qr.BridgeUpdateData(); data.numRigidGeom = 2
data.rigidGeomPosPtr, data.rigidGeomRotPtr = positions, rotations
cuda_upload(positions, np.array([[-1, 0.5, 0], [1, 0.5, 0]], np.float32).tobytes())
cuda_upload(rotations, np.array([[0, 0, 0, 1], [0, 0, 0, 1]], np.float32).tobytes())
out["update buffers"] = r.update_scene_buffers(data)
r.update(); r.render_frame(0)

import qor_py_sdk as sdk
def ray(x):
    pos, ref = sdk.float3(0, 0, 0), qr.SceneReference()
    hit = r.trace_ray(sdk.float3(x, 5, 0), sdk.float3(0, -1, 0), sdk.float2(0, 100), pos, ref)
    return [hit, round(pos.y, 3), ref.targetUUID == uuids.get(ref.nodeName), ref.nodeName]
def pick(camera, x, y):
    pos, ref = sdk.float3(0, 0, 0), qr.SceneReference()
    return [r.pick_pixel(camera, sdk.uint2(x, y), pos, ref), ref.nodeName]
out["rays"] = [ray(-1), ray(1), ray(3)]
out["picks"] = [pick(1, {width} // 2 - {width} // 8, {height} // 2), pick(1, {width} // 2 + {width} // 8, {height} // 2)]
cuda_upload(positions, np.array([[-1, 0.5, -3], [1, 0.5, 0]], np.float32).tobytes())  # the ball moves away
out["moved"] = r.update_scene_buffers(data)
r.update(); moved = r.render_frame(0)
out["moved image differs"] = bool(not torch.equal(moved, kept))
out["rays after the move"] = [ray(-1), ray(1)]
out["wrong structure"] = r.update_scene_buffers(qr.BridgeUpdateData())
del desc, ref
r.shutdown()
report(out)
"""


def test_render_a_scene_written_by_the_sdk(tmp_path):
    scene, image = tmp_path / "scene.json", tmp_path / "camera0.npy"
    code, log, err = run_renderer(AUTHOR_SCENE + RENDER_BODY.format(scene=str(scene), image=str(image), width=WIDTH,
                                                                  height=HEIGHT))
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out["load"] and out["update"]
    assert out["tensor"] == ["Tensor", [HEIGHT, WIDTH, 3], "torch.uint8", "cpu", True, [WIDTH * 3, 3, 1]]
    assert out["unchanged"] and out["cameras differ"] and out["own memory"]
    assert out["main"] and out["past the cameras"] and out["env"] is False
    assert out["allocate"] and out["stale pointers"] is False and out["update buffers"]
    # Straight down onto the ball (top at y 1), the crate (top at y 1) and the ground (y 0).
    assert out["rays"] == [[True, 1.0, True, "ball"], [True, 1.0, True, "crate"], [True, 0.0, False, ""]]
    assert out["picks"] == [[True, "ball"], [True, "crate"]]
    assert out["moved"] and out["moved image differs"]
    assert out["rays after the move"] == [[True, 0.0, False, ""], [True, 1.0, True, "crate"]]
    assert out["wrong structure"] is False
    assert "[ERROR][QOR][ASSERT_FAILURE] GPUBridge: render_frame: Invalid camera index 2, only 2 cameras in the scene." \
        in log
    assert "[ERROR][QOR][ASSERT_FAILURE] GPUBridge: Invalid rigid geometry pointers." in log
    assert "[ERROR][QOR][ASSERT_FAILURE] GPUBridge: Scene structure has changed, re-allocation required." in log
    assert LEAK not in log

    # The same frame through a host readback of the renderer's colour target (8-bit sRGB, as the server has it).
    from PIL import Image

    png = tmp_path / "readback.png"
    tool = PACKAGE_DIR.resolve().parent.parent / "tools" / "qor_render_png"
    done = subprocess.run([str(tool), "--resources", str(PACKAGE_DIR / "assets"), "--srgb-target", str(scene),
                           str(WIDTH), str(HEIGHT), str(png), "0"], capture_output=True, text=True, timeout=300, env=renderer_env())
    assert done.returncode == 0, done.stdout + done.stderr
    readback = np.asarray(Image.open(png).convert("RGB")).astype(int)
    tensor = np.load(image).astype(int)
    assert tensor.shape == readback.shape
    assert np.array_equal(tensor, readback), (np.abs(tensor - readback).max(), (tensor != readback).mean())
    assert tensor.std() > 10  # a picture, not a blank


def test_camera_larger_than_the_viewport_and_a_signal_during_a_render(tmp_path):
    scene = tmp_path / "scene.json"
    code, log, err = run_renderer(AUTHOR_SCENE + f"""
import os, signal, threading, time
author_scene({str(scene)!r}, 1280, 960)
r = qr.QorRenderer()
# A viewport large enough that the view camera's frame outlasts the signal's delay.
p = qr.BridgeStartupParams(); p.maxViewportWidth, p.maxViewportHeight = 640, 480
p.renderMode = qr.ERenderMode.Forward
r.startup(p)
r.load_scene_from_file({str(scene)!r})
out = [r.render_frame(0) is None, r.render_frame(qr.kMainCameraIndex) is None]
# A signal whose handler raises, arriving while the render runs without the interpreter lock: render_frame
# raises it, and no image is returned.
def interrupt(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGUSR1, interrupt)
timer = threading.Timer(0.005, lambda: os.kill(os.getpid(), signal.SIGUSR1))
image = "unset"
start = time.perf_counter()
timer.start()
try:
    image = r.render_frame(qr.kMainCameraIndex)
    out.append("returned")
except KeyboardInterrupt:
    out.append("KeyboardInterrupt")
out.append(image == "unset" and time.perf_counter() - start > 0.005)  # raised by the call, after the signal
r.shutdown()
report(out)
""")
    assert code == 0, err
    assert result_of(err) == [True, True, "KeyboardInterrupt", True]
    assert "[ERROR][GPUBridge] render_frame: Camera resolution (1280 x 960) exceeds maximum viewport size (640 x 480)." \
        in log
    assert LEAK not in log


# The example's image at 96 x 64 (fast path tracer, three frames): its mean and the 3 x 3 means around a few
# pixels, with the tolerance each allows (per channel). Sky and ground are flat; the objects carry the tracer's
# noise. Regenerated only on purpose, after looking at the image.
EXAMPLE_MEAN, EXAMPLE_MEAN_TOLERANCE = (162.7, 162.3, 161.4), 6
EXAMPLE_PATCHES = [  # (x, y), expected RGB, tolerance
    ((5, 5), (0, 0, 0), 4), ((90, 5), (0, 0, 0), 4),                    # the sky (no environment map: black)
    ((48, 58), (235, 235, 235), 8), ((10, 50), (235, 235, 235), 8),     # the lit ground
    ((22, 33), (201.6, 112.4, 83.6), 25),                              # the red box
    ((47, 33), (105.6, 179.7, 120.6), 25),                             # the green box
    ((73, 33), (165.4, 123.7, 185.0), 25),                             # the purple box
]


def test_example_renders_a_png(tmp_path):
    from PIL import Image

    done = subprocess.run([sys.executable, str(ROOT / "examples" / "render_scene.py"), str(tmp_path), "--frames", "3",
                           "--size", "96x64"], capture_output=True, text=True, timeout=600, env=renderer_env())
    assert done.returncode == 0, done.stdout + done.stderr
    assert "start-up to first image" in done.stdout and "per frame" in done.stdout, done.stdout
    with Image.open(tmp_path / "render.png") as png:
        assert (png.mode, png.size) == ("RGB", (96, 64))
        image = np.asarray(png).astype(float)
    mean = image.mean(axis=(0, 1))
    assert np.abs(mean - EXAMPLE_MEAN).max() <= EXAMPLE_MEAN_TOLERANCE, mean
    for (x, y), expected, tolerance in EXAMPLE_PATCHES:
        patch = image[y - 1:y + 2, x - 1:x + 2].reshape(-1, 3).mean(axis=0)
        assert np.abs(patch - expected).max() <= tolerance, ((x, y), patch, expected)
