"""Authoring a scene with the Qor SDK: a primitive, a mesh instance, a camera with its camera profile, a spot
light and an environment map are written to scene.json and camera_profile.json in a folder (the argument,
else a temporary folder removed afterwards), read back, summarised, and the scene read back is checked to
write the same file again. Exit status 0 when everything read back; 1 otherwise.
Usage: python examples/author_scene.py [FOLDER]"""
import argparse
import os
import pathlib
import sys
import tempfile

# From the build tree: the module folder named by QOR_PYTHON_PACKAGE_DIR, else build/python/qor beside this
# script's folder. After `pip install .` the module is on sys.path already and neither needs to exist.
_package_dir = os.environ.get("QOR_PYTHON_PACKAGE_DIR") or str(
    pathlib.Path(__file__).resolve().parent.parent / "build" / "python" / "qor")
if os.path.isdir(_package_dir):
    sys.path.insert(0, _package_dir)

import qor_py_sdk as qor  # noqa: E402

SCENE_FILE = "scene.json"
PROFILE_FILE = "camera_profile.json"


def vec(v):
    return "(" + ", ".join(f"{c:g}" for c in v) + ")"


def build_profile():
    profile = qor.CameraProfileAsset()
    profile.lens.optical.fovY = 0.8  # radians
    profile.lens.distortion.k1 = -0.05
    profile.lens.vignette.strength = 0.3
    profile.sensor.sensorHeight = 24.0
    profile.colorManagement.toneMapper = qor.EToneMapper.ACES_1_3
    return profile


def build_scene():
    scene = qor.SceneAsset()
    scene.rootFolder = "assets/"
    scene.instance_resize(2)

    ball = scene.get_instance(0)
    ball.uuid, ball.name = qor.generate_uuid(), "ball"
    ball.type = qor.EInstanceType.Primitive
    ball.primitive_type = qor.EPrimitiveType.Sphere
    ball.position = qor.float3(0, 1, 0)
    ball.matOverride.albedoColor = qor.float4(0.8, 0.2, 0.1, 1)
    ball.matOverride.perceptualRoughness = 0.4
    ball.matOverride.set_properties(qor.EMaterialProperty.AlbedoColor | qor.EMaterialProperty.PerceptualRoughness)
    scene.set_instance(0, ball)

    chair = scene.get_instance(1)
    chair.uuid, chair.name = qor.generate_uuid(), "chair"
    chair.type = qor.EInstanceType.Mesh
    chair.mesh_uri = "meshes/chair.glb"
    chair.position, chair.scale = qor.float3(2, 0, -1), qor.float3(0.5, 0.5, 0.5)
    scene.set_instance(1, chair)

    scene.camera_resize(1)
    camera = scene.get_camera(0)
    camera.uuid = qor.generate_uuid()
    camera.position = qor.float3(0, 1.6, 5)
    camera.resolution = qor.uint2(1280, 720)
    camera.spp, camera.denoise = 64, True
    camera.antiAliasing = qor.EAntiAliasing.FXAA
    camera.cameraProfileURI = PROFILE_FILE
    scene.set_camera(0, camera)

    scene.light_resize(1)
    light = scene.get_light(0)
    light.uuid, light.type = qor.generate_uuid(), qor.ELightType.Spot
    light.intensity, light.unit = 800.0, qor.ELightUnit.Lumen
    light.spot_position, light.spot_direction = qor.float3(0, 4, 2), qor.float3(0, -1, 0)
    light.spot_range, light.spot_outerAngle, light.spot_innerAngle = 15.0, 35.0, 25.0
    scene.set_light(0, light)

    scene.env_map_resize(1)
    env = scene.get_env_map(0)
    env.uuid, env.texture = qor.generate_uuid(), "hdri/studio.exr"
    env.layout, env.rotation, env.multiplier = qor.EEnvMapLayout.LongLat, 0.5, 1.2
    scene.set_env_map(0, env)
    return scene


def summarise(scene, profile):
    print(f"read back {SCENE_FILE}: {scene!r}")
    for i in range(scene.instance_size()):
        instance = scene.get_instance(i)
        if instance.type is qor.EInstanceType.Primitive:
            what = f"primitive {instance.primitive_type.name.lower()}"
        else:
            what = f"{instance.type.name.lower()} {instance.mesh_uri}"
        print(f"  instance {i} '{instance.name}': {what} at {vec(instance.position)}")
    for i in range(scene.camera_size()):
        camera = scene.get_camera(i)
        print(f"  camera {i}: {camera.resolution.x}x{camera.resolution.y}, {camera.spp} spp, "
              f"{camera.antiAliasing.name}, profile {camera.cameraProfileURI}")
    for i in range(scene.light_size()):
        light = scene.get_light(i)
        print(f"  light {i}: {light.type.name}, {light.intensity:g} {light.unit.name} at {vec(light.spot_position)}"
              if light.type is qor.ELightType.Spot else f"  light {i}: {light.type.name}")
    for i in range(scene.env_map_size()):
        env = scene.get_env_map(i)
        print(f"  environment map {i}: {env.texture}, {env.layout.name}, rotation {env.rotation:g} rad, "
              f"multiplier {env.multiplier:g}")
    print(f"read back {PROFILE_FILE}: {profile!r}, sensor height {profile.sensor.sensorHeight:g} mm")


def author(folder):
    """Writes, reads back and checks the scene and its profile; True when all of it worked."""
    scene_path, profile_path = folder / SCENE_FILE, folder / PROFILE_FILE
    try:  # an export that fails raises: OSError for the file, ValueError for a value the file cannot hold
        qor.export_scene_file(str(scene_path), build_scene())
        qor.export_camera_profile_file(str(profile_path), build_profile())
    except (OSError, ValueError) as error:
        print(f"could not write into {folder}: {error}", file=sys.stderr)
        return False
    print(f"wrote {SCENE_FILE} ({scene_path.stat().st_size} bytes) and {PROFILE_FILE} "
          f"({profile_path.stat().st_size} bytes)")

    scene, profile = qor.SceneAsset(), qor.CameraProfileAsset()
    if not qor.import_scene_file(str(scene_path), scene):
        print(f"could not read {scene_path}", file=sys.stderr)
        return False
    if not qor.import_camera_profile_file(str(profile_path), profile):
        print(f"could not read {profile_path}", file=sys.stderr)
        return False
    summarise(scene, profile)

    again = folder / "scene.again.json"
    qor.export_scene_file(str(again), scene)
    same = again.read_bytes() == scene_path.read_bytes()
    again.unlink()
    print("round trip: the scene read back writes the same file" if same
          else "round trip: the scene read back writes a different file")
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", help="folder for the files (default: a temporary folder)")
    args = parser.parse_args()

    qor.startup()
    try:
        if args.folder is None:
            with tempfile.TemporaryDirectory(prefix="qor_scene_") as temporary:
                print(f"Qor SDK {qor.__version__}: authoring a scene in a temporary folder")
                ok = author(pathlib.Path(temporary))
        else:
            folder = pathlib.Path(args.folder)
            folder.mkdir(parents=True, exist_ok=True)
            print(f"Qor SDK {qor.__version__}: authoring a scene in {folder}")
            ok = author(folder)
    finally:
        qor.shutdown()  # every scene is gone by now: author() holds them all
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
