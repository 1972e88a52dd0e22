"""LightAsset: its three enumerations, defaults (a type value without a member), the type-checked accessors
of the four kinds with their error texts, the union they share, views versus copies, and refused values."""
import struct

import pytest

import qor_py_sdk as sdk
from conftest import check_plain_enumeration
from test_sdk_conventions import state

T = sdk.ELightType
SUFFIX = " Raises RuntimeError if the object's 'type' does not match this property."
ERRORS = {kind: f"LightAsset is not of type ELightType::{kind.name}" for kind in T}
# accessor, kind it needs, a value to assign
ACCESSORS = [
    ("directional_direction", T.Directional, sdk.float3(0, -1, 0)),
    ("spot_position", T.Spot, sdk.float3(1, 2, 3)),
    ("spot_range", T.Spot, 10.0),
    ("spot_direction", T.Spot, sdk.float3(0, 0, 1)),
    ("spot_outerAngle", T.Spot, 45.0),
    ("spot_innerAngle", T.Spot, 30.0),
    ("point_position", T.Point, sdk.float3(1, 2, 3)),
    ("point_range", T.Point, 5.0),
    ("area_position", T.Area, sdk.float3(1, 2, 3)),
    ("area_rotation", T.Area, sdk.quaternion(0, 0, 0, 1)),
    ("area_range", T.Area, 2.5),
    ("area_shape", T.Area, sdk.EAreaShape.Disc),
]


def plain(value):
    return tuple(value) if isinstance(value, (sdk.float3, sdk.quaternion)) else value


@pytest.mark.parametrize(
    "cls,doc,members",
    [
        (T, "Kind of light source.",
         [("Directional", 0, "Infinite directional light (e.g. sun)."), ("Point", 1, "Omnidirectional point light."),
          ("Spot", 2, "Spot light with inner/outer cone angles."),
          ("Area", 3, "Area light with a shape and finite extent.")]),
        (sdk.ELightUnit, "Photometric unit used to interpret the light intensity.",
         [("Lux", 0, "Illuminance, lumens per square meter."), ("Lumen", 1, "Luminous flux."),
          ("Candela", 2, "Luminous intensity."), ("Nit", 3, "Luminance, candela per square meter."),
          ("EV100", 4, "Exposure value at ISO 100.")]),
        (sdk.EAreaShape, "Shape of an area light.",
         [("Rectangle", 0, "Rectangular emitter."), ("Sphere", 1, "Spherical emitter."),
          ("Tube", 2, "Tube/capsule emitter."), ("Disc", 3, "Disc emitter.")]),
    ],
    ids=lambda e: getattr(e, "__name__", None),
)
def test_enumerations(cls, doc, members):
    check_plain_enumeration(sdk, cls, doc, members)
    for name in ("Spot", "Sphere", "Lux", "Area"):
        assert not hasattr(sdk, name)


def test_defaults_of_a_fresh_light():
    light = sdk.LightAsset()
    assert state(light) == {
        "uuid": 2**64 - 1, "type": "ValueError", "color": (1.0, 1.0, 1.0), "intensity": 1.0,
        "unit": sdk.ELightUnit.Lux, "shadow": True, **{name: "RuntimeError" for name, _, _ in ACCESSORS},
    }
    with pytest.raises(ValueError, match=r"^4 is not a valid ELightType\.$"):
        light.type
    assert repr(light).startswith("<qor_py_sdk.LightAsset object at ")


def test_docstrings():
    assert sdk.LightAsset.__doc__ == ("A scene light. The active fields depend on 'type'; type-specific accessors "
                                      "raise RuntimeError if used on the wrong type.")
    assert sdk.LightAsset.spot_innerAngle.__doc__ == (
        "Inner cone half-angle, in degrees, where the light is at full intensity." + SUFFIX)
    for name, _, _ in ACCESSORS:
        assert getattr(sdk.LightAsset, name).__doc__.endswith("." + SUFFIX)


@pytest.mark.parametrize("name,kind,value", ACCESSORS, ids=[a[0] for a in ACCESSORS])
def test_accessors_need_their_kind(name, kind, value):
    light = sdk.LightAsset()
    for other in [None, *[k for k in T if k is not kind]]:  # None: the fresh record's value 4
        if other is not None:
            light.type = other
        before = state(light)
        for access in (lambda: getattr(light, name), lambda: setattr(light, name, value)):
            with pytest.raises(RuntimeError) as error:
                access()
            assert str(error.value) == ERRORS[kind]
        assert state(light) == before
    light.type = kind
    setattr(light, name, value)
    assert plain(getattr(light, name)) == plain(value)


def test_kind_defaults_after_setting_the_type():
    light = sdk.LightAsset()
    light.type = T.Spot
    assert (tuple(light.spot_position), tuple(light.spot_direction)) == ((0.0, 1.0, 0.0), (0.0, 0.0, 0.0))
    assert (light.spot_range, light.spot_outerAngle, light.spot_innerAngle) == (0.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=r"^LightAsset is not of type ELightType::Point$"):
        light.point_range
    area = sdk.LightAsset()
    area.type = T.Area
    assert tuple(area.area_rotation) == (0.0, 0.0, 0.0, 0.0)
    assert area.area_shape is sdk.EAreaShape.Rectangle
    directional = sdk.LightAsset()
    directional.type = 0
    assert directional.type is T.Directional and tuple(directional.directional_direction) == (0.0, 1.0, 0.0)


def test_kinds_share_one_block():
    light = sdk.LightAsset()
    light.type = T.Point
    light.point_position = sdk.float3(4, 5, 6)
    light.point_range = 8
    for kind, position, range_ in [(T.Spot, "spot_position", "spot_range"), (T.Area, "area_position", "area_range")]:
        light.type = kind
        assert tuple(getattr(light, position)) == (4.0, 5.0, 6.0) and getattr(light, range_) == 8.0
    light.type = T.Directional
    assert tuple(light.directional_direction) == (4.0, 5.0, 6.0)

    light.type = T.Spot
    light.spot_direction = sdk.float3(0.5, 0.25, -1)
    light.spot_outerAngle = 40
    light.spot_innerAngle = 30.0
    light.type = T.Area
    assert tuple(light.area_rotation) == (0.5, 0.25, -1.0, 40.0)
    bits = struct.unpack("<I", struct.pack("<f", 30.0))[0]
    with pytest.raises(ValueError, match=rf"^{bits} is not a valid EAreaShape\.$"):
        light.area_shape
    light.area_shape = sdk.EAreaShape.Tube
    light.type = T.Spot
    assert light.spot_innerAngle == struct.unpack("<f", struct.pack("<I", 2))[0]  # the shape's bits as a float


def test_color_is_a_view_and_accessors_copy():
    light = sdk.LightAsset()
    light.color.x = 0.5
    assert tuple(light.color) == (0.5, 1.0, 1.0)
    light.type = T.Spot
    position = light.spot_position
    position.x = 9
    assert tuple(light.spot_position) == (0.0, 1.0, 0.0)
    given = sdk.float3(1, 1, 1)
    light.spot_position = given
    given.x = 7
    assert tuple(light.spot_position) == (1.0, 1.0, 1.0)


def test_conversion_comes_before_the_type_check():
    light = sdk.LightAsset()
    light.type = T.Point
    before = state(light)
    with pytest.raises(TypeError):
        light.spot_range = "far"
    with pytest.raises(RuntimeError, match="ELightType::Spot"):
        light.spot_range = 2.0
    assert state(light) == before


@pytest.mark.parametrize(
    "prop,value",
    [("shadow", 1), ("shadow", None), ("type", 4), ("type", None), ("type", sdk.EAreaShape.Tube), ("unit", 5),
     ("unit", "Lux"), ("uuid", -1), ("uuid", 2**64), ("uuid", 1.0), ("intensity", "1"), ("color", (1, 1, 1)),
     ("color", sdk.float4())],
)
def test_refused_values(prop, value):
    light = sdk.LightAsset()
    light.type = T.Area
    before = state(light)
    with pytest.raises(TypeError):
        setattr(light, prop, value)
    assert state(light) == before


@pytest.mark.parametrize("value", [4, -1, "Disc", sdk.ELightUnit.Nit])
def test_refused_area_shapes(value):
    light = sdk.LightAsset()
    light.type = T.Area
    with pytest.raises(TypeError):
        light.area_shape = value
    light.area_shape = 3  # an int equal to a member's value
    assert light.area_shape is sdk.EAreaShape.Disc


def test_common_fields_round_trip():
    light = sdk.LightAsset()
    light.uuid, light.intensity, light.unit, light.shadow = 2**64 - 2, 0.1, sdk.ELightUnit.EV100, False
    light.color = sdk.float3(0.25, 0.5, 1)
    assert (light.uuid, light.intensity, light.unit, light.shadow) == (
        2**64 - 2, 0.10000000149011612, sdk.ELightUnit.EV100, False)
    assert tuple(light.color) == (0.25, 0.5, 1.0)
