"""InstanceAsset: defaults and repr, the type-checked accessors over the shared union, the uri properties that
ignore the type, views versus copies of the material override, and values without an enum member."""
import pytest

import qor_py_sdk as sdk
from test_sdk_conventions import ASSERT, state

T = sdk.EInstanceType
DEFAULT_REPR = (
    "InstanceAsset = {uuid=18446744073709551615,  position=float3(0, 0, 0), rotation=quaternion(0, 0, 0, 1), "
    "scale=float3(1, 1, 1), type=mesh, data=MeshData(uri=Invalid), matOverride=MaterialAsset(...), "
    "enabled=True, smooth=False, convertAxis=False}"
)
NOT_PRIMITIVE = "InstanceAsset is not of type EInstanceType::Primitive"
NOT_DYNAMIC = "InstanceAsset is not of type EInstanceType::DynamicMesh"


def test_defaults_and_repr(engine_log):
    i = sdk.InstanceAsset()
    s = state(i)
    assert s.pop("matOverride") == state(sdk.MaterialAsset())
    assert s == {
        "uuid": 2**64 - 1, "name": "", "position": (0.0, 0.0, 0.0), "rotation": (0.0, 0.0, 0.0, 1.0),
        "scale": (1.0, 1.0, 1.0), "type": T.Mesh, "primitive_type": "RuntimeError", "mesh_uri": "",
        "subscene_uri": "", "dynamicMesh_numVertices": "RuntimeError", "dynamicMesh_numTriangles": "RuntimeError",
        "dynamicMesh_dynamicConnectivity": "RuntimeError", "enabled": True, "smooth": False, "convertAxis": False,
    }
    assert repr(i) == DEFAULT_REPR
    assert engine_log() == []  # works without a run


def test_repr_follows_the_type(sdk):
    i = sdk.InstanceAsset()
    i.uuid, i.position, i.scale = 42, sdk.float3(0.5, -1e-7, 123456789), sdk.float3(2, 2, 2)
    i.rotation = sdk.quaternion(0, 0.1, 0, 1)
    i.enabled, i.smooth, i.convertAxis = False, True, True
    head = ("InstanceAsset = {uuid=42,  position=float3(0.5, -1e-07, 1.23457e+08), rotation=quaternion(0, 0.1, 0, 1), "
            "scale=float3(2, 2, 2), type=")
    tail = ", matOverride=MaterialAsset(...), enabled=False, smooth=True, convertAxis=True}"
    i.type = T.Primitive
    i.primitive_type = sdk.EPrimitiveType.Capsule
    assert repr(i) == head + "primitive, data=PrimitiveData(type=capsule)" + tail
    i.type = T.DynamicMesh
    i.dynamicMesh_numVertices, i.dynamicMesh_numTriangles, i.dynamicMesh_dynamicConnectivity = 9, 4294967295, True
    assert repr(i) == head + "dynamic_mesh, data=DynamicMeshData(numVertices=9, numTriangles=4294967295)" + tail
    i.type = T.Mesh
    i.mesh_uri = "meshes/a.glb"
    assert repr(i) == head + "mesh, data=MeshData(uri=StringCache(meshes/a.glb))" + tail
    i.type = T.SubScene
    assert repr(i) == head + "subscene, data=SubSceneData(uri=StringCache(meshes/a.glb))" + tail
    i.subscene_uri = ""
    assert repr(i) == head + "subscene, data=SubSceneData(uri=Invalid)" + tail


def test_type_checked_accessors():
    i = sdk.InstanceAsset()
    with pytest.raises(RuntimeError) as error:
        i.primitive_type
    assert str(error.value) == NOT_PRIMITIVE
    for prop, value in [("dynamicMesh_numVertices", 3), ("dynamicMesh_numTriangles", 1),
                        ("dynamicMesh_dynamicConnectivity", True)]:
        for access in (lambda: getattr(i, prop), lambda: setattr(i, prop, value)):
            with pytest.raises(RuntimeError) as error:
                access()
            assert str(error.value) == NOT_DYNAMIC
    with pytest.raises(TypeError):  # conversion comes before the type check
        i.dynamicMesh_numVertices = "three"
    with pytest.raises(RuntimeError):
        i.primitive_type = sdk.EPrimitiveType.Box
    assert repr(i) == DEFAULT_REPR

    i.type = T.Primitive
    assert i.primitive_type is sdk.EPrimitiveType.Plane
    i.primitive_type = 4
    assert i.primitive_type is sdk.EPrimitiveType.Box
    i.type = T.DynamicMesh  # the union keeps its bytes
    assert (i.dynamicMesh_numVertices, i.dynamicMesh_numTriangles) == (4, 0)
    assert i.dynamicMesh_dynamicConnectivity is False
    i.dynamicMesh_numVertices = 3
    i.type = T.Primitive
    assert i.primitive_type is sdk.EPrimitiveType.Capsule


def fnv1a64(data):
    """The string cache's id of an ASCII text."""
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def test_uri_properties_share_storage_and_ignore_the_type(sdk):
    i = sdk.InstanceAsset()
    i.mesh_uri = "a/b.obj"
    assert i.subscene_uri == "a/b.obj"
    i.type = T.DynamicMesh
    i.dynamicMesh_numVertices, i.dynamicMesh_numTriangles = 5, 6
    i.subscene_uri = "scene.json"  # overwrites both counts without an error
    uri = fnv1a64(b"scene.json")
    assert (i.dynamicMesh_numVertices, i.dynamicMesh_numTriangles) == (uri & 0xFFFFFFFF, uri >> 32)
    assert i.mesh_uri == "scene.json"


def test_values_without_a_member(engine_log):
    i = sdk.InstanceAsset()
    i.type = T.DynamicMesh
    i.dynamicMesh_numVertices = 7
    i.type = T.Primitive
    with pytest.raises(ValueError, match="7 is not a valid EPrimitiveType"):
        i.primitive_type
    assert "type=primitive, data=PrimitiveData(type=unknown)" in repr(i)
    assert engine_log() == [ASSERT + "primitive_type_to_string: Unkown primitive type 7"]
    i.primitive_type = sdk.EPrimitiveType.Sphere  # a member replaces the value
    assert i.primitive_type is sdk.EPrimitiveType.Sphere


def test_mat_override_view_and_copy():
    i = sdk.InstanceAsset()
    m = sdk.MaterialAsset()
    m.metalness = 0.5
    m.set_properties(sdk.EMaterialProperty.Metalness)
    i.matOverride = m
    m.metalness = 0.75
    view = i.matOverride
    assert view.metalness == 0.5 and view.has_properties(sdk.EMaterialProperty.Metalness)
    view.albedoColor.y = 0.25
    view.set_properties(sdk.EMaterialProperty.Emission)
    assert i.matOverride.albedoColor.y == 0.25 and i.matOverride.has_properties(sdk.EMaterialProperty.Emission)
    i.matOverride = sdk.MaterialAsset()
    assert view.metalness == 0.0 and not view.has_properties(sdk.EMaterialProperty.Metalness)


@pytest.mark.parametrize("value", [0, 1, 2**63, 2**64 - 1])
def test_uuid_range(value):
    i = sdk.InstanceAsset()
    i.uuid = value
    assert i.uuid == value and f"uuid={value}," in repr(i)
