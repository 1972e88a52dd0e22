"""qor_py_renderer: the count rules of the bridge's deformable path. update_scene_buffers holds each update's
counts against what allocate_scene_buffers allocated, never against the previous update: fewer triangles than
allocated are accepted at every update, a deformable object count of 0 skips the deformable copies of that
update only, more objects than allocated are clamped to the allocation, and more triangles or another vertex
count are refused. Each sequence runs on the software driver with the CUDA stand-in, whose call counter shows
which device-to-device copies an update made."""
from testing.renderer_env import LEAK, result_of, run_renderer

STRUCTURE = "[ERROR][QOR][ASSERT_FAILURE] GPUBridge: Scene structure has changed, re-allocation required."
VERTICES, TRIANGLES, OBJECTS = 4, 2, 1  # the allocation: one quad

# name, updates (vertices, triangles, objects), expected (result, device-to-device copies) per update
SEQUENCES = [
    ("fewer triangles, then the allocated count again", [(4, 2, 1), (4, 1, 1), (4, 2, 1)],
     [(True, 3), (True, 3), (True, 3)]),
    ("one update without objects, then the object again", [(4, 2, 1), (4, 2, 0), (4, 2, 1), (4, 1, 1)],
     [(True, 3), (True, 0), (True, 3), (True, 3)]),
    ("no triangles, then all of them", [(4, 0, 1), (4, 2, 1)], [(True, 2), (True, 3)]),
    ("more objects than allocated are clamped", [(4, 2, 2), (4, 2, 1)], [(True, 3), (True, 3)]),
    ("more triangles than allocated", [(4, 3, 1), (4, 2, 1)], [(False, 0), (True, 3)]),
    ("another vertex count", [(3, 2, 1), (5, 2, 1), (4, 2, 1)], [(False, 0), (False, 0), (True, 3)]),
]

BODY = """
import qor_py_sdk as sdk
cuda.qor_standin_call_count.restype = ctypes.c_longlong
def copies():
    return cuda.qor_standin_call_count(b"cuMemcpyDtoD_v2")

sdk.startup()
scene = sdk.SceneAsset()
scene.instance_resize(2)
add_ground(scene, 0)
quad = scene.get_instance(1)
quad.uuid, quad.name, quad.type = sdk.generate_uuid(), "cloth", sdk.EInstanceType.DynamicMesh
quad.dynamicMesh_numVertices, quad.dynamicMesh_numTriangles = {vertices}, {triangles}
scene.set_instance(1, quad)
add_camera(scene, (0, 1, 5), 32)
sdk.export_scene_file({scene_path!r}, scene)
cloth = quad.uuid
del scene, quad
sdk.shutdown()

r = start_renderer(32)
out = {{"load": r.load_scene_from_file({scene_path!r}), "sequences": []}}
positions, uvs, indices = cuda_alloc(12 * 8), cuda_alloc(8 * 8), cuda_alloc(12 * 4)
for updates in {sequences!r}:
    desc = qr.BridgeUpdateDesc()
    desc.numDeformVertices, desc.numDeformTriangles, desc.numDeformObjects = {vertices}, {triangles}, {objects}
    desc.reference_resize(1)
    ref = qr.SceneReference(); ref.targetUUID, ref.nodeName = cloth, "cloth"
    desc.set_reference(0, ref)
    allocated = r.allocate_scene_buffers(desc)
    steps = []
    for vertices, triangles, objects in updates:
        data = qr.BridgeUpdateData()
        data.deformVertexPosPtr, data.deformVertexUVsPtr, data.deformTriangleIndicesPtr = positions, uvs, indices
        data.numDeformVertices, data.numDeformTriangles, data.numDeformObjects = vertices, triangles, objects
        before = copies()
        steps.append([r.update_scene_buffers(data), copies() - before])
    out["sequences"].append([allocated, steps])
    del desc, ref
r.shutdown()
report(out)
"""


def test_updates_are_held_against_the_allocation(tmp_path):
    body = BODY.format(scene_path=str(tmp_path / "scene.json"), vertices=VERTICES, triangles=TRIANGLES,
                       objects=OBJECTS, sequences=[updates for _, updates, _ in SEQUENCES])
    code, log, err = run_renderer(body)
    assert code == 0, err + "\n".join(log)
    out = result_of(err)
    assert out["load"]
    assert len(out["sequences"]) == len(SEQUENCES)
    for (name, updates, expected), (allocated, steps) in zip(SEQUENCES, out["sequences"]):
        assert allocated, name
        assert [tuple(step) for step in steps] == expected, (name, updates)
    refused = sum(result is False for _, _, expected in SEQUENCES for result, _ in expected)
    assert log.count(STRUCTURE) == refused, log
    assert LEAK not in log

