// Forward pass, vertex stage of batch BATCH: instance k of the draw is record indirection[first + k] of the
// "Instances" buffer (first = the batch's first list position, kept at the end of the list); vertex j is
// corner j of that record's meshlet, moved to world space by its entity. With VISIBILITY it also hands on the
// visibility texel of the triangle: record << 6 | triangle (all bits set for a record past 2^26).
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_SCENE
#include "render_common.glsl"
layout(set = 0, binding = 12) readonly buffer _BatchIndirectionBuffer { uint indirection[]; };
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec2 outUv;
layout(location = 3) out vec3 outTangent;
layout(location = 4) flat out uint outMaterial;
layout(location = 5) out vec4 outColor;
#ifdef VISIBILITY
layout(location = 6) flat out uint outTexel;
#endif
void main() {
  const uint length = uint(indirection.length());
  const uint listLength = length >= 4u ? length - 4u : 0u;
  const uint first = length >= 4u ? indirection[listLength + BATCH] : 0u;
  const uint position = first + uint(gl_InstanceIndex);
  const uint record = position < listLength ? indirection[position] : 0xFFFFFFFFu;
  const DrawInstance d = read_instance(record);
#ifdef VISIBILITY
  outTexel = record < (1u << 26u) ? record << 6u | min(uint(gl_VertexIndex) / 3u, 63u) : 0xFFFFFFFFu;
#endif
  const Vertex v = read_vertex(d.valid ? meshlet_vertex(d.meshlet, uint(gl_VertexIndex)) : 0xFFFFFFFFu);
  if (!d.valid || !v.valid) {
    // Outside the clip volume: nothing is drawn for a record or vertex that does not exist.
    gl_Position = vec4(0.0, 0.0, 2.0, 1.0);
    outWorld = vec3(0.0);
    outNormal = vec3(0.0, 1.0, 0.0);
    outUv = vec2(0.0);
    outTangent = vec3(1.0, 0.0, 0.0);
    outMaterial = 0u;
    outColor = vec4(0.0);
    return;
  }
  outWorld = entity_point(d.entity, v.position);
  outNormal = entity_normal_from_world(d.entity, v.normal);
  outTangent = entity_vector(d.entity, v.tangent);
  outUv = v.uv;
  outMaterial = d.material;
  outColor = v.color;
  gl_Position = world_to_clip(outWorld);
}
