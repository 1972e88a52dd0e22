"""The binding conventions shared by every record class: enumerations and the module attributes their
exports leave, interned-text properties in and out of an SDK run, views versus copies, and a table of bad
arguments that must raise the documented exception and leave the record unchanged."""
import enum
import gc
import threading

import pytest

import qor_py_sdk as sdk
from conftest import run_child

ASSERT = "[ERROR][QOR][ASSERT_FAILURE] "


def state(record):
    """Every property of a record as plain Python data (math values as tuples, nested records as dicts,
    refused reads as the exception's name), to compare a record before and after an operation."""
    out = {}
    for name, attr in vars(type(record)).items():
        if not isinstance(attr, property):
            continue
        try:
            value = getattr(record, name)
        except (RuntimeError, ValueError) as error:
            value = type(error).__name__
        if isinstance(value, enum.Enum) or isinstance(value, (str, int, float)):
            pass
        elif hasattr(type(value), "__len__"):
            value = tuple(value)
        else:
            value = state(value)
        out[name] = value
    return out

# enumeration, docstring, members (name, value, docstring), kind, exported into the module
ENUMS = [
    (sdk.EMaterialFeatures, "Optional shading feature set enabled on a material.",
     [("Standard", 0, "Standard PBR shading."),
      ("Anisotropy", 1, "Standard PBR with anisotropic specular highlights.")], enum.Enum, True),
    (sdk.EMaterialOpacity, "Opacity mode used by a material.",
     [("Opaque", 0, "Fully opaque surface."), ("Transparent", 1, "Alpha-blended transparent surface.")],
     enum.Enum, True),
    (sdk.EMaterialClipping, "Alpha clipping mode used by a material.",
     [("Off", 0, "No alpha clipping."), ("On", 1, "Alpha test against 'cutOff'.")], enum.Enum, True),
    (sdk.EMaterialSidedness, "Face culling mode used by a material.",
     [("Single", 0, "Render front faces only (back-face culling)."),
      ("Double", 1, "Render both front and back faces.")], enum.Enum, True),
    (sdk.ENormalMode, "How shading normals on back faces are derived from the front-face normal.",
     [("Flip", 0, "Flip the normal on back faces."),
      ("Mirror", 1, "Mirror the normal across the geometric normal on back faces."),
      ("Off", 2, "Do not modify the normal on back faces.")], enum.Enum, True),
    (sdk.EInstanceType, "Kind of instance, which selects the active type-specific fields on InstanceAsset.",
     [("Primitive", 0, "Built-in analytic primitive (sphere, box, ...)."),
      ("DynamicMesh", 1, "Mesh whose vertex/index buffers are streamed in at runtime."),
      ("Mesh", 2, "Mesh loaded from a file referenced by 'mesh_uri'."),
      ("SubScene", 3, "Reference to another scene file via 'subscene_uri'.")], enum.Enum, True),
    (sdk.EPrimitiveType, "Built-in analytic primitive type.",
     [("Plane", 0, "Unit plane primitive."), ("Sphere", 1, "Unit sphere primitive."),
      ("Cylinder", 2, "Unit cylinder primitive."), ("Capsule", 3, "Unit capsule primitive."),
      ("Box", 4, "Unit box primitive.")], enum.Enum, False),
    (sdk.EToneMapper, "Tone mapping operator applied to the final image.",
     [("Off", 0, "No tone mapping; output is linear HDR."), ("Reinhard", 1, "Reinhard tone mapping operator."),
      ("Neutral", 2, None), ("ACES_1_3", 3, "ACES 1.3 tone mapping operator."),
      ("LUT", 4, "Use a Look Up Table for tone mapping and grading.")], enum.Enum, True),
    (sdk.EAntiAliasing, "Post-process anti-aliasing technique.",
     [("Off", 0, "Anti-aliasing disabled."), ("FXAA", 1, "Fast Approximate Anti-Aliasing."),
      ("SMAA", 2, "Subpixel Morphological Anti-Aliasing.")], enum.Enum, True),
]


@pytest.mark.parametrize("cls,doc,members,kind,exported", ENUMS, ids=lambda e: getattr(e, "__name__", None))
def test_plain_enumerations(cls, doc, members, kind, exported):
    assert cls.__doc__ == doc and issubclass(cls, kind) and not issubclass(cls, int)
    assert [(m.name, m.value) for m in cls] == [(n, v) for n, v, _ in members]
    for name, value, member_doc in members:
        member = cls[name]
        assert member.value == value and member != value
        if member_doc is not None:
            assert member.__doc__ == member_doc
        else:
            assert member.__doc__  # a sentence of its own
        if not exported:
            assert not hasattr(sdk, name)
        elif name not in ("Off", "Anisotropy"):  # the two names that several enumerations export
            assert getattr(sdk, name) is member


def test_material_property_is_an_int_flag():
    P = sdk.EMaterialProperty
    assert issubclass(P, enum.IntFlag)
    assert [(m, P.__members__[m].value) for m in P.__members__] == [
        (name, 0 if i == 0 else 1 << (i - 1))
        for i, name in enumerate(
            ["Off", "Opacity", "Clipping", "Sidedness", "NormalMode", "Features", "AlbedoColor", "Emission",
             "PerceptualRoughness", "Metalness", "CutOffValue", "Anisotropy", "UVScale", "AlbedoTexture",
             "NormalTexture", "ArmTexture", "EmissionTexture", "Sampler"])
    ]
    combined = P.Opacity | P.Clipping
    assert type(combined) is P and combined == 3 and P.Sampler + 1 == 65537
    assert P.CutOffValue.__doc__ == "The 'cutOff' field is set."


def test_exports_collide_in_registration_order():
    assert sdk.Off is sdk.EAntiAliasing.Off  # exported last
    assert sdk.Anisotropy is sdk.EMaterialFeatures.Anisotropy
    assert sdk.EMaterialProperty.Anisotropy == 1024 and sdk.EMaterialFeatures.Anisotropy.value == 1
    assert sdk.EMaterialProperty.Off == 0 and sdk.EMaterialClipping.Off.value == 0 and sdk.ENormalMode.Off.value == 2
    assert sdk.EToneMapper.Off is not sdk.Off
    assert sdk.LUT is sdk.EToneMapper.LUT and sdk.Reinhard is sdk.EToneMapper.Reinhard
    assert sdk.Opacity is sdk.EMaterialProperty.Opacity and sdk.Sampler is sdk.EMaterialProperty.Sampler
    assert sdk.Mesh is sdk.EInstanceType.Mesh and sdk.FXAA is sdk.EAntiAliasing.FXAA
    for name in ["Plane", "Sphere", "Cylinder", "Capsule", "Box"]:
        assert not hasattr(sdk, name)


# ---- interned-text properties ---------------------------------------------------------------------------
TEXT_PROPERTIES = [
    (sdk.MaterialAsset, "albedoTexture"),
    (sdk.MaterialAsset, "sampler"),
    (sdk.InstanceAsset, "name"),
    (sdk.InstanceAsset, "mesh_uri"),
    (sdk.CameraAsset, "cameraProfileURI"),
    (sdk.ColorManagementData, "lutURI"),
]


@pytest.mark.parametrize("cls,prop", TEXT_PROPERTIES)
def test_text_property_in_a_run(sdk, cls, prop, engine_log):
    r = cls()
    assert getattr(r, prop) == ""
    for text, stored in [("abc", "abc"), ("Grüße/日本.png", "Grüße/日本.png"), ("a\0bc", "a"), ("Abc", "Abc")]:
        setattr(r, prop, text)
        assert getattr(r, prop) == stored and type(getattr(r, prop)) is str
    setattr(r, prop, "kept")
    for bad in [None, b"kept2", 3, "\ud800"]:
        with pytest.raises(TypeError):
            setattr(r, prop, bad)
        assert getattr(r, prop) == "kept"
    setattr(r, prop, "")
    assert getattr(r, prop) == ""
    assert engine_log() == []


@pytest.mark.parametrize("cls,prop", TEXT_PROPERTIES)
def test_text_property_outside_a_run(cls, prop, engine_log):
    r = cls()
    assert getattr(r, prop) == ""  # id 0 needs no cache
    setattr(r, prop, "")
    assert engine_log() == []
    with pytest.raises(RuntimeError, match=r"startup\(\)"):
        setattr(r, prop, "path")
    assert engine_log() == [ASSERT + "Singleton not initialized."]
    assert getattr(r, prop) == ""


def test_texts_belong_to_the_thread_that_started_the_run(sdk, engine_log):
    m = sdk.MaterialAsset()
    m.sampler = "linear_wrap"
    seen = []

    def work():
        seen.append(m.sampler)  # the cache answers only its own thread: read as empty, reported
        try:
            m.sampler = "point_clamp"
        except RuntimeError as error:
            seen.append(str(error))

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert seen == ["", "Qor SDK: texts are stored on the thread that called startup()."]
    assert m.sampler == "linear_wrap"
    assert engine_log() == [ASSERT + "StringCache: used from a thread that does not own it."] * 2


def test_text_from_an_ended_run_reads_empty(engine_log):
    sdk.startup()
    m = sdk.MaterialAsset()
    m.sampler = "linear_wrap"
    sdk.shutdown()
    assert m.sampler == ""
    assert engine_log() == [ASSERT + "Singleton not initialized."]
    sdk.startup()
    try:
        assert m.sampler == ""  # the new cache does not know the id
        m.sampler = "linear_wrap"
        assert m.sampler == "linear_wrap"
    finally:
        sdk.shutdown()


def available_memory():
    """Bytes the system can still hand out (MemAvailable), 0 when unknown."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.skipif(available_memory() < 8 * 2**30, reason="needs a 4 GiB text and room to spare")
def test_texts_longer_than_the_cache_holds_are_refused():
    # 2**32 - 1 characters once crashed the process; every length above 2**32 - 2 is refused with ValueError
    # before anything is stored (2**32 - 2 itself is stored; the core's tests cover that limit).
    code, out, err = run_child(
        """
        sdk.startup()
        m = sdk.MaterialAsset()
        m.albedoTexture = "kept"
        for n in (2**32 - 1, 2**32):
            text = "a" * n
            try:
                m.albedoTexture = text
            except ValueError as error:
                print(n, error, file=sys.stderr)
            del text
        print(m.albedoTexture, file=sys.stderr)
        del m
        sdk.shutdown()
        """,
        timeout=300)
    assert code == 0, (out, err)
    limit = "Qor SDK: text longer than 4294967294 bytes, the most the string cache can hold."
    assert err == [f"4294967295 {limit}", f"4294967296 {limit}", "kept", "done"] and out == []


# ---- views and copies -----------------------------------------------------------------------------------
def test_views_keep_their_owner_alive():
    i = sdk.InstanceAsset()
    p = i.position
    i.position = sdk.float3(1, 2, 3)
    assert p.x == 1.0
    p.x = 7
    assert i.position.x == 7.0
    view = sdk.CameraProfileAsset().lens.vignette
    gc.collect()
    view.strength = 0.5
    assert view.strength == 0.5 and view.tint.x == 1.0


def test_assignment_copies_the_value():
    v = sdk.float3(1, 2, 3)
    c = sdk.CameraAsset()
    c.position = v
    v.x = 9
    assert c.position.x == 1.0


# ---- bad arguments --------------------------------------------------------------------------------------
BAD_VALUES = [
    (sdk.MaterialAsset, "metalness", "x"),
    (sdk.MaterialAsset, "metalness", None),
    (sdk.MaterialAsset, "opacity", 5),
    (sdk.MaterialAsset, "opacity", "Opaque"),
    (sdk.MaterialAsset, "opacity", sdk.EMaterialClipping.On),
    (sdk.MaterialAsset, "features", 2),
    (sdk.MaterialAsset, "albedoColor", (1, 1, 1, 1)),
    (sdk.MaterialAsset, "albedoColor", sdk.float3()),
    (sdk.MaterialAsset, "uvScale", None),
    (sdk.InstanceAsset, "uuid", -1),
    (sdk.InstanceAsset, "uuid", 2**64),
    (sdk.InstanceAsset, "uuid", 1.0),
    (sdk.InstanceAsset, "uuid", "1"),
    (sdk.InstanceAsset, "type", 4),
    (sdk.InstanceAsset, "type", None),
    (sdk.InstanceAsset, "type", sdk.EPrimitiveType.Box),
    (sdk.InstanceAsset, "position", (0, 0, 0)),
    (sdk.InstanceAsset, "rotation", sdk.float4()),
    (sdk.InstanceAsset, "matOverride", None),
    (sdk.InstanceAsset, "enabled", 1),
    (sdk.InstanceAsset, "enabled", None),
    (sdk.InstanceAsset, "dynamicMesh_numVertices", "3"),
    (sdk.InstanceAsset, "dynamicMesh_numVertices", b"3"),
    (sdk.CameraAsset, "spp", -1),
    (sdk.CameraAsset, "spp", 2**32),
    (sdk.CameraAsset, "spp", 1.0),
    (sdk.CameraAsset, "spp", "4"),
    (sdk.CameraAsset, "nearPlane", "0.1"),
    (sdk.CameraAsset, "resolution", (1, 1)),
    (sdk.CameraAsset, "resolution", sdk.float2()),
    (sdk.CameraAsset, "antiAliasing", 3),
    (sdk.CameraAsset, "antiAliasing", "FXAA"),
    (sdk.CameraAsset, "denoise", 0),
    (sdk.ColorManagementData, "toneMapper", 5),
    (sdk.ColorManagementData, "toneMapper", "LUT"),
    (sdk.LensVignetteData, "tint", (1, 0, 0)),
    (sdk.LensData, "optical", sdk.SensorData()),
    (sdk.CameraProfileAsset, "lens", None),
    (sdk.SensorData, "sensorHeight", None),
]


@pytest.mark.parametrize("cls,prop,value", BAD_VALUES, ids=lambda x: repr(x)[:30])
def test_bad_property_values_raise_type_error(cls, prop, value):
    r = cls()
    before = state(r)
    with pytest.raises(TypeError):
        setattr(r, prop, value)
    assert state(r) == before


BAD_CALLS = [
    lambda: sdk.MaterialAsset(1),
    lambda: sdk.InstanceAsset(None),
    lambda: sdk.CameraAsset(uuid=1),
    lambda: sdk.CameraProfileAsset(sdk.LensData()),
    lambda: sdk.MaterialAsset().set_properties(3),
    lambda: sdk.MaterialAsset().set_properties(None),
    lambda: sdk.MaterialAsset().set_properties(sdk.EMaterialClipping.On),
    lambda: sdk.MaterialAsset().has_properties(),
    lambda: sdk.MaterialAsset().clear_properties("Opacity"),
    lambda: sdk.import_camera_profile_file(1, sdk.CameraProfileAsset()),
    lambda: sdk.import_camera_profile_file("p.json", None),
    lambda: sdk.import_camera_profile_file(b"p.json", sdk.CameraProfileAsset()),
    lambda: sdk.import_camera_profile_file("p.json", sdk.LensData()),
    lambda: sdk.import_camera_profile_file("p.json"),
    lambda: sdk.export_camera_profile_file(None, sdk.CameraProfileAsset()),
    lambda: sdk.export_camera_profile_file("p.json", camera_profile=1),
]


@pytest.mark.parametrize("call", BAD_CALLS)
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
