"""SceneAsset and the scene file functions: the six arrays' accessors, the repr, run ownership and the leak
report, and files: a full round trip, merging imports, the written version, refused files that leave the
scene as it was, exports that fail (raising the engine's message) without touching the file, how an export
treats links, permission bits and targets that are not regular files, rotations normalised on import, and
the run, thread and argument rules."""
import json
import math
import os
import pathlib
import re
import stat
import threading

import pytest

import qor_py_sdk as sdk
from conftest import run_child
from test_sdk_conventions import ASSERT, state

FRESH_REPR = ("SceneAsset(version=4294967295, rootFolder=, instanceArray.size=0, lightArray.size=0, "
              "cameraArray.size=0, envMapArray.size=0, animationArray.size=0)")
LEAK = [ASSERT + "Qor Python SDK: Memory leak detected.", ASSERT + "Memory Globals: Leak detected at shutdown."]
PARSE_ERROR = "[ERROR][SceneAsset] Error while parsing the json data: "
# array name, element class (None: no constructor), what a new element reads
ARRAYS = [
    ("instance", sdk.InstanceAsset), ("light", sdk.LightAsset), ("camera", sdk.CameraAsset),
    ("env_map", sdk.EnvironmentMapAsset), ("animation", None), ("light_field", sdk.LightFieldAsset),
]
ARRAY_NAMES = [name for name, _ in ARRAYS]
NEW_ANIMATION = {"uuid": 2**64 - 1, "targetUUID": 2**64 - 1, "type": "ValueError", "frameArray": ()}


def sizes(scene):
    return {name: getattr(scene, f"{name}_size")() for name in ARRAY_NAMES}


def contents(scene):
    """Everything a scene holds, as plain data."""
    out = {"version": scene.version, "rootFolder": scene.rootFolder}
    for name in ARRAY_NAMES:
        records = [getattr(scene, f"get_{name}")(i) for i in range(getattr(scene, f"{name}_size")())]
        out[name] = [state(r) for r in records]
        if name == "animation":  # frames as values, not as the objects the property hands out
            for r in out[name]:
                del r["frameArray"]
            out["frames"] = [[(f.timeStamp, tuple(f.transform_position), tuple(f.transform_rotation))
                              for f in r.frameArray] for r in records]
    return out


def build_full_scene():
    """A scene with every kind of record and every kind-specific field that the file holds. Its rotations are
    unit quaternions whose normalisation is exact (the reader normalises what it reads)."""
    scene = sdk.SceneAsset()
    scene.rootFolder = "assets/"
    scene.version = 7

    scene.instance_resize(4)
    for index, kind in enumerate(sdk.EInstanceType):
        i = scene.get_instance(index)
        i.uuid, i.name, i.type = 100 + index, f"instance {index}", kind
        i.position, i.rotation = sdk.float3(index, 0.5, -2), sdk.quaternion(0.5, -0.5, 0.5, 0.5)
        i.scale, i.smooth, i.convertAxis = sdk.float3(1, 2, 3), index % 2 == 0, index == 2
        if kind is sdk.EInstanceType.Primitive:
            i.primitive_type = sdk.EPrimitiveType.Capsule
            m = i.matOverride
            m.albedoColor, m.metalness, m.albedoTexture = sdk.float4(0.8, 0.1, 0.1, 0.5), 0.25, "tex/a.png"
            m.set_properties(sdk.EMaterialProperty.AlbedoColor | sdk.EMaterialProperty.Metalness |
                             sdk.EMaterialProperty.AlbedoTexture)
        elif kind is sdk.EInstanceType.DynamicMesh:
            i.dynamicMesh_numVertices, i.dynamicMesh_numTriangles = 300, 100
            i.dynamicMesh_dynamicConnectivity = True
        else:
            i.mesh_uri = f"meshes/{index}.glb"
        scene.set_instance(index, i)

    scene.light_resize(4)
    lights = [
        (sdk.ELightType.Directional, {"directional_direction": sdk.float3(0, -1, 0)}),
        (sdk.ELightType.Point, {"point_position": sdk.float3(1, 2, 3), "point_range": 12}),
        (sdk.ELightType.Spot, {"spot_position": sdk.float3(0, 4, 0), "spot_direction": sdk.float3(0, -1, 0),
                               "spot_range": 20, "spot_outerAngle": 40, "spot_innerAngle": 30}),
        (sdk.ELightType.Area, {"area_position": sdk.float3(0, 3, 0), "area_range": 6,
                               "area_rotation": sdk.quaternion(0, 0, 0, 1)}),
    ]
    for index, (kind, fields) in enumerate(lights):
        light = scene.get_light(index)
        light.type, light.uuid, light.intensity, light.shadow = kind, 200 + index, 2.5 * (index + 1), index != 1
        light.unit, light.color = sdk.ELightUnit(index), sdk.float3(1, 0.9, 0.8)
        for name, value in fields.items():
            setattr(light, name, value)
        scene.set_light(index, light)

    scene.camera_resize(1)
    camera = scene.get_camera(0)
    camera.uuid, camera.resolution, camera.spp, camera.denoise = 300, sdk.uint2(640, 360), 16, True
    camera.nearPlane, camera.farPlane, camera.antiAliasing = 0.05, 500, sdk.EAntiAliasing.SMAA
    camera.position, camera.cameraProfileURI = sdk.float3(0, 1.6, 5), "profiles/cam.json"
    scene.set_camera(0, camera)

    scene.env_map_resize(2)
    for index in range(2):
        env = scene.get_env_map(index)
        env.uuid, env.texture, env.rotation, env.multiplier = 400 + index, f"sky{index}.hdr", 0.5 * index, 1.5
        env.tint, env.layout = sdk.float3(1, 0.5, 0.25), sdk.EEnvMapLayout(index + 2)
        if index == 1:
            env.parallax = sdk.EEnvMapParallax.Box
            env.parallax_box_extent, env.parallax_box_world_position = sdk.float3(8, 3, 8), sdk.float3(1, 0, 1)
            env.parallax_box_capture_origin = sdk.float3(0, 1.5, 0)
        scene.set_env_map(index, env)

    scene.animation_resize(2)
    for index in range(2):
        track = scene.get_animation(index)
        track.uuid, track.targetUUID, track.type = 500 + index, 100 + index, sdk.EAnimationType.Transform
        track.frame_resize(3 + index)
        for f in range(track.frame_size()):
            frame = track.get_frame(f)
            frame.timeStamp = f / 4
            frame.transform_position = sdk.float3(f, index, 0)
            frame.transform_rotation = sdk.quaternion(0, 0, 1, 0) if f % 2 else sdk.quaternion(0.5, 0.5, -0.5, 0.5)
            track.set_frame(f, frame)
        scene.set_animation(index, track)

    scene.light_field_resize(2)
    for index, kind in enumerate(sdk.ELightFieldType):
        field = scene.get_light_field(index)
        field.uuid, field.type, field.uri = 600 + index, kind, f"fields/{index}.ply"
        field.position, field.scale, field.tint = sdk.float3(index, 0, 0), sdk.float3(2, 2, 2), sdk.float3(1, 1, 0.5)
        scene.set_light_field(index, field)
    return scene


# ---- the record ---------------------------------------------------------------------------------------
def test_fresh_scene(sdk, engine_log):
    scene = sdk.SceneAsset()
    assert (scene.version, scene.rootFolder, repr(scene)) == (4294967295, "", FRESH_REPR)
    assert sizes(scene) == dict.fromkeys(ARRAY_NAMES, 0)
    scene.rootFolder = "C:/data/scenes"
    scene.version = 3
    scene.light_field_resize(6)  # not part of the text
    assert repr(scene) == FRESH_REPR.replace("4294967295", "3").replace("rootFolder=", "rootFolder=C:/data/scenes")
    scene.instance_resize(1), scene.light_resize(2), scene.camera_resize(3), scene.env_map_resize(4)
    scene.animation_resize(5)
    assert repr(scene).endswith("instanceArray.size=1, lightArray.size=2, cameraArray.size=3, envMapArray.size=4, "
                                "animationArray.size=5)")
    with pytest.raises(TypeError):
        scene.version = -1
    assert engine_log() == []


@pytest.mark.parametrize("name,cls", ARRAYS, ids=ARRAY_NAMES)
def test_array_accessors(sdk, name, cls):
    scene = sdk.SceneAsset()
    get, put = getattr(scene, f"get_{name}"), getattr(scene, f"set_{name}")
    resize, size = getattr(scene, f"{name}_resize"), getattr(scene, f"{name}_size")
    with pytest.raises(IndexError, match=r"^Index out of range$"):
        get(0)
    resize(size=3)
    assert size() == 3
    fresh = NEW_ANIMATION if cls is None else state(cls())
    assert [state(get(i)) for i in range(3)] == [fresh] * 3
    with pytest.raises(IndexError, match=r"^Index out of range$"):
        get(3)
    with pytest.raises(TypeError):
        get(-1)

    element = get(index=1)
    element.uuid = 77
    assert get(1).uuid == 2**64 - 1  # a copy until written back
    with pytest.raises(IndexError, match=r"^Index out of range$"):
        put(3, element)
    put(index=1, value=element)
    assert [get(i).uuid for i in range(3)] == [2**64 - 1, 77, 2**64 - 1]
    for wrong in (None, sdk.float3(), sdk.MaterialAsset()):
        with pytest.raises(TypeError):
            put(0, wrong)
    resize(1)
    assert size() == 1 and get(0).uuid == 2**64 - 1
    resize(2)
    assert get(1).uuid == 2**64 - 1  # a new element, not the one removed
    for bad in (-1, 2**32, 1.0, "2", None):
        with pytest.raises(TypeError):
            resize(bad)
    assert size() == 2


def test_set_on_an_empty_array_changes_nothing(sdk):
    scene = sdk.SceneAsset()
    with pytest.raises(IndexError, match=r"^Index out of range$"):
        scene.set_light(0, sdk.LightAsset())
    assert scene.light_size() == 0


def test_scene_needs_a_run(engine_log):
    with pytest.raises(RuntimeError, match=r"startup\(\)"):
        sdk.SceneAsset()
    assert engine_log() == [ASSERT + "Memory Globals: Memory globals not initialized."]


@pytest.mark.parametrize("fill,leak", [(lambda s: s.instance_resize(1), True),
                                       (lambda s: s.animation_resize(0), False),
                                       (lambda s: s.light_resize(0) or s.light_resize(2) or s.light_resize(0), True)],
                         ids=["one instance", "nothing allocated", "emptied array keeps storage"])
def test_live_scene_at_shutdown(engine_log, fill, leak):
    sdk.startup()
    scene = sdk.SceneAsset()
    fill(scene)
    sdk.shutdown()
    assert engine_log() == (LEAK if leak else [])
    with pytest.raises(RuntimeError, match=r"startup\(\)"):
        scene.get_instance(0)
    assert engine_log() == [ASSERT + "Memory Globals: Memory globals not initialized."]
    sdk.startup()
    try:
        for call in (lambda: scene.get_instance(0), lambda: scene.camera_resize(1),
                     lambda: scene.set_light(0, sdk.LightAsset())):
            with pytest.raises(RuntimeError, match="^Qor SDK: this record belongs to an SDK run that has ended.$"):
                call()
        del scene  # the ended run's storage is abandoned, never freed into this run's allocator
    finally:
        sdk.shutdown()
    assert engine_log() == []


def test_scene_of_an_ended_run_is_refused_by_the_file_functions(tmp_path, engine_log):
    sdk.startup()
    scene = sdk.SceneAsset()
    sdk.shutdown()
    sdk.startup()
    try:
        for call in (sdk.export_scene_file, sdk.import_scene_file):
            with pytest.raises(RuntimeError, match="ended"):
                call(str(tmp_path / "s.json"), scene)
        with pytest.raises(RuntimeError, match="ended"):
            scene.get_light(0)
    finally:
        del scene
        sdk.shutdown()
    assert not (tmp_path / "s.json").exists() and engine_log() == []


# ---- files --------------------------------------------------------------------------------------------
def test_full_round_trip(sdk, tmp_path, engine_log):
    original = build_full_scene()
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    assert sdk.export_scene_file(str(first), original) is None
    loaded = sdk.SceneAsset()
    assert sdk.import_scene_file(path=str(first), scene=loaded) is True
    sdk.export_scene_file(path=str(second), scene=loaded)
    assert second.read_text() == first.read_text()
    assert engine_log() == []

    expected, got = contents(original), contents(loaded)
    assert expected.pop("version") == 7 and got.pop("version") == 1
    # The file has no member for the area light's shape; a new light's shape is Rectangle.
    assert expected["light"][3]["area_shape"] is got["light"][3]["area_shape"] is sdk.EAreaShape.Rectangle
    assert got == expected

    document = json.loads(first.read_text())
    assert list(document) == ["version", "asset_root_path", "instance_array", "camera_array", "light_array",
                              "environment_map_array", "animation_array", "light_field_array"]
    assert document["version"] == 1 and document["asset_root_path"] == "assets/"
    assert first.read_text().startswith('{\n    "version": 1,\n    "asset_root_path"')  # 4 blanks a level
    assert [e["parallax"] for e in document["environment_map_array"]] == ["none", "box"]
    assert len(document["animation_array"][1]["frame_array"]) == 4


def test_version_is_written_as_one(sdk, tmp_path):
    scene = sdk.SceneAsset()
    for version in (7, 0, 4294967295):
        scene.version = version
        sdk.export_scene_file(str(tmp_path / "s.json"), scene)
        assert json.loads((tmp_path / "s.json").read_text())["version"] == 1
    fresh = sdk.SceneAsset()
    assert sdk.import_scene_file(str(tmp_path / "s.json"), fresh) and fresh.version == 1


def test_double_import_appends_and_replaces(sdk, tmp_path):
    path = tmp_path / "scene.json"
    sdk.export_scene_file(str(path), build_full_scene())
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene)
    once = sizes(scene)
    assert once == {"instance": 4, "light": 4, "camera": 1, "env_map": 2, "animation": 2, "light_field": 2}
    assert sdk.import_scene_file(str(path), scene)
    appended = ("instance", "light", "camera", "env_map")
    assert sizes(scene) == {name: count * 2 if name in appended else count for name, count in once.items()}
    assert scene.get_instance(4).uuid == scene.get_instance(0).uuid == 100


def test_import_merges_into_existing_content(sdk, tmp_path):
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({"version": 1, "light_field_array": [{"uri": "a.ply"}],
                                "instance_array": [{"instance_type": "mesh", "uri": "m.obj"}]}))
    scene = sdk.SceneAsset()
    scene.rootFolder = "kept"
    scene.instance_resize(2), scene.light_field_resize(3), scene.animation_resize(2), scene.camera_resize(1)
    assert sdk.import_scene_file(str(path), scene)
    assert sizes(scene) == {"instance": 3, "light": 0, "camera": 1, "env_map": 0, "animation": 2, "light_field": 1}
    assert scene.get_instance(2).mesh_uri == "m.obj" and scene.get_light_field(0).uri == "a.ply"
    assert (scene.rootFolder, scene.version) == ("kept", 1)


def make_two_instance_scene():
    scene = sdk.SceneAsset()
    scene.instance_resize(2)
    scene.animation_resize(1)
    track = scene.get_animation(0)
    track.frame_resize(2)
    scene.set_animation(0, track)
    scene.rootFolder = "root"
    return scene


@pytest.mark.parametrize(
    "content,lines",
    [
        (None, [PARSE_ERROR + "The document is empty."]),
        ("", [PARSE_ERROR + "The document is empty."]),
        ('{"version": 1, "instance_array": [', [PARSE_ERROR]),
        ('[{"version": 1}]', [PARSE_ERROR]),
        ('{"version": 2, "instance_array": [{"instance_type": "mesh", "uri": "a"}], "animation_array": []}', []),
        ('{"animation_array": [], "version": "1"}', []),
    ],
    ids=["missing", "empty", "not json", "not an object", "version 2", "version text"],
)
def test_refused_files_leave_the_scene(sdk, tmp_path, engine_log, content, lines):
    path = tmp_path / "scene.json"
    if content is not None:
        path.write_text(content)
    scene = make_two_instance_scene()
    before = contents(scene)
    assert sdk.import_scene_file(str(path), scene) is False
    assert contents(scene) == before
    logged = engine_log()
    assert len(logged) == len(lines) and all(line.startswith(start) for line, start in zip(logged, lines))


def test_elements_without_a_known_type_are_skipped_so_the_scene_saves(sdk, tmp_path, engine_log):
    # Such a light or animation once loaded as an untyped record, and then the whole scene refused to export.
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({
        "version": 1,
        "light_array": [{"type": "laser", "intensity": 3}, {"intensity": 4}, {"type": "point", "intensity": 5}],
        "animation_array": [{"uuid": 1}, {"uuid": 2, "type": "skin"}, {"uuid": 3, "type": 7},
                            {"uuid": 4, "type": "transform", "frame_array": [{"time_stamp": 0.5}]}],
    }))
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene) is True
    assert engine_log() == [
        "[WARNING][SceneParser] parse_scene_light: Unknown light type laser; the light is skipped.",
        "[WARNING][SceneParser] parse_scene_animation: An animation without a type is skipped.",
        "[WARNING][SceneParser] parse_scene_animation: Unkown animation type skin",
        "[WARNING][SceneParser] parse_scene_animation: An animation without a type is skipped.",
    ]
    assert (scene.light_size(), scene.get_light(0).type, scene.get_light(0).intensity) == (1, sdk.ELightType.Point, 5)
    assert (scene.animation_size(), scene.get_animation(0).uuid) == (1, 4)
    assert scene.get_animation(0).type == sdk.EAnimationType.Transform
    saved = tmp_path / "saved.json"
    assert sdk.export_scene_file(str(saved), scene) is None
    again = sdk.SceneAsset()
    assert sdk.import_scene_file(str(saved), again) and contents(again) == contents(scene)
    assert engine_log() == []


@pytest.mark.parametrize(
    "raw",
    [b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80", b"\x80", b"\xff",
     b"a\\udc00"],
    ids=["overlong 2", "overlong 3", "high surrogate", "low surrogate", "past U+10FFFF", "stray", "ff",
         "escaped lone surrogate"],
)
def test_files_that_are_not_utf8_are_refused(sdk, tmp_path, engine_log, raw):
    # They were read, shown as U+FFFD and written back raw, so the exported file was not valid JSON.
    path = tmp_path / "scene.json"
    path.write_bytes(b'{"instance_array": [{"instance_type": "mesh", "uri": "m.obj", "name": "box' + raw + b'"}]}')
    scene = make_two_instance_scene()
    before = contents(scene)
    assert sdk.import_scene_file(str(path), scene) is False
    assert contents(scene) == before
    assert engine_log() == [PARSE_ERROR + "Invalid encoding in string."]


def test_well_formed_utf8_reads_and_writes_back(sdk, tmp_path, engine_log):
    name = "caf\u00e9 \u20ac \U0001f600 \U0010ffff"
    path = tmp_path / "scene.json"
    path.write_bytes(json.dumps({"instance_array": [{"instance_type": "mesh", "uri": "m\u00e9.obj", "name": name}]},
                                ensure_ascii=False).encode("utf-8"))
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene)
    assert (scene.get_instance(0).name, scene.get_instance(0).mesh_uri) == (name, "m\u00e9.obj")
    saved = tmp_path / "saved.json"
    assert sdk.export_scene_file(str(saved), scene) is None
    written = json.loads(saved.read_bytes().decode("utf-8"))  # strict: raises on invalid UTF-8
    assert written["instance_array"][0]["name"] == name
    assert engine_log() == []


def test_a_directory_is_read_as_an_empty_file(sdk, tmp_path, engine_log):
    scene = make_two_instance_scene()
    assert sdk.import_scene_file(str(tmp_path), scene) is False
    assert engine_log() == [PARSE_ERROR + "The document is empty."] and scene.instance_size() == 2


def test_member_that_is_not_an_array_is_skipped(sdk, tmp_path, engine_log):
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({"version": 1, "light_array": {"type": "point"},
                                "camera_array": [{"spp": 4}]}))
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene) is True
    assert (scene.light_size(), scene.camera_size(), scene.get_camera(0).spp) == (0, 1, 4)
    assert engine_log() == ["[WARNING][SceneAssetImporter] light_array field was not an array."]


def test_scene_larger_than_the_scratch_memory_fails_cleanly(sdk, tmp_path, engine_log):
    path = tmp_path / "big.json"
    # One element whose document needs more than the thread's 64 MiB of scratch memory.
    path.write_text('{"version": 1, "animation_array": [{"frame_array": [' + ",".join(["0"] * 3_000_000) + "]}]}")
    scene = make_two_instance_scene()
    before = contents(scene)
    assert sdk.import_scene_file(str(path), scene) is False
    assert contents(scene) == before
    assert engine_log()[-1] == PARSE_ERROR + "The document does not fit in the thread's scratch memory."
    path.write_text('{"version": 1, "animation_array": [{"uuid": 5, "type": "transform"}]}')  # scratch usable again
    assert sdk.import_scene_file(str(path), scene) and scene.get_animation(0).uuid == 5
    assert engine_log() == []


def test_export_into_a_missing_folder(sdk, tmp_path, engine_log):
    path = tmp_path / "missing" / "scene.json"
    message = f"Could not write the file {path}: No such file or directory."
    with pytest.raises(FileNotFoundError, match=re.escape(message)):
        sdk.export_scene_file(str(path), sdk.SceneAsset())
    assert not path.parent.exists()
    assert engine_log() == [f"[ERROR][SceneAsset] {message}"]


def test_failed_export_keeps_the_old_file(sdk, tmp_path, engine_log):
    path = tmp_path / "scene.json"
    sdk.export_scene_file(str(path), build_full_scene())
    old = path.read_text()
    scene = build_full_scene()
    light = scene.get_light(1)
    light.intensity = math.inf
    scene.set_light(1, light)
    with pytest.raises(ValueError) as raised:
        sdk.export_scene_file(str(path), scene)
    assert path.read_text() == old and [p.name for p in tmp_path.iterdir()] == ["scene.json"]
    logged = engine_log()
    assert len(logged) == 1 and "intensity" in logged[0] and "not a finite number" in logged[0]
    assert logged[0] == "[ERROR][SceneAsset] " + str(raised.value)  # the engine's own message
    del raised  # its traceback holds the scene
    light = sdk.LightAsset()
    light.type = sdk.ELightType.Point
    scene.set_light(1, light)
    assert sdk.export_scene_file(str(path), scene) is None  # a good export replaces it, leaving no temporary
    assert path.read_text() != old and [p.name for p in tmp_path.iterdir()] == ["scene.json"]


def export_targets(folder):
    """(name, how to make it, the exception and the reason) of targets an export must refuse, each leaving
    the target and its folder as they were."""
    return [
        ("a folder", lambda p: p.mkdir(), IsADirectoryError, "Is a directory"),
        ("a link to a folder", lambda p: (folder / "real").mkdir() or p.symlink_to("real"), IsADirectoryError,
         "Is a directory"),
        ("a FIFO", lambda p: os.mkfifo(p), OSError, "not a regular file"),
        ("a file in a missing folder", None, FileNotFoundError, "No such file or directory"),
    ]


@pytest.mark.parametrize("index", range(4), ids=["folder", "link to a folder", "FIFO", "missing folder"])
def test_export_refuses_targets_that_are_not_regular_files(sdk, tmp_path, engine_log, index):
    name, make, error, reason = export_targets(tmp_path)[index]
    path = tmp_path / "missing" / "scene.json" if make is None else tmp_path / "target"
    if make is not None:
        make(path)
    before = sorted((p.name, p.lstat().st_mode) for p in tmp_path.iterdir())
    with pytest.raises(error, match=re.escape(f"Could not write the file {path}: {reason}.")):
        sdk.export_scene_file(str(path), sdk.SceneAsset())
    assert sorted((p.name, p.lstat().st_mode) for p in tmp_path.iterdir()) == before, name
    assert engine_log() == [f"[ERROR][SceneAsset] Could not write the file {path}: {reason}."]


def test_export_into_a_folder_that_cannot_be_written(sdk, tmp_path, engine_log):
    if os.geteuid() == 0:
        path = pathlib.Path("/sys/qor_scene.json")  # refused even to root
    else:
        (tmp_path / "locked").mkdir(mode=0o555)
        path = tmp_path / "locked" / "scene.json"
    with pytest.raises(OSError, match=re.escape(f"Could not write the file {path}: ")):
        sdk.export_scene_file(str(path), sdk.SceneAsset())
    assert not path.exists()
    assert len(engine_log()) == 1


def test_export_writes_through_links_and_keeps_permission_bits(sdk, tmp_path):
    real = tmp_path / "real.json"
    real.write_text("old")
    real.chmod(0o640)
    (tmp_path / "link.json").symlink_to("real.json")
    (tmp_path / "dangling.json").symlink_to("absent.json")
    scene = build_full_scene()
    assert sdk.export_scene_file(str(tmp_path / "link.json"), scene) is None
    assert sdk.export_scene_file(str(tmp_path / "dangling.json"), scene) is None
    assert (tmp_path / "link.json").is_symlink() and (tmp_path / "dangling.json").is_symlink()
    assert json.loads(real.read_text())["version"] == 1 and stat.S_IMODE(real.stat().st_mode) == 0o640
    assert (tmp_path / "absent.json").read_text() == real.read_text()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["absent.json", "dangling.json", "link.json", "real.json"]


def test_export_never_writes_through_a_planted_name(sdk, tmp_path):
    # Links planted where a temporary file might be expected (beside the target, by process id) are left
    # alone, and so is the file they name.
    victim = tmp_path / "victim"
    victim.write_text("precious")
    path = tmp_path / "scene.json"
    for name in (f"scene.json.{os.getpid()}.tmp", f".scene.json.{os.getpid()}.tmp", "scene.json.tmp"):
        (tmp_path / name).symlink_to(victim)
    sdk.export_scene_file(str(path), build_full_scene())
    assert victim.read_text() == "precious" and json.loads(path.read_text())["version"] == 1
    assert len(list(tmp_path.iterdir())) == 5


def test_import_of_a_fifo_returns_false_at_once(tmp_path):
    # Reading a FIFO without a writer once blocked for ever; paths that are not regular files are refused
    # before they are opened (in a child, so a hang cannot stop the suite).
    fifo = tmp_path / "fifo.json"
    os.mkfifo(fifo)
    code, out, err = run_child(
        f"""
        sdk.startup()
        scene = sdk.SceneAsset()
        print(sdk.import_scene_file({str(fifo)!r}, scene), scene.instance_size(), file=sys.stderr)
        print(sdk.import_camera_profile_file({str(fifo)!r}, sdk.CameraProfileAsset()), file=sys.stderr)
        del scene
        sdk.shutdown()
        """,
        timeout=60)
    assert code == 0 and err == ["False 0", "False", "done"]
    assert out == [PARSE_ERROR + "The document is empty.",
                   "[ERROR][CameraProfileAsset] Error while parsing the json data: The document is empty."]


@pytest.mark.parametrize(
    "array, read",
    [
        ("instance_array", lambda s: s.get_instance(0).rotation),
        ("camera_array", lambda s: s.get_camera(0).rotation),
        ("light_field_array", lambda s: s.get_light_field(0).rotation),
    ],
)
@pytest.mark.parametrize(
    "rotation, expected",
    [
        ([0, 0, 0, 1e20], (0, 0, 0, 1)),          # the squared length overflows a float
        ([0, -3e30, 0, 4e30], (0, -0.6, 0, 0.8)),
        ([1e-25, 0, 0, 0], (1, 0, 0, 0)),          # ... or underflows
    ],
)
def test_rotations_beyond_the_range_of_their_squares_are_normalised(sdk, tmp_path, array, read, rotation,
                                                                    expected):
    path = tmp_path / "scene.json"
    element = {"rotation": rotation}
    if array == "instance_array":  # an instance is read only with its kind
        element.update(instance_type="primitive", primitive_type="box")
    path.write_text(json.dumps({"version": 1, array: [element]}))
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene)
    assert tuple(read(scene)) == pytest.approx(expected, abs=1e-6)


def test_file_functions_outside_a_run(tmp_path, engine_log):
    sdk.startup()
    scene = sdk.SceneAsset()
    try:
        sdk.shutdown()
        engine_log()
        for call in (sdk.import_scene_file, sdk.export_scene_file):
            with pytest.raises(RuntimeError, match=r"startup\(\)"):
                call(str(tmp_path / "s.json"), scene)
            assert engine_log() == [ASSERT + "Memory Globals: Memory globals not initialized."]
    finally:
        del scene
    assert not (tmp_path / "s.json").exists()


def test_file_functions_on_another_thread(sdk, tmp_path):
    scene = sdk.SceneAsset()
    errors = []

    def run():
        for call in (sdk.export_scene_file, sdk.import_scene_file):
            try:
                call(str(tmp_path / "s.json"), scene)
            except RuntimeError as error:
                errors.append(str(error))

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert len(errors) == 2 and all("thread that called startup()" in e for e in errors)
    assert not (tmp_path / "s.json").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda s: sdk.import_scene_file(1, s),
        lambda s: sdk.import_scene_file(b"s.json", s),
        lambda s: sdk.import_scene_file("s.json", None),
        lambda s: sdk.import_scene_file("s.json", sdk.LightAsset()),
        lambda s: sdk.import_scene_file("s.json"),
        lambda s: sdk.import_scene_file("a\0b.json", s),
        lambda s: sdk.export_scene_file(None, s),
        lambda s: sdk.export_scene_file("s.json", scene=sdk.CameraProfileAsset()),
        lambda s: sdk.export_scene_file("a\0b.json", s),
        lambda s: sdk.SceneAsset(s),
    ],
)
def test_bad_arguments(sdk, tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    scene = sdk.SceneAsset()
    with pytest.raises(TypeError):
        call(scene)
    assert list(tmp_path.iterdir()) == [] and repr(scene) == FRESH_REPR


def test_numbers_beyond_the_float_range_are_read_as_a_wrong_kind(sdk, tmp_path, engine_log):
    # 1e39 once became infinity (import True, then no export possible); such a member now keeps its default,
    # as one of the wrong kind does, and the scene writes and reads back.
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({
        "version": 1,
        "instance_array": [{"instance_type": "primitive", "primitive_type": "box", "position": [1, 1e39, 1],
                            "scale": [2, 2, 2]}],
        "camera_array": [{"near_plane": 1e39, "far_plane": -1e39, "spp": 4}],
        "light_array": [{"type": "point", "intensity": -1e39, "range": 3}],
        "environment_map_array": [{"rotation": 1e39, "multiplier": 2}],
    }))
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(str(path), scene) is True
    instance, camera, light, env = scene.get_instance(0), scene.get_camera(0), scene.get_light(0), scene.get_env_map(0)
    assert tuple(instance.position) == (0, 0, 0) and tuple(instance.scale) == (2, 2, 2)
    fresh_camera = sdk.CameraAsset()
    assert (camera.nearPlane, camera.farPlane, camera.spp) == (fresh_camera.nearPlane, fresh_camera.farPlane, 4)
    assert (light.intensity, light.point_range) == (1.0, 3.0)
    assert (env.rotation, env.multiplier) == (0.0, 2.0)
    again = tmp_path / "again.json"
    assert sdk.export_scene_file(str(again), scene) is None
    reread = sdk.SceneAsset()
    assert sdk.import_scene_file(str(again), reread) and contents(reread) == contents(scene)


@pytest.mark.parametrize("kind", ["light", "animation"])
def test_export_of_an_element_without_a_type_fails_naming_it(sdk, tmp_path, engine_log, kind):
    # Such an element was written without its type and then dropped by the reader: the export now fails,
    # naming it, and the file stays as it was.
    path = tmp_path / "scene.json"
    path.write_text("old")
    scene = build_full_scene()
    index = getattr(scene, f"{kind}_size")()
    getattr(scene, f"{kind}_resize")(index + 1)  # a new element: its type was never set
    text = f"Cannot write the scene: the {kind} {kind}_array[{index}] (uuid 18446744073709551615) has no type."
    with pytest.raises(ValueError) as raised:
        sdk.export_scene_file(str(path), scene)
    assert str(raised.value) == text
    del raised  # its traceback holds the scene
    assert path.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == ["scene.json"]
    assert engine_log() == ["[ERROR][SceneAsset] " + text]
    untyped = getattr(scene, f"get_{kind}")(index)
    with pytest.raises(ValueError):  # reading the type that was never set still raises
        untyped.type


def test_rotations_survive_repeated_round_trips(sdk, tmp_path):
    # Every import normalises rotations; one already normalised must come back bit for bit, so writing what
    # was read gives the same file each time.
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({"version": 1, "camera_array": [{"rotation": [2, 0, 0, 2]}],
                                "light_field_array": [{"rotation": [1, 2, 3, 4]}]}))
    texts = []
    for _ in range(3):
        scene = sdk.SceneAsset()
        assert sdk.import_scene_file(str(path), scene)
        sdk.export_scene_file(str(path), scene)
        texts.append(path.read_text())
    assert texts[1] == texts[0] and texts[2] == texts[0]
