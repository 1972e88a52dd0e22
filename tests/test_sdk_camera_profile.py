"""Camera profiles: the seven component records and CameraProfileAsset (defaults, nested views, whole-record
copies, the text form), EToneMapper, and the file functions with their run, thread and path rules (failed
exports raise the engine's message and leave the file as it was)."""
import json
import math
import os
import re
import stat
import threading

import pytest

import qor_py_sdk as sdk
from test_sdk_conventions import ASSERT, state

TM = sdk.EToneMapper
DEFAULTS = {
    "lens": {
        "optical": {"fovY": 1.0471975803375244},
        "distortion": {"k1": 0.0, "k2": 0.0, "k3": 0.0},
        "chromaticAberration": {"lateralRScale": 0.0, "lateralBScale": 0.0},
        "vignette": {"tint": (1.0, 1.0, 1.0), "strength": 0.0, "k1": 0.0, "k2": 0.0},
    },
    "sensor": {"sensorHeight": 24.0},
    "colorManagement": {"toneMapper": TM.Off, "lutURI": ""},
}
COMPONENTS = [
    (sdk.LensOpticalData, DEFAULTS["lens"]["optical"]),
    (sdk.LensDistortionData, DEFAULTS["lens"]["distortion"]),
    (sdk.ChromaticAberrationData, DEFAULTS["lens"]["chromaticAberration"]),
    (sdk.LensVignetteData, DEFAULTS["lens"]["vignette"]),
    (sdk.LensData, DEFAULTS["lens"]),
    (sdk.SensorData, DEFAULTS["sensor"]),
    (sdk.ColorManagementData, DEFAULTS["colorManagement"]),
    (sdk.CameraProfileAsset, DEFAULTS),
]


@pytest.mark.parametrize("cls,expected", COMPONENTS, ids=lambda c: getattr(c, "__name__", None))
def test_defaults(cls, expected):
    assert state(cls()) == expected


@pytest.mark.parametrize(
    "fov,tone,text",
    [
        (None, None, "CameraProfileAsset(fovY=1.0472, toneMapper=none)"),
        (0.5, TM.ACES_1_3, "CameraProfileAsset(fovY=0.5, toneMapper=aces_1_3)"),
        (None, TM.LUT, "CameraProfileAsset(fovY=1.0472, toneMapper=lut)"),
        (1e-7, TM.Reinhard, "CameraProfileAsset(fovY=1e-07, toneMapper=reinhard)"),
        (123456789, TM.Neutral, "CameraProfileAsset(fovY=1.23457e+08, toneMapper=neutral)"),
    ],
)
def test_text_form(fov, tone, text):
    p = sdk.CameraProfileAsset()
    if fov is not None:
        p.lens.optical.fovY = fov
    if tone is not None:
        p.colorManagement.toneMapper = tone
    assert repr(p) == text


def test_nested_views_and_copies():
    p = sdk.CameraProfileAsset()
    p.lens.optical.fovY = 0.25
    assert p.lens.optical.fovY == 0.25
    p.lens.vignette.tint.y = 0.0
    assert tuple(p.lens.vignette.tint) == (1.0, 0.0, 1.0)
    p.lens.vignette.tint = sdk.float3(1, 0, 0)
    assert tuple(p.lens.vignette.tint) == (1.0, 0.0, 0.0)
    p.lens.distortion.k1 = 0.3
    p.lens = sdk.LensData()  # a whole lens back to its defaults
    assert state(p.lens) == DEFAULTS["lens"]
    sensor = sdk.SensorData()
    sensor.sensorHeight = 36
    p.sensor = sensor
    sensor.sensorHeight = 1
    assert p.sensor.sensorHeight == 36.0
    vignette = sdk.CameraProfileAsset().lens.vignette  # keeps its profile alive
    vignette.strength = 0.5
    assert vignette.strength == 0.5


def test_tone_mapper_values():
    c = sdk.ColorManagementData()
    c.toneMapper = 4
    assert c.toneMapper is TM.LUT and TM.LUT.value == 4 and sdk.LUT is TM.LUT
    for bad in [5, "LUT", None, sdk.EAntiAliasing.Off]:
        with pytest.raises(TypeError):
            c.toneMapper = bad
    assert c.toneMapper is TM.LUT


def make_profile():
    p = sdk.CameraProfileAsset()
    p.lens.optical.fovY = 0.75
    p.lens.distortion.k1, p.lens.distortion.k2, p.lens.distortion.k3 = 0.1, -0.2, 0.003
    p.lens.chromaticAberration.lateralRScale, p.lens.chromaticAberration.lateralBScale = 0.01, -0.02
    p.lens.vignette.strength, p.lens.vignette.k1, p.lens.vignette.k2 = 0.8, 0.4, 0.2
    p.lens.vignette.tint = sdk.float3(0.5, 1, 1)
    p.sensor.sensorHeight = 36
    p.colorManagement.toneMapper = TM.LUT
    p.colorManagement.lutURI = "luts/film.cube"
    return p


def test_file_round_trip(sdk, tmp_path, engine_log):
    path = tmp_path / "profile.json"
    original = make_profile()
    assert sdk.export_camera_profile_file(str(path), original) is None
    document = json.loads(path.read_text())
    assert list(document) == ["version", "lens", "sensor", "color_management"] and document["version"] == 1
    assert document["color_management"] == {"tone_mapper": "lut", "lut_uri": "luts/film.cube"}
    loaded = sdk.CameraProfileAsset()
    assert sdk.import_camera_profile_file(path=str(path), camera_profile=loaded) is True
    expected, got = state(original), state(loaded)
    assert got["lens"]["optical"]["fovY"] == pytest.approx(0.75, rel=1e-6)  # written in degrees
    got["lens"]["optical"] = expected["lens"]["optical"]
    assert got == expected
    assert engine_log() == []

    default_path = tmp_path / "default.json"
    sdk.export_camera_profile_file(str(default_path), sdk.CameraProfileAsset())
    again = make_profile()
    assert sdk.import_camera_profile_file(str(default_path), again)
    assert repr(again) == repr(sdk.CameraProfileAsset()) == "CameraProfileAsset(fovY=1.0472, toneMapper=none)"


@pytest.mark.parametrize(
    "content,message",
    [
        (None, "The document is empty."),
        ("", "The document is empty."),
        ("{ not json", None),
        ("[1, 2]", None),
    ],
)
def test_import_failures_leave_the_profile(sdk, tmp_path, engine_log, content, message):
    path = tmp_path / "profile.json"
    if content is not None:
        path.write_text(content)
    p = make_profile()
    before = state(p)
    assert sdk.import_camera_profile_file(str(path), p) is False
    assert state(p) == before
    lines = engine_log()
    assert len(lines) == 1 and lines[0].startswith("[ERROR][CameraProfileAsset] Error while parsing the json data: ")
    if message is not None:
        assert lines[0].endswith(message)


def test_export_to_a_missing_folder_writes_nothing(sdk, tmp_path, engine_log):
    path = tmp_path / "missing" / "profile.json"
    message = f"Could not write the file {path}: No such file or directory."
    with pytest.raises(FileNotFoundError, match=re.escape(message)):
        sdk.export_camera_profile_file(str(path), sdk.CameraProfileAsset())
    assert not path.parent.exists()
    assert engine_log() == [f"[ERROR][CameraProfileAsset] {message}"]


def test_export_of_a_non_finite_number_keeps_the_old_file(sdk, tmp_path, engine_log):
    path = tmp_path / "profile.json"
    path.write_text("old")
    p = sdk.CameraProfileAsset()
    p.lens.distortion.k2 = math.inf
    with pytest.raises(ValueError, match="not a finite number") as raised:
        sdk.export_camera_profile_file(str(path), p)
    assert path.read_text() == "old" and [f.name for f in tmp_path.iterdir()] == ["profile.json"]
    assert engine_log() == ["[ERROR][CameraProfileAsset] " + str(raised.value)]  # the engine's own message


@pytest.mark.parametrize("make, error, reason", [
    (lambda p: p.mkdir(), IsADirectoryError, "Is a directory"),
    (lambda p: os.mkfifo(p), OSError, "not a regular file"),
], ids=["folder", "FIFO"])
def test_export_refuses_targets_that_are_not_regular_files(sdk, tmp_path, engine_log, make, error, reason):
    path = tmp_path / "target"
    make(path)
    mode = path.lstat().st_mode
    with pytest.raises(error, match=re.escape(f"Could not write the file {path}: {reason}.")):
        sdk.export_camera_profile_file(str(path), sdk.CameraProfileAsset())
    assert path.lstat().st_mode == mode and [f.name for f in tmp_path.iterdir()] == ["target"]
    assert len(engine_log()) == 1


def test_export_writes_through_a_link_and_keeps_permission_bits(sdk, tmp_path):
    real = tmp_path / "real.json"
    real.write_text("old")
    real.chmod(0o604)
    (tmp_path / "link.json").symlink_to(real)
    assert sdk.export_camera_profile_file(str(tmp_path / "link.json"), sdk.CameraProfileAsset()) is None
    assert (tmp_path / "link.json").is_symlink() and stat.S_IMODE(real.stat().st_mode) == 0o604
    assert json.loads(real.read_text())["version"] == 1


def test_file_functions_outside_a_run(tmp_path, engine_log):
    p = sdk.CameraProfileAsset()
    for call in (sdk.import_camera_profile_file, sdk.export_camera_profile_file):
        with pytest.raises(RuntimeError, match=r"startup\(\)"):
            call(str(tmp_path / "p.json"), p)
        assert engine_log() == [ASSERT + "Memory Globals: Memory globals not initialized."]
    assert not (tmp_path / "p.json").exists()


def test_file_functions_on_another_thread(sdk, tmp_path):
    errors = []

    def run():
        try:
            sdk.export_camera_profile_file(str(tmp_path / "p.json"), sdk.CameraProfileAsset())
        except RuntimeError as error:
            errors.append(str(error))

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert len(errors) == 1 and "thread that called startup()" in errors[0]
    assert not (tmp_path / "p.json").exists()


def test_path_with_a_nul_character_is_refused(sdk, tmp_path):
    with pytest.raises(TypeError):
        sdk.export_camera_profile_file(str(tmp_path / "a\0b.json"), sdk.CameraProfileAsset())
    assert list(tmp_path.iterdir()) == []


def test_numbers_beyond_the_float_range_are_read_as_a_wrong_kind(sdk, tmp_path):
    # 1e39 once became infinity (import True, then no export possible); such a member now keeps its value, as
    # one of the wrong kind does, and the profile writes.
    path = tmp_path / "profile.json"
    path.write_text(json.dumps({"lens": {"fov_y": 1e39, "distortion": {"k1": -1e39, "k2": 0.5}},
                                "sensor": {"height": 3.5e38}}))
    p = sdk.CameraProfileAsset()
    assert sdk.import_camera_profile_file(str(path), p) is True
    assert (p.lens.optical.fovY, p.lens.distortion.k1, p.lens.distortion.k2, p.sensor.sensorHeight) == (
        1.0471975803375244, 0.0, 0.5, 24.0)
    assert sdk.export_camera_profile_file(str(tmp_path / "again.json"), p) is None


@pytest.mark.parametrize("degrees", [3.4e38, -3.4e38, 1.2e38, 3.4028234663852886e38])
def test_fov_whose_radians_overflow_is_out_of_range(sdk, tmp_path, engine_log, degrees):
    # Degrees near the top of the float range once read as an infinite fovY, and the profile then refused to
    # export: such a fov_y is out of range like any number a float cannot hold, and the default stays.
    path = tmp_path / "profile.json"
    path.write_text(json.dumps({"lens": {"fov_y": degrees, "distortion": {"k1": 0.25}}}))
    p = sdk.CameraProfileAsset()
    assert sdk.import_camera_profile_file(str(path), p) is True
    assert (p.lens.optical.fovY, p.lens.distortion.k1) == (1.0471975803375244, 0.25)
    assert sdk.export_camera_profile_file(str(tmp_path / "again.json"), p) is None
    assert engine_log() == []


@pytest.mark.parametrize("raw", [b"\xc0\xaf", b"\xed\xa0\x80", b"\\udc00", b"\xf8"])
def test_profile_that_is_not_utf8_is_refused(sdk, tmp_path, engine_log, raw):
    path = tmp_path / "profile.json"
    path.write_bytes(b'{"color_management": {"tone_mapper": "lut", "lut_uri": "film' + raw + b'.cube"}}')
    p = make_profile()
    before = state(p)
    assert sdk.import_camera_profile_file(str(path), p) is False
    assert state(p) == before
    assert engine_log() == ["[ERROR][CameraProfileAsset] Error while parsing the json data: Invalid encoding in string."]
