"""qor_py_renderer when the CUDA driver refuses a copy (the stand-in's failure hook): update_scene answers False,
and render_frame answers None instead of a tensor of the previous frame's bytes; the next call works again."""
from testing.renderer_env import AUTHOR_SCENE, LEAK, result_of, run_renderer

COLOUR_COPY = "[ERROR][QOR][ASSERT_FAILURE] GPUBridge: Failed to copy camera color buffer to CUDA."
DRIVER_REPORT = "[ERROR][CUDA API] Driver API ERROR:"
CUDA_ERROR_INVALID_VALUE = 1

REFUSED_COPIES = """
import numpy as np, torch
uuids = author_scene({scene!r}, 64, 48)
r = start_renderer(64, 48)
r.load_scene_from_file({scene!r})
desc = qr.BridgeUpdateDesc(); desc.numRigidGeom = 2; desc.reference_resize(2)
for i, name in enumerate(("ball", "crate")):
    ref = qr.SceneReference(); ref.targetUUID, ref.nodeName = uuids[name], name
    desc.set_reference(i, ref)
r.allocate_scene_buffers(desc)
positions, rotations = cuda_alloc(24), cuda_alloc(32)
data = qr.BridgeUpdateData(); data.numRigidGeom = 2
data.rigidGeomPosPtr, data.rigidGeomRotPtr = positions, rotations
cuda_upload(positions, np.array([[-1, 0.5, 0], [1, 0.5, 0]], np.float32).tobytes())
cuda_upload(rotations, np.array([[0, 0, 0, 1], [0, 0, 0, 1]], np.float32).tobytes())
out = {{"update": r.update_scene_buffers(data)}}
r.update()
frames = [r.render_frame(0)]
mark("refused update")
cuda.qor_standin_fail_next(b"cuMemcpyDtoD_v2", {code})
out["refused update"] = r.update_scene()
mark("update again")
out["update again"] = r.update_scene()
r.update()
# The ball moves away: a frame rendered now differs from the first one.
cuda_upload(positions, np.array([[-1, 0.5, -3], [1, 0.5, 0]], np.float32).tobytes())
out["moved"] = r.update_scene()
mark("refused colour copy")
cuda.qor_standin_fail_next(b"cuMemcpyDtoD_v2", {code})
refused = r.render_frame(0)
mark("render again")
out["refused frame"] = refused is None
frames.append(r.render_frame(0))
out["frames"] = [type(f).__name__ for f in frames]
out["next frame differs"] = bool(not torch.equal(frames[0], frames[1]))
del desc, ref, data
r.shutdown()
report(out)
"""


def section(log, title):
    """The log lines after the marker line `title` up to the next marker."""
    start = log.index("--- " + title) + 1
    end = next((i for i in range(start, len(log)) if log[i].startswith("--- ")), len(log))
    return log[start:end]


def test_a_refused_cuda_copy_answers_false_or_none_never_the_previous_bytes(tmp_path):
    scene = tmp_path / "scene.json"
    code, log, err = run_renderer(AUTHOR_SCENE + REFUSED_COPIES.format(scene=str(scene), code=CUDA_ERROR_INVALID_VALUE))
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out["update"] and out["update again"] and out["moved"]
    assert out["refused update"] is False
    assert out["refused frame"] is True
    assert out["frames"] == ["Tensor", "Tensor"] and out["next frame differs"]
    # Each refusal is one report of the driver call (and, for the image, the bridge's one ERROR); the calls
    # after it report nothing.
    refused_update, refused_frame = section(log, "refused update"), section(log, "refused colour copy")
    assert refused_update.count(DRIVER_REPORT) == 1, refused_update
    assert refused_frame.count(DRIVER_REPORT) == 1 and refused_frame.count(COLOUR_COPY) == 1, refused_frame
    assert not [line for line in section(log, "update again") + section(log, "render again") if "ERROR" in line]
    assert LEAK not in log
