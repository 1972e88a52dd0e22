"""EnvironmentMapAsset: its layout and parallax enumerations, defaults, the box fields that need box parallax,
views versus copies, the texture path, radians kept through the scene file, and refused values."""
import json

import pytest

import qor_py_sdk as sdk
from conftest import check_plain_enumeration
from test_sdk_conventions import state

P = sdk.EEnvMapParallax
NOT_BOX = "EnvironmentMapAsset is not of type EEnvMapParallax::Box"
BOX = ["parallax_box_extent", "parallax_box_capture_origin", "parallax_box_world_position"]


@pytest.mark.parametrize(
    "cls,doc,members",
    [
        (sdk.EEnvMapLayout, "Pixel layout used by an environment map texture.",
         [("LongLat", 0, "Equirectangular (longitude/latitude) panorama."),
          ("Column", 1, "Vertical strip of cube faces."), ("Row", 2, "Horizontal strip of cube faces."),
          ("HorizontalCross", 3, "Horizontal cube cross layout."),
          ("VerticalCross", 4, "Vertical cube cross layout.")]),
        (P, "Parallax correction applied when sampling an environment map.",
         [("Off", 0, "No parallax correction."),
          ("Box", 1, "Parallax correction against a box given by the parallax_box_* fields.")]),
    ],
    ids=lambda e: getattr(e, "__name__", None),
)
def test_enumerations(cls, doc, members):
    check_plain_enumeration(sdk, cls, doc, members)
    assert sdk.Off is sdk.EAntiAliasing.Off and not hasattr(sdk, "Box") and not hasattr(sdk, "LongLat")


def test_defaults(engine_log):
    e = sdk.EnvironmentMapAsset()
    assert list(state(e).items()) == [
        ("uuid", 2**64 - 1), ("layout", sdk.EEnvMapLayout.LongLat), ("multiplier", 1.0), ("tint", (1.0, 1.0, 1.0)),
        ("rotation", 0.0), ("parallax", P.Off), *[(name, "RuntimeError") for name in BOX], ("texture", ""),
    ]
    assert repr(e).startswith("<qor_py_sdk.EnvironmentMapAsset object at ")
    assert engine_log() == []


@pytest.mark.parametrize("name", BOX)
def test_box_fields_need_box_parallax(name):
    e = sdk.EnvironmentMapAsset()
    for access in (lambda: getattr(e, name), lambda: setattr(e, name, sdk.float3(1, 2, 3))):
        with pytest.raises(RuntimeError) as error:
            access()
        assert str(error.value) == NOT_BOX
    with pytest.raises(TypeError):  # conversion comes before the parallax check
        setattr(e, name, "big")
    assert getattr(sdk.EnvironmentMapAsset, name).__doc__.endswith(
        ". Raises RuntimeError if the object's 'type' does not match this property.")

    e.parallax = P.Box
    assert tuple(getattr(e, name)) == (0.0, 0.0, 0.0)
    setattr(e, name, sdk.float3(1, 2, 3))
    copy = getattr(e, name)
    copy.x = 9
    assert tuple(getattr(e, name)) == (1.0, 2.0, 3.0)
    e.parallax = 0  # the box keeps its values, hidden
    with pytest.raises(RuntimeError):
        getattr(e, name)
    e.parallax = 1
    assert tuple(getattr(e, name)) == (1.0, 2.0, 3.0)


def test_tint_is_a_view():
    e = sdk.EnvironmentMapAsset()
    tint = e.tint
    tint.y = 0.5
    assert tuple(e.tint) == (1.0, 0.5, 1.0)


def test_texture_path(sdk, engine_log):
    e = sdk.EnvironmentMapAsset()
    e.texture = "hdri/studio.exr"
    assert e.texture == "hdri/studio.exr"
    e.texture = ""
    assert e.texture == ""
    with pytest.raises(TypeError):
        e.texture = None
    assert engine_log() == []


@pytest.mark.parametrize(
    "prop,value",
    [("parallax", 2), ("parallax", None), ("parallax", "Box"), ("parallax", sdk.EEnvMapLayout.Column),
     ("layout", 5), ("layout", P.Box), ("tint", (1, 1, 1)), ("uuid", -1), ("uuid", 1.5), ("rotation", "0"),
     ("texture", 3)],
)
def test_refused_values(prop, value):
    e = sdk.EnvironmentMapAsset()
    before = state(e)
    with pytest.raises(TypeError):
        setattr(e, prop, value)
    assert state(e) == before


def test_box_from_a_scene_file_survives_the_scene_accessors(sdk, tmp_path):
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({"version": 1, "environment_map_array": [
        {"texture": "sky.hdr", "layout": "vertical_cross", "rotation": 1.25, "parallax": "box",
         "parallax_box_extent": [10, 4, 10], "parallax_box_capture_position": [0, 1.5, 0],
         "parallax_box_world_position": [2, 0, 2]}]}))
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene)
    e = scene.get_env_map(0)
    assert e.parallax is P.Box and e.layout is sdk.EEnvMapLayout.VerticalCross and e.texture == "sky.hdr"
    assert e.rotation == 1.25  # radians, as the file gives them
    assert [tuple(getattr(e, name)) for name in BOX] == [(10.0, 4.0, 10.0), (0.0, 1.5, 0.0), (2.0, 0.0, 2.0)]
    e.parallax_box_capture_origin = sdk.float3(0, 2, 0)
    assert tuple(scene.get_env_map(0).parallax_box_capture_origin) == (0.0, 1.5, 0.0)
    scene.set_env_map(0, e)
    assert tuple(scene.get_env_map(0).parallax_box_capture_origin) == (0.0, 2.0, 0.0)

    sdk.export_scene_file(str(path), scene)
    written = json.loads(path.read_text())["environment_map_array"][0]
    assert written["rotation"] == 1.25 and written["parallax"] == "box"
    assert written["parallax_box_capture_position"] == [0.0, 2.0, 0.0]
