// CUDA-driven deformable vertices: one thread per vertex of one object. Vertex i of the object takes position
// and texture coordinates from the shared buffers at (vertex offset + i) and is written into the entity's
// vertex range of "Vertices" (normals and tangents are rebuilt later from the connectivity). Reads stay below
// the counts the shared buffers were allocated for and below every buffer's length; writes stay inside the
// entity's own 128-vertex blocks.
#version 460
#include "transform_common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Constants {
  uint numDeformObjects, numDeformVertices, numDeformTriangles, entity, vertexOffset, vertexCount,
       triangleOffset, triangleCount, activeTriangleCount;
  uint unused[7];
} pc;
layout(set = 0, binding = 0) readonly buffer _DeformablePositionBuffer { float positions[]; };
layout(set = 0, binding = 1) readonly buffer _DeformableUVBuffer { float uvs[]; };
layout(set = 0, binding = 2) readonly buffer _EntityBuffer { uint entities[]; };
layout(set = 0, binding = 3) buffer _VertexBufferRW { float vertices[]; };
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= pc.vertexCount || pc.entity >= uint(entities.length()) / kEntityWords) return;
  const uint source = pc.vertexOffset + i;
  if (source < pc.vertexOffset || source >= pc.numDeformVertices || source >= uint(positions.length()) / 3u ||
      source >= uint(uvs.length()) / 2u)
    return;
  const uint base = pc.entity * kEntityWords;
  if (entities[base + kEntityDeformable] != 1u) return;
  const uint blocks = entities[base + kEntityVertexBlockCount];
  if (i >= blocks * kVertexBlock || blocks > 0x01FFFFFFu) return;
  const uint target = entities[base + kEntityFirstVertexBlock] * kVertexBlock + i;
  if (target >= uint(vertices.length()) / kVertexFloats) return;
  const uint v = target * kVertexFloats;
  vertices[v] = positions[3u * source];
  vertices[v + 1u] = positions[3u * source + 1u];
  vertices[v + 2u] = positions[3u * source + 2u];
  vertices[v + kVertexUv] = uvs[2u * source];
  vertices[v + kVertexUv + 1u] = uvs[2u * source + 1u];
}
