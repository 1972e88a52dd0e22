"""End to end from the SDK to the device: the scene the asset-loading test authors (every asset kind: glTF, OBJ
and STL models, every built-in shape, a robot sub-scene, an environment map, a camera whose profile names a
LUT, a splat field and a sparse-grid light field), given a light, an override material and an animation, goes
through the renderer's SceneInstance on the software driver. The engine's scene tool packs and uploads its
GPU records and textures, reads every record buffer back against the packed bytes, and releases it all; the
asset database and the device must end as they began."""
import subprocess

import pytest
import test_asset_loading as authored
from conftest import PACKAGE_DIR

TOOL = PACKAGE_DIR.parent.parent / "tools" / "qor_scene_upload"
RESOURCES = PACKAGE_DIR / "assets"
FIRST_SHAPE = 3  # the authored scene's instances: three models, the five shapes, the robot


def run_tool(scene):
    """Runs the scene tool; answers its output lines."""
    assert TOOL.exists(), f"the scene tool is built with the tests: {TOOL}"
    result = subprocess.run([str(TOOL), "--resources", str(RESOURCES), str(scene)], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]
    return result.stdout.splitlines()


def upload(scene):
    """The tool's "scene ..." lines split into words."""
    return [line.split() for line in run_tool(scene) if line.startswith("scene ")]


def fields(words, first):
    """The name/value pairs after the first `first` words."""
    rest = words[first:]
    return dict(zip(rest[0::2], rest[1::2]))


def enrich(sdk, path):
    """Adds a point light, an override material on the first shape and a 101-frame track on the first model."""
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene)
    scene.light_resize(1)
    light = scene.get_light(0)
    light.type = sdk.ELightType.Point
    light.intensity = 5.0
    scene.set_light(0, light)

    shape = scene.get_instance(FIRST_SHAPE)
    override = sdk.MaterialAsset()
    override.metalness = 0.75
    override.set_properties(sdk.EMaterialProperty.Metalness)
    shape.matOverride = override
    scene.set_instance(FIRST_SHAPE, shape)

    model = scene.get_instance(0)
    model.uuid = 4242
    scene.set_instance(0, model)
    scene.animation_resize(1)
    track = scene.get_animation(0)
    track.targetUUID = 4242
    track.type = sdk.EAnimationType.Transform
    track.frame_resize(101)
    for f in range(101):
        frame = track.get_frame(f)
        frame.transform_position = sdk.float3(f * 0.1, 0, 0)
        track.set_frame(f, frame)
    scene.set_animation(0, track)
    sdk.export_scene_file(str(path), scene)


def test_an_authored_scene_goes_through_the_scene_instance_to_the_device(sdk, tmp_path):
    path = authored.author(sdk, tmp_path)
    enrich(sdk, path)
    lines = upload(path)
    by_kind = {}
    for words in lines:
        by_kind.setdefault(words[1], []).append(words)

    records = fields(by_kind["records"][0], 2)
    # Three models, five shapes, the robot's links expanded in place; one of each other record.
    instances = by_kind["instance"]
    assert int(records["instances"]) == len(instances) > 8
    assert (records["lights"], records["cameras"], records["environment_maps"], records["light_fields"]) == (
        "1", "1", "1", "2")
    assert records["frames"] == "101"
    kinds = [words[3] for words in instances]
    assert kinds[:3] == ["mesh"] * 3 and kinds[3:8] == ["primitive"] * 5
    assert set(kinds[8:]) == {"mesh"}, "the robot's links follow the shapes"
    assert all(words[4] == "Ready" for words in instances)
    assert [words[6] for words in instances[3:8]] == ["1"] * 5 and {words[6] for words in instances[:3]} == {"0"}
    assert [words[8] for words in instances].count("1") == 1  # one override material

    uploaded = fields(by_kind["uploaded"][0], 2)
    assert int(uploaded["materials"]) >= len(instances)
    assert int(uploaded["textures_2d"]) >= 3  # the box's texture, the panorama's radiance and prefiltered maps
    assert uploaded["textures_3d"] == "1"  # the camera's colour look-up table
    assert int(uploaded["samplers"]) >= 2  # the default sampler, the cameras' and the materials' own
    assert uploaded["cdf_bytes"] == "34960"
    assert (uploaded["splats"], uploaded["splat_fields"], uploaded["voxel_field"]) == ("4", "2", "1")

    checks = {words[2]: words[-1] for words in by_kind["check"]}
    assert checks == {"bindless": "ok", "cameras": "ok", "materials": "ok", "lights": "ok",
                      "environment_maps": "ok"}
    camera = fields(by_kind["camera"][0], 3)
    assert (camera["resolution"], camera["lut_slot"], camera["distortion_slot"]) == ("64x48", "0", "-1")

    # The track moves the first model 0.1 a frame: 0.05 half way between frames 0 and 1, 5.0 at frame 50.
    moved = [float(words[7]) for words in by_kind["animation"]]
    assert moved == [0.0, 0.05, 5.0]
    assert by_kind["released"][0][2:] == ["assets", "0", "device", "buffers", "0", "textures", "0", "samplers", "0"]


def test_the_cameras_colour_table_uploads_as_itself(sdk, tmp_path):
    lines = run_tool(authored.author(sdk, tmp_path))
    assert not [line for line in lines if "Failed to load texture" in line]
