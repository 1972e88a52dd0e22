"""LightFieldAsset: ELightFieldType and its member order, defaults, views of the placement, the interned data
path, copies through a scene, and refused values."""
import pytest

import qor_py_sdk as sdk
from conftest import check_plain_enumeration
from test_sdk_conventions import state

DEFAULTS = {
    "uuid": 2**64 - 1, "type": sdk.ELightFieldType.GaussianField, "position": (0.0, 0.0, 0.0),
    "rotation": (0.0, 0.0, 0.0, 1.0), "scale": (1.0, 1.0, 1.0), "tint": (1.0, 1.0, 1.0), "uri": "",
}


def test_enumeration():
    check_plain_enumeration(sdk, sdk.ELightFieldType, "Representation used by a LightFieldAsset.",
                            [("SparseGrid", 1, "Volumetric sparse-grid radiance field."),
                             ("GaussianField", 0, "Gaussian splat / 3DGS radiance field.")])


def test_defaults(engine_log):
    field = sdk.LightFieldAsset()
    assert list(state(field).items()) == list(DEFAULTS.items())
    assert sdk.LightFieldAsset.__doc__ == "A captured radiance field placed in the scene."
    assert repr(field).startswith("<qor_py_sdk.LightFieldAsset object at ")
    assert engine_log() == []


@pytest.mark.parametrize("prop", ["position", "rotation", "scale", "tint"])
def test_placement_is_a_view(prop):
    field = sdk.LightFieldAsset()
    view = getattr(field, prop)
    view.x = 0.5
    assert getattr(field, prop).x == 0.5


def test_type_values():
    field = sdk.LightFieldAsset()
    field.type = 1
    assert field.type is sdk.ELightFieldType.SparseGrid
    field.type = sdk.ELightFieldType.GaussianField
    assert field.type is sdk.ELightFieldType.GaussianField


def test_uri(sdk, engine_log):
    a, b = sdk.LightFieldAsset(), sdk.LightFieldAsset()
    a.uri = b.uri = "captures/room.ply"
    assert a.uri == b.uri == "captures/room.ply"
    a.uri = ""
    assert a.uri == ""
    assert engine_log() == []


@pytest.mark.parametrize(
    "prop,value",
    [("uri", None), ("uri", 3), ("uri", b"a.ply"), ("type", 2), ("type", -1), ("type", "SparseGrid"),
     ("type", sdk.EAreaShape.Sphere), ("uuid", -1), ("uuid", 2**64), ("position", (1, 2, 3)),
     ("rotation", sdk.float4())],
)
def test_refused_values(prop, value):
    field = sdk.LightFieldAsset()
    with pytest.raises(TypeError):
        setattr(field, prop, value)
    assert state(field) == DEFAULTS


def test_copies_through_a_scene(sdk):
    scene = sdk.SceneAsset()
    scene.light_field_resize(2)
    assert state(scene.get_light_field(1)) == DEFAULTS
    field = scene.get_light_field(0)
    field.uri, field.type, field.uuid = "grid.vdb", sdk.ELightFieldType.SparseGrid, 12
    field.scale.y = 3
    assert state(scene.get_light_field(0)) == DEFAULTS
    scene.set_light_field(0, field)
    field.uuid = 13
    stored = state(scene.get_light_field(0))
    assert (stored["uri"], stored["type"], stored["uuid"], stored["scale"]) == (
        "grid.vdb", sdk.ELightFieldType.SparseGrid, 12, (1.0, 3.0, 1.0))
