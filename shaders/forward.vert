// Forward pass, vertex stage of batch BATCH: vertex v of the draw is corner v % 3 of the triangle the
// classification listed at position v / 3 of the triangle list (the draw starts at the batch's part of it), an
// entry record << 6 | triangle naming a record of the "Instances" buffer and a triangle of its meshlet; the
// corner is moved to world space by the record's entity. With VISIBILITY it also hands on the visibility
// texel of the triangle, which is that entry.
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
  const uint position = uint(gl_VertexIndex) / 3u;
  const bool listed = position < uint(indirection.length());
  const uint entry = listed ? indirection[position] : 0xFFFFFFFFu;
  const DrawInstance d = read_instance(listed ? entry >> 6u : 0xFFFFFFFFu);
#ifdef VISIBILITY
  outTexel = entry;
#endif
  const uint corner = (entry & 63u) * 3u + uint(gl_VertexIndex) % 3u;
  const Vertex v = read_vertex(d.valid ? meshlet_vertex(d.meshlet, corner) : 0xFFFFFFFFu);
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
