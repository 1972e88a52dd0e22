"""End to end through the asset system: a scene authored with the SDK module (glTF, OBJ and STL models, every
built-in shape, a robot as a sub-scene with axis conversion, an environment map, a camera whose profile
names a LUT, a splat field and a sparse-grid light field) and the third-party robot descriptions are loaded
by the engine's loader tool on the software driver, released and loaded again. The tool checks that both
rounds give the same trees and that nothing stays alive on the device or in the engine's allocators."""
import pathlib
import struct
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import PACKAGE_DIR, SHARED_TESTDATA

TOOL = PACKAGE_DIR.parent.parent / "tools" / "qor_load_assets"
RESOURCES = PACKAGE_DIR / "assets"
TESTDATA = SHARED_TESTDATA
SHAPES = ("box", "sphere", "plane", "cylinder", "capsule")


def load(*files, all_ready=True):
    """Runs the loader tool on the files; answers its output lines."""
    assert TOOL.exists(), f"the loader tool is built with the tests: {TOOL}"
    command = [str(TOOL), "--resources", str(RESOURCES)] + (["--all-ready"] if all_ready else [])
    result = subprocess.run(command + [str(f) for f in files], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
    return result.stdout.splitlines()


def assets(lines, round_number):
    """(kind, status, name) of every asset the round printed, in tree order."""
    prefix = f"round {round_number}: asset "
    return [tuple(line[len(prefix):].split(" ", 2)) for line in lines if line.startswith(prefix)]


def write_environment(path):
    """A 256 x 128 long-lat panorama: a sky gradient over a darker ground."""
    v = np.linspace(0.0, 1.0, 128)[:, None, None]
    sky = np.array([0.4, 0.6, 1.0]) * (1.0 - v) + np.array([0.2, 0.15, 0.1]) * v
    Image.fromarray((np.broadcast_to(sky, (128, 256, 3)) * 255).astype(np.uint8)).save(path)


def write_splats(path):
    """Four gaussians in the layout of splat training output, as ASCII PLY."""
    columns = ["x", "y", "z", "rot_0", "rot_1", "rot_2", "rot_3", "scale_0", "scale_1", "scale_2",
               "f_dc_0", "f_dc_1", "f_dc_2", "opacity"]
    rows = [[i, 0, 0, 1, 0, 0, 0, -3, -3, -3, 0.5, 0.2, 0.1, 2] for i in range(4)]
    header = ["ply", "format ascii 1.0", f"element vertex {len(rows)}"]
    header += [f"property float {c}" for c in columns] + ["end_header"]
    path.write_text("\n".join(header + [" ".join(str(v) for v in r) for r in rows]) + "\n")


def write_sparse_grid(path):
    """One level-1 cell in the corner of a unit cube, SH degree 0: the grid file's fields in order."""
    data = struct.pack("<I3fif", 0, 0.0, 0.0, 0.0, 0, 1.0)
    data += struct.pack("<IQ", 1, 0)                            # cell codes
    data += struct.pack("<IB", 1, 1)                            # cell levels
    data += struct.pack("<I8f", 8, *[0.1 * i for i in range(8)])  # corner values
    data += struct.pack("<I3f", 1, 0.5, 0.5, 0.5)               # SH coefficients
    path.write_bytes(data)


def author(sdk, folder):
    """Writes the scene, its camera profile and the light-field files into `folder`; answers the scene path."""
    write_environment(folder / "sky.png")
    write_splats(folder / "splats.ply")
    write_sparse_grid(folder / "grid.bin")

    profile = sdk.CameraProfileAsset()
    profile.colorManagement.toneMapper = sdk.EToneMapper.LUT
    profile.colorManagement.lutURI = str(TESTDATA / "luts" / "tinyglade-Cold_Ice.cube")
    sdk.export_camera_profile_file(str(folder / "profile.json"), profile)

    scene = sdk.SceneAsset()
    models = [TESTDATA / "gltf" / "BoxTextured-glTF" / "BoxTextured.gltf", TESTDATA / "obj" / "cube.obj",
              TESTDATA / "stl" / "Spider_binary.stl"]
    scene.instance_resize(len(models) + len(SHAPES) + 1)
    for i, model in enumerate(models):
        instance = scene.get_instance(i)
        instance.type, instance.mesh_uri = sdk.EInstanceType.Mesh, str(model)
        scene.set_instance(i, instance)
    for i, shape in enumerate(SHAPES, start=len(models)):
        instance = scene.get_instance(i)
        instance.type = sdk.EInstanceType.Primitive
        instance.primitive_type = getattr(sdk.EPrimitiveType, shape.capitalize())
        scene.set_instance(i, instance)
    robot = scene.get_instance(len(models) + len(SHAPES))
    robot.type, robot.subscene_uri = sdk.EInstanceType.SubScene, str(TESTDATA / "urdf" / "kuka_iiwa" / "model.urdf")
    robot.convertAxis = True
    scene.set_instance(len(models) + len(SHAPES), robot)

    scene.camera_resize(1)
    camera = scene.get_camera(0)
    camera.resolution, camera.cameraProfileURI = sdk.uint2(64, 48), "profile.json"
    scene.set_camera(0, camera)

    scene.env_map_resize(1)
    env = scene.get_env_map(0)
    env.texture, env.layout = "sky.png", sdk.EEnvMapLayout.LongLat
    scene.set_env_map(0, env)

    scene.light_field_resize(2)
    for i, (uri, kind) in enumerate([("splats.ply", sdk.ELightFieldType.GaussianField),
                                     ("grid.bin", sdk.ELightFieldType.SparseGrid)]):
        field = scene.get_light_field(i)
        field.uri, field.type = uri, kind
        scene.set_light_field(i, field)
    sdk.export_scene_file(str(folder / "scene.json"), scene)
    return folder / "scene.json"


def test_an_authored_scene_loads_whole_twice(sdk, tmp_path):
    scene = author(sdk, tmp_path)
    lines = load(scene, *(f"primitive={shape}" for shape in SHAPES))
    first, second = assets(lines, 1), assets(lines, 2)
    assert first == second
    assert {status for _, status, _ in first} == {"Ready"}
    kinds = {kind for kind, _, _ in first}
    assert {"scene", "mesh", "primitive", "material", "texture", "sampler", "ibl", "camera_profile", "lut",
            "gaussian_field", "sparse_grid"} <= kinds
    names = {name for _, _, name in first}
    assert {str(TESTDATA / "stl" / "Spider_binary.stl"), str(TESTDATA / "obj" / "cube.obj")} <= names
    assert any(name.endswith("kuka_iiwa/model.urdf") for kind, _, name in first if kind == "scene")
    assert any(name.endswith("profile.json:1.3333") for kind, _, name in first if kind == "camera_profile")
    # The environment map's bake: the ibl asset followed by its radiance and prefiltered runtime textures.
    at = next(i for i, (kind, _, _) in enumerate(first) if kind == "ibl")
    assert first[at][2] == str(tmp_path) + "//sky.png"
    assert [name.split(":")[0] for _, _, name in first[at + 1:at + 3]] == ["ibl_rad", "ibl_pre"]
    assert "[INFO][ASSETDB] --- Asset DB Report ------------" in lines
    assert any(line.startswith("round 1: time total") for line in lines)


def test_the_third_party_robots_load_directly():
    robots = [TESTDATA / "urdf" / name for name in ("r2d2.urdf", "cartpole.urdf", "pendulum5.urdf",
                                                     "kuka_iiwa/model.urdf")]
    lines = load(*robots, all_ready=False)
    first = assets(lines, 1)
    assert first == assets(lines, 2)
    scenes = [(status, name) for kind, status, name in first if kind == "scene"]
    assert scenes == [("Ready", str(robot)) for robot in robots]
    # The R2-D2 description names gripper meshes its folder does not hold: those two fail, the robot loads.
    failed = sorted({pathlib.Path(name).name for _, status, name in first if status != "Ready"})
    assert failed == ["l_finger.stl", "l_finger_tip.stl"]
    kuka_meshes = [name for kind, status, name in first if kind == "mesh" and "kuka_iiwa" in name]
    assert len(kuka_meshes) == 8
