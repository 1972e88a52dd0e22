// Per-vertex rebuild: one group per scheduled 128-vertex block, one thread per vertex. The vertex's normal is
// the normalised sum of its faces' area-weighted normals and its tangent the sum of their tangents made
// orthogonal to that normal; a vertex without faces is left as it is.
#version 460
#include "deform_common.glsl"
layout(local_size_x = 128) in;
layout(set = 0, binding = 0) readonly buffer _ScheduleBuffer { uint schedule[]; };
layout(set = 0, binding = 1) readonly buffer _DeformationBuffer { vec4 deformation[]; };
layout(set = 0, binding = 2) readonly buffer _ConnectivityBuffer { uint connectivity[]; };
layout(set = 0, binding = 3) buffer _VertexBufferRW { float vertices[]; };
void main() {
  const uint g = gl_WorkGroupID.x;
  if (g >= uint(schedule.length())) return;
  const uint block = schedule[g];
  const uint vertexCount = min(uint(vertices.length()) / kVertexFloats, uint(connectivity.length()) / kConnectivitySlots);
  if (block >= (vertexCount + kVertexBlock - 1u) / kVertexBlock) return;
  const uint v = block * kVertexBlock + gl_LocalInvocationID.x;
  if (v >= vertexCount) return;
  const uint records = uint(deformation.length()) / 2u;
  vec3 normal = vec3(0.0);
  vec3 tangent = vec3(0.0);
  uint faces = 0u;
  for (uint k = 0u; k < kConnectivitySlots; ++k) {
    const uint record = connectivity[v * kConnectivitySlots + k];
    if (record == kNoFace || record >= records) continue;
    normal += deformation[2u * record].xyz;
    tangent += deformation[2u * record + 1u].xyz;
    ++faces;
  }
  if (faces == 0u) return;
  if (dot(normal, normal) > 0.0) normal = normalize(normal);
  tangent -= normal * dot(normal, tangent);
  if (dot(tangent, tangent) > 0.0) tangent = normalize(tangent);
  const uint base = v * kVertexFloats;
  vertices[base + kVertexNormal] = normal.x;
  vertices[base + kVertexNormal + 1u] = normal.y;
  vertices[base + kVertexNormal + 2u] = normal.z;
  vertices[base + kVertexTangent] = tangent.x;
  vertices[base + kVertexTangent + 1u] = tangent.y;
  vertices[base + kVertexTangent + 2u] = tangent.z;
}
