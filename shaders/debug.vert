// Debug pass, vertex stage: instance k of the draw is record k of the "Instances" buffer, vertex j corner j
// of its meshlet in world space.
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_SCENE
#include "render_common.glsl"
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec2 outUv;
layout(location = 3) out vec3 outTangent;
layout(location = 4) flat out uvec2 outInstance;  // record index, material
layout(location = 5) out vec4 outColor;
void main() {
  const uint record = uint(gl_InstanceIndex);
  const DrawInstance d = read_instance(record < globals.instanceCount ? record : 0xFFFFFFFFu);
  const Vertex v = read_vertex(d.valid ? meshlet_vertex(d.meshlet, uint(gl_VertexIndex)) : 0xFFFFFFFFu);
  outInstance = uvec2(record, d.material);
  if (!d.valid || !v.valid) {
    gl_Position = vec4(0.0, 0.0, 2.0, 1.0);
    outWorld = vec3(0.0);
    outNormal = vec3(0.0, 1.0, 0.0);
    outUv = vec2(0.0);
    outTangent = vec3(1.0, 0.0, 0.0);
    outColor = vec4(0.0);
    return;
  }
  outWorld = entity_point(d.entity, v.position);
  outNormal = entity_normal(d.entity, v.normal);
  outTangent = entity_vector(d.entity, v.tangent);
  outUv = v.uv;
  outColor = v.color;
  gl_Position = world_to_clip(outWorld);
}
