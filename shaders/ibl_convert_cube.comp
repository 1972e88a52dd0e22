// Level 0 of the square radiance map from a cube of six faces: texel (x, y) of the S x S map reads the face
// and face coordinates that the CPU texture code assigns to the direction of its centre (face 0 looks along
// -z, 1 along +z, 2 along -y, 3 along +y, 4 along +x, 5 along -x; see cube_face_direction), fetched through
// the hardware cube lookup of the same texel. Face coordinates stay half a texel inside the face, so the
// filter never mixes faces.
#version 460
#include "ibl_common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint side;
  float invSide;
} pc;
layout(set = 0, binding = 0) uniform textureCube _InputTexCube;
layout(set = 0, binding = 1) uniform sampler _LinearWrapSampler;
layout(set = 0, binding = 2) writeonly buffer _OutputBufferRW { uvec2 outputTexels[]; };

// Face and face coordinates (a, b in [-1, 1]; a along the row, b down the rows) of a direction, the inverse
// of the CPU's cube_face_direction.
uint cube_face(vec3 d, out vec2 ab) {
  const vec3 m = abs(d);
  if (m.z >= m.x && m.z >= m.y) {
    if (d.z < 0.0) { ab = vec2(-d.x, d.y) / m.z; return 0u; }
    ab = vec2(d.x, d.y) / m.z; return 1u;
  }
  if (m.y >= m.x) {
    if (d.y < 0.0) { ab = vec2(-d.z, d.x) / m.y; return 2u; }
    ab = vec2(-d.z, -d.x) / m.y; return 3u;
  }
  if (d.x > 0.0) { ab = vec2(-d.z, d.y) / m.x; return 4u; }
  ab = vec2(d.z, d.y) / m.x; return 5u;
}

// The direction the hardware cube lookup takes to layer `face` at face coordinates (a, b).
vec3 layer_direction(uint face, vec2 ab) {
  switch (face) {
    case 0u: return vec3(1.0, -ab.y, -ab.x);
    case 1u: return vec3(-1.0, -ab.y, ab.x);
    case 2u: return vec3(ab.x, 1.0, ab.y);
    case 3u: return vec3(ab.x, -1.0, -ab.y);
    case 4u: return vec3(ab.x, -ab.y, 1.0);
    default: return vec3(-ab.x, -ab.y, -1.0);
  }
}

void main() {
  const uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= pc.side || p.y >= pc.side) return;
  const vec3 d = ibl_uv_to_direction((vec2(p) + 0.5) * pc.invSide);
  vec2 ab;
  const uint face = cube_face(d, ab);
  const float faceSide = float(max(textureSize(samplerCube(_InputTexCube, _LinearWrapSampler), 0).x, 1));
  const float inner = 1.0 - 1.0 / faceSide;
  ab = clamp(ab, vec2(-inner), vec2(inner));
  const vec4 radiance = textureLod(samplerCube(_InputTexCube, _LinearWrapSampler), layer_direction(face, ab), 0.0);
  outputTexels[p.y * pc.side + p.x] = ibl_pack_half4(vec4(clamp(radiance.rgb, vec3(0.0), vec3(kIblHalfMax)), 1.0));
}
