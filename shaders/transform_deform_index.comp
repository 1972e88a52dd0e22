// CUDA-driven deformable triangles: one thread per triangle slot of one object's meshlets. Active triangle t
// takes its three vertex indices (relative to the object's vertices) from the shared buffer at (triangle
// offset + t), clamps each to the object's last vertex and writes them, made global, into the slot's meshlet;
// slots past the active count get the degenerate triangle of the object's first vertex. Nothing is read past
// the allocated counts or a buffer's length, and nothing is written outside the entity's own meshlets.
#version 460
#include "transform_common.glsl"
layout(local_size_x = 64) in;
layout(push_constant) uniform Constants {
  uint numDeformObjects, numDeformVertices, numDeformTriangles, entity, vertexOffset, vertexCount,
       triangleOffset, triangleCount, activeTriangleCount;
  uint unused[7];
} pc;
layout(set = 0, binding = 0) readonly buffer _EntityBuffer { uint entities[]; };
layout(set = 0, binding = 1) readonly buffer _InstanceBuffer { uint instances[]; };
layout(set = 0, binding = 2) readonly buffer _DeformableIndexBuffer { uint indices[]; };
layout(set = 0, binding = 3) buffer _MeshletBufferRW { uint meshletIndices[]; };
void main() {
  const uint t = gl_GlobalInvocationID.x;
  if (pc.entity >= uint(entities.length()) / kEntityWords) return;
  const uint base = pc.entity * kEntityWords;
  if (entities[base + kEntityDeformable] != 1u) return;
  const uint meshlets = entities[base + kEntityMeshletCount];
  if (meshlets > 0x03FFFFFFu || t >= meshlets * kTrianglesPerMeshlet) return;
  const uint instance = entities[base + kEntityFirstInstance] + t / kTrianglesPerMeshlet;
  if (instance < entities[base + kEntityFirstInstance] || instance >= uint(instances.length()) / kInstanceWords) return;
  const uint meshlet = instances[instance * kInstanceWords + kInstanceMeshlet];
  if (meshlet >= uint(meshletIndices.length()) / kMeshletIndices) return;
  const uint first = entities[base + kEntityFirstVertexBlock] * kVertexBlock;
  const uint objectVertices = min(pc.vertexCount, entities[base + kEntityVertexCount]);
  uvec3 tri = uvec3(0u);
  const uint source = pc.triangleOffset + t;
  if (t < min(pc.activeTriangleCount, pc.triangleCount) && objectVertices > 0u && source >= pc.triangleOffset &&
      source < pc.numDeformTriangles && source < uint(indices.length()) / 3u) {
    tri = min(uvec3(indices[3u * source], indices[3u * source + 1u], indices[3u * source + 2u]), uvec3(objectVertices - 1u));
  }
  const uint at = meshlet * kMeshletIndices + 3u * (t % kTrianglesPerMeshlet);
  meshletIndices[at] = first + tri.x;
  meshletIndices[at + 1u] = first + tri.y;
  meshletIndices[at + 2u] = first + tri.z;
}
