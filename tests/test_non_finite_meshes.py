"""qor_py_renderer with a mesh whose vertices are infinite: the third-party BoxWithInfinites (every triangle has
an infinite corner) placed above a ground box among four small objects. Its triangles are dropped at import
with one WARNING, so neither the scene's bounds nor its acceleration structure hold an infinity: trace_ray and
pick_pixel hit the ground everywhere, as they do without that mesh in the scene."""
from conftest import SHARED_TESTDATA
from testing.renderer_env import LEAK, result_of, run_renderer

BOX = SHARED_TESTDATA / "gltf" / "BoxWithInfinites-glTF-Binary" / "BoxWithInfinites.glb"
WARNING = f"[WARNING][ASSETDB] Mesh {BOX}: 12 triangle(s) dropped: a corner position is not finite."
SIZE = 32

# The ground, the infinite box above its middle and four small objects near its corners (with fewer instances
# the acceleration structure happened to keep the ground reachable).
OBJECTS = [("ground", "Box", (0, -0.5, 0), (10, 1, 10)), ("infinite", None, (0, 1, 0), (1, 1, 1))] + [
    (f"{kind.lower()}{i}", kind, (x, 0.5, z), (0.5, 0.5, 0.5))
    for i, (kind, x, z) in enumerate([("Sphere", 4, 4), ("Box", -4, 4), ("Sphere", 4, -4), ("Box", -4, -4)])]

BODY = """
import qor_py_sdk as sdk

sdk.startup()
scene = sdk.SceneAsset()
objects = {objects!r}
scene.instance_resize(len(objects))
for slot, (name, kind, position, scale) in enumerate(objects):
    instance = scene.get_instance(slot)
    instance.uuid, instance.name = sdk.generate_uuid(), name
    if kind is None:
        instance.type, instance.mesh_uri = sdk.EInstanceType.Mesh, {box!r}
    else:
        instance.type, instance.primitive_type = sdk.EInstanceType.Primitive, getattr(sdk.EPrimitiveType, kind)
    instance.position, instance.scale = sdk.float3(*position), sdk.float3(*scale)
    scene.set_instance(slot, instance)
del instance
add_sun(scene)
s = 0.7071068
add_camera(scene, (0, 6, 0), {size}, (-s, 0, 0, s))  # above the middle, looking down
sdk.export_scene_file({scene_path!r}, scene)
del scene
sdk.shutdown()

r = start_renderer({size})
out = {{"load": r.load_scene_from_file({scene_path!r}), "update": r.update()}}
out["image"] = r.render_frame(0) is not None

def ray(x, z):
    pos, ref = sdk.float3(0, 0, 0), qr.SceneReference()
    hit = r.trace_ray(sdk.float3(x, 5, z), sdk.float3(0, -1, 0), sdk.float2(0, 100), pos, ref)
    return [hit, round(pos.y, 3)]
def pick(x, y):
    pos, ref = sdk.float3(0, 0, 0), qr.SceneReference()
    return [r.pick_pixel(0, sdk.uint2(x, y), pos, ref), round(pos.y, 3)]
out["rays"] = [ray(x, z) for x, z in ((0, 0), (0.5, 0.25), (-2, 1), (2, -1.5))]
out["picks"] = [pick(x, y) for x, y in (({size} // 2, {size} // 2), (2, 3), ({size} - 3, {size} - 2))]
r.shutdown()
report(out)
"""


def render(tmp_path, with_box):
    objects = [o for o in OBJECTS if with_box or o[0] != "infinite"]
    body = BODY.format(objects=objects, box=str(BOX), size=SIZE,
                       scene_path=str(tmp_path / ("with_box.json" if with_box else "ground.json")))
    code, log, err = run_renderer(body)
    assert code == 0, err + "\n".join(log)
    return result_of(err), log


def test_rays_and_picks_hit_the_ground_beside_an_infinite_mesh(tmp_path):
    ground_only, _ = render(tmp_path, with_box=False)
    out, log = render(tmp_path, with_box=True)
    assert out["load"] and out["update"] and out["image"]
    assert out["rays"] == [[True, 0.0]] * 4
    assert out["picks"] == [[True, 0.0]] * 3
    assert out == ground_only  # the same answers as a scene without that mesh
    assert log.count(WARNING) == 1, log
    assert LEAK not in log
