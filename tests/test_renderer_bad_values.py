"""qor_py_renderer given values a careless or hostile scene file or caller holds, on the software driver with the
CUDA stand-in: directional lights without a usable direction (zero, too short to normalise, too long for a float's
square) or with a negative intensity or colour component are skipped with one WARNING each and the other light
still shines, in every mode; camera planes past what the camera record holds (a far plane of 1e5, a near plane of
0) are clamped with one WARNING per camera and the scene still shows; camera members the file does not hold as
their kind (a position past a float, samples per pixel that are not an unsigned 32-bit integer) keep their
defaults with one WARNING per camera; samples per pixel of 4294967295 are clamped to 1024 in both path tracers; a
maximum viewport past the device's image limit fails start-up with a message naming the limit; trace_ray hits what
a direction of any finite magnitude points at; and references that name no instance give one WARNING per
allocation. Each scene is the SDK's own scene of a ground box, a red ball and a blue crate
(tests/testing/renderer_env.py), edited as JSON where needed."""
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


NEGATIVE_INTENSITY = ("[WARNING][Scene Instance] Light 1 (directional): its intensity is negative; the light is "
                      "skipped.")
NEGATIVE_COLOUR = ("[WARNING][Scene Instance] Light 1 (directional): its colour has a negative component; the light "
                   "is skipped.")

# name, edit of the base scene (a second directional light like the first; its direction, intensity or colour as
# the file holds it), the WARNING that skips the light (None: it is kept). A direction the file does not hold as
# three numbers is read as the reader's default, (0, 1, 0), a usable direction: that light stays and the picture too.
LIGHTS = [
    ("zero direction", {"extra_lights": [{"direction": [0.0, 0.0, 0.0]}]}, SKIPPED),
    ("direction too short to normalise", {"extra_lights": [{"direction": [1e-30, 0.0, 0.0]}]}, SKIPPED),
    ("subnormal direction", {"extra_lights": [{"direction": [0.0, -1e-40, 0.0]}]}, SKIPPED),
    ("direction whose length overflows", {"extra_lights": [{"direction": [3e38, -3e38, 0.0]}]}, SKIPPED),
    ("negative intensity", {"extra_lights": [{"intensity": -100.0}]}, NEGATIVE_INTENSITY),
    ("negative colour component", {"extra_lights": [{"color": [1.0, -20.0, 1.0]}]}, NEGATIVE_COLOUR),
    ("direction of two numbers", {"extra_lights": [{"direction": [0.0, -1.0]}]}, None),
    ("direction as a text", {"extra_lights": [{"direction": "down"}]}, None),
    ("direction past a float", {"extra_lights": [{"direction": [0.0, -1e39, 0.0]}]}, None),
    ("no direction", {"extra_lights": [{}], "drop_light_keys": ["direction"]}, None),
]


@pytest.mark.parametrize("mode", ["Forward", "FastPathTracer", "RefPathTracer"])
def test_lights_without_a_usable_direction_or_value_are_skipped_and_the_other_light_shines(tmp_path, mode):
    out, logs = run_cases(tmp_path, mode, [{"name": name, "edit": edit} for name, edit, _ in LIGHTS])
    assert out["base"]["loaded"] and out["base"]["mean"] > 20, out["base"]
    assert warnings(logs["base"]) == []
    for name, _, skipped in LIGHTS:
        result = out[name]
        assert result["loaded"] and result["image"], name
        assert result["mean"] > 20, (name, result)  # a picture, not black
        if skipped is not None:
            # The bad light is left out: the picture is the base scene's.
            assert result["difference"] < 1.0, (name, result)
            assert warnings(logs[name]) == [skipped], (name, logs[name])
        else:
            assert warnings(logs[name]) == [], (name, logs[name])


LIMITED = "[WARNING][Scene Instance] Camera {i}: "
UNREAD = "[WARNING][SceneParser] parse_scene_camera: Camera {i}: "
NOT_U32 = UNREAD + "spp is not an unsigned 32-bit integer; its default is used."

# name, edit, the WARNINGs expected (one per camera, both cameras changed alike), whether the picture stays the
# base scene's
CAMERAS = [
    ("far plane 1e5", {"cameras": {"far_plane": 1e5}},
     [LIMITED + "far plane 100000 is past 65504, the largest the camera record holds; it is used instead."], True),
    ("far plane 65520", {"cameras": {"far_plane": 65520.0}},
     [LIMITED + "far plane 65520 is past 65504, the largest the camera record holds; it is used instead."], True),
    ("near plane 0", {"cameras": {"near_plane": 0.0}},
     [LIMITED + "near plane 0 is outside [0.001, 32768]; 0.001 is used."], True),
    # a near plane of 5 cuts the ball and the crate away
    ("far plane before the near plane", {"cameras": {"near_plane": 5.0, "far_plane": 1.0}},
     [LIMITED + "far plane 1 is not beyond the near plane; 65504 is used."], False),
    # the camera stands at the default position, the origin
    ("position past a float", {"cameras": {"position": [1e39, 1, 5]}},
     [UNREAD + "position is not 3 numbers a float holds; its default is used."], False),
    ("negative samples per pixel", {"cameras": {"spp": -1}}, [NOT_U32], True),
    ("samples per pixel past 32 bits", {"cameras": {"spp": 4294967296}}, [NOT_U32], True),
    ("fractional samples per pixel", {"cameras": {"spp": 2.5}}, [NOT_U32], True),
]


def test_camera_values_past_the_record_are_clamped_or_defaulted_with_a_warning_and_the_scene_shows(tmp_path):
    out, logs = run_cases(tmp_path, "Forward", [{"name": name, "edit": edit} for name, edit, _, _ in CAMERAS])
    assert out["base"]["mean"] > 20
    for name, _, expected, same_picture in CAMERAS:
        result = out[name]
        assert result["loaded"] and result["image"], name
        if same_picture:
            assert result["mean"] > 20, (name, result)
            assert result["difference"] < 3.0, (name, result)
        assert warnings(logs[name]) == [text.format(i=i) for i in range(2) for text in expected], (name, logs[name])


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


# direction, range (in units of the direction), from where: straight down onto the top of the ball (radius 0.5 at
# x = -1, so its top is at y = 1), whatever the direction's magnitude
RAYS = [((0, -1, 0), (0, 100), 5.0), ((0, -3e38, 0), (0, 100), 5.0), ((0, -3.4028234e38, 0), (0, 1), 5.0),
        ((1e-30, -3e38, 1e-30), (0, 100), 5.0), ((0, -1e-30, 0), (0, 1e31), 5.0), ((0, -1e-40, 0), (0, 3e38), 1.01)]


def test_trace_ray_hits_what_a_direction_of_any_finite_magnitude_points_at(tmp_path):
    body = AUTHOR_SCENE + f"""
uuids = author_scene({str(tmp_path / "scene.json")!r}, 32, 32)
r = start_renderer(32)
out = {{"load": r.load_scene_from_file({str(tmp_path / "scene.json")!r}), "update": r.update(), "rays": []}}
for direction, range_, height in {RAYS!r}:
    pos, ref = sdk.float3(0, 0, 0), qr.SceneReference()
    hit = r.trace_ray(sdk.float3(-1, height, 0), sdk.float3(*direction), sdk.float2(*range_), pos, ref)
    out["rays"].append([hit, round(pos.x, 3), round(pos.y, 3), round(pos.z, 3)])
r.shutdown()
report(out)
"""
    code, log, err = run_renderer(body)
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out["load"] and out["update"]
    for (direction, range_, _), ray in zip(RAYS, out["rays"]):
        assert ray == [True, -1.0, 1.0, 0.0], (direction, range_, ray)  # the ball's top, not the ground under it
    assert LEAK not in log


def test_references_that_name_no_instance_warn_once_per_allocation(tmp_path):
    body = AUTHOR_SCENE + f"""
uuids = author_scene({str(tmp_path / "scene.json")!r}, 32, 32)
r = start_renderer(32)
out = {{"load": r.load_scene_from_file({str(tmp_path / "scene.json")!r}), "allocations": []}}
desc = qr.BridgeUpdateDesc()
desc.numRigidGeom = 20001
desc.reference_resize(20001)
ref = qr.SceneReference()
ref.targetUUID, ref.nodeName = uuids["ball"], "ball"
desc.set_reference(0, ref)
for i in range(1, 20001):
    ref.targetUUID, ref.nodeName = 1000 + i, "nothing %d" % i
    desc.set_reference(i, ref)
for _ in range(3):
    out["allocations"].append(r.allocate_scene_buffers(desc))
del desc, ref
r.shutdown()
report(out)
"""
    code, log, err = run_renderer(body)
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out["load"] and out["allocations"] == [True] * 3
    missing = [line for line in log if "Could not find instance" in line]
    assert missing == ["[WARNING][Transform Component] Interop Transform: Could not find instances for 20000 scene "
                       "refs; the first is scene ref 1, 'nothing 1' (UUID: 1001)."] * 3, missing[:5]
    assert LEAK not in log
