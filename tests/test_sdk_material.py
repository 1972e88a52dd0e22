"""MaterialAsset: defaults, the property bits reachable only through the flag methods, value properties and
their views, and free-form texts."""
import pytest

import qor_py_sdk as sdk
from test_sdk_conventions import state

P = sdk.EMaterialProperty
SINGLE_BITS = [m for m in P if m.value != 0]


def test_defaults():
    m = sdk.MaterialAsset()
    expected = {
        "opacity": sdk.EMaterialOpacity.Opaque,
        "clipping": sdk.EMaterialClipping.Off,
        "sidedness": sdk.EMaterialSidedness.Single,
        "normalMode": sdk.ENormalMode.Flip,
        "features": sdk.EMaterialFeatures.Standard,
        "albedoColor": (1.0, 1.0, 1.0, 1.0),
        "emission": (0.0, 0.0, 0.0),
        "perceptualRoughness": 1.0,
        "metalness": 0.0,
        "cutOff": 0.5,
        "anisotropy": 0.0,
        "uvScale": (1.0, 1.0),
        "albedoTexture": "",
        "armTexture": "",
        "normalTexture": "",
        "emissionTexture": "",
        "sampler": "",
    }
    assert list(state(m).items()) == list(expected.items())  # values and registration order
    assert not any(m.has_properties(bit) for bit in P)
    assert not hasattr(m, "properties")
    assert sdk.MaterialAsset.__doc__.startswith("A physically-based material description.")


def test_flag_methods():
    m = sdk.MaterialAsset()
    assert m.has_properties(P.Off) is False
    m.set_properties(P.Opacity | P.Clipping)
    assert m.has_properties(P.Opacity) and m.has_properties(P.Clipping)
    assert m.has_properties(P.Opacity | P.Sampler)  # any bit of the combination
    assert not m.has_properties(P.Sampler)
    m.clear_properties(P.Sampler)  # not set: nothing changes
    assert [b for b in SINGLE_BITS if m.has_properties(b)] == [P.Opacity, P.Clipping]
    m.set_properties(flag=4)  # an int equal to a member's value
    assert m.has_properties(P.Sidedness)
    m.clear_properties(P.Opacity | P.Sidedness)
    assert [b for b in SINGLE_BITS if m.has_properties(b)] == [P.Clipping]
    for bit in SINGLE_BITS:
        m.set_properties(bit)
    assert all(m.has_properties(b) for b in SINGLE_BITS) and not m.has_properties(P.Off)
    m.metalness = 0.3
    m.clear_properties(P.Metalness)
    m.metalness = 0.4  # setters never touch the bits
    assert not m.has_properties(P.Metalness)


@pytest.mark.parametrize(
    "prop,value,read",
    [
        ("opacity", sdk.EMaterialOpacity.Transparent, sdk.EMaterialOpacity.Transparent),
        ("clipping", 1, sdk.EMaterialClipping.On),
        ("sidedness", sdk.Double, sdk.EMaterialSidedness.Double),
        ("normalMode", 2, sdk.ENormalMode.Off),
        ("features", sdk.Anisotropy, sdk.EMaterialFeatures.Anisotropy),
        ("perceptualRoughness", 0.6, 0.6000000238418579),
        ("metalness", 2, 2.0),  # no clamping
        ("cutOff", 0.1, 0.10000000149011612),
        ("anisotropy", -3.5, -3.5),
    ],
)
def test_value_properties(prop, value, read):
    m = sdk.MaterialAsset()
    setattr(m, prop, value)
    assert getattr(m, prop) == read and type(getattr(m, prop)) is type(read)


def test_math_properties_are_views():
    m = sdk.MaterialAsset()
    color, uv = m.albedoColor, m.uvScale
    color.x = 0.25
    uv[1] = 4
    assert m.albedoColor.x == 0.25 and m.uvScale.y == 4.0
    m.emission = sdk.float3(1, 2, 3)
    emission = m.emission
    m.emission = sdk.float3(5, 6, 7)
    assert tuple(emission) == (5.0, 6.0, 7.0)


def test_sampler_takes_any_text(sdk):
    m = sdk.MaterialAsset()
    for text in ["linear_wrap", "aniso16_mirror", "default_sampler", "no such format!"]:
        m.sampler = text
        assert m.sampler == text
    m.albedoTexture = m.normalTexture = "same.png"
    assert m.albedoTexture == m.normalTexture == "same.png" and not m.has_properties(P.AlbedoTexture)
