"""qor_py_renderer paths no other test drives, each on the software driver with the CUDA stand-in in a child
interpreter: a deformable object driven from CUDA memory (allocation, new vertices, new triangles, a smaller
active triangle count, each seen in the object's silhouette); a scene unloaded, the run going on without one and
the scene loaded again; an environment map chosen by index that changes the sky; and a window opened through
the bridge on a virtual X server, showing the rendered image."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import PACKAGE_DIR
from testing.renderer_env import AUTHOR_SCENE, LEAK, PRELUDE, renderer_env, result_of, run_renderer

SIZE = 64


def errors(log):
    return [line for line in log if "ERROR" in line]


# ---- Deformable objects ------------------------------------------------------------------------------------
DEFORM_SCENE = """
import qor_py_sdk as sdk

def author_cloth(path, size):
    '''A dynamic mesh "cloth" of 9 vertices and 8 triangles at the origin, seen from 4 m along +z.'''
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        scene.instance_resize(1)
        cloth = scene.get_instance(0)
        cloth.uuid, cloth.name, cloth.type = sdk.generate_uuid(), "cloth", sdk.EInstanceType.DynamicMesh
        cloth.dynamicMesh_numVertices, cloth.dynamicMesh_numTriangles = 9, 8
        cloth.dynamicMesh_dynamicConnectivity = True
        scene.set_instance(0, cloth)
        uuid = cloth.uuid
        add_camera(scene, (0, 0, 4), size)
        sdk.export_scene_file(path, scene)
        del scene, cloth
        return uuid
    finally:
        sdk.shutdown()

def grid(half, pull=0.0):
    '''A 3 x 3 grid in the z = 0 plane, 2 * half wide, its top row pulled up by `pull`: positions, uvs and the
    8 triangles (counter-clockwise seen from +z), the lower row of cells first.'''
    positions, uvs, indices = [], [], []
    for y in range(3):
        for x in range(3):
            positions.append((-half + half * x, -half + half * y + (pull if y == 2 else 0.0), 0.0))
            uvs.append((0.5 * x, 1.0 - 0.5 * y))
    for y in range(2):
        for x in range(2):
            v = y * 3 + x
            indices += [(v, v + 1, v + 4), (v, v + 4, v + 3)]
    return positions, uvs, indices
"""

DEFORM_BODY = """
import numpy as np
uuid = author_cloth({scene!r}, {size})
# The meshlet debug view: colours independent of lighting.
r = start_renderer({size}, mode=qr.ERenderMode.Debug, debugView=qr.EDebugView.Meshlet)
out = {{"load": r.load_scene_from_file({scene!r})}}
desc = qr.BridgeUpdateDesc()
desc.numDeformObjects, desc.numDeformVertices, desc.numDeformTriangles = 1, 9, 8
desc.reference_resize(1)
ref = qr.SceneReference(); ref.targetUUID, ref.nodeName = uuid, "cloth"
desc.set_reference(0, ref)
out["allocate"] = r.allocate_scene_buffers(desc)
positions, uvs, indices = cuda_alloc(9 * 12), cuda_alloc(9 * 8), cuda_alloc(8 * 12)
data = qr.BridgeUpdateData()
data.numDeformObjects, data.numDeformVertices, data.numDeformTriangles = 1, 9, 8
data.deformVertexPosPtr, data.deformVertexUVsPtr, data.deformTriangleIndicesPtr = positions, uvs, indices
out["updates"] = []
images = {{}}

def frame(name, vertices=None, triangles=None):
    if vertices is not None:
        cuda_upload(positions, np.array(vertices[0], np.float32).tobytes())
        cuda_upload(uvs, np.array(vertices[1], np.float32).tobytes())
    if triangles is not None:
        cuda_upload(indices, np.array(triangles, np.uint32).tobytes())
    out["updates"].append(r.update_scene_buffers(data))
    r.update()
    image = r.render_frame(0)
    images[name] = None if image is None else image.numpy().copy()

square = grid(1.0)
frame("square", square, square[2])
frame("empty", grid(0.0))                         # every vertex at the centre: nothing covered
frame("pulled", grid(1.0, 1.0))                   # the top row 1 m higher
frame("square again", square)
out["half"] = r.set_deform_entity_active_triangles(0, 4)
frame("lower half")                               # the first four triangles: the lower row of cells
out["all"] = r.set_deform_entity_active_triangles(0, 100)  # more than the object has: all 8
frame("all")
# New triangles: only the left column of cells, the other four triangles degenerate.
left = [t if v % 3 == 0 else (0, 0, 0) for (v, t) in zip([0, 0, 1, 1, 3, 3, 4, 4], square[2])]
frame("left column", triangles=left)
out["outside"] = r.set_deform_entity_active_triangles(1, 4)
np.savez({images_file!r}, **images)
del desc, ref
r.shutdown()
report(out)
"""


def covered(image, empty):
    """Pixels where the image differs from the frame without the object."""
    return np.any(image != empty, axis=2)


def test_a_deformable_object_follows_its_vertices_triangles_and_active_count(tmp_path):
    scene, images_file = tmp_path / "cloth.json", tmp_path / "images.npz"
    code, log, err = run_renderer(DEFORM_SCENE + DEFORM_BODY.format(scene=str(scene), size=SIZE,
                                                                    images_file=str(images_file)))
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out["load"] and out["allocate"] and out["updates"] == [True] * 7
    assert out["half"] is True and out["all"] is True and out["outside"] is False
    assert errors(log) == ["[ERROR][GPUBridge] set_deform_entity_active_triangles: deformIdx 1 out of range "
                           "(numDeformGeom = 1)."]
    images = np.load(images_file)
    assert all(images[name].shape == (SIZE, SIZE, 3) for name in images.files)
    empty = images["empty"]
    square = covered(images["square"], empty)
    rows, columns = np.nonzero(square)
    # A 2 m square 4 m away covers a few hundred of the 4096 pixels, centred in the image.
    assert 200 < square.sum() < 2000, square.sum()
    assert abs(rows.mean() - SIZE / 2) < 2 and abs(columns.mean() - SIZE / 2) < 2
    top, bottom, middle = rows.min(), rows.max(), (rows.min() + rows.max()) / 2
    # Pulled up by half its height: half as many pixels again, all the new ones above the square's top edge.
    pulled = covered(images["pulled"], empty)
    assert pulled.sum() > square.sum() * 1.3 and not (square & ~pulled).any()
    assert np.nonzero(pulled & ~square)[0].max() < top
    # The same vertices again give the same image.
    assert np.array_equal(images["square again"], images["square"])
    # Four active triangles: the lower half of the square (rows grow downwards), and all eight again after.
    lower = covered(images["lower half"], empty)
    assert 0.4 < lower.sum() / square.sum() < 0.6 and not (lower & ~square).any()
    assert np.nonzero(lower)[0].min() >= middle - 1 and np.nonzero(lower)[0].max() == bottom
    assert np.array_equal(images["all"], images["square"])
    # New triangles over the same vertices: the left half.
    left = covered(images["left column"], empty)
    assert 0.4 < left.sum() / square.sum() < 0.6 and not (left & ~square).any()
    assert np.nonzero(left)[1].max() <= (columns.min() + columns.max()) / 2 + 1
    assert LEAK not in log


# ---- Unloading a scene ---------------------------------------------------------------------------------------
def test_unload_then_render_without_a_scene_and_load_again(tmp_path):
    scene = tmp_path / "scene.json"
    code, log, err = run_renderer(AUTHOR_SCENE + f"""
import qor_py_sdk as sdk
import torch
author_scene({str(scene)!r}, {SIZE}, {SIZE})
r = start_renderer({SIZE})
out = [r.load_scene_from_file({str(scene)!r}), r.update()]
first = r.render_frame(0).clone()
out += [r.load_scene_from_file({str(scene)!r}), r.unload_scene(), r.unload_scene(), r.update()]
mark("unloaded")
pos, ref = sdk.float3(0, 0, 0), qr.SceneReference()
out += [r.render_frame(0) is None,
        r.trace_ray(sdk.float3(-1, 5, 0), sdk.float3(0, -1, 0), sdk.float2(0, 100), pos, ref),
        r.pick_pixel(0, sdk.uint2(10, 10), pos, ref), r.set_env_map(0)]
mark("loading again")
out += [r.load_scene_from_file({str(scene)!r}), r.update()]
again = r.render_frame(0)
out += [again is not None and bool(torch.equal(again, first)),
        r.trace_ray(sdk.float3(-1, 5, 0), sdk.float3(0, -1, 0), sdk.float2(0, 100), pos, ref), round(pos.y, 3),
        float(first.float().std()) > 10]
del again, first
r.shutdown()
report(out)
""")
    assert code == 0, err + "\n".join(log)
    assert result_of(err) == [True, True, False, True, False, True,    # a second load and unload are refused
                              True, False, False, False,              # nothing to render, trace, pick or light
                              True, True, True, True, 1.0, True]      # the same image; the ball's top is hit
    unloaded = log[log.index("--- unloaded") + 1:log.index("--- loading again")]
    assert errors(unloaded) == ["[ERROR][QOR][ASSERT_FAILURE] GPUBridge: render_frame: Invalid camera index 0, only 0 "
                                "cameras in the scene."]
    assert errors(log[:log.index("--- unloaded")]) == [] and errors(log[log.index("--- loading again"):]) == []
    assert LEAK not in log


# ---- Environment maps ------------------------------------------------------------------------------------------
ENV_BODY = """
import numpy as np
from PIL import Image
import qor_py_sdk as sdk
sdk.startup()
scene = sdk.SceneAsset()
scene.instance_resize(1)
add_ground(scene, 0)
scene.env_map_resize(2)
for i, colour in enumerate([(220, 60, 40), (40, 200, 60)]):   # a red sky, then a green one
    Image.fromarray(np.full((64, 128, 3), colour, np.uint8)).save({folder!r} + f"/sky{{i}}.png")
    env = scene.get_env_map(i)
    env.texture, env.layout = f"sky{{i}}.png", sdk.EEnvMapLayout.LongLat
    scene.set_env_map(i, env)
add_camera(scene, (0, 1, 5), {size})
sdk.export_scene_file({scene!r}, scene)
del scene, env
sdk.shutdown()

r = start_renderer({size})
out = {{"load": r.load_scene_from_file({scene!r}), "update": r.update()}}
def sky():
    r.update()
    image = r.render_frame(0).numpy().astype(float)
    return [round(v, 1) for v in image[:8].reshape(-1, 3).mean(axis=0)]   # the top rows: sky only
out["first"] = sky()
out["select 1"] = r.set_env_map(1)
out["second"] = sky()
out["select 2"] = r.set_env_map(2)
out["still second"] = sky()
out["select 0"] = r.set_env_map(0)
out["first again"] = sky()
r.shutdown()
report(out)
"""


def test_set_env_map_changes_the_sky(tmp_path):
    code, log, err = run_renderer(ENV_BODY.format(folder=str(tmp_path), scene=str(tmp_path / "scene.json"), size=SIZE))
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out["load"] and out["update"]
    assert out["select 1"] is True and out["select 2"] is False and out["select 0"] is True
    red, green = out["first"], out["second"]
    assert red[0] > red[1] + 40 and red[0] > red[2] + 40, red        # the first map: a red sky
    assert green[1] > green[0] + 40 and green[1] > green[2] + 40, green  # the second: a green one
    assert out["still second"] == green and out["first again"] == red  # index 2 is past the maps: nothing changes
    assert errors(log) == [] and LEAK not in log


# ---- A window on a virtual X server ----------------------------------------------------------------------------
WINDOW_BODY = """
import numpy as np, subprocess, time
from PIL import Image
author_scene({scene!r}, {size}, {size})
r = start_renderer({size}, openWindow=True)
out = {{"load": r.load_scene_from_file({scene!r})}}
found = None
for attempt in range(20):                 # the X server may show a presented image a moment later
    out["update"] = r.update()
    image = r.render_frame(0).numpy().astype(int)
    subprocess.run(["import", "-window", "root", {shot!r}], check=True)
    screen = np.asarray(Image.open({shot!r}).convert("RGB")).astype(int)
    # The window's image is the rendered one: look for it where the screen shows its most saturated pixel.
    y, x = np.unravel_index(np.argmax(image[..., 0] - image[..., 2]), image.shape[:2])
    for sy, sx in zip(*np.nonzero(np.all(np.abs(screen - image[y, x]) <= 1, axis=2))):
        top, left = sy - y, sx - x
        if top < 0 or left < 0 or top + {size} > screen.shape[0] or left + {size} > screen.shape[1]:
            continue
        if np.abs(screen[top:top + {size}, left:left + {size}] - image).max() <= 1:
            found = [int(top), int(left)]
            break
    if found:
        break
    time.sleep(0.1)
out["found"] = found
out["picture"] = float(image.std()) > 10
r.shutdown()
report(out)
"""


def test_a_window_opened_through_the_bridge_shows_the_rendered_image(tmp_path):
    xvfb = shutil.which("xvfb-run")
    if xvfb is None:
        pytest.skip("no Xvfb (xvfb-run) on this machine")
    assert shutil.which("import"), "ImageMagick's import captures the screen (setup.sh installs it)"
    scene, shot = tmp_path / "scene.json", tmp_path / "screen.png"
    script = PRELUDE.format(package=str(PACKAGE_DIR.resolve()), cuda=True, init_cuda=True) + AUTHOR_SCENE + WINDOW_BODY.format(scene=str(scene), shot=str(shot),
                                                                                 size=SIZE)
    # A server number of its own: parallel xvfb-run calls that start from the same number race for it.
    done = subprocess.run([xvfb, "-a", "-n", str(100 + os.getpid() % 3000), "-s", "-screen 0 1024x768x24",
                           sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                          env=renderer_env())
    log = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr + done.stdout
    out = result_of(done.stderr)
    assert out["load"] and out["update"] and out["picture"]
    assert out["found"] is not None, f"the screen ({shot}) does not show the rendered image"
    assert not [line for line in log if "window" in line.lower() and "ERROR" in line], log
    assert LEAK not in log
