// Per-meshlet deformation: one group per scheduled GPUInstance, one thread per triangle slot. Writes the
// triangle's area-weighted face normal and uv tangent (zero for a degenerate or out-of-range triangle) into
// its deformation record (instance x 64 + slot).
#version 460
#include "deform_common.glsl"
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer _ScheduleBuffer { uint schedule[]; };
layout(set = 0, binding = 1) readonly buffer _InstanceBuffer { uint instances[]; };
layout(set = 0, binding = 2) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
layout(set = 0, binding = 3) readonly buffer _VertexBuffer { float vertices[]; };
layout(set = 0, binding = 4) writeonly buffer _DeformationBufferRW { vec4 deformation[]; };

vec3 position(uint v) { return vec3(vertices[v * kVertexFloats], vertices[v * kVertexFloats + 1u], vertices[v * kVertexFloats + 2u]); }
vec2 uv(uint v) { return vec2(vertices[v * kVertexFloats + kVertexUv], vertices[v * kVertexFloats + kVertexUv + 1u]); }

void main() {
  const uint g = gl_WorkGroupID.x;
  if (g >= uint(schedule.length())) return;
  const uint instance = schedule[g];
  if (instance >= uint(instances.length()) / kInstanceWords) return;
  const uint t = gl_LocalInvocationID.x;
  const uint record = instance * kTrianglesPerMeshlet + t;
  if (2u * record + 1u >= uint(deformation.length())) return;
  vec3 normal = vec3(0.0);
  vec3 tangent = vec3(0.0);
  const uint meshlet = instances[instance * kInstanceWords + kInstanceMeshlet];
  if (meshlet < uint(meshletIndices.length()) / kMeshletIndices) {
    const uint base = meshlet * kMeshletIndices + 3u * t;
    const uint i0 = meshletIndices[base], i1 = meshletIndices[base + 1u], i2 = meshletIndices[base + 2u];
    const uint vertexCount = uint(vertices.length()) / kVertexFloats;
    if (i0 < vertexCount && i1 < vertexCount && i2 < vertexCount && i0 != i1 && i1 != i2 && i0 != i2) {
      const vec3 p0 = position(i0);
      const vec3 e1 = position(i1) - p0, e2 = position(i2) - p0;
      normal = cross(e1, e2);
      const vec2 d1 = uv(i1) - uv(i0), d2 = uv(i2) - uv(i0);
      const float det = d1.x * d2.y - d2.x * d1.y;
      const vec3 direction = e1 * d2.y - e2 * d1.y;
      if (abs(det) > 1e-20 && dot(direction, direction) > 0.0)
        tangent = normalize(direction * sign(det)) * length(normal);
    }
  }
  deformation[2u * record] = vec4(normal, 0.0);
  deformation[2u * record + 1u] = vec4(tangent, 0.0);
}
