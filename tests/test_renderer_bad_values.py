"""qor_py_renderer given values a careless or hostile scene file holds, on the software driver with the CUDA
stand-in: directional lights without a usable direction (zero, too short to normalise, too long for a float's
square) are skipped with one WARNING each and the other light still shines, in every mode; camera planes past what
the camera record holds (a far plane of 1e5, a near plane of 0) are clamped with one WARNING per camera and the
scene still shows; samples per pixel of 4294967295 are clamped to 1024 in both path tracers; and a maximum viewport
past the device's image limit fails start-up with a message naming the limit. Each scene is the SDK's own scene of
a ground box, a red ball and a blue crate (tests/testing/renderer_env.py), edited as JSON where needed."""
import json
import re

import pytest

from testing.renderer_env import AUTHOR_SCENE, LEAK, result_of, run_renderer

WIDTH, HEIGHT = 64, 48
SKIPPED = ("[WARNING][Scene Instance] Light 1 (directional): its direction is zero, too short or not finite; the "
           "light is skipped.")

# The child writes the base scene, then one scene per case (the base with `edit` applied to its JSON), loads each
# in turn, renders camera 0 and reports the image's statistics against the base image's and the render time.
BODY = """
import copy, time
import numpy as np
author_scene({base!r}, {width}, {height})
base = json.load(open({base!r}))
cases = json.loads({cases!r})

def edited(edit):
    scene = copy.deepcopy(base)
    for camera in scene["camera_array"]:
        camera.update(edit.get("cameras", {{}}))
    for light in edit.get("extra_lights", []):
        scene["light_array"].append(dict(base["light_array"][0], uuid=7 + len(scene["light_array"]), **light))
    for key in edit.get("drop_light_keys", []):
        del scene["light_array"][-1][key]
    return scene

r = start_renderer({width}, {height}, qr.ERenderMode.{mode})

def render(scene, name):
    path = {folder!r} + "/" + name + ".json"
    with open(path, "w") as file:
        json.dump(scene, file)
    if name != "base":
        r.unload_scene()
    ctypes.CDLL(None).fflush(None)
    print("--- " + name, flush=True)
    loaded = r.load_scene_from_file(path)
    r.update()
    start = time.perf_counter()
    image = r.render_frame(0)
    seconds = time.perf_counter() - start
    return loaded, (image.numpy().astype(np.float64) if image is not None else None), seconds

out = {{}}
reference = {{}}
for name, edit in [("base", {{}})] + [(c["name"], c["edit"]) for c in cases]:
    scene = edited(edit)
    loaded, image, seconds = render(scene, name)
    if image is None:
        out[name] = {{"loaded": loaded, "image": None}}
        continue
    against = reference.get(edit.get("like", "base"))
    out[name] = {{"loaded": loaded, "image": True, "mean": float(image.mean()), "seconds": seconds,
                 "difference": None if against is None else float(np.abs(image - against).mean())}}
    reference[name] = image
r.shutdown()
report(out)
"""


def run_cases(tmp_path, mode, cases):
    """Runs the cases in one child in `mode`; answers (results by case name, the log split by case name)."""
    body = AUTHOR_SCENE + BODY.format(base=str(tmp_path / "base.json"), width=WIDTH, height=HEIGHT, mode=mode,
                                      folder=str(tmp_path), cases=json.dumps(cases))
    code, log, err = run_renderer(body)
    assert code == 0, err + "\n".join(log)
    logs, name = {}, None
    for line in log:
        if line.startswith("--- "):
            name = line[4:]
            logs[name] = []
        elif name is not None:
            logs[name].append(line)
    assert LEAK not in log
    return result_of(err), logs


def warnings(lines):
    return [line for line in lines if line.startswith("[WARNING]") and "Denoiser" not in line]


# name, edit of the base scene (a second directional light; its direction as the file holds it), whether the
# light is skipped. A direction the file does not hold as three numbers is read as the reader's default, (0, 1, 0),
# a usable direction: that light stays and the picture too.
LIGHTS = [
    ("zero direction", {"extra_lights": [{"direction": [0.0, 0.0, 0.0]}]}, True),
    ("direction too short to normalise", {"extra_lights": [{"direction": [1e-30, 0.0, 0.0]}]}, True),
    ("subnormal direction", {"extra_lights": [{"direction": [0.0, -1e-40, 0.0]}]}, True),
    ("direction whose length overflows", {"extra_lights": [{"direction": [3e38, -3e38, 0.0]}]}, True),
    ("direction of two numbers", {"extra_lights": [{"direction": [0.0, -1.0]}]}, False),
    ("direction as a text", {"extra_lights": [{"direction": "down"}]}, False),
    ("direction past a float", {"extra_lights": [{"direction": [0.0, -1e39, 0.0]}]}, False),
    ("no direction", {"extra_lights": [{}], "drop_light_keys": ["direction"]}, False),
]


@pytest.mark.parametrize("mode", ["Forward", "FastPathTracer", "RefPathTracer"])
def test_lights_without_a_usable_direction_are_skipped_and_the_other_light_shines(tmp_path, mode):
    out, logs = run_cases(tmp_path, mode, [{"name": name, "edit": edit} for name, edit, _ in LIGHTS])
    assert out["base"]["loaded"] and out["base"]["mean"] > 20, out["base"]
    assert warnings(logs["base"]) == []
    for name, _, skipped in LIGHTS:
        result = out[name]
        assert result["loaded"] and result["image"], name
        assert result["mean"] > 20, (name, result)  # a picture, not black
        if skipped:
            # The bad light is left out: the picture is the base scene's.
            assert result["difference"] < 1.0, (name, result)
            assert warnings(logs[name]) == [SKIPPED], (name, logs[name])
        else:
            assert warnings(logs[name]) == [], (name, logs[name])


# name, edit, the WARNINGs expected (one per camera, both cameras changed alike)
CAMERAS = [
    ("far plane 1e5", {"cameras": {"far_plane": 1e5}},
     ["Camera {i}: far plane 100000 is past 65504, the largest the camera record holds; it is used instead."]),
    ("far plane 65520", {"cameras": {"far_plane": 65520.0}},
     ["Camera {i}: far plane 65520 is past 65504, the largest the camera record holds; it is used instead."]),
    ("near plane 0", {"cameras": {"near_plane": 0.0}},
     ["Camera {i}: near plane 0 is outside [0.001, 32768]; 0.001 is used."]),
    ("far plane before the near plane", {"cameras": {"near_plane": 5.0, "far_plane": 1.0}},
     ["Camera {i}: far plane 1 is not beyond the near plane; 65504 is used."]),
]


def test_camera_planes_past_the_record_are_clamped_and_the_scene_shows(tmp_path):
    out, logs = run_cases(tmp_path, "Forward", [{"name": name, "edit": edit} for name, edit, _ in CAMERAS])
    assert out["base"]["mean"] > 20
    for name, _, expected in CAMERAS:
        result = out[name]
        assert result["loaded"] and result["image"], name
        if name != "far plane before the near plane":  # a near plane of 5 cuts the ball and the crate away
            assert result["mean"] > 20, (name, result)
            assert result["difference"] < 3.0, (name, result)
        assert warnings(logs[name]) == ["[WARNING][Scene Instance] " + text.format(i=i)
                                        for i in range(2) for text in expected], (name, logs[name])


@pytest.mark.parametrize("mode", ["FastPathTracer", "RefPathTracer"])
def test_samples_per_pixel_past_the_maximum_take_as_long_as_the_maximum(tmp_path, mode):
    cases = [{"name": "1024", "edit": {"cameras": {"spp": 1024}}},
             {"name": "4294967295", "edit": {"cameras": {"spp": 4294967295}, "like": "1024"}}]
    out, logs = run_cases(tmp_path, mode, cases)
    most, past = out["1024"], out["4294967295"]
    assert most["image"] and past["image"]
    # The frame takes the maximum: it costs what 1024 samples cost (65535, all the camera record would carry
    # otherwise, take 64 times as long) and shows the same picture.
    assert past["seconds"] < 4 * most["seconds"] + 1.0, (most, past)
    assert past["difference"] < 1.0 and past["mean"] > 20, past
    assert warnings(logs["1024"]) == []
    assert warnings(logs["4294967295"]) == [
        f"[WARNING][Scene Instance] Camera {i}: 4294967295 samples per pixel are more than the 1024 a frame takes; the "
        "frame takes the maximum." for i in range(2)]


@pytest.mark.parametrize("width,height", [(16385, 1), (1, 16385)])
def test_a_maximum_viewport_past_the_image_limit_fails_startup(width, height):
    code, log, err = run_renderer(f"""
        p = qr.BridgeStartupParams(); p.maxViewportWidth, p.maxViewportHeight = {width}, {height}
        r = qr.QorRenderer(); r.startup(p)
        out = [r.update(), r.load_scene_from_file("scene.json"), r.render_frame(0)]
        r.shutdown()
        report(out)
        """)
    assert code == 0, err
    assert result_of(err) == [False, False, None]  # the software driver's images end at 16384 texels a side
    pattern = re.compile(rf"\[ERROR\]\[RenderingServer\] startup: The maximum viewport {width} x {height} is past "
                         r"the device's image limit of (\d+) texels a side \(maxImageDimension2D\); the rendering "
                         r"server is not started\.")
    refusals = [(i, pattern.fullmatch(line)) for i, line in enumerate(log) if pattern.fullmatch(line)]
    assert len(refusals) == 1, log
    at, match = refusals[0]
    assert int(match.group(1)) < max(width, height)
    assert at < log.index("[ERROR][GPUBridge] startup: Failed to startup rendering server.")
    assert "[ERROR][GPUBridge] update: Bridge not started." in log
    assert LEAK not in log
