"""The scene-authoring example run as a user runs it, in a child process: from the build tree through
QOR_PYTHON_PACKAGE_DIR, from a build folder beside the script, and with the module already importable (as
after pip install); its summary (no engine message, so no leak report), its files and its exit status, and
a write that fails reported as a failure."""
import json
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import PACKAGE_DIR, ROOT

SCRIPT = ROOT / "examples" / "author_scene.py"
SUMMARY = [
    "read back scene.json: SceneAsset(version=1, rootFolder=assets/, instanceArray.size=2, lightArray.size=1, "
    "cameraArray.size=1, envMapArray.size=1, animationArray.size=0)",
    "  instance 0 'ball': primitive sphere at (0, 1, 0)",
    "  instance 1 'chair': mesh meshes/chair.glb at (2, 0, -1)",
    "  camera 0: 1280x720, 64 spp, FXAA, profile camera_profile.json",
    "  light 0: Spot, 800 Lumen at (0, 4, 2)",
    "  environment map 0: hdri/studio.exr, LongLat, rotation 0.5 rad, multiplier 1.2",
    "read back camera_profile.json: CameraProfileAsset(fovY=0.8, toneMapper=aces_1_3), sensor height 24 mm",
    "round trip: the scene read back writes the same file",
]


def run(script, *args, package_env=None, python_path=None, cwd=None, preexec_fn=None):
    env = {k: v for k, v in os.environ.items() if k not in ("QOR_PYTHON_PACKAGE_DIR", "PYTHONPATH")}
    if package_env is not None:
        env["QOR_PYTHON_PACKAGE_DIR"] = str(package_env)
    if python_path is not None:
        env["PYTHONPATH"] = str(python_path)
    return subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=120, preexec_fn=preexec_fn)


def test_writes_reads_back_and_summarises(tmp_path):
    folder = tmp_path / "out" / "scene"  # created when missing
    done = run(SCRIPT, folder, package_env=PACKAGE_DIR)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == f"Qor SDK 0.1.5: authoring a scene in {folder}"
    assert lines[1].startswith("wrote scene.json (") and " and camera_profile.json (" in lines[1]
    assert lines[2:] == SUMMARY
    assert sorted(p.name for p in folder.iterdir()) == ["camera_profile.json", "scene.json"]
    scene = json.loads((folder / "scene.json").read_text())
    assert scene["version"] == 1 and [i["instance_type"] for i in scene["instance_array"]] == ["primitive", "mesh"]
    assert scene["camera_array"][0]["camera_profile"] == "camera_profile.json"
    profile = json.loads((folder / "camera_profile.json").read_text())
    assert profile["color_management"]["tone_mapper"] == "aces_1_3"


def test_default_folder_is_temporary(tmp_path):
    done = run(SCRIPT, package_env=PACKAGE_DIR, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "Qor SDK 0.1.5: authoring a scene in a temporary folder"
    assert done.stdout.splitlines()[2:] == SUMMARY and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("layout", ["build folder beside the script", "module already importable"])
def test_finds_the_module_without_the_variable(tmp_path, layout):
    tree = tmp_path / "tree"
    (tree / "examples").mkdir(parents=True)
    script = tree / "examples" / SCRIPT.name
    shutil.copy(SCRIPT, script)
    python_path = None
    if layout == "build folder beside the script":
        (tree / "build" / "python").mkdir(parents=True)
        (tree / "build" / "python" / "qor").symlink_to(pathlib.Path(PACKAGE_DIR).resolve())
    else:
        python_path = PACKAGE_DIR
    done = run(script, tmp_path / "out", python_path=python_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[2:] == SUMMARY



def limit_file_size():
    """In the child: files cannot grow past 64 bytes, and a write beyond fails instead of ending the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def test_a_failed_write_is_reported_not_a_stale_file(tmp_path):
    # Files of an earlier run are in the folder; the new ones cannot be written. The example must say so and
    # fail rather than read the stale files back as if they were its own.
    for name in ("scene.json", "camera_profile.json"):
        (tmp_path / name).write_text('{"version": 1}')
    done = run(SCRIPT, tmp_path, package_env=PACKAGE_DIR, preexec_fn=limit_file_size)
    assert done.returncode == 1
    assert done.stderr.startswith(f"could not write into {tmp_path}: [Errno 27] Could not write the file "
                                  f"{tmp_path / 'scene.json'}: File too large.")
    assert all((tmp_path / name).read_text() == '{"version": 1}' for name in ("scene.json", "camera_profile.json"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["camera_profile.json", "scene.json"]
