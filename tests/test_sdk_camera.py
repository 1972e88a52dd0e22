"""CameraAsset: defaults and repr, views of the transform and resolution, anti-aliasing values without a
Python member, and the camera-profile path."""
import pytest

import qor_py_sdk as sdk
from test_sdk_conventions import state

AA = sdk.EAntiAliasing
DEFAULT_REPR = (
    "CameraAsset(uuid=18446744073709551615, position=(0, 0, 0), rotation=(0, 0, 0, 1), resolution=(256, 256), "
    "nearPlane=0.1, farPlane=100, spp=1, denoise=False, antiAliasing=none, cameraProfile=)"
)


def test_defaults_and_repr_without_a_run(engine_log):
    c = sdk.CameraAsset()
    assert list(state(c).items()) == [
        ("uuid", 2**64 - 1), ("position", (0.0, 0.0, 0.0)), ("rotation", (0.0, 0.0, 0.0, 1.0)),
        ("resolution", (256, 256)), ("nearPlane", 0.10000000149011612), ("farPlane", 100.0), ("spp", 1),
        ("denoise", False), ("antiAliasing", AA.Off), ("cameraProfileURI", ""),
    ]
    assert repr(c) == DEFAULT_REPR
    assert engine_log() == []


def test_repr_of_a_set_camera(sdk):
    c = sdk.CameraAsset()
    c.uuid, c.spp, c.denoise = 7, 4294967295, True
    c.position = sdk.float3(1.5, -2, 1e-7)
    c.rotation = sdk.quaternion(0, 0.7071068, 0, 0.7071068)
    c.resolution = sdk.uint2(1920, 1080)
    c.nearPlane, c.farPlane = 0.01, 1e6  # planes in any order are stored as given
    c.antiAliasing = AA.FXAA
    c.cameraProfileURI = "profiles/cam.json:1.7778"
    assert repr(c) == (
        "CameraAsset(uuid=7, position=(1.5, -2, 1e-07), rotation=(0, 0.707107, 0, 0.707107), "
        "resolution=(1920, 1080), nearPlane=0.01, farPlane=1e+06, spp=4294967295, denoise=True, "
        "antiAliasing=fxaa, cameraProfile=profiles/cam.json:1.7778)"
    )
    c.antiAliasing = 2
    c.cameraProfileURI = ""
    assert repr(c).endswith("antiAliasing=smaa, cameraProfile=)") and c.antiAliasing is AA.SMAA


def test_resolution_view_and_copy():
    c = sdk.CameraAsset()
    c.resolution.x = 640
    assert tuple(c.resolution) == (640, 256)
    size = sdk.uint2(800, 600)
    c.resolution = size
    size.y = 1
    assert tuple(c.resolution) == (800, 600)


@pytest.mark.parametrize("value", [0, 4294967295])
def test_spp_range(value):
    c = sdk.CameraAsset()
    c.spp = value
    assert c.spp == value


@pytest.mark.parametrize("value", [3, 4, 5])
def test_multisample_values_have_no_member(value):
    c = sdk.CameraAsset()
    with pytest.raises(TypeError):
        c.antiAliasing = value
    assert c.antiAliasing is AA.Off
    assert [m.name for m in AA] == ["Off", "FXAA", "SMAA"]
