// Debug pass, fragment stage: the channel the constants' debug view names (0 meshlet colour, 1 triangle
// colour, 2 uv checker, 3 albedo, 4 alpha, 5 cut-off result, 6 geometric normal, 7 inverted geometric
// normal, 8 tangent, 9 shading normal, 10 tangent-space normal, 11 ambient occlusion, 12 roughness,
// 13 metalness, 14 vertex colour); directions as 0.5 d + 0.5. A view past the list draws magenta.
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_SCENE
#define RC_BINDLESS
#include "render_common.glsl"
layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec2 inUv;
layout(location = 3) in vec3 inTangent;
layout(location = 4) flat in uvec2 inInstance;
layout(location = 5) in vec4 inColor;
layout(location = 0) out vec4 outColor;

// A well-spread colour per integer.
vec3 hash_color(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return vec3(float(x & 255u), float((x >> 8) & 255u), float((x >> 16) & 255u)) / 255.0 * 0.8 + 0.2;
}
vec3 encode(vec3 d) { return dot(d, d) > 0.0 ? normalize(d) * 0.5 + 0.5 : vec3(0.5); }

void main() {
  const Material m = read_material(inInstance.y);
  const vec2 uv = inUv * m.uvScale;
  vec4 albedo = m.albedo;
  if (has_slot(m.albedoSlot)) albedo *= sample_2d(m.albedoSlot, m.samplerSlot, uv);
  vec3 arm = vec3(1.0);
  if (has_slot(m.armSlot)) arm = sample_2d(m.armSlot, m.samplerSlot, uv).rgb;
  vec3 tangentSpace = vec3(0.0, 0.0, 1.0);
  if (has_slot(m.normalSlot)) tangentSpace = sample_2d(m.normalSlot, m.samplerSlot, uv).xyz * 2.0 - 1.0;
  const vec3 face = cross(dFdx(inWorld), dFdy(inWorld));
  // Screen y grows downwards, so the derivative cross product points away from the camera: turn it round.
  const vec3 geometric = dot(face, face) > 0.0 ? -normalize(face) : vec3(0.0, 1.0, 0.0);
  const vec3 vertexNormal = dot(inNormal, inNormal) > 0.0 ? normalize(inNormal) : geometric;
  vec3 shading = vertexNormal;
  if (has_slot(m.normalSlot) && dot(inTangent, inTangent) > 0.0) {
    const vec3 t = normalize(inTangent - vertexNormal * dot(vertexNormal, inTangent));
    const vec3 mapped = tangentSpace.x * t + tangentSpace.y * cross(vertexNormal, t) + tangentSpace.z * vertexNormal;
    if (dot(mapped, mapped) > 0.0) shading = normalize(mapped);
  }
  vec3 c;
  switch (globals.debugView) {
    case 0u: c = hash_color(inInstance.x); break;
    case 1u: c = hash_color(inInstance.x * 64u + uint(gl_PrimitiveID) + 0x9e3779b9u); break;
    case 2u: {
      const ivec2 cell = ivec2(floor(uv * 8.0));
      c = ((cell.x + cell.y) & 1) == 0 ? vec3(0.9) : vec3(0.1);
      break;
    }
    case 3u: c = albedo.rgb; break;
    case 4u: c = vec3(albedo.a); break;
    case 5u: c = (((m.flags >> 1) & 1u) == 0u || albedo.a >= m.cutOff) ? vec3(1.0) : vec3(0.0); break;
    case 6u: c = encode(geometric); break;
    case 7u: c = encode(-geometric); break;
    case 8u: c = encode(inTangent); break;
    case 9u: c = encode(shading); break;
    case 10u: c = encode(tangentSpace); break;
    case 11u: c = vec3(arm.r); break;
    case 12u: c = vec3(m.roughness * arm.g); break;
    case 13u: c = vec3(m.metalness * arm.b); break;
    case 14u: c = inColor.rgb; break;
    default: c = vec3(1.0, 0.0, 1.0); break;
  }
  outColor = vec4(clamp(c, 0.0, 1.0), 1.0);
}
