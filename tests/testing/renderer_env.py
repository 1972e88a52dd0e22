"""Runs scripts against qor_py_renderer in a child interpreter on the software Vulkan driver with the CUDA driver
stand-in (on LD_LIBRARY_PATH, initialised by the script as a tensor framework would), and writes small scenes
with the SDK module for them: a scene of a ground box and two coloured primitives seen by two cameras. Every
script gets start_renderer (a started QorRenderer), mark (a marker line in the engine's log) and, for SDK scenes,
add_ground, add_sun and add_camera."""
import os
import pathlib
import subprocess
import sys
import textwrap

from conftest import PACKAGE_DIR
from testing.encoder_env import CUDA_HELPERS, encoder_env, result_of  # noqa: F401  (result_of is re-exported)

PRELUDE = """
import ctypes, gc, json, sys
sys.path.insert(0, {package!r})
if {cuda!r}:
    cuda = ctypes.CDLL("libcuda.so.1")
    if {init_cuda!r}:
        assert cuda.cuInit(0) == 0
""" + CUDA_HELPERS + """
def report(value):
    print("RESULT " + json.dumps(value), file=sys.stderr)

def mark(title):
    '''Prints the marker line "--- title" after every line the engine logged so far. The engine logs through
    C's stdout, which holds its lines in a buffer when stdout is a pipe (unless the interpreter was started
    unbuffered, -u or PYTHONUNBUFFERED): it is flushed first, so the lines land before the marker.'''
    ctypes.CDLL(None).fflush(None)
    print("--- " + title, flush=True)

import qor_py_renderer as qr

def start_renderer(width, height=None, mode=qr.ERenderMode.Forward, **settings):
    '''A started QorRenderer: a maximum viewport of width x height (square when no height is given), drawing in
    `mode`; `settings` are further BridgeStartupParams fields (openWindow=True, debugView=...).'''
    r = qr.QorRenderer()
    p = qr.BridgeStartupParams()
    p.maxViewportWidth, p.maxViewportHeight = width, width if height is None else height
    p.renderMode = mode
    for name, value in settings.items():
        setattr(p, name, value)
    r.startup(p)
    return r

def add_ground(scene, slot):
    '''Makes instance `slot` of an SDK scene the ground: a box 10 wide and 1 deep whose top is at y = 0.'''
    import qor_py_sdk as sdk
    ground = scene.get_instance(slot)
    ground.uuid, ground.name = sdk.generate_uuid(), "ground"
    ground.type, ground.primitive_type = sdk.EInstanceType.Primitive, sdk.EPrimitiveType.Box
    ground.position, ground.scale = sdk.float3(0, -0.5, 0), sdk.float3(10, 1, 10)
    scene.set_instance(slot, ground)

def add_sun(scene):
    '''Gives an SDK scene its one light: directional, intensity 3, from above, behind the viewer, to the right.'''
    import qor_py_sdk as sdk
    scene.light_resize(1)
    light = scene.get_light(0)
    light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
    light.directional_direction, light.intensity = sdk.float3(-0.27, -0.89, -0.36), 3.0
    scene.set_light(0, light)

def add_camera(scene, position, size, rotation=(0, 0, 0, 1)):
    '''Gives an SDK scene its one camera: size x size pixels at `position`, turned by the quaternion `rotation`.'''
    import qor_py_sdk as sdk
    scene.camera_resize(1)
    camera = scene.get_camera(0)
    camera.uuid, camera.position = sdk.generate_uuid(), sdk.float3(*position)
    camera.rotation = sdk.quaternion(*rotation)
    camera.resolution = sdk.uint2(size, size)
    scene.set_camera(0, camera)
"""

# The line a run's shutdown logs when the run left objects or memory behind.
LEAK = "[ERROR][QOR][ASSERT_FAILURE] QorRendererImplPy: Memory leak detected."


def renderer_env(cuda=True, vulkan=True):
    env = encoder_env(layer=False, cuda=cuda)
    if not vulkan:
        env["VK_DRIVER_FILES"] = "/nonexistent/icd.json"
    return env


def run_renderer(body, cuda=True, init_cuda=True, vulkan=True, package=PACKAGE_DIR, timeout=600):
    """Runs `body` after the prelude in a child interpreter; answers (exit code, stdout lines (the engine's log),
    stderr text). A script reports results with report(value) (one JSON line on stderr)."""
    package = pathlib.Path(package).resolve()
    script = PRELUDE.format(package=str(package), cuda=cuda, init_cuda=init_cuda) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env=renderer_env(cuda, vulkan))
    return done.returncode, done.stdout.splitlines(), done.stderr


AUTHOR_SCENE = """
import qor_py_sdk as sdk

def author_scene(path, width, height):
    '''A ground box, a red sphere (radius 0.5) and a blue box (edge 1), a directional light and two cameras of width x height:
    camera 0 in front of the objects, camera 1 above them looking down. Answers the uuids by name.'''
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        scene.instance_resize(3)
        uuids = {}
        for i, (name, kind, position, scale, colour) in enumerate([
                ("ground", sdk.EPrimitiveType.Box, (0, -0.5, 0), (10, 1, 10), (0.6, 0.6, 0.6, 1)),
                ("ball", sdk.EPrimitiveType.Sphere, (-1, 0.5, 0), (0.5, 0.5, 0.5), (0.9, 0.1, 0.1, 1)),
                ("crate", sdk.EPrimitiveType.Box, (1, 0.5, 0), (1, 1, 1), (0.1, 0.2, 0.9, 1))]):
            inst = scene.get_instance(i)
            inst.uuid, inst.name = sdk.generate_uuid(), name
            inst.type, inst.primitive_type = sdk.EInstanceType.Primitive, kind
            inst.position, inst.scale = sdk.float3(*position), sdk.float3(*scale)
            inst.matOverride.albedoColor = sdk.float4(*colour)
            inst.matOverride.set_properties(sdk.EMaterialProperty.AlbedoColor)
            scene.set_instance(i, inst)
            uuids[name] = inst.uuid
        add_sun(scene)
        scene.camera_resize(2)
        s = 0.7071068
        for i, (position, rotation) in enumerate([((0, 1, 5), (0, 0, 0, 1)), ((0, 6, 0), (-s, 0, 0, s))]):
            camera = scene.get_camera(i)
            camera.uuid = sdk.generate_uuid()
            camera.position, camera.rotation = sdk.float3(*position), sdk.quaternion(*rotation)
            camera.resolution = sdk.uint2(width, height)
            scene.set_camera(i, camera)
        sdk.export_scene_file(path, scene)
        del scene, inst, camera
        return uuids
    finally:
        sdk.shutdown()
"""
